"""Effectiveness measures: as ranked, tie-aware (expected, worst and best over
the orderings of the tie groups) and as trec_eval computes them.

The oracle of the tie-aware values is brute force: every ordering of every
tie group, each measured by a plain reference in exact rationals (nDCG in
floats). The rational measures must come out as the float64 nearest to the
exact value."""

from __future__ import annotations

import itertools
import math
import sys
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import assume, given, settings, strategies as st

from tfidf_native.errors import ReportError
from tfidf_native.evaluation import measures as measures_module
from tfidf_native.evaluation.measures import (DEFAULT_MEASURES, SUPPORTED, Measure, RankedRun,
                                              TrecEval, measure_run, parse_measure,
                                              parse_measures, trec_eval_values)

# ir-measures' parser of measure names uses ast.Num, deprecated since Python 3.12
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:ir_measures.util")

ALL_KINDS = ["nDCG", "nDCG@3", "AP", "AP@3", "RR", "RR@2", "P@1", "P@3", "P@20", "R@3",
             "R@1000"]


# ---- the plain reference and the brute force ---------------------------------------------


def reference(measure, grades, judged):
    """The measure of a ranking (grades in rank order, already cut at the
    depth), exactly as trec_eval defines it: a Fraction, or a float for nDCG."""
    k = measure.cutoff
    top = grades if k is None else grades[:k]
    relevant = sum(g > 0 for g in judged)
    hits = [g > 0 for g in top]
    if measure.kind == "P":
        return Fraction(sum(hits), k)
    if relevant == 0:
        return Fraction(0)
    if measure.kind == "R":
        return Fraction(sum(hits), relevant)
    if measure.kind == "RR":
        return next((Fraction(1, i + 1) for i, hit in enumerate(hits) if hit), Fraction(0))
    if measure.kind == "AP":
        found, total = 0, Fraction(0)
        for i, hit in enumerate(hits):
            if hit:
                found += 1
                total += Fraction(found, i + 1)
        return total / relevant
    ideal = sorted((max(g, 0) for g in judged), reverse=True)[:k]
    dcg = sum(max(g, 0) / math.log2(i + 2) for i, g in enumerate(top))
    return dcg / sum(g / math.log2(i + 2) for i, g in enumerate(ideal))


def tie_groups(grades, scores, tail):
    """The grades of each group of equal scores in rank order, the last group
    with the tied documents beyond the depth."""
    groups = [[grade for grade, _ in members]
              for _, members in itertools.groupby(zip(grades, scores), key=lambda x: x[1])]
    if tail:
        groups[-1] += tail
    return groups


def tie_orders(grades, scores, tail=()):
    """The grades of every order of the documents that keeps the scores descending (+0.0
    and -0.0 alike), the last tie group taking in the grades `tail` of the tied documents
    beyond the depth. Each distinct order of a group's grades stands for as many orders of
    its documents as any other: the mean over these is the mean over all."""
    groups = tie_groups(grades, scores, tail)
    for choice in itertools.product(*(sorted(set(itertools.permutations(g))) for g in groups)):
        yield [grade for group in choice for grade in group]


def brute_force(measure, run, tail):
    """(expected, min, max) over every ordering of every tie group. `tail`
    holds the grades of all the tied documents beyond the depth."""
    values = [reference(measure, order[:run.depth], run.judged.tolist())
              for order in tie_orders(run.grades.tolist(), run.scores.tolist(), tail)]
    return sum(values) / len(values), min(values), max(values)


def assert_exact(value, exact):
    """The float64 nearest to the exact rational value."""
    assert value == float(exact), (value, exact, float(exact))


def assert_all(measures, run, tail):
    values = measure_run(run, measures)
    for measure in measures:
        got = values[measure]
        expected, low, high = brute_force(measure, run, tail)
        ranked = reference(measure, run.grades.tolist(), run.judged.tolist())
        if measure.kind == "nDCG":
            assert [got.ranked, got.expected, got.min, got.max] == pytest.approx(
                [ranked, expected, low, high], rel=1e-12, abs=1e-15), measure
        else:
            for value, exact in zip([got.ranked, got.expected, got.min, got.max],
                                    [ranked, expected, low, high]):
                assert_exact(value, exact)


