"""What `compare` prints: each run file's counts, a table of the queries compared and the
summary."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TextIO

from tfidf_native.errors import shown
from tfidf_native.evaluation.run_comparison import Comparison
from tfidf_native.outputs import terminal, wording
from tfidf_native.outputs.wording import counted


def listed(qids: Sequence[str], most: int = 20) -> str:
    if not qids:
        return "none"
    first = ", ".join(shown(qid) for qid in qids[:most])
    return f"{len(qids)}: {first}" + (f" and {len(qids) - most} more" if len(qids) > most else "")


def print_comparison(result: Comparison, out: TextIO) -> None:
    k, f = result["k"], wording.format_float
    for which, run in (("A", result["a"]), ("B", result["b"])):
        tags = ", ".join(shown(tag) for tag in run["tags"])
        print(f"run {which}: {shown(run['path'])} (tag {tags or 'none'}): "
              f"{counted(run['queries'], 'query', 'queries')}, "
              f"{counted(run['lines'], 'line')}; {run['rank_disagreements']} "
              "ranks disagree with the trec_eval order", file=out)
        if run["bad_lines_skipped"]:
            print(f"  {counted(len(run['bad_lines_skipped']), 'bad line')} skipped, the first "
                  f"at line {shown(run['bad_lines_skipped'][0])}", file=out)
    if not result["a"]["lines"] and not result["b"]["lines"]:
        print("neither run file holds a run line: there is nothing to compare", file=out)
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
    if "measures" in s:
        print_measures(result, out)


def print_measures(result: Comparison, out: TextIO) -> None:
    """With judgements: the measures of each judged query that differ between the files or
    depend on the order of tied documents, then each file's means."""
    rows = []
    for q in result["queries"]:
        for name, a in q.get("measures", {}).get("a", {}).items():
            b = q["measures"]["b"][name]
            if a != b or wording.depends_on_tie_order(a) or wording.depends_on_tie_order(b):
                rows += [(q["qid"], name, side, *wording.value_cells(v))
                         for side, v in (("A", a), ("B", b))]
    if rows:
        print("  measures that differ between the files or depend on the order of ties:",
              file=out)
        terminal.print_table([("qid", "measure", "run", *wording.VALUES), *rows], out)
    measures = result["summary"]["measures"]
    print("  " + wording.judged_count(measures["judged_queries"],
                                      measures["queries_without_judgements"]), file=out)
    means = [(name, side.upper(), *wording.mean_cells(m))
             for name in measures.get("a", {})  # (in the order asked)
             for side, m in (("a", measures["a"][name]), ("b", measures["b"][name]))]
    if means:
        terminal.print_table([("measure", "run", "queries", *wording.VALUES, "tie-dependent"),
                              *means], out)


