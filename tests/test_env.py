"""Build record and the floating-point environment probe, description and repair.

Every change to the floating-point environment happens inside a fresh thread
of its own, which ends with it, so the environment of the test runner's thread
is never disturbed; results and exceptions are carried back and asserted here.
"""

import ctypes
import platform
import re
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _tfidf_native as m

GLIBC = sys.platform == "linux" and platform.libc_ver()[0] == "glibc"
MACHINE = platform.machine().lower()
X86_64_GLIBC = GLIBC and MACHINE in ("x86_64", "amd64")

# glibc's <fenv.h> rounding-mode values, per processor.
ROUNDING_MODES = {
    "x86_64": {"nearest": 0x000, "downward": 0x400, "upward": 0x800, "toward_zero": 0xC00},
    "aarch64": {"nearest": 0x000000, "upward": 0x400000, "downward": 0x800000,
                "toward_zero": 0xC00000},
}
FE = ROUNDING_MODES.get(MACHINE, {}) if GLIBC else {}

MXCSR_FTZ = 0x8000
MXCSR_DAZ = 0x0040
MXCSR_EXCEPTION_FLAGS = 0x003F
# On x86-64 glibc fenv_t is 32 bytes: the x87 environment, then MXCSR.
FENV_T_SIZE = 32
FENV_T_MXCSR_OFFSET = 28

OK = "ok"
FMA = "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)"
FTZ = "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)"
DAZ = "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)"
REASSOCIATION = "the compiler is reassociating floating-point sums"
CONSTANT_FOLDING = "constants are folded at extended precision"
ROUNDING = "the rounding mode is not round-to-nearest-even"
UNKNOWN = "unknown floating-point environment failure"

needs_fenv = pytest.mark.skipif(not FE, reason="needs glibc's fesetround on x86-64 or aarch64")
needs_mxcsr = pytest.mark.skipif(not X86_64_GLIBC, reason="MXCSR exists on x86-64 only")


@pytest.fixture(scope="module")
def libm():
    return ctypes.CDLL("libm.so.6", use_errno=True)


@pytest.fixture(autouse=True)
def runner_environment_untouched():
    yield
    assert m.fp_selftest() == 0, "a test left the runner's floating-point environment changed"


def in_fresh_thread(work):
    """Runs work() in a new thread and returns its result, or raises its exception."""
    outcome = {}

    def body():
        try:
            outcome["result"] = work()
        except BaseException as exc:  # carried to the calling thread
            outcome["error"] = exc

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


class Mxcsr:
    """This thread's MXCSR, read and written through glibc's fegetenv/fesetenv."""

    def __init__(self, libm):
        self.libm = libm

    def _environment(self):
        env = (ctypes.c_uint8 * FENV_T_SIZE)()
        assert self.libm.fegetenv(env) == 0
        return env

    def read(self):
        return struct.unpack_from("<I", self._environment(), FENV_T_MXCSR_OFFSET)[0]

    def write(self, value):
        env = self._environment()
        struct.pack_into("<I", env, FENV_T_MXCSR_OFFSET, value)
        assert self.libm.fesetenv(env) == 0


def test_a_fresh_thread_is_ok():
    def work():
        flags = m.fp_selftest()
        return flags, m.fp_describe(flags), m.fp_restore_subnormals(), m.fp_selftest()

    assert in_fresh_thread(work) == (0, OK, False, 0)


@needs_mxcsr
@pytest.mark.parametrize("bits, flags, message", [
    (MXCSR_FTZ, 16, FTZ),
    (MXCSR_DAZ, 32, DAZ),
    (MXCSR_FTZ | MXCSR_DAZ, 48, FTZ),
])
def test_flush_to_zero_and_denormals_are_zero_are_reported_and_repaired(libm, bits, flags, message):
    def work():
        mxcsr = Mxcsr(libm)
        clean = mxcsr.read()
        mxcsr.write(clean | bits)
        try:
            found = m.fp_selftest()
            described = m.fp_describe(found)
            repairs = m.fp_restore_subnormals(), m.fp_restore_subnormals()
            after = m.fp_selftest(), mxcsr.read() & ~MXCSR_EXCEPTION_FLAGS
        finally:
            mxcsr.write(clean)
        return found, described, repairs, after, clean & ~MXCSR_EXCEPTION_FLAGS

    found, described, repairs, (after, control), clean_control = in_fresh_thread(work)
    assert (found, described) == (flags, message)
    assert repairs == (True, False)
    assert after == 0
    assert control == clean_control


@needs_mxcsr
def test_repair_keeps_rounding_control_and_exception_flags(libm):
    # Upward rounding set through the C library, FTZ and DAZ on top, and every
    # sticky exception flag raised so that nothing in between can change them:
    # the repair may clear bits 15 and 6 and nothing else.
    def work():
        mxcsr = Mxcsr(libm)
        clean = mxcsr.read()
        assert libm.fesetround(FE["upward"]) == 0
        try:
            mxcsr.write(mxcsr.read() | MXCSR_FTZ | MXCSR_DAZ | MXCSR_EXCEPTION_FLAGS)
            found = m.fp_selftest()
            before = mxcsr.read()
            changed = m.fp_restore_subnormals()
            after = mxcsr.read()
            remaining = m.fp_selftest()
        finally:
            mxcsr.write(clean)
            libm.fesetround(FE["nearest"])
        return found, before, changed, after, remaining

    found, before, changed, after, remaining = in_fresh_thread(work)
    assert found == 4 | 8 | 16 | 32
    assert changed is True
    assert after == before & 0xFFFF7FBF
    assert remaining == 4 | 8


