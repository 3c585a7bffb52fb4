"""The HTML page of a report (report --html, and the html command from a
manifest): its content and escaping as text, then its behaviour in headless
Chromium (sorting, filtering, the score curves, a narrow window, no script)."""

import html.parser
import json
import math
import os
import pathlib

import pytest

from tfidf_native.__main__ import main
from tfidf_native.outputs.page import render_page
from support import unsanitized_environment

# Names and a query that a page must show as text, never run or parse.
SCRIPT_NAME = "<script>window.pwned = 'name'</script>"
IMG_NAME = '<img src=x onerror="window.pwned = 1">'
AMP_NAME = 'fish & "chips" \'n\' peas'
SCRIPT_QUERY = "<script>window.pwned = 'query'</script> gamma"
QUERIES = ["alpha beta", SCRIPT_QUERY, "zebra", "delta alpha", "epsilon"]
K = 3


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    """A report over a small JSONL corpus with four documents that tie
    exactly across the boundary of the top 3, names that are markup, and a
    name that is not UTF-8; written as a manifest and a page by the same run."""
    folder = tmp_path_factory.mktemp("page")
    docs = [
        (SCRIPT_NAME, "alpha beta gamma"),
        (IMG_NAME, "alpha beta gamma"),
        (AMP_NAME, "alpha beta gamma"),
        ("twin", "alpha beta gamma"),
        ("caf\udce9", "alpha delta delta"),
        ("plain", "beta gamma epsilon"),
        ("other", "delta epsilon epsilon epsilon"),
        ("more", "gamma gamma alpha"),
        ("last", "beta"),
    ]
    corpus = folder / "corpus.jsonl"
    corpus.write_text("".join(json.dumps({"id": name, "text": body}) + "\n"
                              for name, body in docs), encoding="utf-8")
    queries = folder / "queries.txt"
    queries.write_text("\n".join(QUERIES) + "\n", encoding="utf-8")
    manifest, page = folder / "run.json", folder / "run.html"
    assert main(["report", "--quiet", "--jobs", "1", "--corpus", str(corpus), "--queries",
                 str(queries), "--k", str(K), "--json", str(manifest), "--html", str(page)]) == 0
    return json.loads(manifest.read_text()), manifest, page


@pytest.fixture(scope="module")
def default_run(tmp_path_factory):
    """The report on the default corpus: its margins all differ."""
    folder = tmp_path_factory.mktemp("default")
    manifest, page = folder / "default.json", folder / "default.html"
    assert main(["report", "--quiet", "--jobs", "1", "--json", str(manifest),
                 "--html", str(page)]) == 0
    return json.loads(manifest.read_text()), manifest, page


@pytest.fixture
def run(request, small_run):
    """The small run, or the run a test names by its fixture."""
    return request.getfixturevalue(request.param) if hasattr(request, "param") else small_run


@pytest.fixture(scope="module")
def page_text(small_run):
    return small_run[2].read_text(encoding="utf-8")


# ---- the page as text ---------------------------------------------------------------


def test_html_command_renders_the_page_of_the_run(small_run, tmp_path, capsys):
    _, manifest, page = small_run
    again = tmp_path / "again.html"
    assert main(["html", str(manifest), "--out", str(again)]) == 0
    assert capsys.readouterr().out == f"page written to {again}\n"
    assert again.read_bytes() == page.read_bytes()


def test_page_holds_every_query_and_section(small_run, page_text):
    record = small_run[0]
    assert page_text.count('<tr id="row-') == len(QUERIES)
    assert page_text.count('<details class="query"') == len(QUERIES)
    for number, query in enumerate(record["queries"], start=1):
        assert f'href="#q-{number}"' in page_text and f'id="q-{number}"' in page_text
        if "runs" in query:  # every exact score of the top k, as it reads back
            assert all(repr(entry["score"]) in page_text for entry in query["top_k"])
    assert "No known terms" in page_text  # "zebra"
    assert page_text.count('class="sorted-head"') == len(QUERIES) - 1


