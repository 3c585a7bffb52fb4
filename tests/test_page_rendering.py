"""The page as its templates render it: byte for byte the page of the
renderer it replaced (tests/page_reference.py) on random manifests full of
hostile text; how the templates escape and join their lines; the files the
page inlines, found as the installed package holds them; and Jinja2 loaded
only to render a page."""

import json
import pathlib
import random
import subprocess
import sys
from importlib import resources

import pytest

import page_reference
from tfidf_native.outputs import wording
from tfidf_native.outputs.page import render_page
from tfidf_native.outputs.page.environment import ENVIRONMENT, JoinedLines

GOLDEN = pathlib.Path(__file__).parent / "golden"

# Text that is markup, breaks out of an attribute or a comment, cannot be
# written as UTF-8 (lone surrogates from file names), turns the text around
# it (direction overrides and isolates), looks like a template, or is empty.
HOSTILE = [
    "<script>alert(1)</script>", "</script>", "</style>", '"', "'", '"\'"', "&", "&amp;",
    "&#x27;", "<!--", "-->", "]]>", "<img src=x onerror=alert(1)>", "\udce9", "caf\udcc3",
    "\ud800x", "\u202e", "\u202dover\u202c", "\u2067iso\u2069", "{{ page }}", "{% if x %}",
    "{# c #}", "\x00", "\n", "\r\n", "\t", "\x1b[2J", "é", "😀", "e\u0301", "\ufeff",
    "\u2028", " ", "", "NaN", "null", "Infinity", "#q-1", "javascript:alert(1)", "—",
]


def hostile_text(rng):
    pieces = [rng.choice(HOSTILE) if rng.random() < 0.6 else f"w{rng.randrange(50)}"
              for _ in range(rng.randint(1, 5))]
    if rng.random() < 0.05:
        pieces.append("x" * rng.randint(2000, 20000))  # a very long text
    return " ".join(pieces)


def figure(rng):
    """A float as the manifest writes it: NaN and infinities as null."""
    return rng.choice([None, 0.0, -0.0, 5e-324, 1e-300, 0.1, 1 / 3, 1e308, 123456789.0,
                       rng.random(), -rng.random() * 1e-9])


def margin(rng, k):
    return {"defined": rng.random() < 0.8, "value": figure(rng), "k_effective": rng.randint(1, k)}


def chains(rng, length):
    """[lo, hi) spans covering positions 0 to `length`."""
    cuts = sorted({0, length, *rng.sample(range(length + 1), min(length, rng.randint(0, 4)))})
    return [[lo, hi] for lo, hi in zip(cuts, cuts[1:])]


def run_record(rng, k):
    run = {"policy": "exact", "algorithm": "taat", "docs_with_other_bits": rng.randint(0, 3),
           "top_k": None}
    choice = rng.random()
    if choice < 0.7:
        run["comparison"] = {
            "k": k, "sets_differ": rng.random() < 0.5, "fks": figure(rng),
            "kendall_intersection": figure(rng), "intersection_size": rng.randint(0, k),
            "jaccard": figure(rng), "swapped": rng.randint(0, k)}
    elif choice < 0.85:
        run["comparison"] = None
    return run


def query_record(rng, k, texts):
    query = {"qid": hostile_text(rng), "query": rng.choice(texts),
             "known_terms": rng.randint(0, 9)}
    if rng.random() < 0.2:
        return query  # no known terms: nothing ranked
    head = [figure(rng) for _ in range(rng.randint(0, 2 * k))]
    query.update({
        "matching_documents": rng.randint(0, 10**6),
        "top_k": [{"doc": i, "name": hostile_text(rng), "score": figure(rng)}
                  for i in range(rng.randint(0, k))],
        "boundary_margin": margin(rng, k), "min_adjacent_margin": margin(rng, k),
        "tie_chains": chains(rng, len(head)), "tie_cliques": chains(rng, len(head)),
        "largest_tie_chain": rng.randint(1, 9), "largest_tie_clique": rng.randint(1, 9),
        "chain_inflation_ratio": figure(rng),
        "tie_ball_at_k": rng.choice([None, [2, 3], [0, 4], [1, 2]]),
        "boundary_in_tie": rng.random() < 0.5, "top_k_changed": rng.random() < 0.5,
        "runs": {hostile_text(rng): run_record(rng, k) for _ in range(rng.randint(0, 4))},
        "sorted_head": head,
    })
    if rng.random() < 0.1:
        del query["sorted_head"]  # a manifest written without the sorted scores
    return query


