"""Shared helpers: bit-exact comparison of floats and float arrays."""

from __future__ import annotations

import math
import struct

import numpy as np
import pytest


def float_bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_bits(a: float, b: float) -> bool:
    """Equal bit patterns, with any NaN equal to any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return float_bits(a) == float_bits(b)


def assert_same_bits(actual, expected, context: str = "") -> None:
    if isinstance(expected, (list, tuple, np.ndarray)):
        actual = np.asarray(actual, dtype=np.float64)
        expected = np.asarray(expected, dtype=np.float64)
        assert actual.shape == expected.shape, context
        a_bits = actual.view(np.uint64)
        e_bits = expected.view(np.uint64)
        both_nan = np.isnan(actual) & np.isnan(expected)
        bad = np.flatnonzero((a_bits != e_bits) & ~both_nan)
        assert bad.size == 0, (
            f"{context}: {bad.size} entries differ, first at {bad[0]}: "
            f"{actual[bad[0]]!r} != {expected[bad[0]]!r}" if bad.size else context)
    else:
        assert same_bits(actual, expected), f"{context}: {actual!r} != {expected!r}"


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
