"""Every binding under arbitrary arguments, sizes at the 32-bit limits, and
failed calls on an index or a ranker.

The property tests draw the arguments of one binding at a time in every form
that the argument conversions meet: arrays of the exact dtype, read-only,
strided, reversed, broadcast and misaligned views, other dtypes (float32,
int64 values outside int32, bool, ...), array.array, memoryview and ctypes
array objects,
and arrays that no conversion accepts (0-d, 2-D, lists, None); scalars as
ints, int subclasses, NumPy scalars and objects with __index__ or __float__,
at the edges of their ranges; special floats everywhere. The outcome must be
the Python reference's: the same result bit for bit, or the same exception
with the same message; an argument that no conversion accepts gives the
binding's TypeError. A fixed profile keeps the examples the same on every
run.

Also here: sizes at the 32-bit limits, which are refused or computed exactly;
arrays at odd addresses; failed calls, which leave an index or a ranker
giving the same results as before; and allocation failures under a limited
address space (limit_sweep.py), which surface as MemoryError and leave
nothing behind.
"""

import array
import ctypes
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _tfidf_native as m
from tfidf_native.twins import compare as ref_compare
from tfidf_native.twins import reduce as twin

import limit_sweep
from support import misaligned

FUZZ = settings(derandomize=True, max_examples=150, deadline=None, database=None,
                print_blob=False,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                       HealthCheck.filter_too_much])
from support import (SANITIZED, MSG_ALGORITHM, MSG_BIJECTION, MSG_EMPTY, MSG_FINITE, MSG_INDPTR,
                     MSG_K_POSITIVE, MSG_LENGTHS, MSG_MATRIX, MSG_MISMATCH, MSG_M_NEGATIVE,
                     MSG_M_TOO_LARGE, MSG_NEGATIVE, MSG_NOT_A_MATRIX, MSG_NO_ATTR, MSG_QUERY,
                     MSG_QUERY_LENGTHS, MSG_RANK_INDEX, MSG_SCORE_COUNT, MSG_SELECTION, MSG_TAU,
                     MSG_TERM, MSG_TOO_MANY, flat, random_csr, random_query, random_values,
                     ref_boundary_margin, ref_chains, ref_cliques, ref_min_adjacent_margin_top,
                     ref_ratio, ref_sorted_desc, ref_tie_ball_interval, reference_ranking,
                     reference_scores, same_bits)

INF, NAN = math.inf, math.nan
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT32_MAX = 2**32 - 1
F64, I32, I64 = np.dtype(np.float64), np.dtype(np.int32), np.dtype(np.int64)



# ---- arguments and what the operation sees of them -----------------------------

class Refused:
    """Marks an argument that no conversion accepts."""

    def __repr__(self):
        return "REFUSED"


REFUSED = Refused()


class Arg:
    """An argument as given to the binding, and what the operation sees."""

    def __init__(self, given, seen):
        self.given = given
        self.seen = seen

    def __repr__(self):
        return f"Arg({self.given!r})"


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Indexable({self.value})"


class Floatable:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Floatable({self.value!r})"


class IntSubclass(int):
    pass


def cast(values, dtype):
    """NumPy's default cast, as the second conversion pass makes it."""
    with np.errstate(all="ignore"):
        return np.asarray(values).astype(dtype)


def readonly(values):
    a = values.copy()
    a.flags.writeable = False
    return a


def strided(values):
    buffer = np.zeros(2 * len(values) + 1, dtype=values.dtype)
    buffer[1::2] = values
    return buffer[1::2]


def reversed_view(values):
    return values[::-1].copy()[::-1]


ARRAY_TYPECODES = {F64: "d", I32: "i", I64: "q"}
WRONG_TYPECODES = {F64: "f", I32: "q", I64: "i"}
# ctypes arrays export their buffers as "<d", "<i", ... and without strides.
CTYPES = {F64: ctypes.c_double, I32: ctypes.c_int32, I64: ctypes.c_int64}
WRONG_CTYPES = {F64: ctypes.c_float, I32: ctypes.c_int64, I64: ctypes.c_int32}
# Big-endian arrays (non-native here) are converted like other dtypes.
OTHER_DTYPES = {
    F64: [np.float32, np.float16, np.int64, np.int32, np.uint8, np.bool_, ">f8", ">f4"],
    I32: [np.int64, np.int16, np.uint32, np.uint64, np.float64, np.float32, np.bool_, ">i4",
          ">i8"],
    I64: [np.int32, np.uint64, np.float64, np.int8, ">i8"],
}

# Forms that keep the elements, forms that convert them, forms refused.
KEEPING = ["exact"] * 6 + ["readonly", "strided", "reversed", "misaligned", "array.array",
                           "memoryview", "ctypes", "same values, other dtype"]
CONVERTING = ["other dtype", "broadcast"]
REFUSING = ["0-d", "2-D column", "2-D row", "list", "None", "wrong array.array", "wrong ctypes",
            "2-D ctypes", "complex"]


@st.composite
def array_arg(draw, values, dtype, refuse=False):
    """`values` (already of `dtype`) in one of the accepted forms, or in a
    refused one."""
    values = np.ascontiguousarray(values, dtype=dtype)
    form = draw(st.sampled_from(REFUSING if refuse else KEEPING * 3 + CONVERTING))
    if form == "exact":
        return Arg(values.copy(), values)
    if form == "readonly":
        return Arg(readonly(values), values)
    if form == "strided":
        return Arg(strided(values), values)
    if form == "reversed":
        return Arg(reversed_view(values), values)
    if form == "misaligned":
        return Arg(misaligned(values), values)
    if form == "array.array":
        return Arg(array.array(ARRAY_TYPECODES[dtype], values.tolist()), values)
    if form == "memoryview":
        return Arg(memoryview(array.array(ARRAY_TYPECODES[dtype], values.tolist())), values)
    if form == "ctypes":
        return Arg((CTYPES[dtype] * len(values))(*values.tolist()), values)
    if form == "same values, other dtype":
        if dtype == F64:
            return Arg(np.asfortranarray(values), values)
        if dtype == I32:
            # int64 values outside int32 that wrap back to the same values
            shift = draw(st.sampled_from([2**32, -(2**32), 2**40, -(2**62)]))
            return Arg(values.astype(np.int64) + shift, values)
        return Arg(values.astype(np.float64) if np.all(np.abs(values) < 2**53) else values,
                   values)
    if form == "other dtype":
        source = cast(values, draw(st.sampled_from(OTHER_DTYPES[dtype])))
        return Arg(source, cast(source, dtype))
    if form == "broadcast":
        if len(values) == 0:
            return Arg(values.copy(), values)
        source = np.broadcast_to(values[:1], (len(values),))
        return Arg(source, np.ascontiguousarray(source))
    if form == "0-d":
        return Arg(np.array(values[0] if len(values) else 0, dtype=dtype), REFUSED)
    if form == "2-D column":
        return Arg(values.reshape(-1, 1), REFUSED)
    if form == "2-D row":
        return Arg(values.reshape(1, -1), REFUSED)
    if form == "list":
        return Arg(values.tolist(), REFUSED)
    if form == "None":
        return Arg(None, REFUSED)
    if form == "wrong array.array":
        return Arg(array.array(WRONG_TYPECODES[dtype], [0] * len(values)), REFUSED)
    if form == "wrong ctypes":
        return Arg((WRONG_CTYPES[dtype] * len(values))(), REFUSED)
    if form == "2-D ctypes":
        return Arg((CTYPES[dtype] * max(len(values), 1) * 1)(), REFUSED)
    assert form == "complex"
    return Arg(values.astype(np.complex128), REFUSED)


