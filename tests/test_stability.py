"""Score-gap stability measures: sorted scores, margins and tie structures.

The backbone is a differential test against the small Python reference below,
which follows the same steps and the same binary64 operations, on seeded
random lists: descending ones with many ties and signed zeros, and unsorted
ones, on which every measure must still compute without error.
"""

import math
import struct

import numpy as np
import pytest

import _tfidf_native as m
from support import (DEFAULT_NAN_BITS, MSG_FINITE, MSG_K_POSITIVE, MSG_RANK_INDEX, MSG_TAU,
                     assert_same_bits, f64, flat, float_bits, ref_boundary_margin, ref_chains,
                     ref_cliques, ref_min_adjacent_margin_top, ref_ratio, ref_sorted_desc,
                     ref_tie_ball_interval)


INF, NAN = math.inf, math.nan
TINY = 5e-324
MAX = 1.7976931348623157e308


# ---- Python reference -------------------------------------------------------

def assert_tuple_bits(actual, expected, context=""):
    assert type(actual) is tuple and len(actual) == len(expected), context
    for a, e in zip(actual, expected):
        assert type(a) is type(e), f"{context}: {a!r} vs {e!r}"
        if isinstance(e, float):
            assert_same_bits(a, e, context)
        else:
            assert a == e, f"{context}: {actual!r} != {expected!r}"


def assert_intervals(actual, expected_pairs, context=""):
    assert isinstance(actual, np.ndarray) and actual.dtype == np.int32, context
    assert actual.ndim == 1, context
    assert actual.tolist() == flat(expected_pairs), context


# ---- sorted_scores_desc -----------------------------------------------------

SORT_CASES = [
    ("empty", [], []),
    ("one", [2.5], [2.5]),
    ("shuffled", [1.0, 3.0, 2.0], [3.0, 2.0, 1.0]),
    ("negative then positive zero", [-0.0, 0.0], [-0.0, 0.0]),
    ("positive then negative zero", [0.0, -0.0], [0.0, -0.0]),
    ("zeros among others", [0.0, 1.0, -0.0, -1.0, 0.0, -0.0],
     [1.0, 0.0, -0.0, 0.0, -0.0, -1.0]),
    ("subnormals", [TINY, -TINY, -0.0, 2 * TINY], [2 * TINY, TINY, -0.0, -TINY]),
    ("already descending", [3.0, 3.0, 1.0, -2.0], [3.0, 3.0, 1.0, -2.0]),
    ("extremes", [-1.7976931348623157e308, 1.7976931348623157e308],
     [1.7976931348623157e308, -1.7976931348623157e308]),
]


@pytest.mark.parametrize("name, values, expected", SORT_CASES, ids=[c[0] for c in SORT_CASES])
def test_sorted_scores_desc_cases(name, values, expected):
    x = f64(values)
    before = x.copy()
    out = m.sorted_scores_desc(x)
    assert out.dtype == np.float64 and out.shape == (len(values),)
    assert_same_bits(out, expected, name)
    assert_same_bits(x, before, "the argument is left unchanged")


def test_sorted_scores_desc_returns_a_new_writable_array():
    x = f64([1.0, 2.0])
    first, second = m.sorted_scores_desc(x), m.sorted_scores_desc(x)
    assert first.flags.writeable
    first[0] = 99.0
    assert second.tolist() == [2.0, 1.0] and x.tolist() == [1.0, 2.0]


@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_sorted_scores_desc_rejects_non_finite(bad):
    with pytest.raises(ValueError, match="^scores must all be finite$"):
        m.sorted_scores_desc(f64([1.0, bad, 2.0]))


# ---- margins ----------------------------------------------------------------

