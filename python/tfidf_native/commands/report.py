"""``tfidf-native report``: the ranking-stability report of TF-IDF queries, from the Python
API's `evaluate`, to the terminal and to the outputs asked for."""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from collections.abc import Iterator
from typing import Any

import _tfidf_native as native
from tfidf_native import errors
from tfidf_native.api.corpora import load_fitted
from tfidf_native.api.report import Report, evaluate
from tfidf_native.commands.options import (DefaultStr, add_workers, measure_list, png_path,
                                           positive_int, priority_list, query_text, tolerance)
from tfidf_native.corpus import store
from tfidf_native.corpus.attributes import ATTRIBUTE_HELP
from tfidf_native.corpus.queries import load_identified_queries
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.errors import ReportError, shown
from tfidf_native.evaluation.backend import Prepared
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.measures import DEFAULT_MEASURES, SUPPORTED
from tfidf_native.files.checks import check_outputs, folder_files
from tfidf_native.outputs.manifest import head_record
from tfidf_native.formats.trec import DEFAULT_DEPTH, check_tag
from tfidf_native.outputs.sink import Sink, Sinks

DESCRIPTION = "Evaluation of queries: how close the top k of each query is to changing."


def add_parser(commands: Any) -> None:
    r = commands.add_parser(
        "report", help="ranking-stability report of TF-IDF queries", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="tie-break attributes:\n" + "\n".join(
            f"  {name:<7} {text}" for name, text in ATTRIBUTE_HELP.items()))
    source = r.add_mutually_exclusive_group()
    source.add_argument("--corpus", metavar="PATH",
                        help="a folder of .txt/.md files (hidden ones left out) or a JSONL "
                             "file, fitted in memory (default: Python's own help topics, one "
                             "document per topic)")
    source.add_argument("--fitted", metavar="DIR",
                        help="a corpus fitted before by the fit command, used without refitting")
    r.add_argument("--text-field", default=DefaultStr("text"), metavar="NAME",
                   help="the JSONL field holding the text (default: text)")
    r.add_argument("--query", action="append", default=[], metavar="TEXT", type=query_text,
                   help="a query (repeatable; default: built-in queries for the default corpus)")
    r.add_argument("--queries", metavar="FILE",
                   help="a file with one query per line, or qid<TAB>text per line (the TSV "
                        "form); queries without an identifier are numbered from 1")
    r.add_argument("--k", type=positive_int, default=10, help="size of the top k (default: 10)")
    r.add_argument("--tau", type=tolerance, default=1e-6,
                   help="absolute score tolerance under which scores count as tied "
                        "(default: 1e-6)")
    r.add_argument("--priority", type=priority_list, default=["length"],
                   metavar="ATTR[,ATTR...]",
                   help="up to four tie-break attributes in priority order, then the "
                        "document name (default: length)")
    add_workers(r, jobs="fit the corpus and evaluate queries in N worker processes (default: "
                        "the number of processors this process may use)",
                scheduler="run on a Dask cluster: the scheduler's address (tcp://HOST:PORT), "
                          "or local:N to start N worker processes here for the run")
    r.add_argument("--shards", type=positive_int, default=None, metavar="S",
                   help="with --scheduler: split the corpus into S shards of consecutive "
                        "documents (default: one per worker)")
    add_output_options(r)
    r.set_defaults(run=run_report)


