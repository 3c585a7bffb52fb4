"""What `diff` prints: how the two manifests' builds, self-tests, corpora and arguments
differ, a table of the queries in both, and the verdict."""

from __future__ import annotations

from typing import Any, TextIO

from tfidf_native.errors import shown
from tfidf_native.evaluation.manifest_diff import COLUMNS, ManifestDiff, same
from tfidf_native.outputs.terminal import print_table
from tfidf_native.outputs.wording import counted


def describe(path: str, record: dict[str, Any]) -> str:
    info = record["build_info"] if isinstance(record["build_info"], dict) else {}
    return (f"{shown(path)}: tfidf-native {shown(str(info.get('version', '?')))}, build "
            f"{shown(str(info.get('git_sha', '?')))}; "
            f"{counted(len(record['queries']), 'query', 'queries')}")


def print_diff(result: ManifestDiff, out: TextIO) -> None:
    for label, found in result.heads:
        print(f"{label}: {'differ' if found else 'same'}", file=out)
        for line in found:  # (values as literals; keys as they are)
            print(f"  {shown(line)}", file=out)
    print(f"queries: {len(result.queries)} in both", file=out, end="")
    for label, qids in (("only in A", result.only_a), ("only in B", result.only_b)):
        if qids:
            print(f"; {label}: {', '.join(map(shown, qids))}", file=out, end="")
    print(file=out)
    if result.queries:
        rows = [("qid", "query", *COLUMNS)]
        for q in result.queries:
            text = repr(q.query_a) if same(q.query_a, q.query_b) else \
                f"{q.query_a!r} / {q.query_b!r}"
            rows.append((q.qid, text if len(text) <= 40 else text[:37] + "...",
                         *("differ" if group in q.differing else "same" for group in COLUMNS)))
        print_table(rows, out)
    print(f"summary: {'same' if result.summary_same else 'differs'}", file=out)


def print_verdict(result: ManifestDiff, queries: int, out: TextIO) -> None:
    verdict = result.verdict
    if verdict:
        print(f"different figures: {shown('; '.join(verdict))}", file=out)
    else:
        print(f"same figures: {counted(queries, 'query', 'queries')}, every figure bit for bit",
              file=out)
