"""Terminal output: the query report, its tables and the summary.

On a terminal, tables are drawn with rich. Anywhere else (a pipe, a file,
captured output) there are no escape codes, only plain text.
"""

from __future__ import annotations

import io
import time
from collections.abc import Mapping, Sequence
from typing import Any, TextIO

import rich.box
import rich.console
import rich.padding
import rich.table

from tfidf_native.errors import shown
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.results import QueryResult, Summary, record
from tfidf_native.evaluation.runs import REFERENCE_RUN
from tfidf_native.outputs import wording
from tfidf_native.outputs.progress import is_terminal
from tfidf_native.outputs.wording import format_float

# A query's record, and the summary's, as the manifest holds them.
QueryRecord = Mapping[str, Any]
SummaryRecord = Mapping[str, Any]


# Outside a terminal: ASCII, no edges, a rule of dashes under the header.
PLAIN_BOX = rich.box.Box("    \n    \n -  \n    \n    \n    \n    \n    \n", ascii=True)


def print_table(rows: Sequence[Sequence[str]], out: TextIO) -> None:
    """A table whose first row is the header, indented by two spaces; every
    cell is shown as text (no markup, emoji codes or escape sequences)."""
    rows = [[shown(cell) for cell in row] for row in rows]
    if is_terminal(out):
        table = rich.table.Table(box=rich.box.SIMPLE_HEAD, show_edge=False, pad_edge=False,
                                 padding=(0, 1, 0, 1), header_style="bold")
        for name in rows[0]:
            table.add_column(name, no_wrap=True)
        for row in rows[1:]:
            table.add_row(*row)
        console = rich.console.Console(file=out, markup=False, emoji=False, highlight=False)
        indented = rich.padding.Padding(table, (0, 0, 0, 2))
        # Never cut a figure short on a narrow terminal: let lines wrap instead.
        # (Measured at the terminal's width, a table is never wider than it.)
        natural = console.measure(indented, options=console.options.update_width(1 << 20))
        console.width = max(console.width, natural.maximum)
        # Written through `out` itself: under a progress bar, standard output
        # is a proxy that puts lines above the bar, and a console would
        # write past it to the terminal, onto the bar's line.
        with console.capture() as captured:
            console.print(indented)
        out.write(captured.get())
        return
    table = rich.table.Table(*rows[0], box=PLAIN_BOX, show_edge=False, pad_edge=False,
                             padding=(0, 1, 0, 0), header_style="")
    for row in rows[1:]:
        table.add_row(*row)
    text = io.StringIO()
    rich.console.Console(file=text, width=1 << 20, force_terminal=False, no_color=True,
                         highlight=False, markup=False, emoji=False).print(table)
    for line in text.getvalue().splitlines():
        print("  " + line.rstrip(), file=out)


def query_label(record: Mapping[str, object]) -> str:
    """"query 3: 'text'", or "query: 'text'" for a record without identifier."""
    qid = record.get("qid")
    return f"query{'' if qid is None else f' {shown(str(qid))}'}: {record['query']!r}"


def print_query(result: QueryRecord, settings: Settings, out: TextIO,
                judging: bool = False) -> None:
    """A query's figures; with `judging`, its measures too."""
    print(f"\n{query_label(result)}", file=out)
    if not wording.is_evaluated(result):
        print("  no known terms: the query shares no term with the corpus; nothing to rank",
              file=out)
        return
    print("  " + wording.counts(result["known_terms"], result["matching_documents"],
                                "/".join(REFERENCE_RUN)), file=out)
    for position, entry in enumerate(result["top_k"], start=1):
        print(f"  {position:>3}. {entry['score']!r:<20}  {shown(entry['name'])}", file=out)
    print_table([wording.RUN_TABLE_HEADINGS, *(wording.run_table_cells(name, run)
                                               for name, run in result["runs"].items())], out)
    b, a = result["boundary_margin"], result["min_adjacent_margin"]
    print("  " + wording.margins(settings.k, format_float(b["value"]), a["k_effective"],
                                 format_float(a["value"])), file=out)
    print("  " + wording.tie_chains(result, settings.tau), file=out)
    ball = wording.tie_ball(result)
    if ball is not None:
        print("  " + ball, file=out)
    if judging:
        print_measures(result, out)


def print_measures(result: QueryRecord, out: TextIO) -> None:
    """A judged query's measures that depend on the tie order or differ between runs."""
    if "judged" not in result:
        print(f"  {wording.NOT_JUDGED}", file=out)
        return
    rows = wording.measure_rows(result["runs"], varying_only=True)
    tail = "" if rows else "; every measure the same in every run and every tie order"
    print(f"  {wording.judged(result['judged'])}{tail}", file=out)
    if rows:
        print_table([wording.MEASURE_HEADINGS, *rows], out)


def print_summary(summary: SummaryRecord, out: TextIO) -> None:
    print("\nsummary", file=out)
    print(f"  {wording.QUERIES}: "
          f"{wording.query_count(summary['queries'], summary['queries_without_known_terms'])}",
          file=out)
    for key, _, label in wording.SUMMARY_COUNTS:
        print(f"  {label}: {summary[key]}", file=out)
    for label, margin_key in wording.SUMMARY_MARGINS:
        margin = summary[margin_key]
        text = (wording.UNDEFINED if margin is None
                else f"{format_float(margin['value'])} ({query_label(margin)})")
        print(f"  {label}: {text}", file=out)
    for label, group_key in wording.SUMMARY_GROUPS:
        group = summary[group_key]
        text = (wording.NO_GROUP if group is None
                else f"{group['size']} ({query_label(group)})")
        print(f"  {label}: {text}", file=out)
    measures = summary.get("measures")
    if measures is not None:
        print("  " + wording.judged_count(measures["judged_queries"],
                                          measures["queries_without_judgements"]), file=out)
        if measures["means"]:
            print("  " + wording.differing_count(measures["queries_differing_between_runs"]),
                  file=out)
            print_table([wording.MEASURE_SUMMARY_HEADINGS,
                         *wording.measure_summary_rows(measures)], out)


class TerminalSink:
    """The report on standard output: each query's figures as they come (unless `quiet`),
    then the summary and where and how long the queries took."""

    def __init__(self, settings: Settings, quiet: bool, where: str, started: float,
                 out: TextIO, judging: bool = False) -> None:
        self.settings, self.quiet, self.where, self.started = settings, quiet, where, started
        self.out, self.judging = out, judging

    def add(self, result: QueryResult) -> None:
        if not self.quiet:  # (standard output: above the bar, on a terminal)
            print_query(record(result), self.settings, self.out, self.judging)

    def finish(self, summary: Summary) -> None:
        print_summary(record(summary), self.out)
        print(f"  evaluated in {time.perf_counter() - self.started:.2f} s with {self.where}",
              file=self.out)

    def __enter__(self) -> TerminalSink:
        return self

    def __exit__(self, *exc: object) -> None:
        pass
