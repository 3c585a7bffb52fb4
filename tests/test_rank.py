"""NativeRanker: construction, the composite sort key, rank and top_k."""

import copy
import pickle
import weakref

import numpy as np
import pytest

import _tfidf_native as m
from support import (MSG_BIJECTION, MSG_EMPTY, MSG_FINITE, MSG_MISMATCH, MSG_M_NEGATIVE,
                     MSG_M_TOO_LARGE, MSG_NOT_A_MATRIX, MSG_NO_ATTR, MSG_SCORE_COUNT,
                     MSG_SELECTION, MSG_TOO_MANY, i32, reference_ranking)

STRATEGIES = sorted(m.SELECTION.values())


def ranker(matrix, id_ranks, priority):
    """A ranker over a rank matrix given as n_attrs rows of n_docs entries."""
    matrix = np.asarray(matrix, dtype=np.int32).reshape(-1, len(id_ranks))
    return m.NativeRanker(matrix.ravel(), i32(id_ranks), i32(priority), matrix.shape[0])


# ---- construction ------------------------------------------------------------

@pytest.mark.parametrize("ranks, id_ranks, priority, n_attrs, message", [
    pytest.param([], [], [], 0, MSG_EMPTY, id="empty corpus"),
    pytest.param([1, 2, 3], [], [0, 1, 2, 3, 4], -1, MSG_EMPTY,
                 id="empty corpus before everything else"),
    pytest.param([], [0, 1, 2], [], -1, MSG_NOT_A_MATRIX, id="negative n_attrs, empty ranks"),
    pytest.param([0] * 6, [0, 1, 2], [0], -2, MSG_NOT_A_MATRIX, id="negative n_attrs"),
    pytest.param([0] * 5, [0, 1, 2], [], 2, MSG_NOT_A_MATRIX, id="length not a multiple"),
    pytest.param([0] * 6, [0, 1, 2], [], 4, MSG_NOT_A_MATRIX, id="multiple test comes first"),
    pytest.param([0] * 4, [0, 1, 2], [], 2, MSG_MISMATCH, id="multiple of n_attrs, wrong n_docs"),
    pytest.param([0] * 8, [0, 1, 2], [], 2, MSG_MISMATCH, id="too long"),
    pytest.param([0] * 4, [0, 0, 0], [5], 2, MSG_MISMATCH, id="matrix before ids and priority"),
    # n_docs * n_attrs = 2^32: a 32-bit product would wrap to 0 and accept
    # the empty matrix, and reading priority row 0 would run past its end.
    pytest.param([], [0, 1, 2, 3], [0], 2**30, MSG_MISMATCH, id="product does not wrap"),
    pytest.param([], [0, 1], [0], 2**31 - 1, MSG_MISMATCH, id="largest n_attrs"),
    pytest.param([0] * 3, [0, 0, 0], [0, 0, 0, 0, 0], 1, MSG_TOO_MANY,
                 id="five priorities before the ids"),
    pytest.param([0] * 3, [0, 0, 2], [], 1, MSG_BIJECTION, id="duplicate id"),
    pytest.param([0] * 3, [0, 3, 1], [], 1, MSG_BIJECTION, id="id too large"),
    pytest.param([0] * 3, [-1, 0, 1], [], 1, MSG_BIJECTION, id="negative id"),
    pytest.param([0] * 3, [2, 1, 2], [7], 1, MSG_BIJECTION, id="ids before priority"),
    pytest.param([0] * 3, [2, 0, 1], [0, 1], 1, MSG_NO_ATTR, id="priority equal to n_attrs"),
    pytest.param([0] * 3, [2, 0, 1], [-1], 1, MSG_NO_ATTR, id="negative priority"),
    pytest.param([0] * 3, [2, 0, 1], [0], 0, MSG_NO_ATTR, id="no attributes"),
])
def test_construction_errors(ranks, id_ranks, priority, n_attrs, message):
    with pytest.raises(ValueError) as info:
        m.NativeRanker(i32(ranks), i32(id_ranks), i32(priority), n_attrs)
    assert str(info.value) == message


@pytest.mark.parametrize("ranks, id_ranks, priority, n_attrs", [
    pytest.param([0] * 6, [2, 0, 1], [1, 0], 2, id="two attributes"),
    pytest.param([7] * 5, [2, 0, 1], [], 0, id="no attributes, any matrix length"),
    pytest.param([], [0], [], 0, id="one document"),
    pytest.param([0] * 6, [0, 1, 2], [0, 1, 0, 1], 2, id="four priorities"),
    pytest.param([0] * 6, [0, 1, 2], [1, 1], 2, id="repeated priority"),
    pytest.param([-5, 2**31 - 1, -(2**31)], [0, 1, 2], [0], 1, id="any rank value"),
])
def test_accepted_constructions(ranks, id_ranks, priority, n_attrs):
    r = m.NativeRanker(i32(ranks), i32(id_ranks), i32(priority), n_attrs)
    assert r.n_documents == len(id_ranks) and type(r.n_documents) is int


