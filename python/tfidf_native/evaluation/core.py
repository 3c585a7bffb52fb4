"""The evaluation core: how close the top k of each query is to changing.

For every query the documents are scored under each reduction policy and both traversals,
ranked with a composite tie-break key, and the top k of every run is compared with the
reference run (exact policy, term at a time). The sorted reference scores give the margins
at and inside the top k and the tie structures at tolerance tau.

`Scorer.score` runs a query's runs once for a set of documents, the whole corpus or one
shard of it; the evaluator of a whole corpus (`evaluation.local`) and the shards of a
cluster (`cluster.shards`) both build their figures from it, through `query_figures`.

Beside the scoring, a query costs little: the figures that read sorted scores read only the
head of the sorted reference (its first 2k + 1 values, taken by selection instead of a full
sort), and each top k is ranked on a small candidate set that must hold it: the documents
scoring at least as high as a known k-th score. Every figure is the one a full sort and a
full ranking would give. With a depth D (report --runs), each run's best D documents are
ranked the same way, while its scores are at hand.
"""

from __future__ import annotations

import dataclasses
import mmap
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _tfidf_native as native
from tfidf_native.arrays import F64, I32, Ints, all_finite
from tfidf_native.corpus.attributes import ATTRIBUTES
from tfidf_native.corpus.fitting import Model
from tfidf_native.evaluation.results import (TIE_FIGURES, EvaluatedQuery, Judged,
                                             MeasureValues, RankedDocument, Ranking, Run,
                                             comparison_of, margin_of)
from tfidf_native.evaluation.runs import REFERENCE_RUN, RUNS, run_name

# A top k whose candidate set (the documents scoring at least as high as a known k-th
# score) holds more than this share of the documents is ranked over all documents: a
# candidate set that large saves nothing.
CANDIDATE_SHARE = 0.25


@dataclass(frozen=True)
class Settings:
    k: int
    tau: float
    # how many documents each run's ranking keeps, for its run file and its measures (0: none)
    depth: int = 0
    nonzero: bool = False  # whether a run's ranking leaves out the documents scoring zero

    @property
    def window(self) -> int:
        """How many of the top sorted scores the tie measures look at."""
        return 2 * self.k

    def head_length(self, n_docs: int) -> int:
        """How many of the top sorted scores a query's figures read: the window, and the
        one after it that the boundary margin at k needs when k is the window's half."""
        return min(n_docs, self.window + 1)


def nonzero_count(values: F64) -> int:
    """How many values are not zero (NaN counts, -0.0 does not): the zeros are counted,
    which NumPy does several times faster for float64."""
    return int(values.size - np.count_nonzero(values == 0.0))


def same_bits(a: F64, b: F64) -> bool:
    return bool(np.array_equal(a.view(np.uint64), b.view(np.uint64)))


def sorted_head(scores: F64, length: int, leaders: I32 | None = None) -> F64:
    """The first `length` values of `sorted_scores_desc(scores)`, bit for bit, without
    sorting all of them. With T the length-th largest value, they are the values above T
    and, of those equal to T (+0.0 and -0.0 alike), the first ones in index order, which is
    where the stable sort puts them. `leaders`, the `length` best documents of a ranking by
    these scores, holds every value above T, and T is their lowest; without them a
    selection finds T."""
    n = scores.size
    if length >= n or not all_finite(scores):  # (the latter refused as in a full sort)
        return native.sorted_scores_desc(scores)
    above: Ints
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


def tie_structures(head: F64, tau: float, m: int) -> dict[str, Any]:
    """The tie figures of `head`, the first sorted scores, at tolerance tau, for a top of m
    of them: the `TIE_FIGURES` of a query's result, by name."""
    chains = native.tie_chains(head, tau).reshape(-1, 2)
    cliques = native.tie_cliques(head, tau).reshape(-1, 2)
    ball = native.tie_ball_interval(head, m - 1, tau) if m > 0 else None
    figures = {
        "tie_chains": [[int(lo), int(hi)] for lo, hi in chains],
        "tie_cliques": [[int(lo), int(hi)] for lo, hi in cliques],
        "largest_tie_chain": int((chains[:, 1] - chains[:, 0]).max()) if chains.size else 0,
        "largest_tie_clique": int((cliques[:, 1] - cliques[:, 0]).max()) if cliques.size else 0,
        "chain_inflation_ratio": native.chain_inflation_ratio(head, tau),
        "tie_ball_at_k": None if ball is None else list(ball),
        # the m-th document is within tau of one outside the top m
        "boundary_in_tie": ball is not None and ball[1] > m,
    }
    assert tuple(figures) == TIE_FIGURES
    return figures


