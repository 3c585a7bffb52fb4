"""The figures of `compare`: the top k of two TREC run files, query by query.

The run files may come from any system. Each query's lines are ordered as
trec_eval orders them (score descending, ties by document name descending),
the document names of both files are mapped to one integer id space, and for
every query present in both files the top k are compared with
`compare_top_k`; each file's own scores give its boundary margin at k and its
tie structures within tau among its first 2k scores, and whether an exact tie
straddles the cut-off at k, where trec_eval's figures depend on the document
names rather than on the system.
"""


from __future__ import annotations

import math
from typing import Any, NotRequired, TypedDict, cast

import numpy as np

import _tfidf_native as native
from tfidf_native.arrays import F64, I32, I64
from tfidf_native.evaluation.core import tie_structures
from tfidf_native.evaluation.judged import Asked
from tfidf_native.evaluation.measures import RankedRun, TrecEval, measure_run
from tfidf_native.evaluation.results import (MEASURE_VALUES, MeasureValues, comparison_of,
                                             margin_of, means_of, record)
from tfidf_native.formats import trec

# A margin and the seven values of compare_top_k, as their records (`evaluation.results`).
MarginRecord = dict[str, Any]
ComparisonRecord = dict[str, Any]


class RunSide(TypedDict):
    """One file's figures for one query, from its own scores: its margins, its tie
    structures (`TIE_FIGURES`), and whether the k-th and (k+1)-th scores are
    equal."""

    documents: int
    boundary_margin: MarginRecord
    min_adjacent_margin: MarginRecord
    tie_chains: list[list[int]]
    tie_cliques: list[list[int]]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: list[int] | None
    boundary_in_tie: bool
    tie_at_cutoff: bool


class ComparedQuery(TypedDict):
    qid: str
    comparison: ComparisonRecord
    a: RunSide
    b: RunSide
    # with judgements, for a judged query: each file's measures ("a", "b") and B - A
    # ("difference"), each by measure name
    measures: NotRequired[dict[str, dict[str, dict[str, float]]]]


class RunSummary(TypedDict):
    path: str
    tags: list[str]
    queries: int
    lines: int
    rank_disagreements: int
    bad_lines_skipped: list[str]


class Summary(TypedDict):
    queries_compared: int
    queries_with_different_sets: int
    # the sets or their order differ (fks above 0, or the sets differ: a list
    # that ends short of k and agrees with the other's head has fks 0)
    queries_with_different_order: int
    largest_fks: float | None
    largest_fks_query: str | None
    queries_with_tie_at_cutoff: dict[str, int]
    queries_with_boundary_in_tie: dict[str, int]
    # with judgements: the judged queries, those without judgements (named), and each
    # file's means by measure ("a", "b")
    measures: NotRequired[dict[str, Any]]


class Comparison(TypedDict):
    tool: str
    ordering: str
    k: int
    tau: float
    a: RunSummary
    b: RunSummary
    only_in_a: list[str]
    only_in_b: list[str]
    queries: list[ComparedQuery]
    summary: Summary


def side(scores: F64, k: int, tau: float) -> RunSide:
    return cast(RunSide, {
        "documents": int(scores.size),
        "boundary_margin": record(margin_of(native.boundary_margin(scores, k))),
        "min_adjacent_margin": record(margin_of(native.min_adjacent_margin_top(scores, k))),
        **tie_structures(scores[:2 * k], tau, min(k, scores.size)),
        "tie_at_cutoff": bool(scores.size > k and scores[k - 1] == scores[k]),
    })


def compare_runs(a: trec.RunFile, b: trec.RunFile, k: int, tau: float,
                 asked: Asked | None = None) -> Comparison:
    ordered_a = {qid: trec.trec_order(lines) for qid, lines in a.queries.items()}
    ordered_b = {qid: trec.trec_order(lines) for qid, lines in b.queries.items()}
    ids: dict[str, int] = {}  # document name -> one id for both files

    def top(lines: list[trec.Line]) -> I32:
        return np.array([ids.setdefault(line.name, len(ids)) for line in lines[:k]],
                        dtype=np.int32)

    def figures(lines: list[trec.Line]) -> RunSide:
        return side(np.array([line.score for line in lines], dtype=np.float64), k, tau)

    queries: list[ComparedQuery] = [
        {"qid": qid,
         "comparison": record(comparison_of(
             native.compare_top_k(top(lines_a), top(ordered_b[qid]), k))),
         "a": figures(lines_a), "b": figures(ordered_b[qid])}
        for qid, lines_a in ordered_a.items() if qid in ordered_b]
    if asked is not None:
        for query in queries:
            measured = query_measures(asked, query["qid"], ordered_a[query["qid"]],
                                      ordered_b[query["qid"]])
            if measured is not None:
                query["measures"] = measured
    return {
        "tool": "tfidf-native compare",
        "ordering": "score descending, ties by document name descending (trec_eval's)",
        "k": k,
        "tau": tau,
        "a": run_summary(a, ordered_a),
        "b": run_summary(b, ordered_b),
        "only_in_a": [qid for qid in a.queries if qid not in b.queries],
        "only_in_b": [qid for qid in b.queries if qid not in a.queries],
        "queries": queries,
        "summary": summary_of(queries, asked),
    }


