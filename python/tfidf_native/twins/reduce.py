"""Pure-Python twins of the four reduction policies and the sparse kernels.

Every function performs the same binary64 operations in the same order as the
extension module, so its result is bit for bit the extension's. Python floats
are IEEE binary64 rounded to nearest; nothing here is fused, reassociated or
evaluated at wider precision.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence

NAIVE, NEUMAIER, PAIRWISE, EXACT = 0, 1, 2, 3
POLICIES = (NAIVE, NEUMAIER, PAIRWISE, EXACT)

PAIRWISE_BLOCK = 128
PAIRWISE_LEVELS = 64


def check_reduction_policy(policy: int) -> int:
    if policy not in POLICIES:
        raise ValueError("reduction policy out of range (expected 0..3)")
    return policy


class NaiveAccumulator:
    __slots__ = ("sum",)

    def __init__(self) -> None:
        self.sum = 0.0

    def add(self, x: float) -> None:
        self.sum = self.sum + x

    def result(self) -> float:
        return self.sum


class NeumaierAccumulator:
    __slots__ = ("sum", "compensation")

    def __init__(self) -> None:
        self.sum = 0.0
        self.compensation = 0.0

    def add(self, x: float) -> None:
        t = self.sum + x
        if abs(self.sum) >= abs(x):  # False when either is NaN
            self.compensation = self.compensation + ((self.sum - t) + x)
        else:
            self.compensation = self.compensation + ((x - t) + self.sum)
        self.sum = t

    def result(self) -> float:
        return self.compensation + self.sum


class PairwiseAccumulator:
    __slots__ = ("level_sum", "level_weight", "block_sum", "block_count")

    def __init__(self) -> None:
        self.level_sum: list[float] = []
        self.level_weight: list[int] = []
        self.block_sum = 0.0
        self.block_count = 0

    def add(self, x: float) -> None:
        self.block_sum = self.block_sum + x
        self.block_count += 1
        if self.block_count == PAIRWISE_BLOCK:
            w = 1
            while self.level_weight and self.level_weight[-1] == w:
                self.level_weight.pop()
                w *= 2
                self.block_sum = self.block_sum + self.level_sum.pop()
            if len(self.level_sum) < PAIRWISE_LEVELS:
                self.level_sum.append(self.block_sum)
                self.level_weight.append(w)
            self.block_sum = 0.0
            self.block_count = 0

    def result(self) -> float:
        total = 0.0
        for s in reversed(self.level_sum):
            total = total + s
        return self.block_sum + total


class ExactAccumulator:
    """Shewchuk's non-overlapping partials with math.fsum's half-way
    correction; infinities and NaN are not treated specially."""

    __slots__ = ("partials",)

    def __init__(self) -> None:
        self.partials: list[float] = []

    def add(self, x: float) -> None:
        p = self.partials
        i = 0
        for y in p:
            if abs(y) > abs(x):
                x, y = y, x
            hi = y + x
            lo = y - (hi - x)
            if lo != 0.0:
                p[i] = lo
                i += 1
            x = hi
        del p[i:]
        if x != 0.0:
            p.append(x)

    def result(self) -> float:
        p = self.partials
        if not p:
            return 0.0
        k = len(p) - 1
        hi = p[k]
        lo = 0.0
        while k > 0:
            k -= 1
            x = hi
            y = p[k]
            hi = x + y
            lo = y - (hi - x)
            if lo != 0.0:
                break
        if k > 0 and ((lo < 0.0 and p[k - 1] < 0.0) or (lo > 0.0 and p[k - 1] > 0.0)):
            y = lo * 2.0
            x = y + hi
            if x - hi == y:
                hi = x
        return hi


Accumulator = NaiveAccumulator | NeumaierAccumulator | PairwiseAccumulator | ExactAccumulator
ACCUMULATORS = (NaiveAccumulator, NeumaierAccumulator, PairwiseAccumulator, ExactAccumulator)


def new_accumulator(policy: int) -> Accumulator:
    return ACCUMULATORS[check_reduction_policy(policy)]()


def policy_sum(policy: int, terms: Iterable[float]) -> float:
    acc = new_accumulator(policy)
    for x in terms:
        acc.add(float(x))
    return acc.result()


def _sqrt(x: float) -> float:
    # math.sqrt raises where the IEEE operation returns NaN
    return math.nan if x < 0.0 else math.sqrt(x)


def sparse_dot_terms(
    a_indices: Sequence[int], a_values: Sequence[float],
    b_indices: Sequence[int], b_values: Sequence[float],
) -> list[float]:
    """The products that the merge feeds to the accumulator, in order."""
    terms = []
    i = j = 0
    while i < len(a_indices) and j < len(b_indices):
        ia, ib = int(a_indices[i]), int(b_indices[j])
        if ia == ib:
            terms.append(float(a_values[i]) * float(b_values[j]))
            i += 1
            j += 1
        elif ia < ib:
            i += 1
        else:
            j += 1
    return terms


def sparse_dot(policy: int, a_indices: Sequence[int], a_values: Sequence[float],
               b_indices: Sequence[int], b_values: Sequence[float]) -> float:
    return policy_sum(policy, sparse_dot_terms(a_indices, a_values, b_indices, b_values))


def sparse_norm(policy: int, values: Iterable[float]) -> float:
    return _sqrt(policy_sum(policy, (float(v) * float(v) for v in values)))


def _check_lengths(indices: Sequence[int], values: Sequence[float], name: str) -> None:
    if len(indices) != len(values):
        raise ValueError(f"{name} indices and values must be the same length")


def reduce_sum(values: Iterable[float], policy: int) -> float:
    check_reduction_policy(policy)
    return policy_sum(policy, values)


def dot(a_indices: Sequence[int], a_values: Sequence[float], b_indices: Sequence[int],
        b_values: Sequence[float], dim: int, policy: int) -> float:
    _check_lengths(a_indices, a_values, "a")
    _check_lengths(b_indices, b_values, "b")
    check_reduction_policy(policy)
    return sparse_dot(policy, a_indices, a_values, b_indices, b_values)


def l2_norm(indices: Sequence[int], values: Sequence[float], dim: int, policy: int) -> float:
    _check_lengths(indices, values, "vector")
    check_reduction_policy(policy)
    return sparse_norm(policy, values)
