"""The report as the API gives it: `evaluate` and `Report`, a stream of typed query results
with their summary and provenance."""

from __future__ import annotations

import contextlib
import functools
import math
import os
from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

from tfidf_native import errors
from tfidf_native.api.corpora import (CorpusLike, fit_progress, is_fitted_path, load_fitted,
                                      source_of, worker_count)
from tfidf_native.corpus.attributes import ATTRIBUTES
from tfidf_native.corpus.fitted import FittedCorpus
from tfidf_native.corpus.queries import DEFAULT_QUERIES, identified_queries
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.evaluation.backend import Backend, CorpusInput, Prepared
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.judged import Asked
from tfidf_native.evaluation.measures import DEFAULT_MEASURES, parse_measures, require_ir_measures
from tfidf_native.formats.qrels import Qrels, qrels_of, read_qrels
from tfidf_native.formats.trec import DEFAULT_DEPTH
from tfidf_native.evaluation.queries import Query
from tfidf_native.evaluation.results import (MEASURE_VALUES, EvaluatedQuery, MeasureValues,
                                             Provenance, QueryResult, Summary, SummaryBuilder)

if TYPE_CHECKING:  # (pandas is an optional extra)
    import pandas  # type: ignore[import-untyped]  # pandas' types are a package of their own

# What the API takes as queries: texts, (qid, text) pairs, or None for the built-in ones.
QueriesLike = Iterable[str | tuple[str, str]] | None


class Report:
    """A report's results, streamed: iterating it evaluates the queries and yields each
    one's `QueryResult` (an `EvaluatedQuery` when the corpus holds some of its terms) in
    query order, none held once given. A report streams once; `to_manifest` and
    `to_pandas`, which need every result, gather them on first use and keep them.

    Use it in a `with` block, or iterate it to the end, so that its worker processes or its
    Dask cluster are let go."""

    def __init__(self, backend: Backend, settings: Settings, arguments: dict[str, Any],
                 progress: bool, judged: bool = False) -> None:
        self.settings, self.arguments, self.progress = settings, arguments, progress
        self.judged = judged
        self._backend: Backend | None = backend
        self._prepared: Prepared | None = None
        self._summary: Summary | None = None
        self._started = False
        self._kept: list[QueryResult] | None = None
        self._stream_of: Iterator[QueryResult] | None = None  # the one stream, once begun

    # ---- what is known before the results

    def prepare(self) -> Prepared:
        """Reads or fits the corpus, prepares the queries and builds the indexes (on a
        cluster: joins it, and the shards are made); done once, and by iteration otherwise."""
        if self._prepared is None:
            if self._backend is None:
                raise RuntimeError("this report is closed")
            self._prepared = self._backend.prepare()
        return self._prepared

    @property
    def provenance(self) -> Provenance:
        """The build record, the floating-point self-test and the corpus of the report."""
        return self.prepare().provenance

    @property
    def queries(self) -> list[Query]:
        """The queries as evaluated: identifier, text and sparse vector of known terms."""
        return self.prepare().queries

    @property
    def where(self) -> str:
        """Where the queries are evaluated: "2 process(es)", "2 shard(s) on 2 Dask worker(s)"."""
        return self.prepare().where

    # ---- the results

    def __iter__(self) -> Iterator[QueryResult]:
        if self._kept is not None:
            return iter(self._kept)
        if self._started:
            raise RuntimeError("a report streams its results once: call evaluate() again, or "
                               "use to_manifest() or to_pandas(), which keep them")
        self._started = True
        self._stream_of = self._stream()
        return self._stream_of

    def _stream(self) -> Generator[QueryResult, None, None]:
        from tfidf_native.outputs.progress import progress_bar

        prepared = self.prepare()
        assert self._backend is not None
        summary = SummaryBuilder(self.judged)
        try:
            errors.step("evaluating the queries")
            with progress_bar(len(prepared.queries), "evaluating", "queries",
                              enabled=self.progress) as bar, \
                    contextlib.closing(self._backend.results()) as results:
                for result in results:
                    summary.add(result)
                    yield result
                    bar.advance()
            self._summary = summary.summary()
        finally:
            self._release()

    @property
    def summary(self) -> Summary:
        """The figures of every query taken together; known once every result is given."""
        if self._summary is None:
            raise RuntimeError("the summary is known once every result has been iterated")
        return self._summary

    def close(self) -> None:
        """Lets go of the worker processes or the Dask cluster (the results given stay): a
        stream left part way ends here, not whenever it is collected."""
        stream, self._stream_of = self._stream_of, None
        if isinstance(stream, Generator):
            stream.close()
        self._release()

    def _release(self) -> None:
        if self._backend is not None:
            self._backend.close()
            self._backend = None

    def __enter__(self) -> Report:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _all(self) -> list[QueryResult]:
        if self._kept is None:
            if self._started:
                raise RuntimeError("this report's results were streamed already and not kept: "
                                   "call evaluate() again")
            self._kept = list(self)
        return self._kept

    def to_manifest(self) -> dict[str, Any]:
        """The run manifest that `report --json` writes, as the JSON object it reads back
        as (NaN and infinities as None): every figure bit for bit."""
        from tfidf_native.outputs.manifest import json_safe, manifest_record

        results = self._all()
        arguments = {**self.arguments, "jobs": self.prepare().processes}
        return dict(json_safe(manifest_record(self.provenance, arguments, results,
                                              self.summary)))

    def to_pandas(self) -> pandas.DataFrame:
        """One row per query and run (one row with no run for a query without known terms):
        the query's figures and the run's against the reference, and with judgements a
        column per measure and value ("AP.expected"). Needs pandas."""
        try:
            import pandas
        except ImportError:
            raise ImportError("Report.to_pandas needs pandas: "
                              "pip install 'tfidf-native[pandas]'") from None
        return pandas.DataFrame([row for result in self._all() for row in table_rows(result)])