@st.composite
def int32_arg(draw, value, refuse=False):
    """`value` as one of the objects an int32 argument takes, or refused: a
    float, a string, None, or a value outside the int32 range."""
    if refuse:
        form = draw(st.sampled_from(["float", "str", "None", "2^31", "-2^31-1", "shifted"]))
        return Arg({"float": float(value), "str": str(value), "None": None, "2^31": 2**31,
                    "-2^31-1": -(2**31) - 1, "shifted": IntSubclass(value + 2**32)}[form],
                   REFUSED)
    forms = ["int"] * 8 + ["int subclass", "numpy", "indexable"]
    if value in (0, 1):
        forms.append("bool")
    form = draw(st.sampled_from(forms))
    given = {"int": value, "int subclass": IntSubclass(value), "numpy": np.int64(value),
             "indexable": Indexable(value), "bool": bool(value)}[form]
    return Arg(given, value)


@st.composite
def uint32_arg(draw, value, refuse=False):
    if refuse:
        form = draw(st.sampled_from(["float", "-1", "2^32", "None"]))
        return Arg({"float": float(value), "-1": -1, "2^32": 2**32, "None": None}[form],
                   REFUSED)
    forms = ["int"] * 6 + ["numpy", "indexable"] + (["bool"] if value in (0, 1) else [])
    form = draw(st.sampled_from(forms))
    given = {"int": value, "numpy": np.uint32(value), "indexable": Indexable(value),
             "bool": bool(value)}[form]
    return Arg(given, value)


@st.composite
def float_arg(draw, value, refuse=False):
    if refuse:
        form = draw(st.sampled_from(["str", "None", "huge int"]))
        return Arg({"str": str(value), "None": None, "huge int": 2**1100}[form], REFUSED)
    forms = ["float"] * 8 + ["numpy", "floatable", "float32"]
    if math.isfinite(value) and value == int(value):
        forms.append("int")
    if value in (0.0, 1.0):
        forms.append("bool")
    form = draw(st.sampled_from(forms))
    if form == "float32":
        with np.errstate(all="ignore"):
            given = np.float32(value)
        return Arg(given, float(given))
    given = {"float": value, "numpy": np.float64(value), "floatable": Floatable(value),
             "int": int(value) if form == "int" else None, "bool": bool(value)}[form]
    return Arg(given, float(given))


@st.composite
def bool_arg(draw, value, refuse=False):
    if refuse:
        form = draw(st.sampled_from(["int", "numpy", "None"]))
        return Arg({"int": int(value), "numpy": np.bool_(value), "None": None}[form], REFUSED)
    return Arg(value, value)


KINDS = {"array": array_arg, "int32": int32_arg, "uint32": uint32_arg, "float": float_arg,
         "bool": bool_arg}


@st.composite
def arguments(draw, *wanted):
    """The arguments of one call, each wanted one (kind, value[, dtype]) given in a
    form that the conversions accept; now and then one of them in a form that
    none accepts."""
    refuse = draw(st.sampled_from(range(10))) == 9
    refuse_at = draw(st.integers(0, len(wanted) - 1)) if refuse else -1
    return [draw(KINDS[kind](*details, refuse=i == refuse_at))
            for i, (kind, *details) in enumerate(wanted)]


# ---- drawing the intended values ----------------------------------------------

seeds = st.integers(0, 2**32 - 1)
INT32_EDGES = [INT32_MIN, INT32_MIN + 1, -2, -1, 0, 1, 2, INT32_MAX - 1, INT32_MAX]
POLICY_CODES = [0, 1, 2, 3] * 6 + [-1, 4, INT32_MIN, INT32_MAX]
SELECTIONS = [0, 1, 2, 3, 4] * 3 + [5, -1, INT32_MAX, INT32_MIN]
TAUS = [0.0, -0.0, 0.25, 0.5, 1.0, 1e-300, 5e-324, 1e300, INF, -1.0, -5e-324, NAN, -INF]
PENALTIES = [0.5] * 10 + [0.0, -0.0, 1.0, 0.25, 0.1, 5e-324, 1.0 - 2**-53, 1.0 + 2**-52,
                         -0.1, 1.5, NAN, INF, -INF]
LENGTHS = [0, 1, 2, 3, 4, 5, 7, 9, 12, 17]
LONG_LENGTHS = [127, 128, 129, 255, 256, 300]
HARD_FLOATS = np.array([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-160, -1e-160,
                        1e16, -1e16, 1.0, -1.0, 0.5, 1e308, -1e308, 1.7976931348623157e308])
NON_FINITE = np.array([INF, -INF, NAN])


@st.composite
def lengths(draw, long=True):
    return draw(st.sampled_from(LENGTHS * 3 + (LONG_LENGTHS if long else [])))


@st.composite
def float_values(draw, n=None, non_finite_rate=0.15):
    """n float64 values with ties, signed zeros, subnormals, cancellation and,
    now and then, infinities and NaN."""
    n = draw(lengths()) if n is None else n
    rng = np.random.default_rng(draw(seeds))
    hard_rate = draw(st.sampled_from([0.0, 0.0, 0.1, 0.5]))
    v = random_values(rng, n)
    hard = rng.random(n) < hard_rate
    v[hard] = rng.choice(HARD_FLOATS, int(hard.sum()))
    if n and draw(st.floats(0, 1)) < non_finite_rate:
        v[rng.integers(0, n)] = rng.choice(NON_FINITE)
    return v


@st.composite
def int32_items(draw, n=None, long=True):
    """n int32 item identifiers: from a small range (repeats), a wide one, or
    the edges of the int32 range."""
    n = draw(lengths(long)) if n is None else n
    rng = np.random.default_rng(draw(seeds))
    kind = draw(st.sampled_from(["small", "small", "permutation", "wide", "edges"]))
    if kind == "small":
        v = rng.integers(-3, 8, n)
    elif kind == "permutation":
        v = rng.permutation(n)
    elif kind == "wide":
        v = rng.integers(INT32_MIN, INT32_MAX, n, endpoint=True)
    else:
        v = rng.choice([INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX], n)
    return v.astype(np.int32)


# ---- calling and comparing ----------------------------------------------------

@st.composite
def calls(draw, names, args):
    """The binding's arguments, the first few positional, the rest by keyword."""
    n_positional = draw(st.integers(0, len(args)))
    positional = [a.given for a in args[:n_positional]]
    keywords = {name: a.given for name, a in zip(names[n_positional:], args[n_positional:])}
    return positional, keywords


def refused(args):
    return any(a.seen is REFUSED for a in args)


def outcome(fn, *args, **kwargs):
    try:
        return "result", fn(*args, **kwargs)
    except (ValueError, IndexError) as exc:
        return type(exc), str(exc)


