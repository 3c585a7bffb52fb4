"""NativeIndex: construction and its checks, accessors, and query scoring by
both traversals, against a small scorer built on the Python twin."""

import copy
import gc
import math
import pickle
import warnings
import weakref

import numpy as np
import pytest

import _tfidf_native as m
from tfidf_native.twins import reduce as twin
from support import (MSG_ALGORITHM, MSG_INDPTR, MSG_LENGTHS, MSG_MATRIX, MSG_NEGATIVE, MSG_POLICY,
                     MSG_QUERY, MSG_QUERY_LENGTHS, MSG_TERM, assert_same_bits, f64, i32, i64,
                     ieee_div, random_csr, random_query, random_values, reference_scores)


NAIVE, NEUMAIER, PAIRWISE, EXACT = 0, 1, 2, 3
POLICIES = [NAIVE, NEUMAIER, PAIRWISE, EXACT]
TAAT, DAAT = 0, 1
INF, NAN = math.inf, math.nan
INT32_MAX = 2**31 - 1



def make_index(indptr, indices, values, n_docs, n_terms, reduction=NAIVE):
    return m.NativeIndex(i64(indptr), i32(indices), f64(values), n_docs, n_terms, reduction)


# ---- construction -------------------------------------------------------------

# Three documents over four terms: rows [0, 2], [], [1, 2, 3].
BASE = dict(indptr=[0, 2, 2, 5], indices=[0, 2, 1, 2, 3], values=[1.0, 2.0, 3.0, 4.0, 5.0],
            n_docs=3, n_terms=4, reduction=NAIVE)

# Each row: one fault over BASE and the message it must give. Where a row holds
# several faults, the message is the one that comes first in the checking order.
CONSTRUCTION_ERRORS = [
    ("policy 4", dict(reduction=4), MSG_POLICY),
    ("policy -1", dict(reduction=-1), MSG_POLICY),
    ("policy before negative n_docs", dict(reduction=4, n_docs=-1), MSG_POLICY),
    ("policy before every shape test", dict(reduction=-2**31, indptr=[5], indices=[1],
                                            values=[]), MSG_POLICY),
    ("negative n_docs", dict(n_docs=-1), MSG_NEGATIVE),
    ("negative n_docs, matching indptr length", dict(n_docs=-1, indptr=[]), MSG_NEGATIVE),
    ("negative n_terms", dict(n_terms=-1), MSG_NEGATIVE),
    ("most negative n_docs", dict(n_docs=-2**31), MSG_NEGATIVE),
    ("indptr too short", dict(indptr=[0, 2, 5]), MSG_INDPTR),
    ("indptr too long", dict(indptr=[0, 2, 2, 5, 5]), MSG_INDPTR),
    ("n_docs larger than indptr", dict(n_docs=INT32_MAX), MSG_INDPTR),
    ("indptr length before value lengths", dict(indptr=[0, 5], values=[1.0]), MSG_INDPTR),
    ("fewer values", dict(values=[1.0, 2.0, 3.0, 4.0]), MSG_LENGTHS),
    ("more values", dict(values=[1.0] * 6), MSG_LENGTHS),
    ("lengths before canonical test", dict(indices=[3, 2, 1, 0, 9, 9]), MSG_LENGTHS),
    ("first offset 1", dict(indptr=[1, 2, 2, 5]), MSG_MATRIX),
    ("first offset negative", dict(indptr=[-1, 2, 2, 5]), MSG_MATRIX),
    ("last offset below nnz", dict(indptr=[0, 2, 2, 4]), MSG_MATRIX),
    ("last offset beyond nnz", dict(indptr=[0, 2, 2, 6]), MSG_MATRIX),
    ("last offset huge", dict(indptr=[0, 2, 2, 2**62]), MSG_MATRIX),
    ("last offset negative", dict(indptr=[0, 2, 2, -5]), MSG_MATRIX),
    ("decreasing offsets", dict(indptr=[0, 2, 1, 5]), MSG_MATRIX),
    ("offset beyond nnz inside", dict(indptr=[0, 2**40, 2, 5]), MSG_MATRIX),
    ("negative offset inside", dict(indptr=[0, -2**40, 2, 5]), MSG_MATRIX),
    ("entries but no documents", dict(indptr=[0], n_docs=0), MSG_MATRIX),
    ("repeated column", dict(indices=[0, 0, 1, 2, 3]), MSG_MATRIX),
    ("descending columns", dict(indices=[2, 0, 1, 2, 3]), MSG_MATRIX),
    ("descending at the end of a row", dict(indices=[0, 2, 1, 3, 2]), MSG_MATRIX),
    ("column equal to n_terms", dict(indices=[0, 2, 1, 2, 4]), MSG_MATRIX),
    ("negative column", dict(indices=[-1, 2, 1, 2, 3]), MSG_MATRIX),
    ("column beyond n_terms", dict(indices=[0, 2**31 - 1, 1, 2, 3]), MSG_MATRIX),
    ("entries with no terms", dict(n_terms=0), MSG_MATRIX),
]