def add_output_options(r: argparse.ArgumentParser) -> None:
    r.add_argument("--json", metavar="FILE", help="write a run manifest with every figure")
    r.add_argument("--plot", metavar="FILE.png", type=png_path,
                   help="plot the sorted scores of one query, with tie chains and the boundary")
    r.add_argument("--html", metavar="FILE",
                   help="write the report as one self-contained HTML page (summary, a "
                        "sortable table of queries, each query's top k, runs and score curve)")
    r.add_argument("--plot-query", metavar="QID",
                   help="the identifier of the query to plot (default: the first query)")
    r.add_argument("--runs", metavar="DIR",
                   help="write a TREC run file per policy and traversal into DIR (made if "
                        "missing): DIR/exact-taat.run and so on")
    r.add_argument("--depth", type=positive_int, default=None, metavar="D",
                   help=f"documents of each run's ranking, in its run file and judged "
                        f"(default: {DEFAULT_DEPTH}, or all when fewer)")
    r.add_argument("--runs-nonzero", action="store_true",
                   help="leave the documents that score zero out of each run's ranking (as "
                        "runs holding only matching documents do)")
    r.add_argument("--run-tag", metavar="PREFIX", default="",
                   help="put PREFIX before each run file's tag (PREFIXexact-taat)")
    r.add_argument("--qrels", metavar="FILE",
                   help="TREC relevance judgements (qid iteration docno relevance): each "
                        "run's effectiveness measures, as trec_eval computes them, in the "
                        "ranker's order, and their mean, worst and best over tie orders")
    r.add_argument("--measures", type=measure_list, default=None, metavar="NAME[,NAME...]",
                   help=f"with --qrels: the measures, named as ir-measures names them "
                        f"(default: {' '.join(DEFAULT_MEASURES)}; supported: {SUPPORTED})")
    r.add_argument("--quiet", action="store_true",
                   help="print only the summary, and no progress bars")


def check_options(args: argparse.Namespace) -> None:
    """Refuses options that would do nothing, or that cannot go together."""
    if args.plot is None and args.plot_query is not None:
        raise ReportError("--plot-query applies only with --plot")
    if args.runs is None and args.qrels is None:
        for option, given in (("--depth", args.depth is not None),
                              ("--runs-nonzero", args.runs_nonzero)):
            if given:
                raise ReportError(f"{option} shapes the runs' rankings, which run files "
                                  "(--runs DIR) or judgements (--qrels FILE) use: give one")
    if args.run_tag and args.runs is None:
        raise ReportError("--run-tag applies only with --runs")
    check_tag(args.run_tag)
    if args.measures is not None and args.qrels is None:
        raise ReportError("--measures applies only with --qrels")
    if args.shards is not None and args.scheduler is None:
        raise ReportError("--shards needs --scheduler")
    check_text_field(args.text_field, None if args.fitted is not None else args.corpus)


def check_text_field(text_field: str, corpus: str | None) -> None:
    """--text-field does something only with a JSONL corpus."""
    import os

    if not isinstance(text_field, DefaultStr) and (corpus is None or os.path.isdir(corpus)):
        raise ReportError("--text-field applies only to a JSONL corpus"
                          + ("" if corpus is None else f"; {corpus} is a folder"))


def check_outputs_of(args: argparse.Namespace, corpus: CorpusSource | None) -> None:
    """Refuses outputs that would overwrite an input or land inside a fitted corpus."""
    from tfidf_native.outputs.run_files import checked_outputs

    files = {option: path for option, path in (("--json", args.json), ("--plot", args.plot),
                                                ("--html", args.html)) if path is not None}
    inputs = [p for p in (args.fitted, args.queries, args.qrels) if p is not None]
    if args.fitted is not None and args.scheduler is None:
        inputs += folder_files(args.fitted)
    if corpus is None and args.corpus is not None:
        inputs.append(args.corpus)  # (on a cluster, the paths as given: the workers read them)
    check_outputs({**files, **checked_outputs(args.runs)},
                  inputs + ([] if corpus is None else corpus.inputs()))
    for option, path in files.items():
        store.check_outside(option, path)
    if args.runs is not None:
        store.check_outside("--runs", args.runs, is_folder=True)


