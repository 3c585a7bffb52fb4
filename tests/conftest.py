"""Fixtures shared by the tests; the helpers they share are in support.py."""

from __future__ import annotations

import os

import numpy as np
import pytest

import _tfidf_native

# The test files whose tools ./run test installs (headless Chromium for the
# page). In CI (TFIDF_STRICT=1) a skip there means a stage did not run, and
# fails the test instead.
PROVISIONED = {"test_page.py"}


def pytest_report_header(config):
    # A host without AVX would otherwise leave the widest kernels untested
    # without a word.
    return f"SIMD level: {_tfidf_native._simd_level()} (the kernels this build runs here)"


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if (report.skipped and not hasattr(report, "wasxfail") and item.path.name in PROVISIONED
            and os.environ.get("TFIDF_STRICT") == "1"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
        reason = str(reason).removeprefix("Skipped: ")
        report.outcome = "failed"
        report.longrepr = f"{reason} (TFIDF_STRICT=1 fails a test that cannot run)"
    return report


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
