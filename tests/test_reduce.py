"""Summation policies, sparse dot product and L2 norm, against the Python twin."""

import math

import numpy as np
import pytest

import _tfidf_native as m
from tfidf_native.twins import reduce as twin
from support import MSG_POLICY, assert_same_bits


NAIVE, NEUMAIER, PAIRWISE, EXACT = 0, 1, 2, 3
POLICIES = [NAIVE, NEUMAIER, PAIRWISE, EXACT]
INF, NAN = math.inf, math.nan

# values, then the result under naive, neumaier, pairwise and exact
REDUCE_CASES = [
    ("empty", [], (0.0, 0.0, 0.0, 0.0)),
    ("negative zero", [-0.0], (0.0, 0.0, 0.0, 0.0)),
    ("run of negative zeros", [-0.0] * 200, (0.0, 0.0, 0.0, 0.0)),
    ("0.1 ten times", [0.1] * 10, (0.9999999999999999, 1.0, 0.9999999999999999, 1.0)),
    ("cancellation", [1.0, 1e100, 1.0, -1e100], (0.0, 2.0, 0.0, 2.0)),
    ("half-way correction", [1e-16, 1.0, 1e16], (1e16, 1e16, 1e16, 1.0000000000000002e16)),
    ("one block", [1e16] + [1.0] * 127,
     (1e16, 1.0000000000000128e16, 1e16, 1.0000000000000128e16)),
    ("two blocks", [1e16] + [1.0] * 255,
     (1e16, 1.0000000000000256e16, 1.0000000000000128e16, 1.0000000000000256e16)),
    ("trailing block", [1e16] + [1.0] * 129,
     (1e16, 1.0000000000000128e16, 1.0000000000000002e16, 1.0000000000000128e16)),
    ("infinity", [INF], (INF, NAN, INF, INF)),
    ("infinity then one", [INF, 1.0], (INF, NAN, INF, NAN)),
    ("one then infinity", [1.0, INF], (INF, NAN, INF, NAN)),
    ("zero then infinity", [0.0, INF], (INF, NAN, INF, INF)),
    ("infinity then zero", [INF, 0.0], (INF, NAN, INF, NAN)),
    ("overflow", [1e308, 1e308], (INF, NAN, INF, NAN)),
    ("opposite infinities", [INF, -INF], (NAN, NAN, NAN, NAN)),
    ("nan", [1.0, NAN, 2.0], (NAN, NAN, NAN, NAN)),
]


@pytest.mark.parametrize("name, values, expected", REDUCE_CASES, ids=[c[0] for c in REDUCE_CASES])
def test_reduce_sum_cases(name, values, expected):
    x = np.array(values, dtype=np.float64)
    for policy, want in zip(POLICIES, expected):
        assert_same_bits(m.reduce_sum(x, policy), want, f"{name}, policy {policy}")
        assert_same_bits(twin.reduce_sum(values, policy), want, f"twin {name}, policy {policy}")


