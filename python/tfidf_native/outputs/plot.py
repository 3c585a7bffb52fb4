"""The plot of one query's sorted scores, its tie chains and the boundary at k
(`report --plot FILE.png`), as a sink that keeps the one query it draws."""

from __future__ import annotations

import numpy as np

from tfidf_native import errors
from tfidf_native.errors import ReportError, shown
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.results import EvaluatedQuery, QueryResult, Summary
from tfidf_native.files.atomic import atomic_binary


def plot_query(result: QueryResult, settings: Settings, path: str) -> None:
    if not isinstance(result, EvaluatedQuery):
        raise ReportError("the query has no known terms; nothing to plot")
    try:
        import matplotlib
    except ImportError:
        raise ReportError("--plot needs matplotlib: pip install 'tfidf-native[plot]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    head = result.sorted_head
    fig, ax = plt.subplots(figsize=(8, 4.5))
    positions = np.arange(1, len(head) + 1)
    for number, (lo, hi) in enumerate(c for c in result.tie_chains if c[1] - c[0] > 1):
        ax.axvspan(lo + 0.5, hi + 0.5, color="tab:orange", alpha=0.25,
                   label="tie chain" if number == 0 else None)
    ax.plot(positions, head, marker="o", markersize=3, color="tab:blue", label="score")
    ax.axvline(settings.k + 0.5, color="tab:red", linestyle="--",
               label=f"boundary at k={settings.k}")
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("rank")
    ax.set_ylabel("cosine score (exact, term at a time)")
    # the query as it is written: a $ in it does not start mathematical text
    ax.set_title(f"{result.query!r}: top {len(head)} scores, tau={settings.tau:g}",
                 parse_math=False)
    ax.legend(loc="upper right")
    fig.tight_layout()
    try:
        with atomic_binary(path) as f:
            fig.savefig(f, format="png", dpi=120)
    finally:
        plt.close(fig)


class PlotSink:
    """Keeps the query `qid` and draws it when the report ends."""

    def __init__(self, path: str, qid: str, settings: Settings) -> None:
        self.path, self.qid, self.settings = path, qid, settings
        self.plotted: QueryResult | None = None

    def add(self, result: QueryResult) -> None:
        if result.qid == self.qid:
            self.plotted = result

    def finish(self, summary: Summary) -> str:
        errors.step("drawing the plot")
        if self.plotted is None:
            raise ReportError(f"--plot-query {self.qid}: no query has that identifier")
        plot_query(self.plotted, self.settings, self.path)
        return f"plot written to {shown(self.path)}"

    def __enter__(self) -> PlotSink:
        return self

    def __exit__(self, *exc: object) -> None:
        pass
