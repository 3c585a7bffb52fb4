"""Evaluation of queries: how close the top k of each query is to changing.

For every query the corpus is scored under each reduction policy and both
traversals, ranked with a composite tie-break key, and the top k of every run
is compared with the reference run (exact policy, term at a time). The sorted
reference scores give the margins at and inside the top k and the tie
structures at tolerance tau.

Beside the scoring, a query costs little: the figures that read sorted scores
read only the head of the sorted reference (its first 2k + 1 values, taken by
selection instead of a full sort), and each top k is ranked on a small
candidate set that must hold it: the documents scoring at least as high as a
known k-th score.
Every figure is the one a full sort and a full ranking would give.

With a depth D (report --runs), each run's best D documents are ranked too,
while its scores are at hand, for its TREC run file; they travel back with
the query's figures and are written as they arrive, never kept for all
queries.
"""

from __future__ import annotations

import contextlib
import mmap
import sys
from collections.abc import Callable, Generator, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import _tfidf_native as native
import numpy as np
import numpy.typing as npt

from tfidf_native.corpus.attributes import ATTRIBUTES
from tfidf_native.corpus.fitting import Model
from tfidf_native.evaluation.results import (
    EvaluatedQuery,
    FpRecord,
    QueryRecord,
    RankedDocument,
    Run,
    TieStructures,
    comparison_record,
    identified,
    margin_record,
)
from tfidf_native.pool import iterate_pool

REFERENCE_RUN = ("exact", "taat")

# A top k whose candidate set (the documents scoring at least as high as a
# known k-th score) holds more than this share of the documents is ranked over
# all documents: a candidate set that large saves nothing.
CANDIDATE_SHARE = 0.25

F64 = npt.NDArray[np.float64]
I32 = npt.NDArray[np.int32]


@dataclass(frozen=True)
class Settings:
    k: int
    tau: float
    depth: int = 0  # how many documents each run's ranking keeps for its run file (0: none)

    @property
    def window(self) -> int:
        """How many of the top sorted scores the tie measures look at."""
        return 2 * self.k


class Evaluation(NamedTuple):
    """A report run's results and what they were computed on."""

    source: str
    counts: tuple[int, int, int]  # documents, terms, stored entries
    header: dict[str, Any] | None  # the fitted corpus's header, when one was read
    results: list[QueryRecord]
    processes: int
    workers: str  # where the queries were evaluated, for the summary line


class Query(NamedTuple):
    text: str
    indices: I32  # canonical: ascending term numbers
    values: F64
    qid: str = ""  # the query's identifier; "" for its position, counting from 1


# Each run's best `Settings.depth` documents, best first, and their scores in
# that run, by "policy/algorithm"; a run whose scores are not all finite is
# left out.
Rankings = dict[str, tuple[I32, F64]]


def prepare_queries(transform: Callable[[list[str]], Any], texts: list[str],
                    qids: Sequence[str] | None = None) -> list[Query]:
    """The queries as canonical sparse vectors; `transform` maps texts to the
    rows of a sparse matrix (each row is the same as the text's alone).
    Without `qids`, queries are identified by their position from 1."""
    matrix = transform(texts).tocsr()
    matrix.sum_duplicates()
    matrix.sort_indices()
    indptr = matrix.indptr
    indices = matrix.indices.astype(np.int32)
    values = matrix.data.astype(np.float64)
    ids = [str(i) for i in range(1, len(texts) + 1)] if qids is None else list(qids)
    return [Query(text, indices[indptr[i]:indptr[i + 1]].copy(),
                  values[indptr[i]:indptr[i + 1]].copy(), ids[i]) for i, text in enumerate(texts)]


def all_finite(values: F64) -> bool:
    """No NaN and no infinity: a finite sum (one pass, nothing allocated)
    proves it, and only an overflowing one needs the element-wise test."""
    with np.errstate(over="ignore", invalid="ignore"):
        total = np.add.reduce(values)
    return bool(np.isfinite(total)) or bool(np.isfinite(values).all())


def nonzero_count(values: F64) -> int:
    """How many values are not zero (NaN counts, -0.0 does not): the zeros
    are counted, which NumPy does several times faster for float64."""
    return int(values.size - np.count_nonzero(values == 0.0))