def test_corpus_and_query_text_is_escaped(page_text):
    # the page's own script is its only element of that kind
    assert page_text.count("<script") == 1
    assert "<img" not in page_text and "onerror=\"" not in page_text
    assert "&lt;script&gt;window.pwned = &#x27;name&#x27;&lt;/script&gt;" in page_text
    assert "&lt;script&gt;window.pwned = &#x27;query&#x27;&lt;/script&gt; gamma" in page_text
    assert "fish &amp; &quot;chips&quot; &#x27;n&#x27; peas" in page_text
    assert "caf\\udce9" in page_text  # the undecodable byte, as the terminal shows it


class Elements(html.parser.HTMLParser):
    """The page's elements, with their attributes."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        self.found.append((tag, dict(attrs)))


def test_page_fetches_nothing(page_text):
    parser = Elements()
    parser.feed(page_text)
    tags = {tag for tag, _ in parser.found}
    assert not tags & {"link", "img", "iframe", "object", "embed", "audio", "video", "source"}
    for tag, attrs in parser.found:
        assert "src" not in attrs, tag
        assert attrs.get("href", "#").startswith("#"), (tag, attrs)
    assert "url(" not in page_text and "@import" not in page_text


# What a run is asked for, as markup that runs script wherever it lands raw
# (the provenance lists the run's arguments and its corpus): a query, a
# corpus folder's name and a query identifier (which holds no white space).
MARKUP_QUERY = "<img src=x onerror=window.pwned=1> alpha"
MARKUP_FOLDER = "<img src=x onerror=window.pwned=2> & co"
MARKUP_QID = '<img/src="x"/onerror="window.pwned=3">'


def page_of_a_run(folder, corpus_name, query, qid):
    corpus = folder / corpus_name
    corpus.mkdir()
    for number, body in enumerate(["alpha beta gamma", "beta delta", "gamma alpha epsilon",
                                   "delta delta beta", "img src alpha"]):
        (corpus / f"{number}.txt").write_text(body, encoding="utf-8")
    queries = folder / "queries.tsv"
    queries.write_text(f"{qid}\tbeta gamma\n", encoding="utf-8")
    page = folder / "run.html"
    assert main(["report", "--quiet", "--jobs", "1", "--corpus", str(corpus), "--query", query,
                 "--queries", str(queries), "--k", "2", "--html", str(page)]) == 0
    return page


@pytest.fixture(scope="module")
def markup_pages(tmp_path_factory):
    """The page of a run asked for in markup, and of its twin asked for in
    plain words (the same tokens, so the same figures)."""
    marked = page_of_a_run(tmp_path_factory.mktemp("markup"), MARKUP_FOLDER, MARKUP_QUERY,
                           MARKUP_QID)
    plain = page_of_a_run(tmp_path_factory.mktemp("plain"), "co",
                          MARKUP_QUERY.replace("<", "").replace(">", ""), "q2")
    return marked, plain


def element_names(page_text):
    parser = Elements()
    parser.feed(page_text)
    return [tag for tag, _ in parser.found]


def test_markup_in_the_runs_arguments_is_escaped(markup_pages):
    # (fails with text() dropped from the listing of the arguments in record_list)
    marked, plain = (p.read_text(encoding="utf-8") for p in markup_pages)
    assert element_names(marked) == element_names(plain)
    assert "&lt;img src=x onerror=window.pwned=1&gt; alpha" in marked
    assert "&lt;img src=x onerror=window.pwned=2&gt; &amp; co" in marked


def test_manifest_without_sorted_scores_renders_without_curves(small_run):
    record = json.loads(json.dumps(small_run[0]))
    for query in record["queries"]:
        query.pop("sorted_head", None)
    page = render_page(record)
    assert 'class="sorted-head"' not in page and "holds no sorted scores" in page


def write_bad_manifests(tmp_path):
    (tmp_path / "notjson.json").write_text("{nope")
    (tmp_path / "other.json").write_text('{"tool": "something else", "queries": []}')
    (tmp_path / "nokeys.json").write_text('{"tool": "tfidf-native report", "queries": []}')
    (tmp_path / "noargs.json").write_text(json.dumps({
        "tool": "tfidf-native report", "build_info": {}, "fp_selftest": {}, "arguments": {},
        "corpus": {}, "queries": [], "summary": {}}))


@pytest.mark.parametrize("args, message", [
    (["html", "{tmp}/missing.json", "--out", "{tmp}/p.html"], "cannot read"),
    (["html", "{tmp}/notjson.json", "--out", "{tmp}/p.html"], "is not a run manifest (not JSON"),
    (["html", "{tmp}/other.json", "--out", "{tmp}/p.html"],
     "is not a run manifest of tfidf-native report"),
    (["html", "{tmp}/nokeys.json", "--out", "{tmp}/p.html"],
     "is not a whole run manifest of tfidf-native report: no build_info, fp_selftest"),
    (["html", "{tmp}/noargs.json", "--out", "{tmp}/p.html"], "its arguments lack k or tau"),
    (["html", "{manifest}", "--out", "{manifest}"], "is one of the run's inputs"),
    (["html", "{manifest}", "--out", "{tmp}/nofolder/p.html"], "no folder"),
    (["report", "--query", "x", "--json", "{tmp}/same", "--html", "{tmp}/same"],
     "is also the file of --json"),
    (["report", "--query", "x", "--html", "{tmp}"], "not a file name"),
])
def test_bad_page_arguments_exit_with_a_message(capsys, tmp_path, small_run, args, message):
    write_bad_manifests(tmp_path)
    args = [a.format(tmp=tmp_path, manifest=small_run[1]) for a in args]
    assert main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and message in err, err
    assert not (tmp_path / "p.html").exists()


# A value that would run script wherever it were written into the page raw,
# between tags or inside an attribute.
PAYLOAD = '"><img src=x onerror="document.title=\'PWNED\'">'
# The fields of a manifest that were once written into the page raw.
CRAFTED_FIELDS = [
    ("queries", 0, "known_terms"), ("queries", 0, "matching_documents"),
    ("queries", 0, "largest_tie_chain"), ("queries", 0, "min_adjacent_margin", "k_effective"),
    ("queries", 0, "runs", "exact/daat", "comparison", "swapped"), ("summary", "queries"),
    ("summary", "largest_tie_chain", "size"), ("corpus", "documents"),
]


def crafted(record, where):
    """A copy of a manifest with PAYLOAD at `where`, and the field's name as
    an error names it."""
    record = json.loads(json.dumps(record))
    parent = record
    for key in where[:-1]:
        parent = parent[key]
    parent[where[-1]] = PAYLOAD
    field = "".join(f"[{key}]" if isinstance(key, int) else f".{key}" for key in where)
    return record, field.lstrip(".")


@pytest.mark.parametrize("where", CRAFTED_FIELDS, ids=lambda w: ".".join(map(str, w)))
def test_a_crafted_manifest_is_refused_naming_its_field(capsys, tmp_path, small_run, where):
    record, field = crafted(small_run[0], where)
    evil = tmp_path / "evil.json"
    evil.write_text(json.dumps(record))
    assert main(["html", str(evil), "--out", str(tmp_path / "evil.html")]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"error: {evil}: {field}: expected an integer, found "), err
    assert err.count("\n") == 1
    assert not (tmp_path / "evil.html").exists()


# ---- the page in headless Chromium ---------------------------------------------------

CHROMIUM = pathlib.Path("/usr/bin/chromium")
CHROMEDRIVER = pathlib.Path("/usr/bin/chromedriver")


def start_browser(script: bool = True):
    if os.environ.get("TFIDF_BROWSER") == "0":
        pytest.skip("browser tests skipped (TFIDF_BROWSER=0)")
    missing = [str(p) for p in (CHROMIUM, CHROMEDRIVER) if not p.exists()]
    if missing:
        pytest.skip(f"no headless Chromium here ({' and '.join(missing)} missing); ./run test "
                    "installs it as root with apt-get install chromium chromium-driver")
    webdriver = pytest.importorskip(
        "selenium.webdriver", reason="selenium is missing: pip install 'tfidf-native[test]'")
    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM)
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1280,1000", "--lang=en-US"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if not script:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    # The driver is given by its path, so that nothing is looked up or downloaded.
    service = webdriver.ChromeService(executable_path=str(CHROMEDRIVER),
                                      env=unsanitized_environment())
    return webdriver.Chrome(options=options, service=service)


@pytest.fixture(scope="module")
def browser():
    driver = start_browser()
    yield driver
    driver.quit()


@pytest.fixture
def page(browser, run):
    """The run's page, freshly loaded; the console must stay free of errors
    through the test."""
    browser.set_window_size(1280, 1000)
    browser.get(run[2].as_uri())
    browser.get_log("browser")  # (clears the log)
    yield browser
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


def column_keys(driver, column):
    """The visible rows' sort keys of one column, top to bottom."""
    return driver.execute_script("""
        const column = arguments[0];
        return Array.from(document.querySelectorAll('#query-table tbody tr'))
          .filter(row => !row.hidden)
          .map(row => {
            const cell = row.cells[column];
            return cell.hasAttribute('data-sort') ? cell.dataset.sort : cell.textContent;
          });""", column)


