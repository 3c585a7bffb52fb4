"""``tfidf-native compare RUN_A RUN_B``: the top k of two TREC run files, query by query."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from tfidf_native import errors
from tfidf_native.api.report import judgements_asked
from tfidf_native.commands.options import measure_list, positive_int, tolerance
from tfidf_native.corpus import store
from tfidf_native.errors import ReportError, shown
from tfidf_native.evaluation.measures import DEFAULT_MEASURES
from tfidf_native.evaluation import run_comparison
from tfidf_native.evaluation.run_comparison import compare_runs
from tfidf_native.files.atomic import atomic_text
from tfidf_native.files.checks import check_outputs
from tfidf_native.formats import trec
from tfidf_native.outputs.manifest import json_safe
from tfidf_native.outputs.comparison import print_comparison


def add_parser(commands: Any) -> None:
    c = commands.add_parser(
        "compare", help="compare the top k of two TREC run files, query by query",
        description=" ".join(run_comparison.__doc__.split("\n\n")[1].split()),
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
    c.add_argument("--qrels", metavar="FILE",
                   help="TREC relevance judgements: each file's effectiveness measures per "
                        "query (as trec_eval computes them, in the file's own order, and "
                        "their mean, worst and best over the orders of tied documents) and "
                        "their differences")
    c.add_argument("--measures", type=measure_list, default=None, metavar="NAME[,NAME...]",
                   help=f"with --qrels: the measures (default: {' '.join(DEFAULT_MEASURES)})")
    c.set_defaults(run=run_compare)


def run_compare(args: argparse.Namespace) -> int:
    if args.measures is not None and args.qrels is None:
        raise ReportError("--measures applies only with --qrels")
    inputs = [args.run_a, args.run_b, *([] if args.qrels is None else [args.qrels])]
    if args.json is not None:
        check_outputs({"--json": args.json}, inputs)
        store.check_outside("--json", args.json)
    asked = judgements_asked(args.qrels, args.measures or DEFAULT_MEASURES)
    errors.step("reading the run files")
    a = trec.read_run(args.run_a, args.skip_bad_lines)
    b = trec.read_run(args.run_b, args.skip_bad_lines)
    result = compare_runs(a, b, args.k, args.tau, asked)
    print_comparison(result, sys.stdout)
    if args.json is not None:
        with atomic_text(args.json) as f:
            json.dump(json_safe(result), f, indent=1, allow_nan=False)
            f.write("\n")
        print(f"comparison written to {shown(args.json)}")
    return 0