def record(rng, depth=0):
    """A record of the provenance: values of every JSON type, records within."""
    values = [lambda: hostile_text(rng), lambda: figure(rng), lambda: rng.randint(-5, 10**12),
              lambda: rng.random() < 0.5, lambda: [hostile_text(rng), figure(rng), {}],
              lambda: {}, lambda: record(rng, depth + 1) if depth < 3 else None]
    return {hostile_text(rng): rng.choice(values)() for _ in range(rng.randint(0, 4))}


def summary_record(rng, texts):
    def found(key):
        return None if rng.random() < 0.3 else {key: figure(rng) if key == "value"
                                                else rng.randint(1, 9),
                                                "query": rng.choice(texts), "qid": "q"}
    return {"queries": rng.randint(0, 9), "queries_without_known_terms": rng.randint(0, 9),
            "queries_with_changed_top_k": rng.randint(0, 9),
            "queries_with_boundary_in_tie": rng.randint(0, 9),
            "smallest_boundary_margin": found("value"), "smallest_adjacent_margin": found("value"),
            "largest_tie_chain": found("size"), "largest_tie_clique": found("size")}


def random_manifest(seed):
    rng = random.Random(seed)
    k = rng.randint(1, 6)
    texts = [hostile_text(rng) for _ in range(rng.randint(1, 4))]  # queries may repeat
    corpus = {"source": hostile_text(rng), "documents": rng.randint(0, 10**6),
              "terms": rng.randint(0, 10**6), **record(rng)}
    manifest = {
        "tool": hostile_text(rng), "build_info": record(rng), "fp_selftest": record(rng),
        "arguments": {"k": k, "tau": rng.choice([0.0, 1e-12, 1e-6, 0.5, 2.0]), **record(rng)},
        "corpus": corpus, "reference_run": hostile_text(rng),
        "queries": [query_record(rng, k, texts) for _ in range(rng.randint(0, 6))],
        "summary": rng.choice([None, {}, summary_record(rng, texts)]),
    }
    for key in ("tool", "build_info", "fp_selftest", "corpus", "reference_run", "summary"):
        if rng.random() < 0.1:
            del manifest[key]
    for key in ("source", "documents", "terms"):
        if rng.random() < 0.1:
            del corpus[key]
    return manifest


@pytest.mark.parametrize("seed", range(60))
def test_the_templates_render_the_page_of_the_renderer_they_replaced(seed):
    manifest = random_manifest(seed)
    page = render_page(manifest)
    assert page == page_reference.render_page(manifest)
    page.encode("utf-8")  # nothing that UTF-8 cannot carry, so the page can be written


@pytest.mark.parametrize("case", ["builtin", "ties"])
def test_the_golden_manifests_render_their_golden_pages(case):
    manifest = json.loads((GOLDEN / case / "run.json").read_text(encoding="utf-8"))
    assert render_page(manifest) == (GOLDEN / case / "run.html.golden").read_text(encoding="utf-8")


# ---- escaping and the templates' lines ---------------------------------------------------

QUOTES = "it's \"quoted\" & <b>"
QUOTES_ESCAPED = "it&#x27;s &quot;quoted&quot; &amp; &lt;b&gt;"


@pytest.mark.parametrize("template, value, expected", [
    # a value, a constant and the escape filter alike: html.escape's spelling of the
    # quotes (a constant escaped by Jinja2 itself would read &#39; and &#34;)
    ("{{ value }}", QUOTES, QUOTES_ESCAPED),
    ("{{ \"it's \\\"quoted\\\" & <b>\" }}", None, QUOTES_ESCAPED),
    ("{{ value|e }}", QUOTES, QUOTES_ESCAPED),
    ('<a title="{{ value }}">', '" onmouseover="x', '<a title="&quot; onmouseover=&quot;x">'),
    ("{{ value }}", "caf\udce9 \U0001F600", "caf\\udce9 \U0001F600"),
    ("{{ value }}", None, "None"),
    ("{{ value }}", 7, "7"),
    # markup that the templates build is written once, not escaped again
    ("{% macro q(t) %}<q>{{ t }}</q>{% endmacro %}{{ q(value) }}", "<'>",
     "<q>&lt;&#x27;&gt;</q>"),
    ("{% set cell %}<td>{{ value }}</td>{% endset %}{{ cell }}", "&", "<td>&amp;</td>"),
])
def test_every_value_is_escaped_as_html_escape_does(template, value, expected):
    assert ENVIRONMENT.from_string(template).render(value=value) == expected


