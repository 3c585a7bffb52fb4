"""The typed results of a report: each query's figures, the summary and the provenance.

The dataclasses below are the run manifest's JSON objects, field for field and in the same
order (`record` makes one of them the object the manifest holds, and the manifest reader
checks a file against the same fields); a field may be added to one, never renamed or
dropped. Floats are the module's binary64 results, bit for bit; in JSON a NaN or an infinity
is null.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Annotated, Any, ClassVar

from tfidf_native.arrays import F64, I32

# Field metadata: a key left out of the record when its value is None.
OMITTED_WHEN_NONE = {"omitted_when_none": True}
# A key a record read back may lack (written by an earlier version, or not at all).
OPTIONAL_ON_READ = {"optional_on_read": True}
# A field that the results carry and the manifest does not.
NOT_IN_MANIFEST = {"not_in_manifest": True}

# A [lo, hi) pair of positions; read back, a list of exactly two integers.
PAIR = "[lo, hi)"
Pair = Annotated[list[int], PAIR]
# A float that is never NaN nor infinite, and so never null.
FINITE = "finite"


@dataclass(frozen=True)
class Margin:
    """A margin of the sorted scores, as `boundary_margin` and `min_adjacent_margin` give it."""

    value: float
    defined: bool
    k_effective: int


@dataclass(frozen=True)
class Comparison:
    """The seven values of `compare_top_k` against the reference run."""

    k: int
    sets_differ: bool
    fks: float
    kendall_intersection: float
    intersection_size: int
    jaccard: float
    swapped: int


# The values of a measure, in the order the manifest gives them.
MEASURE_VALUES = ("trec_eval", "ranked", "expected", "min", "max")


@dataclass(frozen=True)
class MeasureValues:
    """An effectiveness measure of a run's ranking to the run depth: as trec_eval computes it
    (its own order of ties), in the ranker's order, its mean over every order of the exactly
    tied documents, and its worst and best value over those orders."""

    trec_eval: float
    ranked: float
    expected: float
    min: float
    max: float

    @property
    def depends_on_tie_order(self) -> bool:
        return self.min < self.max


@dataclass(frozen=True)
class Run:
    """One policy and traversal of a query, against the reference run."""

    policy: str
    algorithm: str
    docs_with_other_bits: int  # documents whose score differs in any bit from the reference's
    top_k: list[int] | None  # None when the run's scores are not all finite
    comparison: Comparison | None = field(default=None, metadata=OMITTED_WHEN_NONE)
    # by measure name, for a query with relevance judgements (and a run of finite scores)
    measures: dict[str, MeasureValues] | None = field(default=None, metadata=OMITTED_WHEN_NONE)


@dataclass(frozen=True)
class RankedDocument:
    doc: int  # the document's number in the corpus, from 0
    name: str
    score: float


@dataclass(frozen=True)
class Ranking:
    """A run's best documents to the run depth, best first, and their scores in that run."""

    docs: I32  # document numbers
    scores: F64
    names: list[str] | None = None  # their names, where the corpus's are not at hand


@dataclass(frozen=True)
class QueryResult:
    """A query's identity; a query none of whose terms the corpus holds has nothing more
    (nothing was ranked). An `EvaluatedQuery` has every figure."""

    # whether the query has every figure (an `EvaluatedQuery`)
    evaluated: ClassVar[bool] = False

    qid: str = field(metadata=OPTIONAL_ON_READ)
    query: str
    known_terms: int


@dataclass(frozen=True)
class Judged:
    """A query's relevance judgements: the documents judged, and those judged relevant."""

    documents: int
    relevant: int


@dataclass(frozen=True)
class EvaluatedQuery(QueryResult):
    evaluated: ClassVar[bool] = True

    matching_documents: int
    top_k: list[RankedDocument]
    boundary_margin: Margin
    min_adjacent_margin: Margin
    # how the first sorted scores group into ties within tau (`TIE_FIGURES`)
    tie_chains: list[Pair]
    tie_cliques: list[Pair]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: Pair | None
    boundary_in_tie: bool
    runs: dict[str, Run]
    top_k_changed: bool
    # the first min(n, 2k) sorted reference scores, which the tie figures read
    sorted_head: list[float] = field(metadata=OPTIONAL_ON_READ)
    # whether the sorted score after the head is within tau of its last: then the head's
    # last tie chain goes on beyond it, and is at least as long as it shows
    last_chain_goes_on: bool = field(default=False, metadata=OPTIONAL_ON_READ)
    # the query's relevance judgements, with judgements given (None: the query has none)
    judged: Judged | None = field(default=None, metadata=OMITTED_WHEN_NONE)
    # each run's ranking to the run depth, by run name (none without a depth, and none for
    # a run whose scores are not all finite)
    rankings: dict[str, Ranking] = field(default_factory=dict, repr=False, compare=False,
                                         metadata=NOT_IN_MANIFEST)


