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
"""

from __future__ import annotations

import html
import json
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from tfidf_native.evaluation.results import Manifest
from tfidf_native.files.atomic import atomic_text
from tfidf_native.formats.manifest import json_safe
from tfidf_native.outputs.wording import format_float as short  # six digits; null is undefined
from tfidf_native.outputs.wording import rank_span

# The table of queries: heading, how its cells sort, and a note shown on hover.
COLUMNS: tuple[tuple[str, str, str], ...] = (
    ("#", "number", "the query's place in the run"),
    ("query", "text", "the query text; a link to its section"),
    ("known terms", "number", "query terms the corpus holds"),
    ("matching documents", "number", "documents scoring above zero"),
    ("boundary margin", "number", "the k-th score minus the (k+1)-th"),
    ("smallest gap in top k", "number", "the smallest gap between neighbours inside the top k"),
    ("largest tie chain", "number", "among the first 2k sorted scores"),
    ("largest tie clique", "number", "among the first 2k sorted scores"),
    ("boundary in a tie", "number", "the k-th score is within tau of one outside the top k"),
    ("top k changed", "number", "some policy or traversal gave another top k"),
    ("runs with other bits", "number", "runs whose scores differ in any bit from the reference"),
)


def text(value: object) -> str:
    """Any value as HTML text: escaped, with characters that UTF-8 cannot
    carry (a file name's undecodable bytes) shown as backslash escapes."""
    carried = str(value).encode("utf-8", "backslashreplace").decode("utf-8")
    return html.escape(carried, quote=True)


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


def query_link(summary_query: str, anchors: Mapping[str, int]) -> str:
    number = anchors.get(summary_query)
    label = f"<q>{text(summary_query)}</q>"
    return label if number is None else f'<a href="#q-{number}">{label}</a>'


def summary_section(manifest: Mapping[str, Any], anchors: Mapping[str, int]) -> str:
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
                      f"{text(exact(margin['value']))} ({query_link(margin['query'], anchors)})"))
    for label, key in (("largest tie chain", "largest_tie_chain"),
                       ("largest tie clique", "largest_tie_clique")):
        group = s[key]
        items.append((label, "none" if group is None else
                      f"{text(group['size'])} ({query_link(group['query'], anchors)})"))
    return f'<section id="summary"><h2>Summary</h2>{definition_list(items)}</section>'


def table_row(number: int, query: Mapping[str, Any]) -> str:
    """One row of the table of queries. A cell whose shown text is not its
    sort key carries the key in `data-sort` (exact; empty sorts last)."""

    def same(value: object) -> tuple[str, str]:  # a cell shown as its sort key
        return text(value), text(value)

    cells: list[tuple[str | None, str]] = [
        same(number),
        (None, f'<a href="#q-{number}">{text(query["query"])}</a>'),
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
    body = "".join(f"<td>{cell}</td>" if key is None or key == cell
                   else f'<td data-sort="{key}">{cell}</td>' for key, cell in cells)
    return f'<tr id="row-{number}">{body}</tr>'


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
    """The tie figures of a section, as text (to be escaped)."""
    head = query.get("sorted_head", [])
    groups = [(lo, hi) for lo, hi in query["tie_chains"] if hi - lo > 1]
    parts = [f"Tie chains (tau={tau:g}) in the top {len(head)}: "
             f"{', '.join(rank_span(lo, hi) for lo, hi in groups) or 'none'}; largest chain "
             f"{query['largest_tie_chain']}, largest clique {query['largest_tie_clique']}, "
             f"inflation {short(query['chain_inflation_ratio'])}."]
    ball = query["tie_ball_at_k"]
    if ball is not None:
        lo, hi = ball
        rank = query["boundary_margin"]["k_effective"]
        if hi - lo == 1:
            parts.append(f"No other score lies within tau of rank {rank}.")
        else:
            note = " (the boundary lies in a tie)" if query["boundary_in_tie"] else ""
            parts.append(f"Scores within tau of rank {rank}: {rank_span(lo, hi)}{note}.")
    return " ".join(parts)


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
            f"<figcaption><q>{text(query['query'])}</q>: top {len(head)} scores, "
            f"tau={tau:g}; tie chains shaded, the boundary at k={k} dashed</figcaption></figure>"
            f'<details class="head"><summary>The first {len(head)} sorted scores</summary>'
            f'<ol class="sorted-head">{scores}</ol></details>')


