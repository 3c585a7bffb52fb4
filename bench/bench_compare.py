"""Ranking comparison beside scipy.stats.kendalltau and the plain-Python reference."""

import numpy as np
import scipy.stats

import _tfidf_native as native
from common import Workload, swap_neighbours
from tfidf_native.twins import compare as reference


def workloads(quick: bool) -> list[Workload]:
    rng = np.random.default_rng(3)
    n = 1_000_000
    a = rng.permutation(n).astype(np.int32)
    b = rng.permutation(n).astype(np.int32)
    # Other shapes of the second ordering: a with 3 % of neighbours swapped,
    # a reversed; and two orderings of 1M items drawn from 1000 values.
    nearly = swap_neighbours(a, 0.03, rng)
    reversed_a = a[::-1].copy()
    tied_a = rng.integers(0, 1000, n).astype(np.int32)
    tied_b = rng.permutation(tied_a)
    kendall_shapes = [("nearly sorted", a, nearly), ("reversed", a, reversed_a),
                      ("heavy ties, 1000 values", tied_a, tied_b)]

    # Two top-1000 lists sharing half their items, in unrelated orders.
    shared = rng.permutation(1000)[:500]
    top_a = rng.permutation(np.concatenate([shared, np.arange(1000, 1500)])).astype(np.int32)
    top_b = rng.permutation(np.concatenate([shared, np.arange(2000, 2500)])).astype(np.int32)
    list_a, list_b = top_a.tolist(), top_b.tolist()

    # Two top-100,000 lists, half shared; the peer correlates the positions
    # of the shared items only, the part of the work a rank correlation sees.
    k = 100_000
    shared = rng.permutation(k)[: k // 2]
    long_a = rng.permutation(np.concatenate([shared, np.arange(k, k + k // 2)])).astype(np.int32)
    long_b = rng.permutation(np.concatenate([shared, np.arange(2 * k, 2 * k + k // 2)]))
    long_b = long_b.astype(np.int32)
    at_a, at_b = np.argsort(long_a), np.argsort(long_b)
    shared_a = at_a[np.searchsorted(long_a, shared, sorter=at_a)]
    shared_b = at_b[np.searchsorted(long_b, shared, sorter=at_b)]

    return [
        Workload("kendall_tau_distance, 1M permutations", "scipy.stats.kendalltau",
                 lambda: scipy.stats.kendalltau(a, b),
                 lambda: native.kendall_tau_distance(a, b), 0.20),
    ] + [
        Workload(f"kendall_tau_distance, 1M {name}", "scipy.stats.kendalltau",
                 lambda x=x, y=y: scipy.stats.kendalltau(x, y),
                 lambda x=x, y=y: native.kendall_tau_distance(x, y), 0.20)
        for name, x, y in kendall_shapes
    ] + [
        Workload("inversion_count, 1M permutation", "scipy.stats.kendalltau",
                 lambda: scipy.stats.kendalltau(a, b),
                 lambda: native.inversion_count(a), 0.30),
        Workload("kendall_fks, two top-1000 lists", "tfidf_native.twins.compare.kendall_fks",
                 lambda: reference.kendall_fks(list_a, list_b),
                 lambda: native.kendall_fks(top_a, top_b), 0.01),
        Workload("kendall_fks p=0.5, two top-100,000 lists",
                 "scipy.stats.kendalltau, shared items",
                 lambda: scipy.stats.kendalltau(shared_a, shared_b),
                 lambda: native.kendall_fks(long_a, long_b, 0.5), None),
    ]