def table_rows(result: QueryResult) -> list[dict[str, Any]]:
    """The rows of one query in `Report.to_pandas`."""
    row: dict[str, Any] = {"qid": result.qid, "query": result.query,
                           "known_terms": result.known_terms}
    if not isinstance(result, EvaluatedQuery):
        return [{**row, "run": None}]
    row.update(
        matching_documents=result.matching_documents,
        boundary_margin=result.boundary_margin.value if result.boundary_margin.defined
        else math.nan,
        min_adjacent_margin=result.min_adjacent_margin.value
        if result.min_adjacent_margin.defined else math.nan,
        largest_tie_chain=result.largest_tie_chain, largest_tie_clique=result.largest_tie_clique,
        chain_inflation_ratio=result.chain_inflation_ratio,
        boundary_in_tie=result.boundary_in_tie, top_k_changed=result.top_k_changed)
    rows = []
    for name, run in result.runs.items():
        c = run.comparison
        rows.append({**row, "run": name, "policy": run.policy, "algorithm": run.algorithm,
                     "docs_with_other_bits": run.docs_with_other_bits,
                     "finite": c is not None,
                     **({} if c is None else {
                         "sets_differ": c.sets_differ, "fks": c.fks,
                         "kendall_intersection": c.kendall_intersection,
                         "intersection_size": c.intersection_size, "jaccard": c.jaccard,
                         "swapped": c.swapped}),
                     **measure_columns(run.measures)})
    return rows


def measure_columns(measures: dict[str, MeasureValues] | None) -> dict[str, float]:
    return {f"{name}.{value}": getattr(values, value) for name, values in
            (measures or {}).items() for value in MEASURE_VALUES}


def check_settings(k: int, tau: float, priority: Sequence[str], depth: int) -> None:
    """Refuses settings the report cannot run with, saying which."""
    if type(k) is not int or k < 1:
        raise ValueError(f"k must be a positive integer, not {k!r}")
    if not (isinstance(tau, (int, float)) and math.isfinite(tau) and tau >= 0):
        raise ValueError(f"tau must be a finite number >= 0, not {tau!r}")
    if type(depth) is not int or depth < 0:
        raise ValueError(f"depth must be an integer >= 0, not {depth!r}")
    unknown = [p for p in priority if p not in ATTRIBUTES]
    if unknown or not 1 <= len(priority) <= 4 or len(set(priority)) < len(priority):
        raise ValueError(f"priority must be one to four distinct attributes of "
                         f"{', '.join(ATTRIBUTES)}; not {list(priority)!r}")


def corpus_input(corpus: CorpusLike | FittedCorpus | CorpusSource,
                 text_field: str) -> CorpusInput:
    """A fitted corpus as it is, a fitted corpus's folder loaded, anything else to fit."""
    if isinstance(corpus, (FittedCorpus, CorpusSource)):
        return corpus
    if is_fitted_path(corpus):
        assert isinstance(corpus, (str, os.PathLike))
        return load_fitted(corpus)
    return source_of(corpus, text_field)


# What the API takes as judgements: a TREC qrels file, `Qrels`, or {qid: {docno: grade}}.
QrelsLike = Union[str, "os.PathLike[str]", Qrels, Mapping[str, Mapping[str, int]], None]


