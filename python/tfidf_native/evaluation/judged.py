"""Relevance judgements in the evaluation: each query's judged documents found in the corpus
by name, and each run's effectiveness measures from its ranking to the run depth.

A run is measured as its run file holds it: its documents to the depth in the ranker's
order. `trec_eval` is trec_eval's value on those documents and scores (through ir-measures;
trec_eval orders tied documents by name, descending); `ranked` the value in the ranker's
order; `expected`, `min` and `max` the mean, worst and best over every order of exactly tied
documents, the group tied at the depth taking in the documents beyond it that share its
score (`evaluation.measures`). Runs that rank the same documents with the same scores share
their values, computed once.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass

import numpy as np

from tfidf_native.arrays import F64, I32, I64
from tfidf_native.corpus.attributes import repeated_names
from tfidf_native.corpus.fitting import Model
from tfidf_native.errors import ReportError
from tfidf_native.evaluation.core import renumbered
from tfidf_native.evaluation.measures import Measure, RankedRun, TrecEval, measure_run
from tfidf_native.evaluation.results import Judged, MeasureValues
from tfidf_native.formats.qrels import Qrels


@dataclass(frozen=True)
class Asked:
    """The relevance judgements of a report and the measures asked of them."""

    qrels: Qrels
    measures: list[Measure]


@dataclass(frozen=True)
class QueryJudgements:
    """One query's judgements, as the evaluation of a set of documents uses them."""

    grades: dict[str, int]  # every judged document's grade, by name
    docs: I32  # the judged documents of the set (their numbers, ascending)
    doc_grades: I64  # their grades

    @property
    def judged(self) -> Judged:
        return Judged(len(self.grades), sum(grade > 0 for grade in self.grades.values()))

    def all_grades(self) -> I64:
        return np.fromiter(self.grades.values(), dtype=np.int64, count=len(self.grades))


def find_names(names: Sequence[str], id_ranks: I32, wanted: Iterable[str]) -> dict[str, int]:
    """The number of each wanted name that `names` holds. The identifier ranks order the
    documents by name, so that each name is found by bisection, without a map of every
    name (millions of them)."""
    by_name = np.empty(id_ranks.size, dtype=np.int64)
    by_name[id_ranks] = np.arange(id_ranks.size, dtype=np.int64)
    found = {}
    for name in wanted:
        lo, hi = 0, by_name.size
        while lo < hi:
            mid = (lo + hi) // 2
            if names[int(by_name[mid])] < name:
                lo = mid + 1
            else:
                hi = mid
        if lo < by_name.size and names[int(by_name[lo])] == name:
            found[name] = int(by_name[lo])
    return found


def locate(qrels: Qrels, qids: Iterable[str], names: Sequence[str], id_ranks: I32,
           first: int = 0) -> dict[str, QueryJudgements]:
    """The judgements of the queries `qids` that the qrels hold, their documents found among
    `names` (numbered from `first`: a shard's)."""
    judged = {qid: qrels[qid] for qid in qids if qid in qrels}
    wanted = {name for grades in judged.values() for name in grades}
    found = find_names(names, id_ranks, wanted)
    located = {}
    for qid, grades in judged.items():
        pairs = sorted((found[name] + first, grade) for name, grade in grades.items()
                       if name in found)
        located[qid] = QueryJudgements(grades, np.array([d for d, _ in pairs], dtype=np.int32),
                                       np.array([g for _, g in pairs], dtype=np.int64))
    return located


def check_unique(names: Sequence[str], ranks: I32, id_ranks: I32) -> None:
    """Judgements name documents: the corpus's names must tell them apart (`ranks`, the
    documents' ranks by every attribute)."""
    repeated = repeated_names(ranks, id_ranks)
    if repeated.size:
        name = names[int(repeated[0])]
        raise ReportError(f"the document name {name!r} occurs twice in the corpus; relevance "
                          "judgements must tell the documents apart by name")


