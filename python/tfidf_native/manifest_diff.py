"""``tfidf-native diff A.json B.json``: whether two report manifests hold the same figures.

Prints how the two builds (`build_info`) and floating-point self-tests differ,
whether the corpus and the arguments are the same, and for every query
whether its reference top k, its exact scores (bit patterns), its margins,
its tie structures and its runs are the same; then a one-line verdict. The
exit status is diff's: 0 when every figure is the same, bit for bit, 1 when
any differs, 2 when a file cannot be read or is not a report manifest. Two
builds, one corpus: the same figures, or a non-zero exit.
"""

from __future__ import annotations

import argparse
import math
import struct
import sys
from collections.abc import Sequence
from typing import Any, TextIO

from tfidf_native.errors import ReportError, shown
from tfidf_native.manifest import read_manifest
from tfidf_native.terminal import print_table


# The figures of a query record, in groups, by key; "top k" is the reference
# top k's documents, "scores" their exact scores and the sorted head, and
# "other" every key of no group.
GROUPS: dict[str, tuple[str, ...]] = {
    "top k": (),
    "scores": ("sorted_head",),
    "margins": ("boundary_margin", "min_adjacent_margin"),
    "ties": ("tie_chains", "tie_cliques", "largest_tie_chain", "largest_tie_clique",
             "chain_inflation_ratio", "tie_ball_at_k", "boundary_in_tie"),
    "runs": ("runs", "top_k_changed"),
}
COLUMNS = (*GROUPS, "other")
NOT_FIGURES = ("qid", "top_k")  # (the identifier matches records; top_k is split above)


def add_parser(commands: Any) -> None:
    d = commands.add_parser(
        "diff", help="whether two report manifests (--json) hold the same figures",
        description=" ".join(__doc__.split("\n\n")[1].split()),
        epilog="exit status: 0 same figures, 1 different figures, 2 trouble")
    d.add_argument("a", metavar="A.json", help="a run manifest written by report --json")
    d.add_argument("b", metavar="B.json", help="another")
    d.set_defaults(run=run_diff)


def same(x: Any, y: Any) -> bool:
    """Equal JSON values, numbers by type and bit pattern (-0.0 is not 0.0)."""
    if type(x) is not type(y):
        return False
    if isinstance(x, float):
        return struct.pack("<d", x) == struct.pack("<d", y) or (math.isnan(x) and math.isnan(y))
    if isinstance(x, dict):
        return x.keys() == y.keys() and all(same(x[key], y[key]) for key in x)
    if isinstance(x, list):
        return len(x) == len(y) and all(map(same, x, y))
    return bool(x == y)


def differences(a: Any, b: Any) -> list[str]:
    """'key: A != B' for each top-level key of two records that differs."""
    if not isinstance(a, dict) or not isinstance(b, dict):
        return [] if same(a, b) else [f"{a!r} != {b!r}"]
    found = []
    for key in [*a, *(key for key in b if key not in a)]:
        if key not in b:
            found.append(f"{key}: only in A ({a[key]!r})")
        elif key not in a:
            found.append(f"{key}: only in B ({b[key]!r})")
        elif not same(a[key], b[key]):
            found.append(f"{key}: {a[key]!r} != {b[key]!r}")
    return found


def print_differences(label: str, a: Any, b: Any, out: TextIO) -> None:
    found = differences(a, b)
    if not found:
        print(f"{label}: same", file=out)
        return
    print(f"{label}: differ", file=out)
    for line in found:  # (values as literals; keys as they are)
        print(f"  {shown(line)}", file=out)


def by_qid(queries: Sequence[dict[str, Any]]) -> dict[str, dict[str, Any]]:
    """Query records by identifier (by position, counting from 1, in a
    manifest written before queries had identifiers)."""
    return {str(q.get("qid", position)): q for position, q in enumerate(queries, start=1)}