# scores, k, boundary_margin, min_adjacent_margin_top
MARGIN_CASES = [
    ("k=1", [3.0, 2.0, 0.0], 1, (1.0, True, 1), (NAN, False, 1)),
    ("k=2", [3.0, 2.0, 0.0], 2, (2.0, True, 2), (1.0, True, 2)),
    ("k=n", [3.0, 2.0, 0.0], 3, (NAN, False, 3), (1.0, True, 3)),
    ("k>n", [3.0, 2.0, 0.0], 5, (NAN, False, 3), (1.0, True, 3)),
    ("largest k", [3.0, 2.0, 0.0], 2**31 - 1, (NAN, False, 3), (1.0, True, 3)),
    ("empty", [], 1, (NAN, False, 0), (NAN, False, 0)),
    ("one score", [7.0], 1, (NAN, False, 1), (NAN, False, 1)),
    ("equal neighbours", [2.0, 2.0, 2.0], 2, (0.0, True, 2), (0.0, True, 2)),
    ("negative zero above positive zero", [-0.0, 0.0, -1.0], 1,
     (-0.0, True, 1), (NAN, False, 1)),
    ("positive zero above negative zero", [0.0, -0.0, -1.0], 1,
     (0.0, True, 1), (NAN, False, 1)),
    # -0.0 - 0.0 = -0.0 first, then 0.0 - (-0.0) = +0.0 compares equal: the first stays
    ("first zero gap keeps its sign (negative)", [-0.0, 0.0, -0.0], 3,
     (NAN, False, 3), (-0.0, True, 3)),
    ("first zero gap keeps its sign (positive)", [0.0, -0.0, 0.0], 3,
     (NAN, False, 3), (0.0, True, 3)),
    ("gap below the top k does not count", [5.0, 3.0, 2.9], 2,
     (0.10000000000000009, True, 2), (2.0, True, 2)),
    ("ascending input", [1.0, 2.0], 1, (-1.0, True, 1), (NAN, False, 1)),
    ("ascending input, top three", [1.0, 2.0, 4.0, 8.0], 3, (-4.0, True, 3), (-2.0, True, 3)),
    ("overflowing gap", [1e308, -1e308], 5, (NAN, False, 2), (INF, True, 2)),
    ("overflowing gap, boundary", [1e308, -1e308], 1, (INF, True, 1), (NAN, False, 1)),
    ("negative overflow", [-1e308, 1e308, 1e308], 3, (NAN, False, 3), (-INF, True, 3)),
    ("subnormal gap", [2 * TINY, TINY, 0.0], 3, (NAN, False, 3), (TINY, True, 3)),
]


@pytest.mark.parametrize("name, scores, k, boundary, adjacent", MARGIN_CASES,
                         ids=[c[0] for c in MARGIN_CASES])
def test_margin_cases(name, scores, k, boundary, adjacent):
    x = f64(scores)
    assert_tuple_bits(m.boundary_margin(x, k), boundary, f"boundary_margin {name}")
    assert_tuple_bits(m.min_adjacent_margin_top(x, k), adjacent, f"min_adjacent {name}")
    assert_tuple_bits(ref_boundary_margin(scores, k), boundary, f"reference {name}")
    assert_tuple_bits(ref_min_adjacent_margin_top(scores, k), adjacent, f"reference {name}")


@pytest.mark.parametrize("measure", [m.boundary_margin, m.min_adjacent_margin_top])
@pytest.mark.parametrize("scores", [[], [1.0]])
def test_undefined_margin_is_the_default_quiet_nan(measure, scores):
    value, defined, _ = measure(f64(scores), 1)
    assert defined is False
    assert float_bits(value) == DEFAULT_NAN_BITS


MARGIN_ERRORS = [
    ("k zero", [3.0, 2.0], 0, MSG_K_POSITIVE),
    ("k negative", [3.0, 2.0], -3, MSG_K_POSITIVE),
    ("k smallest", [3.0, 2.0], -(2**31), MSG_K_POSITIVE),
    ("k before finiteness", [NAN, 1.0], 0, MSG_K_POSITIVE),
    ("k before finiteness, empty", [], -1, MSG_K_POSITIVE),
    ("nan", [3.0, NAN], 1, MSG_FINITE),
    ("nan beyond k", [3.0, 2.0, 1.0, NAN], 1, MSG_FINITE),
    ("infinity", [INF, 2.0], 5, MSG_FINITE),
    ("negative infinity", [2.0, -INF], 1, MSG_FINITE),
]


@pytest.mark.parametrize("measure", [m.boundary_margin, m.min_adjacent_margin_top])
@pytest.mark.parametrize("name, scores, k, message", MARGIN_ERRORS,
                         ids=[c[0] for c in MARGIN_ERRORS])
def test_margin_errors(measure, name, scores, k, message):
    with pytest.raises(ValueError) as err:
        measure(f64(scores), k)
    assert type(err.value) is ValueError and str(err.value) == message


# ---- tie structures ---------------------------------------------------------

ULP_BELOW_QUARTER = math.nextafter(0.25, 0.0)