def click_heading(driver, label):
    from selenium.webdriver.common.by import By
    heading = driver.find_element(By.XPATH, f"//table[@id='query-table']//th[.='{label}']")
    heading.find_element(By.TAG_NAME, "button").click()
    return heading.get_attribute("aria-sort")


def test_table_has_one_row_per_query(page, small_run):
    from selenium.webdriver.common.by import By
    rows = page.find_elements(By.CSS_SELECTOR, "#query-table tbody tr")
    assert [r.find_elements(By.TAG_NAME, "td")[1].text for r in rows] == QUERIES
    assert page.execute_script("return window.pwned") is None


def test_console_errors_are_seen(page):
    # the check of every browser test catches an error the page would raise
    from selenium.webdriver.support.ui import WebDriverWait
    page.execute_script("setTimeout(() => { throw new Error('planted'); });")
    seen = []

    def planted(driver):
        seen.extend(driver.get_log("browser"))
        return any(e["level"] == "SEVERE" and "planted" in e["message"] for e in seen)

    WebDriverWait(page, 10).until(planted)


def margin_figure(margin):
    if not margin["defined"]:
        return None
    return math.inf if margin["value"] is None else margin["value"]


# Each column's figure, as the manifest gives it; None: no figure (sorted last).
SORTED_COLUMNS = [
    ("boundary margin", lambda q: margin_figure(q["boundary_margin"]) if "runs" in q else None),
    ("matching documents", lambda q: q["matching_documents"] if "runs" in q else None),
    ("query", lambda q: q["query"].lower()),
    ("boundary in a tie", lambda q: int(q["boundary_in_tie"]) if "runs" in q else None),
]


