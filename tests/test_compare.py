"""Ranking comparison: inversion count, Kendall tau, the generalised Kendall
distance for top-k lists, set measures and the compare_top_k report, against
the plain-Python reference in tfidf_native.twins.compare."""

import math
from fractions import Fraction

import numpy as np
import scipy.stats
import pytest

import _tfidf_native as m
from tfidf_native.twins import compare as ref
from support import (DEFAULT_NAN_BITS, MSG_KENDALL, MSG_PENALTY, assert_same_bits,
                     exact_inversions, float_bits, i32)


I32_ARG = "ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


# ---- random lists --------------------------------------------------------------

def random_list(rng, length, pool, repeats):
    """`length` items drawn from `pool`, distinct unless `repeats`."""
    if repeats:
        return [int(v) for v in rng.choice(pool, size=length)]
    return [int(v) for v in rng.choice(pool, size=min(length, len(pool)), replace=False)]


# (name, pool of a, pool of b): dense ids, ids spread over all of int32 (so the
# maps cannot be plain arrays), and disjoint pools.
WIDE_POOL = np.random.default_rng(7).integers(INT32_MIN, INT32_MAX, size=40, endpoint=True)
POOLS = [
    ("overlapping", np.arange(25), np.arange(25)),
    ("wide", WIDE_POOL, WIDE_POOL),
    ("mostly disjoint", np.arange(0, 30), np.arange(24, 54)),
    ("disjoint", np.arange(-30, 0), np.arange(0, 30)),
]


def random_list_pairs(rng, count, max_length=28):
    for name, pool_a, pool_b in POOLS:
        for repeats in (False, True):
            for _ in range(count):
                a = random_list(rng, int(rng.integers(0, max_length + 1)), pool_a, repeats)
                b = random_list(rng, int(rng.integers(0, max_length + 1)), pool_b, repeats)
                yield f"{name}, repeats={repeats}", a, b


# ---- registration --------------------------------------------------------------

@pytest.mark.parametrize("name, signature, doc", [
    ("inversion_count", f"inversion_count(sequence: {I32_ARG}) -> int",
     "Pairs i < j with sequence[i] > sequence[j], by merge sort."),
    ("kendall_tau_distance", f"kendall_tau_distance(a: {I32_ARG}, b: {I32_ARG}) -> float",
     "Normalised Kendall tau between two orderings of the same set.\n"
     "Raises ValueError when the sets differ -- that is the signal that\n"
     "kendall_fks is the function wanted (spec_addenda G2)."),
    ("fks_max", "fks_max(k: int, penalty: float = 0.5) -> float",
     "The FKS ceiling k^2 + p*k*(k-1), attained by disjoint lists. 1.0 at k = 1."),
    ("kendall_fks", f"kendall_fks(a: {I32_ARG}, b: {I32_ARG}, penalty: float = 0.5, "
     "normalise: bool = True) -> float",
     "Generalised Kendall distance between two top-k lists that may rank\n"
     "different sets. A near-metric, not a metric (spec_addenda G2)."),
    ("top_k_disagreement", f"top_k_disagreement(a: {I32_ARG}, b: {I32_ARG}) -> bool", None),
    ("jaccard_distance", f"jaccard_distance(a: {I32_ARG}, b: {I32_ARG}) -> float", None),
    ("compare_top_k", f"compare_top_k(a: {I32_ARG}, b: {I32_ARG}, k: int) -> "
                      "tuple[int, bool, float, float, int, float, int]",
     "Returns (k, sets_differ, fks, kendall_intersection, intersection_size,\n"
     "jaccard, swapped). kendall_intersection is NaN -- undefined, never a\n"
     "value -- when fewer than two elements are shared."),
])
def test_signature_and_docstring(name, signature, doc):
    expected = signature if doc is None else f"{signature}\n\n{doc}"
    assert getattr(m, name).__doc__ == expected


def test_defaults_equal_explicit_arguments():
    a, b = i32([1, 2, 3, 7]), i32([3, 9, 1])
    for k in (-3, 0, 1, 2, 3, 17):
        assert_same_bits(m.fks_max(k), m.fks_max(k, 0.5))
    assert_same_bits(m.kendall_fks(a, b), m.kendall_fks(a, b, 0.5, True))
    assert_same_bits(m.kendall_fks(a, b, 0.3), m.kendall_fks(a, b, 0.3, True))
    assert_same_bits(m.kendall_fks(a, b, normalise=False), m.kendall_fks(a, b, 0.5, False))