def run_of(grades, scores, judged, tail=(), tail_size=None):
    """A run whose tail of tied documents beyond the depth is given as the
    grades of all of them (0 for an unjudged one), or as the grades of some
    of `tail_size` documents, the others unjudged."""
    judged_tail = [g for g in tail if g != 0]
    return RankedRun(np.array(grades, dtype=np.int64), np.array(scores, dtype=np.float64),
                     np.array(judged, dtype=np.int64),
                     len(tail) if tail_size is None else tail_size,
                     np.array(judged_tail, dtype=np.int64))


# ---- tie-aware values against the brute force -----------------------------------------

EDGE_CASES = {
    "no ties": ([2, 0, 1, 0], [4.0, 3.0, 2.0, 1.0], [2, 1, 1, 0], []),
    "all tied": ([0, 1, 0, 2, 0], [1.0] * 5, [1, 2, 3], []),
    "all tied, the group going on beyond the depth": ([0, 1, 0], [1.0] * 3, [1, 2, 3],
                                                      [3, 0]),
    "a relevant document beyond the depth only": ([1, 0, 0], [3.0, 2.0, 2.0], [1, 2],
                                                  [0, 2, 0]),
    "no relevant document judged": ([0, 0, 0], [2.0, 1.0, 1.0], [0, 0, -1], [0]),
    "relevant judged, none ranked or tied": ([0, 0], [2.0, 2.0], [1, 3], []),
    "graded relevance in two groups": ([3, 0, 1, 2, 0, 1], [5.0, 5.0, 5.0, 2.0, 2.0, 1.0],
                                       [3, 2, 1, 1, 2], []),
    "negative grades count as not relevant": ([-1, 1, -2], [1.0, 1.0, 1.0], [-1, 1, -2, 2],
                                              [-1]),
    "-0.0 ties with +0.0": ([0, 1, 0, 1], [1.0, 0.0, -0.0, 0.0], [1, 1, 1], [0, 1]),
    "a depth of one": ([0], [7.0], [1, 1], [1, 0, 0]),
    "an empty ranking": ([], [], [1], []),
}


@pytest.mark.parametrize("grades, scores, judged, tail", EDGE_CASES.values(), ids=EDGE_CASES)
def test_edge_cases_against_every_ordering(grades, scores, judged, tail):
    assert_all(parse_measures(ALL_KINDS), run_of(grades, scores, judged, tail), tail)


@st.composite
def tied_runs(draw):
    """Runs of up to 16 documents in groups of up to 4, the last group going
    on with up to 3 documents beyond the depth; grades mostly 0."""
    sizes = draw(st.lists(st.integers(1, 4), min_size=1, max_size=4))
    grade = st.sampled_from([0, 0, 0, 1, 1, 2, 3, -1])
    grades = draw(st.lists(grade, min_size=sum(sizes), max_size=sum(sizes)))
    # +0.0 and -0.0 alternate within the group scoring 0
    scores = [(-1.0) ** i * 0.0 if len(sizes) == g + 1 else float(len(sizes) - g)
              for g, size in enumerate(sizes) for i in range(size)]
    tail = draw(st.lists(grade, max_size=3))
    unranked = draw(st.lists(grade, max_size=3))  # judged, neither ranked nor tied
    judged = [g for g in grades + tail if g != 0] + unranked
    groups = tie_groups(grades, scores, tail)
    assume(math.prod(distinct_orderings(group) for group in groups) <= 3000)
    return run_of(grades, scores, judged, tail), tail


def distinct_orderings(grades):
    return math.factorial(len(grades)) // math.prod(
        math.factorial(grades.count(g)) for g in set(grades))


@settings(max_examples=300, deadline=None, derandomize=True)
@given(tied_runs(), st.sampled_from(["nDCG", "AP", "RR", "P", "R"]), st.integers(1, 12))
def test_random_tie_groups_against_every_ordering(case, kind, k):
    run, tail = case
    names = [kind] if kind in ("nDCG", "AP", "RR") else []
    assert_all(parse_measures(names + [f"{kind}@{k}"]), run, tail)


