"""reduce_sum under each policy beside NumPy and math.fsum."""

import math

import numpy as np

import _tfidf_native as native
from common import Workload


def workloads(quick: bool) -> list[Workload]:
    n = 1_000_000 if quick else 10_000_000
    x = np.random.default_rng(1).standard_normal(n)
    as_list = x.tolist()
    small = np.random.default_rng(2).standard_normal(16)
    small_list = small.tolist()
    label = f"{n // 1_000_000}M"
    rows = [
        Workload(f"reduce_sum naive, {label}", "np.cumsum(x)[-1]",
                 lambda: np.cumsum(x)[-1], lambda: native.reduce_sum(x, 0), 0.40),
        Workload(f"reduce_sum neumaier, {label}", "np.cumsum(x)[-1]",
                 lambda: np.cumsum(x)[-1], lambda: native.reduce_sum(x, 1), 0.50),
        Workload(f"reduce_sum pairwise, {label}", "np.sum(x)",
                 lambda: np.sum(x), lambda: native.reduce_sum(x, 2), 1.5),
        Workload(f"reduce_sum exact, {label}", "math.fsum(list)",
                 lambda: math.fsum(as_list), lambda: native.reduce_sum(x, 3), 0.05),
    ]
    for name, code in native.REDUCTION.items():
        rows.append(Workload(f"reduce_sum {name}, 16 values", "math.fsum(16-list)",
                             lambda: math.fsum(small_list),
                             lambda code=code: native.reduce_sum(small, code), 1.0))
    return rows
