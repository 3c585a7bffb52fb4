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
from tfidf_native.arrays import F64, I32
from tfidf_native.cluster import connect as cluster
from tfidf_native.cluster.fit import ClusterFit
from tfidf_native.corpus.fitting import Model
from tfidf_native.errors import note
from tfidf_native.errors import ReportError
from tfidf_native.evaluation.core import (Scorer, Settings, best_of, nonzero_count, query_figures,
                                          renumbered, run_record, sorted_head)
from tfidf_native.evaluation.queries import Query
from tfidf_native.evaluation.results import EvaluatedQuery, QueryResult, RankedDocument
from tfidf_native.evaluation.runs import RUNS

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


@dataclass
class ShardPart:
    """What one shard returns for one query."""

    start: int
    stop: int
    matching: int
    head: F64  # the first min(n, 2k + 1) of the shard's sorted reference scores
    reference_docs: I32
    reference_scores: F64
    runs: list[RunPart]  # in the order of RUNS
    # every document named above, ascending: attribute-major ranks, global identifier
    # ranks, names
    docs: I32
    ranks: I32
    id_ranks: I32
    names: list[str]


class ShardEvaluator:
    """The indexes and ranker of documents `start` to `start + n` of a corpus; `model` holds
    their rows, their names and the corpus's tie-break ranks of them (identifier ranks
    included, renumbered here)."""

    def __init__(self, model: Model, settings: Settings, start: int) -> None:
        self.start, self.settings = start, settings
        self.global_id_ranks = np.asarray(model.id_ranks, dtype=np.int32)
        self.model = dataclasses.replace(model, id_ranks=renumbered(self.global_id_ranks))
        self.scorer = Scorer(self.model)

    def __getstate__(self) -> tuple[Model, Settings, int]:
        return (dataclasses.replace(self.model, id_ranks=self.global_id_ranks), self.settings,
                self.start)

    def __setstate__(self, state: tuple[Model, Settings, int]) -> None:
        self.__dict__.update(ShardEvaluator(*state).__dict__)

    def __sizeof__(self) -> int:
        # what the cluster weighs when it thinks of moving the shard: its arrays, the one
        # index storage built from them (the rows and their postings, each about as large)
        # and the four policies' row norms
        model = self.model
        arrays = model.indptr.nbytes + model.indices.nbytes + model.values.nbytes
        return int(3 * arrays + 4 * 8 * model.n_docs)

    def evaluate_part(self, q_indices: I32, q_values: F64) -> ShardPart:
        n = self.model.n_docs
        m = min(self.settings.k, n)
        head_length = self.settings.head_length(n)
        scored = self.scorer.score(q_indices, q_values, m, head_length, 0)
        reference, reference_top = scored.reference, scored.leaders[:m]
        runs, named = [], [reference_top]
        for run in scored.runs:
            if run.top is None or run.other_bits == 0:  # none, or the reference's
                runs.append(RunPart(run.other_bits, run.finite, None, None))
                continue
            runs.append(RunPart(run.other_bits, True, run.top + self.start, run.scores[run.top]))
            named.append(run.top)
        docs = np.unique(np.concatenate(named))
        return ShardPart(
            start=self.start, stop=self.start + n, matching=nonzero_count(reference),
            head=sorted_head(reference, head_length, scored.leaders),
            reference_docs=reference_top + self.start, reference_scores=reference[reference_top],
            runs=runs, docs=(docs + self.start).astype(np.int32),
            ranks=np.ascontiguousarray(self.scorer.ranks[:, docs]),
            id_ranks=self.global_id_ranks[docs],
            names=[self.model.names[d] for d in docs.tolist()])

    def evaluate_batch(self, queries: Sequence[tuple[I32, F64]]) -> list[ShardPart]:
        return [self.evaluate_part(indices, values) for indices, values in queries]


