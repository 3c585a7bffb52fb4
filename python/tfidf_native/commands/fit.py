"""``tfidf-native fit CORPUS --out DIR``: a corpus fitted once and written to a folder, for any
number of ``report --fitted DIR`` runs."""

from __future__ import annotations

import argparse
import time
from typing import Any

from tfidf_native.api.corpora import fit
from tfidf_native.commands.options import DefaultStr, add_workers
from tfidf_native.commands.report import check_text_field
from tfidf_native.corpus import store


def add_parser(commands: Any) -> None:
    f = commands.add_parser(
        "fit", help="fit a corpus once, for any number of report --fitted runs",
        description="Fits TF-IDF on a corpus, as the report does, and writes the fitted corpus "
                    "to a folder that report --fitted reads without refitting.")
    f.add_argument("corpus", metavar="CORPUS",
                   help="a folder of .txt/.md files (hidden ones left out) or a JSONL file")
    f.add_argument("--out", required=True, metavar="DIR",
                   help="the folder to write; it must not exist yet")
    f.add_argument("--force", action="store_true",
                   help="replace DIR when it holds a fitted corpus (never anything else)")
    f.add_argument("--text-field", default=DefaultStr("text"), metavar="NAME",
                   help="the JSONL field holding the text (default: text)")
    add_workers(f, jobs="analyse the corpus in N worker processes (default: the number of "
                        "processors this process may use)",
                scheduler="fit on a Dask cluster (tcp://HOST:PORT, or local:N worker processes "
                          "started here); DIR must then be a folder every worker sees")
    f.add_argument("--quiet", action="store_true", help="no progress bar")
    f.set_defaults(run=run_fit)


def run_fit(args: argparse.Namespace) -> int:
    check_text_field(args.text_field, args.corpus)
    store.check_target(args.out, args.force)
    started = time.perf_counter()
    fitted = fit(args.corpus, out=args.out, jobs=args.jobs, scheduler=args.scheduler,
                 text_field=args.text_field, force=args.force, progress=not args.quiet)
    print(f"fitted {fitted.source}: {fitted.documents} documents, {fitted.terms} terms, "
          f"{fitted.stored_entries} stored entries in {time.perf_counter() - started:.2f} s "
          f"{'on' if args.scheduler else 'with'} {fitted.where}; written to {args.out}")
    return 0
