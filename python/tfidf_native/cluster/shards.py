"""The evaluation with the corpus split by documents into shards, on a Dask cluster.

A document's score depends only on its own row, its norm and the query, and
the ranking key (score, then the tie-break attribute ranks, then the
identifier rank) is the same whichever documents are ranked beside it. So a
shard, a contiguous range of documents, builds its own four indexes and a
ranker that orders its documents as the whole corpus's ranker would (the
attribute ranks kept, the identifier ranks renumbered in the same order),
and for every query it returns only small results (`ShardPart`):

- its best min(k, n) documents under each run, by the full key, with the
  run's scores of them, and for every document named there its attribute
  ranks, identifier rank and name: the global top k of a run is among the
  shards' best, and ranking those by the same key gives it;
- the first min(n, 2k + 1) of its sorted reference scores: the global sorted
  scores are the stable merge of the shards' in shard order (equal values,
  signed zeros included, keep document order), so their head is the head of
  the shards' heads merged;
- its counts of matching documents and, per run, of documents whose bits
  differ from the reference run, which add up.

`merge` makes the query's figures from the shards' parts, exactly those of
`Evaluator.evaluate` on the whole corpus; it refuses parts that do not cover
the corpus exactly once.
"""

from __future__ import annotations

import dataclasses
import functools
import itertools
from collections.abc import Generator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

import _tfidf_native as native
from tfidf_native.arrays import F64, I32, I64
from tfidf_native.cluster import connect as cluster
from tfidf_native.cluster.fit import ClusterFit
from tfidf_native.corpus.fitting import Model
from tfidf_native.errors import ReportError, note
from tfidf_native.evaluation.core import (RunOutcome, Scorer, Settings, best_of, nonzero_count,
                                          query_figures, renumbered, run_record, sorted_head)
from tfidf_native.evaluation.judged import (Asked, JudgedRun, Judging, Measurer,
                                            QueryJudgements, judging_of)
from tfidf_native.evaluation.queries import Query
from tfidf_native.evaluation.results import EvaluatedQuery, QueryResult, RankedDocument, Ranking
from tfidf_native.evaluation.runs import RUNS, run_name
from tfidf_native.formats.qrels import qrels_of

# Queries evaluated by one task on one shard: enough to make the task's overhead small
# beside the scoring, few enough for a steady progress bar.
BATCH = 8