def assert_same_result(actual, expected, context=""):
    if isinstance(expected, np.ndarray):
        assert isinstance(actual, np.ndarray), context
        assert actual.dtype == expected.dtype and actual.shape == expected.shape, context
        assert actual.flags.c_contiguous and actual.flags.writeable, context
        if expected.dtype == F64:
            bits_a, bits_e = actual.view(np.uint64), expected.view(np.uint64)
            nan_both = np.isnan(actual) & np.isnan(expected)
            assert np.all((bits_a == bits_e) | nan_both), (context, actual, expected)
        else:
            assert np.array_equal(actual, expected), (context, actual, expected)
    elif isinstance(expected, tuple):
        assert type(actual) is tuple and len(actual) == len(expected), (context, actual)
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_same_result(a, e, f"{context}[{i}]")
    elif isinstance(expected, float):
        assert type(actual) is float and same_bits(actual, expected), (context, actual, expected)
    else:
        assert type(actual) is type(expected) and actual == expected, (context, actual, expected)


def check_call(fn, names, args, call, reference, context="", construction=False):
    """Calls the binding and checks it against the reference, which gets what
    the operation sees (for a construction, only whether and how it fails).
    Returns the binding's result, or None if it raised."""
    positional, keywords = call
    # The second pass converts with NumPy's unchecked cast, which may warn
    # (an int32 value beyond float32's range cast back, say); that is its
    # documented behaviour, not a fault.
    with np.errstate(all="ignore"):
        return called(fn, args, positional, keywords, reference, context, construction)


def called(fn, args, positional, keywords, reference, context, construction):
    if refused(args):
        event(f"{context or fn.__name__}: TypeError")
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fn(*positional, **keywords)
        return None
    expected = outcome(reference, *(a.seen for a in args))
    event(f"{context or fn.__name__}: " + ("ok" if expected[0] == "result" else expected[1][:30]))
    if expected[0] == "result":
        actual = fn(*positional, **keywords)
        if not construction:
            assert_same_result(actual, expected[1], context)
        return actual
    kind, message = expected
    with pytest.raises((ValueError, IndexError)) as err:
        fn(*positional, **keywords)
    assert type(err.value) is kind and str(err.value) == message, (context, err.value)
    return None


def raises(kind, message):
    """The exception with exactly this message."""
    return pytest.raises(kind, match=f"^{re.escape(message)}$")


def f64_array(values):
    return np.asarray(values, dtype=np.float64)


def i32_array(values):
    return np.asarray(values, dtype=np.int32)


# ---- references with their checks in order ----------------------------------

def ref_reduce_sum(values, policy):
    return twin.reduce_sum(values.tolist(), policy)


def ref_dot(a_indices, a_values, b_indices, b_values, dim, policy):
    return twin.dot(a_indices.tolist(), a_values.tolist(), b_indices.tolist(),
                    b_values.tolist(), dim, policy)


def ref_l2_norm(indices, values, dim, policy):
    return twin.l2_norm(indices.tolist(), values.tolist(), dim, policy)


FP_MESSAGES = [
    (4, "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)"),
    (16, "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)"),
    (32, "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)"),
    (2, "the compiler is reassociating floating-point sums"),
    (1, "constants are folded at extended precision"),
    (8, "the rounding mode is not round-to-nearest-even"),
]


def ref_fp_describe(flags):
    if flags == 0:
        return "ok"
    for bit, message in FP_MESSAGES:
        if flags & bit:
            return message
    return "unknown floating-point environment failure"


class RefIndex:
    """The index by its definition, with the constructor's checks in order."""

    def __init__(self, indptr, indices, values, n_docs, n_terms, reduction):
        twin.check_reduction_policy(reduction)
        if n_docs < 0 or n_terms < 0:
            raise ValueError(MSG_NEGATIVE)
        if len(indptr) != n_docs + 1:
            raise ValueError(MSG_INDPTR)
        if len(indices) != len(values):
            raise ValueError(MSG_LENGTHS)
        ptr = indptr.tolist()
        if ptr[0] != 0 or ptr[n_docs] != len(values):
            raise ValueError(MSG_MATRIX)
        if any(ptr[r] > ptr[r + 1] for r in range(n_docs)):
            raise ValueError(MSG_MATRIX)
        cols = indices.tolist()
        for r in range(n_docs):
            row = cols[ptr[r]:ptr[r + 1]]
            if any(not 0 <= c < n_terms for c in row) or any(
                    a >= b for a, b in zip(row, row[1:])):
                raise ValueError(MSG_MATRIX)
        self.indptr, self.indices, self.values = indptr, indices, values
        self.n_docs, self.n_terms, self.policy = n_docs, n_terms, reduction
        self.norms = f64_array([twin.sparse_norm(reduction, values[ptr[d]:ptr[d + 1]].tolist())
                                for d in range(n_docs)])
        self.df = np.bincount(indices, minlength=n_terms) if n_terms else np.zeros(0, int)

    def df_of(self, term):
        if not 0 <= term < self.n_terms:
            raise IndexError(MSG_TERM)
        return int(self.df[term])

    def score(self, q_indices, q_values, algorithm):
        if len(q_indices) != len(q_values):
            raise ValueError(MSG_QUERY_LENGTHS)
        q = q_indices.tolist()
        if any(not 0 <= t < self.n_terms for t in q) or any(a >= b for a, b in zip(q, q[1:])):
            raise ValueError(MSG_QUERY)
        if algorithm not in (0, 1):
            raise ValueError(MSG_ALGORITHM)
        taat, daat = reference_scores(self.indptr, self.indices, self.values, self.policy,
                                      q_indices, q_values)
        return f64_array(daat if algorithm == 1 else taat)


class RefRanker:
    """The ranker by its definition, with the checks in order."""

    def __init__(self, ranks, id_ranks, priority, n_attrs):
        n = len(id_ranks)
        if n == 0:
            raise ValueError(MSG_EMPTY)
        if n_attrs < 0:
            raise ValueError(MSG_NOT_A_MATRIX)
        if n_attrs > 0:
            if len(ranks) % n_attrs:
                raise ValueError(MSG_NOT_A_MATRIX)
            if len(ranks) != n * n_attrs:
                raise ValueError(MSG_MISMATCH)
        if len(priority) > 4:
            raise ValueError(MSG_TOO_MANY)
        if sorted(id_ranks.tolist()) != list(range(n)):
            raise ValueError(MSG_BIJECTION)
        if any(not 0 <= p < n_attrs for p in priority.tolist()):
            raise ValueError(MSG_NO_ATTR)
        self.n = n
        self.matrix = ranks.reshape(n_attrs, n) if n_attrs else np.zeros((0, n), np.int32)
        self.id_ranks, self.priority = id_ranks, priority.tolist()

    def check_scores(self, scores):
        if len(scores) != self.n:
            raise ValueError(MSG_SCORE_COUNT)
        if not np.all(np.isfinite(scores)):
            raise ValueError(MSG_FINITE)

    def ranking(self, scores):
        return i32_array(reference_ranking(self.matrix, self.id_ranks, self.priority, scores))

    def rank(self, scores, selection):
        self.check_scores(scores)
        if selection not in range(5):
            raise ValueError(MSG_SELECTION)
        return self.ranking(scores)

    def top_k(self, scores, k, selection):
        self.check_scores(scores)
        if k < 0:
            raise ValueError(MSG_M_NEGATIVE)
        if k > self.n:
            raise ValueError(MSG_M_TOO_LARGE)
        if selection not in range(5):
            raise ValueError(MSG_SELECTION)
        return self.ranking(scores)[:k]