def test_keywords_in_any_order():
    a, b = i32([1, 2, 3]), i32([4, 1, 2])
    want = m.kendall_fks(a, b, 0.25, False)
    assert m.kendall_fks(normalise=False, penalty=0.25, b=b, a=a) == want
    assert m.kendall_fks(a, b=b, normalise=False, penalty=0.25) == want
    assert m.fks_max(penalty=1.0, k=3) == 15.0
    check_report(m.compare_top_k(k=2, b=b, a=a), m.compare_top_k(a, b, 2))
    assert m.inversion_count(sequence=i32([2, 1])) == 1


def test_rebinding_the_penalty_attribute_changes_nothing():
    a, b = i32([1, 2, 3, 4]), i32([5, 6, 1])
    before = (m.fks_max(5), m.kendall_fks(a, b), m.compare_top_k(a, b, 3))
    saved = m.FKS_PENALTY
    try:
        m.FKS_PENALTY = 1.0
        after = (m.fks_max(5), m.kendall_fks(a, b), m.compare_top_k(a, b, 3))
    finally:
        m.FKS_PENALTY = saved
    assert_same_bits(after[0], before[0])
    assert_same_bits(after[1], before[1])
    check_report(after[2], before[2])


@pytest.mark.parametrize("call", [
    lambda: m.kendall_fks(i32([1]), i32([2]), 0.5, 1),
    lambda: m.kendall_fks([1, 2], i32([2])),
    lambda: m.compare_top_k(i32([1]), i32([1]), 2**31),
    lambda: m.compare_top_k(i32([1]), i32([1]), 1.0),
    lambda: m.inversion_count(i32([[1, 2]])),
])
def test_unconvertible_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_other_integer_arrays_are_converted():
    assert m.inversion_count(np.array([3, 2, 1], dtype=np.int64)) == 3
    assert m.inversion_count(i32([5, 3, 4, 1, 2])[::2]) == 3
    assert m.jaccard_distance(np.array([1, 2], dtype=np.int16), i32([2, 3])) == 1.0 - 1 / 3


# ---- inversion_count ----------------------------------------------------------

@pytest.mark.parametrize("sequence, expected", [
    ([], 0),
    ([7], 0),
    ([3, 2, 1], 3),
    ([1, 1, 1], 0),
    ([2, 1, 2, 1], 3),
    ([-1, -5], 1),
    ([-5, -1], 0),
    ([INT32_MAX, INT32_MIN], 1),
    ([INT32_MIN, INT32_MAX, 0, INT32_MIN], 3),
])
def test_inversion_count_cases(sequence, expected):
    got = m.inversion_count(i32(sequence))
    assert type(got) is int and got == expected


def test_inversion_count_exceeds_32_bits():
    sequence = np.arange(65537, dtype=np.int32)[::-1].copy()
    kept = sequence.copy()
    assert m.inversion_count(sequence) == 2_147_516_416
    assert np.array_equal(sequence, kept)


@pytest.mark.parametrize("value_range", [2, 5, 1000, 2**32])
def test_inversion_count_against_brute_force(rng, value_range):
    for n in [*range(0, 20), 31, 32, 33, 64, 100]:
        x = rng.integers(0, value_range, size=n) + INT32_MIN
        assert m.inversion_count(x.astype(np.int32)) == ref.inversion_count(x.tolist())
    for n in (1023, 3001):
        x = (rng.integers(0, value_range, size=n) + INT32_MIN).astype(np.int32)
        assert m.inversion_count(x) == exact_inversions(x)