def test_known_values_of_a_group_cut_by_the_depth():
    # ranked: one document at 2.0, then two of a group of four at 1.0 that
    # goes on beyond the depth with a document of grade 2 and an unjudged one
    run = run_of([0, 1, 0], [2.0, 1.0, 1.0], [1, 2, 0], tail=[2, 0])
    values = measure_run(run, parse_measures(["P@2", "AP", "RR"]))
    assert values[Measure("P", 2)].expected == 0.25  # 2 of 4 at rank 2, over 2
    # ranks 2 and 3 each hold a relevant document with probability 1/2, both
    # with 1/6: (1/2 / 2 + (1/2 + 1/6) / 3) / R
    assert values[Measure("AP")].expected == float(Fraction(17, 72))
    assert values[Measure("RR")].expected == float(Fraction(1, 2) / 2 + Fraction(1, 3) / 3)
    assert values[Measure("AP")].max == float(Fraction(1, 2) * (Fraction(1, 2)
                                                                + Fraction(2, 3)))


# ---- groups far beyond brute force --------------------------------------------------


def visible_placements(visible, size, relevant):
    """Each set of the first `visible` places of a group of `size` holding
    its `relevant` relevant documents (the rest beyond), with its probability
    over the orderings of the group: hypergeometric, exact."""
    total = math.comb(size, relevant)
    for shown in range(min(visible, relevant) + 1):
        weight = Fraction(math.comb(size - visible, relevant - shown), total)
        for places in itertools.combinations(range(visible), shown):
            yield places, weight


@pytest.mark.parametrize("depth, before, tail, relevant_in_group", [
    # AP's and RR's terms, one per place, summed by NumPy (past 32 of them)
    (40, 0, 100_000, 1),
    (40, 2, 100_000, 2),
    (12, 0, 100_000, 4),  # RR's terms overflow int64: summed in Python integers
    (12, 3, 10**9, 3),  # AP's too
    (40, 2, 3_000_000, 2),  # AP's denominators pass 2**53 within int64
])
def test_a_huge_group_straddling_the_depth(depth, before, tail, relevant_in_group):
    """A zero-score group of `tail` documents beyond the depth, holding
    relevant documents that may land in its first places."""
    head = [1, 0, 1][:before]
    grades = head + [0] * (depth - before)
    scores = [3.0, 2.0, 1.0][:before] + [0.0] * (depth - before)
    judged = [1] * (sum(head) + relevant_in_group) + [1, 0]  # one relevant never ranked
    run = run_of(grades, scores, judged, [1] * relevant_in_group, tail_size=tail)
    measures = parse_measures(["AP", "AP@8", "RR", "RR@5", "P@10", "R@1000"])
    values = measure_run(run, measures)
    size = depth - before + tail
    for measure in measures:
        exact = sum(weight * reference(measure, head + [int(p in places) for p in
                                                         range(depth - before)], judged)
                    for places, weight in visible_placements(depth - before, size,
                                                             relevant_in_group))
        assert_exact(values[measure].expected, exact)


def test_the_graded_gain_of_a_huge_group():
    # one document of grade 3 among 1001 tied from rank 1: each of the 10
    # ranked places holds it with probability 1/1001
    run = run_of([0] * 10, [0.5] * 10, [3, 1], tail=[3], tail_size=991)
    expected = sum(3 / 1001 / math.log2(i + 2) for i in range(10))
    ideal = 3 + 1 / math.log2(3)
    assert measure_run(run, [Measure("nDCG")])[Measure("nDCG")].expected == pytest.approx(
        expected / ideal, rel=1e-13)


@st.composite
def quotients(draw):
    """Up to 80 quotients of integers below 2**53 (more than 32 are summed by
    NumPy), or of any size."""
    count = draw(st.integers(1, 80))
    bound = draw(st.sampled_from([2**53 - 1, 2**53 - 1, 2**80]))
    return draw(st.lists(st.tuples(st.integers(0, bound), st.integers(1, bound)),
                         min_size=count, max_size=count))


