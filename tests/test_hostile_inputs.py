"""What a user hands html, diff, compare and report, at its most hostile:
manifests of the wrong types or nested without end, run files that are not
text, escape sequences and markup in identifiers and paths, a narrow
terminal, integers in other scripts. Each ends in the command's own
`error: ...` and exit status, or is shown as text; never a traceback, an
escape sequence reaching the terminal, or a wrong figure."""

import contextlib
import io
import json
import re
import resource
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tfidf_native.corpus import store
from tfidf_native.formats import trec
from tfidf_native.__main__ import main
from support import SANITIZED

ESCAPES = ("\x1b]0;PWNED\x07", "\x1b[2J")


def run(*args):
    """A command's exit status, standard output and standard error."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = main([str(a) for a in args])
        except SystemExit as stop:  # a usage error
            code = stop.code
    return code, out.getvalue(), err.getvalue()


def printable(text):
    return all(c.isprintable() for c in text.replace("\n", ""))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "c.jsonl"
    path.write_text("".join(json.dumps({"id": f"d{i}", "text": text}) + "\n" for i, text in
                            enumerate(["apple pie", "apple tart", "plum pie", "pear",
                                       "apple apple plum"])))
    return path


@pytest.fixture(scope="module")
def manifest(tmp_path_factory, corpus):
    """A run manifest of three queries (one without known terms), its path
    and its record."""
    folder = tmp_path_factory.mktemp("hostile")
    queries = folder / "q.tsv"
    queries.write_text("q1\tapple pie\nq2\tplum\nq3\tzebra\n")
    path = folder / "run.json"
    assert run("report", "--quiet", "--jobs", "1", "--corpus", corpus, "--queries", queries,
               "--k", "2", "--json", path)[0] == 0
    return path, json.loads(path.read_text())


def write_json(path, record):
    path.write_text(json.dumps(record))  # (NaN and infinities as JSON's extensions)
    return path


def assert_refused(manifest_path, other, tmp_path, message):
    """html ends with status 1 and diff with 2 (either way round), each with
    the one line `error: MESSAGE`."""
    code, out, err = run("html", manifest_path, "--out", tmp_path / "p.html")
    assert (code, out, err) == (1, "", f"error: {message}\n")
    assert not (tmp_path / "p.html").exists()
    for pair in ((manifest_path, other), (other, manifest_path)):
        assert run("diff", *pair) == (2, "", f"error: {message}\n")


# ---- manifests of other types ---------------------------------------------------------------

DELETE = object()


@pytest.mark.parametrize("where, value, message", [
    (("queries", 0, "tie_ball_at_k"), [1],
     "queries[0].tie_ball_at_k: expected a pair of integers, found an array"),
    (("queries", 0, "tie_chains", 0), [0, "1"],
     "queries[0].tie_chains[0]: expected a pair of integers, found an array"),
    (("queries", 0, "runs"), [], "queries[0].runs: expected an object, found an array"),
    (("build_info",), "x", 'build_info: expected an object, found "x"'),
    (("arguments", "k"), "abc", 'arguments.k: expected an integer, found "abc"'),
    (("arguments", "k"), 2.0, "arguments.k: expected an integer, found 2.0"),
    (("arguments", "tau"), None, "arguments.tau: expected a finite number, found null"),
    (("queries", 0, "known_terms"), True,
     "queries[0].known_terms: expected an integer, found true"),
    (("queries", 0, "top_k", 0, "score"), float("inf"),
     "queries[0].top_k[0].score: expected a finite number or null, found Infinity"),
    (("queries", 0, "sorted_head", 1), float("nan"),
     "queries[0].sorted_head[1]: expected a finite number or null, found NaN"),
    (("queries", 0, "top_k", 0, "name"), 7, "queries[0].top_k[0].name: expected a string, found 7"),
    (("queries", 0, "boundary_in_tie"), 0,
     "queries[0].boundary_in_tie: expected true or false, found 0"),
    (("queries", 0, "boundary_margin"), DELETE, "queries[0].boundary_margin: missing"),
    (("queries", 1, "runs", "exact/taat", "comparison"), {},
     "queries[1].runs.exact/taat.comparison.k: missing"),
    (("queries", 2, "qid"), ["q3"], "queries[2].qid: expected a string, found an array"),
    (("fp_selftest",), None, "fp_selftest: expected an object, found null"),
    (("corpus", "fitted"), {"path": "x", "build_info": {}, "versions": {"numpy": 2}},
     "corpus.fitted.versions.numpy: expected a string, found 2"),
    (("summary", "largest_tie_chain"), {"size": 2}, "summary.largest_tie_chain.query: missing"),
])
def test_a_field_of_another_type_is_named(tmp_path, manifest, where, value, message):
    path, record = manifest
    record = json.loads(json.dumps(record))
    parent = record
    for key in where[:-1]:
        parent = parent[key]
    if value is DELETE:
        del parent[where[-1]]
    else:
        parent[where[-1]] = value
    evil = write_json(tmp_path / "evil.json", record)
    assert_refused(evil, path, tmp_path, f"{evil}: {message}")


@pytest.mark.parametrize("text, problem", [
    ("[" * 500 + "]" * 500, "build_info.x: nested more than 64 levels deep"),
    ("[" * 200_000 + "]" * 200_000, None),  # beyond what the JSON reader parses
    ("1" * 5000, None),  # beyond the digits Python converts
])
def test_deep_or_huge_json_is_refused(tmp_path, manifest, text, problem):
    path, _ = manifest
    evil = tmp_path / "evil.json"
    original = path.read_text()
    evil.write_text(original.replace('"build_info": {', f'"build_info": {{"x": {text}, ', 1))
    code, _, err = run("html", evil, "--out", tmp_path / "p.html")
    assert code == 1 and err.startswith(f"error: {evil}") and err.count("\n") == 1, err
    if problem:
        assert err == f"error: {evil}: {problem}\n"
    assert run("diff", evil, path)[::2] == (2, err)


@pytest.mark.parametrize("command", ["html", "diff"])
def test_a_device_is_no_manifest(tmp_path, manifest, command):
    # /dev/zero was read without end, until memory ran out
    tail = ["--out", tmp_path / "p.html"] if command == "html" else [manifest[0]]
    code, out, err = run(command, "/dev/zero", *tail)
    assert (code, out) == (1 if command == "html" else 2, "")
    assert err == "error: cannot read /dev/zero: a character device, not a regular file\n"


@pytest.mark.parametrize("command, option", [("html", "--out"), ("compare", "--json")])
def test_no_output_inside_a_fitted_corpus(tmp_path, corpus, manifest, command, option):
    """A fitted corpus's folder holds its own files alone: fit --force would
    refuse to replace it, or remove what was written there."""
    fitted = tmp_path / "c.fitted"
    assert run("fit", "--quiet", "--jobs", "1", corpus, "--out", fitted)[0] == 0
    run_file = tmp_path / "a.run"
    run_file.write_text("1 Q0 d1 1 0.5 t\n")
    inputs = [manifest[0]] if command == "html" else [run_file, run_file]
    code, out, err = run(command, *inputs, option, fitted / "out.txt")
    assert (code, out) == (1, "") and "inside the fitted corpus" in err, err
    assert sorted(p.name for p in fitted.iterdir()) == sorted(store.OWN_FILES)


# Values of every JSON type, with the awkward ones among them.
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.sampled_from([0.5, -0.0, 1e308]) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=6) | st.sampled_from([float("nan"), float("inf"), "<img src=x>", [[[[[]]]]]])


def paths(value, where=()):
    """Every place in a JSON value, as a tuple of keys."""
    yield where
    items = value.items() if isinstance(value, dict) else \
        enumerate(value) if isinstance(value, list) else ()
    for key, child in items:
        yield from paths(child, (*where, key))


@settings(derandomize=True, max_examples=200, deadline=None, database=None)
@given(data=st.data())
def test_type_mutated_manifests_never_end_in_a_traceback(manifest, tmp_path_factory, data):
    """A manifest with any one field replaced by a value of any type, or
    removed: html either writes its page or ends with `error: ...` and 1, and
    diff compares or ends with `error: ...` and 2."""
    path, record = manifest
    record = json.loads(json.dumps(record))
    places = sorted(p for p in paths(record) if p)
    where = data.draw(st.sampled_from(places))
    parent = record
    for key in where[:-1]:
        parent = parent[key]
    if data.draw(st.booleans()) and isinstance(parent, dict):
        del parent[where[-1]]
    else:
        parent[where[-1]] = data.draw(JSON_VALUES)
    folder = tmp_path_factory.mktemp("mutated")
    mutated = write_json(folder / "m.json", record)
    code, out, err = run("html", mutated, "--out", folder / "p.html")
    assert (code, bool(out), err[:7]) in ((0, True, ""), (1, False, "error: ")), err
    code, out, err = run("diff", path, mutated)
    assert code in (0, 1, 2) and (code == 2) == err.startswith("error: "), err


def test_a_query_holding_dollars_is_plotted_as_written(tmp_path, monkeypatch):
    """matplotlib reads text between dollar signs as mathematics, unless told
    not to: 'with $x^{$' could not be parsed, '$5 and $10' lost its dollars."""
    pytest.importorskip("matplotlib")
    import matplotlib.figure

    titles = []
    save = matplotlib.figure.Figure.savefig

    def saved(figure, *args, **kwargs):
        title = figure.axes[0].title
        titles.append((title.get_text(), title.get_parse_math()))
        return save(figure, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", saved)
    corpus = tmp_path / "c.jsonl"
    corpus.write_text('{"id": "a", "text": "with x 5 and 10"}\n{"id": "b", "text": "and"}\n')
    for query in ("with $x^{$", "$5 and $10"):
        code, _, err = run("report", "--quiet", "--jobs", "1", "--corpus", corpus, "--query", query,
                           "--plot", tmp_path / "p.png")
        assert code == 0, err
        assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"
    assert [text.split(":")[0] for text, _ in titles] == ["'with $x^{$'", "'$5 and $10'"]
    assert [parsed for _, parsed in titles] == [False, False]


# ---- escape sequences and markup on the terminal ---------------------------------------------


class Terminal(io.StringIO):
    """Standard output as a terminal: tables are drawn with rich."""

    def isatty(self):
        return True


def test_report_shows_identifiers_as_text(tmp_path, corpus):
    queries = tmp_path / "q.tsv"
    queries.write_text(f"{ESCAPES[0]}\tapple pie\n{ESCAPES[1]}\tplum\n")
    code, out, _ = run("report", "--jobs", "1", "--corpus", corpus, "--queries", queries,
                       "--runs", tmp_path / f"runs{ESCAPES[1]}")
    assert code == 0 and printable(out)
    assert r"query \x1b]0;PWNED\x07: 'apple pie'" in out and r"query \x1b[2J: 'plum'" in out
    assert r"run files written to " + str(tmp_path) + r"/runs\x1b[2J: " in out


def test_compare_shows_identifiers_tags_and_paths_as_text(tmp_path):
    a = tmp_path / f"a{ESCAPES[0]}.run"
    a.write_text(f"{ESCAPES[0]} Q0 d1 1 0.9 {ESCAPES[1]}\n{ESCAPES[1]} Q0 d1 1 0.9 t\n"
                 f"{ESCAPES[1]} Q0 d{ESCAPES[0]} 1 0.8 t\n{ESCAPES[1]} Q0 d{ESCAPES[0]} 2 0.7 t\n")
    b = tmp_path / "b.run"
    b.write_text(f"{ESCAPES[1]} Q0 d1 1 0.9 t\n")
    code, out, _ = run("compare", a, b, "--skip-bad-lines", "--json", tmp_path / f"{ESCAPES[1]}")
    assert code == 0 and printable(out)
    assert rf"run A: {tmp_path}/a\x1b]0;PWNED\x07.run (tag \x1b[2J, t): 2 queries" in out
    assert r"appears twice in query \x1b[2J (first on line 3)" in out
    assert r"queries only in A: 1: \x1b]0;PWNED\x07; only in B: none" in out
    assert rf"comparison written to {tmp_path}/\x1b[2J" in out
    assert re.search(r"\n  \\x1b\[2J +yes ", out)  # the table's row


def test_diff_and_html_show_identifiers_and_paths_as_text(tmp_path, manifest):
    path, record = manifest
    record = json.loads(json.dumps(record))
    record["queries"][2]["qid"] = ESCAPES[0]
    record["build_info"]["version"] = ESCAPES[1]
    other = write_json(tmp_path / f"m{ESCAPES[1]}.json", record)
    code, out, _ = run("diff", other, path)
    assert code == 1 and printable(out)
    assert rf"A: {tmp_path}/m\x1b[2J.json: tfidf-native \x1b[2J, build " in out
    assert r"only in A: \x1b]0;PWNED\x07; only in B: q3" in out
    code, out, err = run("diff", tmp_path / f"no{ESCAPES[0]}.json", path)
    assert (code, out) == (2, "") and printable(err)
    assert err == rf"error: cannot read {tmp_path}/no\x1b]0;PWNED\x07.json: " \
                  "No such file or directory\n"
    code, out, _ = run("html", path, "--out", tmp_path / f"p{ESCAPES[1]}.html")
    assert (code, out) == (0, rf"page written to {tmp_path}/p\x1b[2J.html" + "\n")


def test_tables_on_a_narrow_terminal_are_whole_and_show_markup_as_text(
        tmp_path, corpus, monkeypatch):
    """rich measures a table no wider than the terminal, and cuts its cells
    to that width unless the console is widened to the table's own; and it
    reads [...] in a cell as markup unless told not to."""
    monkeypatch.setenv("COLUMNS", "64")
    qids = ["[/]", "[bold]x", ":smile:", "a-long-query-identifier-0001"]
    (tmp_path / "a.run").write_text("".join(f"{q} Q0 d{i} 1 0.{i + 1} t\n{q} Q0 e 2 0.05 t\n"
                                            for i, q in enumerate(qids)))
    (tmp_path / "b.run").write_text("".join(f"{q} Q0 e 1 0.5 t\n" for q in qids))
    out = Terminal()
    with contextlib.redirect_stdout(out):
        assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run")]) == 0
        assert main(["report", "--jobs", "1", "--corpus", str(corpus), "--query", "apple"]) == 0
    text = re.sub(r"\x1b\[[0-9;]*m", "", out.getvalue())  # (rich's colours)
    assert "…" not in text
    rows = [line.split() for line in text.splitlines()]
    assert [row[:2] for row in rows if row[:1] and row[0] in qids] == [[q, "yes"] for q in qids]
    assert "margin B" in text and "tie at cut-off" in text
    runs = [row for row in rows if row[:1] and row[0].count("/") == 1 and row[0][0].isalpha()]
    assert len(runs) == 8 and all(len(row) == 7 for row in runs), runs


# ---- run files ----------------------------------------------------------------------------


def test_compare_reads_a_byte_order_mark_as_no_part_of_the_first_qid(tmp_path):
    (tmp_path / "a.run").write_bytes("\ufeff1 Q0 d1 1 0.9 t\n".encode())
    (tmp_path / "b.run").write_text("1 Q0 d1 1 0.9 t\n")
    code, out, _ = run("compare", tmp_path / "a.run", tmp_path / "b.run")
    assert code == 0
    assert "queries only in A: none; only in B: none" in out
    assert "queries compared: 1" in out and "sets differ: 0" in out


def test_the_summary_counts_a_top_k_that_ends_short_as_differing(tmp_path):
    """A has one line, B two with A's first: the sets differ, and fks is 0
    (no pair is out of order), yet the top k differ in set."""
    (tmp_path / "a.run").write_text("1 Q0 a 1 3.0 t\n")
    (tmp_path / "b.run").write_text("1 Q0 a 1 3.0 u\n1 Q0 b 2 2.0 u\n")
    code, out, _ = run("compare", tmp_path / "a.run", tmp_path / "b.run", "--json",
                       tmp_path / "c.json")
    assert code == 0
    assert "whose top 10 sets differ: 1; whose top 10 differ in set or order: 1" in out
    result = json.loads((tmp_path / "c.json").read_text())
    assert result["queries"][0]["comparison"]["fks"] == 0.0
    assert result["summary"]["queries_with_different_order"] == 1


def test_a_rank_of_any_length_is_counted_not_refused(tmp_path):
    (tmp_path / "a.run").write_text(f"1 Q0 a {'0' * 5000}1 0.9 t\n1 Q0 b {'9' * 5000} 0.5 t\n"
                                    f"1 Q0 c +{'0' * 5000}3 0.1 t\n")
    code, _, err = run("compare", tmp_path / "a.run", tmp_path / "a.run", "--json",
                       tmp_path / "c.json")
    assert code == 0, err
    # ranks 1, a number beyond any place, and 3: only the second disagrees
    assert json.loads((tmp_path / "c.json").read_text())["a"]["rank_disagreements"] == 1


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs more address space")
def test_a_file_without_line_breaks_is_not_a_run_file(tmp_path):
    """/dev/zero is read a line at a time, and a line holds at most 1 MiB (a
    limit on the address space keeps a regression from taking the machine's
    memory)."""
    good = tmp_path / "b.run"
    good.write_text("1 Q0 d1 1 0.9 t\n")

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    for path in ("/dev/zero", tmp_path / "binary.run"):
        (tmp_path / "binary.run").write_bytes(b"1 Q0 d1 1 0.9 t\n" + bytes(3 << 20))
        result = subprocess.run([sys.executable, "-m", "tfidf_native", "compare", str(path),
                                 str(good), "--skip-bad-lines"], capture_output=True, text=True,
                                timeout=120, preexec_fn=limited)
        line = 1 if path == "/dev/zero" else 2
        assert (result.returncode, result.stderr) == (
            1, f"error: {path}:{line}: a line longer than 1048576 bytes; a run file has one line "
               "of six columns per retrieved document (qid Q0 docno rank score tag)\n")


def test_compare_out_of_memory_names_its_step(tmp_path, monkeypatch):
    def bad_alloc(data):
        raise MemoryError

    (tmp_path / "a.run").write_text("1 Q0 d1 1 0.9 t\n")
    monkeypatch.setattr(trec, "_parse", bad_alloc)
    assert run("compare", tmp_path / "a.run", tmp_path / "a.run") == (
        1, "", "error: out of memory while reading the run files; try smaller run files "
               "(compare holds every line of both)\n")


# ---- integer options ------------------------------------------------------------------------


@pytest.mark.parametrize("args, message", [
    (["compare", "a.run", "b.run", "--k", "５"], "argument --k: not an integer: '５'"),
    (["report", "--k", "５"], "argument --k: not an integer: '５'"),
    (["report", "--jobs", "٣"], "argument --jobs: not an integer: '٣'"),
    (["report", "--runs", "r", "--depth", "1_0"], "argument --depth: not an integer: '1_0'"),
    (["report", "--k", "9" * 5000], "argument --k: must be between 1 and 2147483647"),
    (["fit", "c.jsonl", "--out", "f", "--jobs", "𝟒"], "argument --jobs: not an integer: '𝟒'"),
    (["report", "--tau", "０.５"], "argument --tau: not a number: '０.５'"),
])
def test_numbers_in_other_scripts_are_refused(monkeypatch, tmp_path, args, message):
    monkeypatch.chdir(tmp_path)  # (where a command that ran anyway would write)
    code, out, err = run(*args)
    assert (code, out) == (2, "") and message in err, err
