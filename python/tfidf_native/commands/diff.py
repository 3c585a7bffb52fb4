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
import sys
from typing import Any

from tfidf_native.errors import ReportError, shown
from tfidf_native.evaluation.manifest_diff import diff_manifests
from tfidf_native.outputs.manifest_reader import read_manifest
from tfidf_native.outputs.differences import describe, print_diff, print_verdict


def add_parser(commands: Any) -> None:
    d = commands.add_parser(
        "diff", help="whether two report manifests (--json) hold the same figures",
        description=" ".join(__doc__.split("\n\n")[1].split()),
        epilog="exit status: 0 same figures, 1 different figures, 2 trouble")
    d.add_argument("a", metavar="A.json", help="a run manifest written by report --json")
    d.add_argument("b", metavar="B.json", help="another")
    d.set_defaults(run=run_diff)


def run_diff(args: argparse.Namespace) -> int:
    try:
        a, b = read_manifest(args.a), read_manifest(args.b)
    except ReportError as err:
        print(f"error: {shown(str(err))}", file=sys.stderr)
        return 2
    out = sys.stdout
    print(f"A: {describe(args.a, a)}", file=out)
    print(f"B: {describe(args.b, b)}", file=out)
    result = diff_manifests(a, b)
    print_diff(result, out)
    print_verdict(result, len(a["queries"]), out)
    return 1 if result.verdict else 0
