"""NativeRanker.rank beside np.lexsort, and top_k beside np.argpartition."""

import numpy as np

import _tfidf_native as native
from common import Workload


def workloads(quick: bool) -> list[Workload]:
    n = 250_000 if quick else 1_000_000
    rng = np.random.default_rng(5)
    # Heavily tied scores (200 distinct values), so that the attribute ranks
    # and the identifier rank decide most comparisons.
    scores = rng.integers(0, 200, size=n) / 200.0
    attr0 = rng.integers(0, 1000, size=n).astype(np.int32)
    attr1 = rng.integers(0, 1000, size=n).astype(np.int32)
    third = rng.integers(0, 1000, size=n).astype(np.int32)  # a ranked attribute left unused
    id_ranks = rng.permutation(n).astype(np.int32)
    ranks = np.concatenate([attr0, third, attr1])
    ranker = native.NativeRanker(ranks, id_ranks, np.array([2, 0], np.int32), 3)
    label = f"{n // 1000}k" if n < 1_000_000 else f"{n // 1_000_000}M"
    m = 100

    rows = [
        Workload(f"rank, 2 priorities, tied, {label}", "np.lexsort(4 keys)",
                 lambda: np.lexsort((id_ranks, attr0, attr1, -scores)),
                 lambda: ranker.rank(scores), 0.30),
    ]
    for name, code in native.SELECTION.items():
        rows.append(Workload(
            f"top_k m={m} {name}, {label}", f"np.argpartition(-s, {m})[:{m}]",
            lambda: np.argpartition(-scores, m)[:m],
            lambda code=code: ranker.top_k(scores, m, code),
            1.0 if code == native.SELECTION["nth_element"] else None))
    return rows