def test_ranker_keeps_its_own_copies():
    matrix, ids, priority = i32([[0, 1, 2]]), i32([0, 1, 2]), i32([0])
    r = m.NativeRanker(matrix.ravel(), ids, priority, 1)
    matrix[:] = [2, 1, 0]
    ids[:] = [2, 1, 0]
    priority[:] = [5]
    assert r.rank(np.zeros(3)).tolist() == [0, 1, 2]


# ---- the order of the composite key -----------------------------------------

# A small value set so that ties are common; both zeros, a subnormal and
# values one ulp apart are in it.
SCORE_VALUES = np.array([0.0, -0.0, 5e-324, -5e-324, 1.0, np.nextafter(1.0, 2.0),
                         np.nextafter(1.0, 0.0), -1.0, 0.5, 1e300, -1e300])


# Narrow ranks pack with the identifier rank into 64 bits; ranks spread over
# the whole int32 range do not, once three attributes decide.
RANK_RANGES = {"narrow": (-3, 4), "wide": (-(2**31), 2**31)}


def random_case(rng, n_priority, ranks="narrow"):
    n_docs = int(rng.choice([1, 2, 3, 17, 40, 300]))
    n_attrs = int(rng.integers(1, 6)) if n_priority else int(rng.integers(0, 3))
    low, high = RANK_RANGES[ranks]
    # a small pool of values, so that ranks tie at every width
    pool = rng.integers(low, high, size=4, dtype=np.int64)
    matrix = rng.choice(pool, size=(n_attrs, n_docs)).astype(np.int32)
    id_ranks = rng.permutation(n_docs).astype(np.int32)
    # with replacement, so attributes repeat
    priority = rng.integers(0, max(n_attrs, 1), size=n_priority).astype(np.int32)
    return matrix, id_ranks, priority


def case_scores(rng, n_docs):
    return rng.choice(SCORE_VALUES[: int(rng.integers(1, len(SCORE_VALUES) + 1))], size=n_docs)


@pytest.mark.parametrize("ranks", sorted(RANK_RANGES))
@pytest.mark.parametrize("n_priority", range(5))
@pytest.mark.parametrize("seed", range(6))
def test_rank_and_top_k_match_reference(n_priority, seed, ranks):
    rng = np.random.default_rng([seed, n_priority])
    matrix, id_ranks, priority = random_case(rng, n_priority, ranks)
    n = len(id_ranks)
    r = m.NativeRanker(matrix.ravel(), id_ranks, priority, matrix.shape[0])
    for _ in range(3):  # the record buffer is reused across calls
        scores = case_scores(rng, n)
        expected = reference_ranking(matrix, id_ranks, priority, scores)
        for s in STRATEGIES:
            got = r.rank(scores, s)
            assert got.dtype == np.int32
            assert got.tolist() == expected, f"rank, strategy {s}"
        for k in sorted({0, 1, n, int(rng.integers(0, n + 1))}):
            for s in STRATEGIES:
                got = r.top_k(scores, k, s)
                assert got.dtype == np.int32 and got.shape == (k,)
                assert got.tolist() == expected[:k], f"top_k {k}, strategy {s}"


@pytest.mark.parametrize("ranks", sorted(RANK_RANGES))
def test_short_heads_of_a_large_tied_corpus(ranks):
    # Thousands of documents over a few score values: the best m are picked
    # out of many tied candidates, through several rounds of trimming.
    rng = np.random.default_rng(11)
    n = 5000
    low, high = RANK_RANGES[ranks]
    matrix = rng.integers(low, high, size=(3, n), dtype=np.int64).astype(np.int32)
    matrix[0] = rng.integers(0, 3, n)  # the first attribute ties too
    id_ranks = rng.permutation(n).astype(np.int32)
    priority = np.array([0, 2, 1], np.int32)
    r = m.NativeRanker(matrix.ravel(), id_ranks, priority, 3)
    for _ in range(3):
        scores = rng.choice([0.25, 0.5, -0.0, 0.0, 0.75], n) * rng.choice([1.0, 1.0 + 2**-52], n)
        expected = reference_ranking(matrix, id_ranks, priority, scores)
        for k in [1, 7, 100, 624, 625]:
            for s in STRATEGIES:
                assert r.top_k(scores, k, s).tolist() == expected[:k], f"top_k {k} strategy {s}"