def ordered_shapes(rng, n):
    """Sequences whose merge runs are often already in order, or wholly
    reversed, with ties among them: the shapes of an ordering compared with a
    near copy of itself."""
    up = np.sort(rng.integers(0, n // 3 + 1, n))
    nearly = up.copy()
    at = np.flatnonzero(rng.random(n - 1) < 0.05)
    at = at[np.diff(at, prepend=-2) > 1]
    nearly[at], nearly[at + 1] = up[at + 1], up[at]
    blocks = np.concatenate([np.sort(b) for b in np.array_split(rng.permutation(n), 7)][::-1])
    return {"ascending with ties": up, "nearly ascending": nearly, "descending": up[::-1],
            "descending blocks of ascending runs": blocks,
            "all equal": np.zeros(n, np.int64), "two values": rng.integers(0, 2, n)}


@pytest.mark.parametrize("n", [9, 16, 17, 100, 1000, 4099])
def test_inversion_count_of_ordered_and_reversed_runs(rng, n):
    for name, x in ordered_shapes(rng, n).items():
        x = (x - n // 2).astype(np.int32)
        assert m.inversion_count(x) == exact_inversions(x.tolist()), name
        # Kendall's mapping of a permutation gives the same shapes
        if name != "all equal":
            a = rng.permutation(n).astype(np.int32)
            rank = np.empty(n, np.int64)
            rank[np.argsort(x, kind="stable")] = np.arange(n)
            b = np.empty_like(a)
            b[rank] = a  # a[i] at position rank[i] of b: the mapped sequence is rank
            position = ref.position_map(b.tolist())
            mapped = [position[v] for v in a.tolist()]
            assert_same_bits(m.kendall_tau_distance(a, b),
                             float(exact_inversions(mapped)) / float(n * (n - 1) // 2), name)


# ---- kendall_tau_distance ------------------------------------------------------

@pytest.mark.parametrize("a, b, expected", [
    ([], [], 0.0),
    ([4], [4], 0.0),
    ([3, 1, 4, 0], [3, 1, 4, 0], 0.0),
    ([1, 2], [2, 1], 1.0),
    ([5, -3, 9, 0, 2], [2, 0, 9, -3, 5], 1.0),
    ([0, 1, 2], [1, 0, 2], 1 / 3),
    ([0, 1, 2], [0, 2, 1], 1 / 3),
    # repeated items map to the position of their last occurrence in b
    ([1, 2, 1], [1, 2, 1], 1 / 3),
    ([1, 2, 1], [2, 1, 1], 1 / 3),
    ([2, 1, 1], [1, 2, 1], 0.0),
    ([1, 1], [1, 1], 0.0),
])
def test_kendall_tau_cases(a, b, expected):
    assert_same_bits(m.kendall_tau_distance(i32(a), i32(b)), expected)
    assert_same_bits(ref.kendall_tau_distance(a, b), expected)


@pytest.mark.parametrize("a, b", [
    ([1, 2, 3], [1, 2]),
    ([], [1]),
    ([1], [2]),
    ([1, 2, 3], [1, 2, 4]),
    ([1, 1, 2], [1, 2, 2]),
    ([-1, 0], [0, 1]),
    (list(range(300)), [*range(299), 300]),
    (list(range(-150, 150)), [*range(-150, 149), INT32_MIN]),
    ([INT32_MIN, 0, 0, INT32_MAX], [INT32_MIN, 0, 5, INT32_MAX]),
    ([*range(0, 3000, 10), 5, INT32_MAX], [*range(0, 3000, 10), 6, INT32_MAX]),
    ([*range(0, 3000, 10), 5, 2990], [*range(0, 3000, 10), 6, 2990]),
    ([*range(300), 7], [*range(300), 8]),
])
def test_kendall_tau_refuses_different_multisets(a, b):
    with pytest.raises(ValueError) as err:
        m.kendall_tau_distance(i32(a), i32(b))
    assert str(err.value) == MSG_KENDALL


def test_kendall_tau_of_long_reversal():
    a = np.arange(65537, dtype=np.int32)
    assert m.kendall_tau_distance(a, a[::-1].copy()) == 1.0


@pytest.mark.parametrize("pool", [
    np.arange(40),                                   # dense ids
    np.arange(-20, 20) * 1000,                       # sparse ids, negative too
    WIDE_POOL,                                       # all over int32
])
@pytest.mark.parametrize("repeats", [False, True])
def test_kendall_tau_against_reference(rng, pool, repeats):
    for n in [*range(0, 12), 25, 40]:
        a = random_list(rng, n, pool, repeats)
        b = [int(v) for v in rng.permutation(a)]
        assert_same_bits(m.kendall_tau_distance(i32(a), i32(b)),
                         ref.kendall_tau_distance(a, b), f"{a} {b}")


@pytest.mark.parametrize("ids", [
    lambda n: np.arange(n),                          # a permutation of 0..n-1
    lambda n: np.arange(n) * 7919 - 10**7,           # sparse, negative too
    lambda n: np.arange(n) % 97,                     # many repeats
])
def test_kendall_tau_long_orderings(rng, ids):
    a = rng.permutation(ids(3000)).astype(np.int32)
    b = rng.permutation(a)
    position = ref.position_map(b.tolist())
    mapped = [position[x] for x in a.tolist()]
    expected = float(exact_inversions(mapped)) / float(3000 * 2999 // 2)
    assert_same_bits(m.kendall_tau_distance(a, b), expected)


@pytest.mark.parametrize("distinct", [1, 2, 97, 4096, 4097])
def test_kendall_tau_of_few_distinct_items(rng, distinct):
    """Up to 4096 distinct items the inversions are counted over the ranks of
    their positions in b rather than by merge sort; at and past the bound, on
    items drawn with many repeats, the two give the reference's figure."""
    n = 6000
    a = rng.permutation(np.concatenate([np.arange(distinct),
                                        rng.integers(0, distinct, n - distinct)]))
    a = (a * 3 - 7).astype(np.int32)
    for b in (rng.permutation(a), a.copy(), a[::-1].copy()):
        position = ref.position_map(b.tolist())
        mapped = [position[x] for x in a.tolist()]
        expected = float(exact_inversions(mapped)) / float(n * (n - 1) // 2)
        assert_same_bits(m.kendall_tau_distance(a, b), expected)


@pytest.mark.parametrize("n, ids", [
    (1_000_000, lambda n: np.arange(n)),             # dense ids: the table by item
    (200_000, lambda n: np.arange(n) * 9973 - 10**9),  # sparse: the hash map
])
def test_kendall_tau_large_permutations_against_scipy(rng, n, ids):
    """scipy's tau of the two position vectors is (C - D) / P for untied
    data, rounded; with P < 2^53 and an error far below one pair, rounding
    (1 - tau) * P / 2 recovers the discordant count D exactly."""
    a = rng.permutation(ids(n)).astype(np.int32)
    b = rng.permutation(a)
    order_a, order_b = np.argsort(a), np.argsort(b)  # positions of the sorted items
    tau = scipy.stats.kendalltau(order_a, order_b).statistic
    pairs = n * (n - 1) // 2
    discordant = round((1.0 - tau) * pairs / 2.0)
    assert_same_bits(m.kendall_tau_distance(a, b), float(discordant) / float(pairs))


# ---- fks_max -------------------------------------------------------------------

@pytest.mark.parametrize("k, penalty, expected", [
    (1, 0.0, 1.0), (1, 0.5, 1.0), (1, 1.0, 1.0), (1, 0.3, 1.0),
    (2, 0.5, 5.0), (3, 0.5, 12.0), (3, 0.0, 9.0), (3, 1.0, 15.0), (3, -0.0, 9.0),
    (0, 0.5, 0.0), (-3, 0.5, 0.0), (INT32_MIN, 1.0, 0.0),
    (46341, 0.5, 3221209251.0),                      # k*k overflows int32
    (INT32_MAX, 1 / 3, (float(INT32_MAX) * (1 / 3)) * float(INT32_MAX - 1)
     + float(INT32_MAX * INT32_MAX)),
])
def test_fks_max_cases(k, penalty, expected):
    assert_same_bits(m.fks_max(k, penalty), expected)
    assert_same_bits(ref.fks_max(k, penalty), expected)


def test_fks_max_against_reference(rng):
    for k in [*range(-2, 40), *rng.integers(1, INT32_MAX, size=50, endpoint=True).tolist()]:
        for penalty in (0.0, 0.5, 1.0, 0.3, 1 / 3, 0.1, 5e-324, 0.9999999999999999):
            assert_same_bits(m.fks_max(k, penalty), ref.fks_max(k, penalty), f"{k} {penalty}")


@pytest.mark.parametrize("penalty", [math.nan, -0.1, 1.5, 1.0000000000000002, -5e-324,
                                     math.inf, -math.inf])
def test_penalty_out_of_range(penalty):
    for call in (lambda: m.fks_max(3, penalty), lambda: m.fks_max(-3, penalty),
                 lambda: m.kendall_fks(i32([1, 2]), i32([2, 1]), penalty),
                 lambda: m.kendall_fks(i32([]), i32([]), penalty, False)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == MSG_PENALTY


# ---- kendall_fks ----------------------------------------------------------------

# a, b, penalty, raw total, normalised value
FKS_CASES = [
    ([1, 2], [3, 4], 0.5, 5.0, 1.0),
    ([1, 2, 3], [1, 2, 3], 0.5, 0.0, 0.0),
    ([1, 2, 3], [3, 2, 1], 0.5, 3.0, 0.25),
    ([1, 2, 3], [1, 2, 4], 0.5, 1.0, 1 / 12),
    ([1, 2, 3], [4, 1, 2], 0.5, 3.0, 0.25),
    ([], [], 0.5, 0.0, 0.0),
    ([5], [], 0.5, 0.0, 0.0),
    ([], [5], 0.5, 0.0, 0.0),
    ([5], [6], 0.5, 1.0, 1.0),
    ([5], [5], 0.5, 0.0, 0.0),
    ([1, 1, 2], [2, 1], 0.5, 1.0, 1 / 12),
    ([1, 2, 1], [2, 1], 0.5, 0.0, 0.0),              # the last 1 of a is behind 2
    ([1, 2], [], 0.5, 0.5, 0.5 / 5),                  # one case-4 pair
    ([1, 2], [], 0.0, 0.0, 0.0),
    ([1, 2], [3, 4], 0.0, 4.0, 1.0),
    ([1, 2], [3, 4], 1.0, 6.0, 1.0),
    ([1, 2], [3, 4], -0.0, 4.0, 1.0),
    ([1, 2, 3], [], -0.0, 0.0, 0.0),
    ([1, 2, 3], [3], 0.3, 0.3 + 1.0 + 1.0, (0.3 + 1.0 + 1.0) / ((3 * 0.3) * 2 + 9)),
]


@pytest.mark.parametrize("a, b, penalty, total, normalised", FKS_CASES)
def test_kendall_fks_cases(a, b, penalty, total, normalised):
    assert_same_bits(m.kendall_fks(i32(a), i32(b), penalty, False), total)
    assert_same_bits(m.kendall_fks(i32(a), i32(b), penalty, True), normalised)
    assert_same_bits(ref.kendall_fks(a, b, penalty, False), total)
    assert_same_bits(ref.kendall_fks(a, b, penalty, True), normalised)


# Penalties whose partial sums are exact (0, 0.5, 1, -0.0, 0.25) and ones whose
# sums round (0.3, 1/3, 0.1, tiny powers of two against large counts, subnormal).
PENALTIES = [0.0, -0.0, 0.5, 1.0, 0.25, 0.3, 1 / 3, 0.1, 0.7, 2.0**-45, 2.0**-50, 5e-324]


def test_kendall_fks_against_reference(rng):
    for name, a, b in random_list_pairs(rng, 6):
        for penalty in PENALTIES:
            for normalise in (False, True):
                assert_same_bits(m.kendall_fks(i32(a), i32(b), penalty, normalise),
                                 ref.kendall_fks(a, b, penalty, normalise),
                                 f"{name}: {a} {b} p={penalty!r} normalise={normalise}")


@pytest.mark.parametrize("penalty", [0.5, 2.0**-40, 2.0**-42, 2.0**-50, 1 / 3])
def test_kendall_fks_long_lists_against_reference(rng, penalty):
    # About 150 distinct items, 11,000 pairs: tiny penalties round against the
    # large running total here, where they would not over a few pairs.
    a = rng.permutation(120).tolist()
    b = (rng.permutation(120) + 40).tolist()
    assert_same_bits(m.kendall_fks(i32(a), i32(b), penalty, False),
                     ref.kendall_fks(a, b, penalty, False))


def test_kendall_fks_does_not_depend_on_union_order_for_exact_penalty(rng):
    a = rng.permutation(30).tolist()
    b = rng.permutation(np.arange(15, 45)).tolist()
    assert m.kendall_fks(i32(a), i32(b)) == m.kendall_fks(i32(b), i32(a))


# ---- kendall_fks: counted pairs against the pair loop -----------------------------
#
# Wherever no partial sum can round, the module counts the pairs of each cost
# instead of visiting them; elsewhere it adds the costs pair by pair. Both
# must give the bits of the pair-order sum.

def pair_order_sum(a, b):
    """The pair costs, case by case, added one at a time in pair order with
    NumPy (np.cumsum is sequential), for lists too long for the pure-Python
    reference. Returns kendall_fks(penalty, normalise) for these two lists."""
    union = list(dict.fromkeys([*a, *b]))
    pos_a, pos_b = ref.position_map(a), ref.position_map(b)
    in_a = np.array([x in pos_a for x in union], dtype=bool)
    in_b = np.array([x in pos_b for x in union], dtype=bool)
    at_a = np.array([pos_a.get(x, -1) for x in union], dtype=np.int64)
    at_b = np.array([pos_b.get(x, -1) for x in union], dtype=np.int64)
    i, j = np.triu_indices(len(union), 1)            # i = 0, 1, ... and j > i, in order
    a_both, b_both = in_a[i] & in_a[j], in_b[i] & in_b[j]
    a_one, b_one = in_a[i] ^ in_a[j], in_b[i] ^ in_b[j]
    a_none, b_none = ~(in_a[i] | in_a[j]), ~(in_b[i] | in_b[j])
    case1 = a_both & b_both
    case2_a = a_both & b_one                         # b lacks one of them
    case2_b = b_both & a_one
    case3 = a_one & b_one & (in_a[i] != in_b[i])
    case4 = (a_both & b_none) | (b_both & a_none)
    assert np.all(case1.astype(int) + case2_a + case2_b + case3 + case4 == 1)
    discordant = (at_a[i] < at_a[j]) != (at_b[i] < at_b[j])
    # x = U[i] is the item the other list lacks exactly when that list does
    # not hold it; the pair costs when the full list ranks it ahead.
    missing_first_a = np.where(~in_b[i], at_a[i] < at_a[j], at_a[j] < at_a[i])
    missing_first_b = np.where(~in_a[i], at_b[i] < at_b[j], at_b[j] < at_b[i])
    costs = np.concatenate([[0.0], np.select(
        [case1, case2_a, case2_b, case3],
        [discordant, missing_first_a, missing_first_b, True]).astype(float)])
    penalised = np.concatenate([[False], case4])     # costs[0] is the starting +0.0

    def kendall_fks(penalty, normalise):
        costs[penalised] = penalty
        total = float(np.cumsum(costs)[-1])
        if not normalise:
            return total
        ceiling = ref.fks_max(max(len(a), len(b)), penalty)
        return total / ceiling if ceiling > 0.0 else 0.0
    return kendall_fks


def test_numpy_pair_order_sum_matches_the_reference(rng):
    for name, a, b in random_list_pairs(rng, 2):
        for penalty in (0.5, 0.3, -0.0, 2.0**-50):
            for normalise in (False, True):
                assert_same_bits(pair_order_sum(a, b)(penalty, normalise),
                                 ref.kendall_fks(a, b, penalty, normalise),
                                 f"{name}: {a} {b} p={penalty!r}")


def swapped_neighbours(x, rng, swaps):
    x = list(x)
    for k in rng.integers(0, len(x) - 1, size=swaps):
        x[k], x[k + 1] = x[k + 1], x[k]
    return x


# (name, builder(rng) -> (a, b)), a few hundred to a thousand distinct items
LONG_PAIRS = [
    ("identical", lambda r: (lambda x: (x, x))(r.permutation(900).tolist())),
    ("reversed", lambda r: (lambda x: (x, x[::-1]))(r.permutation(900).tolist())),
    ("disjoint", lambda r: (r.permutation(500).tolist(), (r.permutation(400) + 500).tolist())),
    ("one empty", lambda r: (r.permutation(800).tolist(), [])),
    ("b inside a", lambda r: (lambda x: (x, r.permutation(x[:300]).tolist()))(
        r.permutation(700).tolist())),
    ("overlapping", lambda r: (r.permutation(600).tolist(),
                               (r.permutation(600) + 300).tolist())),
    ("overlapping with repeats", lambda r: (r.integers(0, 500, size=700).tolist(),
                                            r.integers(200, 700, size=700).tolist())),
    ("wide ids with repeats", lambda r: (lambda pool: (
        r.choice(pool, size=600).tolist(), r.choice(pool, size=500).tolist()))(
        r.integers(INT32_MIN, INT32_MAX, size=700, endpoint=True))),
    # few discordant pairs, many case-4 pairs: tiny penalties sit on both sides
    # of the point where a partial sum could first round
    ("nearly the same order", lambda r: (lambda x: (
        [*x, *range(1000, 1300)],
        [*swapped_neighbours(x, r, 20), *range(2000, 2300)]))(r.permutation(400).tolist())),
]
LONG_PENALTIES = [0.0, -0.0, 0.5, 1.0, 0.25, 0.75, 0.3, 1 / 3, 5e-324,
                  *(2.0**-k for k in (3, 17, 26, 30, 31, 32, 33, 34, 35, 36, 37, 38, 40, 52, 60))]


@pytest.mark.parametrize("name, build", LONG_PAIRS, ids=[n for n, _ in LONG_PAIRS])
def test_kendall_fks_long_lists_against_pair_order_sum(rng, name, build):
    a, b = build(rng)
    a, b = [int(x) for x in a], [int(x) for x in b]
    expected = pair_order_sum(a, b)
    for penalty in LONG_PENALTIES:
        for normalise in (False, True):
            assert_same_bits(m.kendall_fks(i32(a), i32(b), penalty, normalise),
                             expected(penalty, normalise),
                             f"{name} p={penalty!r} normalise={normalise}")


def structured_lists(n, repeats):
    """S = 0..n-1 shared, A' = n..2n-1 only in a, B' = 2n..3n-1 only in b, laid
    out so that every count has a closed form: a ranks A' ahead of S in order,
    b ranks S reversed between two halves of B'. With repeats the earlier
    occurrences scramble the order of U but are overridden by the last ones."""
    shared, only_a = np.arange(n), np.arange(n, 2 * n)
    only_b = np.arange(2 * n, 3 * n)
    a = np.concatenate([only_a, shared])
    b = np.concatenate([only_b[: n // 2], shared[::-1], only_b[n // 2:]])
    if repeats:
        a = np.concatenate([shared[::-1], only_a[::7], a])
        b = np.concatenate([only_b[::-3], shared[::5], b])
    pairs = n * (n - 1) // 2
    ones = pairs + n * n + (n // 2) * n + n * n      # S x S, S x A', S x B', A' x B'
    return a.astype(np.int32), b.astype(np.int32), ones, 2 * pairs


@pytest.mark.parametrize("repeats", [False, True])
def test_kendall_fks_counts_beyond_32_bits(repeats):
    n = 70_000                                       # every count above 2**32
    a, b, ones, pens = structured_lists(n, repeats)
    assert min(ones - 2 * n * n, n * n, pens) > 2**32
    for penalty in (0.5, 0.0, 1.0, 0.25, 0.75):
        # Every partial sum is a multiple of 1/4 below 2**51: none rounds.
        exact = Fraction(ones) + pens * Fraction(penalty)
        total = float(exact)
        assert exact < 2**51 and Fraction(total) == exact
        assert_same_bits(m.kendall_fks(a, b, penalty, False), total, f"p={penalty!r}")
        assert_same_bits(m.kendall_fks(a, b, penalty, True),
                         total / ref.fks_max(max(len(a), len(b)), penalty))


def test_kendall_fks_long_permutations_any_penalty():
    # No case-4 pair: every cost is 0 or 1, so every penalty gives the count.
    a = np.arange(100_000, dtype=np.int32)
    ones = 100_000 * 99_999 // 2
    for penalty in (0.5, 0.3, 1 / 3, 5e-324):
        assert_same_bits(m.kendall_fks(a, a[::-1].copy(), penalty, False), float(ones))
        assert_same_bits(m.kendall_fks(a, a[::-1].copy(), penalty),
                         float(ones) / ref.fks_max(100_000, penalty))


def test_compare_top_k_long_lists():
    a, b, ones, pens = structured_lists(70_000, False)
    k = 150_000
    report = m.compare_top_k(a, b, k)
    assert_same_bits(report[2], m.kendall_fks(a[:k].copy(), b[:k].copy()))
    assert_same_bits(report[2], float(ones + pens * Fraction(1, 2)) / ref.fks_max(len(a)))
    assert report[3:5] == (1.0, 70_000)


# ---- top_k_disagreement and jaccard_distance -----------------------------------

@pytest.mark.parametrize("a, b, differ, jaccard", [
    ([], [], False, 0.0),
    ([1, 2], [2, 1], False, 0.0),
    ([1, 1, 2], [2, 1], False, 0.0),
    ([1], [], True, 1.0),
    ([], [1], True, 1.0),
    ([1, 2], [2, 3], True, 1.0 - 1 / 3),
    ([1, 2, 3], [1, 2], True, 1.0 - 2 / 3),
    ([1, 2, 2, 2], [1, 2, 3], True, 1.0 - 2 / 3),
    ([INT32_MIN, INT32_MAX], [INT32_MAX, INT32_MIN, INT32_MIN], False, 0.0),
])
def test_set_measure_cases(a, b, differ, jaccard):
    assert m.top_k_disagreement(i32(a), i32(b)) is differ
    assert_same_bits(m.jaccard_distance(i32(a), i32(b)), jaccard)


def test_set_measures_against_reference(rng):
    for name, a, b in random_list_pairs(rng, 10, max_length=60):
        assert m.top_k_disagreement(i32(a), i32(b)) is ref.top_k_disagreement(a, b), name
        assert_same_bits(m.jaccard_distance(i32(a), i32(b)), ref.jaccard_distance(a, b),
                         f"{name}: {a} {b}")


# ---- compare_top_k ---------------------------------------------------------------

NAN = math.nan
REPORT_CASES = [
    ([1, 2, 3], [1, 2, 3], 3, (3, False, 0.0, 0.0, 3, 0.0, 0)),
    ([1, 2, 3], [4, 5, 6], 0, (0, False, 0.0, NAN, 0, 0.0, 0)),
    ([], [], 5, (5, False, 0.0, NAN, 0, 0.0, 0)),
    ([1, 2], [3, 4], 10, (10, True, 1.0, NAN, 0, 1.0, 2)),
    ([5, 6, 7, 8], [8, 7, 6, 5], 100, (100, False, 6 / 22, 1.0, 4, 0.0, 0)),
    ([1, 2, 3, 4], [2, 1, 5, 6], 3, (3, True, 1 / 6, 1.0, 2, 0.5, 1)),
    ([1, 2, 3], [1, 2], 3, (3, True, 0.0, 0.0, 2, 1.0 - 2 / 3, 1)),
    ([1, 2, 3], [], 2, (2, True, 0.1, NAN, 0, 1.0, 2)),
    ([1, 2, 3], [3, 2, 1], 2, (2, True, 0.6, NAN, 1, 1.0 - 1 / 3, 1)),
    ([1, 2, 1], [1, 2, 1], 3, (3, False, 0.0, 1 / 3, 2, 0.0, 0)),
    ([1, 2, 3, 4], [4, 3, 2, 1], INT32_MAX, (INT32_MAX, False, 6 / 22, 1.0, 4, 0.0, 0)),
]
REPORT_TYPES = (int, bool, float, float, int, float, int)


def check_report(got, expected, context=""):
    assert type(got) is tuple and len(got) == 7, context
    assert tuple(type(v) for v in got) == REPORT_TYPES, context
    for g, e in zip(got, expected):
        if isinstance(e, float):
            assert_same_bits(g, e, context)
        else:
            assert g == e, context


@pytest.mark.parametrize("a, b, k, expected", REPORT_CASES)
def test_compare_top_k_cases(a, b, k, expected):
    got = m.compare_top_k(i32(a), i32(b), k)
    check_report(got, expected)
    check_report(ref.compare_top_k(a, b, k), expected)
    if math.isnan(expected[3]):
        assert float_bits(got[3]) == DEFAULT_NAN_BITS


@pytest.mark.parametrize("a, b, k, message", [
    ([1, 2, 3], [1, 2, 3], -1, "k must be non-negative"),
    ([1, 1, 2], [1, 2, 3], INT32_MIN, "k must be non-negative"),
    ([1, 1, 2], [1, 2, 3], 3, MSG_KENDALL),
    ([7, 1, 2, 2], [2, 1, 7, 9], 4, MSG_KENDALL),
])
def test_compare_top_k_errors(a, b, k, message):
    with pytest.raises(ValueError) as err:
        m.compare_top_k(i32(a), i32(b), k)
    assert str(err.value) == message


def test_compare_top_k_repeat_beyond_the_prefix_is_ignored():
    check_report(m.compare_top_k(i32([1, 2, 1]), i32([2, 1, 3]), 2),
                 (2, False, 1 / 5, 1.0, 2, 0.0, 0))


def test_compare_top_k_against_reference(rng):
    for name, a, b in random_list_pairs(rng, 8, max_length=20):
        for k in (0, 1, 2, 5, 12, 40):
            context = f"{name}: {a} {b} k={k}"
            try:
                expected = ref.compare_top_k(a, b, k)
            except ValueError as err:
                with pytest.raises(ValueError) as got:
                    m.compare_top_k(i32(a), i32(b), k)
                assert str(got.value) == str(err), context
                continue
            check_report(m.compare_top_k(i32(a), i32(b), k), expected, context)


def test_compare_top_k_reads_only_the_prefixes():
    a, b = i32([1, 2, 3, 4, 5]), i32([2, 1, 6, 6])
    kept = a.copy(), b.copy()
    assert m.compare_top_k(a, b, 2) == m.compare_top_k(a[:2].copy(), b[:2].copy(), 2)
    assert np.array_equal(a, kept[0]) and np.array_equal(b, kept[1])
