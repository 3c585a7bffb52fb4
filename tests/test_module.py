"""The module surface: attributes, registration order and argument conventions."""

import array
import ctypes
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _tfidf_native as m

# Names of the module dictionary after the entries the import system creates.
REGISTRATION_ORDER = [
    "__version__", "__abi__",
    "build_info", "fp_selftest", "fp_describe", "fp_restore_subnormals", "FP_FAILURE",
    "reduce_sum", "dot", "l2_norm",
    "NativeIndex", "REDUCTION", "ALGORITHM", "NativeRanker",
    "sorted_scores_desc", "boundary_margin", "min_adjacent_margin_top",
    "tie_ball_interval", "tie_chains", "tie_cliques", "chain_inflation_ratio",
    "inversion_count", "kendall_tau_distance", "fks_max", "kendall_fks",
    "top_k_disagreement", "jaccard_distance", "compare_top_k",
    "FKS_PENALTY", "SELECTION",
]
# Private names follow the public ones: diagnostics for the tests, then the
# fit's term table. The sanitizer stage builds with fault injection
# (TFIDF_FAULT_SWEEP set); no other build may have it.
DIAGNOSTICS = (["_simd_level"] + (["_fail_allocation"] if os.environ.get("TFIDF_FAULT_SWEEP") else [])
               + ["_TermTable"])

F64_ARG = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
I32_ARG = "ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]"