def finite_or_raise(scores):
    if not np.all(np.isfinite(scores)):
        raise ValueError(MSG_FINITE)
    return scores.tolist()


def tau_or_raise(tau):
    if not tau >= 0.0:
        raise ValueError(MSG_TAU)


def ref_sorted_scores_desc(scores):
    return f64_array(ref_sorted_desc(finite_or_raise(scores)))


def ref_margin(measure):
    def reference(sorted_scores, k):
        if k <= 0:
            raise ValueError(MSG_K_POSITIVE)
        return tuple(measure(finite_or_raise(sorted_scores), k))
    return reference


def ref_tie_ball(sorted_scores, j, tau):
    if not 0 <= j < len(sorted_scores):
        raise IndexError(MSG_RANK_INDEX)
    tau_or_raise(tau)
    return tuple(ref_tie_ball_interval(finite_or_raise(sorted_scores), j, tau))


def ref_intervals(intervals):
    def reference(sorted_scores, tau):
        tau_or_raise(tau)
        return i32_array(flat(intervals(finite_or_raise(sorted_scores), tau)))
    return reference


def ref_chain_inflation_ratio(sorted_scores, tau):
    tau_or_raise(tau)
    return ref_ratio(finite_or_raise(sorted_scores), tau)


def ref_inversion_count(sequence):
    s = sequence.astype(np.int64)
    return int(np.sum(np.triu(s[:, None] > s[None, :], 1))) if len(s) else 0


def on_lists(reference):
    """The reference applied to Python lists of the int32 arguments."""
    def call(*args):
        return reference(*(a.tolist() if isinstance(a, np.ndarray) else a for a in args))
    return call


# ---- property tests, one binding (or one class) at a time ---------------------

@FUZZ
@given(st.data())
def test_reduce_sum(data):
    values = data.draw(float_values(non_finite_rate=0.3))
    policy = data.draw(st.sampled_from(POLICY_CODES))
    args = data.draw(arguments(("array", values, F64), ("int32", policy)))
    check_call(m.reduce_sum, ["values", "policy"], args,
               data.draw(calls(["values", "policy"], args)), ref_reduce_sum)


@st.composite
def sparse_vector(draw, n_terms=12):
    """(indices, values): mostly strictly ascending; sometimes unsorted,
    repeated, negative or with a values array of another length."""
    rng = np.random.default_rng(draw(seeds))
    n = draw(st.sampled_from([0, 1, 2, 3, 5, 8, 12, 130]))
    kind = draw(st.sampled_from(["canonical"] * 4 + ["unsorted", "repeated", "edges",
                                                     "short values", "long values"]))
    if kind == "canonical":
        indices = np.sort(rng.choice(max(n_terms, n), size=n, replace=False))
    elif kind == "unsorted":
        indices = rng.integers(-2, n_terms, n)
    elif kind == "repeated":
        indices = np.sort(rng.integers(0, 3, n))
    elif kind == "edges":
        indices = np.sort(rng.choice([INT32_MIN, -1, 0, 1, INT32_MAX], n))
    else:
        indices = np.sort(rng.choice(max(n_terms, n), size=n, replace=False))
    values = draw(float_values(n=n, non_finite_rate=0.1))
    if kind == "short values" and n:
        values = values[:-1]
    elif kind == "long values":
        values = np.append(values, 1.0)
    return indices.astype(np.int32), values


@FUZZ
@given(st.data())
def test_dot(data):
    a_indices, a_values = data.draw(sparse_vector())
    b_indices, b_values = data.draw(sparse_vector())
    dim = data.draw(st.sampled_from([12, 0, -5] + INT32_EDGES))
    policy = data.draw(st.sampled_from(POLICY_CODES))
    names = ["a_indices", "a_values", "b_indices", "b_values", "dim", "policy"]
    args = data.draw(arguments(("array", a_indices, I32), ("array", a_values, F64),
            ("array", b_indices, I32), ("array", b_values, F64),
            ("int32", dim), ("int32", policy)))
    check_call(m.dot, names, args, data.draw(calls(names, args)), ref_dot)


@FUZZ
@given(st.data())
def test_l2_norm(data):
    indices, values = data.draw(sparse_vector())
    dim = data.draw(st.sampled_from([12, 0] + INT32_EDGES))
    policy = data.draw(st.sampled_from(POLICY_CODES))
    names = ["indices", "values", "dim", "policy"]
    args = data.draw(arguments(("array", indices, I32), ("array", values, F64),
            ("int32", dim), ("int32", policy)))
    check_call(m.l2_norm, names, args, data.draw(calls(names, args)), ref_l2_norm)


@FUZZ
@given(st.data())
def test_environment_functions(data):
    flags = data.draw(st.one_of(st.sampled_from([0, 1, 2, 3, 4, 8, 12, 16, 32, 48, 63, 64, 65,
                                                 UINT32_MAX, UINT32_MAX - 63]),
                                st.integers(0, UINT32_MAX)))
    args = data.draw(arguments(("uint32", flags)))
    check_call(m.fp_describe, ["flags"], args, data.draw(calls(["flags"], args)),
               ref_fp_describe)
    assert m.fp_selftest() == 0
    assert m.fp_restore_subnormals() is False
    info = m.build_info()
    assert info == m.build_info() and info["version"] == m.__version__