def query_section(number: int, query: Mapping[str, Any], k: int, tau: float,
                  reference: str) -> str:
    title = (f'<summary><h3><span class="number">{number}.</span> '
             f"<q>{text(query['query'])}</q></h3>")
    if not is_evaluated(query):
        return (f'<details class="query" id="q-{number}">{title}</summary><div class="body">'
                "<p>No known terms: the query shares no term with the corpus; nothing was "
                f'ranked.</p><p><a href="#row-{number}">Back to the table</a></p></div>'
                "</details>")
    flags = [label for label, on in (("boundary in a tie", query["boundary_in_tie"]),
                                     ("top k changed", query["top_k_changed"])) if on]
    badges = "".join(f' <span class="flag">{label}</span>' for label in flags)
    b, a = query["boundary_margin"], query["min_adjacent_margin"]
    counts = (f"{query['known_terms']} known terms, {query['matching_documents']} matching "
              f"documents; reference run {reference}.")
    margins = (f"Boundary margin at k={k}: {margin_text(b, digits=False)}; smallest gap inside "
               f"the top {a['k_effective']}: {margin_text(a, digits=False)}.")
    return (f'<details class="query" id="q-{number}">{title}{badges}</summary>'
            f'<div class="body"><p>{text(counts)}</p><p>{text(margins)}</p>'
            f"<p>{text(tie_text(query, tau))}</p>"
            f"{curve(query, k, tau)}{top_k_table(query)}{runs_table(query)}"
            f'<p><a href="#row-{number}">Back to the table</a></p></div></details>')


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
    arguments = manifest["arguments"]
    k, tau = int(arguments["k"]), float(arguments["tau"])
    queries: list[Mapping[str, Any]] = manifest["queries"]
    corpus = manifest.get("corpus", {})
    reference = str(manifest.get("reference_run", ""))
    anchors: dict[str, int] = {}
    for number, q in enumerate(queries, start=1):
        anchors.setdefault(q["query"], number)
    sections = "".join(query_section(number, q, k, tau, reference)
                       for number, q in enumerate(queries, start=1))
    source = corpus.get("source", "?")
    lead = (f"{len(queries)} queries on {source} ({corpus.get('documents', '?')} documents, "
            f"{corpus.get('terms', '?')} terms); k={k}, tau={tau:g}, reference run {reference}.")
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>Ranking stability: {text(source)}</title><style>{STYLE}</style></head>\n<body>"
        f'<header><h1>Ranking stability</h1><p class="lead">{text(lead)}</p>'
        '<nav aria-label="Contents"><a href="#summary">Summary</a> · '
        '<a href="#queries">Queries</a> · <a href="#sections">Query sections</a> · '
        '<a href="#provenance">Provenance</a></nav></header>\n<main>'
        f"{summary_section(manifest, anchors)}\n{queries_section(queries)}\n"
        '<section id="sections"><h2>Query sections</h2><p class="note">Open a query to see its '
        "top k with exact scores, every run against the reference, and the curve of its "
        f"sorted scores.</p>\n{sections}</section>\n{provenance_section(manifest)}</main>\n"
        f"<script>{SCRIPT}</script></body></html>\n")


def as_written(record: Manifest) -> dict[str, Any]:
    """The manifest as it reads back from its JSON file."""
    loaded: dict[str, Any] = json.loads(json.dumps(json_safe(record), allow_nan=False))
    return loaded


def write_page(record: Mapping[str, Any], path: str) -> None:
    with atomic_text(path) as f:
        f.write(render_page(record))


# ---- style and script ----------------------------------------------------------------