def test_attributes():
    assert m.__version__ == "0.2.0"
    assert m.__abi__ == "0.4.0"
    assert isinstance(m.__doc__, str) and "quorvane" in m.__doc__


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="reads the ELF dynamic symbol table with nm")
def test_the_init_function_is_the_only_exported_symbol():
    listing = subprocess.run(["nm", "-D", "--defined-only", m.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__tfidf_native"]


# Imports the module, then again twice after removing it from sys.modules,
# with warnings as errors; each import must be complete.
REIMPORT_SCRIPT = """
import sys
import warnings

import numpy as np

warnings.simplefilter("error")
import _tfidf_native as first

order = sys.argv[1].split(",")
docs = {name: getattr(first, name).__doc__ for name in dir(first)}
members = {cls: dict(vars(getattr(first, cls))) for cls in ("NativeIndex", "NativeRanker")}
indptr, indices = np.array([0, 2, 3], dtype=np.int64), np.array([0, 1, 1], dtype=np.int32)
values = np.array([3.0, 4.0, 2.0])
before = first.NativeIndex(indptr, indices, values, 2, 2, 1)

for _ in range(2):
    del sys.modules["_tfidf_native"]
    import _tfidf_native as again

    assert again is not first
    assert [n for n in vars(again) if not n.startswith("__") or n in ("__version__", "__abi__")] \
        == order, list(vars(again))
    assert again.NativeIndex is first.NativeIndex and again.NativeRanker is first.NativeRanker
    assert {name: getattr(again, name).__doc__ for name in dir(again)} == docs
    for cls, before_members in members.items():
        assert dict(vars(getattr(again, cls))) == before_members, cls
    index = again.NativeIndex(indptr, indices, values, 2, 2, 1)
    assert isinstance(before, again.NativeIndex)
    assert index.norms.tolist() == before.norms.tolist() == [5.0, 2.0]
    q = np.array([1], dtype=np.int32), np.array([1.0])
    assert index.score(*q).tolist() == before.score(*q).tolist()
    ranker = again.NativeRanker(np.zeros(0, np.int32), np.array([1, 0], np.int32),
                                np.zeros(0, np.int32), 0)
    assert ranker.rank(np.array([1.0, 1.0])).tolist() == [1, 0]
print("complete")
"""


def test_importing_again_in_one_interpreter_gives_a_complete_module():
    """The classes live in nanobind's per-interpreter state: a second import
    (after the module was removed from sys.modules) must still hold both, the
    very same type objects, with nothing registered twice and no warning."""
    result = subprocess.run([sys.executable, "-c", REIMPORT_SCRIPT,
                             ",".join(REGISTRATION_ORDER + DIAGNOSTICS)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "complete\n"
    assert result.stderr == ""


IMPORT_SYSTEM_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                         "__file__", "__builtins__", "__cached__", "__path__"}


def test_names_enter_the_dictionary_in_registration_order():
    names = list(vars(m))
    assert names.index("__doc__") < names.index("__version__")
    assert [n for n in names if n not in IMPORT_SYSTEM_ENTRIES] == REGISTRATION_ORDER + DIAGNOSTICS


def processor_simd_level() -> str:
    """The widest level this processor offers the kernels, from the features
    that Linux lists for it."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return "scalar"
    flags = next(line for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
                 if line.startswith("flags")).split(":", 1)[1].split()
    return "avx" if "avx" in flags else "sse2"


# Catches kernels that stay narrower than the processor allows (has_avx()
# made false in lanes.hpp: the header reads sse2 on an AVX host).
@pytest.mark.skipif(not pathlib.Path("/proc/cpuinfo").exists(), reason="reads /proc/cpuinfo")
def test_the_header_names_the_widest_simd_level_the_processor_has(pytestconfig):
    expected = processor_simd_level()
    assert m._simd_level() == expected
    headers = pytestconfig.hook.pytest_report_header(config=pytestconfig,
                                                     start_path=pytestconfig.rootpath)
    lines = [line for header in headers for line in ([header] if isinstance(header, str) else header)]
    assert f"SIMD level: {expected} (the kernels this build runs here)" in lines


@pytest.mark.parametrize("name, entries", [
    ("FP_FAILURE", [("ok", 0), ("constant_folding", 1), ("reassociation", 2),
                    ("fma_contraction", 4), ("rounding_mode", 8), ("flush_to_zero", 16),
                    ("denormals_are_zero", 32)]),
    ("REDUCTION", [("naive", 0), ("neumaier", 1), ("pairwise", 2), ("exact", 3)]),
    ("ALGORITHM", [("taat", 0), ("daat", 1)]),
    ("SELECTION", [("full_sort", 0), ("stable_sort", 1), ("partial_sort", 2),
                   ("nth_element", 3), ("bounded_heap", 4)]),
])
def test_code_tables(name, entries):
    table = getattr(m, name)
    assert type(table) is dict
    assert list(table.items()) == entries
    assert all(type(v) is int for v in table.values())


def test_constants_are_not_read_back():
    x = np.array([0.1] * 10)
    saved = dict(m.REDUCTION)
    try:
        m.REDUCTION["naive"] = 3
        assert m.reduce_sum(x, 0) == 0.9999999999999999
    finally:
        m.REDUCTION.clear()
        m.REDUCTION.update(saved)
    assert m.FKS_PENALTY == 0.5 and type(m.FKS_PENALTY) is float


def test_signatures_and_docstrings():
    assert m.reduce_sum.__doc__ == (
        f"reduce_sum(values: {F64_ARG}, policy: int) -> float\n\n"
        "Sum values under the given reduction policy.\n"
        "Exposed so the pipeline's Python implementation of each policy can be compared "
        "bit for bit with this module's.")
    assert m.dot.__doc__ == (
        f"dot(a_indices: {I32_ARG}, a_values: {F64_ARG}, b_indices: {I32_ARG}, "
        f"b_values: {F64_ARG}, dim: int, policy: int) -> float")
    assert m.l2_norm.__doc__ == (
        f"l2_norm(indices: {I32_ARG}, values: {F64_ARG}, dim: int, policy: int) -> float")


def test_keyword_and_positional_arguments():
    a_i, a_v = np.array([0, 2], np.int32), np.array([1.0, 2.0])
    b_i, b_v = np.array([2, 3], np.int32), np.array([4.0, 5.0])
    assert m.dot(a_i, a_v, b_i, b_v, 4, 0) == 8.0
    assert m.dot(policy=0, dim=4, b_values=b_v, b_indices=b_i, a_values=a_v, a_indices=a_i) == 8.0
    assert m.dot(a_i, a_v, b_i, b_v, policy=0, dim=4) == 8.0
    assert m.l2_norm(values=np.array([3.0, 4.0]), indices=np.array([0, 7], np.int32),
                     policy=2, dim=8) == 5.0
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.reduce_sum(np.zeros(3), 0, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.reduce_sum(values=np.zeros(3), policy=0, extra=1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.reduce_sum(np.zeros(3))


# ---- array conversion --------------------------------------------------------

ACCEPTED_F64 = [
    pytest.param(np.array([1.5, 2.25, 3.0]), id="exact dtype"),
    pytest.param(np.array([1.5, 2.25, 3.0], np.float32), id="float32 converted"),
    pytest.param(np.array([1.5, 0.0, 2.25, 0.0, 3.0])[::2], id="strided copy"),
    pytest.param(np.array([3.0, 2.25, 1.5])[::-1], id="negative stride"),
    pytest.param(np.array([1, 2, 3], np.int64), id="int64 converted"),
    pytest.param(array.array("d", [1.5, 2.25, 3.0]), id="array.array"),
    pytest.param(memoryview(array.array("d", [1.5, 2.25, 3.0])), id="memoryview"),
    pytest.param((ctypes.c_double * 3)(1.5, 2.25, 3.0), id="ctypes array"),
    pytest.param(np.array([1.5, 2.25, 3.0], ">f8"), id="big-endian converted"),
    pytest.param(np.array([1, 2, 3], ">i4"), id="big-endian int32 converted"),
]


@pytest.mark.parametrize("values", ACCEPTED_F64)
def test_float_arrays_accepted(values):
    expected = float(np.sum(np.asarray(values, dtype=np.float64)))
    assert m.reduce_sum(values, 0) == expected


def test_read_only_array_is_viewed_in_place():
    x = np.array([1.0, 2.0, 4.0])
    x.flags.writeable = False
    assert m.reduce_sum(x, 3) == 7.0
    frozen = np.frombuffer(bytes(np.array([1.0, 2.0]).data), dtype=np.float64)
    assert m.reduce_sum(frozen, 0) == 3.0


@pytest.mark.parametrize("values", [
    pytest.param([1.0, 2.0], id="list"),
    pytest.param((1.0, 2.0), id="tuple"),
    pytest.param(1.0, id="scalar"),
    pytest.param(None, id="None"),
    pytest.param(np.float64(1.0), id="numpy scalar"),
    pytest.param(np.zeros((3, 1)), id="2-D column"),
    pytest.param(np.zeros((2, 2)), id="2-D"),
    pytest.param(np.array(1.0), id="0-D"),
    pytest.param(array.array("f", [1.0]), id="array.array of float32"),
    # ctypes arrays export no strides; they must be refused, not read
    pytest.param((ctypes.c_float * 2)(), id="ctypes array of float32"),
    pytest.param((ctypes.c_double * 2 * 2)(), id="2-D ctypes array"),
])
def test_refused_arrays(values):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.reduce_sum(values, 0)


def test_empty_array_is_a_valid_argument():
    assert m.reduce_sum(np.empty(0), 0) == 0.0
    assert m.l2_norm(np.empty(0, np.int32), np.empty(0), 0, 3) == 0.0


def test_int_arrays_are_cast_without_range_checks():
    # int64 values outside the int32 range arrive wrapped; floats truncated.
    b_i, b_v = np.array([5], np.int32), np.array([2.0])
    assert m.dot(np.array([2**32 + 5], np.int64), np.array([3.0]), b_i, b_v, 0, 0) == 6.0
    assert m.dot(np.array([5.9]), np.array([3.0]), b_i, b_v, 0, 0) == 6.0


@pytest.mark.parametrize("policy, error", [
    (2**31, TypeError),
    (-(2**31) - 1, TypeError),
    (3.0, TypeError),
    ("0", TypeError),
    (None, TypeError),
    (-1, ValueError),
    (2**31 - 1, ValueError),
])
def test_int32_scalar_conversion(policy, error):
    with pytest.raises(error):
        m.reduce_sum(np.ones(2), policy)


@pytest.mark.parametrize("policy", [True, np.int32(1), np.int64(1)])
def test_int32_scalar_second_pass(policy):
    assert m.reduce_sum(np.array([0.1] * 10), policy) == 1.0


def test_interpreter_is_supported():
    assert sys.version_info >= (3, 12)