def merge(query: Query, parts: Sequence[ShardPart], n_docs: int, priority: I32,
          settings: Settings) -> EvaluatedQuery:
    """The figures of a query from every shard's part, in shard order: exactly those of the
    evaluation of the whole corpus."""
    stops = [0] + [p.stop for p in parts]
    if [p.start for p in parts] != stops[:-1] or stops[-1] != n_docs:
        raise ReportError("the shards' results do not cover the corpus exactly once; the run "
                          "was stopped")
    k = settings.k
    m = min(k, n_docs)
    docs = np.concatenate([p.docs for p in parts])
    ranks = np.concatenate([p.ranks for p in parts], axis=1)
    id_ranks = np.concatenate([p.id_ranks for p in parts])
    names = [name for p in parts for name in p.names]

    def best(candidates: I32, scores: F64) -> I32:
        """The best m of the candidates by the full key."""
        at = np.searchsorted(docs, candidates)
        return best_of(candidates, scores, ranks[:, at], id_ranks[at], priority, m)

    reference_docs = np.concatenate([p.reference_docs for p in parts])
    reference_scores = np.concatenate([p.reference_scores for p in parts])
    reference_top = best(reference_docs, reference_scores)
    score_of = dict(zip(reference_docs.tolist(), reference_scores.tolist()))
    top_k = [RankedDocument(d, names[int(np.searchsorted(docs, d))], score_of[d])
             for d in reference_top.tolist()]
    runs = {}
    for i, (policy, algorithm) in enumerate(RUNS):
        pieces = [p.runs[i] for p in parts]
        other_bits = sum(r.other_bits for r in pieces)
        top: I32 | None = None
        if all(r.finite for r in pieces):
            top = reference_top if other_bits == 0 else best(
                np.concatenate([p.reference_docs if r.docs is None else r.docs
                                for p, r in zip(parts, pieces)]),
                np.concatenate([p.reference_scores if r.scores is None else r.scores
                                for p, r in zip(parts, pieces)]))
        runs[f"{policy}/{algorithm}"] = run_record(policy, algorithm, other_bits, top,
                                                   reference_top, k)
    ordered = native.sorted_scores_desc(np.concatenate([p.head for p in parts]))
    return query_figures(query.qid, query.text, int(query.indices.size),
                         sum(p.matching for p in parts), top_k,
                         ordered[:settings.head_length(n_docs)], runs, settings, {})


# ---- on the cluster ---------------------------------------------------------------------


def _fitted_shard(path: str, identity: str, start: int, stop: int, priority: list[str],
                  settings: Settings) -> ShardEvaluator:
    from tfidf_native.corpus import store

    return ShardEvaluator(store.load_rows(path, identity, start, stop, priority), settings, start)


def _make_shard(settings: Settings, model: Model, start: int) -> ShardEvaluator:
    return ShardEvaluator(model, settings, start)


def _evaluate_batch(shard: ShardEvaluator,
                    queries: Sequence[tuple[I32, F64]]) -> list[ShardPart]:
    return shard.evaluate_batch(queries)


class Shards:
    """Shard evaluators held in the cluster's workers, one future each."""

    def __init__(self, client: Any, bounds: list[tuple[int, int]], futures: list[Any],
                 n_docs: int, priority: I32, settings: Settings) -> None:
        self.client, self.bounds, self.futures = client, bounds, futures
        self.n_docs, self.priority, self.settings = n_docs, priority, settings

    @staticmethod
    def _placement(client: Any, i: int) -> dict[str, Any]:
        """Shard i's preferred worker, round the workers; any other may take
        it (a worker that dies leaves its shards to the others)."""
        workers = sorted(client.scheduler_info()["workers"])
        return {"workers": [workers[i % len(workers)]], "allow_other_workers": True}

    @classmethod
    def from_fitted(cls, client: Any, path: str, identity: str, n_docs: int,
                    priority: list[str], codes: I32, settings: Settings,
                    shards: int) -> Shards:
        """Each worker reads its shards' rows of the fitted corpus at `path`,
        which it must see at that path, and which must be the one whose
        header's SHA-256 is `identity`."""
        bounds = shard_bounds(n_docs, shards)
        futures = [client.submit(_fitted_shard, path, identity, start, stop, priority, settings,
                                 pure=False, **cls._placement(client, i))
                   for i, (start, stop) in enumerate(bounds)]
        return cls(client, bounds, futures, n_docs, codes, settings)

    @classmethod
    def from_fit(cls, client: Any, fit: ClusterFit, codes: I32, settings: Settings,
                 shards: int) -> Shards:
        """Shards assembled on the workers from a fit on the cluster."""
        bounds = shard_bounds(fit.n_docs, shards)
        futures = fit.shards(bounds, codes, functools.partial(_make_shard, settings),
                             functools.partial(cls._placement, client))
        return cls(client, bounds, futures, fit.n_docs, codes, settings)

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
                [(queries[i].indices, queries[i].values) for i in batches[batch]], pure=False,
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
                                       self.n_docs, self.priority, self.settings)
                while given < len(results) and (result := results[given]) is not None:
                    results[given] = None
                    given += 1
                    yield result
        while given < len(results):  # (queries without known terms after the last batch)
            result = results[given]
            assert result is not None
            given += 1
            yield result