@dataclass(frozen=True)
class JudgedRun:
    """What a run's measures read: its ranking to the depth, how many documents beyond it
    tie with its last, and its score of each judged document of the set."""

    docs: I32
    scores: F64
    tail_size: int
    judged_scores: F64


def judged_run(scores: F64, docs: I32, judged_docs: I32) -> JudgedRun:
    """A run's ranking `docs` by `scores` (of every document), as its measures read it."""
    ranked = scores[docs]
    tail = 0
    if docs.size:
        last = ranked[-1]
        tail = int(np.count_nonzero(scores == last)) - int(np.count_nonzero(ranked == last))
    return JudgedRun(docs, ranked, tail, scores[judged_docs])


class Measurer:
    """Measures one query's runs: trec_eval's figures through one evaluator of the query's
    judgements, the others from the ranking, each distinct ranking once."""

    def __init__(self, query: QueryJudgements, measures: Sequence[Measure]) -> None:
        self.query, self.measures = query, list(measures)
        self.all_grades = query.all_grades()
        self.trec = TrecEval(self.measures, query.grades) if query.grades else None
        self.done: dict[bytes, dict[str, MeasureValues]] = {}

    def measure(self, run: JudgedRun, names_of: Callable[[I32], list[str]]
                ) -> dict[str, MeasureValues]:
        """The run's measures; `names_of` gives the names of documents (trec_eval orders
        tied documents by name)."""
        # The measures read the order, which documents tie (equal scores) and trec_eval's
        # float32 scores: runs differing only in their scores' last bits share them.
        scores = run.scores
        key = b"".join((run.docs.tobytes(), (scores[1:] == scores[:-1]).tobytes(),
                        scores.astype(np.float32).tobytes(), run.tail_size.to_bytes(8, "little"),
                        (run.judged_scores == scores[-1]).tobytes() if scores.size else b""))
        if key not in self.done:
            self.done[key] = self._measure(run, names_of)
        return self.done[key]

    def _measure(self, run: JudgedRun, names_of: Callable[[I32], list[str]]
                 ) -> dict[str, MeasureValues]:
        query = self.query
        at = np.minimum(np.searchsorted(query.docs, run.docs), max(query.docs.size - 1, 0))
        hit = query.docs[at] == run.docs if query.docs.size else np.zeros(0, dtype=bool)
        grades = np.where(hit, query.doc_grades[at], 0) if query.docs.size else \
            np.zeros(run.docs.size, dtype=np.int64)
        tail = np.zeros(0, dtype=np.int64)
        if run.docs.size and query.docs.size:
            beyond = (run.judged_scores == run.scores[-1]) & ~np.isin(query.docs, run.docs)
            tail = query.doc_grades[beyond]
        values = measure_run(RankedRun(grades, run.scores, self.all_grades, run.tail_size,
                                       tail), self.measures)
        trec = self.trec(names_of(run.docs), run.scores) if self.trec else {}
        return {m.name: MeasureValues(float(trec.get(m, 0.0)), v.ranked, v.expected, v.min,
                                      v.max) for m, v in values.items()}


@dataclass(frozen=True)
class Judging:
    """What a report with relevance judgements measures: each judged query's judgements,
    its documents found among a set of documents (a corpus or a shard), and the measures."""

    queries: dict[str, QueryJudgements]
    measures: list[Measure]


def judging_of(asked: Asked, qids: Iterable[str], model: Model, first: int = 0) -> Judging:
    """The judgements of the queries `qids`, their documents found in `model` (a corpus, or
    a shard whose documents are numbered from `first`), after checking that the names tell
    the documents apart."""
    check_unique(model.names, model.ranks, model.id_ranks)
    # (a shard's identifier ranks are the corpus's: renumbered, they order its names)
    return Judging(locate(asked.qrels, qids, model.names, renumbered(model.id_ranks), first),
                   asked.measures)
