"""Ranking-stability report: how close the top-k of each query is to changing.

For every query the corpus is scored under each reduction policy and both
traversals, ranked with a composite tie-break key, and the top k of every run
is compared with the reference run (exact policy, term at a time). The sorted
reference scores give the margins at and inside the top k and the tie
structures at tolerance tau.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import _tfidf_native as native
from tfidf_native.corpus import (DEFAULT_QUERIES, Corpus, _lines, _read_text, _text_files,
                                 default_corpus, load_corpus, load_queries)
from tfidf_native.errors import ReportError
from tfidf_native.fitting import ATTRIBUTE_HELP, ATTRIBUTES, Model, fit_model, min_ranks

__all__ = ["DEFAULT_QUERIES", "Corpus", "_lines", "_read_text", "_text_files", "default_corpus",
           "load_corpus", "load_queries", "ReportError", "ATTRIBUTE_HELP", "ATTRIBUTES", "Model",
           "fit_model", "min_ranks"]

REFERENCE_RUN = ("exact", "taat")


# ---- evaluation of one query -----------------------------------------------------


@dataclass(frozen=True)
class Settings:
    k: int
    tau: float

    @property
    def window(self) -> int:
        """How many of the top sorted scores the tie measures look at."""
        return 2 * self.k


class Evaluator:
    """Scores, ranks and measures queries against one fitted model."""

    def __init__(self, model: Model, settings: Settings) -> None:
        self.model = model
        self.settings = settings
        self.indexes = {
            name: native.NativeIndex(model.indptr, model.indices, model.values,
                                     model.n_docs, model.n_terms, code)
            for name, code in native.REDUCTION.items()
        }
        self.ranker = native.NativeRanker(model.ranks, model.id_ranks, model.priority,
                                          len(ATTRIBUTES))

    def evaluate(self, text: str, q_indices: np.ndarray, q_values: np.ndarray) -> dict[str, Any]:
        if q_indices.size == 0:
            return {"query": text, "known_terms": 0}
        k = self.settings.k
        n = self.model.n_docs
        m = min(k, n)
        runs: dict[str, dict[str, Any]] = {}
        scores: dict[tuple[str, str], np.ndarray] = {}
        for policy, index in self.indexes.items():
            for algorithm, code in native.ALGORITHM.items():
                scores[policy, algorithm] = index.score(q_indices, q_values, code)
        reference = scores[REFERENCE_RUN]
        reference_top = self.ranker.top_k(reference, m)
        for (policy, algorithm), s in scores.items():
            top = self.ranker.top_k(s, m) if np.isfinite(s).all() else None
            run: dict[str, Any] = {
                "policy": policy,
                "algorithm": algorithm,
                "docs_with_other_bits": int(np.count_nonzero(
                    s.view(np.uint64) != reference.view(np.uint64))),
                "top_k": None if top is None else top.tolist(),
            }
            if top is not None:
                run["comparison"] = comparison_record(native.compare_top_k(reference_top, top, k))
            runs[f"{policy}/{algorithm}"] = run

        ordered = native.sorted_scores_desc(reference)
        head = ordered[: min(n, self.settings.window)]
        tau = self.settings.tau
        boundary = native.boundary_margin(ordered, k)
        inside = native.min_adjacent_margin_top(ordered, k)
        chains = native.tie_chains(head, tau).reshape(-1, 2)
        cliques = native.tie_cliques(head, tau).reshape(-1, 2)
        ball = native.tie_ball_interval(head, m - 1, tau) if m > 0 else None
        return {
            "query": text,
            "known_terms": int(q_indices.size),
            "matching_documents": int(np.count_nonzero(reference)),
            "top_k": [{"doc": int(d), "name": self.model.names[d], "score": float(reference[d])}
                      for d in reference_top],
            "boundary_margin": margin_record(boundary),
            "min_adjacent_margin": margin_record(inside),
            "tie_chains": [[int(lo), int(hi)] for lo, hi in chains],
            "tie_cliques": [[int(lo), int(hi)] for lo, hi in cliques],
            "largest_tie_chain": int((chains[:, 1] - chains[:, 0]).max()) if chains.size else 0,
            "largest_tie_clique": int((cliques[:, 1] - cliques[:, 0]).max()) if cliques.size else 0,
            "chain_inflation_ratio": native.chain_inflation_ratio(head, tau),
            "tie_ball_at_k": None if ball is None else list(ball),
            # the k-th document is within tau of one outside the top k
            "boundary_in_tie": ball is not None and ball[1] > m,
            "runs": runs,
            "top_k_changed": any(r["top_k"] != reference_top.tolist() for r in runs.values()),
            "sorted_head": head.tolist(),
        }


def margin_record(margin: tuple[float, bool, int]) -> dict[str, Any]:
    value, defined, k_effective = margin
    return {"value": value, "defined": defined, "k_effective": k_effective}


COMPARISON_FIELDS = ("k", "sets_differ", "fks", "kendall_intersection", "intersection_size",
                     "jaccard", "swapped")


def comparison_record(values: tuple[Any, ...]) -> dict[str, Any]:
    return dict(zip(COMPARISON_FIELDS, values))


# ---- running many queries ----------------------------------------------------------

_worker: Evaluator | None = None


def _start_worker(model: Model, settings: Settings) -> None:
    global _worker
    repair_environment(quiet=True)
    _worker = Evaluator(model, settings)


def _evaluate_in_worker(job: tuple[str, np.ndarray, np.ndarray]) -> dict[str, Any]:
    assert _worker is not None
    return _worker.evaluate(*job)


def evaluate_all(model: Model, settings: Settings, jobs: list[tuple[str, np.ndarray, np.ndarray]],
                 workers: int, progress: Callable[[int], None]) -> list[dict[str, Any]]:
    """Evaluates the queries in order, in `workers` processes when above 1."""
    if workers <= 1 or len(jobs) <= 1:
        evaluator = Evaluator(model, settings)
        results = []
        for job in jobs:
            results.append(evaluator.evaluate(*job))
            progress(len(results))
        return results
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    with context.Pool(workers, initializer=_start_worker, initargs=(model, settings)) as pool:
        results = []
        for result in pool.imap(_evaluate_in_worker, jobs):
            results.append(result)
            progress(len(results))
        return results


# ---- floating-point environment ------------------------------------------------------

SUBNORMAL_FAULTS = native.FP_FAILURE["flush_to_zero"] | native.FP_FAILURE["denormals_are_zero"]


def repair_environment(quiet: bool = False) -> dict[str, Any]:
    """Runs the self-test; repairs flush-to-zero and denormals-are-zero."""
    flags = native.fp_selftest()
    record: dict[str, Any] = {"flags": flags, "message": native.fp_describe(flags),
                              "repaired": False, "after_repair": flags}
    if flags and not quiet:
        print(f"floating-point environment: {record['message']}", file=sys.stderr)
    if flags & SUBNORMAL_FAULTS:
        record["repaired"] = native.fp_restore_subnormals()
        record["after_repair"] = native.fp_selftest()
        if not quiet:
            print("cleared flush-to-zero / denormals-are-zero; self-test now: "
                  f"{native.fp_describe(record['after_repair'])}", file=sys.stderr)
    return record


# ---- output ------------------------------------------------------------------------------


def json_safe(value: Any) -> Any:
    """NaN and infinities become null, so that the manifest is strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def summarise(results: list[dict[str, Any]]) -> dict[str, Any]:
    evaluated = [r for r in results if r["known_terms"] > 0]

    def smallest(key: str) -> dict[str, Any] | None:
        defined = [(r[key]["value"], r["query"]) for r in evaluated if r[key]["defined"]]
        if not defined:
            return None
        value, query = min(defined)
        return {"value": value, "query": query}

    def largest(key: str) -> dict[str, Any] | None:
        if not evaluated:
            return None
        value, query = max((r[key], r["query"]) for r in evaluated)
        return {"size": value, "query": query}

    return {
        "queries": len(results),
        "queries_without_known_terms": len(results) - len(evaluated),
        "queries_with_changed_top_k": sum(r["top_k_changed"] for r in evaluated),
        "queries_with_boundary_in_tie": sum(r["boundary_in_tie"] for r in evaluated),
        "smallest_boundary_margin": smallest("boundary_margin"),
        "smallest_adjacent_margin": smallest("min_adjacent_margin"),
        "largest_tie_chain": largest("largest_tie_chain"),
        "largest_tie_clique": largest("largest_tie_clique"),
    }


