"""The report as one self-contained HTML page (``report --html FILE``), and the
``html`` command that renders the same page from a run manifest.

The page is rendered from the manifest's records as they are written to JSON
(NaN and infinities as null), so a page made during a run and one made later
from its manifest are the same, byte for byte. Everything is inline: the
style, the script and the pictures; the page fetches nothing. The table of
queries and every query's figures are plain HTML; the script only adds
sorting, the filter box and the score curves, each drawn from the sorted
scores listed in its section when that section is first opened, so that a
page of a thousand queries opens without drawing a thousand pictures.

The markup is in the templates (templates/*.html.j2), the style and the
script in style.css and script.js beside them; `figures` gives the text of
every figure the templates show, and `environment` how they escape it.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

from tfidf_native.files.atomic import atomic_text
from tfidf_native.outputs.page import figures
from tfidf_native.outputs.page.environment import ENVIRONMENT, inlined


class QueryView(NamedTuple):
    """A query as the page shows it: its row of the table, and its section."""

    number: int  # its place in the run, from 1
    qid: str  # its identifier (a manifest written before identifiers: its place)
    anchor: str  # its section's id, "q-QID", as a link's target writes it
    query: object  # the query text
    known_terms: object
    cells: list[figures.Cell]
    section: figures.Section | None


def query_views(queries: Sequence[Mapping[str, Any]], k: int, tau: float, reference: str,
                measures: Sequence[str] | None) -> list[QueryView]:
    views = []
    for number, query in enumerate(queries, start=1):
        qid = str(query.get("qid", number))
        views.append(QueryView(
            number, qid, figures.anchor(qid), query["query"], query["known_terms"],
            figures.figure_cells(query, measures, reference),
            figures.section(query, k, tau, reference, measures is not None)))
    return views


def render_page(manifest: Mapping[str, Any]) -> str:
    """The page of a manifest as it reads back from its JSON file."""
    arguments = manifest["arguments"]
    k, tau = int(arguments["k"]), float(arguments["tau"])
    queries: Sequence[Mapping[str, Any]] = manifest["queries"]
    corpus = manifest.get("corpus", {})
    reference = str(manifest.get("reference_run", ""))
    measures = figures.measure_names(manifest)
    views = query_views(queries, k, tau, reference, measures)
    anchors: dict[object, str] = {}  # a query text's first section
    for view in views:
        anchors.setdefault(view.query, view.anchor)
    records = (("Floating-point self-test", manifest.get("fp_selftest", {})),
               ("Corpus", corpus),
               ("Arguments", manifest.get("arguments", {})),
               ("Build", manifest.get("build_info", {})))
    return ENVIRONMENT.get_template("page.html.j2").render(
        style=inlined("style.css"), script=inlined("script.js"),
        columns=figures.columns(measures),
        source=corpus.get("source", "?"), corpus=corpus, k=k, tau=f"{tau:g}",
        reference=reference, summary=manifest.get("summary"), anchors=anchors,
        queries=views,
        tool=manifest.get("tool", ""), records=records)


def write_page(record: Mapping[str, Any], path: str) -> None:
    with atomic_text(path) as f:
        f.write(render_page(record))
