"""Shared pieces of the benchmark command: a workload and its timing.

A workload pairs one operation of the module with the code a user would write
instead (the peer). Both are timed in the same run, alternately, and the
ratio module / peer is compared with the workload's goal; absolute times on a
shared machine mean little, ratios measured side by side mean more.
"""

from __future__ import annotations

import gc
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np


@dataclass
class Workload:
    name: str
    peer: str
    peer_fn: Callable[[], object] | None
    module_fn: Callable[[], object] | None
    goal: float | None = None  # largest acceptable module / peer ratio
    # Workloads that are not one call timed against another (a command's wall
    # time, a memory peak) measure both sides themselves: `measure(repeats)`
    # returns (peer, module) in `unit` ("s" or "B").
    measure: Callable[[int], tuple[float, float]] | None = None
    unit: str = "s"
    pending: str | None = None  # why the row cannot be measured yet


def _loops_for(fn: Callable[[], object], budget: float) -> int:
    """Calls per timing so that one timing lasts about `budget` seconds."""
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= budget or loops >= 1 << 24:
            return loops
        loops = max(loops * 2, int(loops * budget / max(elapsed, 1e-9) * 1.2))


def _time_once(fn: Callable[[], object], loops: int) -> float:
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        return (time.perf_counter() - start) / loops
    finally:
        gc.enable()


def measure_pair(peer_fn, module_fn, repeats: int, budget: float) -> tuple[float, float]:
    """Best per-call time of each side over alternating repeats."""
    peer_loops = _loops_for(peer_fn, budget)
    module_loops = _loops_for(module_fn, budget)
    peer_best = module_best = float("inf")
    for _ in range(repeats):
        peer_best = min(peer_best, _time_once(peer_fn, peer_loops))
        module_best = min(module_best, _time_once(module_fn, module_loops))
    return peer_best, module_best


def swap_neighbours(x: np.ndarray, share: float, rng: np.random.Generator) -> np.ndarray:
    """A copy of x, nearly in its order: about `share` of its positions swapped
    with the next one, no position in two swaps."""
    out = x.copy()
    at = np.flatnonzero(rng.random(x.size - 1) < share)
    at = at[np.diff(at, prepend=-2) > 1]
    out[at], out[at + 1] = x[at + 1], x[at]
    return out