def sorted_head(scores: F64, length: int, leaders: I32 | None = None) -> F64:
    """The first `length` values of `sorted_scores_desc(scores)`, bit for bit,
    without sorting all of them. With T the length-th largest value, they are
    the values above T and, of those equal to T (+0.0 and -0.0 alike), the
    first ones in index order, which is where the stable sort puts them.
    `leaders`, the `length` best documents of a ranking by these scores, holds
    every value above T, and T is their lowest; without them a selection
    finds T."""
    n = scores.size
    if length >= n or not all_finite(scores):  # (the latter refused as in a full sort)
        return native.sorted_scores_desc(scores)
    above: npt.NDArray[np.integer[Any]]
    if leaders is None:
        threshold = np.partition(scores, n - length)[n - length]
        above = np.flatnonzero(scores > threshold)
    else:
        lead = scores[leaders]
        threshold = lead.min()
        above = leaders[lead > threshold]
    equal = np.flatnonzero(scores == threshold)[:length - above.size]
    chosen = np.sort(np.concatenate([above, equal]))
    return native.sorted_scores_desc(scores[chosen])


def tie_structures(head: F64, tau: float, m: int) -> TieStructures:
    """The tie figures of `head`, the first sorted scores, at tolerance tau,
    for a top of m of them."""
    chains = native.tie_chains(head, tau).reshape(-1, 2)
    cliques = native.tie_cliques(head, tau).reshape(-1, 2)
    ball = native.tie_ball_interval(head, m - 1, tau) if m > 0 else None
    return {
        "tie_chains": [[int(lo), int(hi)] for lo, hi in chains],
        "tie_cliques": [[int(lo), int(hi)] for lo, hi in cliques],
        "largest_tie_chain": int((chains[:, 1] - chains[:, 0]).max()) if chains.size else 0,
        "largest_tie_clique": int((cliques[:, 1] - cliques[:, 0]).max()) if cliques.size else 0,
        "chain_inflation_ratio": native.chain_inflation_ratio(head, tau),
        "tie_ball_at_k": None if ball is None else list(ball),
        # the m-th document is within tau of one outside the top m
        "boundary_in_tie": ball is not None and ball[1] > m,
    }


def release_mapped_pages(*arrays: np.ndarray) -> None:
    """Gives back the pages of the file mappings that the arrays view: a
    page read stays counted in the process's memory until then, although
    the file holds it. An array in memory is left as it is."""
    for array in arrays:
        base: Any = array
        while base is not None and not isinstance(base, mmap.mmap):
            base = base.obj if isinstance(base, memoryview) else getattr(base, "base", None)
        if base is not None and not base.closed:
            base.madvise(mmap.MADV_DONTNEED)


class CandidateRanker:
    """Ranks a chosen subset of a corpus's documents exactly as the corpus's
    ranker would order them: the attribute ranks are kept, and the identifier
    ranks, which must be a bijection, are renumbered in the same order."""

    def __init__(self, model: Model) -> None:
        self.ranks = model.ranks.reshape(len(ATTRIBUTES), -1)
        self.id_ranks = model.id_ranks
        self.priority = model.priority

    def top_k(self, scores: F64, candidates: I32, m: int) -> I32:
        """The best m of `candidates` (ascending document numbers) by `scores`."""
        ids = self.id_ranks[candidates]
        renumbered = np.empty(candidates.size, dtype=np.int32)
        renumbered[np.argsort(ids, kind="stable")] = np.arange(candidates.size, dtype=np.int32)
        ranker = native.NativeRanker(np.ascontiguousarray(self.ranks[:, candidates]).ravel(),
                                     renumbered, self.priority, len(ATTRIBUTES))
        local = ranker.top_k(np.ascontiguousarray(scores[candidates]), m)
        return candidates[local].astype(np.int32)


