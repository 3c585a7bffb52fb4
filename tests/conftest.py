"""Fixtures shared by the tests; the helpers they share are in support.py."""

from __future__ import annotations

import numpy as np
import pytest

import _tfidf_native


def pytest_report_header(config):
    # A host without AVX would otherwise leave the widest kernels untested
    # without a word.
    return f"SIMD level: {_tfidf_native._simd_level()} (the kernels this build runs here)"


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
