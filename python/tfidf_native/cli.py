"""Command line: ``python -m tfidf_native report|fit [options]`` (also ``tfidf-native``)."""

from __future__ import annotations

import argparse
import math
import os
import sys
import time

import _tfidf_native as native
from tfidf_native import evaluate, manifest, store, terminal
from tfidf_native.corpus import CorpusSource, load_queries
from tfidf_native.errors import ReportError
from tfidf_native.outputs import check_outputs
from tfidf_native.evaluate import REFERENCE_RUN, Evaluation, Settings
from tfidf_native.fitting import (ATTRIBUTE_HELP, ATTRIBUTES, Fit, fit_tfidf, model_from_fit,
                                  query_transform)
from tfidf_native.workers import WorkerError, usable_cpus


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1 or value > 2**31 - 1:
        raise argparse.ArgumentTypeError(f"must be between 1 and 2147483647: {text}")
    return value


def tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value >= 0.0) or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0: {text}")
    return value + 0.0  # -0 is 0


def priority_list(text: str) -> list[str]:
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in ATTRIBUTES]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown attribute {unknown[0]!r}; choose from {', '.join(ATTRIBUTES)}")
    if len(names) > 4:
        raise argparse.ArgumentTypeError("at most four attributes")
    return names


def scheduler_address(text: str) -> str:
    from tfidf_native.cluster import scheduler_address as check

    try:
        return check(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def png_path(text: str) -> str:
    if not text.lower().endswith(".png"):
        raise argparse.ArgumentTypeError(f"the plot is a PNG file; name it *.png: {text!r}")
    return text


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tfidf-native",
        description="Bit-reproducible TF-IDF evaluation with the _tfidf_native module.")
    commands = parser.add_subparsers(dest="command", required=True)
    r = commands.add_parser(
        "report", help="ranking-stability report of TF-IDF queries",
        description=evaluate.__doc__.split("\n\n")[0],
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
    r.add_argument("--text-field", default="text", metavar="NAME",
                   help="the JSONL field holding the text (default: text)")
    r.add_argument("--query", action="append", default=[], metavar="TEXT",
                   help="a query (repeatable; default: built-in queries for the default corpus)")
    r.add_argument("--queries", metavar="FILE", help="a file with one query per line")
    r.add_argument("--k", type=positive_int, default=10, help="size of the top k (default: 10)")
    r.add_argument("--tau", type=tolerance, default=1e-6,
                   help="absolute score tolerance under which scores count as tied "
                        "(default: 1e-6)")
    r.add_argument("--priority", type=priority_list, default=["length"],
                   metavar="ATTR[,ATTR...]",
                   help="up to four tie-break attributes in priority order, then the "
                        "document name (default: length)")
    r.add_argument("--jobs", type=positive_int, default=None, metavar="N",
                   help="fit the corpus and evaluate queries in N worker processes (default: "
                        "the number of processors this process may use)")
    r.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS|local:N",
                   help="run on a Dask cluster: the scheduler's address (tcp://HOST:PORT), or "
                        "local:N to start N worker processes here for the run")
    r.add_argument("--shards", type=positive_int, default=None, metavar="S",
                   help="with --scheduler: split the corpus into S shards of consecutive "
                        "documents (default: one per worker)")
    r.add_argument("--json", metavar="FILE", help="write a run manifest with every figure")
    r.add_argument("--plot", metavar="FILE.png", type=png_path,
                   help="plot the sorted scores of one query, with tie chains and the boundary")
    r.add_argument("--plot-query", type=positive_int, default=1, metavar="N",
                   help="which query to plot, counting from 1 (default: 1)")
    r.add_argument("--quiet", action="store_true",
                   help="print only the summary, and no progress bars")
    r.set_defaults(run=run_report)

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
    f.add_argument("--text-field", default="text", metavar="NAME",
                   help="the JSONL field holding the text (default: text)")
    f.add_argument("--jobs", type=positive_int, default=None, metavar="N",
                   help="analyse the corpus in N worker processes (default: the number of "
                        "processors this process may use)")
    f.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS|local:N",
                   help="fit on a Dask cluster (tcp://HOST:PORT, or local:N worker processes "
                        "started here); DIR must then be a folder every worker sees")
    f.add_argument("--quiet", action="store_true", help="no progress bar")
    f.set_defaults(run=run_fit)
    return parser


def fit_with_progress(source: CorpusSource, workers: int, quiet: bool) -> Fit:
    """The fit, with a bar of the documents read and analysed on a terminal."""
    shown = not quiet and terminal.is_terminal(sys.stderr)
    with terminal.progress_bar(source.units() if shown else 0, "fitting", "documents",
                               enabled=shown) as bar:
        return fit_tfidf(source, workers, bar.advance)


def run_fit(args: argparse.Namespace) -> int:
    store.check_target(args.out, args.force)
    if args.scheduler is not None:
        from tfidf_native import cluster_fit

        return cluster_fit.run_fit(args)
    workers = worker_count(args.jobs)
    source = CorpusSource(args.corpus, args.text_field)
    started = time.perf_counter()
    fit = fit_with_progress(source, workers, args.quiet)
    model = model_from_fit(fit, [])
    store.save(model, fit.source, args.out, args.force)
    print(f"fitted {fit.source}: {model.n_docs} documents, {model.n_terms} terms, "
          f"{model.values.size} stored entries in {time.perf_counter() - started:.2f} s with "
          f"{workers} process(es); written to {args.out}")
    return 0