def run_summary(run: trec.RunFile, ordered: dict[str, list[trec.Line]]) -> RunSummary:
    return {"path": run.path, "tags": run.tags, "queries": len(run.queries),
            "lines": run.lines,
            "rank_disagreements": sum(map(trec.rank_disagreements, ordered.values())),
            "bad_lines_skipped": run.bad_lines}


def summary_of(queries: list[ComparedQuery], asked: Asked | None) -> Summary:
    largest = max(queries, key=lambda q: q["comparison"]["fks"], default=None)
    summary: Summary = {
        "queries_compared": len(queries),
        "queries_with_different_sets": sum(q["comparison"]["sets_differ"] for q in queries),
        "queries_with_different_order": sum(
            q["comparison"]["sets_differ"] or q["comparison"]["fks"] > 0.0 for q in queries),
        "largest_fks": None if largest is None else largest["comparison"]["fks"],
        "largest_fks_query": None if largest is None else largest["qid"],
        "queries_with_tie_at_cutoff": {"a": sum(q["a"]["tie_at_cutoff"] for q in queries),
                                       "b": sum(q["b"]["tie_at_cutoff"] for q in queries)},
        "queries_with_boundary_in_tie": {
            "a": sum(q["a"]["boundary_in_tie"] for q in queries),
            "b": sum(q["b"]["boundary_in_tie"] for q in queries)},
    }
    if asked is not None:
        summary["measures"] = measures_summary(queries, asked)
    return summary


# ---- with judgements ---------------------------------------------------------------------


def file_measures(ordered: list[trec.Line], judgements: dict[str, int], judged: I64,
                  trec_eval: TrecEval, asked: Asked) -> dict[str, MeasureValues]:
    """One file's measures of one query, from its lines in trec_eval's order and the grades
    of every judged document (`judged`): trec_eval's, in the file's own order (its rank
    column, then its lines), and over the orders of its tied documents."""
    tied = measure_run(RankedRun(grades_of(ordered, judgements), np.array(
        [line.score for line in ordered], dtype=np.float64), judged), asked.measures)
    own = sorted(ordered, key=lambda line: (math.inf if line.rank is None else line.rank,
                                          line.number))
    # (distinct scores: the measure of this one order)
    as_ranked = measure_run(RankedRun(grades_of(own, judgements), -np.arange(
        len(own), dtype=np.float64), judged), asked.measures)
    trec_values = trec_eval([line.name for line in ordered], [line.score for line in ordered])
    return {m.name: MeasureValues(trec_values[m], as_ranked[m].ranked, tied[m].expected,
                                  tied[m].min, tied[m].max) for m in asked.measures}


def grades_of(lines: list[trec.Line], judgements: dict[str, int]) -> I64:
    return np.array([judgements.get(line.name, 0) for line in lines], dtype=np.int64)


def query_measures(asked: Asked, qid: str, ordered_a: list[trec.Line],
                   ordered_b: list[trec.Line]) -> dict[str, dict[str, dict[str, float]]] | None:
    """Both files' measures of a judged query (their lines in trec_eval's order), and B's
    minus A's; None for a query the judgements do not hold."""
    if qid not in asked.qrels:
        return None
    judgements, judged = asked.qrels[qid], asked.qrels.grades(qid)
    trec_eval = TrecEval(asked.measures, judgements)
    a, b = (file_measures(ordered, judgements, judged, trec_eval, asked)
            for ordered in (ordered_a, ordered_b))
    difference = {name: {value: getattr(b[name], value) - getattr(a[name], value)
                         for value in MEASURE_VALUES} for name in a}
    return {"a": record(a), "b": record(b), "difference": difference}


def measures_summary(queries: list[ComparedQuery], asked: Asked) -> dict[str, Any]:
    """Each file's means over the judged queries, and the queries without judgements."""
    judged = [q for q in queries if "measures" in q]
    means = {side: {m.name: record(means_of([MeasureValues(**q["measures"][side][m.name])
                                             for q in judged]))
                    for m in asked.measures} if judged else {}
             for side in ("a", "b")}
    return {"judged_queries": len(judged),
            "queries_without_judgements": [q["qid"] for q in queries if "measures" not in q],
            **means}