def run_report(args: argparse.Namespace) -> int:
    check_options(args)
    errors.step("reading the corpus")
    corpus = None
    if args.fitted is None and args.scheduler is None:  # (on a cluster, the workers read it)
        corpus = CorpusSource(args.corpus, args.text_field)
    check_outputs_of(args, corpus)
    fitted = None if args.fitted is None else load_fitted(args.fitted)
    errors.step("reading the queries")
    queries = load_identified_queries(args.query, args.queries)
    plotted = plotted_query(args, [q.qid for q in queries])
    started = time.perf_counter()
    # (on a cluster, the corpus as given: its workers read it)
    chosen = fitted or corpus or args.corpus
    report = evaluate(chosen, queries, k=args.k, tau=args.tau, priority=args.priority,
                      jobs=args.jobs, scheduler=args.scheduler, shards=args.shards,
                      depth=depth_of(args), qrels=args.qrels,
                      measures=args.measures or DEFAULT_MEASURES, nonzero=args.runs_nonzero,
                      text_field=args.text_field, progress=not args.quiet)
    with report, contextlib.ExitStack() as stack:
        prepared = report.prepare()
        plot_qid = None if plotted is None else prepared.queries[plotted].qid
        if plotted is not None and prepared.queries[plotted].indices.size == 0:
            raise ReportError(f"query {plot_qid} has no known terms; nothing to plot")
        sinks = Sinks([stack.enter_context(sink) for sink in
                       make_sinks(args, report, prepared, started, plot_qid)], sys.stdout)
        print_header(prepared, report.settings, args.priority)
        for result in report:
            sinks.add(result)
        sinks.finish(report.summary)
    return 0


def depth_of(args: argparse.Namespace) -> int:
    """The depth of the runs' rankings: none without run files or judgements."""
    if args.runs is None and args.qrels is None:
        return 0
    return DEFAULT_DEPTH if args.depth is None else int(args.depth)


def plotted_query(args: argparse.Namespace, qids: list[str]) -> int | None:
    """The place of the query to plot (--plot-query QID; the first without it)."""
    if not args.plot:
        return None
    if args.plot_query is None:
        return 0
    if args.plot_query not in qids:
        raise ReportError(f"--plot-query {args.plot_query}: no query has that identifier "
                          f"(the first is {qids[0]})")
    return qids.index(args.plot_query)


def print_header(prepared: Prepared, settings: Settings, priority: list[str]) -> None:
    corpus, out = prepared.provenance.corpus, sys.stdout
    print(f"_tfidf_native {native.__version__}, build {native.build_info()['git_sha']}; "
          f"corpus: {shown(corpus.source)}: {corpus.documents} documents, {corpus.terms} terms, "
          f"{corpus.stored_entries} stored entries", file=out)
    tie_break = ", then ".join(priority + ([] if "name" in priority else ["name"]))
    print(f"k={settings.k}, tau={settings.tau:g}, tie-break: {tie_break}; "
          f"floating-point self-test: {prepared.provenance.fp_selftest.message}", file=out)


def make_sinks(args: argparse.Namespace, report: Report, prepared: Prepared,
               started: float, plot_qid: str | None) -> Iterator[Sink]:
    """The outputs asked for, in the order they are finished: the terminal, the manifest,
    the page, the run files and the plot of the query `plot_qid`, each made in turn (the
    caller enters each before the next is made, so that a failure to make one leaves nothing
    of the others)."""
    from tfidf_native.outputs.terminal import TerminalSink

    yield TerminalSink(report.settings, args.quiet, prepared.where, started, sys.stdout,
                       judging=args.qrels is not None)
    arguments = {key: prepared.processes if key == "jobs" else value
                 for key, value in vars(args).items() if key not in ("command", "run")}
    head = head_record(prepared.provenance, arguments)
    if args.json is not None:
        from tfidf_native.outputs.manifest import ManifestSink

        yield ManifestSink(args.json, head)
    if args.html is not None:
        from tfidf_native.outputs.page.sink import PageSink  # (Jinja2 only for a page)

        yield PageSink(args.html, head)
    if args.runs is not None:
        from tfidf_native.outputs.run_files import RunFilesSink

        yield RunFilesSink(args.runs, prepared.names, report.settings.depth, args.run_tag)
    if plot_qid is not None:  # (--plot given)
        from tfidf_native.outputs.plot import PlotSink

        yield PlotSink(args.plot, plot_qid, report.settings)
