"""Python threads sharing one NativeIndex and one NativeRanker get exactly the
serial results.

The threads start together and the interpreter switches between them as
often as it can, so that the calls of different threads interleave
(arguments converted by Python code in the middle of a call included);
failed calls are mixed in. The only per-thread state that a result depends
on is the floating-point environment: a thread that sets flush-to-zero and
denormals-are-zero for itself changes nothing for the others.
"""

import ctypes
import sys
import threading

import numpy as np
import pytest

import _tfidf_native as m

from test_env import MXCSR_DAZ, MXCSR_FTZ, Mxcsr, needs_mxcsr
from test_index import random_csr, random_query

THREADS = 8
ROUNDS = 2
TINY = 5e-324


def run_together(work, n=THREADS):
    """work(i) in n threads started at once; their results in thread order."""
    barrier = threading.Barrier(n)
    results, errors = [None] * n, []

    def body(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as exc:  # carried to the test
            errors.append(exc)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    if errors:
        raise errors[0]
    return results


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(41)
    indptr, indices, values, n_terms = random_csr(rng, 1500, 400, 24, hard_rate=0.02,
                                                  long_rows=20)
    values[rng.random(len(values)) < 0.02] = TINY   # subnormal products and sums
    queries = [random_query(rng, n_terms, size, hard_rate=0.02)
               for size in (1, 2, 5, 13, 40, 130, 200)]
    indexes = [m.NativeIndex(indptr, indices, values, len(indptr) - 1, n_terms, policy)
               for policy in range(4)]
    return indexes, queries


def given_as(q_indices, q_values, form):
    """The same query as arrays of the exact dtypes, or as arrays that the
    binding converts (Python code runs, and other threads may, in between)."""
    if form == "converted":
        return q_indices.astype(np.int64), np.repeat(q_values, 2)[::2]
    return q_indices, q_values


def test_threads_share_an_index(corpus):
    indexes, queries = corpus
    keys = [(p, q, a) for p in range(4) for q in range(len(queries)) for a in (0, 1)]
    serial = {(p, q, a): indexes[p].score(*queries[q], a) for p, q, a in keys}
    bad_query = (np.array([3, 3], np.int32), np.ones(2))

    def work(i):
        rng = np.random.default_rng(i)
        out = []
        for _ in range(ROUNDS):
            for k in rng.permutation(len(keys)):
                p, q, a = keys[k]
                form = "converted" if rng.random() < 0.3 else "exact"
                out.append((keys[k], indexes[p].score(*given_as(*queries[q], form), a)))
                if rng.random() < 0.2:
                    with pytest.raises(ValueError):
                        indexes[p].score(*bad_query, a)
                    with pytest.raises(ValueError):
                        indexes[p].score(*queries[q], 7)
        return out

    for out in run_together(work):
        assert len(out) == ROUNDS * len(keys)
        for key, scores in out:
            assert same_bits(scores, serial[key]), key


@pytest.fixture(scope="module")
def ranking():
    rng = np.random.default_rng(43)
    n = 3000
    ranker = m.NativeRanker(rng.integers(0, 6, 3 * n).astype(np.int32),
                            rng.permutation(n).astype(np.int32), np.array([2, 0], np.int32), 3)
    score_lists = [rng.integers(0, 8, n) * 0.125,
                   np.where(rng.random(n) < 0.5, -0.0, 0.0),
                   rng.choice([TINY, -TINY, 0.0, 2 * TINY], n),
                   rng.standard_normal(n)]
    return ranker, score_lists


def test_threads_share_a_ranker(ranking):
    ranker, score_lists = ranking
    keys = [(s, sel, mm) for s in range(len(score_lists)) for sel in range(5)
            for mm in (None, 0, 1, 50, 3000)]

    def call(key):
        s, sel, mm = key
        if mm is None:
            return ranker.rank(score_lists[s], sel)
        return ranker.top_k(score_lists[s], mm, sel)

    serial = {key: call(key) for key in keys}
    for (s, sel, mm), result in serial.items():
        assert same_bits(result, serial[(s, 0, None)][: len(result)])

    def work(i):
        rng = np.random.default_rng(100 + i)
        out = []
        for _ in range(ROUNDS):
            for k in rng.permutation(len(keys)):
                out.append((keys[k], call(keys[k])))
                if rng.random() < 0.2:
                    with pytest.raises(ValueError):
                        ranker.rank(score_lists[0][:-1])
                    with pytest.raises(ValueError):
                        ranker.top_k(score_lists[1], 5, 9)   # after the records are rewritten
        return out

    for out in run_together(work):
        for key, result in out:
            assert same_bits(result, serial[key]), key


@needs_mxcsr
def test_one_threads_floating_point_environment_is_its_own(corpus, ranking):
    """One thread flushes subnormals (its own results may then differ); the
    others, sharing the same objects, still get the serial results."""
    libm = ctypes.CDLL("libm.so.6")
    indexes, queries = corpus
    ranker, score_lists = ranking
    serial = ([index.score(*queries[2]) for index in indexes], ranker.rank(score_lists[2]))

    def work(i):
        if i == 0:
            mxcsr = Mxcsr(libm)
            clean = mxcsr.read()
            mxcsr.write(clean | MXCSR_FTZ | MXCSR_DAZ)
            try:
                flags = m.fp_selftest()
                for _ in range(ROUNDS * 4):
                    for index in indexes:
                        index.score(*queries[2])
                    ranker.rank(score_lists[2])
            finally:
                mxcsr.write(clean)
            return flags
        out = []
        for _ in range(ROUNDS * 4):
            out.append(([index.score(*queries[2]) for index in indexes],
                        ranker.rank(score_lists[2]), m.fp_selftest()))
        return out

    flagged, *others = run_together(work, 4)
    assert flagged == 48
    for out in others:
        for scores, order, flags in out:
            assert flags == 0
            assert all(same_bits(a, b) for a, b in zip(scores, serial[0]))
            assert same_bits(order, serial[1])