STYLE = """
:root{color-scheme:light;--ink:#1b1b1b;--muted:#4d4d4d;--rule:#c8c8c8;--link:#0b57d0;
--shade:#f3f4f6;--flag-bg:#fde8e7;--flag:#8a1c1c}
*{box-sizing:border-box}
body{margin:0 auto;max-width:78rem;padding:0 1rem 3rem;font:16px/1.5 system-ui,-apple-system,
"Segoe UI",Roboto,"Noto Sans",sans-serif;color:var(--ink);background:#fff}
a{color:var(--link)}
a:focus-visible,button:focus-visible,summary:focus-visible,input:focus-visible{
outline:3px solid #1a73e8;outline-offset:2px}
h1{font-size:1.6rem;margin:1.2rem 0 .3rem}
h2{font-size:1.3rem;margin:2rem 0 .5rem;border-bottom:1px solid var(--rule)}
h3{font-size:1.05rem;margin:1.2rem 0 .4rem}
.lead{margin:.2rem 0;overflow-wrap:anywhere}
.note{color:var(--muted)}
nav a{white-space:nowrap}
q{quotes:"\\201C" "\\201D";overflow-wrap:anywhere}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;margin:.4rem 0 1rem}
caption{text-align:left;font-weight:600;padding:.2rem 0}
th,td{padding:.25rem .6rem;border-bottom:1px solid var(--rule);text-align:left;
vertical-align:top}
th{background:var(--shade);font-weight:600}
#query-table td:nth-child(2){min-width:14rem;overflow-wrap:anywhere}
#query-table td:not(:nth-child(2)){white-space:nowrap;font-variant-numeric:tabular-nums}
#query-table th button{all:inherit;border:0;cursor:pointer;padding:0;
text-decoration:underline dotted}
#query-table th[aria-sort=ascending] button::after{content:"\\00a0\\25B2"}
#query-table th[aria-sort=descending] button::after{content:"\\00a0\\25BC"}
#query-table tbody tr:nth-child(even){background:#fafafa}
td.num{font-variant-numeric:tabular-nums;white-space:nowrap}
td.name{overflow-wrap:anywhere;min-width:6rem}
.flag{background:var(--flag-bg);color:var(--flag);border-radius:.25rem;padding:0 .3rem;
font-size:.9em;font-weight:600}
.filter{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center;margin:.5rem 0}
.filter input{font:inherit;padding:.2rem .4rem;min-width:0;flex:1 1 12rem;max-width:28rem;
border:1px solid #767676;border-radius:.25rem}
.script-only{display:none}
.scripted .script-only{display:inline}
details.query{border:1px solid var(--rule);border-radius:.3rem;margin:.4rem 0;padding:0 .8rem}
details.query>summary{cursor:pointer;padding:.3rem 0}
details.query>summary h3{display:inline;font-size:1rem;margin:0;overflow-wrap:anywhere}
details.query[open]>summary{border-bottom:1px solid var(--rule)}
.number{color:var(--muted)}
figure.curve{margin:1rem 0}
.plot svg{display:block;width:100%;max-width:45rem;height:auto}
figcaption{color:var(--muted);overflow-wrap:anywhere}
ol.sorted-head{font-variant-numeric:tabular-nums;columns:16rem auto;margin:.3rem 0}
dl.facts{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:.15rem 1rem;
margin:.4rem 0}
dl.facts dt{font-weight:600}
dl.facts dd{margin:0;overflow-wrap:anywhere}
dl.facts dl.facts{margin:0}
@media (max-width:40rem){body{padding:0 .6rem 2rem}dl.facts{grid-template-columns:minmax(0,1fr)}
dl.facts dd{margin-left:.8rem}}
"""