class Evaluator:
    """Scores, ranks and measures queries against one fitted model.

    Pickling sends only the model and the settings; the receiving process
    builds its own indexes (where workers are forked, nothing is pickled and
    the indexes built here are shared)."""

    def __init__(self, model: Model, settings: Settings) -> None:
        self.model = model
        self.settings = settings
        self._build()

    def _build(self) -> None:
        model = self.model
        # one storage of the rows, viewed under each policy
        first = native.NativeIndex(model.indptr, model.indices, model.values,
                                   model.n_docs, model.n_terms, 0)
        self.indexes = {
            name: first if code == first.reduction else first.with_reduction(code)
            for name, code in native.REDUCTION.items()
        }
        # the index holds its own copy of the rows: what a fitted corpus's
        # files gave is not read again (nor by forked workers)
        release_mapped_pages(model.indptr, model.indices, model.values)
        self.ranker = native.NativeRanker(model.ranks, model.id_ranks, model.priority,
                                          len(ATTRIBUTES))
        self.candidates = CandidateRanker(model)

    def summarise_rows(self) -> None:
        """Builds the indexes' summary of the rows, which document-at-a-time
        scoring builds on its first query of a few terms otherwise: built
        here, before workers are forked, it is shared with them, not built
        again by each."""
        index = self.indexes[REFERENCE_RUN[0]]
        if self.model.n_terms:
            index.score(np.zeros(1, dtype=np.int32), np.ones(1), native.ALGORITHM["daat"])

    def __getstate__(self) -> tuple[Model, Settings]:
        return self.model, self.settings

    def __setstate__(self, state: tuple[Model, Settings]) -> None:
        self.model, self.settings = state
        self._build()

    def _top(self, scores: F64, threshold: float, m: int) -> I32:
        """The top m by `scores`, given that at least m documents score
        `threshold` or more: ranked among those documents alone unless they
        are too many to save anything."""
        candidates = np.flatnonzero(scores >= threshold).astype(np.int32)
        if candidates.size > CANDIDATE_SHARE * scores.size:
            return self.ranker.top_k(scores, m)
        return self.candidates.top_k(scores, candidates, m)

    def evaluate_query(self, query: Query) -> QueryRecord:
        return self.evaluate(query.text, query.indices, query.values)

    def evaluate_ranked(self, query: Query) -> tuple[QueryRecord, Rankings]:
        """The query's figures, and each run's ranking to `Settings.depth`."""
        return self._evaluate(query.text, query.indices, query.values, self.settings.depth)

    def evaluate(self, text: str, q_indices: I32, q_values: F64) -> QueryRecord:
        return self._evaluate(text, q_indices, q_values, 0)[0]

    def _evaluate(self, text: str, q_indices: I32, q_values: F64,
                  depth: int) -> tuple[QueryRecord, Rankings]:
        rankings: Rankings = {}
        if q_indices.size == 0:
            return {"query": text, "known_terms": 0}, rankings
        k = self.settings.k
        n = self.model.n_docs
        m = min(k, n)
        scores: dict[tuple[str, str], F64] = {}
        for policy, index in self.indexes.items():
            for algorithm, code in native.ALGORITHM.items():
                scores[policy, algorithm] = index.score(q_indices, q_values, code)
        reference = scores[REFERENCE_RUN]
        reference_bits = reference.view(np.uint64)
        window = min(n, self.settings.window)
        head_length = min(n, window + 1)
        leaders = self.ranker.top_k(reference, head_length)
        reference_top = leaders[:m]

        runs: dict[str, Run] = {}
        previous: tuple[str, F64, int, I32 | None] | None = None
        # The rankings to the depth: the previous run's, and the reference's
        # (which its head already holds when the depth is within it).
        depth = min(depth, n)
        ranked: I32 | None = None
        reference_ranked = leaders[:depth] if depth <= head_length else None
        for (policy, algorithm), s in scores.items():
            top: I32 | None
            if (previous is not None and previous[0] == policy
                    and np.array_equal(s.view(np.uint64), previous[1].view(np.uint64))):
                _, _, other_bits, top = previous  # the other traversal gave the same scores
            else:
                ranked = None
                other_bits = 0 if s is reference else int(
                    np.count_nonzero(s.view(np.uint64) != reference_bits))
                if not all_finite(s):
                    top = None
                elif other_bits == 0:  # the same scores rank the same
                    top = reference_top
                else:
                    # The reference's top m hold m scores of this run at least
                    # as high as their lowest; a document scoring below it
                    # cannot come before all m of them.
                    top = self._top(s, float(s[reference_top].min()), m)
            previous = (policy, s, other_bits, top)
            if depth > 0 and top is not None:
                if reference_ranked is None:
                    reference_ranked = self.ranker.top_k(reference, depth)
                if ranked is None:
                    # as for the top k: the reference's best hold `depth`
                    # scores of this run at least as high as their lowest
                    ranked = reference_ranked if other_bits == 0 else self._top(
                        s, float(s[reference_ranked].min()), depth)
                rankings[f"{policy}/{algorithm}"] = (ranked, s[ranked])
            runs[f"{policy}/{algorithm}"] = run_record(policy, algorithm, other_bits, top,
                                                       reference_top, k)
        # The margins read the sorted scores up to position k, the tie
        # measures the first 2k of them.
        ordered = sorted_head(reference, head_length, leaders)
        top_k: list[RankedDocument] = [
            {"doc": int(d), "name": self.model.names[d], "score": float(reference[d])}
            for d in reference_top]
        return query_record(text, int(q_indices.size), nonzero_count(reference), top_k,
                            ordered, runs, self.settings), rankings


