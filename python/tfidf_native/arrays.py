"""The NumPy array types the package passes around, one name for each kind, and the test of
finiteness that every reader of scores and values makes."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

F64 = npt.NDArray[np.float64]
I32 = npt.NDArray[np.int32]
I64 = npt.NDArray[np.int64]
Bools = npt.NDArray[np.bool_]
# What NumPy gives as positions and counts (argsort, bincount): int64 on 64-bit platforms,
# which NumPy's types do not promise.
Intp = npt.NDArray[np.intp]
# Integers of either width, where the code takes int32 and int64 alike (term numbers,
# positions).
Ints = npt.NDArray[np.integer[Any]]


def all_finite(values: F64) -> bool:
    """No NaN and no infinity: a finite sum (one pass, nothing allocated) proves it, and
    only an overflowing one needs the element-wise test."""
    with np.errstate(over="ignore", invalid="ignore"):
        total = np.add.reduce(values)
    return bool(np.isfinite(total)) or bool(np.isfinite(values).all())
