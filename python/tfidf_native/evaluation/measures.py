"""Effectiveness measures of one query's ranking, as ranked and tie-aware.

A ranker must put exactly tied documents in some order, and the measures
depend on that order. For each measure this module gives four values: the
measure of the ranking as given (`ranked`); its mean over every ordering of
each group of exactly tied documents (`expected`; McSherry & Najork,
"Computing Information Retrieval Performance Measures Efficiently in the
Presence of Tied Scores", ECIR 2008); and its worst and best value over those
orderings (`min`, `max`: each group ordered by grade ascending, resp.
descending). The group tied at the depth D takes in the documents beyond D
that share its score: an ordering of that whole group decides which of them
are ranked.

The measures are trec_eval's, named as ir-measures names them. A document is
relevant when its grade is 1 or more; R is the number of relevant judged
documents of the query.

- P@k: relevant documents in the first k, over k (k even when fewer are ranked).
- R@k: relevant documents in the first k, over R.
- RR, RR@k: 1 / the rank of the first relevant document (within the first k).
- AP, AP@k: the precision at the rank of each relevant document (within the
  first k), summed, over R: the cut measure still divides by all of R, as
  trec_eval's map_cut does (ir-measures' AP@k is map_cut).
- nDCG, nDCG@k: the gain of a document is its grade (a negative grade gains
  nothing), discounted by log2(rank + 1); over the ideal DCG, that of all
  judged grades sorted descending (cut at k, as trec_eval's ndcg_cut). 0 when
  the ideal is 0.

`expected` comes from closed forms over the tie groups that hold a relevant
document, never from orderings: a linear measure takes the mean gain of a
group at each of its places; AP the expectation of the product of two places'
relevance inside a group, r(r-1) / (n(n-1)) for r relevant of n; RR the
distribution of the first relevant place in the first group that holds one.

Every value of AP, RR, P@k and R@k is the float64 nearest to its exact
rational value: a sum of quotients of integers, taken to about twice the
precision of a float64 (each quotient and its rounding error, or each in
Python integers scaled by a power of two) and rounded once. nDCG is a plain
float sum.

`TrecEval` gives trec_eval's own value through ir-measures; trec_eval orders
a run by its own rule, so its value can differ from `ranked`.
"""

from __future__ import annotations

import functools
import math
import re
import warnings
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from tfidf_native.arrays import F64, I64
from tfidf_native.errors import ReportError

# Integers as int64 or, where products could overflow it, as Python ints
Integers = npt.NDArray[Any]

Kind = Literal["nDCG", "AP", "RR", "P", "R"]
KINDS: dict[str, Kind] = {"nDCG": "nDCG", "AP": "AP", "RR": "RR", "P": "P", "R": "R"}
CUT_ONLY = {"P", "R"}
SUPPORTED = "nDCG, nDCG@k, AP, AP@k, RR, RR@k, P@k, R@k (k a positive integer)"
DEFAULT_MEASURES = ("nDCG@10", "AP", "RR", "P@10", "R@1000")
# Far beyond any ranking; it keeps products of counts and cutoffs within int64.
MAX_CUTOFF = 2**31 - 1
NEEDS_IR_MEASURES = "--qrels needs ir-measures: pip install 'tfidf-native[qrels]'"

_NAME = re.compile(r"(nDCG|AP|RR|P|R)(?:@(.*))?", re.DOTALL)
_EXACT = 2**53  # integers below it are exact float64 values
_FEW = 32  # terms summed faster in Python integers than by NumPy's calls
_INT64 = 2**63


# ---- measures ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Measure:
    kind: Kind
    cutoff: int | None = None  # None: the whole ranking

    @property
    def name(self) -> str:
        """The name ir-measures gives the measure: nDCG@10, AP, P@5."""
        return self.kind if self.cutoff is None else f"{self.kind}@{self.cutoff}"

    def __str__(self) -> str:
        return self.name


