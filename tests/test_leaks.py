"""Repeated calls keep memory flat, and everything is freed when dropped.

Every binding is called many times on its success paths and its failure
paths (failures after the operation has allocated, arguments refused after
another one was converted) with inputs large enough that anything kept per
call would show in the resident memory, which must stay flat; Python objects
must not pile up either. No object keeps a reference to a caller's array,
and result arrays and instances give their memory back when dropped.
"""

import gc
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _tfidf_native as m

from test_index import random_csr, random_query
from support import SANITIZED, i32

PAGE = os.sysconf("SC_PAGE_SIZE")
needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/statm"),
                                reason="measures memory through /proc")
N = 20_000
N_RANKED = 5_000
WINDOW = 100
# Resident memory is flat once the calls have run a few times; a leak of the
# smallest buffer that a call allocates (20 kB, a ranking) over two windows
# of calls is at least this.
TOLERANCE = 4 << 20


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(29)
    scores = rng.integers(0, 200, N) * 0.125
    indptr, indices, values, n_terms = random_csr(rng, N // 10, 300, 12)
    bad_indices = indices.copy()
    bad_indices[-1] = n_terms   # found only at the last entry, after the copies
    a = rng.permutation(N).astype(np.int32)
    b = a.copy()
    rng.shuffle(b[: N // 2])
    ranks = rng.integers(0, 9, 2 * N_RANKED).astype(np.int32)
    return {
        "scores": scores, "sorted": np.sort(scores)[::-1].copy(), "nan": np.append(scores, np.nan),
        "csr": (indptr, indices, values, len(indptr) - 1, n_terms), "bad_indices": bad_indices,
        "query": random_query(rng, n_terms, 20), "a": a, "b": b,
        "wide": (a.astype(np.int64) * 4099).astype(np.int32), "ranks": ranks,
        "ids": rng.permutation(N_RANKED).astype(np.int32), "bad_ids": np.append(a[1:], a[1]),
    }


def expect(error, call, *args):
    with pytest.raises(error):
        call(*args)


def reduce_calls(d):
    x = d["scores"]
    for policy in range(4):
        m.reduce_sum(x, policy)
    m.reduce_sum(np.resize([1e300, 1.0, -1e300, 1e-300], N), 3)  # many exact partials
    expect(ValueError, m.reduce_sum, x, 9)
    expect(TypeError, m.reduce_sum, x.astype(np.float32), None)  # after a converted copy
    idx = np.arange(N, dtype=np.int32)
    m.dot(idx, x, idx, x, N, 3)
    m.l2_norm(idx, x, N, 2)
    expect(ValueError, m.dot, idx, x, idx, x[:-1], N, 0)
    expect(TypeError, m.l2_norm, idx.astype(np.int64), x, N, 1.5)


def index_calls(d):
    indptr, indices, values, n_docs, n_terms = d["csr"]
    for policy in range(4):
        index = m.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)
        for algorithm in (0, 1):
            index.score(*d["query"], algorithm)
        index.norms
        index.df(3)
        expect(ValueError, index.score, *d["query"], 2)   # after the result is allocated
        expect(ValueError, index.score, d["query"][0][::-1].copy(), d["query"][1])
        expect(IndexError, index.df, n_terms)
        expect(TypeError, index.score, d["query"][0].astype(np.int64), d["query"][1], None)
    expect(ValueError, m.NativeIndex, indptr, d["bad_indices"], values, n_docs, n_terms, 0)
    expect(ValueError, m.NativeIndex, indptr, indices, values, n_docs, n_terms, 4)
    expect(TypeError, m.NativeIndex, indptr, indices.astype(np.int64), values, n_docs,
           n_terms, "0")


def rank_calls(d):
    ranker = m.NativeRanker(d["ranks"], d["ids"], i32([1, 0]), 2)
    x = d["scores"][:N_RANKED]
    for selection in range(5):
        ranker.rank(x, selection)
        ranker.top_k(x, 100, selection)
    expect(ValueError, ranker.rank, x, 5)          # after the records and the result
    expect(ValueError, ranker.top_k, x, 10, -1)
    expect(ValueError, ranker.top_k, x, N_RANKED + 1)
    expect(ValueError, ranker.rank, np.append(x[1:], np.nan))
    expect(TypeError, ranker.top_k, x.astype(np.float32), 2**31)
    expect(ValueError, m.NativeRanker, d["ranks"], d["bad_ids"][:N_RANKED], i32([1]), 2)
    expect(ValueError, m.NativeRanker, d["ranks"], d["ids"], i32([0, 2]), 2)
    expect(ValueError, m.NativeRanker, d["ranks"][:-1], d["ids"], i32([]), 2)


def stability_calls(d):
    s = d["sorted"]
    m.sorted_scores_desc(d["scores"])
    m.sorted_scores_desc(d["scores"][:1000])
    for tau in (0.0, 0.2):
        m.tie_chains(s, tau)
        m.tie_cliques(s, tau)
        m.chain_inflation_ratio(s, tau)
        m.tie_ball_interval(s, N // 2, tau)
    m.boundary_margin(s, 10)
    m.min_adjacent_margin_top(s, N)
    expect(ValueError, m.sorted_scores_desc, d["nan"])
    expect(ValueError, m.tie_cliques, d["nan"], 0.1)
    expect(ValueError, m.tie_chains, s, -1.0)
    expect(IndexError, m.tie_ball_interval, s, N, 0.0)
    expect(TypeError, m.tie_chains, s.astype(np.float32), "0")


def compare_calls(d):
    a, b, wide = d["a"], d["b"], d["wide"]
    m.inversion_count(b)
    m.kendall_tau_distance(a, b)
    m.kendall_tau_distance(wide, wide[::-1].copy())
    expect(ValueError, m.kendall_tau_distance, a, d["bad_ids"])   # after both sorted copies
    expect(ValueError, m.kendall_tau_distance, wide, a)
    m.kendall_fks(a[:200], b[:200])
    m.fks_max(2**31 - 1)
    expect(ValueError, m.kendall_fks, a[:200], b[:200], 2.0)
    m.top_k_disagreement(a, wide)
    m.jaccard_distance(a, b[: N // 2])
    m.compare_top_k(a, b, 3000)
    dup = a[:3000].copy()
    dup[1] = dup[0]
    expect(ValueError, m.compare_top_k, dup, a, 3000)   # after the sets and the shared lists
    expect(ValueError, m.compare_top_k, a, b, -1)
    expect(TypeError, m.compare_top_k, a.astype(np.int64), b, 2**31)


def environment_calls(d):
    m.build_info()
    m.fp_selftest()
    m.fp_describe(48)
    m.fp_restore_subnormals()
    expect(TypeError, m.fp_describe, -1)


@needs_proc
@pytest.mark.parametrize("calls", [reduce_calls, index_calls, rank_calls, stability_calls,
                                   compare_calls, environment_calls])
def test_repeated_calls_keep_memory_flat(data, calls):
    window = 10 if SANITIZED else WINDOW
    for _ in range(20):
        calls(data)
    gc.collect()
    rss = resident()
    for _ in range(window):
        calls(data)
    gc.collect()
    # Python's own caches fill during the first window; in the second, a
    # Python object kept per call would add at least one block per call.
    blocks = sys.getallocatedblocks()
    for _ in range(window):
        calls(data)
    gc.collect()
    grown, more_blocks = resident() - rss, sys.getallocatedblocks() - blocks
    assert more_blocks < window, f"{more_blocks} more blocks of Python objects"
    if not SANITIZED:   # the sanitizer's allocator holds freed memory back; it checks leaks itself
        assert grown < TOLERANCE, f"resident memory grew by {grown >> 10} KiB"


# ---- references --------------------------------------------------------------

def test_no_reference_to_the_callers_arrays(data):
    indptr, indices, values, n_docs, n_terms = data["csr"]
    q_indices, q_values = data["query"]
    ranks, ids, priority = data["ranks"], data["ids"], i32([1])
    scores = data["scores"][:N_RANKED].copy()
    arrays = [indptr, indices, values, q_indices, q_values, ranks, ids, priority, scores]
    counts = [sys.getrefcount(a) for a in arrays]

    index = m.NativeIndex(indptr, indices, values, n_docs, n_terms, 3)
    ranker = m.NativeRanker(ranks, ids, priority, 2)
    results = [index.score(q_indices, q_values), index.score(q_indices, q_values, 1),
               index.norms, ranker.rank(scores), ranker.top_k(scores, 5),
               m.sorted_scores_desc(scores), m.tie_chains(scores, 0.0)]
    for call in (lambda: index.score(q_indices, q_values, 2),
                 lambda: m.NativeIndex(indptr, indices, values, n_docs + 1, n_terms, 0),
                 lambda: m.NativeRanker(ranks, ids, i32([5]), 2),
                 lambda: ranker.rank(scores, 9)):
        with pytest.raises(ValueError):
            call()
    assert [sys.getrefcount(a) for a in arrays] == counts
    # a result is referenced by nothing else, and references neither the
    # caller's arrays nor the object that made it
    for r in results:   # held by `results` and `r`
        held = sys.getrefcount(r), sys.getrefcount(r.base)
        assert held == (3, 2)
        assert not np.shares_memory(r, scores)
    held = sys.getrefcount(index), sys.getrefcount(ranker)
    assert held == (2, 2)
    del index, ranker
    assert [sys.getrefcount(a) for a in arrays] == counts


RELEASE_CHECK = pathlib.Path(__file__).with_name("release_check.py")


@needs_proc
def test_everything_is_given_back_when_dropped():
    """Result arrays, instances (subclass instances in a reference cycle too)
    and failed constructions give back their memory, and nanobind finds no
    leaked instance at exit (see release_check.py)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_="65536")
    done = subprocess.run([sys.executable, str(RELEASE_CHECK)], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "leak" not in done.stderr, done.stderr
    assert done.stdout.split() == ["given", "back"]