# scores, tau, chains, cliques, ratio, {j: tie ball}
TIE_CASES = [
    ("spread of four", [4.0, 3.0, 2.0, 0.0], 1.0,
     [(0, 3), (3, 4)], [(0, 2), (1, 3), (3, 4)], 1.5, {0: (0, 2), 1: (0, 3), 2: (1, 3), 3: (3, 4)}),
    ("even steps", [3.0, 2.0, 1.0, 0.0], 1.0,
     [(0, 4)], [(0, 2), (1, 3), (2, 4)], 2.0, {0: (0, 2), 1: (0, 3), 3: (2, 4)}),
    ("tau zero", [2.0, 2.0, 1.0], 0.0,
     [(0, 2), (2, 3)], [(0, 2), (2, 3)], 1.0, {0: (0, 2), 1: (0, 2), 2: (2, 3)}),
    ("tau negative zero acts as zero", [2.0, 2.0, 1.0], -0.0,
     [(0, 2), (2, 3)], [(0, 2), (2, 3)], 1.0, {1: (0, 2), 2: (2, 3)}),
    ("signed zeros tie at tau zero", [0.0, -0.0, 0.0, -1.0], 0.0,
     [(0, 3), (3, 4)], [(0, 3), (3, 4)], 1.0, {1: (0, 3), 3: (3, 4)}),
    ("gap equal to tau links", [1.0, 0.75, 0.5], 0.25,
     [(0, 3)], [(0, 2), (1, 3)], 1.5, {0: (0, 2), 1: (0, 3), 2: (1, 3)}),
    ("gap one ulp above tau separates", [1.0, 0.75, 0.5], ULP_BELOW_QUARTER,
     [(0, 1), (1, 2), (2, 3)], [(0, 1), (1, 2), (2, 3)], 1.0, {0: (0, 1), 1: (1, 2), 2: (2, 3)}),
    ("infinite tau", [5.0, 1.0, -3.0, -1e308], INF,
     [(0, 4)], [(0, 4)], 1.0, {0: (0, 4), 2: (0, 4), 3: (0, 4)}),
    ("infinite tau over an overflowing gap", [1e308, -1e308], INF,
     [(0, 2)], [(0, 2)], 1.0, {0: (0, 2), 1: (0, 2)}),
    ("largest finite tau, overflowing gap", [1e308, -1e308], 1.7976931348623157e308,
     [(0, 1), (1, 2)], [(0, 1), (1, 2)], 1.0, {0: (0, 1), 1: (1, 2)}),
    ("one score", [0.5], 0.0, [(0, 1)], [(0, 1)], 1.0, {0: (0, 1)}),
    ("subnormal tolerance", [2 * TINY, TINY, 0.0, -TINY], TINY,
     [(0, 4)], [(0, 2), (1, 3), (2, 4)], 2.0, {1: (0, 3)}),
    ("ascending input", [0.0, 1.0, 2.0], 0.5,
     [(0, 3)], [(0, 3)], 1.0, {0: (0, 3), 1: (0, 3), 2: (0, 3)}),
]


@pytest.mark.parametrize("name, scores, tau, chains, cliques, ratio, balls", TIE_CASES,
                         ids=[c[0] for c in TIE_CASES])
def test_tie_cases(name, scores, tau, chains, cliques, ratio, balls):
    x = f64(scores)
    assert_intervals(m.tie_chains(x, tau), chains, f"chains {name}")
    assert_intervals(m.tie_cliques(x, tau), cliques, f"cliques {name}")
    assert_same_bits(m.chain_inflation_ratio(x, tau), ratio, f"ratio {name}")
    for j, ball in balls.items():
        assert_tuple_bits(m.tie_ball_interval(x, j, tau), ball, f"ball {name}, j={j}")
    # the reference agrees with the table, so the differential test below rests on it
    assert ref_chains(scores, tau) == chains and ref_cliques(scores, tau) == cliques
    assert_same_bits(ref_ratio(scores, tau), ratio)
    assert all(ref_tie_ball_interval(scores, j, tau) == b for j, b in balls.items())


def test_empty_list():
    x = f64([])
    for result in (m.tie_chains(x, 0.0), m.tie_cliques(x, 0.0)):
        assert result.dtype == np.int32 and result.shape == (0,)
    assert float_bits(m.chain_inflation_ratio(x, 1.0)) == DEFAULT_NAN_BITS
    for j in (0, -1, 1):
        with pytest.raises(IndexError, match="^rank index out of range$"):
            m.tie_ball_interval(x, j, 1.0)


