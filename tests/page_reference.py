"""The page's renderer as it was before its templates: f-strings with each
value escaped by hand. The templated page is compared with it byte for byte
(tests/test_page_rendering.py). One change since: query texts (`quoted`) and
the corpus's name in the lead are isolated in <bdi>, so that a direction
override in them cannot turn the page's words after them around. Its style
and script are those of the golden page of the built-in corpus."""

from __future__ import annotations

import html
import json
import math
import pathlib
import re
from urllib.parse import quote
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from tfidf_native.outputs import wording

GOLDEN_PAGE = (pathlib.Path(__file__).parent / "golden" / "builtin"
               / "run.html.golden").read_text(encoding="utf-8")
STYLE = re.search(r"<style>(.*?)</style>", GOLDEN_PAGE, re.S).group(1)
SCRIPT = re.search(r"<script>(.*?)</script>", GOLDEN_PAGE, re.S).group(1)


def short(value: float | None) -> str:  # six digits; null is undefined
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "undefined"
    return f"{value:.6g}"


# The table of queries' headings, how their cells sort and their notes: data, not markup.
from tfidf_native.outputs.page.figures import COLUMNS  # noqa: E402


def text(value: object) -> str:
    """Any value as HTML text: escaped, with characters that UTF-8 cannot
    carry (a file name's undecodable bytes) shown as backslash escapes."""
    carried = str(value).encode("utf-8", "backslashreplace").decode("utf-8")
    return html.escape(carried, quote=True)


def quoted(query: object) -> str:
    return f"<q><bdi>{text(query)}</bdi></q>"


def exact(value: float | None) -> str:
    """A float as the shortest text that reads back as the same binary64."""
    return "not finite" if value is None else repr(float(value))


def margin_text(margin: Mapping[str, Any], digits: bool) -> str:
    if not margin["defined"]:
        return "undefined"
    if margin["value"] is None:  # a gap too wide for a float
        return "not finite"
    return short(margin["value"]) if digits else exact(margin["value"])


def margin_sort(margin: Mapping[str, Any]) -> str:
    """The sort key of a margin cell: empty (sorted last) when undefined."""
    value = margin["value"]
    if not margin["defined"]:
        return ""
    return "Infinity" if value is None else repr(float(value))