@pytest.mark.parametrize("run", ["small_run", "default_run"], indirect=True)
@pytest.mark.parametrize("label, figure", SORTED_COLUMNS, ids=[c[0] for c in SORTED_COLUMNS])
def test_a_click_on_a_heading_sorts_by_that_column(page, run, label, figure):
    """The rows' order after each click, as the manifest's figures give it
    (a page that wrote wrong sort keys, a margin's negated say, sorts wrongly)."""
    figures = [figure(q) for q in run[0]["queries"]]

    def order(reverse):  # row numbers; a stable sort, rows without a figure last either way
        present = [n for n, f in enumerate(figures, start=1) if f is not None]
        return (sorted(present, key=lambda n: figures[n - 1], reverse=reverse)
                + [n for n, f in enumerate(figures, start=1) if f is None])

    def shown():
        return [int(n) for n in column_keys(page, 0)]

    assert len(set(figures)) > 1  # the order says something
    assert click_heading(page, label) == "ascending"
    assert shown() == order(reverse=False)
    assert click_heading(page, label) == "descending"
    assert shown() == order(reverse=True)
    assert click_heading(page, "qid") == "ascending"  # (by its place in the run)
    assert shown() == list(range(1, len(figures) + 1))


def test_the_box_filters_by_query_text(page):
    from selenium.webdriver.common.by import By
    box = page.find_element(By.ID, "query-filter")
    box.send_keys("ALPHA")
    assert column_keys(page, 1) == ["alpha beta", "delta alpha"]
    assert page.find_element(By.ID, "query-count").text == f"2 of {len(QUERIES)} queries shown"
    box.clear()
    box.send_keys("<script>")
    assert column_keys(page, 1) == [SCRIPT_QUERY]


