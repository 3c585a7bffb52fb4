"""The report command end to end: default corpus, user corpora, manifest, errors."""

import json
import subprocess
import sys

import pytest

import _tfidf_native as native
from tfidf_native.__main__ import main


def run_cli(capsys, *args):
    code = main(["report", *args])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


@pytest.fixture(scope="module")
def default_manifest(tmp_path_factory):
    path = tmp_path_factory.mktemp("report") / "run.json"
    assert main(["report", "--quiet", "--json", str(path)]) == 0
    return json.loads(path.read_text())


def test_default_corpus_manifest(default_manifest):
    m = default_manifest
    assert list(m) == ["tool", "build_info", "fp_selftest", "arguments", "corpus",
                       "reference_run", "queries", "summary"]
    assert m["build_info"] == native.build_info()
    assert m["fp_selftest"]["flags"] == 0 and m["fp_selftest"]["message"] == "ok"
    assert m["corpus"]["documents"] > 50 and m["arguments"]["k"] == 10
    assert len(m["queries"]) == 10 and m["summary"]["queries"] == 10
    for q in m["queries"]:
        assert q["known_terms"] > 0
        assert len(q["top_k"]) == 10
        assert len(q["runs"]) == 8
        for run in q["runs"].values():
            assert set(run["comparison"]) == {"k", "sets_differ", "fks", "kendall_intersection",
                                              "intersection_size", "jaccard", "swapped"}
        # the reference run agrees with itself in every figure
        ref = q["runs"]["exact/taat"]
        assert ref["docs_with_other_bits"] == 0 and ref["comparison"]["fks"] == 0.0
        scores = [e["score"] for e in q["top_k"]]
        assert scores == sorted(scores, reverse=True)
        assert q["boundary_margin"]["value"] == pytest.approx(scores[9] - q["sorted_head"][10])


def test_manifest_figures_match_the_module(default_manifest):
    q = default_manifest["queries"][0]
    head = q["sorted_head"]
    import numpy as np
    chains = native.tie_chains(np.array(head), default_manifest["arguments"]["tau"])
    assert q["tie_chains"] == chains.reshape(-1, 2).tolist()


def test_parallel_run_gives_the_same_figures(tmp_path, default_manifest):
    path = tmp_path / "parallel.json"
    assert main(["report", "--quiet", "--jobs", "2", "--json", str(path)]) == 0
    parallel = json.loads(path.read_text())
    assert parallel["queries"] == default_manifest["queries"]
    assert parallel["summary"] == default_manifest["summary"]


@pytest.fixture
def folder_corpus(tmp_path):
    docs = tmp_path / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "a.txt").write_text("apple banana apple cherry")
    (docs / "b.md").write_text("banana cherry durian")
    (docs / "sub" / "c.txt").write_text("apple durian elderberry fig")
    (docs / "ignored.csv").write_text("apple apple apple")
    return docs


def test_folder_corpus_with_plot(capsys, folder_corpus, tmp_path):
    plot = tmp_path / "plot.png"
    code, out, _ = run_cli(capsys, "--corpus", str(folder_corpus), "--query", "apple",
                           "--query", "zebra", "--k", "2", "--plot", str(plot))
    assert code == 0
    assert "3 documents" in out
    assert "no known terms" in out
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_corpus_smaller_than_k(capsys, tmp_path):
    (tmp_path / "only.txt").write_text("alpha beta gamma")
    code, out, _ = run_cli(capsys, "--corpus", str(tmp_path), "--query", "alpha")
    assert code == 0
    assert "boundary margin at k=10: undefined" in out
    assert "documents within tau of rank 1: positions [0, 1)" in out


def test_jsonl_corpus_and_queries_file(capsys, tmp_path):
    corpus = tmp_path / "c.jsonl"
    corpus.write_text('{"id": "x", "body": "red green"}\n\n{"body": "green blue"}\n')
    queries = tmp_path / "q.txt"
    queries.write_text("green\n\nblue red\n")
    code, out, _ = run_cli(capsys, "--corpus", str(corpus), "--text-field", "body",
                           "--queries", str(queries), "--k", "5")
    assert code == 0
    assert "query: 'green'" in out and "query: 'blue red'" in out


@pytest.mark.parametrize("args, message", [
    (["--corpus", "/nonexistent/corpus"], "corpus not found"),
    (["--corpus", "{empty}"], "holds no documents"),
    (["--corpus", "{stopwords}"], "cannot fit TF-IDF"),
    (["--corpus", "{badjson}"], "not valid JSON"),
    (["--corpus", "{nofield}"], "no string field 'text'"),
    (["--corpus", "{latin1}"], "not UTF-8 text"),
    (["--queries", "{folder}"], "cannot read"),
    (["--plot-query", "11"], "beyond the 10 queries"),
    (["--query", "zebra", "--plot", "{png}"], "no known terms; nothing to plot"),
    (["--json", "{folder}"], "cannot write"),
])
def test_bad_input_exits_with_a_message(capsys, tmp_path, args, message):
    (tmp_path / "empty").mkdir()
    (tmp_path / "stop").mkdir()
    (tmp_path / "stop" / "a.txt").write_text("a ! ?")
    (tmp_path / "bad.jsonl").write_text("{not json\n")
    (tmp_path / "nofield.jsonl").write_text('{"title": "x"}\n')
    (tmp_path / "latin1.txt").write_bytes("caf\xe9".encode("latin-1"))
    places = {"empty": tmp_path / "empty", "stopwords": tmp_path / "stop",
              "badjson": tmp_path / "bad.jsonl", "nofield": tmp_path / "nofield.jsonl",
              "latin1": tmp_path / "latin1.txt", "folder": tmp_path, "png": tmp_path / "x.png"}
    if "{latin1}" in args:
        # a folder corpus holding the file
        (tmp_path / "latin").mkdir()
        (tmp_path / "latin" / "a.txt").write_bytes("caf\xe9".encode("latin-1"))
        places["latin1"] = tmp_path / "latin"
    args = [a.format(**places) for a in args]
    code, out, err = run_cli(capsys, *args)
    assert code == 1
    assert err.startswith("error: ") and message in err
    assert "Traceback" not in err


@pytest.mark.parametrize("args, message", [
    (["--k", "0"], "must be between 1 and 2147483647"),
    (["--k", "ten"], "not an integer"),
    (["--tau", "-1"], "must be a finite number >= 0"),
    (["--tau", "nan"], "must be a finite number >= 0"),
    (["--tau", "inf"], "must be a finite number >= 0"),
    (["--jobs", "0"], "must be between 1 and 2147483647"),
    (["--priority", "length,colour"], "unknown attribute 'colour'"),
    (["--priority", "length,name,terms,length,name"], "at most four attributes"),
])
def test_invalid_numbers_are_refused(capsys, args, message):
    with pytest.raises(SystemExit) as exit_info:
        main(["report", *args])
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


def test_console_entry_point_runs_without_traceback(tmp_path):
    result = subprocess.run([sys.executable, "-m", "tfidf_native", "report", "--corpus",
                             str(tmp_path / "missing")], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.startswith("error: corpus not found")
