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

import argparse
import functools
import itertools
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import _tfidf_native as native
import numpy as np

from tfidf_native.cluster import connect as cluster
from tfidf_native.cluster.fit import ClusterFit
from tfidf_native.corpus.attributes import ATTRIBUTES, priority_codes
from tfidf_native.corpus.fitting import Model, query_transform
from tfidf_native.corpus.sources import CorpusSource, note
from tfidf_native.errors import ReportError
from tfidf_native.evaluation.core import (
    F64,
    I32,
    REFERENCE_RUN,
    Evaluation,
    Evaluator,
    Query,
    Settings,
    all_finite,
    nonzero_count,
    prepare_queries,
    query_record,
    run_record,
    sorted_head,
)
from tfidf_native.evaluation.results import QueryRecord, RankedDocument

RUNS = [(policy, algorithm) for policy in native.REDUCTION for algorithm in native.ALGORITHM]
# Queries evaluated by one task on one shard: enough to make the task's
# overhead small beside the scoring, few enough for a steady progress bar.
BATCH = 8


def shard_bounds(n_docs: int, shards: int) -> list[tuple[int, int]]:
    """`shards` contiguous, non-empty, near-equal document ranges (fewer when
    the corpus has fewer documents)."""
    count = max(1, min(shards, n_docs))
    edges = [n_docs * i // count for i in range(count + 1)]
    return list(itertools.pairwise(edges))


def shard_count(asked: int | None, workers: int, n_docs: int) -> int:
    """--shards (default: one per worker), at most one per document; a
    larger number asked for is lowered with a note."""
    if asked is not None and asked > n_docs:
        note(f"--shards {asked} lowered to {n_docs}, the number of documents")
    return max(1, min(asked or workers, n_docs))


def local_id_ranks(id_ranks: np.ndarray) -> I32:
    """Identifier ranks renumbered 0..n-1 in the same order."""
    renumbered = np.empty(id_ranks.size, dtype=np.int32)
    renumbered[np.argsort(id_ranks, kind="stable")] = np.arange(id_ranks.size, dtype=np.int32)
    return renumbered


@dataclass
class RunPart:
    """One run on one shard."""

    other_bits: int  # documents whose score differs in any bit from the reference run's
    finite: bool
    # the shard's best documents by this run's scores (global numbers) and
    # their scores; None when they are the reference run's, bit for bit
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
    # every document named above, ascending: attribute-major ranks, global
    # identifier ranks, names
    docs: I32
    ranks: I32
    id_ranks: I32
    names: list[str]


class ShardEvaluator(Evaluator):
    """The indexes and ranker of documents `start` to `start + n` of a corpus;
    `model` holds their rows, their names and the corpus's tie-break ranks of
    them (identifier ranks included, renumbered here)."""

    def __init__(self, model: Model, settings: Settings, start: int) -> None:
        self.start = start
        self.global_id_ranks = np.asarray(model.id_ranks, dtype=np.int32)
        local = Model(model.names, model.indptr, model.indices, model.values, model.n_terms,
                      model.ranks, local_id_ranks(self.global_id_ranks), model.priority,
                      model.vocabulary, model.idf)
        super().__init__(local, settings)

    def __getstate__(self) -> tuple[Any, ...]:
        return self.model, self.settings, self.start, self.global_id_ranks

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        self.model, self.settings, self.start, self.global_id_ranks = state
        self._build()

    def __sizeof__(self) -> int:
        # what the cluster weighs when it thinks of moving the shard: its
        # arrays, the one index storage built from them (the rows and their
        # postings, each about as large) and the four policies' row norms
        model = self.model
        arrays = model.indptr.nbytes + model.indices.nbytes + model.values.nbytes
        return int(3 * arrays + 4 * 8 * model.n_docs)

    def evaluate_part(self, q_indices: I32, q_values: F64) -> ShardPart:
        k = self.settings.k
        n = self.model.n_docs
        m = min(k, n)
        scores = [self.indexes[policy].score(q_indices, q_values, native.ALGORITHM[algorithm])
                  for policy, algorithm in RUNS]
        reference = scores[RUNS.index(REFERENCE_RUN)]
        reference_bits = reference.view(np.uint64)
        head_length = min(n, 2 * k + 1)
        leaders = self.ranker.top_k(reference, head_length)
        reference_top = leaders[:m]
        runs: list[RunPart] = []
        named = [reference_top]
        for (policy, _), s in zip(RUNS, scores):
            previous = runs[-1] if runs and RUNS[len(runs) - 1][0] == policy else None
            if previous is not None and np.array_equal(s.view(np.uint64),
                                                       scores[len(runs) - 1].view(np.uint64)):
                runs.append(previous)  # the other traversal gave the same scores
                continue
            other_bits = int(np.count_nonzero(s.view(np.uint64) != reference_bits))
            finite = all_finite(s)
            top: I32 | None = None
            if finite and other_bits:
                top = self._top(s, float(s[reference_top].min()), m)
                named.append(top)
            runs.append(RunPart(other_bits, finite, None if top is None else top + self.start,
                                None if top is None else s[top]))
        docs = np.unique(np.concatenate(named))
        model = self.model
        return ShardPart(
            start=self.start, stop=self.start + n,
            matching=nonzero_count(reference),
            head=sorted_head(reference, head_length, leaders),
            reference_docs=reference_top + self.start, reference_scores=reference[reference_top],
            runs=runs,
            docs=(docs + self.start).astype(np.int32),
            ranks=np.ascontiguousarray(model.ranks.reshape(len(ATTRIBUTES), -1)[:, docs]),
            id_ranks=self.global_id_ranks[docs],
            names=[model.names[d] for d in docs.tolist()],
        )

    def evaluate_batch(self, queries: Sequence[tuple[I32, F64]]) -> list[ShardPart]:
        return [self.evaluate_part(indices, values) for indices, values in queries]


def merge(text: str, known_terms: int, parts: Sequence[ShardPart], n_docs: int,
          priority: np.ndarray, settings: Settings) -> QueryRecord:
    """The figures of a query from every shard's part, in shard order."""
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
        ranker = native.NativeRanker(np.ascontiguousarray(ranks[:, at]).ravel(),
                                     local_id_ranks(id_ranks[at]), priority, len(ATTRIBUTES))
        return candidates[ranker.top_k(scores, m)].astype(np.int32)

    reference_docs = np.concatenate([p.reference_docs for p in parts])
    reference_scores = np.concatenate([p.reference_scores for p in parts])
    reference_top = best(reference_docs, reference_scores)
    score_of = dict(zip(reference_docs.tolist(), reference_scores.tolist()))
    top_k: list[RankedDocument] = [
        {"doc": d, "name": names[int(np.searchsorted(docs, d))], "score": score_of[d]}
        for d in reference_top.tolist()]
    runs = {}
    for i, (policy, algorithm) in enumerate(RUNS):
        pieces = [p.runs[i] for p in parts]
        other_bits = sum(r.other_bits for r in pieces)
        top: I32 | None = None
        if all(r.finite for r in pieces):
            if other_bits == 0:
                top = reference_top
            else:
                top = best(
                    np.concatenate([p.reference_docs if r.docs is None else r.docs
                                    for p, r in zip(parts, pieces)]),
                    np.concatenate([p.reference_scores if r.scores is None else r.scores
                                    for p, r in zip(parts, pieces)]))
        runs[f"{policy}/{algorithm}"] = run_record(policy, algorithm, other_bits, top,
                                                       reference_top, k)
    ordered = native.sorted_scores_desc(np.concatenate([p.head for p in parts]))
    return query_record(text, known_terms, sum(p.matching for p in parts), top_k,
                        ordered[:min(n_docs, 2 * k + 1)], runs, settings)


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
                 n_docs: int, priority: np.ndarray, settings: Settings) -> None:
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
                    priority: list[str], codes: np.ndarray, settings: Settings,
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
    def from_fit(cls, client: Any, fit: ClusterFit, codes: np.ndarray, settings: Settings,
                 shards: int) -> Shards:
        """Shards assembled on the workers from a fit on the cluster."""
        bounds = shard_bounds(fit.n_docs, shards)
        futures = fit.shards(bounds, codes, functools.partial(_make_shard, settings),
                             functools.partial(cls._placement, client))
        return cls(client, bounds, futures, fit.n_docs, codes, settings)

    def evaluate(self, queries: Sequence[Query],
                 done: Callable[[int], None] | None = None) -> list[QueryRecord]:
        """Every query's figures, in query order. Each shard has one batch of
        queries in flight at a time, running where the shard is: a queue of
        tasks waiting beside a shard would invite the scheduler to balance
        them onto another worker, copying the shard there."""
        from distributed import as_completed

        known = [i for i, q in enumerate(queries) if q.indices.size]
        batches = [known[i:i + BATCH] for i in range(0, len(known), BATCH)]
        results: list[QueryRecord] = [{"query": q.text, "known_terms": 0} for q in queries]
        unknown = len(queries) - len(known)
        if done is not None and unknown:
            done(unknown)
        if not batches:
            return results
        parts: list[dict[int, list[ShardPart]]] = [{} for _ in batches]
        which: dict[str, tuple[int, int]] = {}

        def submit(shard: int, batch: int) -> Any:
            # On the worker that holds the shard: left free, the scheduler
            # may give a batch to an idle worker and copy the whole shard
            # there. Where that worker has died, any other may take it.
            held = self.futures[shard]
            holders = list(self.client.who_has([held]).get(held.key, ()))
            future = self.client.submit(
                _evaluate_batch, held,
                [(queries[i].indices, queries[i].values) for i in batches[batch]], pure=False,
                **({"workers": holders, "allow_other_workers": True} if holders else {}))
            which[future.key] = (shard, batch)
            return future

        running = as_completed(  # type: ignore[no-untyped-call]
            [submit(s, 0) for s in range(len(self.futures))])
        for future in running:
            shard, batch = which.pop(future.key)
            parts[batch][shard] = cluster.gather(self.client, [future])[0]
            if batch + 1 < len(batches):
                running.add(submit(shard, batch + 1))  # type: ignore[no-untyped-call]
            if len(parts[batch]) == len(self.futures):
                by_shard = [parts[batch][s] for s in range(len(self.futures))]
                for j, i in enumerate(batches[batch]):
                    results[i] = merge(queries[i].text, int(queries[i].indices.size),
                                       [shard_parts[j] for shard_parts in by_shard],
                                       self.n_docs, self.priority, self.settings)
                parts[batch] = {}
                if done is not None:
                    done(len(batches[batch]))
        return results