def parse_measure(name: str) -> Measure:
    """The measure of a name as ir-measures writes it; ValueError for any other."""
    match = _NAME.fullmatch(name)
    if match is None:
        raise ValueError(f"unknown measure {name!r}; supported: {SUPPORTED}")
    kind, cutoff = KINDS[match[1]], match[2]
    if cutoff is None:
        if kind in CUT_ONLY:
            raise ValueError(f"malformed measure {name!r}: {kind} needs a cutoff, {kind}@k; "
                             f"supported: {SUPPORTED}")
        return Measure(kind)
    if not (cutoff.isascii() and cutoff.isdecimal()) or int(cutoff) == 0:
        raise ValueError(f"malformed measure {name!r}; supported: {SUPPORTED}")
    if int(cutoff) > MAX_CUTOFF:
        raise ValueError(f"malformed measure {name!r}: a cutoff is at most {MAX_CUTOFF}; "
                         f"supported: {SUPPORTED}")
    return Measure(kind, int(cutoff))


def parse_measures(names: Iterable[str]) -> list[Measure]:
    """The measures of the names, in order; a measure named twice is refused."""
    measures: list[Measure] = []
    for name in names:
        measure = parse_measure(name)
        if measure in measures:
            raise ValueError(f"measure {measure.name} is given twice")
        measures.append(measure)
    return measures


@dataclass(frozen=True)
class MeasureValues:
    ranked: float  # in the ranking's own order
    expected: float  # the mean over the orderings of the tie groups
    min: float  # each tie group ordered by grade ascending
    max: float  # each tie group ordered by grade descending


# ---- the input ---------------------------------------------------------------------------


def _no_grades() -> I64:
    return np.zeros(0, dtype=np.int64)


@dataclass
class RankedRun:
    """One run's ranking of one query to its depth D, as the measures need it.

    `tail_size` counts the documents beyond the depth whose score equals the
    D-th score exactly; `tail_grades` holds the grades of the judged ones
    among them (the others count as grade 0). Scores tie when they compare
    equal: +0.0 and -0.0 tie."""

    grades: I64  # of each ranked document, best first; 0 for an unjudged one
    scores: F64  # of each ranked document, non-increasing
    judged: I64  # of every judged document of the query
    tail_size: int = 0
    tail_grades: I64 = field(default_factory=_no_grades)

    def __post_init__(self) -> None:
        self.grades = np.asarray(self.grades, dtype=np.int64)
        self.scores = np.asarray(self.scores, dtype=np.float64)
        self.judged = np.asarray(self.judged, dtype=np.int64)
        self.tail_grades = np.asarray(self.tail_grades, dtype=np.int64)
        if self.grades.ndim != 1 or self.grades.shape != self.scores.shape:
            raise ValueError("grades and scores must be 1-D arrays of one length")
        if np.isnan(self.scores).any() or (self.scores[1:] > self.scores[:-1]).any():
            raise ValueError("the scores of a ranking must be non-increasing numbers")
        if len(self.tail_grades) > self.tail_size or (self.tail_size and not self.depth):
            raise ValueError("the tail holds at least its judged documents, and needs a "
                             "ranked document to tie with")
        relevant = np.count_nonzero(self.grades > 0) + np.count_nonzero(self.tail_grades > 0)
        if relevant > np.count_nonzero(self.judged > 0):
            raise ValueError("more relevant documents ranked than judged")

    @property
    def depth(self) -> int:
        return len(self.scores)


# ---- measuring -------------------------------------------------------------------------


@dataclass(frozen=True)
class _Query:
    """What every value of one ranking shares."""
    depth: int
    relevant: int  # R: the relevant judged documents
    ideal_dcg: F64  # at each rank, of the judged gains sorted descending, without the zeros

    def cut(self, measure: Measure) -> int:
        """How many of the first places the measure looks at."""
        return self.depth if measure.cutoff is None else min(measure.cutoff, self.depth)

    def ideal(self, measure: Measure) -> float:
        cutoff = len(self.ideal_dcg) if measure.cutoff is None else measure.cutoff
        return float(self.ideal_dcg[min(cutoff, len(self.ideal_dcg)) - 1])


@dataclass(frozen=True)
class _Groups:
    """The tie groups that hold a relevant document, in rank order."""
    start: I64  # the place of the group's first document, from 0
    size: I64  # its documents, with those beyond the depth tied at it
    ranked: I64  # how many of them are within the depth
    relevant: I64
    gain: F64  # the sum of their gains
    before: I64  # relevant documents in earlier groups