def open_section(driver, number):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    driver.find_element(By.CSS_SELECTOR, f'#query-table a[href="#q-{number}"]').click()
    WebDriverWait(driver, 10).until(
        lambda d: d.execute_script(f"return document.getElementById('q-{number}').open"))
    return driver.find_element(By.ID, f"q-{number}")


def test_curves_are_drawn_when_their_section_opens(page, small_run):
    from selenium.webdriver.common.by import By
    assert page.find_elements(By.CSS_SELECTOR, "svg") == []  # nothing drawn before
    record = small_run[0]
    drawn = 0
    for number, query in enumerate(record["queries"], start=1):
        section = open_section(page, number)
        if "runs" not in query:
            assert section.find_elements(By.TAG_NAME, "svg") == []
            continue
        drawn += 1
        svg = section.find_element(By.CSS_SELECTOR, "figure.curve svg")
        points = svg.find_elements(By.CSS_SELECTOR, "circle.point")
        assert len(points) == len(query["sorted_head"]) == min(2 * K, 9)
        chains = [c for c in query["tie_chains"] if c[1] - c[0] > 1]
        assert len(svg.find_elements(By.CSS_SELECTOR, "rect.chain")) == len(chains)
        assert len(svg.find_elements(By.CSS_SELECTOR, "line.boundary")) == 1
        # higher scores are drawn higher, equal ones level
        heights = [float(p.get_attribute("cy")) for p in points]
        for (y0, y1), (s0, s1) in zip(zip(heights, heights[1:]),
                                      zip(query["sorted_head"], query["sorted_head"][1:])):
            assert (y0 < y1) if s0 > s1 else (y0 == y1)
        # the boundary lies between rank k and rank k+1
        boundary = float(svg.find_element(By.CSS_SELECTOR, "line.boundary").get_attribute("x1"))
        assert (float(points[K - 1].get_attribute("cx")) < boundary
                < float(points[K].get_attribute("cx")))
        top = section.find_elements(By.CSS_SELECTOR, "table.top-k tbody tr")
        assert [r.find_elements(By.TAG_NAME, "td")[2].text for r in top] == [
            e["name"].encode("utf-8", "backslashreplace").decode() for e in query["top_k"]]
    assert drawn == len(QUERIES) - 1
    assert len(page.find_elements(By.CSS_SELECTOR, "svg")) == drawn


def test_tied_documents_are_shaded_as_one_chain(page, small_run):
    from selenium.webdriver.common.by import By
    query = small_run[0]["queries"][0]  # "alpha beta": four documents with the same text
    assert query["tie_chains"][0] == [0, 4] and query["boundary_in_tie"]
    section = open_section(page, 1)
    assert "boundary in a tie" in section.find_element(By.TAG_NAME, "summary").text
    chain = section.find_element(By.CSS_SELECTOR, "rect.chain")
    points = section.find_elements(By.CSS_SELECTOR, "circle.point")
    left, width = float(chain.get_attribute("x")), float(chain.get_attribute("width"))
    inside = [left < float(p.get_attribute("cx")) < left + width for p in points]
    assert inside == [True] * 4 + [False] * (len(points) - 4)