@pytest.mark.parametrize("name, change, message", CONSTRUCTION_ERRORS,
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_errors(name, change, message):
    args = {**BASE, **change}
    with pytest.raises(ValueError) as err:
        make_index(**args)
    assert str(err.value) == message


def test_valid_shapes():
    empty = make_index([0], [], [], 0, 5)
    assert (empty.n_documents, empty.n_features, empty.nnz) == (0, 5, 0)
    assert empty.norms.shape == (0,)
    assert empty.score(i32([1, 3]), f64([1.0, 2.0])).shape == (0,)
    assert empty.df(4) == 0

    no_terms = make_index([0, 0, 0], [], [], 2, 0)
    assert no_terms.nnz == 0
    assert_same_bits(no_terms.norms, [0.0, 0.0])
    for term in (-1, 0, 1):
        with pytest.raises(IndexError, match="^term identifier out of range$"):
            no_terms.df(term)

    # equal columns in different rows; only ascending order within a row counts
    same_columns = make_index([0, 2, 4], [1, 2, 1, 2], [1.0, 1.0, 1.0, 1.0], 2, 3)
    assert [same_columns.df(t) for t in range(3)] == [0, 2, 2]

    # no value is examined
    odd_values = make_index([0, 4], [0, 1, 2, 3], [NAN, INF, -INF, -0.0], 1, 4)
    assert odd_values.nnz == 4


def test_accessors(rng):
    indptr, indices, values, n_terms = random_csr(rng, n_docs=40, n_terms=30, max_row=12)
    for policy in POLICIES:
        index = make_index(indptr, indices, values, len(indptr) - 1, n_terms, policy)
        assert index.n_documents == len(indptr) - 1
        assert index.n_features == n_terms
        assert index.nnz == len(values)
        assert index.reduction == policy
        assert [index.df(t) for t in range(n_terms)] == \
            np.bincount(indices, minlength=n_terms).tolist()
        expected = [twin.sparse_norm(policy, values[indptr[d]:indptr[d + 1]])
                    for d in range(len(indptr) - 1)]
        assert_same_bits(index.norms, expected, f"norms, policy {policy}")


def test_df_range():
    index = make_index(**BASE)
    assert [index.df(t) for t in range(4)] == [1, 1, 2, 1]
    for term in (-1, 4, INT32_MAX, -2**31):
        with pytest.raises(IndexError) as err:
            index.df(term)
        assert str(err.value) == MSG_TERM


def test_stored_zeros_count():
    index = make_index([0, 2, 3], [0, 1, 1], [0.0, 0.0, 2.0], 2, 2)
    assert index.nnz == 3
    assert [index.df(0), index.df(1)] == [1, 2]
    assert_same_bits(index.norms, [0.0, 2.0])
    # the stored-zero document is zero-norm: +0.0 under both traversals
    for algorithm in (TAAT, DAAT):
        scores = index.score(i32([0, 1]), f64([1.0, 1.0]), algorithm)
        assert_same_bits(scores, [0.0, 0.7071067811865475])


@pytest.mark.parametrize("policy", POLICIES)
def test_norms_of_small_rows(policy):
    index = make_index([0, 2, 2, 3], [0, 1, 5], [3.0, 4.0, -0.0], 3, 8, policy)
    assert_same_bits(index.norms, [5.0, 0.0, 0.0])


def test_norms_are_fresh_copies():
    index = make_index(**BASE)
    first, second = index.norms, index.norms
    assert first is not second
    assert not np.shares_memory(first, second)
    assert first.dtype == np.float64 and first.flags.writeable and first.flags.c_contiguous
    first[:] = 7.0
    assert_same_bits(index.norms, second)


def test_arrays_are_copied():
    indptr, indices, values = i64(BASE["indptr"]), i32(BASE["indices"]), f64(BASE["values"])
    index = m.NativeIndex(indptr, indices, values, 3, 4, NAIVE)
    query = (i32([0, 2]), f64([1.0, 1.0]))
    before_scores, before_norms = index.score(*query), index.norms
    indptr[:] = 0
    indices[:] = 3
    values[:] = NAN
    assert_same_bits(index.norms, before_norms)
    assert_same_bits(index.score(*query), before_scores)
    assert [index.df(t) for t in range(4)] == [1, 1, 2, 1]


def test_converted_arguments():
    # an int32 indptr, int64 indices and a strided value array go through conversion
    values = f64([1.0, 0.0, 2.0, 0.0, 3.0, 0.0, 4.0, 0.0, 5.0, 0.0])[::2]
    index = m.NativeIndex(i32(BASE["indptr"]), i64(BASE["indices"]), values, 3, 4, NAIVE)
    assert_same_bits(index.norms, make_index(**BASE).norms)
    with pytest.raises(TypeError):
        m.NativeIndex(BASE["indptr"], i32(BASE["indices"]), f64(BASE["values"]), 3, 4, NAIVE)


# ---- the class and its binding -------------------------------------------------


def base_arrays():
    return i64(BASE["indptr"]), i32(BASE["indices"]), f64(BASE["values"]), 3, 4, NAIVE


def test_class_surface():
    assert m.NativeIndex.__doc__ == "An immutable fitted corpus: CSR, inverted index and row norms."
    assert m.NativeIndex.score.__doc__.endswith(
        "\n\nScore one query against every document. algorithm: 0 = TAAT, 1 = DAAT.")
    assert m.NativeIndex.__init__.__doc__.startswith(
        "__init__(self, indptr: ndarray[dtype=int64, shape=(*), order='C', device='cpu', "
        "writable=False], indices: ndarray[dtype=int32")
    assert "n_docs: int, n_terms: int, reduction: int) -> None" in m.NativeIndex.__init__.__doc__
    for name in ("n_documents", "n_features", "nnz", "reduction", "norms"):
        assert isinstance(getattr(m.NativeIndex, name), property)
        # no docstring: only the generated signature
        assert getattr(m.NativeIndex, name).__doc__.startswith("(self) -> ")
        assert "\n" not in getattr(m.NativeIndex, name).__doc__
    assert m.NativeIndex.norms.__doc__ == "(self) -> numpy.ndarray[dtype=float64]"
    assert m.NativeIndex.df.__doc__ == "df(self, term: int) -> int"
    assert m.NativeIndex.__module__ == "_tfidf_native"


def test_keywords_and_default():
    index = m.NativeIndex(reduction=PAIRWISE, n_terms=4, n_docs=3, values=f64(BASE["values"]),
                          indices=i32(BASE["indices"]), indptr=i64(BASE["indptr"]))
    q = i32([0, 2]), f64([1.0, 0.5])
    assert_same_bits(index.score(q_values=q[1], q_indices=q[0]), index.score(*q, 0))
    assert_same_bits(index.score(*q, algorithm=1), index.score(*q, 1))
    assert index.df(term=2) == 2


def test_instances_are_plain():
    index = m.NativeIndex(*base_arrays())
    with pytest.raises(TypeError):
        m.NativeIndex()
    with pytest.raises(TypeError):
        pickle.dumps(index)
    with pytest.raises(TypeError):
        copy.copy(index)
    with pytest.raises(TypeError):
        copy.deepcopy(index)
    with pytest.raises(AttributeError):
        index.extra = 1
    with pytest.raises(AttributeError):
        index.nnz = 3
    with pytest.raises(TypeError):
        weakref.ref(index)
    assert not hasattr(index, "__dict__")
    assert index == index and index != m.NativeIndex(*base_arrays())


def test_subclass():
    class Corpus(m.NativeIndex):
        pass

    corpus = Corpus(*base_arrays())
    assert isinstance(corpus, m.NativeIndex) and corpus.nnz == 5
    assert_same_bits(corpus.norms, m.NativeIndex(*base_arrays()).norms)


def test_initialisation_is_guarded():
    index = m.NativeIndex(*base_arrays())
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        index.__init__(*base_arrays())
    assert index.nnz == 5

    bare = m.NativeIndex.__new__(m.NativeIndex)
    calls = [lambda: bare.nnz, lambda: bare.norms, lambda: bare.df(0),
             lambda: bare.score(i32([0]), f64([1.0]))]
    for call in calls:
        with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
            call()

    # a failed construction leaves no native object behind
    failed = m.NativeIndex.__new__(m.NativeIndex)
    with pytest.raises(ValueError):
        failed.__init__(*base_arrays()[:5], 9)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(TypeError):
            failed.nnz


# ---- scoring --------------------------------------------------------------------

SCORE_ERRORS = [
    ("length mismatch", [0, 1], [1.0], TAAT, MSG_QUERY_LENGTHS),
    ("length before algorithm", [0, 1], [1.0], 7, MSG_QUERY_LENGTHS),
    ("length before canonical", [3, 1], [1.0], TAAT, MSG_QUERY_LENGTHS),
    ("index equal to n_terms", [0, 4], [1.0, 1.0], TAAT, MSG_QUERY),
    ("negative index", [-1, 2], [1.0, 1.0], DAAT, MSG_QUERY),
    ("repeated index", [2, 2], [1.0, 1.0], TAAT, MSG_QUERY),
    ("descending indices", [3, 1], [1.0, 1.0], TAAT, MSG_QUERY),
    ("canonical before algorithm", [2, 2], [1.0, 1.0], -1, MSG_QUERY),
    ("algorithm 2", [0, 2], [1.0, 1.0], 2, MSG_ALGORITHM),
    ("algorithm -1", [0, 2], [1.0, 1.0], -1, MSG_ALGORITHM),
    ("algorithm of an empty query", [], [], 2, MSG_ALGORITHM),
    ("algorithm of a zero query", [1], [0.0], -2**31, MSG_ALGORITHM),
]


@pytest.mark.parametrize("name, q_indices, q_values, algorithm, message", SCORE_ERRORS,
                         ids=[c[0] for c in SCORE_ERRORS])
def test_score_errors(name, q_indices, q_values, algorithm, message):
    index = make_index(**BASE)
    with pytest.raises(ValueError) as err:
        index.score(i32(q_indices), f64(q_values), algorithm)
    assert str(err.value) == message


def test_no_terms_refuses_every_query():
    index = make_index([0, 0], [], [], 1, 0)
    assert_same_bits(index.score(i32([]), f64([])), [0.0])
    with pytest.raises(ValueError, match="^the query is not canonical"):
        index.score(i32([0]), f64([1.0]))


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("algorithm", [TAAT, DAAT])
def test_worked_example(policy, algorithm):
    index = make_index([0, 2, 3], [0, 1, 1], [1.0, 1.0, 2.0], 2, 2, policy)
    scores = index.score(i32([0, 1]), f64([1.0, 1.0]), algorithm)
    assert scores.dtype == np.float64 and scores.shape == (2,)
    assert_same_bits(scores, [0.9999999999999998, 0.7071067811865475])


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("q_values", [[], [0.0, -0.0], [1e-170, -1e-163]],
                         ids=["empty", "zeros", "squares underflow"])
def test_zero_queries(policy, q_values):
    index = make_index(**{**BASE, "reduction": policy})
    q_indices = i32([0, 2][:len(q_values)])
    for algorithm in (TAAT, DAAT):
        assert_same_bits(index.score(q_indices, f64(q_values), algorithm), [0.0, 0.0, 0.0])


# Three one-entry rows, on terms 0, 1 and 2, with values v0, r1 and r2; the
# query holds term 0 only, with value q, so rows 1 and 2 share no term with it.
TRAVERSAL_CORNERS = [
    # taat leaves non-sharing rows at +0.0; daat divides +0.0 by the norm product
    ("nan query value", 1.0, 1.0, 1.0, NAN, [NAN, 0.0, 0.0], [NAN, NAN, NAN]),
    ("nan row norm", 1.0, NAN, 1.0, 1.0, [1.0, 0.0, 0.0], [1.0, NAN, 0.0]),
    # the smallest nonzero norms: their product is the smallest subnormal, not
    # zero, so for finite norms the traversals agree
    ("smallest norms", 2.3e-162, 2.3e-162, 2.3e-162, 2.3e-162, [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
    ("row squares to zero", 1.0, 1e-163, 1.0, 1.0, [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
]


@pytest.mark.parametrize("name, v0, r1, r2, q, taat, daat", TRAVERSAL_CORNERS,
                         ids=[c[0] for c in TRAVERSAL_CORNERS])
@pytest.mark.parametrize("policy", POLICIES)
def test_traversal_corners(name, v0, r1, r2, q, taat, daat, policy):
    index = make_index([0, 1, 2, 3], [0, 1, 2], [v0, r1, r2], 3, 3, policy)
    query = i32([0]), f64([q])
    assert_same_bits(index.score(*query, TAAT), taat, "taat")
    assert_same_bits(index.score(*query, DAAT), daat, "daat")


# ---- differential test against a reference scorer built on the twin ------------


QUERY_SIZES = [0, 1, 3, 12, 127, 128, 200, 300, 520]


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("seed, hard_rate", [(1, 0.0), (2, 0.0), (3, 0.02), (4, 0.1)])
def test_scores_match_reference(policy, seed, hard_rate):
    rng = np.random.default_rng(seed)
    indptr, indices, values, n_terms = random_csr(rng, n_docs=60, n_terms=540, max_row=20,
                                                  hard_rate=hard_rate, long_rows=6)
    index = m.NativeIndex(indptr, indices, values, len(indptr) - 1, n_terms, policy)
    ip, ix, vs = indptr.tolist(), indices.tolist(), values.tolist()
    assert_same_bits(index.norms, [twin.sparse_norm(policy, vs[ip[d]:ip[d + 1]])
                                   for d in range(len(ip) - 1)], "norms")
    # one index serves every query in turn, so each call also starts from the
    # workspace that the previous one left
    for size in rng.permutation(QUERY_SIZES):
        q_indices, q_values = random_query(rng, n_terms, size, hard_rate)
        taat, daat = reference_scores(ip, ix, vs, policy, q_indices.tolist(), q_values.tolist())
        context = f"policy {policy}, query of {size}"
        assert_same_bits(index.score(q_indices, q_values, TAAT), taat, context + ", taat")
        assert_same_bits(index.score(q_indices, q_values, DAAT), daat, context + ", daat")


@pytest.mark.parametrize("policy", POLICIES)
def test_long_shared_rows(policy):
    """Documents that receive several full pairwise blocks of products, with
    values that make the block structure visible in the sum."""
    n_terms = 700
    rows = [np.arange(n_terms), np.arange(0, n_terms, 2), np.arange(1, n_terms, 3), [5], []]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    indices = np.concatenate(rows).astype(np.int32)
    values = np.ones(len(indices))
    values[indptr[:3]] = 1e16  # each long row opens with a large entry
    index = m.NativeIndex(indptr, indices, values, len(rows), n_terms, policy)
    ip, ix, vs = indptr.tolist(), indices.tolist(), values.tolist()
    for size in (129, 256, 300, 513, n_terms):
        q_indices = np.arange(size, dtype=np.int32)
        q_values = np.ones(size)
        taat, daat = reference_scores(ip, ix, vs, policy, q_indices.tolist(), q_values.tolist())
        assert_same_bits(index.score(q_indices, q_values, TAAT), taat, f"taat, {size}")
        assert_same_bits(index.score(q_indices, q_values, DAAT), daat, f"daat, {size}")


@pytest.mark.parametrize("empty_rows", [0, 40], ids=["dense", "sparse"])
def test_exact_sums_beyond_two_doubles(empty_rows):
    """Exact sums whose products span more bits than a pair of doubles holds,
    or are large enough to overflow on the way, against the twin; naive gives
    a different answer for each row. Empty rows make the same queries sparse,
    so that both term-at-a-time paths meet these sums."""
    third = 1.0 / 3.0
    rows = [
        ([0, 1, 2, 3], [1.0, third * 1e-30, third * 1e-60, -1.0]),  # cancels to the tiny parts
        ([0, 1, 2], [1e150, 1.0, 1e150]),                            # products near 1e300
        ([1, 2, 3], [third, third * 1e-40, 1.0]),
        # the rounding errors 1, 2**-53, 2**-53 sum to 1 + 2**-52 only when added exactly
        ([0, 1, 2, 3, 4], [2.0**60, 1.0, 2.0**-53, 2.0**-53, -2.0**60]),
        ([3], [1.0]),  # so that the row above meets term 3 beside another document
    ] + [([], [])] * empty_rows
    indptr, indices, values = rows_to_csr(rows)
    q_indices, q_values = i32([0, 1, 2, 3, 4]), f64([1.0] * 5)
    for q in [(q_indices, q_values), (i32([0, 1, 2]), f64([1e150, 1.0, -1e150]))]:
        ip, ix, vs = indptr.tolist(), indices.tolist(), values.tolist()
        taat, daat = reference_scores(ip, ix, vs, EXACT, q[0].tolist(), q[1].tolist())
        naive, _ = reference_scores(ip, ix, vs, NAIVE, q[0].tolist(), q[1].tolist())
        index = m.NativeIndex(indptr, indices, values, len(rows), 5, EXACT)
        assert_same_bits(index.score(*q, TAAT), taat, "taat")
        assert_same_bits(index.score(*q, DAAT), daat, "daat")
        assert any(a != b for a, b in zip(taat, naive))


def test_exact_pairs_near_their_limit():
    """Dense exact sums of four products spanning 54 binary exponents, with
    the largest two cancelling: an error-free pair taken without checks loses
    a bit of the result here, so the pairs must run with checked steps."""
    quad = [float.fromhex(h) for h in ("0x1.c5e3194b64bc4p+54", "0x1.91c4aaa3c05e1p+3",
                                       "0x1.c06b5cbbb16c3p+0", "-0x1.c5e3194b64bc4p+54")]
    # terms 0 and 3, which carry the extremes, have postings in whole fours
    rows = [([0, 1, 2, 3], quad)] * 8 + [([1, 2], quad[1:3])]
    indptr, indices, values = rows_to_csr(rows)
    index = m.NativeIndex(indptr, indices, values, len(rows), 4, EXACT)
    ip, ix, vs = indptr.tolist(), indices.tolist(), values.tolist()
    q = i32([0, 1, 2, 3]), f64([1.0] * 4)
    taat, daat = reference_scores(ip, ix, vs, EXACT, [0, 1, 2, 3], [1.0] * 4)
    naive, _ = reference_scores(ip, ix, vs, NAIVE, [0, 1, 2, 3], [1.0] * 4)
    assert naive[0] != taat[0]
    assert_same_bits(index.score(*q, TAAT), taat, "taat")
    assert_same_bits(index.score(*q, DAAT), daat, "daat")


# ---- calls leave no trace ---------------------------------------------------------


@pytest.mark.parametrize("policy", POLICIES)
def test_calls_are_independent(policy, rng):
    indptr, indices, values, n_terms = random_csr(rng, n_docs=80, n_terms=300, max_row=40,
                                                  long_rows=4)
    args = (indptr, indices, values, len(indptr) - 1, n_terms, policy)
    used = m.NativeIndex(*args)
    queries = [random_query(rng, n_terms, size) for size in (5, 200, 1, 150, 40)]
    # a query whose products cancel, so that naive running sums return to zero
    cancelling = (i32([0, 1, 2]), f64([1e16, 1.0, -1e16]))
    queries.append(cancelling)
    for q in queries:
        first = used.score(*q, TAAT)
        used.score(*q, DAAT)
        assert_same_bits(used.score(*q, TAAT), first, "taat after daat")
        assert_same_bits(m.NativeIndex(*args).score(*q, TAAT), first, "taat after other queries")


def test_cancelling_sums_rescored():
    # document 0 receives 1, then -1 (running sum back to zero), then 2
    index = make_index([0, 3, 4], [0, 1, 2, 1], [1.0, 1.0, 1.0, 1.0], 2, 3)
    q = i32([0, 1, 2]), f64([1.0, -1.0, 2.0])
    for _ in range(3):
        assert_same_bits(index.score(*q, TAAT), index.score(*q, DAAT))
    assert_same_bits(index.score(i32([1]), f64([1.0])), [0.5773502691896258, 1.0])


# ---- fast paths pinned to the definitions --------------------------------------
#
# Row norms are taken several rows at a time, document-at-a-time scoring looks
# terms up in a table (the literal merge serves queries too wide for one), and
# term-at-a-time scoring lists touched documents for sparse queries, sweeps all
# documents for dense ones (half as many postings as documents or more), and
# marks documents where an untouched one could score other than +0.0 (a NaN
# norm or query norm). The cases below reach each of these paths on one index
# per case, query after query, so each call also starts from what the previous
# path left in the workspace.


def rows_to_csr(rows):
    indptr = np.cumsum([0] + [len(r[0]) for r in rows]).astype(np.int64)
    indices = np.concatenate([np.asarray(r[0], dtype=np.int64) for r in rows] +
                             [np.zeros(0, dtype=np.int64)]).astype(np.int32)
    values = np.concatenate([np.asarray(r[1], dtype=np.float64) for r in rows] + [np.zeros(0)])
    return indptr, indices, values


def random_rows(rng, n_docs, n_terms, lengths, hard_rate):
    rows = []
    for k in lengths:
        k = min(int(k), n_terms)
        rows.append((np.sort(rng.choice(n_terms, size=k, replace=False)),
                     random_values(rng, k, hard_rate)))
    return rows


def path_case(name, rng):
    """(rows, n_terms, queries) for one case."""
    # documents swept four, two and one at a time
    n_docs, n_terms = 203, 150
    lengths = rng.integers(0, 13, n_docs)
    lengths[rng.random(n_docs) < 0.1] = 0
    if name == "long rows":
        lengths[:12] = rng.integers(128, 150, 12)  # several pairwise blocks of products
    hard_rate = 0.05 if name == "hard values" else 0.0
    rows = random_rows(rng, n_docs, n_terms, lengths, hard_rate)
    if name == "one nan norm":
        rows[7] = ([3, 9], [NAN, 1.0])
    if name == "wide exponents":
        # products whose exact sums do not fit two doubles, from any few terms
        for d in range(0, n_docs, 3):
            k = len(rows[d][0])
            rows[d] = (rows[d][0], rng.choice([1e150, -1e150, 1.0, 1e-150, 1e-300, 3.0], k) *
                       (1.0 + rng.random(k)))
        for d in range(1, n_docs, 9):
            rows[d] = ([0, 1, 2, 3, 4], [1e150, 1.0, 1e-150, 3.0, -1e150] * (1.0 + rng.random(5)))
    if name == "wide vocabulary":
        n_terms = 200_000
        rows = random_rows(rng, 40, n_terms, rng.integers(0, 30, 40), 0.05)
        rows[5] = (np.sort(rng.choice(n_terms, size=300, replace=False)),
                   random_values(rng, 300))
    sizes = [1, 2, 3, 20, 60, 140, 0, 10, 150] if name == "long rows" else [1, 3, 20, 60, 2, 0, 40]
    queries = [random_query(rng, n_terms, size, hard_rate) for size in sizes]
    if name == "nan query":
        queries[3][1][0] = NAN
        queries[1][1][-1] = NAN
    if name == "wide vocabulary":
        # first and last term far apart (the merge) and close together (the table)
        queries += [(i32([0, 5, 199_999]), f64([1.0, 2.0, 3.0])),
                    (np.unique(rows[5][0][:200]).astype(np.int32), random_values(rng, 200)),
                    (rows[5][0][100:110].astype(np.int32), random_values(rng, 10))]
    if name == "wide exponents":
        queries += [(np.arange(0, n_terms, 2, dtype=np.int32),
                     rng.choice([1e150, 1.0, 1e-150], n_terms // 2)),
                    (i32([0, 1, 2]), f64([1.0, 1.5, 1.0])),
                    (i32([0, 1, 2, 3, 4]), f64([1.0, 1e-100, 1.0, 1.0, 1.0])),
                    (np.arange(0, 40, dtype=np.int32), np.ones(40))]
    return rows, n_terms, queries


PATH_CASES = ["plain", "hard values", "one nan norm", "nan query", "long rows", "wide exponents",
              "wide vocabulary"]


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("name", PATH_CASES)
def test_scoring_paths_match_definitions(name, policy):
    rng = np.random.default_rng(PATH_CASES.index(name) + 10)
    rows, n_terms, queries = path_case(name, rng)
    indptr, indices, values = rows_to_csr(rows)
    index = m.NativeIndex(indptr, indices, values, len(rows), n_terms, policy)
    ip, ix, vs = indptr.tolist(), indices.tolist(), values.tolist()
    norms = index.norms
    assert_same_bits(norms, [twin.sparse_norm(policy, vs[ip[d]:ip[d + 1]])
                             for d in range(len(rows))], "norms")
    for q_indices, q_values in queries:
        q_indices, q_values = np.asarray(q_indices, np.int32), np.asarray(q_values, np.float64)
        context = f"{name}, policy {policy}, query of {len(q_indices)}"
        taat, daat = reference_scores(ip, ix, vs, policy, q_indices.tolist(), q_values.tolist())
        assert_same_bits(index.score(q_indices, q_values, TAAT), taat, context + ", taat")
        got = index.score(q_indices, q_values, DAAT)
        assert_same_bits(got, daat, context + ", daat")
        # each document-at-a-time score is the quotient of the dot product
        # that dot() computes by the literal merge
        qnorm = m.l2_norm(q_indices, q_values, n_terms, policy)
        for d in range(len(rows)):
            if len(q_indices) == 0 or qnorm == 0.0 or norms[d] == 0.0:
                expected = 0.0
            else:
                s = m.dot(q_indices, q_values, indices[ip[d]:ip[d + 1]], values[ip[d]:ip[d + 1]],
                          n_terms, policy)
                expected = ieee_div(s, norms[d] * qnorm)
            assert_same_bits(got[d], expected, f"{context}, daat of document {d} against dot()")


@pytest.mark.parametrize("policy", POLICIES)
def test_norms_of_rows_of_every_length(policy, rng):
    """Rows of 0 to 300 entries side by side in every order, so that rows
    below and above one pairwise block meet in the same group of rows; values
    hard and wide enough that exact sums leave the error-free pair."""
    lengths = np.concatenate([np.arange(0, 12), [127, 128, 129, 300, 1, 0, 0, 2]])
    lengths = np.concatenate([lengths, rng.permutation(lengths), rng.permutation(lengths)])
    rows = random_rows(rng, len(lengths), 400, lengths, 0.05)
    rows += [([0, 1, 2], [1e150, 1.0, 1e-150]),  # squares 1e300, 1, 1e-300
             ([0, 1, 2, 3], [1e-155, 1e-160, 2.5e-162, 1e-170]),  # squares underflow in turn
             ([1, 2], [1e154, 1e154]),  # the squares overflow only when summed
             ([5], [-0.0]), ([5, 6], [INF, -INF]), ([7], [5e-324])]
    indptr, indices, values = rows_to_csr(rows)
    index = m.NativeIndex(indptr, indices, values, len(rows), 400, policy)
    expected = [twin.sparse_norm(policy, values[indptr[d]:indptr[d + 1]].tolist())
                for d in range(len(rows))]
    assert_same_bits(index.norms, expected)


@pytest.mark.parametrize("policy", POLICIES)
def test_vocabulary_far_larger_than_the_entries(policy):
    """Columns are checked before the term counts are set aside when the terms
    outnumber the entries; the index is the same as over a small vocabulary."""
    rng = np.random.default_rng(11)
    rows = random_rows(rng, 60, 500, rng.integers(0, 20, 60), 0.05)
    rows[3] = ([0, 499], [1.0, 2.0])
    indptr, indices, values = rows_to_csr(rows)
    small = m.NativeIndex(indptr, indices, values, len(rows), 500, policy)
    huge_n_terms = 2**21 + 1
    huge = m.NativeIndex(indptr, indices, values, len(rows), huge_n_terms, policy)
    assert_same_bits(huge.norms, small.norms)
    assert [huge.df(t) for t in range(500)] == [small.df(t) for t in range(500)]
    assert huge.df(huge_n_terms - 1) == 0
    for _ in range(5):
        q = np.sort(rng.choice(500, size=int(rng.integers(1, 12)), replace=False)).astype(np.int32)
        qv = random_values(rng, len(q))
        for algorithm in (TAAT, DAAT):
            assert_same_bits(huge.score(q, qv, algorithm), small.score(q, qv, algorithm))


def test_faults_beyond_the_first_rows():
    """Rows are copied and checked a group at a time: a fault late in a large
    matrix, or early with valid rows after it, is found all the same."""
    n_docs, per_row, n_terms = 3000, 3, 10
    indptr = np.arange(0, n_docs * per_row + 1, per_row, dtype=np.int64)
    indices = np.tile(np.array([1, 4, 7], dtype=np.int32), n_docs)
    values = np.ones(n_docs * per_row)
    m.NativeIndex(indptr, indices, values, n_docs, n_terms, NAIVE)
    for at, column in [(len(indices) - 1, 3), (len(indices) - 1, n_terms), (4, 9), (7000, -1)]:
        bad = indices.copy()
        bad[at] = column
        with pytest.raises(ValueError) as err:
            m.NativeIndex(indptr, bad, values, n_docs, n_terms, NAIVE)
        assert str(err.value) == MSG_MATRIX
    late_offset = indptr.copy()
    late_offset[-2] = late_offset[-1] + 1
    with pytest.raises(ValueError) as err:
        m.NativeIndex(late_offset, indices, values, n_docs, n_terms, NAIVE)
    assert str(err.value) == MSG_MATRIX


# ---- document at a time against the literal merge --------------------------------
#
# Short queries (up to eight terms) search each row's term range through a
# summary of the rows: ranges of up to eight entries in two compares of four,
# longer ranges and rows too long for the summary entry by entry, and ranges
# at the very end of the matrix where four-entry loads would leave it. The
# terms that most rows hold (the Zipf corpora's first ranks) are found where
# the summary says each row holds them, except in rows too long for it. Longer
# queries test every entry against a bitmap of the query terms, which must
# be clear again after each call. Rows are searched in blocks of 64.


def zipf_rows(rng, n_docs, n_terms, max_row, hard_rate):
    """Rows whose terms follow a steep Zipf law over shuffled term numbers, so
    that a few terms are in most rows, as in a fitted corpus."""
    weights = 1.0 / np.arange(1, n_terms + 1) ** 1.2
    term_of_rank = rng.permutation(n_terms)
    rows = []
    for _ in range(n_docs):
        k = int(rng.integers(0, max_row + 1))
        ranks = rng.choice(n_terms, size=min(k, n_terms), replace=False, p=weights / weights.sum())
        terms = np.sort(term_of_rank[ranks])
        rows.append((terms, random_values(rng, len(terms), hard_rate)))
    return rows, weights, term_of_rank


def daat_case(name, rng):
    """(rows, n_terms, queries) for one case."""
    n_docs, n_terms, max_row, hard_rate = 150, 3000, 40, 0.05
    if name == "crowded ranges":
        n_terms, max_row = 200, 150  # ranges of 16 terms, many of them mostly present
    if name == "underflowing norms":
        hard_rate = 0.0
    rows, weights, term_of_rank = zipf_rows(rng, n_docs, n_terms, max_row, hard_rate)
    if name == "underflowing norms":
        # norms near 1e-160: with a query norm near 1e-160 their product
        # underflows to zero, and documents sharing no term score NaN
        rows = [(t, v * 1e-160) for t, v in rows]
    if name == "a row too long for the summary":
        n_terms = 70_000
        rows[3] = (np.arange(0, n_terms, dtype=np.int64), random_values(rng, n_terms, 0.01))
        rows[4] = (np.arange(1, n_terms, 2, dtype=np.int64), random_values(rng, n_terms // 2))
        # the longest row whose common terms' positions the summary cannot hold
        rows[5] = (np.arange(0, 0xFFFF, dtype=np.int64), random_values(rng, 0xFFFF, 0.01))
    # zero norms and empty rows among the others, and one NaN norm
    rows[7] = ([], [])
    rows[8] = (np.sort(term_of_rank[:2]), [0.0, -0.0])
    rows[9] = ([term_of_rank[0]], [NAN])
    frequent = term_of_rank[:12]
    queries = []
    for size in [1, 2, 3, 4, 5, 8, 9, 40, 300, 4, 8, 1]:
        if size <= 8 and rng.random() < 0.7:
            q = np.sort(rng.choice(frequent, size=size, replace=False))
        else:
            q = np.sort(rng.choice(n_terms, size=min(size, n_terms), replace=False))
        queries.append((q.astype(np.int32), random_values(rng, len(q), hard_rate)))
    # the first and last terms (the ends of the first and last ranges)
    queries.append((i32([0, n_terms - 1]), f64([1.0, -2.0])))
    if name == "underflowing norms":
        queries = [(q, v * 1e-160) for q, v in queries]
    if name == "nan query":
        queries[2][1][0] = NAN
        queries[8][1][-1] = NAN
    return rows, n_terms, queries


DAAT_CASES = ["hard values", "crowded ranges", "underflowing norms", "nan query",
              "a row too long for the summary"]


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("name", DAAT_CASES)
def test_daat_matches_literal_merge(name, policy):
    rng = np.random.default_rng(DAAT_CASES.index(name) + 40)
    rows, n_terms, queries = daat_case(name, rng)
    indptr, indices, values = rows_to_csr(rows)
    n_docs = len(rows)
    index = m.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)
    norms = index.norms
    for q_indices, q_values in queries:
        context = f"{name}, policy {policy}, query of {len(q_indices)}"
        got = index.score(q_indices, q_values, DAAT)
        qnorm = m.l2_norm(q_indices, q_values, n_terms, policy)
        merged = np.zeros(n_docs)
        if len(q_indices) != 0 and qnorm != 0.0:
            for d in range(n_docs):
                if norms[d] == 0.0:
                    continue
                lo, hi = indptr[d], indptr[d + 1]
                s = m.dot(q_indices, q_values, indices[lo:hi], values[lo:hi], n_terms, policy)
                merged[d] = ieee_div(s, norms[d] * qnorm)
        assert_same_bits(got, merged, context + ", daat against dot()")
        # term at a time agrees wherever a document shares a term with the
        # query; elsewhere it leaves +0.0
        shares = np.array([np.intersect1d(indices[indptr[d]:indptr[d + 1]], q_indices).size > 0
                           for d in range(n_docs)])
        taat = index.score(q_indices, q_values, TAAT)
        assert_same_bits(taat[shares], got[shares], context + ", taat where a term is shared")
        assert_same_bits(taat[~shares], np.zeros(int((~shares).sum())), context + ", taat elsewhere")


@pytest.mark.parametrize("policy", POLICIES)
def test_daat_common_term_in_a_row_too_long_for_its_position(policy):
    """A row of 65,535 entries holds the common terms at positions the summary
    cannot store (it searches the row instead), in the pass over every row:
    the query's other terms have too many postings to name the rows."""
    frequent = np.arange(10, 130, 10)  # 12 terms in every row: the first 8 are common
    rows = [(np.arange(0xFFFF), np.linspace(0.5, 1.5, 0xFFFF))]
    rows += [(frequent, np.linspace(1.0, 2.0, 12) * (d + 1)) for d in range(39)]
    indptr, indices, values = rows_to_csr(rows)
    n_terms = 0xFFFF
    index = m.NativeIndex(indptr, indices, values, len(rows), n_terms, policy)
    q, qv = i32([10, 90, 100, 110]), f64([1.0, 0.5, 2.0, 1.5])
    qnorm = m.l2_norm(q, qv, n_terms, policy)
    merged = [ieee_div(m.dot(q, qv, indices[lo:hi], values[lo:hi], n_terms, policy),
                       norm * qnorm)
              for lo, hi, norm in zip(indptr[:-1], indptr[1:], index.norms)]
    assert_same_bits(index.score(q, qv, DAAT), f64(merged), "daat against dot()")


@pytest.mark.parametrize("policy", POLICIES)
def test_daat_at_the_end_of_the_matrix(policy):
    """The last rows' ranges end at the matrix's last entries, where a group
    of four entries would read past the arrays; the summary's last range
    ends at the row's end."""
    n_terms = 16
    rows = [(np.arange(16), np.linspace(1.0, 2.0, 16)), ([15], [3.0]), ([0, 14, 15], [1.0, 2.0, 5.0])]
    indptr, indices, values = rows_to_csr(rows)
    index = m.NativeIndex(indptr, indices, values, len(rows), n_terms, policy)
    ip, ix, vs = indptr.tolist(), indices.tolist(), values.tolist()
    for q in ([15], [14, 15], [0, 15], [0, 1, 2, 3, 12, 13, 14, 15], list(range(16))):
        qi, qv = i32(q), f64([1.0 + 0.5 * k for k in range(len(q))])
        taat, daat = reference_scores(ip, ix, vs, policy, q, qv.tolist())
        assert_same_bits(index.score(qi, qv, DAAT), daat, f"query {q}")


# Queries of up to eight terms whose postings are few beside the rows read only
# the rows that the postings name, and prove from the rows that none was
# missed; the others read every row. These corpora (240 rows) lead most of
# their queries one way and the rest the other, and put the hard cases where
# the choice of rows could go wrong: a term in every row that has
# any, terms in no row, rows of stored zeros only (norm zero) and a row of NaN
# norm that hold query terms, a row that holds every query term, products that
# cancel, and hard values throughout.


def marked_case(rng):
    """(rows, n_terms, queries) for the rows-named-by-postings path."""
    n_docs, n_terms = 240, 400
    absent = np.arange(390, 400)  # in no row
    rows = []
    for _ in range(n_docs):
        k = int(rng.integers(0, 30))
        terms = np.union1d([0], rng.choice(np.arange(1, 390), size=k, replace=False))
        rows.append((terms, random_values(rng, len(terms), 0.1)))
    rows[5] = ([], [])
    rows[6] = ([0, 3, 7], [0.0, -0.0, 0.0])  # zero norm, holding query terms
    rows[7] = ([0, 3], [NAN, 1.0])  # NaN norm
    rows[8] = ([0, 3, 7, 11, 19, 23, 31, 37], [1.0, -1.0, 2.0, 5e-324, -0.0, 1e16, -1e16, 0.5])
    rows[9] = ([0, 3, 7], [1.0, 1.0, -1.0])  # 1*1 + 1*1 - 2*1 cancels for the query below
    rows[10] = ([3, 7], [2.5e-310, -2.5e-310])  # subnormal norm and products
    queries = [
        ([0], [1.0]),
        ([0], [-0.0]),
        ([3, 7], [2.0, 2.0]),
        ([0, 3, 7], [1.0, 1.0, 2.0]),
        ([3, 7, 11, 19, 23, 31, 37, 390], [1.0, 0.5, 0.25, 0.5, 1.0, 1.0, 1.0, 1.0]),
        ([0, 3, 7, 11, 19, 23, 31, 37], [1.0] * 8),
        ([0, 200, 250, 300, 350, 389, 391, 399], [-0.0, 1.0, 1.0, 1e-300, 2.0, 0.5, 1.0, 1.0]),
        ([0, 3, 7, 11, 19, 23, 31, 37, 41], [1.0] * 9),  # past the short queries
        (list(absent[:4]), [1.0, 2.0, 3.0, 4.0]),
        ([3, 395], [5e-324, 1.0]),
        ([3, 7], [1e-160, 1e-160]),
        ([0], [1e-160]),  # the subnormal norm times this underflows: NaN where no term is shared
        ([11, 19], [1.0, 1.0]),  # the NaN norm outside the named rows
    ]
    for size in (1, 2, 4, 6, 8):
        terms = np.sort(rng.choice(np.arange(400), size=size, replace=False))
        queries.append((terms, random_values(rng, size, 0.2)))
    return rows, n_terms, [(i32(q), f64(v)) for q, v in queries]


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_daat_of_rows_named_by_postings(policy, seed):
    rng = np.random.default_rng(seed + 90)
    rows, n_terms, queries = marked_case(rng)
    indptr, indices, values = rows_to_csr(rows)
    n_docs = len(rows)
    index = m.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)
    norms = index.norms
    first = []
    for q_indices, q_values in queries:
        context = f"seed {seed}, policy {policy}, query {q_indices.tolist()}"
        got = index.score(q_indices, q_values, DAAT)
        first.append(got)
        qnorm = m.l2_norm(q_indices, q_values, n_terms, policy)
        merged = np.zeros(n_docs)
        if qnorm != 0.0:
            for d in range(n_docs):
                if norms[d] == 0.0:
                    continue
                lo, hi = indptr[d], indptr[d + 1]
                s = m.dot(q_indices, q_values, indices[lo:hi], values[lo:hi], n_terms, policy)
                merged[d] = ieee_div(s, norms[d] * qnorm)
        assert_same_bits(got, merged, context + ", daat against dot()")
        shares = np.array([np.intersect1d(r[0], q_indices).size > 0 for r in rows])
        taat = index.score(q_indices, q_values, TAAT)
        assert_same_bits(taat[shares], got[shares], context + ", taat where a term is shared")
    # nothing of one query stays behind for the next
    for (q_indices, q_values), expected in zip(reversed(queries), reversed(first)):
        assert_same_bits(index.score(q_indices, q_values, DAAT), expected, "again, reversed")


# ---- one storage, a view per policy ---------------------------------------------
#
# with_reduction gives the same corpus under another policy: the rows,
# postings and row summary are shared, the row norms and scratch are the
# view's own. Every view must behave as an index built from the same arrays
# with its policy, whichever index built the storage and whichever scored
# first (the first short document-at-a-time query builds the shared summary).


def view_case(name, rng):
    """(rows, n_terms, queries) of the hard cases above."""
    if name in PATH_CASES:
        return path_case(name, rng)
    if name in DAAT_CASES:
        return daat_case(name, rng)
    return marked_case(rng)


VIEW_CASES = PATH_CASES + DAAT_CASES + ["rows named by postings"]


def assert_same_index(got, expected, context):
    assert (got.n_documents, got.n_features, got.nnz, got.reduction) == \
        (expected.n_documents, expected.n_features, expected.nnz, expected.reduction), context
    assert_same_bits(got.norms, expected.norms, context + ", norms")
    assert [got.df(t) for t in range(got.n_features)] == \
        [expected.df(t) for t in range(expected.n_features)], context + ", df"


@pytest.mark.parametrize("name", VIEW_CASES)
def test_with_reduction_scores_as_a_fresh_index(name):
    rng = np.random.default_rng(VIEW_CASES.index(name) + 70)
    rows, n_terms, queries = view_case(name, rng)
    indptr, indices, values = rows_to_csr(rows)
    args = (indptr, indices, values, len(rows), n_terms)
    fresh = {policy: m.NativeIndex(*args, policy) for policy in POLICIES}
    queries = [(np.asarray(q, np.int32), np.asarray(v, np.float64)) for q, v in queries]
    expected = {(policy, algorithm, k): fresh[policy].score(*q, algorithm)
                for policy in POLICIES for algorithm in (TAAT, DAAT)
                for k, q in enumerate(queries)}
    for built in POLICIES:
        base = m.NativeIndex(*args, built)
        views = {policy: base.with_reduction(policy) for policy in POLICIES}
        for policy, view in views.items():
            assert_same_index(view, fresh[policy], f"{name}, built {built}, view {policy}")
        # the views and the index that built them take turns, so that each
        # call starts from what another left in the shared summary
        for k, q in enumerate(queries):
            for algorithm in (DAAT, TAAT):
                for policy in rng.permutation(POLICIES):
                    context = f"{name}, built {built}, view {policy}, query {k}, algorithm {algorithm}"
                    assert_same_bits(views[policy].score(*q, algorithm),
                                     expected[policy, algorithm, k], context)
                assert_same_bits(base.score(*q, algorithm), expected[built, algorithm, k],
                                 f"{name}, built {built}, the base after its views")


@pytest.mark.parametrize("first_call", ["none", "taat", "daat"])
def test_with_reduction_outlives_the_index_it_came_from(first_call, rng):
    indptr, indices, values, n_terms = random_csr(rng, n_docs=200, n_terms=300, max_row=30,
                                                  hard_rate=0.05, long_rows=3)
    args = (indptr, indices, values, len(indptr) - 1, n_terms)
    queries = [random_query(rng, n_terms, size, 0.05) for size in (1, 4, 8, 40)]
    base = m.NativeIndex(*args, NAIVE)
    if first_call != "none":
        base.score(*queries[1], TAAT if first_call == "taat" else DAAT)
    view = base.with_reduction(EXACT).with_reduction(NEUMAIER)
    del base
    gc.collect()
    fresh = m.NativeIndex(*args, NEUMAIER)
    assert_same_index(view, fresh, "view of a view, its source dropped")
    for q in queries:
        for algorithm in (TAAT, DAAT):
            assert_same_bits(view.score(*q, algorithm), fresh.score(*q, algorithm))


def test_with_reduction_surface_and_errors():
    index = make_index(**BASE)
    assert m.NativeIndex.with_reduction.__doc__ == (
        "with_reduction(self, reduction: int) -> _tfidf_native.NativeIndex\n\n"
        "The same corpus under another reduction policy: an index that shares this\n"
        "one's rows, postings and row summary, with row norms of its own.")
    # registered after the members that every index has, which keep their order
    members = [n for n in vars(m.NativeIndex) if not n.startswith("__")]
    assert members[-2:] == ["score", "with_reduction"]
    view = index.with_reduction(reduction=EXACT)
    assert type(view) is m.NativeIndex and view is not index and view.reduction == EXACT
    assert index.reduction == NAIVE
    for code in (4, -1, -2**31, INT32_MAX):
        with pytest.raises(ValueError) as err:
            index.with_reduction(code)
        assert str(err.value) == MSG_POLICY
    for bad in (2**31, 1.0, None):
        with pytest.raises(TypeError):
            index.with_reduction(bad)
    with pytest.raises(IndexError) as err:
        view.df(4)
    assert str(err.value) == MSG_TERM
    first, second = view.norms, view.norms
    assert first is not second and not np.shares_memory(first, second)
    # a subclass's view is a plain index
    class Corpus(m.NativeIndex):
        pass
    assert type(Corpus(*base_arrays()).with_reduction(PAIRWISE)) is m.NativeIndex


ZERO_NORM_ROWS = [
    ([0], [0.0]), ([0, 1], [-0.0, 0.0]), ([0], [1e-170]), ([0, 1], [1.5e-162, -1e-200]),
    ([0], [2.3e-162]), ([0], [5e-324]), ([0], [INF]), ([0], [NAN]), ([0, 1], [1e308, 1e308]),
    ([0, 1], [INF, 1e-170]), ([0, 1, 2], [1e-170, NAN, 0.0]), ([], []), ([2], [1.0]),
]


def test_zero_norms_are_the_same_under_every_policy():
    """Rows share the count of rows of nonzero norm holding each term across
    policies: a norm is zero under one policy exactly when it is under all,
    which is when every squared value is +0.0."""
    indptr, indices, values = rows_to_csr(ZERO_NORM_ROWS)
    norms = [m.NativeIndex(indptr, indices, values, len(ZERO_NORM_ROWS), 3, p).norms
             for p in POLICIES]
    squares_zero = [all(v * v == 0.0 for v in r[1]) for r in ZERO_NORM_ROWS]
    for policy, n in zip(POLICIES, norms):
        assert (n == 0.0).tolist() == squares_zero, f"policy {policy}"
