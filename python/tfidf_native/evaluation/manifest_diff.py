"""Whether two run manifests hold the same figures: their build records, self-tests, corpora
and arguments, and for every query (matched by its identifier) which groups of its figures
differ, bit for bit."""

from __future__ import annotations

import math
import struct
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

# The figures of a query record, in groups, by key; "top k" is the reference top k's
# documents, "scores" their exact scores and the sorted head, and "other" every key of no
# group.
GROUPS: dict[str, tuple[str, ...]] = {
    "top k": (),
    "scores": ("sorted_head",),
    "margins": ("boundary_margin", "min_adjacent_margin"),
    "ties": ("tie_chains", "tie_cliques", "largest_tie_chain", "largest_tie_clique",
             "chain_inflation_ratio", "tie_ball_at_k", "boundary_in_tie"),
    "runs": ("runs", "top_k_changed"),
    "measures": ("judged",),
}
COLUMNS = (*GROUPS, "other")
NOT_FIGURES = ("qid", "top_k")  # (the identifier matches records; top_k is split above)
# The records compared apart from the queries, with the labels they are shown under.
HEADS = (("build_info", "build_info"), ("floating-point self-test", "fp_selftest"),
         ("corpus", "corpus"))
# The arguments that say where the outputs go and what runs the work, on which no figure
# depends: shown apart from those that change figures.
SETTING_ONLY = ("jobs", "scheduler", "shards", "json", "html", "plot", "plot_query", "runs",
                "run_tag", "quiet")


def same(x: Any, y: Any) -> bool:
    """Equal JSON values, numbers by type and bit pattern (-0.0 is not 0.0)."""
    if type(x) is not type(y):
        return False
    if isinstance(x, float):
        return struct.pack("<d", x) == struct.pack("<d", y) or (math.isnan(x) and math.isnan(y))
    if isinstance(x, dict):
        return x.keys() == y.keys() and all(same(x[key], y[key]) for key in x)
    if isinstance(x, list):
        return len(x) == len(y) and all(map(same, x, y))
    return bool(x == y)


def differences(a: Any, b: Any) -> list[str]:
    """'key: A != B' for each top-level key of two records that differs."""
    if not isinstance(a, dict) or not isinstance(b, dict):
        return [] if same(a, b) else [f"{a!r} != {b!r}"]
    found = []
    for key in [*a, *(key for key in b if key not in a)]:
        if key not in b:
            found.append(f"{key}: only in A ({a[key]!r})")
        elif key not in a:
            found.append(f"{key}: only in B ({b[key]!r})")
        elif not same(a[key], b[key]):
            found.append(f"{key}: {a[key]!r} != {b[key]!r}")
    return found


def by_qid(queries: Sequence[dict[str, Any]]) -> dict[str, dict[str, Any]]:
    """Query records by identifier (by position, counting from 1, in a manifest written
    before queries had identifiers)."""
    return {str(q.get("qid", position)): q for position, q in enumerate(queries, start=1)}


def figures(record: dict[str, Any]) -> dict[str, Any]:
    """A query record's figures by group."""
    top = record.get("top_k")
    entries = top if isinstance(top, list) else []

    def column(key: str) -> list[Any]:
        return [e.get(key) if isinstance(e, dict) else e for e in entries]

    grouped = {key for keys in GROUPS.values() for key in keys}
    found: dict[str, Any] = {group: [record.get(key) for key in keys]
                             for group, keys in GROUPS.items()}
    found["top k"] = [top is None, column("doc"), column("name")]
    found["scores"].append(column("score"))
    runs = record.get("runs")
    if isinstance(runs, dict):  # a run's measures are a group of their own
        found["runs"][0] = {name: without(run, "measures") for name, run in runs.items()}
        found["measures"].append({name: run.get("measures") if isinstance(run, dict) else None
                                  for name, run in runs.items()})
    found["other"] = {key: value for key, value in record.items()
                      if key not in grouped and key not in NOT_FIGURES}
    return found


def without(record: Any, key: str) -> Any:
    return {k: v for k, v in record.items() if k != key} if isinstance(record, dict) else record


def arguments_apart(a: Any, b: Any) -> list[tuple[str, list[str]]]:
    """The arguments that change figures, and those that only place outputs or work."""
    if not isinstance(a, dict) or not isinstance(b, dict):
        return [("arguments", differences(a, b))]
    return [(label, differences(*({key: value for key, value in record.items()
                                  if (key in SETTING_ONLY) == setting} for record in (a, b))))
            for label, setting in (("arguments", False), ("outputs and workers", True))]


def query_differences(a: dict[str, Any], b: dict[str, Any]) -> list[str]:
    """The groups of figures in which two records of one query differ."""
    fa, fb = figures(a), figures(b)
    return [group for group in COLUMNS if not same(fa[group], fb[group])]


@dataclass
class QueryDiff:
    qid: str
    query_a: str
    query_b: str
    differing: list[str]  # the groups of COLUMNS that differ


@dataclass
class ManifestDiff:
    """What differs between manifests A and B."""

    heads: list[tuple[str, list[str]]]  # (label, 'key: A != B' lines) of each of HEADS
    only_a: list[str]
    only_b: list[str]
    queries: list[QueryDiff]  # those in both, in A's order
    summary_same: bool
    differing: dict[str, list[str]] = field(default_factory=dict)  # group -> qids

    @property
    def verdict(self) -> list[str]:
        """What differs among the figures: empty when every figure is the same."""
        found = [f"{group} of {len(qids)} {'query' if len(qids) == 1 else 'queries'} "
                 f"({', '.join(qids[:10])}{', ...' if len(qids) > 10 else ''})"
                 for group, qids in sorted(self.differing.items(),
                                           key=lambda g: COLUMNS.index(g[0]))]
        if self.only_a or self.only_b:
            found.append(f"queries in one manifest only ({len(self.only_a) + len(self.only_b)})")
        if not self.summary_same:
            found.append("summary")
        return found


def diff_manifests(a: dict[str, Any], b: dict[str, Any]) -> ManifestDiff:
    queries_a, queries_b = by_qid(a["queries"]), by_qid(b["queries"])
    result = ManifestDiff(
        heads=[*((label, differences(a[key], b[key])) for label, key in HEADS),
               *arguments_apart(a["arguments"], b["arguments"])],
        only_a=[qid for qid in queries_a if qid not in queries_b],
        only_b=[qid for qid in queries_b if qid not in queries_a],
        queries=[], summary_same=same(a["summary"], b["summary"]))
    for qid in (qid for qid in queries_a if qid in queries_b):
        qa, qb = queries_a[qid], queries_b[qid]
        found = query_differences(qa, qb)
        for group in found:
            result.differing.setdefault(group, []).append(qid)
        result.queries.append(QueryDiff(qid, qa["query"], qb["query"], found))
    return result