def worker_count(asked: int | None) -> int:
    """--jobs, at most the processors this process may use."""
    available = usable_cpus()
    if asked is None:
        return available
    if asked > available:
        print(f"note: --jobs {asked} lowered to {available}, the number of processors "
              "this process may use", file=sys.stderr)
        return available
    return asked


def check_plot_query(args: argparse.Namespace, queries: list[evaluate.Query]) -> None:
    if args.plot and queries[args.plot_query - 1].indices.size == 0:
        raise ReportError(f"query {args.plot_query} has no known terms; nothing to plot")


def evaluate_here(args: argparse.Namespace, settings: Settings, texts: list[str], workers: int,
                  fitted: store.Fitted | None, corpus: CorpusSource | None) -> Evaluation:
    """The fit (or the fitted corpus) and the evaluation in this machine's processes."""
    if fitted is not None:
        model, transform = fitted.model, fitted.transform
        source = str(fitted.header["corpus"]["source"])
    else:
        assert corpus is not None
        fit = fit_with_progress(corpus, workers, args.quiet)
        model, transform = model_from_fit(fit, args.priority), query_transform(fit.terms, fit.idf)
        source = fit.source
        del fit
    queries = evaluate.prepare_queries(transform, texts)
    check_plot_query(args, queries)
    processes = min(workers, len(queries))
    with terminal.progress_bar(len(queries), "evaluating", "queries",
                               enabled=not args.quiet) as bar:
        results = evaluate.evaluate_all(model, settings, queries, processes, bar.advance)
    return Evaluation(source, (model.n_docs, model.n_terms, int(model.values.size)),
                      None if fitted is None else fitted.header, results, processes,
                      f"{processes} process(es)")


def run_report(args: argparse.Namespace) -> int:
    out = sys.stdout
    check_outputs({option: path for option, path in (("--json", args.json), ("--plot", args.plot))
                   if path is not None},
                  [p for p in (args.corpus, args.fitted, args.queries) if p is not None])
    if args.shards is not None and args.scheduler is None:
        raise ReportError("--shards needs --scheduler")
    workers = worker_count(args.jobs) if args.scheduler is None else 1
    environment = evaluate.repair_environment()
    fitted, corpus = None, None
    if args.scheduler is None:  # (on a cluster, the workers read them)
        fitted = None if args.fitted is None else store.load(args.fitted, args.priority)
        corpus = None if fitted is not None else CorpusSource(args.corpus, args.text_field)
    texts = load_queries(args.query, args.queries)
    if args.plot and not 1 <= args.plot_query <= len(texts):
        raise ReportError(f"--plot-query {args.plot_query} is beyond the "
                          f"{len(texts)} queries")
    settings = Settings(k=args.k, tau=args.tau)
    started = time.perf_counter()
    if args.scheduler is not None:
        from tfidf_native import sharded

        evaluation = sharded.report(args, settings, texts, check_plot_query)
    else:
        evaluation = evaluate_here(args, settings, texts, workers, fitted, corpus)
    source, results, processes = evaluation.source, evaluation.results, evaluation.processes
    n_docs, n_terms, n_entries = evaluation.counts
    summary = manifest.summarise(results)
    elapsed = time.perf_counter() - started

    print(f"_tfidf_native {native.__version__}, build {native.build_info()['git_sha']}; "
          f"corpus: {source}: {n_docs} documents, {n_terms} terms, "
          f"{n_entries} stored entries", file=out)
    tie_break = ", then ".join(args.priority + ([] if "name" in args.priority else ["name"]))
    print(f"k={settings.k}, tau={settings.tau:g}, tie-break: {tie_break}; "
          f"floating-point self-test: {environment['message']}", file=out)
    if not args.quiet:
        for result in results:
            terminal.print_query(result, settings, out)
    terminal.print_summary(summary, out)
    print(f"  evaluated in {elapsed:.2f} s with {evaluation.workers}", file=out)

    if args.json is not None:
        corpus_record: manifest.CorpusRecord = {
            "source": source, "documents": n_docs, "terms": n_terms,
            "stored_entries": n_entries}
        if evaluation.header is not None:
            corpus_record["fitted"] = {"path": args.fitted,
                                       "build_info": evaluation.header["build_info"],
                                       "versions": evaluation.header["versions"]}
        record = manifest.build_manifest(
            fp_selftest=environment,
            arguments={key: processes if key == "jobs" else value
                       for key, value in vars(args).items() if key not in ("command", "run")},
            corpus=corpus_record,
            reference_run="/".join(REFERENCE_RUN),
            queries=results,
            summary=summary,
        )
        manifest.write_manifest(record, args.json)
        print(f"manifest written to {args.json}", file=out)
    if args.plot:
        from tfidf_native.plot import plot_query

        plot_query(results[args.plot_query - 1], settings, args.plot)
        print(f"plot written to {args.plot}", file=out)
    return 0


def silence_stdout() -> None:
    """Points standard output at the null device, so that the flush at exit
    cannot fail a second time."""
    try:
        sys.stdout.flush()
    except OSError:
        pass
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
    except (OSError, ValueError):
        pass  # not a real file (captured output, say)


def main(argv: list[str] | None = None) -> int:
    # Names from the file system may hold bytes that are not text: they are
    # shown escaped rather than stopping the report.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    args = build_parser().parse_args(argv)
    try:
        return int(args.run(args))
    except (ReportError, WorkerError) as err:
        print(f"error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader went away (report | head)
        silence_stdout()
        return 141
    except OSError as err:  # the output could not be written (a full disk, say)
        silence_stdout()
        where = f" ({err.filename})" if err.filename else ""
        print(f"error: {err.strerror or err}{where}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