def judgements_asked(qrels: QrelsLike, measures: Sequence[str]) -> Asked | None:
    """The judgements and the measures asked of them; None without judgements."""
    if qrels is None:
        return None
    parsed = parse_measures([measures] if isinstance(measures, str) else measures)
    require_ir_measures()  # (before any work, not in the first worker)
    if isinstance(qrels, (str, os.PathLike)):
        errors.step("reading the judgements")
        qrels = read_qrels(os.fspath(qrels))
    elif not isinstance(qrels, Qrels):
        qrels = qrels_of(qrels)
    return Asked(qrels, parsed)


def run_depth(depth: int | None, asked: Asked | None) -> int:
    """The documents kept of each run's ranking: with judgements, the depth they are judged
    to, 1000 unless given."""
    if depth is None:
        return 0 if asked is None else DEFAULT_DEPTH
    if asked is not None and type(depth) is int and depth < 1:
        raise ValueError("judgements are measured to a depth of at least 1")
    return depth


@dataclass(frozen=True)
class Where:
    """Where a report's queries run: worker processes, or a Dask cluster's shards."""

    jobs: int | None
    scheduler: str | None
    shards: int | None
    progress: bool


def evaluate(corpus: CorpusLike | FittedCorpus | CorpusSource = None,
             queries: QueriesLike = None, *,
             k: int = 10, tau: float = 1e-6, priority: Sequence[str] = ("length",),
             jobs: int | None = None, scheduler: str | None = None, shards: int | None = None,
             depth: int | None = None, qrels: QrelsLike = None,
             measures: Sequence[str] = DEFAULT_MEASURES, nonzero: bool = False,
             text_field: str = "text", progress: bool = False) -> Report:
    """A ranking-stability report of queries on a corpus, as a `Report` to iterate.

    `corpus` is a `FittedCorpus`, a path (a fitted corpus's folder, a folder of .txt/.md
    files or a JSONL file, fitted first; `text_field` names a JSONL record's text), (name,
    text) pairs, or None for Python's help topics (or a `CorpusSource` that the command line
    has made). `queries` are texts, (qid, text) pairs, or None for the built-in queries; a
    text without qid is numbered by its position from 1. `k` is the size of the top k,
    `tau` the score tolerance of ties, `priority` up to four tie-break attributes
    ("length", "terms", "name") before the document name, `depth` the documents kept of
    each run's ranking (`EvaluatedQuery.rankings`; none by default, 1000 with judgements),
    `nonzero` whether those rankings leave out the documents scoring zero. With `qrels`
    (a TREC judgements file, `Qrels`, or {qid: {docno: grade}}), each run of a judged query
    gets its `measures` (names as ir-measures writes them) to the depth. The queries run in
    `jobs` processes (default: the processors this process may use), or on the Dask cluster
    at `scheduler` ("tcp://HOST:PORT", or "local:N" for N local workers) in `shards` shards
    (default: one per worker). `progress` draws bars on a terminal. Nothing is computed
    before the report is iterated (or `prepare`d)."""
    priority = list(priority)
    asked = judgements_asked(qrels, measures)
    depth = run_depth(depth, asked)
    check_settings(k, tau, priority, depth)
    if nonzero and depth == 0:
        raise ValueError("nonzero shapes the runs' rankings, which a depth or judgements ask "
                         "for: give one")
    if shards is not None and scheduler is None:
        raise ValueError("shards needs a scheduler")
    texts = identified_queries(list(DEFAULT_QUERIES) if queries is None else queries)
    settings = Settings(k, float(tau) + 0.0, depth, nonzero)
    arguments = {"k": k, "tau": settings.tau, "priority": priority, "jobs": jobs,
                 "scheduler": scheduler, "shards": shards, "depth": depth,
                 "qrels": None if asked is None else asked.qrels.path,
                 "measures": None if asked is None else [m.name for m in asked.measures],
                 "nonzero": nonzero}
    backend = backend_of(corpus_input(corpus, text_field), texts, settings, priority,
                         Where(jobs, scheduler, shards, progress), asked)
    return Report(backend, settings, arguments, progress, judged=asked is not None)


def backend_of(corpus: CorpusInput, queries: Sequence[tuple[str, str]], settings: Settings,
               priority: list[str], where: Where, asked: Asked | None) -> Backend:
    if where.scheduler is not None:
        from tfidf_native.cluster.backend import ClusterBackend
        from tfidf_native.cluster.connect import scheduler_address

        return ClusterBackend(scheduler_address(where.scheduler), corpus, queries, settings,
                              priority, where.shards, asked)
    from tfidf_native.evaluation.local import LocalBackend

    return LocalBackend(corpus, queries, settings, priority, worker_count(where.jobs),
                        functools.partial(fit_progress, shown=where.progress), asked)