@dataclass(frozen=True)
class _Places:
    """Where the relevant documents are (places from 0, ascending; from the
    depth on, a place counts for nothing) and their gains: a ranking as the
    measures see it."""
    places: I64
    gains: I64


def measure_run(run: RankedRun, measures: Sequence[Measure]) -> dict[Measure, MeasureValues]:
    """The four values of each measure for one ranking, in the measures' order."""
    positive = np.sort(run.judged[run.judged > 0])[::-1]
    ideal_dcg = np.cumsum(positive / np.log2(np.arange(2, len(positive) + 2)))
    query = _Query(run.depth, len(positive), ideal_dcg)
    groups, worst, best = _tie_groups(run)
    at = np.flatnonzero(run.grades > 0)
    ranked = _Places(at, run.grades[at])
    return {m: MeasureValues(_value(m, ranked, query), _expected(m, groups, query),
                             _value(m, worst, query), _value(m, best, query))
            for m in measures}


def _tie_groups(run: RankedRun) -> tuple[_Groups, _Places, _Places]:
    """The tie groups holding a relevant document, and the relevant places
    with each group ordered worst first and best first."""
    scores, depth = run.scores, run.depth
    # a group starts where the score changes; IEEE != ties +0.0 and -0.0
    starts = np.flatnonzero(np.concatenate(([True], scores[1:] != scores[:-1])))
    sizes = np.diff(np.append(starts, depth))
    at = np.flatnonzero(run.grades > 0)
    tail = run.tail_grades[run.tail_grades > 0]
    owner = np.concatenate((np.searchsorted(starts, at, side="right") - 1,
                            np.full(len(tail), len(starts) - 1)))
    gains = np.concatenate((run.grades[at], tail))
    ids, first, counts = np.unique(owner, return_index=True, return_counts=True)
    ranked = sizes[ids]
    size = ranked + np.where(ids == len(starts) - 1, run.tail_size, 0)
    gain = np.add.reduceat(gains, first) if len(gains) else gains
    groups = _Groups(starts[ids], size, ranked, counts, gain.astype(np.float64),
                     np.cumsum(counts) - counts)
    # place in the group of each relevant document, the groups in rank order
    inside = np.arange(len(gains)) - np.repeat(first, counts)
    start = np.repeat(groups.start, counts)
    # worst: the group's relevant documents last, the best of them last of all
    worst_places = start + np.repeat(size - counts, counts) + inside
    worst = _Places(worst_places, gains[np.lexsort((gains, owner))])
    best = _Places(start + inside, gains[np.lexsort((-gains, owner))])
    return groups, worst, best


def _value(measure: Measure, ranking: _Places, query: _Query) -> float:
    """The measure of one ordering."""
    kept = int(np.searchsorted(ranking.places, query.cut(measure)))
    places = ranking.places[:kept]
    if measure.kind == "P":
        assert measure.cutoff is not None
        return kept / measure.cutoff
    if query.relevant == 0:
        return 0.0
    if measure.kind == "R":
        return kept / query.relevant
    if measure.kind == "RR":
        return 1 / (int(places[0]) + 1) if kept else 0.0
    if measure.kind == "AP":
        return _nearest_sum(np.arange(1, kept + 1), (places + 1) * query.relevant)
    dcg = float(np.sum(ranking.gains[:kept] / np.log2(places + 2)))
    return dcg / query.ideal(measure)


def _expected(measure: Measure, groups: _Groups, query: _Query) -> float:
    """The mean of the measure over the orderings of the tie groups."""
    # the places of each group that count: within the depth and the cutoff
    counted = np.clip(np.minimum(groups.start + groups.ranked, query.cut(measure))
                      - groups.start, 0, None)
    if measure.kind == "P":
        assert measure.cutoff is not None
        return _nearest_sum(groups.relevant * counted, groups.size * measure.cutoff)
    if query.relevant == 0:
        return 0.0
    if measure.kind == "R":
        return _nearest_sum(groups.relevant * counted, groups.size * query.relevant)
    if measure.kind == "RR":
        return _expected_rr(groups, counted)
    if measure.kind == "AP":
        return _expected_ap(groups, counted, query.relevant)
    places, owner = _spans(groups.start, counted)
    mean_gain = (groups.gain / groups.size)[owner]
    return float(np.sum(mean_gain / np.log2(places + 2))) / query.ideal(measure)