def format_float(value: float | None) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "undefined"
    return f"{value:.6g}"


def print_table(rows: Sequence[Sequence[str]], out: Any) -> None:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for number, row in enumerate(rows):
        print("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip(), file=out)
        if number == 0:
            print("  " + "  ".join("-" * w for w in widths), file=out)


def rank_span(lo: int, hi: int) -> str:
    """Sorted positions [lo, hi) as the ranks they hold, counted from 1."""
    return f"rank {hi}" if hi - lo == 1 else f"ranks {lo + 1}-{hi}"


def print_query(result: dict[str, Any], settings: Settings, out: Any) -> None:
    print(f"\nquery: {result['query']!r}", file=out)
    if result["known_terms"] == 0:
        print("  no known terms: the query shares no term with the corpus; nothing to rank",
              file=out)
        return
    print(f"  {result['known_terms']} known terms, {result['matching_documents']} matching "
          f"documents; reference run {'/'.join(REFERENCE_RUN)}", file=out)
    for position, entry in enumerate(result["top_k"], start=1):
        print(f"  {position:>3}. {entry['score']!r:<20}  {entry['name']}", file=out)
    rows = [("run", "other bits", "sets differ", "fks", "kendall", "jaccard", "swapped")]
    for name, run in result["runs"].items():
        c = run.get("comparison")
        if c is None:
            rows.append((name, str(run["docs_with_other_bits"]), "non-finite scores", "", "", "",
                         ""))
            continue
        rows.append((name, str(run["docs_with_other_bits"]), "yes" if c["sets_differ"] else "no",
                     format_float(c["fks"]), format_float(c["kendall_intersection"]),
                     format_float(c["jaccard"]), str(c["swapped"])))
    print_table(rows, out)
    b, a = result["boundary_margin"], result["min_adjacent_margin"]
    print(f"  boundary margin at k={settings.k}: {format_float(b['value'])}; "
          f"smallest gap inside the top {a['k_effective']}: {format_float(a['value'])}", file=out)
    groups = [(lo, hi) for lo, hi in result["tie_chains"] if hi - lo > 1]
    print(f"  tie chains (tau={settings.tau:g}) in the top {len(result['sorted_head'])}: "
          f"{', '.join(rank_span(lo, hi) for lo, hi in groups) or 'none'}; largest chain "
          f"{result['largest_tie_chain']}, largest clique {result['largest_tie_clique']}, "
          f"inflation {format_float(result['chain_inflation_ratio'])}", file=out)
    if result["tie_ball_at_k"] is not None:
        lo, hi = result["tie_ball_at_k"]
        note = " (the boundary lies in a tie)" if result["boundary_in_tie"] else ""
        rank = b["k_effective"]
        if hi - lo == 1:
            print(f"  no other score lies within tau of rank {rank}", file=out)
        else:
            print(f"  scores within tau of rank {rank}: {rank_span(lo, hi)}{note}", file=out)


def print_summary(summary: dict[str, Any], out: Any) -> None:
    print("\nsummary", file=out)
    print(f"  queries: {summary['queries']} ({summary['queries_without_known_terms']} without "
          f"known terms)", file=out)
    print(f"  queries whose top k changed between policies or traversals: "
          f"{summary['queries_with_changed_top_k']}", file=out)
    print(f"  queries whose k-th score is within tau of a score outside the top k: "
          f"{summary['queries_with_boundary_in_tie']}", file=out)
    for key, label in (("smallest_boundary_margin", "smallest boundary margin"),
                       ("smallest_adjacent_margin", "smallest gap inside a top k")):
        entry = summary[key]
        text = "undefined" if entry is None else f"{format_float(entry['value'])} ({entry['query']!r})"
        print(f"  {label}: {text}", file=out)
    for key, label in (("largest_tie_chain", "largest tie chain"),
                       ("largest_tie_clique", "largest tie clique")):
        entry = summary[key]
        text = "none" if entry is None else f"{entry['size']} ({entry['query']!r})"
        print(f"  {label}: {text}", file=out)


def plot_query(result: dict[str, Any], settings: Settings, path: str) -> None:
    try:
        import matplotlib
    except ImportError:
        raise ReportError("--plot needs matplotlib: pip install 'tfidf-native[plot]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    head = result["sorted_head"]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    positions = np.arange(1, len(head) + 1)
    for number, (lo, hi) in enumerate(c for c in result["tie_chains"] if c[1] - c[0] > 1):
        ax.axvspan(lo + 0.5, hi + 0.5, color="tab:orange", alpha=0.25,
                   label="tie chain" if number == 0 else None)
    ax.plot(positions, head, marker="o", markersize=3, color="tab:blue", label="score")
    ax.axvline(settings.k + 0.5, color="tab:red", linestyle="--", label=f"boundary at k={settings.k}")
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("rank")
    ax.set_ylabel("cosine score (exact, term at a time)")
    ax.set_title(f"{result['query']!r}: top {len(head)} scores, tau={settings.tau:g}")
    ax.legend(loc="upper right")
    fig.tight_layout()
    try:
        fig.savefig(path, format="png", dpi=120)
    except OSError as err:
        raise ReportError(f"cannot write {path}: {err.strerror}") from None
    finally:
        plt.close(fig)