@pytest.mark.parametrize("fn", [m.build_info, m.fp_selftest, m.fp_restore_subnormals])
@pytest.mark.parametrize("args, kwargs", [((0,), {}), ((), {"flags": 0}), ((None,), {})])
def test_functions_without_arguments_refuse_any(fn, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(*args, **kwargs)


# -- NativeIndex --------------------------------------------------------------

CSR_FAULTS = ["n_docs huge", "n_docs negative", "n_terms negative", "n_docs off by one",
              "values short", "values long", "first offset", "last offset", "decreasing offsets",
              "huge offset", "negative offset", "column out of range", "repeated column",
              "descending columns"]


@st.composite
def csr_case(draw, large=False):
    """(indptr, indices, values, n_docs, n_terms): a canonical matrix, or one
    with a single fault. Large ones have rows of more than one pairwise block."""
    rng = np.random.default_rng(draw(seeds))
    if large:
        n_docs, n_terms = draw(st.sampled_from([20, 40])), draw(st.sampled_from([150, 300]))
        indptr, indices, _, _ = random_csr(rng, n_docs, n_terms, max_row=40, long_rows=8)
    else:
        n_docs = draw(st.sampled_from([0, 1, 2, 3, 5, 8, 13]))
        n_terms = draw(st.sampled_from([0, 1, 2, 4, 7, 16]))
        indptr, indices, _, _ = random_csr(rng, n_docs, n_terms, max_row=min(n_terms, 6))
    values = draw(float_values(n=len(indices), non_finite_rate=0.1))
    indptr, indices = indptr.copy(), indices.copy()
    fault = draw(st.sampled_from([None] * 20 + CSR_FAULTS))
    nnz = len(indices)
    if fault == "n_docs huge":
        n_docs = draw(st.sampled_from([INT32_MAX, INT32_MAX - 1, 2**30]))
    elif fault == "n_docs negative":
        n_docs = draw(st.sampled_from([-1, INT32_MIN]))
    elif fault == "n_terms negative":
        n_terms = draw(st.sampled_from([-1, INT32_MIN]))
    elif fault == "n_docs off by one":
        n_docs += draw(st.sampled_from([-1, 1]))
    elif fault == "values short" and nnz:
        values = values[:-1]
    elif fault == "values long":
        values = np.append(values, 1.0)
    elif fault == "first offset":
        indptr[0] = draw(st.sampled_from([1, -1, 2**40]))
    elif fault == "last offset":
        indptr[-1] += draw(st.sampled_from([1, -1, 2**32]))
    elif fault == "decreasing offsets" and n_docs >= 2:
        r = int(rng.integers(1, n_docs))
        indptr[r] = indptr[r + 1] + 1
    elif fault == "huge offset" and n_docs >= 2:
        indptr[1] = draw(st.sampled_from([2**62, 2**63 - 1, 2**31, 2**32]))
    elif fault == "negative offset" and n_docs >= 1:
        indptr[1 if n_docs >= 2 else 0] = draw(st.sampled_from([-1, -(2**63)]))
    elif fault == "column out of range" and nnz:
        indices[rng.integers(0, nnz)] = draw(st.sampled_from(
            [n_terms, -1, INT32_MAX, INT32_MIN]))
    elif fault in ("repeated column", "descending columns"):
        long_rows = [d for d in range(n_docs) if indptr[d + 1] - indptr[d] >= 2]
        if long_rows:
            k = int(indptr[long_rows[0]])
            if fault == "repeated column":
                indices[k + 1] = indices[k]
            else:
                indices[k], indices[k + 1] = indices[k + 1], indices[k]
    return indptr, indices, values, n_docs, n_terms


@st.composite
def query_case(draw, n_terms):
    """(q_indices, q_values): canonical, or with one fault."""
    rng = np.random.default_rng(draw(seeds))
    size = draw(st.sampled_from([128, 140, 127, 16, 0] if n_terms > 100 else [0, 1, 2, 3, 5, 16]))
    q_indices, _ = random_query(rng, max(n_terms, 1), size)
    q_indices = q_indices.copy()
    if n_terms == 0:
        q_indices = q_indices[:0]
    q_values = draw(float_values(n=len(q_indices), non_finite_rate=0.1))
    fault = draw(st.sampled_from([None] * 5 + ["lengths", "out of range", "repeated",
                                               "descending", "negative"]))
    n = len(q_indices)
    if fault == "lengths":
        q_values = np.append(q_values, 0.5)
    elif fault == "out of range":
        q_indices = np.append(q_indices, draw(st.sampled_from([n_terms, INT32_MAX])))
        q_values = np.append(q_values, 1.0)
    elif fault == "repeated" and n:
        q_indices = np.append(q_indices, q_indices[-1])
        q_values = np.append(q_values, 1.0)
    elif fault == "descending" and n >= 2:
        q_indices = q_indices[::-1].copy()
    elif fault == "negative":
        q_indices = np.append(draw(st.sampled_from([-1, INT32_MIN])), q_indices)
        q_values = np.append(1.0, q_values)
    return q_indices.astype(np.int32), q_values


INDEX_NAMES = ["indptr", "indices", "values", "n_docs", "n_terms", "reduction"]


@FUZZ
@given(st.data(), st.sampled_from([False, False, True]))
def test_native_index(data, large):
    indptr, indices, values, n_docs, n_terms = data.draw(csr_case(large))
    event("large corpus" if large else "small corpus")
    reduction = data.draw(st.sampled_from(POLICY_CODES))
    args = data.draw(arguments(("array", indptr, I64), ("array", indices, I32),
            ("array", values, F64), ("int32", n_docs),
            ("int32", n_terms), ("int32", reduction)))
    index = check_call(m.NativeIndex, INDEX_NAMES, args, data.draw(calls(INDEX_NAMES, args)),
                       RefIndex, "construction", construction=True)
    if index is None:
        return
    ref = RefIndex(*(a.seen for a in args))
    assert_same_result(index.n_documents, ref.n_docs)
    assert_same_result(index.n_features, ref.n_terms)
    assert_same_result(index.nnz, len(ref.values))
    assert_same_result(index.reduction, ref.policy)
    assert_same_result(index.norms, ref.norms, "norms")

    # A query that scores, before and after every call below: the failed
    # calls and the other queries leave the index giving the same bits.
    probe = random_query(np.random.default_rng(n_terms), n_terms, 3)
    before = [index.score(*probe, algorithm) for algorithm in (0, 1)]
    for algorithm, scores in zip((0, 1), before):
        assert_same_result(scores, ref.score(*probe, algorithm), f"probe {algorithm}")

    for term in data.draw(st.lists(st.sampled_from(
            [-1, 0, n_terms - 1, n_terms, n_terms // 2] + INT32_EDGES), max_size=4)):
        [arg] = data.draw(arguments(("int32", term)))
        check_call(index.df, ["term"], [arg], data.draw(calls(["term"], [arg])), ref.df_of,
                   f"df({term})")
    for _ in range(data.draw(st.integers(1, 4))):
        q_indices, q_values = data.draw(query_case(n_terms))
        event("query of a block or more" if len(q_indices) >= 128 else "short query")
        algorithm = data.draw(st.sampled_from([0, 1] * 5 + [2, -1, INT32_MAX, INT32_MIN]))
        names = ["q_indices", "q_values", "algorithm"]
        args = data.draw(arguments(("array", q_indices, I32), ("array", q_values, F64),
                ("int32", algorithm)))
        check_call(index.score, names, args, data.draw(calls(names, args)), ref.score,
                   "score")
    after = [index.score(*probe, algorithm) for algorithm in (0, 1)]
    for b, a in zip(before, after):
        assert_same_result(a, b, "probe again")


# -- NativeRanker -------------------------------------------------------------

@st.composite
def ranker_case(draw):
    """(ranks, id_ranks, priority, n_attrs): valid, or with one fault."""
    rng = np.random.default_rng(draw(seeds))
    n = draw(st.sampled_from([1, 1, 2, 3, 4, 6, 9, 40]))
    n_attrs = draw(st.sampled_from([0, 1, 2, 3, 5]))
    ranks = rng.integers(-2, 4, n * n_attrs)
    if draw(st.booleans()):
        ranks = rng.choice([INT32_MIN, -1, 0, 1, INT32_MAX], n * n_attrs)
    id_ranks = rng.permutation(n)
    priority = rng.integers(0, max(n_attrs, 1), draw(st.integers(0, min(n_attrs, 4))))
    if n_attrs and draw(st.booleans()):
        priority = np.full(len(priority), n_attrs - 1)  # repeats are allowed
    fault = draw(st.sampled_from([None] * 8 + [
        "empty", "n_attrs negative", "not a multiple", "does not match", "wrapping product",
        "five priorities", "duplicate id", "id out of range", "negative id", "no attribute"]))
    if fault == "empty":
        id_ranks = id_ranks[:0]
    elif fault == "n_attrs negative":
        n_attrs = draw(st.sampled_from([-1, INT32_MIN]))
    elif fault == "not a multiple" and n_attrs > 1:
        ranks = ranks[:-1]
    elif fault == "does not match" and n_attrs:
        ranks = np.append(ranks, ranks[:n_attrs])
    elif fault == "wrapping product":
        # n_attrs * n over 2^32: a 32-bit product would wrap
        n_attrs = draw(st.sampled_from([min(2**32 // n + 1, INT32_MAX), INT32_MAX, 2**30]))
    elif fault == "five priorities":
        priority = np.zeros(5, np.int64)
    elif fault == "duplicate id" and n >= 2:
        id_ranks[0] = id_ranks[1]
    elif fault == "id out of range":
        id_ranks[-1] = draw(st.sampled_from([n, INT32_MAX]))
    elif fault == "negative id":
        id_ranks[0] = draw(st.sampled_from([-1, INT32_MIN]))
    elif fault == "no attribute":
        priority = np.append(priority, draw(st.sampled_from([n_attrs, -1, INT32_MAX])))[-4:]
    return ranks.astype(np.int32), id_ranks.astype(np.int32), priority.astype(np.int32), n_attrs


@st.composite
def score_case(draw, n):
    """Scores for n documents: with ties, signed zeros and near ties; now and
    then one too few or too many, or not finite."""
    rng = np.random.default_rng(draw(seeds))
    kind = draw(st.sampled_from(["ties", "ties", "normal", "zeros", "near ties"]))
    if kind == "ties":
        scores = rng.integers(0, 3, n) * 0.5
    elif kind == "normal":
        scores = rng.standard_normal(n)
    elif kind == "zeros":
        scores = rng.choice([0.0, -0.0, 5e-324, -5e-324], n)
    else:
        scores = np.nextafter(1.0, rng.choice([0.0, 2.0], n)) * rng.choice([1.0, 1.0, -1.0], n)
    fault = draw(st.sampled_from([None] * 6 + ["short", "long", "nan", "inf"]))
    if fault == "short":
        scores = scores[:-1]
    elif fault == "long":
        scores = np.append(scores, 0.0)
    elif fault in ("nan", "inf"):
        scores[rng.integers(0, n)] = NAN if fault == "nan" else -INF
    return scores


RANKER_NAMES = ["ranks", "id_ranks", "priority", "n_attrs"]


@FUZZ
@given(st.data())
def test_native_ranker(data):
    ranks, id_ranks, priority, n_attrs = data.draw(ranker_case())
    args = data.draw(arguments(("array", ranks, I32), ("array", id_ranks, I32),
            ("array", priority, I32), ("int32", n_attrs)))
    ranker = check_call(m.NativeRanker, RANKER_NAMES, args,
                        data.draw(calls(RANKER_NAMES, args)), RefRanker, "construction",
                        construction=True)
    if ranker is None:
        return
    ref = RefRanker(*(a.seen for a in args))
    n = ref.n
    assert_same_result(ranker.n_documents, n)

    probe = np.linspace(1.0, 0.0, n) // 0.25   # ties for the tie-break key to decide
    before = ranker.rank(probe)
    assert_same_result(before, ref.ranking(probe), "probe")
    for _ in range(data.draw(st.integers(1, 3))):
        scores = data.draw(score_case(n))
        selection = data.draw(st.sampled_from(SELECTIONS))
        names = ["scores", "selection"]
        args = data.draw(arguments(("array", scores, F64), ("int32", selection)))
        check_call(ranker.rank, names, args, data.draw(calls(names, args)), ref.rank, "rank")
        k = data.draw(st.sampled_from([0, 1, n // 2, n - 1, n] * 2 + [n + 1, -1] + INT32_EDGES))
        names = ["scores", "m", "selection"]
        args = data.draw(arguments(("array", scores, F64), ("int32", k), ("int32", selection)))
        check_call(ranker.top_k, names, args, data.draw(calls(names, args)), ref.top_k,
                   "top_k")
    assert_same_result(ranker.rank(probe), before, "probe again")


# -- score-gap stability ------------------------------------------------------

@st.composite
def score_list(draw):
    """A score list: mostly descending (with ties), sometimes in any order."""
    scores = draw(float_values(non_finite_rate=0.1))
    if draw(st.sampled_from([True, True, True, False])) and np.all(np.isfinite(scores)):
        scores = f64_array(ref_sorted_desc(scores.tolist()))
    return scores


@FUZZ
@given(st.data())
def test_sorted_scores_desc(data):
    scores = data.draw(float_values(n=data.draw(st.sampled_from(LENGTHS + [2048, 3000])),
                                    non_finite_rate=0.2))
    if data.draw(st.booleans()):
        with np.errstate(all="ignore"):
            scores = np.round(scores, 1)  # many ties
    args = data.draw(arguments(("array", scores, F64)))
    check_call(m.sorted_scores_desc, ["scores"], args, data.draw(calls(["scores"], args)),
               ref_sorted_scores_desc)


@FUZZ
@given(st.data(), st.sampled_from([
    (m.boundary_margin, ref_margin(ref_boundary_margin)),
    (m.min_adjacent_margin_top, ref_margin(ref_min_adjacent_margin_top))]))
def test_margins(data, measure):
    fn, reference = measure
    scores = data.draw(score_list())
    k = data.draw(st.sampled_from([1, 2, 3, len(scores), len(scores) + 1] + INT32_EDGES))
    names = ["sorted_scores", "k"]
    args = data.draw(arguments(("array", scores, F64), ("int32", k)))
    check_call(fn, names, args, data.draw(calls(names, args)), reference)


@FUZZ
@given(st.data())
def test_tie_ball_interval(data):
    scores = data.draw(score_list())
    n = len(scores)
    j = data.draw(st.sampled_from([0, 1, n // 2, n - 1] * 4 + [n] + INT32_EDGES))
    tau = data.draw(st.sampled_from(TAUS))
    names = ["sorted_scores", "j", "tau"]
    args = data.draw(arguments(("array", scores, F64), ("int32", j),
            ("float", tau)))
    check_call(m.tie_ball_interval, names, args, data.draw(calls(names, args)), ref_tie_ball)


@FUZZ
@given(st.data(), st.sampled_from([
    (m.tie_chains, ref_intervals(ref_chains)),
    (m.tie_cliques, ref_intervals(ref_cliques)),
    (m.chain_inflation_ratio, ref_chain_inflation_ratio)]))
def test_tie_structures(data, measure):
    fn, reference = measure
    scores = data.draw(score_list())
    tau = data.draw(st.sampled_from(TAUS))
    names = ["sorted_scores", "tau"]
    args = data.draw(arguments(("array", scores, F64), ("float", tau)))
    check_call(fn, names, args, data.draw(calls(names, args)), reference)


# -- ranking comparison -------------------------------------------------------

@FUZZ
@given(st.data())
def test_inversion_count(data):
    sequence = data.draw(int32_items(n=data.draw(st.sampled_from(LENGTHS + [64, 300]))))
    args = data.draw(arguments(("array", sequence, I32)))
    check_call(m.inversion_count, ["sequence"], args, data.draw(calls(["sequence"], args)),
               ref_inversion_count)


@st.composite
def two_lists(draw, long=False):
    """Two lists of items: a permutation of the other, sharing some items, or
    unrelated. Long lists only where the reference is fast enough."""
    a = draw(int32_items(long=long))
    kind = draw(st.sampled_from(["permuted", "permuted", "overlap", "unrelated", "prefix"]))
    rng = np.random.default_rng(draw(seeds))
    if kind == "permuted":
        b = rng.permutation(a)
        if len(b) and draw(st.booleans()):
            b[0] = b[-1]   # same length, other multiset (or the same, by chance)
    elif kind == "overlap":
        b = np.concatenate([rng.permutation(a)[: len(a) // 2], draw(int32_items(n=3))])
    elif kind == "prefix":
        b = a[: draw(st.integers(0, len(a)))]
    else:
        b = draw(int32_items(long=long))
    return a.astype(np.int32), b.astype(np.int32)


PAIR_MEASURES = [
    (m.kendall_tau_distance, on_lists(ref_compare.kendall_tau_distance)),
    (m.top_k_disagreement, on_lists(ref_compare.top_k_disagreement)),
    (m.jaccard_distance, on_lists(ref_compare.jaccard_distance)),
]


@FUZZ
@given(st.data(), st.sampled_from(PAIR_MEASURES))
def test_pair_measures(data, measure):
    fn, reference = measure
    a, b = data.draw(two_lists(long=True))
    args = data.draw(arguments(("array", a, I32), ("array", b, I32)))
    check_call(fn, ["a", "b"], args, data.draw(calls(["a", "b"], args)), reference)


@FUZZ
@given(st.data())
def test_fks(data):
    a, b = data.draw(two_lists())
    penalty = data.draw(st.sampled_from(PENALTIES))
    normalise = data.draw(st.booleans())
    names = ["a", "b", "penalty", "normalise"]
    args = data.draw(arguments(("array", a, I32), ("array", b, I32),
            ("float", penalty), ("bool", normalise)))
    check_call(m.kendall_fks, names, args, data.draw(calls(names, args)),
               on_lists(ref_compare.kendall_fks))
    k = data.draw(st.sampled_from([0, 1, 2, 3, 1000, 2**16, 2**26 + 1] + INT32_EDGES))
    args = data.draw(arguments(("int32", k), ("float", penalty)))
    check_call(m.fks_max, ["k", "penalty"], args, data.draw(calls(["k", "penalty"], args)),
               ref_compare.fks_max)


@FUZZ
@given(st.data())
def test_compare_top_k(data):
    a, b = data.draw(two_lists())
    k = data.draw(st.sampled_from([0, 1, 2, 3, len(a), len(b) + 1] * 3 + [-1] + INT32_EDGES))
    names = ["a", "b", "k"]
    args = data.draw(arguments(("array", a, I32), ("array", b, I32),
            ("int32", k)))
    check_call(m.compare_top_k, names, args, data.draw(calls(names, args)),
               on_lists(ref_compare.compare_top_k))


# ---- sizes at the 32-bit limits ------------------------------------------------

def small_ranker(n=3):
    return m.NativeRanker(np.zeros(0, np.int32), np.arange(n, dtype=np.int32),
                          np.zeros(0, np.int32), 0)


@pytest.mark.parametrize("selection", range(5))
def test_top_k_m_at_the_int32_limits(selection):
    ranker, scores = small_ranker(), np.array([0.5, 1.0, 0.25])
    with raises(ValueError, MSG_M_TOO_LARGE):
        ranker.top_k(scores, INT32_MAX, selection)
    with raises(ValueError, MSG_M_NEGATIVE):
        ranker.top_k(scores, INT32_MIN, selection)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ranker.top_k(scores, 2**31, selection)
    assert ranker.top_k(scores, 3, selection).tolist() == [1, 0, 2]


@pytest.mark.parametrize("penalty", [0.0, 0.5, 1.0, 0.1, 5e-324, 1.0 - 2**-53])
def test_fks_max_of_the_largest_k(penalty):
    assert same_bits(m.fks_max(INT32_MAX, penalty), ref_compare.fks_max(INT32_MAX, penalty))
    assert m.fks_max(INT32_MAX, 0.0) == float(INT32_MAX * INT32_MAX)  # k^2 does not wrap
    assert m.fks_max(INT32_MIN, penalty) == 0.0


@pytest.mark.parametrize("n_docs, indptr", [
    (INT32_MAX, [0, 0]),   # n_docs + 1 does not wrap to INT32_MIN
    (INT32_MAX, []),
    (2**30, [0, 0]),
    (1, [0]),
    (0, [0, 0]),
    (0, []),
])
def test_n_docs_that_disagrees_with_indptr(n_docs, indptr):
    with raises(ValueError, MSG_INDPTR):
        m.NativeIndex(np.array(indptr, np.int64), np.zeros(0, np.int32), np.zeros(0), n_docs,
                      4, 0)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime needs more address space than the limit leaves")
@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(),
                    reason="measures the address space through /proc")
@pytest.mark.parametrize("rows", [
    [[-1]], [[5, 5]], [[0], [2**31 - 1]], [[1, 0], [3]],
], ids=["negative column", "repeated column", "column = n_terms", "descending"])
def test_malformed_matrix_with_huge_n_terms_is_refused_before_allocating(rows):
    """The term counts of 2^31 - 1 terms would take 8 GiB: a matrix whose
    columns are wrong is refused with its ValueError within 256 MiB."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([c for r in rows for c in r], np.int32)
    with limit_sweep.Limited(256 * 2**20), raises(ValueError, MSG_MATRIX):
        m.NativeIndex(indptr, indices, np.ones(len(indices)), len(rows), INT32_MAX, 0)


@pytest.mark.parametrize("n_docs, n_attrs, length", [
    (2**16, 2**16, 0),            # n_attrs * n_docs = 2^32 would wrap to 0
    (2**16 + 1, 2**16, 2**16),    # 2^32 + 2^16 would wrap to 2^16
    (2, INT32_MAX, 0),
])
@pytest.mark.parametrize("priority", [[0], [-1]])
def test_rank_matrix_whose_size_overflows_32_bits(n_docs, n_attrs, length, priority):
    priority = [n_attrs - 1 if p < 0 else p for p in priority]
    with raises(ValueError, MSG_MISMATCH):
        m.NativeRanker(np.zeros(length, np.int32), np.arange(n_docs, dtype=np.int32),
                       np.array(priority, np.int32), n_attrs)


def test_kendall_tau_over_more_than_2_to_31_pairs():
    n = 70_000   # n (n - 1) / 2 = 2,449,965,000 pairs
    a = np.arange(n, dtype=np.int32)
    pairs = n * (n - 1) // 2
    assert m.kendall_tau_distance(a, a[::-1].copy()) == 1.0
    swapped = a.copy()
    swapped[[0, 1]] = swapped[[1, 0]]
    assert same_bits(m.kendall_tau_distance(a, swapped), 1.0 / float(pairs))


# ---- arrays at odd addresses ----------------------------------------------------

def misaligned_calls(a):
    """One call of every binding that takes arrays, each array passed through a."""
    rng = np.random.default_rng(17)
    x = rng.integers(-8, 9, 1000) * 0.125 + 5e-324
    order = np.sort(x)[::-1].copy()
    ids = rng.permutation(1000).astype(np.int32)
    indptr, indices, values, n_terms = random_csr(rng, 100, 50, 8)
    q = random_query(rng, n_terms, 6)
    index = m.NativeIndex(a(indptr), a(indices), a(values), 100, n_terms, 3)
    ranker = m.NativeRanker(a(ids), a(ids), a(np.array([0], np.int32)), 1)
    return [m.reduce_sum(a(x), 3), m.dot(a(ids), a(x), a(ids), a(x), 0, 1),
            m.l2_norm(a(ids), a(x), 0, 2), index.norms, index.score(a(q[0]), a(q[1])),
            index.score(a(q[0]), a(q[1]), 1), ranker.rank(a(x)), ranker.top_k(a(x), 9, 2),
            m.sorted_scores_desc(a(x)), m.boundary_margin(a(order), 3),
            m.min_adjacent_margin_top(a(order), 9), m.tie_ball_interval(a(order), 5, 0.25),
            m.tie_chains(a(order), 0.125), m.tie_cliques(a(order), 0.25),
            m.chain_inflation_ratio(a(order), 0.25), m.inversion_count(a(ids)),
            m.kendall_tau_distance(a(ids), a(ids[::-1].copy())),
            m.kendall_fks(a(ids[:40]), a(ids[20:60])), m.top_k_disagreement(a(ids), a(ids)),
            m.jaccard_distance(a(ids[:500]), a(ids[300:])),
            m.compare_top_k(a(ids), a(ids[::-1].copy()), 30)]


def test_arrays_at_odd_addresses_are_read_as_their_values():
    """An array of the exact dtype over a buffer at an odd byte offset is
    accepted as it is; the binding copies it to aligned storage before the
    operation reads an element (a typed read at an odd address is undefined
    behaviour, which the sanitizer build reports)."""
    expected = misaligned_calls(lambda v: v)
    actual = misaligned_calls(misaligned)
    for i, (a, e) in enumerate(zip(actual, expected)):
        assert_same_result(a, e, f"call {i}")


# ---- a failed call leaves the object as it was ---------------------------------

@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(7)
    indptr, indices, values, n_terms = random_csr(rng, 300, 60, 12)
    queries = [random_query(rng, n_terms, size) for size in (1, 5, 40)]
    return indptr, indices, values, n_terms, queries


FAILING_SCORE_CALLS = [
    pytest.param(lambda i: i.score(np.array([0, 1], np.int32), np.array([1.0])), ValueError,
                 id="lengths"),
    pytest.param(lambda i: i.score(np.array([3, 1], np.int32), np.ones(2)), ValueError,
                 id="not canonical"),
    pytest.param(lambda i: i.score(np.array([INT32_MAX], np.int32), np.ones(1)), ValueError,
                 id="term out of range"),
    pytest.param(lambda i: i.score(np.array([1, 2], np.int32), np.ones(2), 2), ValueError,
                 id="algorithm after the norm and the result"),
    pytest.param(lambda i: i.score(np.array([1, 2], np.int32), np.ones(2), INT32_MIN),
                 ValueError, id="negative algorithm"),
    pytest.param(lambda i: i.score([1, 2], np.ones(2)), TypeError, id="list"),
    pytest.param(lambda i: i.score(np.array([1, 2], np.float32), np.ones(2), 0.0), TypeError,
                 id="float algorithm after a converted argument"),
    pytest.param(lambda i: i.df(-1), IndexError, id="df"),
]


@pytest.mark.parametrize("policy", [0, 1, 2, 3])
def test_failed_calls_leave_the_index_as_it_was(corpus, policy):
    indptr, indices, values, n_terms, queries = corpus
    index = m.NativeIndex(indptr, indices, values, len(indptr) - 1, n_terms, policy)
    norms = index.norms
    before = [[index.score(*q, algorithm) for algorithm in (0, 1)] for q in queries]
    for param in FAILING_SCORE_CALLS:
        call, error = param.values
        with pytest.raises(error):
            call(index)
        for q, expected in zip(queries, before):
            for algorithm in (0, 1):
                assert_same_result(index.score(*q, algorithm), expected[algorithm], param.id)
    assert_same_result(index.norms, norms)


FAILING_RANK_CALLS = [
    pytest.param(lambda r, s: r.rank(s[:-1]), ValueError, id="short"),
    pytest.param(lambda r, s: r.rank(np.where(np.arange(len(s)) == 7, NAN, s)), ValueError,
                 id="nan"),
    pytest.param(lambda r, s: r.rank(s, 5), ValueError, id="selection after the records"),
    pytest.param(lambda r, s: r.top_k(s, -1), ValueError, id="negative m"),
    pytest.param(lambda r, s: r.top_k(s, len(s) + 1), ValueError, id="m too large"),
    pytest.param(lambda r, s: r.top_k(s, 3, -1), ValueError, id="top_k selection"),
    pytest.param(lambda r, s: r.top_k(s, 3, 2**31), TypeError, id="selection out of int32"),
    pytest.param(lambda r, s: r.rank(s.astype(np.float32), None), TypeError,
                 id="None after a converted argument"),
]


def test_failed_calls_leave_the_ranker_as_it_was():
    rng = np.random.default_rng(11)
    n = 500
    ranks = rng.integers(0, 5, 3 * n).astype(np.int32)
    ranker = m.NativeRanker(ranks, rng.permutation(n).astype(np.int32),
                            np.array([2, 0], np.int32), 3)
    scores = rng.integers(0, 4, n) * 0.25
    before = [ranker.rank(scores, s) for s in range(5)]
    heads = [ranker.top_k(scores, 17, s) for s in range(5)]
    for param in FAILING_RANK_CALLS:
        call, error = param.values
        with pytest.raises(error):
            call(ranker, scores)
        for s in range(5):
            assert_same_result(ranker.rank(scores, s), before[0], param.id)
            assert_same_result(ranker.top_k(scores, 17, s), heads[0], param.id)
    assert all(np.array_equal(b, before[0]) for b in before)
    assert all(np.array_equal(h, before[0][:17]) for h in heads)


# ---- allocation failures --------------------------------------------------------

LIMIT_SWEEP = pathlib.Path(__file__).with_name("limit_sweep.py")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs more address space than "
                                      "the limits leave")
@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(),
                    reason="measures the address space through /proc")
@pytest.mark.parametrize("case", list(limit_sweep.CASES))
def test_allocation_failures(case):
    """Under a limited address space each call returns the right result or
    raises MemoryError, gives back what it allocated, and leaves the index or
    ranker answering as before (see limit_sweep.py)."""
    # A fixed threshold maps and unmaps every large block at once, so that
    # whatever a failed call keeps shows in the address space.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_="65536")
    done = subprocess.run([sys.executable, str(LIMIT_SWEEP), case], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    results, memory_errors = map(int, done.stdout.split())
    assert memory_errors > 0, "no allocation failed: the limits are too generous"
