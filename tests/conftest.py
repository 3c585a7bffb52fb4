"""Fixtures shared by the tests; the helpers they share are in support.py."""

from __future__ import annotations

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