@settings(max_examples=200, deadline=None, derandomize=True)
@given(quotients())
def test_a_sum_of_quotients_is_the_nearest_float(quotients):
    """The sums behind AP and RR: the nearest float64, where a sum of the
    rounded quotients is often one off."""
    integers = np.int64 if max(max(q) for q in quotients) < 2**63 else object
    numerators, denominators = (np.array(column, dtype=integers) for column in zip(*quotients))
    exact = sum(Fraction(n, d) for n, d in quotients)
    assert_exact(measures_module._nearest_sum(numerators, denominators), exact)


# ---- the input ---------------------------------------------------------------------------


@pytest.mark.parametrize("arguments, message", [
    (([1, 0], [1.0], [1]), "one length"),
    (([1, 0], [1.0, 2.0], [1]), "non-increasing"),
    (([1, 0], [1.0, math.nan], [1]), "non-increasing"),
    (([1, 1], [2.0, 1.0], [1]), "more relevant documents ranked than judged"),
    (([0, 0], [2.0, 1.0], [1], 1, [1, 2]), "the tail holds at least its judged"),
    (([], [], [1], 2, []), "needs a ranked document"),
])
def test_a_malformed_ranking_is_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        RankedRun(*arguments)


# ---- measure names ---------------------------------------------------------------------


@pytest.mark.parametrize("name, kind, cutoff", [
    ("nDCG", "nDCG", None), ("nDCG@10", "nDCG", 10), ("AP", "AP", None), ("AP@5", "AP", 5),
    ("RR", "RR", None), ("RR@1", "RR", 1), ("P@1", "P", 1), ("R@1000", "R", 1000),
    ("P@007", "P", 7), ("P@2147483647", "P", 2147483647),
])
def test_measure_names(name, kind, cutoff):
    measure = parse_measure(name)
    assert (measure.kind, measure.cutoff) == (kind, cutoff)
    assert parse_measure(measure.name) == measure


@pytest.mark.parametrize("name, message", [
    ("MAP", "unknown measure 'MAP'; supported: "),
    ("ndcg@10", "unknown measure 'ndcg@10'"),
    ("", "unknown measure ''"),
    ("P", "malformed measure 'P': P needs a cutoff, P@k"),
    ("R", "malformed measure 'R': R needs a cutoff"),
    ("P@0", "malformed measure 'P@0'; supported: "),
    ("P@", "malformed measure 'P@'"),
    ("AP@-1", "malformed measure 'AP@-1'"),
    ("P@1.5", "malformed measure 'P@1.5'"),
    ("nDCG@ 10", "malformed measure 'nDCG@ 10'"),
    ("nDCG@10\n", "malformed measure 'nDCG@10\\n'"),
    ("P@\u0663", "malformed measure"),  # an Arabic-Indic digit
    ("P@2147483648", "malformed measure 'P@2147483648': a cutoff is at most 2147483647"),
])
def test_bad_measure_names(name, message):
    with pytest.raises(ValueError) as err:
        parse_measure(name)
    assert str(err.value).startswith(message)
    assert str(err.value).endswith(f"supported: {SUPPORTED}")


def test_a_measure_named_twice_is_refused():
    assert [m.name for m in parse_measures(DEFAULT_MEASURES)] == list(DEFAULT_MEASURES)
    with pytest.raises(ValueError, match="measure P@10 is given twice"):
        parse_measures(["P@10", "AP", "P@010"])


# ---- trec_eval ---------------------------------------------------------------------------


@pytest.fixture
def ir_measures():
    return pytest.importorskip("ir_measures")

TREC_MEASURES = ["nDCG", "nDCG@2", "AP", "AP@2", "RR", "RR@1", "RR@2", "P@1", "P@2", "R@2"]


def trec_order(names, scores):
    """trec_eval's order: the score as a float32 descending, then the name
    descending."""
    return sorted(zip(names, scores), key=lambda d: (np.float32(d[1]), d[0]), reverse=True)