@dataclass(frozen=True)
class SmallestMargin:
    value: float
    query: str
    qid: str | None = field(default=None, metadata=OMITTED_WHEN_NONE)


@dataclass(frozen=True)
class LargestGroup:
    size: int
    query: str
    qid: str | None = field(default=None, metadata=OMITTED_WHEN_NONE)


@dataclass(frozen=True)
class MeasureMeans:
    """A measure of a run over the judged queries: the mean of each of its values, and the
    queries whose value depends on the order of tied documents."""

    queries: int
    trec_eval: float
    ranked: float
    expected: float
    min: float
    max: float
    queries_depending_on_tie_order: int


@dataclass(frozen=True)
class MeasuresSummary:
    """The effectiveness measures of a report with relevance judgements. As trec_eval and
    ir-measures do, the means are taken over the queries that the judgements hold and the
    runs rank; the others are named."""

    judged_queries: int
    queries_without_judgements: list[str]
    means: dict[str, dict[str, MeasureMeans]]  # by measure, then by run
    queries_differing_between_runs: dict[str, int]  # by measure


@dataclass(frozen=True)
class Summary:
    queries: int
    queries_without_known_terms: int
    queries_with_changed_top_k: int
    queries_with_boundary_in_tie: int
    smallest_boundary_margin: SmallestMargin | None
    smallest_adjacent_margin: SmallestMargin | None
    largest_tie_chain: LargestGroup | None
    largest_tie_clique: LargestGroup | None
    measures: MeasuresSummary | None = field(default=None, metadata=OMITTED_WHEN_NONE)


@dataclass(frozen=True)
class FpRecord:
    """The floating-point self-test before the run, and its repair."""

    flags: int
    message: str
    repaired: bool
    after_repair: int


@dataclass(frozen=True)
class FittedRecord:
    """Where a fitted corpus was read from, and what wrote it."""

    path: str
    build_info: dict[str, Any]
    versions: dict[str, str]


@dataclass(frozen=True)
class CorpusRecord:
    source: str
    documents: int
    terms: int
    stored_entries: int
    fitted: FittedRecord | None = field(default=None, metadata=OMITTED_WHEN_NONE)


@dataclass(frozen=True)
class Provenance:
    """How every figure of a report was made: the module's build record, the self-test of
    the floating-point environment, the corpus, and the run the others are compared with."""

    build_info: dict[str, Any]
    fp_selftest: FpRecord
    corpus: CorpusRecord
    reference_run: str


@dataclass(frozen=True)
class ReadArguments:
    """The arguments every reader of a manifest uses (a manifest's `arguments` holds every
    option of the run)."""

    k: int
    tau: Annotated[float, FINITE]


@dataclass(frozen=True)
class Manifest:
    """A run manifest, as `report --json` writes it."""

    tool: str
    build_info: dict[str, Any]
    fp_selftest: FpRecord
    arguments: dict[str, Any]
    corpus: CorpusRecord
    reference_run: str
    queries: list[QueryResult]
    summary: Summary


# The fields of EvaluatedQuery that the tie structures of its sorted scores fill.
TIE_FIGURES = ("tie_chains", "tie_cliques", "largest_tie_chain", "largest_tie_clique",
               "chain_inflation_ratio", "tie_ball_at_k", "boundary_in_tie")


def record(value: Any) -> Any:
    """A result as the manifest holds it: a dataclass as an object of its fields, in order
    (a field marked OMITTED_WHEN_NONE left out when None, one NOT_IN_MANIFEST always), lists
    and dicts item by item; anything else as it is."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        found: dict[str, Any] = {}
        for f in dataclasses.fields(value):
            item = getattr(value, f.name)
            if f.metadata.get("not_in_manifest") or (
                    item is None and f.metadata.get("omitted_when_none")):
                continue
            found[f.name] = record(item)
        return found
    if isinstance(value, list):
        return [record(item) for item in value]
    if isinstance(value, dict):
        return {key: record(item) for key, item in value.items()}
    return value


def margin_of(margin: tuple[float, bool, int]) -> Margin:
    """The margin of the module's (value, defined, k_effective)."""
    return Margin(*margin)


