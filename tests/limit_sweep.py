"""Calls under a limited address space, for test_hardening.

Run as `python limit_sweep.py CASE`. Each case repeats a call with the
process's address space limited to what is mapped at that moment plus a
growing allowance, so that the allocations inside the call fail at every
point in turn. Every attempt must either return the right result or raise
MemoryError, must give back whatever it allocated, and must leave the objects
involved giving the same results as before once the limit is lifted. Prints
the number of results and of MemoryErrors; any other outcome is an error.
"""

import resource
import sys

import numpy as np

import _tfidf_native as m

MB = 1 << 20
PAGE = resource.getpagesize()
_, HARD = resource.getrlimit(resource.RLIMIT_AS)
INT32_MAX = 2**31 - 1


def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * PAGE


class Limited:
    """The address space limited to what is mapped now plus `allowance`."""

    def __init__(self, allowance):
        self.allowance = allowance

    def __enter__(self):
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + self.allowance, HARD))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))


outcomes = {"result": 0, "MemoryError": 0}


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, float) and isinstance(b, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes() or (a != a and b != b)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def sweep(call, expected, allowances, after=None, kept=0):
    """call() under each allowance: the expected result or MemoryError, with
    nothing left allocated beyond `kept` bytes (scratch that an object keeps
    by design); after() (the objects still answer as before) is run with the
    limit lifted after every attempt."""
    for allowance in allowances:
        before = mapped()
        try:
            with Limited(allowance):
                result = call()
        except MemoryError:
            outcomes["MemoryError"] += 1
        else:
            outcomes["result"] += 1
            assert same(result, expected), (allowance, result, expected)
            del result
        grown = mapped() - before
        assert grown < kept + 4 * MB, f"{grown} bytes still mapped after an attempt at {allowance}"
        if after is not None:
            after()


def steps(top, count=16):
    return [top * i // count for i in range(count + 1)]


def case_huge_vocabulary():
    # term_ptr alone would take 16 GiB
    for allowance in (0, 64 * MB, 512 * MB):
        try:
            with Limited(allowance):
                m.NativeIndex(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0), 0,
                              INT32_MAX, 0)
        except MemoryError:
            outcomes["MemoryError"] += 1
        else:
            raise AssertionError("an index over 2^31 - 1 terms fitted in the limit")


def case_index_construction():
    # 4M terms: the term offsets and the cursors take 32 MB each.
    args = (np.array([0, 2, 3], np.int64), np.array([1, 4_000_000 - 1, 5], np.int32),
            np.array([3.0, 4.0, 1e-200]), 2, 4_000_000, 3)
    reference = m.NativeIndex(*args)
    expected = (reference.norms, reference.df(1), reference.df(5))

    def build():
        index = m.NativeIndex(*args)
        return index.norms, index.df(1), index.df(5)
    sweep(build, expected, steps(96 * MB))


def scoring_index(policy, n_docs, values):
    """n_docs documents sharing term 0, each with one more term."""
    indptr = np.arange(0, 2 * n_docs + 1, 2, dtype=np.int64)
    indices = np.empty(2 * n_docs, np.int32)
    indices[0::2], indices[1::2] = 0, 1 + np.arange(n_docs) % 7
    vals = np.resize(np.asarray(values, np.float64), 2 * n_docs)
    return indptr, indices, vals, n_docs, 8, policy


def case_score(policy, values):
    args = scoring_index(policy, 100_000, values)
    query = (np.array([0, 3], np.int32), np.array([1.0, 0.5]))
    reference = m.NativeIndex(*args)
    expected = [reference.score(*query, algorithm) for algorithm in (0, 1)]
    used = m.NativeIndex(*args)
    workspace = []  # kept by an index after its first call: taat's sums, daat's summary
    for algorithm in (0, 1):
        start = mapped()
        used.score(*query, algorithm)
        workspace.append(mapped() - start)

    def still_the_same(index):
        def check():
            for algorithm in (0, 1):
                assert same(index.score(*query, algorithm), expected[algorithm])
        return check

    for algorithm in (0, 1):
        # a fresh index (the workspace is first sized in the call) and a used one
        for allowance in steps(8 * MB, 12):
            index = m.NativeIndex(*args)
            sweep(lambda: index.score(*query, algorithm), expected[algorithm], [allowance],
                  still_the_same(index), kept=workspace[algorithm])
        sweep(lambda: used.score(*query, algorithm), expected[algorithm], steps(8 * MB, 12),
              still_the_same(used))


def case_score_long_query():
    # pairwise sums of more than one block: a full accumulator per document
    n_docs, n_terms = 6000, 200
    indptr = np.arange(0, n_docs * n_terms + 1, n_terms, dtype=np.int64)
    indices = np.tile(np.arange(n_terms, dtype=np.int32), n_docs)
    values = np.resize(np.array([0.1, 1e16, -0.3, 1.0]), n_docs * n_terms)
    query = (np.arange(n_terms, dtype=np.int32), np.linspace(0.5, 1.5, n_terms))
    index = m.NativeIndex(indptr, indices, values, n_docs, n_terms, 2)
    expected = m.NativeIndex(indptr, indices, values, n_docs, n_terms, 2).score(*query)

    def check():
        assert same(index.score(*query), expected)
    start = mapped()
    index.score(*query)
    workspace = mapped() - start
    index = m.NativeIndex(indptr, indices, values, n_docs, n_terms, 2)
    sweep(lambda: index.score(*query), expected, steps(24 * MB, 24), check, kept=workspace)


def case_rank():
    n = 100_000
    rng = np.random.default_rng(3)
    ranker = m.NativeRanker(rng.integers(0, 9, 2 * n).astype(np.int32),
                            rng.permutation(n).astype(np.int32), np.array([1, 0], np.int32), 2)
    scores = rng.integers(0, 50, n) * 0.125
    expected = {s: ranker.rank(scores, s) for s in range(5)}

    def check():
        assert same(ranker.rank(scores, 1), expected[1])
        assert same(ranker.top_k(scores, 1000, 3), expected[3][:1000])
    # each selection strategy in the call that uses its own algorithm
    for s in (0, 1, 4):
        sweep(lambda: ranker.rank(scores, s), expected[s], steps(6 * MB, 8), check)
    for s in (2, 3):
        sweep(lambda: ranker.top_k(scores, n // 2, s), expected[s][: n // 2],
              steps(6 * MB, 8), check)


def case_functions():
    n = 300_000
    rng = np.random.default_rng(5)
    a = rng.permutation(n).astype(np.int32)
    b = a.copy()
    rng.shuffle(b[: n // 2])
    wide = (a.astype(np.int64) * 2047).astype(np.int32)   # a sparse range of ids
    scores = np.round(rng.standard_normal(n), 2)
    ordered = m.sorted_scores_desc(scores)
    calls = [
        lambda: m.reduce_sum(np.resize([1e-3, 1e300, -1e300, 0.1], 4000), 3),
        lambda: m.inversion_count(b),
        lambda: m.kendall_tau_distance(a, b),
        lambda: m.kendall_tau_distance(wide, wide[::-1].copy()),
        lambda: m.top_k_disagreement(a, wide),
        lambda: m.jaccard_distance(a[: n // 2], b),
        lambda: m.kendall_fks(a[:300], b[:300]),
        lambda: m.compare_top_k(a, b, 2000),
        lambda: m.sorted_scores_desc(scores),
        lambda: m.tie_chains(ordered, 0.01),
        lambda: m.tie_cliques(ordered, 0.01),
        lambda: m.chain_inflation_ratio(ordered, 0.01),
    ]
    for call in calls:
        sweep(call, call(), steps(8 * MB, 12))


CASES = {
    "huge vocabulary": case_huge_vocabulary,
    "index construction": case_index_construction,
    "score naive": lambda: case_score(0, [0.5, 2.0]),
    "score neumaier": lambda: case_score(1, [0.5, 2.0]),
    "score pairwise": lambda: case_score(2, [0.5, 2.0]),
    "score exact": lambda: case_score(3, [0.5, 2.0]),
    "score exact beyond the pair": lambda: case_score(3, [1e300, 3.0]),
    "score long query": case_score_long_query,
    "rank": case_rank,
    "functions": case_functions,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print(outcomes["result"], outcomes["MemoryError"])