def test_interval_arrays_are_new_and_writable():
    x = f64([2.0, 2.0, 1.0])
    first, second = m.tie_chains(x, 0.0), m.tie_chains(x, 0.0)
    assert first.flags.writeable and first.flags.c_contiguous
    first[:] = -1
    assert second.tolist() == [0, 2, 2, 3]



# scores, j, tau, exception, message
BALL_ERRORS = [
    ("j past the end", [3.0, 2.0, 1.0], 3, 0.5, IndexError, MSG_RANK_INDEX),
    ("j negative", [3.0, 2.0, 1.0], -1, 0.5, IndexError, MSG_RANK_INDEX),
    ("j smallest", [3.0, 2.0, 1.0], -(2**31), 0.5, IndexError, MSG_RANK_INDEX),
    ("j before tau", [3.0, 2.0, 1.0], 5, -1.0, IndexError, MSG_RANK_INDEX),
    ("j before finiteness", [3.0, NAN, 1.0], 3, NAN, IndexError, MSG_RANK_INDEX),
    ("negative tau", [3.0, 2.0, 1.0], 0, -1.0, ValueError, MSG_TAU),
    ("tau before finiteness", [3.0, INF], 0, -1.0, ValueError, MSG_TAU),
    ("nan in scores", [3.0, NAN], 0, 1.0, ValueError, MSG_FINITE),
    ("nan far from j", [3.0, 2.0, 1.0, 0.0, NAN], 0, 1.0, ValueError, MSG_FINITE),
]


@pytest.mark.parametrize("name, scores, j, tau, kind, message", BALL_ERRORS,
                         ids=[c[0] for c in BALL_ERRORS])
def test_tie_ball_interval_errors(name, scores, j, tau, kind, message):
    with pytest.raises(kind) as err:
        m.tie_ball_interval(f64(scores), j, tau)
    assert type(err.value) is kind and str(err.value) == message


TIE_MEASURES = [m.tie_chains, m.tie_cliques, m.chain_inflation_ratio]


@pytest.mark.parametrize("measure", TIE_MEASURES)
@pytest.mark.parametrize("tau", [-1.0, NAN, -INF, -TINY, -1.7976931348623157e308])
def test_tau_refused(measure, tau):
    for scores in ([2.0, 1.0], [], [INF, NAN]):
        with pytest.raises(ValueError) as err:
            measure(f64(scores), tau)
        assert str(err.value) == MSG_TAU
    with pytest.raises(ValueError, match=f"^{MSG_TAU}$"):
        m.tie_ball_interval(f64([2.0, 1.0]), 0, tau)


@pytest.mark.parametrize("measure", TIE_MEASURES)
@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_non_finite_scores_refused(measure, bad):
    with pytest.raises(ValueError) as err:
        measure(f64([2.0, 1.0, bad]), 1.0)
    assert str(err.value) == MSG_FINITE


