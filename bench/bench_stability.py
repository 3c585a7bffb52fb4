"""Score-gap stability measures beside the NumPy code a user would write."""

import numpy as np

import _tfidf_native as native
from common import Workload, swap_neighbours


def numpy_chains(s: np.ndarray, tau: float) -> np.ndarray:
    """Flattened [lo, hi) chains: a break wherever a neighbouring gap exceeds tau."""
    breaks = np.flatnonzero(s[:-1] - s[1:] > tau) + 1
    out = np.empty(2 * breaks.size + 2, dtype=np.int32)
    out[0], out[-1] = 0, s.size
    out[1:-1] = np.repeat(breaks, 2)
    return out


def numpy_cliques(s: np.ndarray, tau: float) -> np.ndarray:
    """Flattened [lo, hi) cliques of a descending list: each position's tied range
    by binary search, kept where it reaches further than the one before.
    Matches the module exactly when s[i] - s[p] and -s[p] <= -s[i] + tau round
    alike, as they do on the grid of scores below."""
    ascending = -s
    hi = np.searchsorted(ascending, ascending + tau, side="right")
    keep = np.empty(s.size, dtype=bool)
    keep[0] = True
    np.greater(hi[1:], hi[:-1], out=keep[1:])
    return np.column_stack((np.flatnonzero(keep), hi[keep])).ravel().astype(np.int32)


def workloads(quick: bool) -> list[Workload]:
    n = 1_000_000
    rng = np.random.default_rng(5)
    scores = rng.standard_normal(n)
    # Descending scores on a 2^-10 grid, about one per four grid steps: many
    # exact ties, many gaps within tau, many chain breaks; every difference
    # and sum on the grid is exact.
    tied = np.sort(rng.integers(0, 4 * n, n) / 1024.0)[::-1].copy()
    tau = 2 / 1024
    # Typical descending scores: no two equal, and under this tau about 3 %
    # of the neighbouring gaps tie, so nearly every position starts a chain.
    descending = np.sort(scores)[::-1].copy()
    few_ties_tau = 1e-7

    # Scores rounded to 4 decimals: many exact ties, and neighbouring gaps
    # of one step, 1e-4 as a difference of doubles, a hair above or below tau.
    rounded = np.sort(np.round(rng.random(n), 4))[::-1].copy()
    step_tau = 1e-4
    # Nearly sorted: descending scores with 3 % of neighbours swapped; and the
    # scores reversed, ascending, every gap negative.
    nearly = swap_neighbours(descending, 0.03, rng)
    ascending = descending[::-1].copy()
    shapes = [("rounded to 4 decimals", rounded, step_tau), ("nearly sorted", nearly, few_ties_tau),
              ("reversed", ascending, few_ties_tau)]

    def sort_peer():
        return np.sort(scores, kind="stable")[::-1]

    # The peer reverses an ascending stable sort, so it would not keep equal
    # scores in input order; these scores have no ties, so the results agree.
    assert np.array_equal(sort_peer(), native.sorted_scores_desc(scores))
    assert np.array_equal(numpy_chains(tied, tau), native.tie_chains(tied, tau))
    assert np.array_equal(numpy_chains(descending, few_ties_tau),
                          native.tie_chains(descending, few_ties_tau))
    assert np.array_equal(numpy_cliques(tied, tau), native.tie_cliques(tied, tau))
    for _, x, t in shapes:
        assert np.array_equal(numpy_chains(x, t), native.tie_chains(x, t))

    return [
        Workload("sorted_scores_desc, 1M", 'np.sort(x, kind="stable")[::-1]',
                 sort_peer, lambda: native.sorted_scores_desc(scores), 1.0),
        Workload("tie_chains, 1M scores", "np.diff + flatnonzero",
                 lambda: numpy_chains(descending, few_ties_tau),
                 lambda: native.tie_chains(descending, few_ties_tau), 1.0),
        Workload("tie_chains, 1M tied", "np.diff + flatnonzero",
                 lambda: numpy_chains(tied, tau), lambda: native.tie_chains(tied, tau), 2.0),
        Workload("tie_cliques, 1M tied", "np.searchsorted",
                 lambda: numpy_cliques(tied, tau), lambda: native.tie_cliques(tied, tau), None),
    ] + [
        Workload(f"tie_chains, 1M {name}", "np.diff + flatnonzero",
                 lambda x=x, t=t: numpy_chains(x, t), lambda x=x, t=t: native.tie_chains(x, t), 1.0)
        for name, x, t in shapes
    ]