def test_markup_in_names_and_queries_shows_as_text(page, small_run):
    from selenium.webdriver.common.by import By
    section = open_section(page, 1)
    names = [td.text for td in section.find_elements(By.CSS_SELECTOR, "table.top-k td.name")]
    assert sorted(names) == sorted([SCRIPT_NAME, IMG_NAME, AMP_NAME])
    assert page.find_element(By.CSS_SELECTOR, '#q-2 summary q').text == SCRIPT_QUERY
    assert page.find_elements(By.CSS_SELECTOR, "img") == []
    assert page.execute_script("return window.pwned") is None
    assert page.execute_script("return document.scripts.length") == 1


def test_page_loads_nothing_else(page):
    assert page.execute_script("return performance.getEntriesByType('resource').length") == 0


def test_narrow_window_has_no_sideways_scrolling(page, small_run):
    page.set_window_size(360, 800)
    page.get(small_run[2].as_uri() + "#q-1")  # a section open, its curve drawn
    width = page.execute_script("return document.documentElement.clientWidth")
    assert page.execute_script("return document.documentElement.scrollWidth") <= width
    svg = page.execute_script(
        "return document.querySelector('#q-1 svg').getBoundingClientRect().width")
    assert 0 < svg <= width


# The lowest contrast between any text of the page and what lies behind it
# (WCAG's ratio of relative luminances), over every element holding text,
# the curve's labels included.
LOWEST_CONTRAST = """
function luminance(color) {
  const [r, g, b] = color.match(/[\\d.]+/g).slice(0, 3).map(v => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function background(node) {
  for (; node && node.nodeType === 1; node = node.parentNode) {
    const color = getComputedStyle(node).backgroundColor;
    if (color !== "rgba(0, 0, 0, 0)" && color !== "transparent") { return color; }
  }
  return "rgb(255, 255, 255)";
}
let lowest = [Infinity, ""];
for (const node of document.querySelectorAll("body *")) {
  const own = Array.from(node.childNodes).some(c => c.nodeType === 3 && c.data.trim());
  if (!own || node.getClientRects().length === 0) { continue; }
  const style = getComputedStyle(node);
  const ink = node instanceof SVGElement ? style.fill : style.color;
  const [a, b] = [luminance(ink), luminance(background(node))];
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < lowest[0]) { lowest = [ratio, node.tagName + ": " + node.textContent]; }
}
return lowest;
"""


def test_text_keeps_enough_contrast(page):
    open_section(page, 1)  # a curve drawn, with its labels
    ratio, where = page.execute_script(LOWEST_CONTRAST)
    assert ratio >= 4.5, where


def test_page_is_readable_without_script(small_run):
    from selenium.webdriver.common.by import By
    driver = start_browser(script=False)
    try:
        driver.get(small_run[2].as_uri())
        rows = driver.find_elements(By.CSS_SELECTOR, "#query-table tbody tr")
        assert len(rows) == len(QUERIES)
        assert driver.find_elements(By.CSS_SELECTOR, "#query-table th button") == []
        driver.find_element(By.CSS_SELECTOR, "#q-1 > summary").click()
        assert driver.find_element(By.CSS_SELECTOR, "#q-1 table.top-k").is_displayed()
        assert "drawn by the page's script" in driver.find_element(By.ID, "q-1").text
    finally:
        driver.quit()


def test_default_corpus_page(browser, default_run):
    """The page of the default run, with a section open; its screenshot goes to
    $TFIDF_PAGE_SCREENSHOT when set (to be looked at), else beside the page."""
    from selenium.webdriver.common.by import By
    path = default_run[2]
    browser.set_window_size(1280, 1000)
    browser.get(path.as_uri())
    assert len(browser.find_elements(By.CSS_SELECTOR, "#query-table tbody tr")) == 10
    click_heading(browser, "boundary margin")
    section = open_section(browser, 1)
    assert len(section.find_elements(By.CSS_SELECTOR, "circle.point")) == 20
    shot = pathlib.Path(os.environ.get("TFIDF_PAGE_SCREENSHOT", path.with_suffix(".png")))
    browser.execute_script("arguments[0].scrollIntoView()", section)
    browser.save_screenshot(str(shot))
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_markup_in_the_runs_arguments_does_not_run(browser, markup_pages):
    from selenium.webdriver.support.ui import WebDriverWait
    tags = "return Array.from(document.querySelectorAll('*'), e => e.tagName)"
    seen = []
    for page in markup_pages:
        browser.get(page.as_uri())
        WebDriverWait(browser, 10).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        browser.execute_script("return new Promise(done => setTimeout(done, 50))")
        assert browser.execute_script("return window.pwned") is None
        seen.append((browser.execute_script(tags),
                     browser.execute_script("return document.body.textContent")))
    (marked, marked_text), (plain, _) = seen
    assert marked == plain
    assert MARKUP_QUERY in marked_text and MARKUP_FOLDER in marked_text