def test_all_scores_equal_orders_by_priority_then_id():
    matrix = [[1, 0, 1, 0, 1],   # attribute 0
              [9, 9, 9, 9, 9],   # attribute 1: never decides
              [0, 0, 3, 3, 0]]   # attribute 2
    id_ranks = [4, 3, 2, 1, 0]
    r = ranker(matrix, id_ranks, [2, 1, 0])
    # attribute 2 first: {0, 1, 4} before {2, 3}; then attribute 0; then id.
    assert r.rank(np.full(5, 0.25)).tolist() == [1, 4, 0, 3, 2]
    assert ranker(matrix, id_ranks, []).rank(np.full(5, 0.25)).tolist() == [4, 3, 2, 1, 0]


@pytest.mark.parametrize("scores, expected", [
    pytest.param([-0.0, 0.0], [0, 1], id="-0.0 with the better attribute rank first"),
    pytest.param([0.0, -0.0], [0, 1], id="+0.0 with the better attribute rank first"),
    pytest.param([1.0, np.nextafter(1.0, 2.0)], [1, 0], id="one ulp beats the tie-break"),
    pytest.param([-5e-324, 0.0], [1, 0], id="subnormal below zero"),
])
def test_score_ties_and_near_ties(scores, expected):
    r = ranker([[0, 1]], [1, 0], [0])
    for s in STRATEGIES:
        assert r.rank(np.array(scores), s).tolist() == expected


def test_negative_ranks_are_signed():
    r = ranker([[5, -2**31, -1, 2**31 - 1]], [0, 1, 2, 3], [0])
    assert r.rank(np.zeros(4)).tolist() == [1, 2, 0, 3]


def test_one_document():
    r = ranker(np.empty((0, 1)), [0], [])
    one = np.array([3.5])
    for s in STRATEGIES:
        assert r.rank(one, s).tolist() == [0]
        assert r.top_k(one, 1, s).tolist() == [0]
        empty = r.top_k(one, 0, s)
        assert empty.shape == (0,) and empty.dtype == np.int32
    with pytest.raises(ValueError, match="^m exceeds the number of ranked documents$"):
        r.top_k(one, 2)


def test_results_are_new_writable_arrays():
    r = ranker([[0, 1, 2]], [0, 1, 2], [0])
    scores = np.array([0.0, 1.0, 2.0])
    first = r.rank(scores)
    first[:] = -1
    second = r.rank(scores)
    assert second.tolist() == [2, 1, 0] and not np.shares_memory(first, second)
    assert second.flags.writeable


def test_defaults_and_keywords():
    r = ranker([[0, 1, 2]], [2, 0, 1], [0])
    scores = np.array([1.0, 1.0, 3.0])
    assert r.rank(scores).tolist() == r.rank(scores, 0).tolist() == [2, 0, 1]
    assert r.top_k(scores, 2).tolist() == r.top_k(scores, 2, 3).tolist() == [2, 0]
    assert r.rank(selection=4, scores=scores).tolist() == [2, 0, 1]
    assert r.top_k(scores, selection=2, m=1).tolist() == [2]
    assert "selection: int = 0" in type(r).rank.__doc__
    assert "selection: int = 3" in type(r).top_k.__doc__


# ---- errors of rank and top_k, in the order they are checked -----------------



@pytest.mark.parametrize("scores, selection, message", [
    pytest.param([1.0, np.nan], 0, MSG_SCORE_COUNT, id="short, with a NaN"),
    pytest.param([1.0, 2.0, 3.0, 4.0], 9, MSG_SCORE_COUNT, id="long, bad code"),
    pytest.param([1.0, np.nan, 0.0], 9, MSG_FINITE, id="NaN before the code"),
    pytest.param([np.inf, 1.0, 0.0], 0, MSG_FINITE, id="infinity"),
    pytest.param([1.0, 0.0, -np.inf], 0, MSG_FINITE, id="negative infinity"),
    pytest.param([1.0, 2.0, 3.0], 5, MSG_SELECTION, id="code 5"),
    pytest.param([1.0, 2.0, 3.0], -1, MSG_SELECTION, id="code -1"),
    pytest.param([1.0, 2.0, 3.0], -(2**31), MSG_SELECTION, id="smallest code"),
    pytest.param([1.0, 2.0, 3.0], 2**31 - 1, MSG_SELECTION, id="largest code"),
])
def test_rank_errors(scores, selection, message):
    r = ranker([[0, 1, 2]], [0, 1, 2], [0])
    with pytest.raises(ValueError) as info:
        r.rank(np.array(scores), selection)
    assert str(info.value) == message
    assert r.rank(np.array([1.0, 2.0, 3.0])).tolist() == [2, 1, 0]