@pytest.mark.parametrize("n", [1, 2, 63, 64, 65, 128, 129, 300])
def test_chains_refuse_a_non_finite_score_anywhere(n):
    """tie_chains tests finiteness in the pass that finds the chain starts,
    64 positions at a time, two at once: a non-finite score at any place of
    a word is refused, and extreme finite scores (whose gaps overflow) are not."""
    base = np.linspace(1.0, -1.0, n)
    for at in sorted({0, 1, 62, 63, 64, 65, 100, 127, 128, n - 1}):
        if at >= n:
            continue
        for bad in (NAN, INF, -INF):
            x = base.copy()
            x[at] = bad
            with pytest.raises(ValueError) as err:
                m.tie_chains(x, 0.5)
            assert str(err.value) == MSG_FINITE, (at, bad)
    extreme = np.where(np.arange(n) < n // 2, MAX, -MAX)
    with np.errstate(over="ignore"):
        starts = np.flatnonzero(extreme[:-1] - extreme[1:] > 1.0) + 1
    expected = np.concatenate([[0], np.repeat(starts, 2), [n]]).astype(np.int32)
    assert np.array_equal(m.tie_chains(extreme, 1.0), expected)


def test_lists_too_long_for_int32_positions(tmp_path):
    """2^31 scores: positions would not fit the int32 results, so the measures
    that return positions refuse the list instead of wrapping its length.
    The list is a sparse file mapped read-only; the refusal comes before any
    score is read, so none of it is ever paged in."""
    path = tmp_path / "long.f64"
    n = 2**31
    with open(path, "wb") as f:
        f.truncate(n * 8)
    try:
        x = np.memmap(path, dtype=np.float64, mode="r", shape=(n,))
    except (OSError, ValueError, OverflowError) as exc:  # pragma: no cover
        pytest.skip(f"cannot map a 16 GiB sparse file here: {exc}")
    message = "too many scores for 32-bit rank positions"
    try:
        for call in (lambda: m.tie_chains(x, 0.0), lambda: m.tie_cliques(x, 0.0),
                     lambda: m.tie_ball_interval(x, 0, 0.0),
                     lambda: m.tie_ball_interval(x, 2**31 - 1, INF)):
            with pytest.raises(ValueError) as err:
                call()
            assert str(err.value) == message
        # the rank index first, against the full length, then the tolerance:
        # the length is refused only after both
        with pytest.raises(IndexError, match=f"^{MSG_RANK_INDEX}$"):
            m.tie_ball_interval(x, -1, 0.0)
        for call in (lambda: m.tie_chains(x, -1.0), lambda: m.tie_cliques(x, NAN),
                     lambda: m.tie_ball_interval(x, 0, -1.0),
                     lambda: m.tie_ball_interval(x, 2**31 - 1, NAN)):
            with pytest.raises(ValueError) as err:
                call()
            assert str(err.value) == MSG_TAU
        # checks that come before the scan still run in order
        with pytest.raises(ValueError, match="^k must be positive$"):
            m.boundary_margin(x, 0)
        with pytest.raises(ValueError, match=f"^{MSG_TAU}$"):
            m.chain_inflation_ratio(x, -1.0)
    finally:
        del x


# ---- differential tests against the reference -------------------------------

def tied_descending(rng, n):
    """Descending scores on a coarse grid (many exact ties and gaps equal to
    the grid step), with signed zeros and subnormals mixed in."""
    levels = rng.integers(-6, 7, n) * 0.25
    extras = [0.0, -0.0, TINY, -TINY, 2 * TINY, 0.1, 0.35]
    values = [float(v) for v in levels]
    for i in range(n):
        if rng.random() < 0.2:
            values[i] = float(rng.choice(extras))
    return ref_sorted_desc(values)


def unsorted_scores(rng, n):
    kinds = [lambda: float(rng.integers(-3, 4)) * 0.5,
             lambda: float(rng.standard_normal()),
             lambda: float(rng.choice([0.0, -0.0, TINY, -TINY])),
             lambda: float(rng.choice([1e308, -1e308, 1e-300]))]
    return [kinds[int(rng.integers(0, len(kinds)))]() for _ in range(n)]


TAUS = [0.0, -0.0, TINY, 0.25, ULP_BELOW_QUARTER, math.nextafter(0.25, 1.0), 0.5, 0.75,
        1.0, 3.0, INF]


def check_against_reference(scores, tau, context):
    x = f64(scores)
    assert_intervals(m.tie_chains(x, tau), ref_chains(scores, tau), context)
    assert_intervals(m.tie_cliques(x, tau), ref_cliques(scores, tau), context)
    assert_same_bits(m.chain_inflation_ratio(x, tau), ref_ratio(scores, tau), context)
    for j in range(len(scores)):
        assert m.tie_ball_interval(x, j, tau) == ref_tie_ball_interval(scores, j, tau), \
            f"{context}, j={j}"
    for k in range(1, len(scores) + 2):
        assert_tuple_bits(m.boundary_margin(x, k), ref_boundary_margin(scores, k), context)
        assert_tuple_bits(m.min_adjacent_margin_top(x, k),
                          ref_min_adjacent_margin_top(scores, k), context)


@pytest.mark.parametrize("make", [tied_descending, unsorted_scores],
                         ids=["descending with ties", "unsorted"])
def test_measures_match_reference(rng, make):
    for trial in range(150):
        n = int(rng.integers(0, 40))
        scores = make(rng, n)
        tau = TAUS[trial % len(TAUS)] if trial % 4 else float(rng.uniform(0.0, 1.0))
        check_against_reference(scores, tau, f"trial {trial}, n={n}, tau={tau!r}")


@pytest.mark.parametrize("n", [63, 64, 65, 127, 128, 129, 1000, 4097])
def test_chains_of_long_lists_match_reference(rng, n):
    """Chain starts are gathered 64 positions at a time and written out one
    by one where a word holds few, branch-free where it holds many: lengths
    around the word size, with starts sparse (large tau), mixed and dense."""
    for make in (tied_descending, unsorted_scores):
        scores = make(rng, n)
        for tau in (0.0, 0.25, 0.5, 1.0, 3.0):
            assert_intervals(m.tie_chains(f64(scores), tau), ref_chains(scores, tau),
                             f"{make.__name__}, n={n}, tau={tau}")


@pytest.mark.parametrize("tau", [0.0, 1e-7, 1e-6, 2**-9, INF])
def test_chains_of_a_million_scores_match_numpy(rng, tau):
    s = np.sort(rng.standard_normal(1_000_000))[::-1].copy()
    s[1000:1100] = s[1000]  # a run of exact ties
    starts = np.flatnonzero(s[:-1] - s[1:] > tau) + 1
    expected = np.concatenate([[0], np.repeat(starts, 2), [s.size]]).astype(np.int32)
    assert np.array_equal(m.tie_chains(s, tau), expected)


def test_tie_ball_is_the_tied_range_on_descending_lists(rng):
    # on a descending list the ball is every position within tau of s[j]
    for _ in range(100):
        s = tied_descending(rng, int(rng.integers(1, 30)))
        tau = float(rng.choice(TAUS))
        for j in range(len(s)):
            lo, hi = m.tie_ball_interval(f64(s), j, tau)
            tied = [i for i in range(len(s))
                    if (s[i] - s[j] if i < j else s[j] - s[i]) <= tau]
            assert tied == list(range(lo, hi))


def test_sorted_scores_desc_matches_reference(rng):
    # short and long lists (the long ones take the radix path); ties and
    # signed zeros must keep their input order, compared bit for bit
    for n in (0, 1, 2, 15, 16, 17, 100, 1000, 2047, 2048, 2049, 5000):
        values = [float(v) for v in rng.integers(-20, 21, n) * 0.5]
        for i in np.flatnonzero(rng.random(n) < 0.3):
            values[i] = float(rng.choice([0.0, -0.0, TINY, -TINY]))
        assert_same_bits(m.sorted_scores_desc(f64(values)), ref_sorted_desc(values), f"n={n}")
    wide = rng.standard_normal(10_000) * np.exp(rng.uniform(-700, 700, 10_000))
    assert_same_bits(m.sorted_scores_desc(wide), ref_sorted_desc(wide.tolist()), "wide")


LONG_SORT_CASES = [
    # every key equal: each digit is shared, no pass moves anything
    ("signed zeros only", lambda rng: [0.0, -0.0, -0.0] * 1000),
    # keys differ only in the exponent, so the low digits are shared
    ("powers of two", lambda rng: [float(v) for v in
                                   rng.choice([-1, 1], 4000) * 2.0 ** rng.integers(-60, 60, 4000)]),
    ("subnormals and zeros", lambda rng: [float(v) for v in
                                          rng.choice([TINY, -TINY, 3 * TINY, 0.0, -0.0], 4000)]),
    ("descending already", lambda rng: ref_sorted_desc(rng.standard_normal(3000).tolist())),
    ("ascending", lambda rng: sorted(rng.standard_normal(3000).tolist())),
    ("one value apart", lambda rng: [1.0] * 2500 + [math.nextafter(1.0, 2.0)] + [1.0] * 2500),
    ("extremes", lambda rng: [float(v) for v in
                              rng.choice([1.7976931348623157e308, -1.7976931348623157e308,
                                          2.2250738585072014e-308, -0.5, 0.0], 3000)]),
]


@pytest.mark.parametrize("name, make", LONG_SORT_CASES, ids=[c[0] for c in LONG_SORT_CASES])
def test_sorted_scores_desc_long_lists(rng, name, make):
    values = make(rng)
    assert_same_bits(m.sorted_scores_desc(f64(values)), ref_sorted_desc(values), name)


def test_sorted_scores_feed_the_measures(rng):
    # the usual pipeline: sort first, then measure; every chain holds its cliques
    scores = rng.integers(0, 50, 500) / 8.0
    s = m.sorted_scores_desc(scores)
    chains = m.tie_chains(s, 0.125).reshape(-1, 2)
    for lo, hi in m.tie_cliques(s, 0.125).reshape(-1, 2):
        assert any(clo <= lo and hi <= chi for clo, chi in chains)
    assert m.chain_inflation_ratio(s, 0.125) >= 1.0
