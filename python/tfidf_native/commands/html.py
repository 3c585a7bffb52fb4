"""``tfidf-native html MANIFEST --out FILE``: the page of a run manifest written before."""

from __future__ import annotations

import argparse

from tfidf_native.corpus import store
from tfidf_native.errors import shown
from tfidf_native.files.checks import check_outputs
from tfidf_native.outputs.manifest_reader import read_manifest


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "html", help="the HTML page of a run manifest",
        description="Renders the page that report --html writes from a run manifest "
                    "(report --json), so that earlier runs can be viewed.")
    p.add_argument("manifest", metavar="MANIFEST", help="a run manifest written by report --json")
    p.add_argument("--out", required=True, metavar="FILE", help="the page to write")
    p.set_defaults(run=run_html)


def run_html(args: argparse.Namespace) -> int:
    check_outputs({"--out": args.out}, [args.manifest])
    store.check_outside("--out", args.out)
    from tfidf_native.outputs.page import write_page  # (Jinja2 is imported for a page only)

    write_page(read_manifest(args.manifest), args.out)
    print(f"page written to {shown(args.out)}")
    return 0