def _spans(starts: I64, lengths: I64) -> tuple[I64, I64]:
    """The places of the spans [start, start + length), one after the other,
    and the span each is in."""
    owner = np.repeat(np.arange(len(starts)), lengths)
    offsets = np.cumsum(lengths) - lengths
    return np.arange(int(lengths.sum())) + np.repeat(starts - offsets, lengths), owner


def _expected_ap(groups: _Groups, counted: I64, relevant: int) -> float:
    """E[AP] = sum over places p of E[rel(p) * (relevant at p or before)] / p / R.

    At place t (from 1) of a group of n documents, r of them relevant, after
    b relevant documents in earlier groups, that expectation is
    r/n (b + 1) + (t - 1) r(r - 1) / (n(n - 1)): the place's own relevance
    with those of earlier groups, and with each earlier place of its group."""
    if not counted.any():
        return 0.0
    places, g = _spans(groups.start, counted)
    n, r, b = groups.size[g], groups.relevant[g], groups.before[g]
    pairs = np.maximum(n - 1, 1)  # n - 1, where a group of one has no pairs
    # above the denominators n * pairs * place * R and the numerators (below 2 R R n)
    bound = int(n.max()) * (int(pairs.max()) * (int(places.max()) + 1) + 2 * relevant) * relevant
    n, r, b, pairs, places = (a.astype(_integer_type(bound)) for a in (n, r, b, pairs, places))
    t = places - groups.start[g] + 1
    numerators = r * ((b + 1) * pairs + (t - 1) * (r - 1))
    return _nearest_sum(numerators, n * pairs * (places + 1) * relevant)


def _expected_rr(groups: _Groups, counted: I64) -> float:
    """E[RR] over the first group holding a relevant document: with r of its n
    documents relevant, the first relevant one is at its place t (from 1)
    with probability r/n * prod over i < r - 1 of (n - t - i) / (n - 1 - i)."""
    if not len(counted):
        return 0.0
    a, n, r = int(groups.start[0]), int(groups.size[0]), int(groups.relevant[0])
    last = min(int(counted[0]), n - r + 1)  # beyond n - r + 1, a relevant one came before
    if last <= 0:
        return 0.0
    dtype = _integer_type(max(r, 1) * n**r * (a + last))
    t = np.arange(1, last + 1).astype(dtype)
    falling = np.ones(last, dtype=np.int64).astype(dtype)
    for i in range(r - 1):
        falling = falling * (n - t - i)
    denominator = n * math.prod(range(n - r + 1, n))  # (n-1)...(n-r+1), times n
    return _nearest_sum(r * falling, denominator * (a + t))


def _integer_type(bound: int) -> type[Any]:
    """int64 for integers below `bound`, or Python ints beyond its range."""
    return np.int64 if bound < _INT64 else object


# ---- exact sums ----------------------------------------------------------------------


def _nearest_sum(numerators: Integers, denominators: Integers) -> float:
    """The sum of the quotients (non-negative integers over positive ones),
    rounded once to the nearest float64. Only a sum within about 2**-100 of
    halfway between two floats may round the other way."""
    if len(numerators) == 0:
        return 0.0
    if (len(numerators) > _FEW and numerators.dtype == np.int64
            and int(numerators.max()) < _EXACT and int(denominators.max()) < _EXACT):
        # each quotient as its rounded value plus its rounding error, whose
        # exact sum math.fsum rounds once
        num, den = numerators.astype(np.float64), denominators.astype(np.float64)
        quotients = num / den
        product, error = _two_product(quotients, den)
        # num - quotient * den exactly: num - product is exact (Sterbenz), and
        # the error term is small beside it
        residuals = ((num - product) - error) / den
        return math.fsum(np.concatenate((quotients, residuals)).tolist())
    return _scaled_sum(numerators.astype(object), denominators.astype(object))


