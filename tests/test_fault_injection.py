"""Every allocation failure of the index and the ranker, one at a time.

The fault-injection build that the sanitizer stage runs (tools/sanitize)
makes the n-th allocation of the module fail with std::bad_alloc; each call
below is made for n = 1, 2, ... until it makes fewer than n allocations. Each
failure must surface as MemoryError and leave every object as it was: the
object the call was made on gives the same bits afterwards, and the
sanitizers see no fault and, at the end of the run, no leak. An allocation
that reports failure with a null pointer (std::stable_sort's buffer) has a
fallback instead: the call then succeeds with the same bits."""

import itertools
import os

import numpy as np
import pytest

import _tfidf_native as m
from support import assert_same_bits, i32, misaligned, random_csr, random_query

POLICIES = sorted(m.REDUCTION.values())
ALGORITHMS = sorted(m.ALGORITHM.values())
STRATEGIES = sorted(m.SELECTION.values())


@pytest.fixture(scope="module")
def fail_allocation():
    hook = getattr(m, "_fail_allocation", None)
    if hook is None:
        if os.environ.get("TFIDF_FAULT_SWEEP"):
            pytest.fail("the sanitizer stage's build has no fault injection")
        pytest.skip("needs the fault-injection build (tools/sanitize)")
    return hook


def sweep(fail_allocation, prepare, call, same):
    """call(prepare()) with its n-th allocation failing, for n = 1, 2, ...;
    same(prepared, outcome) checks a successful outcome, and also the object
    left by a failed call. Returns the number of allocations of the call."""
    for n in itertools.count(1):
        prepared = prepare()
        fail_allocation(n)
        try:
            outcome = call(prepared)
        except MemoryError:
            outcome = None
        made = fail_allocation(0)
        if made < n:
            assert outcome is not None, f"MemoryError without a failed allocation (n = {n})"
            same(prepared, outcome)
            return made
        # the failed allocation's fallback, or the object unchanged
        same(prepared, outcome)


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(20261218)
    indptr, indices, values, n_terms = random_csr(rng, 40, 30, 8, hard_rate=0.05, long_rows=2)
    return (indptr, indices, values, 40, n_terms), random_query(rng, n_terms, 6)


def index_result(index, query, algorithm=0):
    return index.norms, index.score(*query, algorithm)


def assert_same_index(actual, expected, query):
    for a, e in zip(index_result(actual, query), index_result(expected, query)):
        assert_same_bits(a, e)


# Catches an allocation where a failure cannot be reported (a kernel entry
# made noexcept, NativeRanker::rank say: std::terminate, seen to abort), one
# that leaves an object changed, or one that leaks.
@pytest.mark.parametrize("policy", POLICIES)
def test_index_construction_and_reduction(fail_allocation, corpus, policy):
    arrays, query = corpus
    expected = m.NativeIndex(*arrays, policy)
    made = sweep(fail_allocation, lambda: None,
                 lambda _: m.NativeIndex(*arrays, policy),
                 lambda _, index: index is None or assert_same_index(index, expected, query))
    assert made > 0
    other = (policy + 1) % len(POLICIES)
    expected_other = m.NativeIndex(*arrays, other)
    base = m.NativeIndex(*arrays, policy)

    def same(_, index):
        assert_same_index(base, expected, query)
        if index is not None:
            assert_same_index(index, expected_other, query)
    sweep(fail_allocation, lambda: None, lambda _: base.with_reduction(other), same)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("policy", POLICIES)
def test_index_scoring(fail_allocation, corpus, policy, algorithm):
    arrays, query = corpus
    expected = m.NativeIndex(*arrays, policy).score(*query, algorithm)

    def same(index, scores):
        if scores is not None:
            assert_same_bits(scores, expected)
        assert_same_bits(index.score(*query, algorithm), expected)
    # a fresh index each time, so that the first call's lazy structures are
    # built under the failures too
    assert sweep(fail_allocation, lambda: m.NativeIndex(*arrays, policy),
                 lambda index: index.score(*query, algorithm), same) > 0


@pytest.fixture(scope="module")
def ranking():
    rng = np.random.default_rng(20261219)
    n_docs, n_attrs = 50, 3
    matrix = rng.integers(0, 5, size=(n_attrs, n_docs)).astype(np.int32)
    arrays = (matrix.ravel(), i32(rng.permutation(n_docs)), i32([2, 0]), n_attrs)
    scores = rng.integers(0, 6, size=n_docs).astype(np.float64) / 4  # many ties
    return arrays, scores


def test_ranker_construction(fail_allocation, ranking):
    arrays, scores = ranking
    expected = m.NativeRanker(*arrays).rank(scores).tolist()
    assert sweep(fail_allocation, lambda: None, lambda _: m.NativeRanker(*arrays),
                 lambda _, r: r is None or r.rank(scores).tolist() == expected) > 0


@pytest.mark.parametrize("entry", ["rank", "top_k"])
@pytest.mark.parametrize("selection", STRATEGIES)
def test_ranking(fail_allocation, ranking, entry, selection):
    arrays, scores = ranking
    args = (scores, selection) if entry == "rank" else (scores, 20, selection)
    expected = getattr(m.NativeRanker(*arrays), entry)(*args).tolist()

    def same(ranker, result):
        if result is not None:
            assert result.tolist() == expected
        assert getattr(ranker, entry)(*args).tolist() == expected
    # a fresh ranker each time, so that its buffers are first sized under
    # the failures too
    assert sweep(fail_allocation, lambda: m.NativeRanker(*arrays),
                 lambda ranker: getattr(ranker, entry)(*args), same) > 0


# An argument off its alignment is copied into aligned storage: that copy
# failing must raise MemoryError too, not end the interpreter, as it would
# inside the argument conversion, which cannot fail (the copy moved back into
# ArrayArg's constructor: seen to abort).
def test_copying_a_misaligned_argument(fail_allocation, ranking):
    arrays, scores = ranking
    expected = m.NativeRanker(*arrays).rank(scores).tolist()
    ranker = m.NativeRanker(*arrays)
    assert sweep(fail_allocation, lambda: misaligned(scores), ranker.rank,
                 lambda _, r: r is None or r.tolist() == expected) > 0


# The fit's term table: a chunk failing anywhere gives back the terms it had
# added, so that the table numbers the next try as if the chunk never came.
def test_term_table(fail_allocation):
    from tfidf_native.corpus.analysis import table_input

    first = ["Alpha beta_1 gamma", "déjà vu ÉTÉ", ""]
    second = ["beta gamma delta İstanbul", "straße ΣΟΦΙΑ x y zz", "new words, here new"]

    def analysed(table, texts):
        return table.analyse(*table_input(texts, "".join(texts)))

    def table():
        made = m._TermTable()
        analysed(made, first)
        return made

    expected = analysed(table(), second)

    def same(made, outcome):
        outcome = analysed(made, second) if outcome is None else outcome
        for a, e in zip(outcome, expected):
            assert type(a) is type(e)
            assert a == e if isinstance(e, bytes) else a.tolist() == e.tolist()
    assert sweep(fail_allocation, table, lambda made: analysed(made, second), same) > 0