def comparison_of(values: tuple[int, bool, float, float, int, float, int]) -> Comparison:
    """The comparison of the module's `compare_top_k` tuple."""
    return Comparison(*values)


# (figure, query text, identifier) of the query the summary names for one of its figures
_Leader = tuple[Any, str, str]


class SummaryBuilder:
    """The summary, gathered one result at a time in query order: the same figures as from
    the whole list (ties go to the same query), with nothing held but the figures."""

    def __init__(self, judged: bool = False) -> None:
        self.queries = self.without_known_terms = self.changed = self.in_tie = 0
        self.boundary: _Leader | None = None
        self.adjacent: _Leader | None = None
        self.chain: _Leader | None = None
        self.clique: _Leader | None = None
        self.measures = MeasuresBuilder() if judged else None

    def add(self, result: QueryResult) -> None:
        self.queries += 1
        if not isinstance(result, EvaluatedQuery):
            self.without_known_terms += 1
            return
        if self.measures is not None:
            self.measures.add(result)
        self.changed += result.top_k_changed
        self.in_tie += result.boundary_in_tie
        query, qid = result.query, result.qid
        # min() and max() keep the first of equal items: replace only on a strict order of
        # (figure, query text)
        if result.boundary_margin.defined:
            self.boundary = _least(self.boundary, (result.boundary_margin.value, query, qid))
        if result.min_adjacent_margin.defined:
            self.adjacent = _least(self.adjacent, (result.min_adjacent_margin.value, query, qid))
        self.chain = _most(self.chain, (result.largest_tie_chain, query, qid))
        self.clique = _most(self.clique, (result.largest_tie_clique, query, qid))

    def summary(self) -> Summary:
        def smallest(found: _Leader | None) -> SmallestMargin | None:
            return None if found is None else SmallestMargin(*found)

        def largest(found: _Leader | None) -> LargestGroup | None:
            return None if found is None else LargestGroup(*found)

        return Summary(self.queries, self.without_known_terms, self.changed, self.in_tie,
                       smallest(self.boundary), smallest(self.adjacent), largest(self.chain),
                       largest(self.clique),
                       None if self.measures is None else self.measures.summary())


class MeasuresBuilder:
    """The measures' summary, gathered one evaluated query at a time: each value of each
    measure of each run kept until the means are taken (a few numbers a query)."""

    def __init__(self) -> None:
        self.judged = 0
        self.without: list[str] = []
        self.values: dict[str, dict[str, list[MeasureValues]]] = {}
        self.differing: dict[str, int] = {}

    def add(self, result: EvaluatedQuery) -> None:
        if result.judged is None:
            self.without.append(result.qid)
            return
        self.judged += 1
        by_measure: dict[str, list[MeasureValues]] = {}
        for name, run in result.runs.items():
            for measure, values in (run.measures or {}).items():
                self.values.setdefault(measure, {}).setdefault(name, []).append(values)
                by_measure.setdefault(measure, []).append(values)
        for measure, of_runs in by_measure.items():
            self.differing[measure] = self.differing.get(measure, 0) + (len(set(of_runs)) > 1)

    def summary(self) -> MeasuresSummary:
        return MeasuresSummary(
            self.judged, list(self.without),
            {measure: {run: means_of(values) for run, values in runs.items()}
             for measure, runs in self.values.items()},
            dict(self.differing))


def means_of(values: list[MeasureValues]) -> MeasureMeans:
    """Each value's mean over the queries (summed exactly, then rounded once)."""
    n = len(values)

    def mean(value: str) -> float:
        return math.fsum(getattr(v, value) for v in values) / n

    return MeasureMeans(n, mean("trec_eval"), mean("ranked"), mean("expected"), mean("min"),
                        mean("max"), sum(v.depends_on_tie_order for v in values))


def _least(current: _Leader | None, found: _Leader) -> _Leader:
    return found if current is None or found[:2] < current[:2] else current


def _most(current: _Leader | None, found: _Leader) -> _Leader:
    return found if current is None or found[:2] > current[:2] else current


def summarise(results: Iterable[QueryResult]) -> Summary:
    builder = SummaryBuilder()
    for result in results:
        builder.add(result)
    return builder.summary()

