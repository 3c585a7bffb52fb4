"""The evaluation on one machine: every query against the whole corpus, in this process or
in worker processes forked from it, which share its indexes."""

from __future__ import annotations

import contextlib
import functools
from collections.abc import Callable, Generator, Sequence
from contextlib import AbstractContextManager
from typing import Any

from tfidf_native.arrays import I32
from tfidf_native import errors
from tfidf_native.corpus import store
from tfidf_native.corpus.fitted import FittedCorpus
from tfidf_native.corpus.fitting import Model, fit_tfidf, model_from_fit, query_transform
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.evaluation.backend import CorpusInput, Prepared, check_identity, provenance
from tfidf_native.evaluation.core import (RunOutcome, Scorer, Settings, nonzero_count,
                                          query_figures, rankings_of, run_record,
                                          sorted_head)
from tfidf_native.evaluation.judged import (Asked, Judging, Measurer, QueryJudgements,
                                            judged_run, judging_of)
from tfidf_native.evaluation.environment import repair_environment, repair_quietly
from tfidf_native.evaluation.queries import Query, prepare_queries
from tfidf_native.evaluation.results import QueryResult, RankedDocument, Ranking, Run
from tfidf_native.pool import iterate_pool

# What a fit reports its progress to (None: no bar), and what maps query texts to a sparse
# matrix of the fitted vocabulary.
Progress = Callable[[int], None] | None
Transform = Callable[[list[str]], Any]


class Evaluator:
    """Scores, ranks and measures queries against one fitted model.

    Pickling sends only the model, the settings and the judgements; the receiving process
    builds its own indexes (where workers are forked, nothing is pickled and the indexes
    built here are shared)."""

    def __init__(self, model: Model, settings: Settings, judging: Judging | None = None) -> None:
        self.model, self.settings, self.judging = model, settings, judging
        self.scorer = Scorer(model)

    def __getstate__(self) -> tuple[Model, Settings, Judging | None]:
        return self.model, self.settings, self.judging

    def __setstate__(self, state: tuple[Model, Settings, Judging | None]) -> None:
        self.model, self.settings, self.judging = state
        self.scorer = Scorer(self.model)

    def evaluate(self, query: Query) -> QueryResult:
        """The query's figures, with each run's ranking to the settings' depth and, for a
        judged query, its measures."""
        if query.indices.size == 0:
            return QueryResult(query.qid, query.text, 0)
        n, k = self.model.n_docs, self.settings.k
        m = min(k, n)
        head_length = self.settings.head_length(n)
        scored = self.scorer.score(query.indices, query.values, m, head_length,
                                   self.settings.depth)
        reference, reference_top = scored.reference, scored.leaders[:m]
        names = self.model.names
        top_k = [RankedDocument(int(d), names[d], float(reference[d])) for d in reference_top]
        judgements = None if self.judging is None else self.judging.queries.get(query.qid)
        rankings = rankings_of(scored.runs, self.settings.nonzero)
        return query_figures(
            query.qid, query.text, int(query.indices.size), nonzero_count(reference), top_k,
            sorted_head(reference, head_length, scored.leaders),
            self._runs(scored.runs, reference_top, judgements, rankings), self.settings,
            rankings, None if judgements is None else judgements.judged)

    def _runs(self, runs: Sequence[RunOutcome], reference_top: I32,
              judgements: QueryJudgements | None, rankings: dict[str, Ranking]
              ) -> dict[str, Run]:
        """Each run's record, with its measures for a judged query (from its ranking)."""
        measurer = None
        if judgements is not None and self.judging is not None:
            measurer = Measurer(judgements, self.judging.measures)
        names_of = functools.partial(store.names_at, self.model.names)
        records = {}
        for run in runs:
            measures = None
            ranking = rankings.get(run.name)
            if measurer is not None and judgements is not None and ranking is not None:
                measures = measurer.measure(
                    judged_run(run.scores, ranking.docs, judgements.docs), names_of)
            records[run.name] = run_record(run.policy, run.algorithm, run.other_bits, run.top,
                                           reference_top, self.settings.k, measures)
        return records


def evaluate_each(evaluator: Evaluator, queries: Sequence[Query],
                  workers: int) -> Generator[QueryResult, None, None]:
    """Each query's result, one by one in query order as they are ready, so that none need
    be held, in `workers` processes when above 1 (the same results whatever the number);
    `evaluator`'s indexes are shared with forked workers. Close the iterator to stop
    early."""
    if workers <= 1 or len(queries) <= 1:
        yield from map(evaluator.evaluate, queries)
        return
    evaluator.scorer.summarise_rows()
    results = iterate_pool(evaluator.evaluate, queries, workers, setup=repair_quietly)
    with contextlib.closing(results):
        yield from results


class LocalBackend:
    """The report on one machine: the corpus loaded (or fitted here), one evaluator, and the
    queries evaluated in up to `workers` processes."""

    def __init__(self, corpus: CorpusInput, queries: Sequence[tuple[str, str]],
                 settings: Settings, priority: Sequence[str], workers: int,
                 fit_progress: Callable[[CorpusSource], AbstractContextManager[Progress]],
                 judgements: Asked | None = None) -> None:
        self.corpus, self.texts, self.settings = corpus, queries, settings
        self.priority, self.workers, self.fit_progress = priority, workers, fit_progress
        self.judgements = judgements
        self.evaluator: Evaluator | None = None
        self.queries: list[Query] = []
        self.processes = 1

    def prepare(self) -> Prepared:
        fp = repair_environment()
        model, transform, source, fitted = self._model()
        errors.step("preparing the queries")
        self.queries = prepare_queries(transform, self.texts)
        # the vocabulary served the queries alone: it goes before the indexes come
        del transform
        model.forget_vocabulary()
        judging = None
        if self.judgements is not None:
            errors.step("reading the judgements")
            judging = judging_of(self.judgements, [q.qid for q in self.queries], model)
        errors.step("building the indexes")
        self.processes = max(1, min(self.workers, len(self.queries)))
        self.evaluator = Evaluator(model, self.settings, judging)
        counts = (model.n_docs, model.n_terms, int(model.values.size))
        path = None if fitted is None else getattr(self.corpus, "path", None)
        header = None if fitted is None else fitted.header
        return Prepared(provenance(fp, source, counts, path, header), self.queries,
                        model.names, f"{self.processes} process(es)", self.processes)

    def _model(self) -> tuple[Model, Transform, str, store.Fitted | None]:
        """The model and query transform of the corpus, read or fitted; its source, and the
        fitted corpus read from its folder."""
        corpus = self.corpus
        if isinstance(corpus, FittedCorpus) and corpus.path is not None:
            errors.step("reading the fitted corpus")
            fitted = store.load(corpus.path, self.priority)
            check_identity(corpus, fitted.identity)
            return (fitted.model, fitted.transform, str(fitted.header["corpus"]["source"]),
                    fitted)
        if isinstance(corpus, FittedCorpus):
            assert corpus.fit is not None
            fit = corpus.fit
        else:
            errors.step("fitting the corpus")
            with self.fit_progress(corpus) as advance:
                fit = fit_tfidf(corpus, self.workers, advance)
        return (model_from_fit(fit, self.priority), query_transform(fit.terms, fit.idf),
                fit.source, None)

    def results(self) -> Generator[QueryResult, None, None]:
        assert self.evaluator is not None, "prepare() first"
        return evaluate_each(self.evaluator, self.queries, self.processes)

    def close(self) -> None:
        self.evaluator = None