def shard_bounds(n_docs: int, shards: int) -> list[tuple[int, int]]:
    """`shards` contiguous, non-empty, near-equal document ranges (fewer when the corpus has
    fewer documents)."""
    count = max(1, min(shards, n_docs))
    edges = [n_docs * i // count for i in range(count + 1)]
    return list(itertools.pairwise(edges))


def shard_count(asked: int | None, workers: int, n_docs: int) -> int:
    """--shards (default: one per worker), at most one per document; a larger number asked
    for is lowered with a note."""
    if asked is not None and asked > n_docs:
        note(f"--shards {asked} lowered to {n_docs}, the number of documents")
    return max(1, min(asked or workers, n_docs))


@dataclass
class RunPart:
    """One run on one shard."""

    other_bits: int  # documents whose score differs in any bit from the reference run's
    finite: bool
    # the shard's best documents by this run's scores (global numbers) and their scores;
    # None when they are the reference run's, bit for bit
    docs: I32 | None
    scores: F64 | None
    # its best to the run depth, the same way (None, too, without a depth)
    ranked: I32 | None
    ranked_scores: F64 | None
    # documents of the shard that score as the last of its ranking (counted for a judged
    # query alone: only its measures read them)
    equal_last: int
    judged_scores: F64 | None  # its score of each judged document of the shard


@dataclass
class ShardPart:
    """What one shard returns for one query."""

    start: int
    stop: int
    matching: int
    head: F64  # the first min(n, 2k + 1) of the shard's sorted reference scores
    reference_docs: I32
    reference_scores: F64
    reference_ranked: I32  # the reference run's best to the run depth (none without one)
    reference_ranked_scores: F64
    runs: list[RunPart]  # in the order of RUNS
    judged_docs: I32  # the judged documents of the query that the shard holds, ascending
    judged_grades: I64
    # every document named above, ascending: attribute-major ranks, global identifier
    # ranks, names
    docs: I32
    ranks: I32
    id_ranks: I32
    names: list[str]


class ShardEvaluator:
    """The indexes and ranker of documents `start` to `start + n` of a corpus; `model` holds
    their rows, their names and the corpus's tie-break ranks of them (identifier ranks
    included, renumbered here), `judging` the judgements of its documents."""

    def __init__(self, model: Model, settings: Settings, start: int,
                 judging: Judging | None = None) -> None:
        self.start, self.settings, self.judging = start, settings, judging
        self.global_id_ranks = np.asarray(model.id_ranks, dtype=np.int32)
        self.model = dataclasses.replace(model, id_ranks=renumbered(self.global_id_ranks))
        self.scorer = Scorer(self.model)

    def __getstate__(self) -> tuple[Model, Settings, int, Judging | None]:
        return (dataclasses.replace(self.model, id_ranks=self.global_id_ranks), self.settings,
                self.start, self.judging)

    def __setstate__(self, state: tuple[Model, Settings, int, Judging | None]) -> None:
        self.__dict__.update(ShardEvaluator(*state).__dict__)

    def __sizeof__(self) -> int:
        # what the cluster weighs when it thinks of moving the shard: its arrays, the one
        # index storage built from them (the rows and their postings, each about as large)
        # and the four policies' row norms
        model = self.model
        arrays = model.indptr.nbytes + model.indices.nbytes + model.values.nbytes
        return int(3 * arrays + 4 * 8 * model.n_docs)

    def evaluate_part(self, qid: str, q_indices: I32, q_values: F64) -> ShardPart:
        n = self.model.n_docs
        m = min(self.settings.k, n)
        head_length = self.settings.head_length(n)
        scored = self.scorer.score(q_indices, q_values, m, head_length, self.settings.depth)
        reference, reference_top = scored.reference, scored.leaders[:m]
        judged = None if self.judging is None else self.judging.queries.get(qid)
        judged_docs = np.zeros(0, np.int32) if judged is None else judged.docs - self.start
        reference_ranked = next(r.ranked for r in scored.runs if r.other_bits == 0
                                ) if self.settings.depth else None
        runs = [self._run_part(run, reference_ranked, judged_docs, judged is not None)
                for run in scored.runs]
        named = np.concatenate([reference_top, *(r.top for r in scored.runs if r.top is not None),
                                *(r.ranked for r in scored.runs if r.ranked is not None)])
        docs = np.unique(named)
        ranked = np.zeros(0, np.int32) if reference_ranked is None else reference_ranked
        return ShardPart(
            start=self.start, stop=self.start + n, matching=nonzero_count(reference),
            head=sorted_head(reference, head_length, scored.leaders),
            reference_docs=reference_top + self.start, reference_scores=reference[reference_top],
            reference_ranked=ranked + self.start, reference_ranked_scores=reference[ranked],
            runs=runs, judged_docs=judged_docs + self.start,
            judged_grades=np.zeros(0, np.int64) if judged is None else judged.doc_grades,
            docs=(docs + self.start).astype(np.int32),
            ranks=np.ascontiguousarray(self.scorer.ranks[:, docs]),
            id_ranks=self.global_id_ranks[docs],
            names=[self.model.names[d] for d in docs.tolist()])

    def _run_part(self, run: RunOutcome, reference_ranked: I32 | None,
                  judged_docs: I32, judged: bool) -> RunPart:
        """A run's part: what it ranks, unless the reference ranks the same."""
        own_top = run.top is not None and run.other_bits > 0
        own_ranked = run.ranked is not None and run.ranked is not reference_ranked
        last = 0 if not judged or run.ranked is None or not run.ranked.size else int(
            np.count_nonzero(run.scores == run.scores[run.ranked[-1]]))
        return RunPart(
            run.other_bits, run.finite,
            run.top + self.start if own_top and run.top is not None else None,
            run.scores[run.top] if own_top and run.top is not None else None,
            run.ranked + self.start if own_ranked and run.ranked is not None else None,
            run.scores[run.ranked] if own_ranked and run.ranked is not None else None,
            last, run.scores[judged_docs] if run.finite else None)

    def evaluate_batch(self, queries: Sequence[tuple[str, I32, F64]]) -> list[ShardPart]:
        return [self.evaluate_part(qid, indices, values) for qid, indices, values in queries]


class Named:
    """The documents that the shards' parts of a query name, with their tie-break ranks and
    names: enough to rank any of them as the whole corpus's ranker would."""

    def __init__(self, parts: Sequence[ShardPart], priority: I32) -> None:
        self.docs = np.concatenate([p.docs for p in parts])
        self.ranks = np.concatenate([p.ranks for p in parts], axis=1)
        self.id_ranks = np.concatenate([p.id_ranks for p in parts])
        self.names = [name for p in parts for name in p.names]
        self.priority = priority

    def best(self, candidates: I32, scores: F64, m: int) -> I32:
        """The best m of the candidates (with their scores) by the full key."""
        at = np.searchsorted(self.docs, candidates)
        return best_of(candidates, scores, self.ranks[:, at], self.id_ranks[at], self.priority,
                       m)

    def name_of(self, doc: int) -> str:
        return self.names[int(np.searchsorted(self.docs, doc))]

    def names_of(self, docs: I32) -> list[str]:
        return [self.names[i] for i in np.searchsorted(self.docs, docs).tolist()]


def merge(query: Query, parts: Sequence[ShardPart], n_docs: int, priority: I32,
          settings: Settings, asked: Asked | None = None) -> EvaluatedQuery:
    """The figures of a query from every shard's part, in shard order: exactly those of the
    evaluation of the whole corpus."""
    stops = [0] + [p.stop for p in parts]
    if [p.start for p in parts] != stops[:-1] or stops[-1] != n_docs:
        raise ReportError("the shards' results do not cover the corpus exactly once; the run "
                          "was stopped")
    named = Named(parts, priority)
    m = min(settings.k, n_docs)
    reference_docs = np.concatenate([p.reference_docs for p in parts])
    reference_scores = np.concatenate([p.reference_scores for p in parts])
    reference_top = named.best(reference_docs, reference_scores, m)
    score_of = dict(zip(reference_docs.tolist(), reference_scores.tolist()))
    top_k = [RankedDocument(d, named.name_of(d), score_of[d]) for d in reference_top.tolist()]
    judgements = merged_judgements(query.qid, parts, asked)
    measurer = None if judgements is None or asked is None else Measurer(judgements,
                                                                        asked.measures)
    runs, rankings = {}, {}
    for i, (policy, algorithm) in enumerate(RUNS):
        pieces = [p.runs[i] for p in parts]
        other_bits = sum(r.other_bits for r in pieces)
        finite = all(r.finite for r in pieces)
        top = None if not finite else reference_top if other_bits == 0 else named.best(
            *merged(parts, pieces, "top"), m)
        ranked = merged_ranking(named, parts, pieces, settings, n_docs,
                                measurer is not None) if finite else None
        measures = None
        if ranked is not None:
            rankings[run_name(policy, algorithm)] = Ranking(
                ranked.docs, ranked.scores, named.names_of(ranked.docs))
            if measurer is not None:
                measures = measurer.measure(ranked, named.names_of)
        runs[run_name(policy, algorithm)] = run_record(policy, algorithm, other_bits, top,
                                                       reference_top, settings.k, measures)
    ordered = native.sorted_scores_desc(np.concatenate([p.head for p in parts]))
    return query_figures(query.qid, query.text, int(query.indices.size),
                         sum(p.matching for p in parts), top_k,
                         ordered[:settings.head_length(n_docs)], runs, settings, rankings,
                         None if judgements is None else judgements.judged)


def merged(parts: Sequence[ShardPart], pieces: Sequence[RunPart], which: str
           ) -> tuple[I32, F64]:
    """A run's candidates from every shard, and their scores: the shards' best m ("top") or
    best to the depth ("ranked"), the reference's where a shard's are the same."""
    docs, scores = [], []
    for p, r in zip(parts, pieces):
        if which == "top":
            docs.append(p.reference_docs if r.docs is None else r.docs)
            scores.append(p.reference_scores if r.scores is None else r.scores)
        else:
            docs.append(p.reference_ranked if r.ranked is None else r.ranked)
            scores.append(p.reference_ranked_scores if r.ranked_scores is None
                          else r.ranked_scores)
    return np.concatenate(docs), np.concatenate(scores)


def merged_ranking(named: Named, parts: Sequence[ShardPart], pieces: Sequence[RunPart],
                   settings: Settings, n_docs: int, measured: bool) -> JudgedRun | None:
    """A run's ranking to the depth over the whole corpus, from the shards' (the documents
    scoring zero left out with `nonzero`), and, where it is `measured`, how many documents
    beyond it tie with its last and its scores of the judged documents."""
    if not settings.depth:
        return None
    candidates, scores = merged(parts, pieces, "ranked")
    docs = named.best(candidates, scores, min(settings.depth, n_docs))
    score_of = dict(zip(candidates.tolist(), scores.tolist()))
    ranked = np.array([score_of[d] for d in docs.tolist()], dtype=np.float64)
    if settings.nonzero:
        docs, ranked = docs[ranked != 0.0], ranked[ranked != 0.0]
    tail = 0
    if measured and docs.size:
        last = ranked[-1]
        tail = sum(tying(p, r, last, settings.depth) for p, r in zip(parts, pieces)) - \
            int(np.count_nonzero(ranked == last))
    judged = [np.zeros(0) if r.judged_scores is None else r.judged_scores for r in pieces]
    return JudgedRun(docs, ranked, tail, np.concatenate(judged).astype(np.float64))


def tying(part: ShardPart, run: RunPart, score: float, depth: int) -> int:
    """The documents of a shard that score `score` in a run, which is at least as high as
    the lowest score of the shard's ranking: beyond that ranking only where it is the
    lowest and the ranking stops short of the shard."""
    ranked = part.reference_ranked_scores if run.ranked_scores is None else run.ranked_scores
    cut = ranked.size == depth and ranked.size < part.stop - part.start
    if cut and ranked[-1] == score:
        return run.equal_last
    return int(np.count_nonzero(ranked == score))


def merged_judgements(qid: str, parts: Sequence[ShardPart],
                      asked: Asked | None) -> QueryJudgements | None:
    """A query's judgements, its judged documents as the shards found them."""
    if asked is None or qid not in asked.qrels:
        return None
    return QueryJudgements(asked.qrels[qid], np.concatenate([p.judged_docs for p in parts]),
                           np.concatenate([p.judged_grades for p in parts]))


# ---- on the cluster ---------------------------------------------------------------------


@dataclass(frozen=True)
class Setup:
    """What every shard is made with: the settings, and the judgements of the queries asked
    (only theirs travel to the workers)."""

    settings: Settings
    asked: Asked | None = None

    def shard(self, model: Model, start: int, qids: Sequence[str]) -> ShardEvaluator:
        judging = None
        if self.asked is not None:
            judging = judging_of(self.asked, qids, model, first=start)
        return ShardEvaluator(model, self.settings, start, judging)

    def only(self, qids: Sequence[str]) -> Setup:
        """The setup with the judgements of the queries `qids` alone."""
        if self.asked is None:
            return self
        qrels = self.asked.qrels
        kept = qrels_of({qid: qrels[qid] for qid in qids if qid in qrels}, qrels.path)
        return dataclasses.replace(self, asked=Asked(kept, self.asked.measures))


def _fitted_shard(path: str, identity: str, start: int, stop: int, priority: list[str],
                  setup: Setup, qids: Sequence[str]) -> ShardEvaluator:
    from tfidf_native.corpus import store

    return setup.shard(store.load_rows(path, identity, start, stop, priority), start, qids)


def _make_shard(setup: Setup, qids: Sequence[str], model: Model, start: int) -> ShardEvaluator:
    return setup.shard(model, start, qids)


def _evaluate_batch(shard: ShardEvaluator,
                    queries: Sequence[tuple[str, I32, F64]]) -> list[ShardPart]:
    return shard.evaluate_batch(queries)


class Shards:
    """Shard evaluators held in the cluster's workers, one future each."""

    def __init__(self, client: Any, bounds: list[tuple[int, int]], futures: list[Any],
                 n_docs: int, priority: I32, setup: Setup) -> None:
        self.client, self.bounds, self.futures = client, bounds, futures
        self.n_docs, self.priority, self.setup = n_docs, priority, setup

    @staticmethod
    def _placement(client: Any, i: int) -> dict[str, Any]:
        """Shard i's preferred worker, round the workers; any other may take
        it (a worker that dies leaves its shards to the others)."""
        workers = sorted(client.scheduler_info()["workers"])
        return {"workers": [workers[i % len(workers)]], "allow_other_workers": True}

    @classmethod
    def from_fitted(cls, client: Any, path: str, identity: str, n_docs: int,
                    priority: list[str], codes: I32, setup: Setup, qids: Sequence[str],
                    shards: int) -> Shards:
        """Each worker reads its shards' rows of the fitted corpus at `path`,
        which it must see at that path, and which must be the one whose
        header's SHA-256 is `identity`."""
        bounds = shard_bounds(n_docs, shards)
        sent = setup.only(qids)
        futures = [client.submit(_fitted_shard, path, identity, start, stop, priority, sent,
                                 list(qids), pure=False, **cls._placement(client, i))
                   for i, (start, stop) in enumerate(bounds)]
        return cls(client, bounds, futures, n_docs, codes, setup)

    @classmethod
    def from_fit(cls, client: Any, fit: ClusterFit, codes: I32, setup: Setup,
                 qids: Sequence[str], shards: int) -> Shards:
        """Shards assembled on the workers from a fit on the cluster."""
        bounds = shard_bounds(fit.n_docs, shards)
        make = functools.partial(_make_shard, setup.only(qids), list(qids))
        futures = fit.shards(bounds, codes, make, functools.partial(cls._placement, client))
        return cls(client, bounds, futures, fit.n_docs, codes, setup)

    def evaluate(self, queries: Sequence[Query]) -> Generator[QueryResult, None, None]:
        """Every query's result, in query order, each as soon as it and those before it are
        known. Each shard has one batch of queries in flight at a time, running where the
        shard is: a queue of tasks waiting beside a shard would invite the scheduler to
        balance them onto another worker, copying the shard there. A shard takes its batches
        in order, so batches are done in order too."""
        from distributed import as_completed

        known = [i for i, q in enumerate(queries) if q.indices.size]
        batches = [known[i:i + BATCH] for i in range(0, len(known), BATCH)]
        results: list[QueryResult | None] = [
            None if q.indices.size else QueryResult(q.qid, q.text, 0) for q in queries]
        parts: list[dict[int, list[ShardPart]]] = [{} for _ in batches]
        which: dict[str, tuple[int, int]] = {}
        given = 0

        def submit(shard: int, batch: int) -> Any:
            # On the worker that holds the shard: left free, the scheduler may give a batch
            # to an idle worker and copy the whole shard there. Where that worker has died,
            # any other may take it.
            held = self.futures[shard]
            holders = list(self.client.who_has([held]).get(held.key, ()))
            future = self.client.submit(
                _evaluate_batch, held,
                [(queries[i].qid, queries[i].indices, queries[i].values) for i in batches[batch]],
                pure=False,
                **({"workers": holders, "allow_other_workers": True} if holders else {}))
            which[future.key] = (shard, batch)
            return future

        running = as_completed(  # type: ignore[no-untyped-call]  # Dask has no annotations
            [submit(s, 0) for s in range(len(self.futures))] if batches else [])
        for future in running:
            shard, batch = which.pop(future.key)
            parts[batch][shard] = cluster.gather(self.client, [future])[0]
            if batch + 1 < len(batches):
                running.add(submit(shard, batch + 1))  # type: ignore[no-untyped-call]  # Dask
            if len(parts[batch]) == len(self.futures):
                by_shard = [parts[batch].pop(s) for s in range(len(self.futures))]
                for j, i in enumerate(batches[batch]):
                    results[i] = merge(queries[i], [shard_parts[j] for shard_parts in by_shard],
                                       self.n_docs, self.priority, self.setup.settings,
                                       self.setup.asked)
                while given < len(results) and (result := results[given]) is not None:
                    results[given] = None
                    given += 1
                    yield result
        while given < len(results):  # (queries without known terms after the last batch)
            result = results[given]
            assert result is not None
            given += 1
            yield result