TREC_CASES = {
    # the relevant document of a tie goes last: its name is the smallest
    "a tie at the top": (["a", "b", "c"], [1.0, 1.0, 0.5], {"a": 1, "c": 2}),
    "the ranker's order against the names": (["b", "c", "a", "d"], [2.0, 1.0, 1.0, 1.0],
                                             {"a": 2, "b": 1, "d": 0, "x": 3}),
    "+0.0 and -0.0": (["m", "z"], [0.0, -0.0], {"m": 1}),
    "scores equal as float32": (["a", "b"], [1.0 + 1e-9, 1.0], {"a": 1}),
    "scores apart as float32": (["a", "b"], [1.0 + 1e-6, 1.0], {"a": 1}),
    "negative grades": (["a", "b", "c"], [3.0, 2.0, 2.0], {"a": -1, "b": 1, "c": 2}),
    "an empty run": ([], [], {"a": 1}),
}


@pytest.mark.trec_eval
@pytest.mark.parametrize("names, scores, judgements", TREC_CASES.values(), ids=TREC_CASES)
def test_trec_eval_values(ir_measures, tmp_path, names, scores, judgements):
    measures = parse_measures(TREC_MEASURES)
    got = trec_eval_values(measures, names, scores, judgements)
    # ir-measures from files, as any user of trec_eval would run it
    run_file, qrels_file = tmp_path / "run", tmp_path / "qrels"
    run_file.write_text("".join(f"7 Q0 {name} {rank} {score!r} tag\n" for rank, (name, score)
                                in enumerate(zip(names, scores), start=1)))
    qrels_file.write_text("".join(f"7 0 {d} {g}\n" for d, g in judgements.items()))
    theirs = {str(metric.measure): metric.value for metric in ir_measures.iter_calc(
        [ir_measures.parse_measure(m.name) for m in measures if m.kind != "RR" or not m.cutoff],
        ir_measures.read_trec_qrels(str(qrels_file)), ir_measures.read_trec_run(str(run_file)))}
    for measure in measures:
        if measure.name in theirs:
            assert got[measure] == pytest.approx(theirs[measure.name], rel=1e-12)
        elif not names:
            assert got[measure] == 0.0
    # the measure of trec_eval's order, RR@k included
    ordered = trec_order(names, scores)
    grades = [judgements.get(name, 0) for name, _ in ordered]
    for measure in measures:
        want = float(reference(measure, grades, list(judgements.values())))
        assert got[measure] == pytest.approx(want, rel=1e-12, abs=0), measure


@pytest.mark.trec_eval
def test_trec_eval_differs_from_the_ranked_value_under_ties(ir_measures):
    measures = parse_measures(["RR", "RR@1", "P@1"])
    judgements = {"a": 1, "b": 0}
    ranked = measure_run(run_of([1, 0], [1.0, 1.0], [1, 0]), measures)
    trec = TrecEval(measures, judgements)
    assert [ranked[m].ranked for m in measures] == [1.0, 1.0, 1.0]
    assert list(trec(["a", "b"], [1.0, 1.0]).values()) == [0.5, 0.0, 0.0]
    # one evaluator serves several runs of the query
    assert list(trec(["a", "b"], [1.0, 0.5]).values()) == [1.0, 1.0, 1.0]


@pytest.mark.trec_eval
@pytest.mark.parametrize("call, message", [
    (lambda: TrecEval([Measure("AP")], {}), "without judgements"),
    (lambda: TrecEval([Measure("AP")], {"a": 1})(["a", "b"], [1.0]), "one score per"),
    (lambda: TrecEval([Measure("AP")], {"a": 1})(["a", "a"], [1.0, 0.5]), "given twice"),
])
def test_trec_eval_refuses_what_it_cannot_measure(ir_measures, call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_trec_eval_without_ir_measures(monkeypatch):
    monkeypatch.setitem(sys.modules, "ir_measures", None)
    with pytest.raises(ReportError) as err:
        TrecEval([Measure("AP")], {"a": 1})
    assert str(err.value) == "--qrels needs ir-measures: pip install 'tfidf-native[qrels]'"
