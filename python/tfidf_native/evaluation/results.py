"""The typed results of a report run and the run manifest written from them.

The records below are the manifest's JSON objects, key for key and in the
same order; a field may be added to one, never renamed or dropped.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Annotated, Any, NotRequired, TypedDict, TypeGuard, cast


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


# A [lo, hi) pair of positions; read back, a list of exactly two integers.
PAIR = "[lo, hi)"
Pair = Annotated[list[int], PAIR]


class TieStructures(TypedDict):
    """How the first sorted scores group into ties within tau."""

    tie_chains: list[Pair]
    tie_cliques: list[Pair]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: Pair | None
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
    tie_chains: list[Pair]
    tie_cliques: list[Pair]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: Pair | None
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


# A float that is never NaN nor infinite, and so never null.
FINITE = "finite"


class ReadArguments(TypedDict):
    """The arguments every reader of a manifest uses (`Manifest.arguments`
    holds every option of the run)."""

    k: int
    tau: Annotated[float, FINITE]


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


Found = tuple[Any, str, "str | None"]  # (figure, query text, identifier)


class SummaryBuilder:
    """The summary, gathered one record at a time in query order: the same
    figures as from the whole list (ties go to the same query), with nothing
    held but the figures themselves."""

    def __init__(self) -> None:
        self.queries = self.without_known_terms = self.changed = self.in_tie = 0
        self.boundary: Found | None = None
        self.adjacent: Found | None = None
        self.chain: Found | None = None
        self.clique: Found | None = None

    def add(self, r: QueryRecord) -> None:
        self.queries += 1
        if not is_evaluated(r):
            self.without_known_terms += 1
            return
        self.changed += r["top_k_changed"]
        self.in_tie += r["boundary_in_tie"]
        query, qid = r["query"], r.get("qid")
        # min() and max() keep the first of equal items: replace only on a
        # strict order of (figure, query text)
        if r["boundary_margin"]["defined"]:
            found = (r["boundary_margin"]["value"], query, qid)
            if self.boundary is None or found[:2] < self.boundary[:2]:
                self.boundary = found
        if r["min_adjacent_margin"]["defined"]:
            found = (r["min_adjacent_margin"]["value"], query, qid)
            if self.adjacent is None or found[:2] < self.adjacent[:2]:
                self.adjacent = found
        chain, clique = (r["largest_tie_chain"], query, qid), (r["largest_tie_clique"], query, qid)
        if self.chain is None or chain[:2] > self.chain[:2]:
            self.chain = chain
        if self.clique is None or clique[:2] > self.clique[:2]:
            self.clique = clique

    def summary(self) -> Summary:
        def named(record: dict[str, Any], qid: str | None) -> dict[str, Any]:
            return record if qid is None else {**record, "qid": qid}

        def smallest(found: Found | None) -> SmallestMargin | None:
            return None if found is None else cast(
                SmallestMargin, named({"value": found[0], "query": found[1]}, found[2]))

        def largest(found: Found | None) -> LargestGroup | None:
            return None if found is None else cast(
                LargestGroup, named({"size": found[0], "query": found[1]}, found[2]))

        return {
            "queries": self.queries,
            "queries_without_known_terms": self.without_known_terms,
            "queries_with_changed_top_k": self.changed,
            "queries_with_boundary_in_tie": self.in_tie,
            "smallest_boundary_margin": smallest(self.boundary),
            "smallest_adjacent_margin": smallest(self.adjacent),
            "largest_tie_chain": largest(self.chain),
            "largest_tie_clique": largest(self.clique),
        }


def summarise(results: Sequence[QueryRecord]) -> Summary:
    builder = SummaryBuilder()
    for record in results:
        builder.add(record)
    return builder.summary()