@needs_fenv
@pytest.mark.parametrize("mode, flags, message", [
    # Upward rounding rounds the probe's product up, so the contraction probe,
    # evaluated in this thread at run time, fails as well.
    ("upward", 12, FMA),
    ("downward", 8, ROUNDING),
    ("toward_zero", 8, ROUNDING),
])
def test_rounding_modes(libm, mode, flags, message):
    def work():
        assert libm.fesetround(FE[mode]) == 0
        try:
            found = m.fp_selftest()
            described = m.fp_describe(found)
            unrepaired = m.fp_restore_subnormals(), m.fp_selftest()
        finally:
            assert libm.fesetround(FE["nearest"]) == 0
        return found, described, unrepaired, m.fp_selftest()

    found, described, (changed, still), restored = in_fresh_thread(work)
    assert (found, described) == (flags, message)
    # The rounding mode is the caller's to restore: the repair leaves it alone.
    assert (changed, still) == (False, flags)
    assert restored == 0


@pytest.mark.parametrize("flags, message", [
    (0, OK),
    (1, CONSTANT_FOLDING),
    (2, REASSOCIATION),
    (3, REASSOCIATION),
    (4, FMA),
    (8, ROUNDING),
    (9, CONSTANT_FOLDING),
    (10, REASSOCIATION),
    (12, FMA),
    (16, FTZ),
    (24, FTZ),
    (32, DAZ),
    (40, DAZ),
    (48, FTZ),
    (52, FMA),
    (63, FMA),
    (64, UNKNOWN),
    (65, CONSTANT_FOLDING),
    (72, ROUNDING),
    (2**31, UNKNOWN),
    (4294967232, UNKNOWN),
    (2**32 - 1, FMA),
    (True, CONSTANT_FOLDING),
])
def test_fp_describe(flags, message):
    assert m.fp_describe(flags) == message


@pytest.mark.parametrize("flags", [-1, 2**32, 1.0, "1", None])
def test_fp_describe_refuses_what_is_not_a_uint32(flags):
    with pytest.raises(TypeError):
        m.fp_describe(flags)


def test_fp_describe_by_keyword():
    assert m.fp_describe(flags=16) == FTZ


@pytest.mark.parametrize("function, doc", [
    (m.build_info,
     "build_info() -> dict\n\n"
     "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
     "into every run manifest so any published number is traceable to its build."),
    (m.fp_selftest,
     "fp_selftest() -> int\n\n"
     "Probe the live floating-point environment. Returns a bitmask; 0 means ok."),
    (m.fp_describe,
     "fp_describe(flags: int) -> str\n\n"
     "Human-readable rendering of an fp_selftest() bitmask."),
    (m.fp_restore_subnormals,
     "fp_restore_subnormals() -> bool\n\n"
     "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed."),
])
def test_docstrings(function, doc):
    assert function.__doc__ == doc


BUILD_INFO_TYPES = [
    ("version", str), ("git_sha", str), ("compiler_id", str), ("compiler_ver", str),
    ("build_type", str), ("numeric_flags", str), ("system", str), ("processor", str),
    ("arch_tune", bool), ("fast_math", bool), ("reproducible", bool),
]


def test_build_info_keys_order_and_types():
    info = m.build_info()
    assert [(key, type(value)) for key, value in info.items()] == BUILD_INFO_TYPES


def test_build_info_describes_this_build():
    info = m.build_info()
    assert info["version"] == m.__version__
    assert re.fullmatch(r"[0-9a-f]{12}", info["git_sha"])
    assert info["compiler_id"] and re.fullmatch(r"\d+(\.\d+)*", info["compiler_ver"])
    assert info["system"] == platform.system()
    assert info["processor"].lower() == MACHINE
    # This project's strict build: no contraction, no fast math, no tuning.
    expected_flags = "/fp:strict" if info["compiler_id"] == "MSVC" else "-ffp-contract=off"
    assert info["numeric_flags"] == expected_flags
    assert (info["arch_tune"], info["fast_math"], info["reproducible"]) == (False, False, True)


def test_build_info_names_the_checked_out_revision():
    root = Path(__file__).resolve().parent.parent
    try:
        top = subprocess.run(["git", "-C", str(root), "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, check=True).stdout.strip()
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("the source tree is not a git checkout")
    if Path(top).resolve() != root:
        pytest.skip("the source tree is not a git checkout of its own")
    assert m.build_info()["git_sha"] == head[:12]


def test_build_info_returns_a_new_dict_each_call():
    first, second = m.build_info(), m.build_info()
    assert first == second and first is not second
    first["version"] = "changed"
    first["fast_math"] = True
    del first["git_sha"]
    assert m.build_info() == second