@pytest.mark.parametrize("source, expected", [
    ("<p>\n  <b>", "<p><b>"),  # between tags: nothing
    ("words\n  go on", "words go on"),  # inside text: one space
    ("text\n<span>", "text<span>"),  # text running into a tag keeps a space only on one line
    ("<td>\n  {% if x %}a{% endif %}\n</td>", "<td>{% if x %}a{% endif %}</td>"),
    ("{{ a }}\n{{ b }}", "{{ a }} {{ b }}"),  # two expressions: text
    ("x\n\n\n  y", "x y"),  # blank lines with the break
    ("\n<p>x</p>\n", "<p>x</p>"),  # either end of a template
    ("{# note #}\ntext", "{# note #}text"),
])
def test_line_breaks_of_a_template_vanish_next_to_markup(source, expected):
    assert JoinedLines(ENVIRONMENT).preprocess(source, None) == expected


# ---- the files of the page ---------------------------------------------------------------

PAGE_PACKAGE = "tfidf_native.outputs.page"


def test_the_page_finds_its_files_through_importlib_resources():
    files = resources.files(PAGE_PACKAGE)
    templates = sorted(entry.name for entry in (files / "templates").iterdir()
                       if entry.name.endswith(".j2"))
    assert "page.html.j2" in templates
    assert sorted(ENVIRONMENT.list_templates(extensions=["j2"])) == templates
    for name in templates:
        ENVIRONMENT.get_template(name)  # (parses)
    style = (files / "style.css").read_text(encoding="utf-8")
    script = (files / "script.js").read_text(encoding="utf-8")
    # inlined as they are: neither may end its element early
    assert "</style" not in style.lower() and "</script" not in script.lower()
    page = (GOLDEN / "builtin" / "run.html.golden").read_text(encoding="utf-8")
    assert f"<style>\n{style}</style>" in page and f"<script>\n{script}</script>" in page


def test_only_the_page_imports_jinja2():
    """Every module of the package but the page's loads without Jinja2 (the
    commands import the page when they write one)."""
    # (the modules found by their files: pkgutil.walk_packages imports every package it walks)
    check = """
import importlib, pathlib, sys
import tfidf_native
root = pathlib.Path(tfidf_native.__file__).parent
for path in sorted(root.rglob("*.py")):
    name = ".".join(("tfidf_native", *path.relative_to(root).with_suffix("").parts))
    if not name.startswith("tfidf_native.outputs.page"):
        importlib.import_module(name.removesuffix(".__init__"))
loaded = sorted(name for name in sys.modules if name.split(".")[0] in ("jinja2", "markupsafe"))
print(" ".join(loaded))
import tfidf_native.outputs.page
print("jinja2" in sys.modules)
"""
    out = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True,
                         check=True).stdout
    assert out == "\nTrue\n"


# ---- one wording for the terminal and the page -------------------------------------------


def test_the_page_writes_the_terminals_words_as_sentences():
    """Each sentence of a query's section on the page is a line of the
    terminal's report of it, capitalised and ended with a full stop."""
    manifest = json.loads((GOLDEN / "ties" / "run.json").read_text(encoding="utf-8"))
    terminal = (GOLDEN / "ties" / "terminal.txt").read_text(encoding="utf-8")
    page = (GOLDEN / "ties" / "run.html.golden").read_text(encoding="utf-8")
    tau = manifest["arguments"]["tau"]
    seen = 0
    for query in manifest["queries"]:
        if "runs" not in query:
            continue
        words = [wording.tie_chains(query, tau), wording.tie_ball(query)]
        for line in filter(None, words):
            assert f"\n  {line}\n" in terminal
            seen += 1
        assert f"<p>{' '.join(wording.sentence(w) for w in filter(None, words))}</p>" in page
    assert seen > 0
