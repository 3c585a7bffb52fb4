"""``tfidf-native compare RUN_A RUN_B``: the top k of two TREC run files, query by query.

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

import argparse
import json
import sys
from collections.abc import Sequence
from typing import Any, TextIO, TypedDict

import numpy as np

import _tfidf_native as native
from tfidf_native import errors, manifest, store, terminal, trec
from tfidf_native.errors import shown
from tfidf_native.evaluate import tie_structures
from tfidf_native.outputs import atomic_text, check_outputs


class RunSide(manifest.TieStructures):
    """One file's figures for one query, from its own scores."""

    documents: int
    boundary_margin: manifest.Margin
    min_adjacent_margin: manifest.Margin
    tie_at_cutoff: bool  # the k-th and (k+1)-th scores are equal


class ComparedQuery(TypedDict):
    qid: str
    comparison: manifest.Comparison
    a: RunSide
    b: RunSide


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


def add_parser(commands: Any) -> None:
    from tfidf_native.cli import positive_int, tolerance  # (cli imports this module)

    c = commands.add_parser(
        "compare", help="compare the top k of two TREC run files, query by query",
        description=__doc__.split("\n\n")[1].replace("\n", " "),
        epilog=f"Within a run file {trec.ORDER_HELP}. Malformed lines end the command with "
               "error: FILE:LINE: ... unless --skip-bad-lines.")
    c.add_argument("run_a", metavar="RUN_A", help="a TREC run file (qid Q0 docno rank score tag)")
    c.add_argument("run_b", metavar="RUN_B", help="another")
    c.add_argument("--k", type=positive_int, default=10, help="size of the top k (default: 10)")
    c.add_argument("--tau", type=tolerance, default=1e-6,
                   help="absolute score tolerance under which scores count as tied "
                        "(default: 1e-6)")
    c.add_argument("--json", metavar="FILE", help="write every figure as JSON")
    c.add_argument("--skip-bad-lines", action="store_true",
                   help="leave malformed lines out, counting them, instead of stopping")
    c.set_defaults(run=run_compare)


def side(scores: np.ndarray, k: int, tau: float) -> RunSide:
    m = min(k, scores.size)
    return {
        "documents": int(scores.size),
        "boundary_margin": manifest.margin_record(native.boundary_margin(scores, k)),
        "min_adjacent_margin": manifest.margin_record(native.min_adjacent_margin_top(scores, k)),
        **tie_structures(scores[:2 * k], tau, m),
        "tie_at_cutoff": bool(scores.size > k and scores[k - 1] == scores[k]),
    }


def compare_runs(a: trec.RunFile, b: trec.RunFile, k: int, tau: float) -> Comparison:
    ordered_a = {qid: trec.trec_order(lines) for qid, lines in a.queries.items()}
    ordered_b = {qid: trec.trec_order(lines) for qid, lines in b.queries.items()}
    ids: dict[str, int] = {}  # document name -> one id for both files

    def top(lines: list[trec.Line]) -> np.ndarray:
        return np.array([ids.setdefault(line.name, len(ids)) for line in lines[:k]],
                        dtype=np.int32)

    def figures(lines: list[trec.Line]) -> RunSide:
        return side(np.array([line.score for line in lines], dtype=np.float64), k, tau)

    queries: list[ComparedQuery] = [
        {"qid": qid,
         "comparison": manifest.comparison_record(
             native.compare_top_k(top(lines_a), top(ordered_b[qid]), k)),
         "a": figures(lines_a), "b": figures(ordered_b[qid])}
        for qid, lines_a in ordered_a.items() if qid in ordered_b]

    def run_summary(run: trec.RunFile, ordered: dict[str, list[trec.Line]]) -> RunSummary:
        return {"path": run.path, "tags": run.tags, "queries": len(run.queries),
                "lines": run.lines,
                "rank_disagreements": sum(map(trec.rank_disagreements, ordered.values())),
                "bad_lines_skipped": run.bad_lines}

    largest = max(queries, key=lambda q: q["comparison"]["fks"], default=None)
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
        "summary": {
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
        },
    }


def listed(qids: Sequence[str], most: int = 20) -> str:
    if not qids:
        return "none"
    first = ", ".join(shown(qid) for qid in qids[:most])
    return f"{len(qids)}: {first}" + (f" and {len(qids) - most} more" if len(qids) > most else "")


def print_comparison(result: Comparison, out: TextIO) -> None:
    k, f = result["k"], terminal.format_float
    for which, run in (("A", result["a"]), ("B", result["b"])):
        tags = ", ".join(shown(tag) for tag in run["tags"])
        print(f"run {which}: {shown(run['path'])} (tag {tags or 'none'}): "
              f"{run['queries']} queries, {run['lines']} lines; {run['rank_disagreements']} "
              "ranks disagree with the trec_eval order", file=out)
        if run["bad_lines_skipped"]:
            print(f"  {len(run['bad_lines_skipped'])} bad lines skipped, the first at line "
                  f"{shown(run['bad_lines_skipped'][0])}", file=out)
    print(f"queries only in A: {listed(result['only_in_a'])}; only in B: "
          f"{listed(result['only_in_b'])}", file=out)
    print(f"top {k} compared in trec_eval's order (score descending, ties by document name "
          f"descending); tau={result['tau']:g}", file=out)
    if result["queries"]:
        rows = [("qid", "sets differ", "fks", "kendall", "shared", "jaccard", "swapped",
                 "margin A", "margin B", "tie at cut-off")]
        for q in result["queries"]:
            c = q["comparison"]
            tied = "+".join(w for w, t in (("A", q["a"]), ("B", q["b"])) if t["tie_at_cutoff"])
            rows.append((q["qid"], "yes" if c["sets_differ"] else "no", f(c["fks"]),
                         f(c["kendall_intersection"]), str(c["intersection_size"]),
                         f(c["jaccard"]), str(c["swapped"]),
                         f(q["a"]["boundary_margin"]["value"]),
                         f(q["b"]["boundary_margin"]["value"]), tied or "no"))
        terminal.print_table(rows, out)
    s = result["summary"]
    print("\nsummary", file=out)
    print(f"  queries compared: {s['queries_compared']}", file=out)
    print(f"  queries whose top {k} sets differ: {s['queries_with_different_sets']}; whose "
          f"top {k} differ in set or order: {s['queries_with_different_order']}",
          file=out)
    if s["largest_fks"]:
        print(f"  largest fks: {f(s['largest_fks'])} (query {shown(str(s['largest_fks_query']))})",
              file=out)
    ties, near = s["queries_with_tie_at_cutoff"], s["queries_with_boundary_in_tie"]
    print(f"  queries with equal scores at ranks {k} and {k + 1}, where trec_eval's top {k} "
          f"depends on document names: A {ties['a']}, B {ties['b']}", file=out)
    print(f"  queries whose score at rank {k} is within tau of a score below the top {k}: "
          f"A {near['a']}, B {near['b']}", file=out)


def run_compare(args: argparse.Namespace) -> int:
    if args.json is not None:
        check_outputs({"--json": args.json}, [args.run_a, args.run_b])
        store.check_outside("--json", args.json)
    errors.step("reading the run files")
    a = trec.read_run(args.run_a, args.skip_bad_lines)
    b = trec.read_run(args.run_b, args.skip_bad_lines)
    result = compare_runs(a, b, args.k, args.tau)
    print_comparison(result, sys.stdout)
    if args.json is not None:
        with atomic_text(args.json) as f:
            json.dump(manifest.json_safe(result), f, indent=1, allow_nan=False)
            f.write("\n")
        print(f"comparison written to {shown(args.json)}")
    return 0