def _scaled_sum(numerators: Integers, denominators: Integers) -> float:
    """The sum of quotients of Python integers: each quotient cut to a
    multiple of 2**-scale, so fine that the sum of the cut quotients is within
    2**-118 of the exact sum, relatively; the division of two integers
    rounds it correctly."""
    top = int(numerators.max())
    if top == 0:
        return 0.0
    # the largest numerator's quotient is at least top / the largest denominator
    scale = (120 + int(denominators.max()).bit_length() - top.bit_length()
             + len(numerators).bit_length())
    return int(((numerators << scale) // denominators).sum()) / (1 << scale)


def _two_product(a: F64, b: F64) -> tuple[F64, F64]:
    """a * b as a float and the exact error of that product (Dekker), for
    operands far from overflow and underflow."""
    product = a * b
    a_high, a_low = _split(a)
    b_high, b_low = _split(b)
    error = ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low
    return product, error


def _split(x: F64) -> tuple[F64, F64]:
    """x as two halves of 26 bits each (Veltkamp), whose products are exact."""
    scaled = 134217729.0 * x  # 2**27 + 1
    high = scaled - (scaled - x)
    return high, x - high


# ---- trec_eval ---------------------------------------------------------------------------

QID = "q"  # the query's name inside an evaluator, which holds that query alone


class TrecEval:
    """trec_eval's value of each measure for one query, through ir-measures'
    bridge to trec_eval (pytrec_eval): made once from the query's judgements,
    then called once per run.

    trec_eval orders a run itself: by score descending, the score taken as a
    float32 (scores that differ by less tie), then by document name
    descending. Its RR@k is its RR when the first relevant document is within
    the first k, else 0: trec_eval has no RR@k, and ir-measures computes one
    with MS MARCO's evaluation code, which orders tied documents by name
    ascending instead."""

    def __init__(self, measures: Sequence[Measure], judgements: Mapping[str, int]) -> None:
        if not judgements:
            raise ValueError("a query without judgements has no trec_eval value")
        ir_measures = require_ir_measures()
        self.measures = list(measures)
        self._asked = {m: Measure(m.kind) if m.kind == "RR" else m for m in self.measures}
        self._theirs = {m: their_measure(m.name) for m in self._asked.values()}
        self._evaluator = ir_measures.pytrec_eval.evaluator(list(self._theirs.values()),
                                                            {QID: dict(judgements)})

    def __call__(self, names: Sequence[str], scores: Sequence[float] | F64
                 ) -> dict[Measure, float]:
        """The values for the run that ranks the documents `names` with the
        `scores` (in any order); 0 for every measure of an empty run."""
        if len(names) != len(scores):
            raise ValueError("one score per document name")
        run = dict(zip(names, np.asarray(scores, dtype=np.float64).tolist()))
        if len(run) != len(names):
            raise ValueError("a document name is given twice")
        got = {metric.measure: metric.value for metric in self._evaluator.iter_calc({QID: run})}
        values = {}
        for measure in self.measures:
            value = float(got.get(self._theirs[self._asked[measure]], 0.0))
            if measure.kind == "RR" and measure.cutoff is not None and value > 0:
                value = value if round(1 / value) <= measure.cutoff else 0.0
            values[measure] = value
        return values


@functools.cache
def their_measure(name: str) -> Any:
    """ir-measures' measure of a name (parsed once: a report makes an evaluator a query)."""
    ir_measures = require_ir_measures()
    with warnings.catch_warnings():  # (its parser uses ast.Num, deprecated since 3.12)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="ir_measures")
        return ir_measures.parse_measure(name)


def trec_eval_values(measures: Sequence[Measure], names: Sequence[str],
                     scores: Sequence[float] | F64, judgements: Mapping[str, int]
                     ) -> dict[Measure, float]:
    """trec_eval's value of each measure for one query and one run; see
    `TrecEval`, which is cheaper for several runs of one query."""
    return TrecEval(measures, judgements)(names, scores)


def require_ir_measures() -> Any:
    """The ir-measures module, with its bridge to trec_eval."""
    try:
        import ir_measures
    except ImportError:
        raise ReportError(NEEDS_IR_MEASURES) from None
    if not ir_measures.pytrec_eval.is_available():
        raise ReportError(NEEDS_IR_MEASURES)
    return ir_measures