def figures(record: dict[str, Any]) -> dict[str, Any]:
    """A query record's figures by group."""
    top = record.get("top_k")
    entries = top if isinstance(top, list) else []

    def column(key: str) -> list[Any]:
        return [e.get(key) if isinstance(e, dict) else e for e in entries]

    grouped = {key for keys in GROUPS.values() for key in keys}
    found: dict[str, Any] = {group: [record.get(key) for key in keys]
                             for group, keys in GROUPS.items()}
    found["top k"] = [top is None, column("doc"), column("name")]
    found["scores"].append(column("score"))
    found["other"] = {key: value for key, value in record.items()
                      if key not in grouped and key not in NOT_FIGURES}
    return found


def query_differences(a: dict[str, Any], b: dict[str, Any]) -> list[str]:
    """The groups of figures in which two records of one query differ."""
    fa, fb = figures(a), figures(b)
    return [group for group in COLUMNS if not same(fa[group], fb[group])]


def describe(path: str, record: dict[str, Any]) -> str:
    info = record["build_info"] if isinstance(record["build_info"], dict) else {}
    return (f"{shown(path)}: tfidf-native {shown(str(info.get('version', '?')))}, build "
            f"{shown(str(info.get('git_sha', '?')))}; {len(record['queries'])} queries")


def diff(a: dict[str, Any], b: dict[str, Any], out: TextIO) -> list[str]:
    """Prints the comparison; returns what differs among the figures."""
    print_differences("build_info", a["build_info"], b["build_info"], out)
    print_differences("floating-point self-test", a["fp_selftest"], b["fp_selftest"], out)
    print_differences("corpus", a["corpus"], b["corpus"], out)
    print_differences("arguments", a["arguments"], b["arguments"], out)

    queries_a, queries_b = by_qid(a["queries"]), by_qid(b["queries"])
    only_a = [qid for qid in queries_a if qid not in queries_b]
    only_b = [qid for qid in queries_b if qid not in queries_a]
    shared = [qid for qid in queries_a if qid in queries_b]
    print(f"queries: {len(shared)} in both", file=out, end="")
    for label, qids in (("only in A", only_a), ("only in B", only_b)):
        if qids:
            print(f"; {label}: {', '.join(map(shown, qids))}", file=out, end="")
    print(file=out)
    differing: dict[str, list[str]] = {}
    rows = [("qid", "query", *COLUMNS)]
    for qid in shared:
        qa, qb = queries_a[qid], queries_b[qid]
        found = query_differences(qa, qb)
        for group in found:
            differing.setdefault(group, []).append(qid)
        text = repr(qa["query"]) if same(qa["query"], qb["query"]) else \
            f"{qa['query']!r} / {qb['query']!r}"
        rows.append((qid, text if len(text) <= 40 else text[:37] + "...",
                     *("differ" if group in found else "same" for group in COLUMNS)))
    if shared:
        print_table(rows, out)
    summary_same = same(a["summary"], b["summary"])
    print(f"summary: {'same' if summary_same else 'differs'}", file=out)

    verdict = [f"{group} of {len(qids)} {'query' if len(qids) == 1 else 'queries'} "
               f"({', '.join(map(shown, qids[:10]))}{', ...' if len(qids) > 10 else ''})"
               for group, qids in sorted(differing.items(), key=lambda g: COLUMNS.index(g[0]))]
    if only_a or only_b:
        verdict.append(f"queries in one manifest only ({len(only_a) + len(only_b)})")
    if not summary_same:
        verdict.append("summary")
    return verdict


def run_diff(args: argparse.Namespace) -> int:
    try:
        a, b = read_manifest(args.a), read_manifest(args.b)
    except ReportError as err:
        print(f"error: {shown(str(err))}", file=sys.stderr)
        return 2
    out = sys.stdout
    print(f"A: {describe(args.a, a)}", file=out)
    print(f"B: {describe(args.b, b)}", file=out)
    differ = diff(a, b, out)
    if differ:
        print(f"different figures: {'; '.join(differ)}", file=out)
        return 1
    print(f"same figures: {len(a['queries'])} queries, every figure bit for bit", file=out)
    return 0