def json_text(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def is_evaluated(query: Mapping[str, Any]) -> bool:
    return "runs" in query


def runs_with_other_bits(query: Mapping[str, Any]) -> int:
    return sum(1 for run in query["runs"].values() if run["docs_with_other_bits"] > 0)


def yes_no(flag: bool) -> str:
    return '<span class="flag">yes</span>' if flag else "no"


# ---- parts of the page ------------------------------------------------------------


def definition_list(items: Iterable[tuple[str, str]]) -> str:
    """A <dl> of (term, HTML) pairs; the terms are escaped here."""
    body = "".join(f"<dt>{text(term)}</dt><dd>{value}</dd>" for term, value in items)
    return f'<dl class="facts">{body}</dl>'


def record_list(record: Mapping[str, Any]) -> str:
    """A record of the manifest as nested definition lists, values as JSON."""
    return definition_list(
        (key, record_list(value) if isinstance(value, dict) and value else text(json_text(value)))
        for key, value in record.items())


def anchor(qid: object) -> str:
    carried = str(qid).encode("utf-8", "backslashreplace").decode("utf-8")
    return quote(carried, safe="")


def query_link(named: Mapping[str, Any], anchors: Mapping[str, str]) -> str:
    target = anchors.get(named["query"]) if named.get("qid") is None else anchor(named["qid"])
    label = quoted(named["query"])
    return label if target is None else f'<a href="#q-{text(target)}">{label}</a>'


def summary_section(manifest: Mapping[str, Any], anchors: Mapping[str, str]) -> str:
    s = manifest.get("summary")
    if not s:
        return ""
    items = [
        ("queries",
         text(f"{s['queries']} ({s['queries_without_known_terms']} without known terms)")),
        ("top k changed between policies or traversals", text(s["queries_with_changed_top_k"])),
        ("k-th score within tau of a score outside the top k",
         text(s["queries_with_boundary_in_tie"])),
    ]
    for label, key in (("smallest boundary margin", "smallest_boundary_margin"),
                       ("smallest gap inside a top k", "smallest_adjacent_margin")):
        margin = s[key]
        items.append((label, "undefined" if margin is None else
                      f"{text(exact(margin['value']))} ({query_link(margin, anchors)})"))
    for label, key in (("largest tie chain", "largest_tie_chain"),
                       ("largest tie clique", "largest_tie_clique")):
        group = s[key]
        items.append((label, "none" if group is None else
                      f"{text(group['size'])} ({query_link(group, anchors)})"))
    return f'<section id="summary"><h2>Summary</h2>{definition_list(items)}</section>'


def table_row(number: int, query: Mapping[str, Any]) -> str:
    """One row of the table of queries. A cell whose shown text is not its
    sort key carries the key in `data-sort` (exact; empty sorts last)."""

    def same(value: object) -> tuple[str, str]:  # a cell shown as its sort key
        return text(value), text(value)

    qid = query.get("qid", number)
    cells: list[tuple[str | None, str]] = [
        (None, f'<td data-sort="{number}">{text(qid)}</td>'),
        (None, f'<a href="#q-{text(anchor(qid))}">{text(query["query"])}</a>'),
        same(query["known_terms"]),
    ]
    if not is_evaluated(query):
        cells += [("", "—")] * (len(COLUMNS) - len(cells))
    else:
        b, a = query["boundary_margin"], query["min_adjacent_margin"]
        other = runs_with_other_bits(query)
        cells += [
            same(query["matching_documents"]),
            (text(margin_sort(b)), text(margin_text(b, digits=True))),
            (text(margin_sort(a)), text(margin_text(a, digits=True))),
            same(query["largest_tie_chain"]),
            same(query["largest_tie_clique"]),
            (text(int(query["boundary_in_tie"])), yes_no(query["boundary_in_tie"])),
            (text(int(query["top_k_changed"])), yes_no(query["top_k_changed"])),
            (text(other), text(f"{other} of {len(query['runs'])}")),
        ]
    body = cells[0][1] + "".join(f"<td>{cell}</td>" if key is None or key == cell
                                 else f'<td data-sort="{key}">{cell}</td>'
                                 for key, cell in cells[1:])
    return f'<tr id="row-{text(qid)}">{body}</tr>'


def queries_section(queries: Sequence[Mapping[str, Any]]) -> str:
    head = "".join(f'<th scope="col" data-type="{kind}" title="{text(note)}">{text(label)}</th>'
                   for label, kind, note in COLUMNS)
    rows = "".join(table_row(number, q) for number, q in enumerate(queries, start=1))
    return (f'<section id="queries"><h2>Queries</h2>'
            f'<p class="note">One row per query; a query\'s text links to its section. '
            f'Margins are shown to six digits here and exactly in the sections. '
            f'<span class="script-only">Click a column heading to sort by it (again to reverse); '
            f'the box filters the rows by query text.</span></p>'
            f'<div class="scroll"><table id="query-table"><thead><tr>{head}</tr></thead>'
            f"<tbody>{rows}</tbody></table></div></section>")


def top_k_table(query: Mapping[str, Any]) -> str:
    rows = "".join(f'<tr><td>{rank}</td><td class="num">{text(exact(entry["score"]))}</td>'
                   f'<td class="name">{text(entry["name"])}</td></tr>'
                   for rank, entry in enumerate(query["top_k"], start=1))
    return ('<div class="scroll"><table class="top-k"><caption>Top k of the reference run'
            '</caption><thead><tr><th scope="col">rank</th><th scope="col">score</th>'
            f'<th scope="col">document</th></tr></thead><tbody>{rows}</tbody></table></div>')


def runs_table(query: Mapping[str, Any]) -> str:
    heads = ("run", "other bits", "sets differ", "fks", "kendall", "jaccard", "swapped")
    rows = []
    for name, run in query["runs"].items():
        c = run.get("comparison")
        cells = [name, run["docs_with_other_bits"]]
        if c is None:
            cells += ["non-finite scores", "", "", "", ""]
        else:
            cells += ["yes" if c["sets_differ"] else "no", short(c["fks"]),
                      short(c["kendall_intersection"]), short(c["jaccard"]), c["swapped"]]
        rows.append("<tr>" + "".join(f"<td>{text(cell)}</td>" for cell in cells) + "</tr>")
    head = "".join(f'<th scope="col">{h}</th>' for h in heads)
    return ('<div class="scroll"><table class="runs"><caption>Every run against the reference'
            f'</caption><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'
            "</div>")


def tie_text(query: Mapping[str, Any], tau: float) -> str:
    """The tie figures of a section, as text (to be escaped), in the package's own words:
    what is compared here is the markup around them."""
    ties = (wording.tie_chains(query, tau), wording.tie_ball(query))
    return " ".join(wording.sentence(words) for words in ties if words is not None)


def curve(query: Mapping[str, Any], k: int, tau: float) -> str:
    """The figure that the script draws the curve into, and the sorted scores
    it draws from, which are also its text alternative."""
    head = query.get("sorted_head")
    if not head:
        return '<p class="note">This manifest holds no sorted scores for this query.</p>'
    chains = text(" ".join(f"{lo} {hi}" for lo, hi in query["tie_chains"]))
    scores = "".join(f"<li>{text(exact(v))}</li>" for v in head)
    return (f'<figure class="curve" data-k="{text(k)}" data-chains="{chains}">'
            f'<div class="plot"><noscript><p class="note">The curve is drawn by the page\'s '
            f"script; the sorted scores are listed below.</p></noscript></div>"
            f"<figcaption>{quoted(query['query'])}: top {len(head)} scores, "
            f"tau={tau:g}; tie chains shaded, the boundary at k={k} dashed</figcaption></figure>"
            f'<details class="head"><summary>The first {len(head)} sorted scores</summary>'
            f'<ol class="sorted-head">{scores}</ol></details>')


def query_section(number: int, query: Mapping[str, Any], k: int, tau: float,
                  reference: str) -> str:
    qid = text(query.get("qid", number))
    back = f'<p><a href="#row-{text(anchor(query.get("qid", number)))}">Back to the table</a></p>'
    title = (f'<summary><h3><span class="number">{qid}.</span> '
             f"{quoted(query['query'])}</h3>")
    if not is_evaluated(query):
        return (f'<details class="query" id="q-{qid}">{title}</summary><div class="body">'
                "<p>No known terms: the query shares no term with the corpus; nothing was "
                f'ranked.</p>{back}</div></details>')
    flags = [label for label, on in (("boundary in a tie", query["boundary_in_tie"]),
                                     ("top k changed", query["top_k_changed"])) if on]
    badges = "".join(f' <span class="flag">{label}</span>' for label in flags)
    b, a = query["boundary_margin"], query["min_adjacent_margin"]
    counts = (f"{query['known_terms']} known terms, {query['matching_documents']} matching "
              f"documents; reference run {reference}.")
    margins = (f"Boundary margin at k={k}: {margin_text(b, digits=False)}; smallest gap inside "
               f"the top {a['k_effective']}: {margin_text(a, digits=False)}.")
    return (f'<details class="query" id="q-{qid}">{title}{badges}</summary>'
            f'<div class="body"><p>{text(counts)}</p><p>{text(margins)}</p>'
            f"<p>{text(tie_text(query, tau))}</p>"
            f"{curve(query, k, tau)}{top_k_table(query)}{runs_table(query)}"
            f'{back}</div></details>')


def provenance_section(manifest: Mapping[str, Any]) -> str:
    fp = manifest.get("fp_selftest", {})
    parts = [definition_list([
        ("tool", text(manifest.get("tool", ""))),
        ("reference run", text(manifest.get("reference_run", ""))),
    ])]
    for heading, record in (("Floating-point self-test", fp),
                            ("Corpus", manifest.get("corpus", {})),
                            ("Arguments", manifest.get("arguments", {})),
                            ("Build", manifest.get("build_info", {}))):
        parts.append(f"<h3>{heading}</h3>{record_list(record)}")
    return f'<section id="provenance"><h2>Provenance</h2>{"".join(parts)}</section>'


def render_page(manifest: Mapping[str, Any]) -> str:
    """The page of a manifest as written to JSON (see `as_written`)."""
    k, tau = int(manifest["arguments"]["k"]), float(manifest["arguments"]["tau"])
    queries: list[Mapping[str, Any]] = manifest["queries"]
    corpus, reference = manifest.get("corpus", {}), str(manifest.get("reference_run", ""))
    anchors: dict[str, str] = {}
    for number, q in reversed(list(enumerate(queries, start=1))):
        anchors[q["query"]] = anchor(q.get("qid", number))  # (the first written last)
    sections = "".join(query_section(number, q, k, tau, reference)
                       for number, q in enumerate(queries, start=1))
    source = corpus.get("source", "?")
    figures = (f"({corpus.get('documents', '?')} documents, {corpus.get('terms', '?')} terms); "
               f"k={k}, tau={tau:g}, reference run {reference}.")
    lead = f"{len(queries)} queries on <bdi>{text(source)}</bdi> {text(figures)}"
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>Ranking stability: {text(source)}</title><style>{STYLE}</style></head>\n<body>"
        f'<header><h1>Ranking stability</h1><p class="lead">{lead}</p>'
        '<nav aria-label="Contents"><a href="#summary">Summary</a> · '
        '<a href="#queries">Queries</a> · <a href="#sections">Query sections</a> · '
        '<a href="#provenance">Provenance</a></nav></header>\n<main>'
        f"{summary_section(manifest, anchors)}\n{queries_section(queries)}\n"
        '<section id="sections"><h2>Query sections</h2><p class="note">Open a query to see its '
        "top k with exact scores, every run against the reference, and the curve of its "
        f"sorted scores.</p>\n{sections}</section>\n{provenance_section(manifest)}</main>\n"
        f"<script>{SCRIPT}</script></body></html>\n")
