"""The typed results of a report run and the run manifest written from them.

The records below are the manifest's JSON objects, key for key and in the
same order; a field may be added to one, never renamed or dropped.
"""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from typing import Any, NotRequired, TypedDict, TypeGuard, cast

import _tfidf_native as native
from tfidf_native.errors import ReportError
from tfidf_native.outputs import atomic_text


class Margin(TypedDict):
    value: float
    defined: bool
    k_effective: int


class Comparison(TypedDict):
    """The seven values of `compare_top_k` against the reference run."""

    k: int
    sets_differ: bool
    fks: float
    kendall_intersection: float
    intersection_size: int
    jaccard: float
    swapped: int


class _RunBase(TypedDict):
    policy: str
    algorithm: str
    docs_with_other_bits: int
    top_k: list[int] | None  # None when the run's scores are not all finite


class Run(_RunBase, total=False):
    comparison: Comparison  # only when the run could be ranked


class RankedDocument(TypedDict):
    doc: int
    name: str
    score: float


class TieStructures(TypedDict):
    """How the first sorted scores group into ties within tau."""

    tie_chains: list[list[int]]
    tie_cliques: list[list[int]]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: list[int] | None
    boundary_in_tie: bool


class UnknownQuery(TypedDict):
    """A query none of whose terms the corpus holds: nothing was ranked."""

    qid: NotRequired[str]  # first in the manifest; set once the query is evaluated
    query: str
    known_terms: int


class EvaluatedQuery(UnknownQuery):
    matching_documents: int
    top_k: list[RankedDocument]
    boundary_margin: Margin
    min_adjacent_margin: Margin
    tie_chains: list[list[int]]
    tie_cliques: list[list[int]]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: list[int] | None
    boundary_in_tie: bool
    runs: dict[str, Run]
    top_k_changed: bool
    sorted_head: list[float]


QueryRecord = EvaluatedQuery | UnknownQuery


def is_evaluated(record: QueryRecord) -> TypeGuard[EvaluatedQuery]:
    return "runs" in record


class SmallestMargin(TypedDict):
    value: float
    query: str
    qid: NotRequired[str]


class LargestGroup(TypedDict):
    size: int
    query: str
    qid: NotRequired[str]


class Summary(TypedDict):
    queries: int
    queries_without_known_terms: int
    queries_with_changed_top_k: int
    queries_with_boundary_in_tie: int
    smallest_boundary_margin: SmallestMargin | None
    smallest_adjacent_margin: SmallestMargin | None
    largest_tie_chain: LargestGroup | None
    largest_tie_clique: LargestGroup | None


class FpRecord(TypedDict):
    flags: int
    message: str
    repaired: bool
    after_repair: int


class FittedRecord(TypedDict):
    """Where a fitted corpus was read from, and what wrote it."""

    path: str
    build_info: dict[str, Any]
    versions: dict[str, str]


class CorpusRecord(TypedDict):
    source: str
    documents: int
    terms: int
    stored_entries: int
    fitted: NotRequired[FittedRecord]


class Manifest(TypedDict):
    tool: str
    build_info: dict[str, Any]
    fp_selftest: FpRecord
    arguments: dict[str, Any]
    corpus: CorpusRecord
    reference_run: str
    queries: list[QueryRecord]
    summary: Summary


def margin_record(margin: tuple[float, bool, int]) -> Margin:
    value, defined, k_effective = margin
    return {"value": value, "defined": defined, "k_effective": k_effective}


def comparison_record(values: tuple[int, bool, float, float, int, float, int]) -> Comparison:
    k, sets_differ, fks, kendall, intersection, jaccard, swapped = values
    return {"k": k, "sets_differ": sets_differ, "fks": fks, "kendall_intersection": kendall,
            "intersection_size": intersection, "jaccard": jaccard, "swapped": swapped}


def identified(qid: str, record: QueryRecord) -> QueryRecord:
    """The record with its query identifier, first."""
    return cast(QueryRecord, {"qid": qid, **record})


def summarise(results: Sequence[QueryRecord]) -> Summary:
    evaluated = [r for r in results if is_evaluated(r)]

    def named(record: dict[str, Any], qid: str | None) -> dict[str, Any]:
        return record if qid is None else {**record, "qid": qid}

    def smallest(margins: list[tuple[Margin, str, str | None]]) -> SmallestMargin | None:
        defined = [(m["value"], query, qid) for m, query, qid in margins if m["defined"]]
        if not defined:
            return None
        value, query, qid = min(defined, key=lambda entry: entry[:2])
        return cast(SmallestMargin, named({"value": value, "query": query}, qid))

    def largest(sizes: list[tuple[int, str, str | None]]) -> LargestGroup | None:
        if not sizes:
            return None
        size, query, qid = max(sizes, key=lambda entry: entry[:2])
        return cast(LargestGroup, named({"size": size, "query": query}, qid))

    return {
        "queries": len(results),
        "queries_without_known_terms": len(results) - len(evaluated),
        "queries_with_changed_top_k": sum(r["top_k_changed"] for r in evaluated),
        "queries_with_boundary_in_tie": sum(r["boundary_in_tie"] for r in evaluated),
        "smallest_boundary_margin": smallest([(r["boundary_margin"], r["query"], r.get("qid"))
                                              for r in evaluated]),
        "smallest_adjacent_margin": smallest([(r["min_adjacent_margin"], r["query"],
                                               r.get("qid")) for r in evaluated]),
        "largest_tie_chain": largest([(r["largest_tie_chain"], r["query"], r.get("qid"))
                                      for r in evaluated]),
        "largest_tie_clique": largest([(r["largest_tie_clique"], r["query"], r.get("qid"))
                                       for r in evaluated]),
    }


def json_safe(value: Any) -> Any:
    """NaN and infinities become null, so that the manifest is strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def build_manifest(*, fp_selftest: FpRecord, arguments: dict[str, Any], corpus: CorpusRecord,
                   reference_run: str, queries: list[QueryRecord],
                   summary: Summary) -> Manifest:
    return {
        "tool": "tfidf-native report",
        "build_info": native.build_info(),
        "fp_selftest": fp_selftest,
        "arguments": arguments,
        "corpus": corpus,
        "reference_run": reference_run,
        "queries": queries,
        "summary": summary,
    }


def write_manifest(manifest: Manifest, path: str) -> None:
    with atomic_text(path) as f:
        json.dump(json_safe(manifest), f, indent=1, allow_nan=False)
        f.write("\n")
