"""Plain-Python reference of the comparison measures of ``_tfidf_native``.

Each function is the literal definition of the measure, written for clarity
rather than speed (the inversion count and the Kendall distances are
quadratic), with the same float64 operations in the same order as the
extension, so that its results can be checked bit for bit. Lists are any
sequences of ints: item identifiers, best first.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

FKS_PENALTY = 0.5

KENDALL_TAU_MESSAGE = (
    "kendall_tau_distance requires two orderings of the same set, with the same "
    "multiplicities; for top-k lists that may differ in membership use kendall_fks "
    "(spec_addenda G2)")
PENALTY_MESSAGE = "the case-4 penalty must lie in [0, 1]"
K_MESSAGE = "k must be non-negative"


def position_map(s: Sequence[int]) -> dict[int, int]:
    """Item -> index of its last occurrence."""
    return {x: i for i, x in enumerate(s)}


def inversion_count(sequence: Sequence[int]) -> int:
    """Pairs i < j with sequence[i] > sequence[j], by brute force."""
    n = len(sequence)
    return sum(sequence[i] > sequence[j] for i in range(n) for j in range(i + 1, n))


def kendall_tau_distance(a: Sequence[int], b: Sequence[int]) -> float:
    if sorted(a) != sorted(b):
        raise ValueError(KENDALL_TAU_MESSAGE)
    n = len(a)
    if n < 2:
        return 0.0
    position = position_map(b)
    mapped = [position[x] for x in a]
    return float(inversion_count(mapped)) / float(n * (n - 1) // 2)


def check_penalty(penalty: float) -> None:
    if not 0.0 <= penalty <= 1.0:
        raise ValueError(PENALTY_MESSAGE)


def fks_max(k: int, penalty: float = FKS_PENALTY) -> float:
    check_penalty(penalty)
    if k < 1:
        return 0.0
    return (float(k) * penalty) * float(k - 1) + float(k * k)


def _pair_cost(x: int, y: int, pos_a: dict[int, int], pos_b: dict[int, int],
               penalty: float) -> float:
    x_in_a, y_in_a = x in pos_a, y in pos_a
    x_in_b, y_in_b = x in pos_b, y in pos_b
    if x_in_a and y_in_a and x_in_b and y_in_b:                     # case 1
        return 1.0 if (pos_a[x] < pos_a[y]) != (pos_b[x] < pos_b[y]) else 0.0
    for both, other in ((pos_a, pos_b), (pos_b, pos_a)):
        if x in both and y in both:
            held = (x in other) + (y in other)
            if held == 1:                                            # case 2
                missing, present = (y, x) if x in other else (x, y)
                return 1.0 if both[missing] < both[present] else 0.0
            if held == 0:                                            # case 4
                return penalty
    return 1.0                                                       # case 3


def kendall_fks(a: Sequence[int], b: Sequence[int], penalty: float = FKS_PENALTY,
                normalise: bool = True) -> float:
    """Generalised Kendall distance of Fagin, Kumar and Sivakumar.

    Pair costs are added one by one, for the pairs of the union list (items of
    `a` by first appearance, then those of `b` that `a` lacks) in order.
    """
    check_penalty(penalty)
    union: list[int] = []
    seen: set[int] = set()
    for x in [*a, *b]:
        if x not in seen:
            seen.add(x)
            union.append(x)
    pos_a, pos_b = position_map(a), position_map(b)
    total = 0.0
    for i in range(len(union) - 1):
        for j in range(i + 1, len(union)):
            total += _pair_cost(union[i], union[j], pos_a, pos_b, penalty)
    if not normalise:
        return total
    ceiling = fks_max(max(len(a), len(b)), penalty)
    return total / ceiling if ceiling > 0.0 else 0.0


def top_k_disagreement(a: Sequence[int], b: Sequence[int]) -> bool:
    return set(a) != set(b)


def jaccard_distance(a: Sequence[int], b: Sequence[int]) -> float:
    sa, sb = set(a), set(b)
    union = sa | sb
    if not union:
        return 0.0
    return 1.0 - float(len(sa & sb)) / float(len(union))


def compare_top_k(a: Sequence[int], b: Sequence[int],
                  k: int) -> tuple[int, bool, float, float, int, float, int]:
    """(k, sets_differ, fks, kendall_intersection, intersection_size, jaccard, swapped)."""
    if k < 0:
        raise ValueError(K_MESSAGE)
    pa, pb = list(a[:k]), list(b[:k])
    sa, sb = set(pa), set(pb)
    shared = sa & sb
    if len(shared) < 2:
        kendall_intersection = math.nan
    else:
        kendall_intersection = kendall_tau_distance([x for x in pa if x in shared],
                                                    [x for x in pb if x in shared])
    return (k, sa != sb, kendall_fks(pa, pb), kendall_intersection, len(shared),
            jaccard_distance(pa, pb), max(len(sa), len(sb)) - len(shared))
