"""The runs of every query: each reduction policy under both traversals, in the order they
are scored, and the reference run that the others are compared with."""

from __future__ import annotations

import _tfidf_native as native

# (policy, algorithm), policy-major: the two traversals of a policy are neighbours, so that a
# run can share the figures of the one before when their scores are the same, bit for bit.
RUNS: tuple[tuple[str, str], ...] = tuple(
    (policy, algorithm) for policy in native.REDUCTION for algorithm in native.ALGORITHM)
REFERENCE_RUN = ("exact", "taat")


def run_name(policy: str, algorithm: str) -> str:
    """A run's name in the manifest and on the terminal: "policy/algorithm"."""
    return f"{policy}/{algorithm}"


RUN_NAMES: tuple[str, ...] = tuple(run_name(*run) for run in RUNS)
REFERENCE_NAME = run_name(*REFERENCE_RUN)