def release_mapped_pages(*arrays: npt.NDArray[Any]) -> None:
    """Gives back the pages of the file mappings that the arrays view: a page read stays
    counted in the process's memory until then, although the file holds it. An array in
    memory is left as it is."""
    for array in arrays:
        base: Any = array
        while base is not None and not isinstance(base, mmap.mmap):
            base = base.obj if isinstance(base, memoryview) else getattr(base, "base", None)
        if base is not None and not base.closed:
            base.madvise(mmap.MADV_DONTNEED)


def renumbered(id_ranks: I32) -> I32:
    """Identifier ranks renumbered 0..n-1 in the same order (a ranker needs a bijection)."""
    result = np.empty(id_ranks.size, dtype=np.int32)
    result[np.argsort(id_ranks, kind="stable")] = np.arange(id_ranks.size, dtype=np.int32)
    return result


def best_of(candidates: I32, scores: F64, ranks: I32, id_ranks: I32, priority: I32,
            m: int) -> I32:
    """The best m of `candidates` by `scores` (theirs, in order), by the full key of their
    attribute-major `ranks` (one row per attribute, one column per candidate) and identifier
    ranks: exactly the order the whole corpus's ranker gives them."""
    ranker = native.NativeRanker(np.ascontiguousarray(ranks).ravel(), renumbered(id_ranks),
                                 priority, len(ATTRIBUTES))
    return candidates[ranker.top_k(np.ascontiguousarray(scores), m)].astype(np.int32)


@dataclass(frozen=True)
class RunOutcome:
    """One run of one query over a scorer's documents."""

    policy: str
    algorithm: str
    scores: F64
    other_bits: int  # documents whose score differs in any bit from the reference run's
    top: I32 | None  # the best m documents; None when the scores are not all finite
    ranked: I32 | None  # the best `depth`; None without a depth or when not all finite

    @property
    def name(self) -> str:
        return run_name(self.policy, self.algorithm)

    @property
    def finite(self) -> bool:
        return self.top is not None


@dataclass(frozen=True)
class ScoredQuery:
    reference: F64  # the reference run's scores
    leaders: I32  # the reference run's best `head_length` documents, best first
    runs: list[RunOutcome]  # in the order of RUNS


class Scorer:
    """The four policies' indexes (one storage of the rows) and the ranker of a set of
    documents: a whole corpus, or a shard whose model holds its rows and the corpus's
    tie-break ranks of them (identifier ranks renumbered to a bijection)."""

    def __init__(self, model: Model) -> None:
        first = native.NativeIndex(model.indptr, model.indices, model.values,
                                   model.n_docs, model.n_terms, 0)
        self.indexes = {name: first if code == first.reduction else first.with_reduction(code)
                        for name, code in native.REDUCTION.items()}
        # the index holds its own copy of the rows: what a fitted corpus's files gave is not
        # read again (nor by forked workers)
        release_mapped_pages(model.indptr, model.indices, model.values)
        self.ranker = native.NativeRanker(model.ranks, model.id_ranks, model.priority,
                                          len(ATTRIBUTES))
        self.ranks = model.ranks.reshape(len(ATTRIBUTES), -1)
        self.id_ranks, self.priority = model.id_ranks, model.priority
        self.n_docs, self.n_terms = model.n_docs, model.n_terms

    def summarise_rows(self) -> None:
        """Builds the indexes' summary of the rows, which document-at-a-time scoring builds
        on its first query of a few terms otherwise: built before workers are forked, it is
        shared with them, not built again by each."""
        if self.n_terms:
            self.indexes[REFERENCE_RUN[0]].score(np.zeros(1, dtype=np.int32), np.ones(1),
                                                 native.ALGORITHM["daat"])

    def top(self, scores: F64, threshold: float, m: int) -> I32:
        """The top m by `scores`, given that at least m documents score `threshold` or more:
        ranked among those documents alone unless they are too many to save anything."""
        candidates = np.flatnonzero(scores >= threshold).astype(np.int32)
        if candidates.size > CANDIDATE_SHARE * scores.size:
            return self.ranker.top_k(scores, m)
        return best_of(candidates, scores[candidates], self.ranks[:, candidates],
                       self.id_ranks[candidates], self.priority, m)

    def score(self, indices: I32, values: F64, m: int, head_length: int,
              depth: int) -> ScoredQuery:
        """Every run of the query: its scores, its best m documents and its best `depth`."""
        scores = [self.indexes[policy].score(indices, values, native.ALGORITHM[algorithm])
                  for policy, algorithm in RUNS]
        reference = scores[RUNS.index(REFERENCE_RUN)]
        leaders = self.ranker.top_k(reference, head_length)
        depth = min(depth, self.n_docs)
        reference_ranked = leaders[:depth] if depth <= head_length else None
        runs: list[RunOutcome] = []
        for (policy, algorithm), s in zip(RUNS, scores):
            previous = runs[-1] if runs else None
            if previous is not None and previous.policy == policy and same_bits(s, previous.scores):
                # the other traversal gave the same scores
                runs.append(dataclasses.replace(previous, algorithm=algorithm, scores=s))
                continue
            other_bits = 0 if s is reference else int(
                np.count_nonzero(s.view(np.uint64) != reference.view(np.uint64)))
            top = ranked = None
            if all_finite(s):
                top = self._best(s, other_bits, leaders[:m], m)
                if depth > 0:
                    if reference_ranked is None:
                        reference_ranked = self.ranker.top_k(reference, depth)
                    ranked = self._best(s, other_bits, reference_ranked, depth)
            runs.append(RunOutcome(policy, algorithm, s, other_bits, top, ranked))
        return ScoredQuery(reference, leaders, runs)

    def _best(self, scores: F64, other_bits: int, reference_best: I32, m: int) -> I32:
        """A run's best m, from the reference run's best m: the same when the scores are
        the same; otherwise those hold m scores of this run at least as high as their
        lowest, and a document scoring below it cannot come before all m of them."""
        if other_bits == 0:
            return reference_best
        return self.top(scores, float(scores[reference_best].min()), m)