SCRIPT = r"""
(function () {
  "use strict";
  var table = document.getElementById("query-table");
  document.documentElement.classList.add("scripted");

  // ---- sorting and filtering the table of queries
  var headers = table.tHead.rows[0].cells;
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  rows.forEach(function (row, i) { row.dataset.place = i; });
  var sorted = {column: 0, ascending: true};

  function key(row, column, numeric) {
    var cell = row.cells[column];
    var value = cell.hasAttribute("data-sort") ? cell.getAttribute("data-sort")
                                               : cell.textContent;
    if (!numeric) { return value.toLocaleLowerCase(); }
    return value === "" ? null : Number(value);
  }

  function sortBy(column) {
    var ascending = sorted.column === column ? !sorted.ascending : true;
    var numeric = headers[column].getAttribute("data-type") === "number";
    var keyed = rows.map(function (row) {
      return {row: row, key: key(row, column, numeric), place: +row.dataset.place};
    });
    keyed.sort(function (a, b) {
      if (a.key === null || b.key === null) {  // undefined figures last either way
        if (a.key === b.key) { return a.place - b.place; }
        return a.key === null ? 1 : -1;
      }
      var order = numeric ? a.key - b.key : a.key.localeCompare(b.key);
      if (order === 0) { return a.place - b.place; }
      return ascending ? order : -order;
    });
    var fragment = document.createDocumentFragment();
    keyed.forEach(function (item) { fragment.appendChild(item.row); });
    body.appendChild(fragment);
    for (var i = 0; i < headers.length; i++) { headers[i].removeAttribute("aria-sort"); }
    headers[column].setAttribute("aria-sort", ascending ? "ascending" : "descending");
    sorted = {column: column, ascending: ascending};
  }

  Array.prototype.forEach.call(headers, function (th, column) {
    var button = document.createElement("button");
    button.type = "button";
    while (th.firstChild) { button.appendChild(th.firstChild); }
    th.appendChild(button);
    button.addEventListener("click", function () { sortBy(column); });
  });
  headers[0].setAttribute("aria-sort", "ascending");

  var filter = document.createElement("div");
  filter.className = "filter";
  filter.innerHTML = '<label for="query-filter">Filter by query text</label>' +
    '<input id="query-filter" type="search" autocomplete="off">' +
    '<span id="query-count" aria-live="polite"></span>';
  var scroller = table.parentNode;
  scroller.parentNode.insertBefore(filter, scroller);
  var input = document.getElementById("query-filter");
  var count = document.getElementById("query-count");
  function applyFilter() {
    var needle = input.value.trim().toLocaleLowerCase();
    var shown = 0;
    rows.forEach(function (row) {
      var hit = needle === "" ||
        row.cells[1].textContent.toLocaleLowerCase().indexOf(needle) !== -1;
      row.hidden = !hit;
      if (hit) { shown++; }
    });
    count.textContent = shown + " of " + rows.length + " queries shown";
  }
  input.addEventListener("input", applyFilter);
  applyFilter();

  // ---- score curves, drawn when their section first opens
  var NS = "http://www.w3.org/2000/svg";
  function el(name, attributes, parent) {
    var node = document.createElementNS(NS, name);
    for (var a in attributes) { node.setAttribute(a, attributes[a]); }
    if (parent) { parent.appendChild(node); }
    return node;
  }
  function label(parent, x, y, content, attributes) {
    var node = el("text", attributes || {}, parent);
    node.setAttribute("x", x);
    node.setAttribute("y", y);
    node.textContent = content;
    return node;
  }
  function niceStep(span, count, integer) {
    var raw = span / count;
    var power = Math.pow(10, Math.floor(Math.log10(raw)));
    var steps = integer ? [1, 2, 5, 10] : [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) {
      if (steps[i] * power >= raw) { return steps[i] * power; }
    }
    return 10 * power;
  }
  function ticks(lo, hi, count) {
    var step = niceStep(hi - lo, count);
    var out = [];
    for (var v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
      out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    }
    return {values: out, step: step};
  }
  function tickText(value, step) {
    var decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    if (step * Math.pow(10, decimals) % 1 !== 0) { decimals++; }
    return value.toFixed(Math.min(decimals, 20));
  }

  function draw(section) {
    var figure = section.querySelector("figure.curve");
    if (!figure || figure.dataset.drawn) { return; }
    figure.dataset.drawn = "1";
    var scores = Array.prototype.map.call(
      section.querySelectorAll("ol.sorted-head li"),
      function (li) { return Number(li.textContent); });
    var k = Number(figure.dataset.k);
    var flat = figure.dataset.chains.split(" ").filter(Boolean).map(Number);
    var n = scores.length;
    // drawn at the width it is shown at, so that its text keeps its size
    var plot = figure.querySelector(".plot");
    var W = Math.round(Math.max(300, Math.min(720, plot.clientWidth || 720)));
    var H = Math.round(Math.max(260, W * 0.53)), left = 70, right = 12, bottom = 52;
    var xmin = 0.5, xmax = Math.max(n + 0.5, k + 1);  // the boundary inside, when k >= n
    var lo = Math.min.apply(null, scores), hi = Math.max.apply(null, scores);
    var pad = hi > lo ? (hi - lo) * 0.05 : (Math.abs(hi) || 1) * 0.05;
    var ymin = lo - pad, ymax = hi + pad;
    var chainSpans = [];
    for (var c = 0; c + 1 < flat.length; c += 2) {
      if (flat[c + 1] - flat[c] > 1) { chainSpans.push([flat[c], flat[c + 1]]); }
    }
    function f(v) { return v.toFixed(1); }

    var svg = el("svg", {viewBox: "0 0 " + W + " " + H, role: "img",
                         "aria-label": "Sorted scores by rank, with tie chains and the " +
                                       "boundary at k=" + k});
    // in the document from the start, so that the legend's text can be measured
    plot.insertBefore(svg, plot.firstChild);

    // the legend first, in as many lines as the width needs; the plot below it
    var legend = el("g", {"class": "legend", "font-size": "13", fill: "#1b1b1b"}, svg);
    var items = [["score", "line"], ["boundary at k=" + k, "boundary"]];
    if (chainSpans.length) { items.splice(1, 0, ["tie chain", "chain"]); }
    var lx = left, ly = 6;
    items.forEach(function (item) {
      var g = el("g", {}, legend);
      if (item[1] === "line") {
        el("line", {x1: 0, x2: 22, y1: 9, y2: 9, stroke: "#1f5fa8", "stroke-width": "1.5"}, g);
        el("circle", {cx: 11, cy: 9, r: "3.5", fill: "#1f5fa8"}, g);
      } else if (item[1] === "chain") {
        el("rect", {x: 0, y: 2, width: 22, height: 14, fill: "#ff7f0e", "fill-opacity": "0.25",
                    stroke: "#b35900"}, g);
      } else {
        el("line", {x1: 0, x2: 22, y1: 9, y2: 9, stroke: "#c5221f", "stroke-width": "2",
                    "stroke-dasharray": "7 4"}, g);
      }
      var width = 28 + label(g, 28, 13, item[0]).getComputedTextLength();
      if (lx > left && lx + width > W - right) { lx = left; ly += 20; }
      g.setAttribute("transform", "translate(" + f(lx) + " " + ly + ")");
      lx += width + 14;
    });
    var top = ly + 30;
    function X(r) { return left + (r - xmin) / (xmax - xmin) * (W - left - right); }
    function Y(s) { return top + (ymax - s) / (ymax - ymin) * (H - top - bottom); }

    el("rect", {x: left, y: top, width: W - left - right, height: H - top - bottom,
                fill: "#fff", stroke: "#595959"}, svg);
    var chains = el("g", {"class": "chains"}, svg);
    chainSpans.forEach(function (span) {
      el("rect", {"class": "chain", x: f(X(span[0] + 0.5)), y: top,
                  width: f(X(span[1] + 0.5) - X(span[0] + 0.5)), height: H - top - bottom,
                  fill: "#ff7f0e", "fill-opacity": "0.25", stroke: "#b35900",
                  "stroke-width": "1"}, chains);
    });
    var axes = el("g", {"class": "axes", "font-size": "13", fill: "#333"}, svg);
    var yt = ticks(ymin, ymax, Math.max(3, Math.floor((H - top - bottom) / 50)));
    yt.values.forEach(function (v) {
      var y = f(Y(v));
      el("line", {x1: left - 5, x2: left, y1: y, y2: y, stroke: "#595959"}, axes);
      el("line", {x1: left, x2: W - right, y1: y, y2: y, stroke: "#e6e6e6"}, axes);
      label(axes, left - 8, Number(y) + 4, tickText(v, yt.step), {"text-anchor": "end"});
    });
    var xstep = Math.max(1, niceStep(xmax - xmin, Math.max(3, Math.floor((W - left - right) / 55)),
                                     true));
    for (var r = xstep === 1 ? 1 : xstep; r <= xmax; r += xstep) {
      var x = f(X(r));
      el("line", {x1: x, x2: x, y1: H - bottom, y2: H - bottom + 5, stroke: "#595959"}, axes);
      label(axes, x, H - bottom + 19, String(r), {"text-anchor": "middle"});
    }
    label(axes, (left + W - right) / 2, H - 10, "rank", {"text-anchor": "middle"});
    label(axes, 0, 0, "cosine score (exact, term at a time)",
          {"text-anchor": "middle",
           transform: "translate(16 " + (top + (H - top - bottom) / 2) + ") rotate(-90)"});

    var bx = f(X(k + 0.5));
    el("line", {"class": "boundary", x1: bx, x2: bx, y1: top, y2: H - bottom,
                stroke: "#c5221f", "stroke-width": "2", "stroke-dasharray": "7 4"}, svg);
    el("polyline", {"class": "line", fill: "none", stroke: "#1f5fa8", "stroke-width": "1.5",
                    points: scores.map(function (s, i) {
                      return f(X(i + 1)) + "," + f(Y(s));
                    }).join(" ")}, svg);
    var points = el("g", {"class": "points", fill: "#1f5fa8"}, svg);
    scores.forEach(function (s, i) {
      var dot = el("circle", {"class": "point", cx: f(X(i + 1)), cy: f(Y(s)), r: "3.5"},
                   points);
      el("title", {}, dot).textContent = "rank " + (i + 1) + ": " + String(s);
    });
  }

  document.addEventListener("toggle", function (event) {
    var section = event.target;
    if (section.classList && section.classList.contains("query") && section.open) {
      draw(section);
    }
  }, true);

  // A link to a query's section opens it.
  function openTarget() {
    var id = decodeURIComponent(location.hash.slice(1));
    var target = id && document.getElementById(id);
    if (!target) { return; }
    var section = target.closest("details.query");
    if (section && !section.open) {
      section.open = true;
      draw(section);
      target.scrollIntoView();
    }
  }
  window.addEventListener("hashchange", openTarget);
  openTarget();
})();
"""