def run_record(policy: str, algorithm: str, other_bits: int, top: I32 | None,
               reference_top: I32, k: int) -> Run:
    """One run's figures: `top` is None when its scores are not all finite."""
    run: Run = {"policy": policy, "algorithm": algorithm, "docs_with_other_bits": other_bits,
                "top_k": None if top is None else top.tolist()}
    if top is not None:
        run["comparison"] = comparison_record(native.compare_top_k(reference_top, top, k))
    return run


def query_record(text: str, known_terms: int, matching: int, top_k: list[RankedDocument],
                 ordered: F64, runs: dict[str, Run], settings: Settings) -> EvaluatedQuery:
    """The figures of a query, from its reference top k, the head of its
    sorted reference scores (the first min(n, 2k + 1)) and its runs."""
    k = settings.k
    head = ordered[:settings.window]
    reference_top = [d["doc"] for d in top_k]
    return {
        "query": text,
        "known_terms": known_terms,
        "matching_documents": matching,
        "top_k": top_k,
        "boundary_margin": margin_record(native.boundary_margin(ordered, k)),
        "min_adjacent_margin": margin_record(native.min_adjacent_margin_top(ordered, k)),
        # (mypy looks for the optional qid in the unpacked dict)
        **tie_structures(head, settings.tau, len(top_k)),  # type: ignore[typeddict-item]
        "runs": runs,
        "top_k_changed": any(run["top_k"] != reference_top for run in runs.values()),
        "sorted_head": head.tolist(),
    }


# ---- floating-point environment ------------------------------------------------------

SUBNORMAL_FAULTS = native.FP_FAILURE["flush_to_zero"] | native.FP_FAILURE["denormals_are_zero"]


def repair_environment(quiet: bool = False) -> FpRecord:
    """Runs the self-test; repairs flush-to-zero and denormals-are-zero."""
    flags = native.fp_selftest()
    record: FpRecord = {"flags": flags, "message": native.fp_describe(flags),
                        "repaired": False, "after_repair": flags}
    if flags and not quiet:
        print(f"floating-point environment: {record['message']}", file=sys.stderr)
    if flags & SUBNORMAL_FAULTS:
        record["repaired"] = native.fp_restore_subnormals()
        record["after_repair"] = native.fp_selftest()
        if not quiet:
            print("cleared flush-to-zero / denormals-are-zero; self-test now: "
                  f"{native.fp_describe(record['after_repair'])}", file=sys.stderr)
    return record


def _start_worker() -> None:
    repair_environment(quiet=True)


# ---- running many queries ----------------------------------------------------------


def evaluate_all(model: Model, settings: Settings, queries: Sequence[Query], workers: int,
                 done: Callable[[int], None] | None = None,
                 ranked: Callable[[Query, Rankings], None] | None = None) -> list[QueryRecord]:
    """Evaluates the queries, in `workers` processes when above 1; the results
    in query order, each with its identifier, the same whatever the number of
    workers. The indexes are built once, here, and shared with forked workers.
    `ranked(query, rankings)` receives each query's rankings to
    `settings.depth` as its result arrives, in query order; they are not kept."""
    results = []
    outcomes = evaluate_each(Evaluator(model, settings), queries, workers)
    for query, (record, rankings) in zip(queries, outcomes):
        if ranked is not None:
            ranked(query, rankings)
        results.append(record)
        if done is not None:
            done(1)
    return results


def evaluate_each(evaluator: Evaluator, queries: Sequence[Query],
                  workers: int) -> Generator[tuple[QueryRecord, Rankings], None, None]:
    """The records of `evaluate_all`, each with its identifier and its query's
    rankings to the evaluator's depth, one by one in query order as they are
    ready, so that none need be held; `evaluator`'s indexes are shared with
    forked workers. Close the generator to stop early."""
    outcomes: Generator[tuple[QueryRecord, Rankings], None, None]
    if workers <= 1 or len(queries) <= 1:
        outcomes = (evaluator.evaluate_ranked(query) for query in queries)
    else:
        evaluator.summarise_rows()
        outcomes = iterate_pool(evaluator.evaluate_ranked, queries, workers, setup=_start_worker)
    with contextlib.closing(outcomes):
        for position, (record, rankings) in enumerate(outcomes):
            yield identified(queries[position].qid or str(position + 1), record), rankings