@pytest.mark.parametrize("scores, k, selection, message", [
    pytest.param([np.nan, 1.0], -1, 7, MSG_SCORE_COUNT, id="count first"),
    pytest.param([np.nan, 1.0, 2.0], -1, 7, MSG_FINITE, id="finite before m"),
    pytest.param([1.0, 2.0, 3.0], -1, 7, MSG_M_NEGATIVE, id="m -1, code 7"),
    pytest.param([1.0, 2.0, 3.0], -(2**31), 0, MSG_M_NEGATIVE, id="smallest m"),
    pytest.param([1.0, 2.0, 3.0], 4, 7, MSG_M_TOO_LARGE,
                 id="m n+1, code 7"),
    pytest.param([1.0, 2.0, 3.0], 2**31 - 1, 3, MSG_M_TOO_LARGE,
                 id="largest m"),
    pytest.param([1.0, 2.0, 3.0], 0, 5, MSG_SELECTION, id="m 0 still checks the code"),
    pytest.param([1.0, 2.0, 3.0], 3, -1, MSG_SELECTION, id="code -1"),
])
def test_top_k_errors(scores, k, selection, message):
    r = ranker([[0, 1, 2]], [0, 1, 2], [0])
    with pytest.raises(ValueError) as info:
        r.top_k(np.array(scores), k, selection)
    assert str(info.value) == message
    assert r.top_k(np.array([1.0, 2.0, 3.0]), 2).tolist() == [2, 1]


@pytest.mark.parametrize("call", [
    pytest.param(lambda r, s: r.top_k(s, 2**31), id="m beyond int32"),
    pytest.param(lambda r, s: r.rank(s, 2**31), id="code beyond int32"),
    pytest.param(lambda r, s: r.top_k(s, 1.0), id="float m"),
    pytest.param(lambda r, s: r.rank(s.tolist()), id="list of scores"),
])
def test_arguments_refused_by_the_binding(call):
    r = ranker([[0, 1, 2]], [0, 1, 2], [0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(r, np.zeros(3))


# ---- the Python class ---------------------------------------------------------

def small_ranker_args():
    return i32([0, 1, 2]), i32([2, 1, 0]), i32([0]), 1


def test_class_surface():
    assert m.NativeRanker.__doc__ == "A corpus's tie-break ranks plus one operator's priority."
    assert m.NativeRanker.rank.__doc__.endswith(
        "-> numpy.ndarray[dtype=int32]\n\nRank every document; returns the permutation.")
    assert m.NativeRanker.top_k.__doc__.endswith("-> numpy.ndarray[dtype=int32]")
    assert m.NativeRanker.n_documents.__doc__ == "(self) -> int"  # the signature alone


def test_no_default_constructor():
    with pytest.raises(TypeError):
        m.NativeRanker()


@pytest.mark.parametrize("action, error", [
    pytest.param(pickle.dumps, TypeError, id="pickle"),
    pytest.param(copy.copy, TypeError, id="copy"),
    pytest.param(copy.deepcopy, TypeError, id="deepcopy"),
    pytest.param(weakref.ref, TypeError, id="weak reference"),
    pytest.param(lambda r: setattr(r, "extra", 1), AttributeError, id="new attribute"),
    pytest.param(lambda r: setattr(r, "n_documents", 5), AttributeError, id="property"),
])
def test_instances_refuse(action, error):
    r = m.NativeRanker(*small_ranker_args())
    with pytest.raises(error):
        action(r)
    assert r.n_documents == 3


def test_python_subclass():
    class Ranker(m.NativeRanker):
        pass

    r = Ranker(*small_ranker_args())
    assert r.n_documents == 3 and r.rank(np.zeros(3)).tolist() == [0, 1, 2]


def test_reinitialising_and_uninitialised_instances_are_refused():
    r = m.NativeRanker(*small_ranker_args())
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        r.__init__(i32([0]), i32([0]), i32([]), 1)
    assert r.n_documents == 3 and r.rank(np.zeros(3)).tolist() == [0, 1, 2]
    bare = m.NativeRanker.__new__(m.NativeRanker)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        bare.rank(np.zeros(3))
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        bare.n_documents