# ---- the report command on a cluster --------------------------------------------------


def report(args: argparse.Namespace, settings: Settings, texts: list[str],
           check_queries: Callable[[argparse.Namespace, list[Query]], None]) -> Evaluation:
    """`report --scheduler`: the corpus fitted on the cluster (or a fitted
    corpus read by the workers), sharded, and every query evaluated shard by
    shard."""
    from tfidf_native.corpus import store
    from tfidf_native.outputs import terminal

    cluster.require_dask()
    codes = priority_codes(args.priority)
    header: dict[str, Any] | None = None
    corpus: CorpusSource | None = None
    # the inputs are checked before a cluster is started or joined
    if args.fitted is not None:
        checked = store.check(args.fitted)
        header, counts = checked.header, checked.counts
        source = str(header["corpus"]["source"])
        queries = prepare_queries(query_transform(checked.terms, checked.idf), texts)
        check_queries(args, queries)
    else:
        corpus = CorpusSource(args.corpus, args.text_field)
        source = corpus.source
    with cluster.connect(args.scheduler) as client:
        workers = cluster.worker_count(client)
        if corpus is None:
            shards = shard_count(args.shards, workers, counts[0])
            held = Shards.from_fitted(client, os.path.abspath(args.fitted), checked.identity,
                                      counts[0], args.priority, codes, settings, shards)
        else:
            fit = ClusterFit(client, corpus)
            counts = (fit.n_docs, len(fit.terms), fit.stored_entries())
            queries = prepare_queries(query_transform(fit.terms, fit.idf), texts)
            check_queries(args, queries)
            shards = shard_count(args.shards, workers, fit.n_docs)
            held = Shards.from_fit(client, fit, codes, settings, shards)
            del fit
        with terminal.progress_bar(len(queries), "evaluating", "queries",
                                   enabled=not args.quiet) as bar:
            results = held.evaluate(queries, bar.advance)
    count = len(held.bounds)
    return Evaluation(source, counts, header, results, count,
                      f"{count} shard(s) on {workers} Dask worker(s)")