def test_values_of_any_type_render_as_text(browser, small_run, tmp_path):
    """Every field that once reached the page raw, given markup in place of
    its number and rendered past the reader's checks: the page keeps its own
    elements only, and no script but its own runs."""
    from selenium.webdriver.support.ui import WebDriverWait
    tags = "return Array.from(document.querySelectorAll('*'), e => e.tagName).sort()"
    browser.get(small_run[2].as_uri())
    title, own = browser.title, browser.execute_script(tags)
    for where in CRAFTED_FIELDS:
        record, field = crafted(small_run[0], where)
        path = tmp_path / "evil.html"
        path.write_text(render_page(record), encoding="utf-8")
        browser.get(path.as_uri())
        WebDriverWait(browser, 10).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        browser.execute_script("return new Promise(done => setTimeout(done, 50))")
        assert (browser.title, browser.execute_script(tags)) == (title, own), field
        assert PAYLOAD in browser.execute_script("return document.body.textContent"), field


# A direction override (U+202E) turns the text after it around, up to the end
# of its paragraph: in a query's text or the corpus's name, it may not reach
# the page's own words after them.
TURNED_QUERY = "alpha \u202ebeta"
TURNED_SOURCE = "corpus\u202e.jsonl"
# Where a piece of text lies in its line (its leftmost and rightmost edge), and
# where the first of the page's own characters after it begins.
FOLLOWED = """
const [selector, piece] = arguments;
const container = document.querySelector(selector);
function range(start, end) {  // characters [start, end) of the container's text
  const walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  const found = document.createRange();
  let seen = 0, node, started = false;
  while ((node = walker.nextNode())) {
    if (!started && start < seen + node.data.length) {
      found.setStart(node, start - seen);
      started = true;
    }
    if (started && end <= seen + node.data.length) {
      found.setEnd(node, end - seen);
      return found.getBoundingClientRect();
    }
    seen += node.data.length;
  }
  return null;
}
const text = container.textContent;
const start = text.indexOf(piece);
if (start < 0) { return null; }
let next = start + piece.length;
while (text[next] === " ") { next++; }
const shown = range(start, start + piece.length), after = range(next, next + 1);
return [shown.right, after.left, text.slice(next, next + 12)];
"""
# The containers that show a query's text or the corpus's name with more text after it.
TURNED_PLACES = [(".lead", TURNED_SOURCE), ("#q-1 figcaption", TURNED_QUERY),
                 ("#summary dl", TURNED_QUERY)]


def test_text_turned_around_keeps_to_itself(browser, small_run, tmp_path):
    record = json.loads(json.dumps(small_run[0]))
    record["queries"][0]["query"] = TURNED_QUERY
    for found in record["summary"].values():
        if isinstance(found, dict):  # the summary's smallest margins and largest ties
            found["query"] = TURNED_QUERY
    record["corpus"]["source"] = TURNED_SOURCE
    path = tmp_path / "turned.html"
    path.write_text(render_page(record), encoding="utf-8")
    browser.set_window_size(1280, 1000)
    browser.get(path.as_uri())
    browser.execute_script(
        "document.querySelectorAll('details.query').forEach(s => { s.open = true; })")
    for selector, piece in TURNED_PLACES:
        found = browser.execute_script(FOLLOWED, selector, piece)
        assert found is not None, selector
        right, next_left, next_text = found
        assert next_left >= right - 1, (selector, next_text)
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