@pytest.mark.parametrize("policy", [4, -1, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("values", [[], [1.0, NAN]])
def test_reduce_sum_rejects_policy(policy, values):
    with pytest.raises(ValueError) as err:
        m.reduce_sum(np.array(values), policy)
    assert str(err.value) == MSG_POLICY


# ---- differential tests against the twin ------------------------------------

LENGTHS = [0, 1, 2, 16, 64, 65, 127, 128, 129, 255, 256, 257, 383, 384, 385, 1000, 4097]


def hard_values(rng, n: int, kind: str) -> np.ndarray:
    if kind == "normal":
        return rng.standard_normal(n)
    if kind == "cancellation":
        big = rng.standard_normal(n) * 1e16
        x = np.concatenate([big, -big[rng.permutation(n)], rng.standard_normal(n)])
        return x[rng.permutation(x.size)][:n]
    if kind == "wide exponents":
        return rng.standard_normal(n) * 2.0 ** rng.integers(-1074, 1000, n).astype(np.float64)
    if kind == "subnormals":
        return rng.choice([5e-324, -5e-324, 1e-310, -2.5e-320, 2.2250738585072014e-308], n) * (
            rng.integers(1, 9, n))
    if kind == "signed zeros and ties":
        return rng.choice([0.0, -0.0, 1.0, -1.0, 0.5, 2.0**-60], n)
    if kind == "near overflow":
        return rng.choice([1.7e308, -1.7e308, 1e308, 1.0, -1e300], n)
    if kind == "specials":
        x = rng.standard_normal(n)
        if n:
            x[rng.integers(0, n, max(1, n // 64))] = rng.choice([INF, -INF, NAN], max(1, n // 64))
        return x
    raise AssertionError(kind)


KINDS = ["normal", "cancellation", "wide exponents", "subnormals", "signed zeros and ties",
         "near overflow", "specials"]


@pytest.mark.parametrize("kind", KINDS)
def test_reduce_sum_matches_twin(rng, kind):
    for n in LENGTHS:
        x = hard_values(rng, n, kind)
        values = x.tolist()
        for policy in POLICIES:
            assert_same_bits(m.reduce_sum(x, policy), twin.reduce_sum(values, policy),
                             f"{kind}, n={n}, policy {policy}")


def test_long_pairwise_tree_matches_twin(rng):
    # 128 * 37 + 5 terms: an odd number of blocks exercises several merge levels
    x = rng.standard_normal(128 * 37 + 5) * 1e10
    assert_same_bits(m.reduce_sum(x, PAIRWISE), twin.reduce_sum(x.tolist(), PAIRWISE))


@pytest.mark.parametrize("kind", ["normal", "cancellation", "wide exponents", "subnormals"])
def test_exact_is_math_fsum_for_finite_terms(rng, kind):
    for n in [1, 7, 300, 5000]:
        x = hard_values(rng, n, kind)
        assert_same_bits(m.reduce_sum(x, EXACT), math.fsum(x.tolist()) + 0.0, f"{kind} n={n}")


FIXED_POINT_KINDS = {
    # sums near 2^53, where odd integers lie half-way between neighbours
    "half-way": [2.0**53, -(2.0**53), 1.0, 3.0, -1.0, 0.5, 2.0**-60, -(2.0**-60)],
    "huge and tiny": [1e300, -1e300, 3e299, 1e-300, -5e-324, 5e-324, 1.0],
    # magnitudes up to 2^1009: fixed point for the shorter arrays, the
    # partials algorithm for the longer ones, whose sums could come near overflow
    "near the overflow guard": [2.0**989, -(2.0**989), 1.5 * 2.0**988, 1.0, 2.0**-1000],
    "mostly negative": [-1.0, -0.1, -1e-20, 0.3, -7.5e10],
}


@pytest.mark.parametrize("n", [2, 3, 16, 64, 65, 255, 1023, 2048, 2049, 4100])
@pytest.mark.parametrize("kind", sorted(FIXED_POINT_KINDS))
def test_exact_arrays_match_partials_algorithm(rng, kind, n):
    # Arrays are summed as an error-free pair (up to 64 terms, while it stays
    # exact), in fixed point (digit by digit up to 2048 terms, in exponent
    # bins beyond); the twin runs the partials algorithm term by term. Both
    # must give the same bits.
    x = rng.choice(FIXED_POINT_KINDS[kind], n) * rng.integers(1, 2**20, n)
    assert_same_bits(m.reduce_sum(x, EXACT), twin.reduce_sum(x.tolist(), EXACT), f"{kind} n={n}")
    y = -x
    assert_same_bits(m.reduce_sum(y, EXACT), twin.reduce_sum(y.tolist(), EXACT), f"-{kind} n={n}")


def test_exact_cancels_to_positive_zero(rng):
    x = rng.standard_normal(5000) * 2.0 ** rng.integers(-900, 900, 5000)
    z = np.concatenate([x, -x[::-1]])
    assert_same_bits(m.reduce_sum(z, EXACT), 0.0)


def test_exact_many_terms_is_correctly_rounded(rng):
    x = rng.standard_normal(300_000) * 2.0 ** rng.integers(-60, 60, 300_000)
    assert_same_bits(m.reduce_sum(x, EXACT), math.fsum(x.tolist()))


def test_exact_with_nan_among_many_terms_is_nan():
    x = np.full(200_000, NAN)
    x[::3] = INF
    assert math.isnan(m.reduce_sum(x, EXACT))


# ---- dot and l2_norm -------------------------------------------------------------

def i32(*v):
    return np.array(v, dtype=np.int32)


def f64(*v):
    return np.array(v, dtype=np.float64)


DOT_CASES = [
    ("both empty", (i32(), f64(), i32(), f64()), 0.0),
    ("nothing shared", (i32(0, 2), f64(1.0, 2.0), i32(1, 3), f64(4.0, 5.0)), 0.0),
    ("one shared", (i32(0, 2), f64(1.0, 2.0), i32(2, 3), f64(4.0, 5.0)), 8.0),
    ("unsorted merge stops early", (i32(2, 1), f64(3.0, 5.0), i32(1, 2), f64(7.0, 11.0)), 33.0),
    ("repeats pair one to one", (i32(1, 1), f64(2.0, 3.0), i32(1), f64(5.0)), 10.0),
    ("negative indices", (i32(-5, 0), f64(2.0, 3.0), i32(-5), f64(5.0)), 10.0),
]


@pytest.mark.parametrize("name, vectors, expected", DOT_CASES, ids=[c[0] for c in DOT_CASES])
def test_dot_cases(name, vectors, expected):
    for policy in POLICIES:
        for dim in (0, -5, 10):
            assert_same_bits(m.dot(*vectors, dim, policy), expected, f"{name} {policy} {dim}")


NORM_CASES = [
    ("pythagoras", i32(0, 7), f64(3.0, 4.0), 5.0),
    ("indices ignored", i32(5, 5), f64(3.0, 4.0), 5.0),
    ("empty", i32(), f64(), 0.0),
    ("negative zero", i32(0), f64(-0.0), 0.0),
    ("square underflows", i32(0), f64(1e-200), 0.0),
    ("nan", i32(0, 1), f64(1.0, NAN), NAN),
]


def test_l2_norm_does_not_rescale():
    # 1e200 squares to inf; neumaier's first compensation step is then inf - inf
    got = [m.l2_norm(i32(0), f64(1e200), 1, policy) for policy in POLICIES]
    assert_same_bits(got, [INF, NAN, INF, INF])


@pytest.mark.parametrize("name, indices, values, expected", NORM_CASES,
                         ids=[c[0] for c in NORM_CASES])
def test_l2_norm_cases(name, indices, values, expected):
    for policy in POLICIES:
        assert_same_bits(m.l2_norm(indices, values, 3, policy), expected, f"{name} {policy}")


@pytest.mark.parametrize("call, message", [
    (lambda: m.dot(i32(1, 2), f64(1.0, 2.0, 3.0), i32(), f64(), 0, 9),
     "a indices and values must be the same length"),
    (lambda: m.dot(i32(1), f64(1.0), i32(1, 2), f64(1.0), 0, 9),
     "b indices and values must be the same length"),
    (lambda: m.dot(i32(1), f64(1.0, 2.0), i32(1, 2), f64(1.0), 0, 0),
     "a indices and values must be the same length"),
    (lambda: m.dot(i32(1), f64(1.0), i32(1), f64(1.0), 0, 4),
     MSG_POLICY),
    (lambda: m.l2_norm(i32(1, 2), f64(1.0), 0, 9),
     "vector indices and values must be the same length"),
    (lambda: m.l2_norm(i32(1), f64(1.0), 0, -1),
     MSG_POLICY),
])
def test_sparse_kernel_errors(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


def random_sparse(rng, n: int, dim: int, kind: str):
    idx = np.sort(rng.choice(dim, size=min(n, dim), replace=False)).astype(np.int32)
    return idx, hard_values(rng, idx.size, kind)


@pytest.mark.parametrize("kind", KINDS)
def test_dot_and_norm_match_twin(rng, kind):
    for n in [0, 1, 50, 127, 128, 129, 300, 700]:
        ai, av = random_sparse(rng, n, 1000, kind)
        bi, bv = random_sparse(rng, n + 13, 1000, kind)
        for policy in POLICIES:
            assert_same_bits(m.dot(ai, av, bi, bv, 1000, policy),
                             twin.dot(ai, av, bi, bv, 1000, policy), f"dot {kind} {n} {policy}")
            assert_same_bits(m.l2_norm(ai, av, 1000, policy),
                             twin.l2_norm(ai, av, 1000, policy), f"norm {kind} {n} {policy}")


def test_dot_products_feed_the_accumulator_in_merge_order():
    # 1e16 first, then 129 unit products: the pairwise block boundary shows
    # whether the products arrive one by one in index order.
    idx = np.arange(130, dtype=np.int32)
    av = np.array([1e16] + [1.0] * 129)
    bv = np.ones(130)
    assert m.dot(idx, av, idx, bv, 130, PAIRWISE) == 1.0000000000000002e16
    assert m.dot(idx, av, idx, bv, 130, NAIVE) == 1e16
    assert m.dot(idx, av, idx, bv, 130, EXACT) == 1.0000000000000128e16


@pytest.mark.parametrize("kind", KINDS)
def test_every_path_takes_the_same_steps(rng, kind):
    # reduce_sum runs whole arrays (blocks side by side, the exact sum in fixed
    # point), dot and l2_norm feed one term at a time: with unit factors, and
    # with squares, they must meet bit for bit.
    for n in [0, 1, 3, 127, 128, 129, 1030]:
        x = hard_values(rng, n, kind)
        idx = np.arange(n, dtype=np.int32)
        ones = np.ones(n)
        with np.errstate(all="ignore"):
            squares = x * x
        for policy in POLICIES:
            assert_same_bits(m.dot(idx, x, idx, ones, n, policy), m.reduce_sum(x, policy),
                             f"dot {kind} n={n} policy {policy}")
            with np.errstate(all="ignore"):
                root = float(np.sqrt(np.float64(m.reduce_sum(squares, policy))))
            assert_same_bits(m.l2_norm(idx, x, n, policy), root, f"norm {kind} n={n} policy {policy}")
