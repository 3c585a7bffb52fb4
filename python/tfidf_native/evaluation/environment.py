"""The floating-point environment a run starts in: the module's self-test, and the repair of
flush-to-zero and denormals-are-zero, which would change results."""

from __future__ import annotations

import sys

import _tfidf_native as native

from tfidf_native.evaluation.results import FpRecord

SUBNORMAL_FAULTS = native.FP_FAILURE["flush_to_zero"] | native.FP_FAILURE["denormals_are_zero"]


def repair_environment(quiet: bool = False) -> FpRecord:
    """Runs the self-test; repairs flush-to-zero and denormals-are-zero (saying so on
    standard error unless `quiet`)."""
    flags = native.fp_selftest()
    message = native.fp_describe(flags)
    if flags and not quiet:
        print(f"floating-point environment: {message}", file=sys.stderr)
    if not flags & SUBNORMAL_FAULTS:
        return FpRecord(flags, message, False, flags)
    repaired = native.fp_restore_subnormals()
    after = native.fp_selftest()
    if not quiet:
        print("cleared flush-to-zero / denormals-are-zero; self-test now: "
              f"{native.fp_describe(after)}", file=sys.stderr)
    return FpRecord(flags, message, repaired, after)


def repair_quietly() -> None:
    """A worker process's start (its results must not depend on where it runs)."""
    repair_environment(quiet=True)
