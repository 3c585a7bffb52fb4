"""Shared pieces of the benchmark command: a workload and its timing.

A workload pairs one operation of the module with the code a user would write
instead (the peer). Both are timed in the same run, alternately, and the
ratio module / peer is compared with the workload's goal; absolute times on a
shared machine mean little, ratios measured side by side mean more.
"""

from __future__ import annotations

import gc
import os
import subprocess
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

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
    # returns (peer, module) in `unit` ("s", "B", or "" for a plain number).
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


# ---- a command's memory: the PSS of its processes, sampled ---------------------------


def descendants(pid: int) -> list[int]:
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def pss_bytes(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@dataclass
class SampledRun:
    wall: float  # seconds
    peak_sum: int  # the largest sum of PSS over the command's processes at one sample
    max_rss: int  # the command's own peak resident size (ru_maxrss), which sampling may miss
    cpu: float = 0.0  # user and system seconds of the command and the children it waited for
    peaks: dict[int, int] = field(default_factory=dict)  # each process's peak PSS, by pid
    output: str = ""  # its standard output


def sampled_run(command: list[str], interval: float = 0.05) -> SampledRun:
    """Runs `command`, sampling every `interval` seconds the PSS of it and
    every process descended from it (/proc/PID/smaps_rollup); a command that
    fails raises RuntimeError with the end of its standard error."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    run = SampledRun(0.0, 0, 0)
    # the pipes are read by threads: a command that writes much must not block
    streams: dict[str, bytes] = {}
    readers = [threading.Thread(target=lambda n=n, s=s: streams.__setitem__(n, s.read()))
               for n, s in (("out", process.stdout), ("err", process.stderr))]
    for reader in readers:
        reader.start()
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        pss = {p: pss_bytes(p) for p in descendants(process.pid)}
        run.peak_sum = max(run.peak_sum, sum(pss.values()))
        for p, value in pss.items():
            run.peaks[p] = max(run.peaks.get(p, 0), value)
        time.sleep(interval)
    run.wall = time.perf_counter() - start
    run.max_rss = usage.ru_maxrss * 1024
    run.cpu = usage.ru_utime + usage.ru_stime
    for reader in readers:
        reader.join()
    run.output = streams.get("out", b"").decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        err = streams.get("err", b"").decode(errors="replace")
        raise RuntimeError(f"{' '.join(command[2:4])} failed: {err[-500:]}")
    return run