def run_record(policy: str, algorithm: str, other_bits: int, top: I32 | None,
               reference_top: I32, k: int,
               measures: dict[str, MeasureValues] | None = None) -> Run:
    """One run's figures against the reference's top k; `top` is None when its scores are
    not all finite."""
    if top is None:
        return Run(policy, algorithm, other_bits, None)
    return Run(policy, algorithm, other_bits, top.tolist(),
               comparison_of(native.compare_top_k(reference_top, top, k)), measures)


def ranked_docs(ranked: I32 | None, scores: F64, nonzero: bool) -> I32 | None:
    """A run's ranking to the depth, the documents scoring zero left out with `nonzero`."""
    if ranked is None or not nonzero:
        return ranked
    kept: I32 = ranked[scores[ranked] != 0.0]
    return kept


def rankings_of(runs: Sequence[RunOutcome], nonzero: bool) -> dict[str, Ranking]:
    """Each run's ranking to the depth, with its scores (none for a run not all finite)."""
    rankings = {}
    for run in runs:
        docs = ranked_docs(run.ranked, run.scores, nonzero)
        if docs is not None:
            rankings[run.name] = Ranking(docs, run.scores[docs])
    return rankings


def chain_goes_on(ordered: F64, window: int, tau: float) -> bool:
    """Whether the tie chain at the end of the first `window` sorted scores takes in the
    next one (`ordered` holds it, where the corpus has it)."""
    if ordered.size <= window or window == 0:
        return False
    lo, hi = native.tie_chains(ordered[:window + 1], tau)[-2:]
    return bool(hi == window + 1 and lo < window)


def query_figures(qid: str, text: str, known_terms: int, matching: int,
                  top_k: list[RankedDocument], ordered: F64, runs: dict[str, Run],
                  settings: Settings, rankings: dict[str, Ranking],
                  judged: Judged | None = None) -> EvaluatedQuery:
    """The figures of a query, from its reference top k, the head of its sorted reference
    scores (the first min(n, 2k + 1)) and its runs."""
    k = settings.k
    head = ordered[:settings.window]
    reference_top = [d.doc for d in top_k]
    return EvaluatedQuery(
        qid=qid, query=text, known_terms=known_terms, matching_documents=matching,
        top_k=top_k,
        boundary_margin=margin_of(native.boundary_margin(ordered, k)),
        min_adjacent_margin=margin_of(native.min_adjacent_margin_top(ordered, k)),
        **tie_structures(head, settings.tau, len(top_k)),
        runs=runs,
        top_k_changed=any(run.top_k != reference_top for run in runs.values()),
        sorted_head=head.tolist(),
        last_chain_goes_on=chain_goes_on(ordered, settings.window, settings.tau),
        judged=judged,
        rankings=rankings,
    )
