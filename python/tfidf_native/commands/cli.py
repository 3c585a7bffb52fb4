"""Command line: ``python -m tfidf_native report|fit|html|compare|diff [options]``
(also ``tfidf-native``)."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
import time
from collections.abc import Callable, Generator, Iterator

import _tfidf_native as native

from tfidf_native import errors
from tfidf_native.commands import compare as compare_runs
from tfidf_native.commands import diff as manifest_diff
from tfidf_native.commands import html as html_command
from tfidf_native.commands.options import (
    DefaultInt,
    DefaultStr,
    png_path,
    positive_int,
    priority_list,
    query_text,
    scheduler_address,
    tolerance,
)
from tfidf_native.corpus import store
from tfidf_native.corpus import streamed as streamed_fit
from tfidf_native.corpus.attributes import ATTRIBUTE_HELP
from tfidf_native.corpus.fitting import Fit, fit_tfidf, model_from_fit, query_transform
from tfidf_native.corpus.queries import load_identified_queries
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.errors import ReportError, shown
from tfidf_native.evaluation import core as evaluate
from tfidf_native.evaluation import results as manifest
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.runs import REFERENCE_RUN
from tfidf_native.files.checks import check_outputs, folder_files
from tfidf_native.formats import manifest as manifest_file
from tfidf_native.formats import trec
from tfidf_native.outputs import run_files, terminal
from tfidf_native.pool import WorkerError, usable_cpus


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
    r.add_argument("--html", metavar="FILE",
                   help="write the report as one self-contained HTML page (summary, a "
                        "sortable table of queries, each query's top k, runs and score curve)")
    r.add_argument("--plot-query", type=positive_int, default=DefaultInt(1), metavar="N",
                   help="which query to plot, counting from 1 (default: 1)")
    r.add_argument("--runs", metavar="DIR",
                   help="write a TREC run file per policy and traversal into DIR (made if "
                        "missing): DIR/exact-taat.run and so on")
    r.add_argument("--depth", type=positive_int, default=None, metavar="D",
                   help=f"documents per query in each run file (default: "
                        f"{trec.DEFAULT_DEPTH}, or all when fewer)")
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
    f.add_argument("--text-field", default=DefaultStr("text"), metavar="NAME",
                   help="the JSONL field holding the text (default: text)")
    f.add_argument("--jobs", type=positive_int, default=None, metavar="N",
                   help="analyse the corpus in N worker processes (default: the number of "
                        "processors this process may use)")
    f.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS|local:N",
                   help="fit on a Dask cluster (tcp://HOST:PORT, or local:N worker processes "
                        "started here); DIR must then be a folder every worker sees")
    f.add_argument("--quiet", action="store_true", help="no progress bar")
    f.set_defaults(run=run_fit)
    html_command.add_parser(commands)
    compare_runs.add_parser(commands)
    manifest_diff.add_parser(commands)
    return parser


@contextlib.contextmanager
def fit_progress(source: CorpusSource, quiet: bool) -> Iterator[Callable[[int], None]]:
    """A bar of the documents read and analysed, on a terminal: what to call
    as documents are."""
    on_terminal = not quiet and terminal.is_terminal(sys.stderr)
    with terminal.progress_bar(source.units() if on_terminal else 0, "fitting", "documents",
                               enabled=on_terminal) as bar:
        yield bar.advance


def fit_with_progress(source: CorpusSource, workers: int, quiet: bool) -> Fit:
    """The fit, held in memory, with a bar of the documents read and analysed."""
    with fit_progress(source, quiet) as progress:
        return fit_tfidf(source, workers, progress)


def check_text_field(text_field: str, corpus: str | None) -> None:
    """--text-field does something only with a JSONL corpus."""
    if not isinstance(text_field, DefaultStr) and (corpus is None or os.path.isdir(corpus)):
        raise ReportError("--text-field applies only to a JSONL corpus"
                          + ("" if corpus is None else f"; {corpus} is a folder"))


def run_fit(args: argparse.Namespace) -> int:
    check_text_field(args.text_field, args.corpus)
    store.check_target(args.out, args.force)
    if args.scheduler is not None:
        from tfidf_native.cluster import fit as cluster_fit

        return cluster_fit.run_fit(args)
    workers = worker_count(args.jobs)
    errors.step("reading the corpus")
    source = CorpusSource(args.corpus, args.text_field)
    started = time.perf_counter()
    # (the rows are written as they are fitted)
    errors.step("fitting the corpus")
    with fit_progress(source, args.quiet) as progress:
        n_docs, n_terms, entries = streamed_fit.fit_to_folder(source, workers, args.out,
                                                              args.force, progress)
    print(f"fitted {source.source}: {n_docs} documents, {n_terms} terms, "
          f"{entries} stored entries in {time.perf_counter() - started:.2f} s with "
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


def report_inputs(args: argparse.Namespace, corpus: CorpusSource | None) -> list[str]:
    """Every path a report reads (on a cluster, the paths as given: the
    workers read them)."""
    paths = [p for p in (args.fitted, args.queries) if p is not None]
    if args.fitted is not None and args.scheduler is None:
        paths += folder_files(args.fitted)
    if corpus is None and args.corpus is not None:
        paths.append(args.corpus)
    return paths + ([] if corpus is None else corpus.inputs())


def check_report_outputs(args: argparse.Namespace, corpus: CorpusSource | None) -> None:
    """Refuses outputs that would overwrite an input or land inside a fitted
    corpus."""
    files = {option: path for option, path in (("--json", args.json), ("--plot", args.plot),
                                                ("--html", args.html)) if path is not None}
    check_outputs({**files, **run_files.checked_outputs(args.runs)}, report_inputs(args, corpus))
    for option, path in files.items():
        store.check_outside(option, path)
    if args.runs is not None:
        store.check_outside("--runs", args.runs, is_folder=True)


def check_plot_query(args: argparse.Namespace, queries: list[evaluate.Query]) -> None:
    if args.plot and queries[args.plot_query - 1].indices.size == 0:
        raise ReportError(f"query {args.plot_query} has no known terms; nothing to plot")


def run_report(args: argparse.Namespace) -> int:
    out = sys.stdout
    if args.plot is None and not isinstance(args.plot_query, DefaultInt):
        raise ReportError("--plot-query applies only with --plot")
    if args.depth is not None and args.runs is None:
        raise ReportError("--depth is the depth of the run files: give --runs DIR too")
    if args.shards is not None and args.scheduler is None:
        raise ReportError("--shards needs --scheduler")
    if args.runs is not None and args.scheduler is not None:
        raise ReportError("--runs is not available with --scheduler yet; write run files "
                          "from a report on one machine")
    check_text_field(args.text_field, None if args.fitted is not None else args.corpus)
    errors.step("reading the corpus")
    corpus = None
    if args.fitted is None and args.scheduler is None:  # (on a cluster, the workers read it)
        corpus = CorpusSource(args.corpus, args.text_field)
    check_report_outputs(args, corpus)
    workers = worker_count(args.jobs) if args.scheduler is None else 1
    environment = evaluate.repair_environment()
    errors.step("reading the fitted corpus")
    fitted = None
    if args.fitted is not None and args.scheduler is None:
        fitted = store.load(args.fitted, args.priority)
    errors.step("reading the queries")
    identified = load_identified_queries(args.query, args.queries)
    texts = [q.text for q in identified]
    if args.plot and not 1 <= args.plot_query <= len(texts):
        raise ReportError(f"--plot-query {args.plot_query} is beyond the "
                          f"{len(texts)} queries")
    depth = trec.DEFAULT_DEPTH if args.depth is None else args.depth
    settings = Settings(k=args.k, tau=args.tau, depth=depth if args.runs is not None else 0)
    started = time.perf_counter()
    if args.scheduler is not None:
        from tfidf_native.cluster import shards as sharded

        evaluation = sharded.report(args, settings, texts, check_plot_query)
        source, counts, header = evaluation.source, evaluation.counts, evaluation.header
        processes, where, names = evaluation.processes, evaluation.workers, None
        results: Generator[tuple[manifest.QueryRecord, evaluate.Rankings], None, None] = (
            (manifest.identified(q.qid or str(number), record), {})
            for number, (q, record) in enumerate(zip(identified, evaluation.results), start=1))
        del evaluation
        queries_count = len(texts)
    else:
        if fitted is not None:
            model, transform = fitted.model, fitted.transform
            source = str(fitted.header["corpus"]["source"])
            header = fitted.header
        else:
            assert corpus is not None
            errors.step("fitting the corpus")
            fit = fit_with_progress(corpus, workers, args.quiet)
            model, transform = (model_from_fit(fit, args.priority),
                                query_transform(fit.terms, fit.idf))
            source, header = fit.source, None
            del fit
        if args.runs is not None:
            trec.check_names(model.names)
        errors.step("preparing the queries")
        queries = evaluate.prepare_queries(transform, texts, [q.qid for q in identified])
        # the vocabulary served the queries alone: it goes before the indexes come
        del transform
        fitted = None
        model.forget_vocabulary()
        check_plot_query(args, queries)
        processes = min(workers, len(queries))
        errors.step("building the indexes")
        evaluator = evaluate.Evaluator(model, settings)
        counts, names = (model.n_docs, model.n_terms, int(model.values.size)), model.names
        where = f"{processes} process(es)"
        results = evaluate.evaluate_each(evaluator, queries, processes)
        queries_count = len(queries)
        del model

    print(f"_tfidf_native {native.__version__}, build {native.build_info()['git_sha']}; "
          f"corpus: {shown(source)}: {counts[0]} documents, {counts[1]} terms, "
          f"{counts[2]} stored entries", file=out)
    tie_break = ", then ".join(args.priority + ([] if "name" in args.priority else ["name"]))
    print(f"k={settings.k}, tau={settings.tau:g}, tie-break: {tie_break}; "
          f"floating-point self-test: {environment['message']}", file=out)

    # Each query's record is printed, written to the manifest, its rankings to
    # the run files, and added to the summary as it comes, then let go: memory
    # does not grow with the number of queries. The page is rendered from the
    # manifest once written (to a temporary folder when there is no --json).
    summary = manifest.SummaryBuilder()
    plotted: manifest.QueryRecord | None = None
    with contextlib.ExitStack() as stack:
        writer: manifest_file.ManifestWriter | None = None
        manifest_path = args.json
        if manifest_path is None and args.html is not None:
            manifest_path = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()),
                                         "manifest.json")
        if manifest_path is not None:
            errors.step("writing the manifest")
            corpus_record: manifest.CorpusRecord = {
                "source": source, "documents": counts[0], "terms": counts[1],
                "stored_entries": counts[2]}
            if header is not None:
                corpus_record["fitted"] = {"path": args.fitted,
                                           "build_info": header["build_info"],
                                           "versions": header["versions"]}
            writer = stack.enter_context(manifest_file.ManifestWriter(
                manifest_path,
                fp_selftest=environment,
                arguments={key: processes if key == "jobs" else value
                           for key, value in vars(args).items() if key not in ("command", "run")},
                corpus=corpus_record,
                reference_run="/".join(REFERENCE_RUN),
            ))
        errors.step("evaluating the queries")
        with run_files.writing(args.runs, names or []) as runs, \
                terminal.progress_bar(queries_count, "evaluating", "queries",
                                      enabled=not args.quiet and args.scheduler is None) as bar, \
                contextlib.closing(results):
            for number, (result, rankings) in enumerate(results, start=1):
                if not args.quiet:  # (standard output: above the bar, on a terminal)
                    terminal.print_query(result, settings, sys.stdout)
                if writer is not None:
                    writer.add(result)
                if runs is not None:
                    runs(queries[number - 1], rankings)
                summary.add(result)
                if args.plot and number == args.plot_query:
                    plotted = result
                bar.advance()
        if args.scheduler is None:
            del evaluator
        elapsed = time.perf_counter() - started
        terminal.print_summary(summary.summary(), out)
        print(f"  evaluated in {elapsed:.2f} s with {where}", file=out)
        if writer is not None:
            errors.step("writing the manifest")
            writer.finish(summary.summary())
            if args.json is not None:
                print(f"manifest written to {shown(args.json)}", file=out)
        if args.html is not None:
            from tfidf_native.outputs import page  # (Jinja2 is imported for a page only)

            errors.step("writing the page")
            assert manifest_path is not None
            page.write_page(manifest_file.read_manifest(manifest_path), args.html)
            print(f"page written to {shown(args.html)}", file=out)
    if args.runs is not None:
        print(run_files.written(args.runs, depth), file=out)
    if args.plot:
        from tfidf_native.outputs.plot import plot_query

        errors.step("drawing the plot")
        assert plotted is not None
        plot_query(plotted, settings, args.plot)
        print(f"plot written to {shown(args.plot)}", file=out)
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
    errors.step("starting")
    try:
        return int(args.run(args))
    except (ReportError, WorkerError) as err:
        print(f"error: {shown(str(err))}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader went away (report | head)
        silence_stdout()
        return 141
    except Exception as err:
        # Out of memory, in whatever form it came (a MemoryError from the
        # module's bad_alloc or from Python, a shared object that could not
        # be mapped, a thread without room for its stack, a worker's
        # result): a message saying where, never a traceback.
        if errors.is_out_of_memory(err):
            print(f"error: {errors.out_of_memory_message()}", file=sys.stderr)
            return 1
        if not isinstance(err, OSError):
            raise
        # the output could not be written (a full disk, say)
        silence_stdout()
        where = f" ({shown(str(err.filename))})" if err.filename else ""
        print(f"error: {err.strerror or err}{where}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
