"""The field's formats: queries with identifiers, TREC run files out of the
report, `compare` of two run files, `diff` of two run manifests."""

import dataclasses
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import _tfidf_native as native
from tfidf_native.evaluation import core as evaluate
from tfidf_native.evaluation.runs import RUN_NAMES
from tfidf_native.formats import trec
from tfidf_native.outputs import run_files
from tfidf_native.__main__ import main
from tfidf_native.corpus.queries import load_identified_queries
from tfidf_native.errors import ReportError
from tfidf_native.corpus.fitting import fit_model
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.local import Evaluator, evaluate_each
from tfidf_native.evaluation.queries import prepare_queries
from tfidf_native.evaluation.results import EvaluatedQuery, Ranking
from tfidf_native.evaluation.results import record as as_record
from support import assert_same_bits, unsanitized_environment


def cli(capsys, *args):
    code = main(list(args))
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


# ---- queries with identifiers ------------------------------------------------------------


@pytest.mark.parametrize("text, expected", [
    ("apple pie\n\nbanana\n", [("1", "apple pie"), ("2", "banana")]),
    ("q7\tapple pie\r\n\n301\t banana split \n", [("q7", "apple pie"), ("301", "banana split")]),
    ("a\tthe text\tholds a tab\n", [("a", "the text\tholds a tab")]),
    # plain lines keep their meaning: a tab later in the file is part of the text
    ("apple\nbanana\tsplit\n", [("1", "apple"), ("2", "banana\tsplit")]),
])
def test_query_files(tmp_path, text, expected):
    path = write(tmp_path / "q", text)
    assert [tuple(q) for q in load_identified_queries([], path)] == expected


def test_queries_from_options_come_first_and_are_numbered(tmp_path):
    path = write(tmp_path / "q.tsv", "q1\tbanana\n")
    assert [tuple(q) for q in load_identified_queries(["apple"], path)] == [
        ("1", "apple"), ("q1", "banana")]
    assert [q.qid for q in load_identified_queries([], None)] == [str(i) for i in range(1, 11)]


@pytest.mark.parametrize("text, message", [
    ("q1\tapple\nbanana\n", "q, line 2: no tab; a file whose first query is qid<TAB>text"),
    ("q1\tapple\n\tbanana\n", "q, line 2: no query identifier before the tab"),
    ("q 1\tapple\n", "q, line 1: the query identifier 'q 1' holds white space"),
    ("q1\tapple\nq2\t  \n", "q, line 2: query q2 has no text"),
    ("q1\tapple\nq1\tbanana\n", "query identifier q1 is given twice (q, line 1 and q, line 2)"),
    ("1\tapple\n", "query identifier 1 is given twice (--query and q, line 1)"),
    ("\n\n", "q holds no queries"),
])
def test_bad_query_files(tmp_path, text, message):
    path = write(tmp_path / "q", text)
    with pytest.raises(ReportError) as err:
        load_identified_queries(["pear"] if "--query" in message else [], path)
    assert str(err.value).replace(str(tmp_path) + os.sep, "").startswith(message)


# ---- a small corpus whose rankings are known --------------------------------------------


def make_fruit(folder):
    """Seven documents; for the query "apple" the cosine order is a, b, c
    (a holds apple alone), then d to g score 0; for "kiwi" e, f and g tie
    exactly (f is e's text twice, so its normalised vector is e's)."""
    folder.mkdir()
    for name, text in {"a": "apple", "b": "apple banana", "c": "apple banana cherry",
                       "d": "banana", "e": "kiwi lime", "f": "lime kiwi kiwi lime",
                       "g": "kiwi lime"}.items():
        (folder / f"{name}.txt").write_text(text)
    return folder


@pytest.fixture
def fruit(tmp_path):
    return make_fruit(tmp_path / "fruit")


def read_lines(path):
    return [line.split(" ") for line in path.read_text().splitlines()]


def test_run_files_of_the_report(capsys, tmp_path, fruit):
    queries = write(tmp_path / "q.tsv", "Q-1\tapple\nQ-2\tzebra\nQ-3\tkiwi\n")
    runs = tmp_path / "new" / "runs"  # made, with its parent
    manifest = tmp_path / "m.json"
    code, out, _ = cli(capsys, "report", "--corpus", str(fruit), "--queries", queries, "--k", "2",
                       "--runs", str(runs), "--depth", "5", "--json", str(manifest), "--jobs", "1")
    assert code == 0, out
    assert "query Q-1: 'apple'" in out and "query Q-2: 'zebra'" in out
    assert "run files written to" in out
    record = json.loads(manifest.read_text())
    assert [q["qid"] for q in record["queries"]] == ["Q-1", "Q-2", "Q-3"]
    assert list(record["queries"][0])[:2] == ["qid", "query"]
    assert record["arguments"]["runs"] == str(runs) and record["arguments"]["depth"] == 5
    assert sorted(os.listdir(runs)) == sorted(f"{p}-{a}.run" for p in native.REDUCTION
                                              for a in native.ALGORITHM)
    for name in os.listdir(runs):
        tag = name.removesuffix(".run")
        lines = read_lines(runs / name)
        # the query without known terms has no lines; the others D each
        assert [line[0] for line in lines] == ["Q-1"] * 5 + ["Q-3"] * 5
        assert all(len(line) == 6 and line[1] == "Q0" and line[5] == tag for line in lines)
        assert [line[3] for line in lines] == ["1", "2", "3", "4", "5"] * 2
        assert [line[2] for line in lines[:4]] == ["a.txt", "b.txt", "c.txt", "d.txt"]
        assert float(lines[0][4]) == 1.0 and float(lines[3][4]) == 0.0
        # the top k of each run is the manifest's
        for query in (record["queries"][0], record["queries"][2]):
            run = query["runs"][tag.replace("-", "/")]
            docs = [line[2] for line in lines if line[0] == query["qid"]][:2]
            assert docs == [sorted(os.listdir(fruit))[d] for d in run["top_k"]]
    # the tie of e and g (same text) is broken by the ranker's key, f
    # (longer) after them: length first, then the name
    assert [line[2] for line in read_lines(runs / "exact-taat.run")[5:8]] == [
        "e.txt", "g.txt", "f.txt"]


def evaluated(qid, rankings):
    """A query result that holds nothing but its rankings (what the run files write)."""
    blank = {f.name: None for f in dataclasses.fields(EvaluatedQuery)}
    return EvaluatedQuery(**{**blank, "qid": qid, "query": "text", "known_terms": 1,
                             "rankings": rankings})


def test_run_lines_read_back_bit_for_bit(tmp_path):
    scores = np.array([0.1 + 0.2, 1 / 3, 1e-300, 2.2250738585072014e-308, 5e-324, -0.0,
                       1.7976931348623157e308, -2.5e-17])
    names = [f"doc-{i}" for i in range(scores.size)]
    with run_files.RunFilesSink(str(tmp_path / "runs"), names, scores.size) as sink:
        sink.add(evaluated("q9", {"exact/taat": Ranking(np.arange(scores.size, dtype=np.int32),
                                                        scores)}))
        sink.finish(None)
    run = trec.read_run(str(tmp_path / "runs" / "exact-taat.run"))
    assert [line.name for line in run.queries["q9"]] == names
    assert_same_bits([line.score for line in run.queries["q9"]], scores)
    assert (tmp_path / "runs" / "naive-taat.run").read_text() == ""


def test_depth_defaults_to_every_document_of_a_small_corpus(capsys, tmp_path, fruit):
    code, _, _ = cli(capsys, "report", "--corpus", str(fruit), "--query", "apple", "--quiet",
                     "--runs", str(tmp_path / "runs"))
    assert code == 0
    lines = read_lines(tmp_path / "runs" / "exact-taat.run")
    assert len(lines) == 7 and lines[0][0] == "1"


# ir-measures, in a process of its own outside the sanitizers (its
# pytrec_eval frees with free() what it allocated with new[]).
CLIENT = """
import json, sys
import ir_measures
run = list(ir_measures.read_trec_run(sys.argv[1]))
qrels = list(ir_measures.read_trec_qrels(sys.argv[2]))
figures = ir_measures.calc_aggregate(map(ir_measures.parse_measure, sys.argv[3:]), qrels, run)
print(json.dumps({"documents": [d.doc_id for d in run],
                  "figures": {str(m): v for m, v in figures.items()}}))
"""


def client_measures(run, qrels, *measures):
    done = subprocess.run([sys.executable, "-c", CLIENT, run, qrels, *measures],
                          env=unsanitized_environment(),
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def test_a_real_client_reads_the_run_files(capsys, tmp_path, fruit):
    """ir-measures (trec_eval's measures) on a run file of the report, with
    relevant documents b and d for the query "apple", ranked 2nd and 4th:
    P@2 = 1/2, RR = 1/2, AP = (1/2 + 2/4) / 2 = 1/2 and P@4 = 2/4."""
    qrels = write(tmp_path / "qrels", "apple-q 0 b.txt 1\napple-q 0 d.txt 1\napple-q 0 a.txt 0\n")
    queries = write(tmp_path / "q.tsv", "apple-q\tapple\n")
    code, _, _ = cli(capsys, "report", "--corpus", str(fruit), "--queries", queries, "--quiet",
                     "--runs", str(tmp_path / "runs"), "--depth", "4")
    assert code == 0
    got = client_measures(str(tmp_path / "runs" / "exact-taat.run"), qrels,
                          "P@2", "P@4", "RR", "AP")
    assert got["documents"] == ["a.txt", "b.txt", "c.txt", "d.txt"]
    assert got["figures"] == {"P@2": 0.5, "P@4": 0.5, "RR": 0.5, "AP": 0.5}


@pytest.fixture(scope="module")
def mirrored():
    """A corpus full of exact ties, whose policies differ in the last bits."""
    from test_report import mirrored_corpus, mirrored_queries
    model, transform = fit_model(mirrored_corpus(11, pairs=200), ["length", "terms"])
    texts = mirrored_queries(5, count=8)
    return model, prepare_queries(transform, [(str(i), text) for i, text in
                                              enumerate(texts, start=1)])


@pytest.mark.parametrize("share", [evaluate.CANDIDATE_SHARE, 1.0, 0.0])
@pytest.mark.parametrize("depth", [1, 7, 60, 1000])
def test_run_rankings_are_the_full_rankings(monkeypatch, mirrored, depth, share):
    """Each run's ranking to the depth is the first D of the ranker's full
    ranking of that run's scores, its scores bit for bit, whether ranked
    among candidates (share 1.0: always) or not (0.0); the evaluation's
    figures are those without rankings."""
    monkeypatch.setattr(evaluate, "CANDIDATE_SHARE", share)
    model, queries = mirrored
    evaluator = Evaluator(model, Settings(10, 1e-9, depth))
    plain = Evaluator(model, Settings(10, 1e-9))
    tied = 0
    for query in queries:
        result = evaluator.evaluate(query)
        assert json.dumps(as_record(result)) == json.dumps(as_record(plain.evaluate(query)))
        if query.indices.size == 0:
            assert not isinstance(result, EvaluatedQuery)
            continue
        assert list(result.rankings) == list(RUN_NAMES)
        for run, ranking in result.rankings.items():
            docs, scores = ranking.docs, ranking.scores
            policy, algorithm = run.split("/")
            s = evaluator.scorer.indexes[policy].score(query.indices, query.values,
                                                       native.ALGORITHM[algorithm])
            full = evaluator.scorer.ranker.rank(s)
            assert docs.tolist() == full[:min(depth, model.n_docs)].tolist()
            assert_same_bits(scores, s[docs], run)
            tied += bool(np.any(scores[1:] == scores[:-1]))
    assert tied or depth == 1  # ties did occur within the depth


def test_run_lines_arrive_in_query_order_whatever_the_workers(mirrored):
    model, queries = mirrored
    seen = {}
    evaluator = Evaluator(model, Settings(5, 0.0, 3))
    for workers in (1, 2):
        seen[workers] = [(result.qid, {k: (r.docs.tolist(), r.scores.tolist())
                                       for k, r in getattr(result, "rankings", {}).items()})
                         for result in evaluate_each(evaluator, queries, workers)]
    assert [qid for qid, _ in seen[1]] == [str(i) for i in range(1, len(queries) + 1)]
    assert seen[1] == seen[2]


@pytest.mark.parametrize("setup, args, message", [
    ("file", ["--runs", "{tmp}/taken"], "cannot write run files to {tmp}/taken: not a folder"),
    ("none", ["--depth", "5"], "--depth shapes the runs' rankings, which run files (--runs DIR) "
     "or judgements (--qrels FILE) use: give one"),
    ("folder", ["--runs", "{tmp}/runs", "--json", "{tmp}/runs/exact-taat.run"],
     "--runs (exact-taat) {tmp}/runs/exact-taat.run is also the file of --json"),
    ("folder", ["--runs", "{tmp}/runs", "--queries", "{tmp}/runs/naive-daat.run"],
     "--runs (naive-daat) {tmp}/runs/naive-daat.run is one of the run's inputs"),
    ("spaces", ["--runs", "{tmp}/runs"], "the document name 'a b.txt' cannot be a run file's"),
    ("jsonl", ["--runs", "{tmp}/runs"], "the document name 'line 1' cannot be a run file's"),
    ("twice", ["--runs", "{tmp}/runs"], "the document name 'x' occurs twice in the corpus"),
])
def test_bad_run_folders_and_names(capsys, tmp_path, fruit, setup, args, message):
    corpus = str(fruit)
    (tmp_path / "taken").write_text("")
    if setup == "folder":
        (tmp_path / "runs").mkdir()
        write(tmp_path / "runs" / "naive-daat.run", "apple\n")
    elif setup == "spaces":
        (fruit / "a b.txt").write_text("apple")
    elif setup in ("jsonl", "twice"):
        corpus = write(tmp_path / "c.jsonl", '{"text": "apple"}\n' if setup == "jsonl" else
                       '{"id": "x", "text": "apple"}\n{"id": "x", "text": "pear"}\n')
    code, out, err = cli(capsys, "report", "--corpus", corpus, "--query", "apple", "--quiet",
                         *(a.format(tmp=tmp_path) for a in args))
    assert code == 1 and out == ""
    # (a repeated id is also noted when the corpus is read)
    assert err.splitlines()[-1].startswith("error: " + message.format(tmp=tmp_path)), err
    assert not list(tmp_path.glob("runs/*exact-taat*"))


def test_a_failed_run_leaves_the_previous_run_files(capsys, monkeypatch, tmp_path, fruit):
    runs = tmp_path / "runs"
    args = ["report", "--corpus", str(fruit), "--query", "apple", "--query", "kiwi", "--quiet",
            "--runs", str(runs), "--jobs", "1"]
    assert cli(capsys, *args)[0] == 0
    before = {name: (runs / name).read_bytes() for name in os.listdir(runs)}

    def fail(self, result):
        raise ReportError("stopped")
    monkeypatch.setattr(run_files.RunFilesSink, "add", fail)
    assert cli(capsys, *args)[0] == 1
    assert {name: (runs / name).read_bytes() for name in os.listdir(runs)} == before


# ---- compare ---------------------------------------------------------------------------


def compare(capsys, tmp_path, a, b, *options):
    json_path = tmp_path / "cmp.json"
    code, out, err = cli(capsys, "compare", write(tmp_path / "a.run", a),
                         write(tmp_path / "b.run", b), "--json", str(json_path), *options)
    return code, out, err, json.loads(json_path.read_text()) if code == 0 else None


def test_compare_reads_what_trec_eval_reads(capsys, tmp_path):
    # any line order, tabs and several spaces, exponent notation, ranks that
    # disagree, and an exact tie that trec_eval breaks by name (descending)
    a = ("1\tQ0\td3  3 2.5E-1\trunA\n"
         "1 Q0 d1 1 1e0 runA\n"
         "1   Q0   d2   2   5e-1   runA\n"
         "1 Q0 d9 4 2.5e-01 runA\n"   # ties with d3: d9 first
         "\n"
         "2 Q0 d1 0 0.75 runA\n"
         "2 Q0 d2 1 -1.5e-3 runA\n"
         "only-a Q0 d1 1 1 runA\n")
    b = ("1 Q0 d2 1 0.9 runB\n1 Q0 d1 2 0.8 runB\n1 Q0 d7 3 0.1 runB\n"
         "2 Q0 d1 1 1.0 runB\n2 Q0 d2 2 +0.5 runB\nonly-b Q0 d5 1 1 runB\n")
    code, out, _, result = compare(capsys, tmp_path, a, b, "--k", "3", "--tau", "0")
    assert code == 0
    assert "queries only in A: 1: only-a; only in B: 1: only-b" in out
    assert result["only_in_a"] == ["only-a"] and result["only_in_b"] == ["only-b"]
    # in A, query 1 reads d1 d2 d9 d3: d9 and d3 break their tie by name, so
    # d3 (rank 3 in the file) and d9 (rank 4) disagree; query 2 counts from 0
    assert result["a"]["rank_disagreements"] == 2 and result["b"]["rank_disagreements"] == 0
    assert result["a"]["tags"] == ["runA"] and result["a"]["lines"] == 7
    ids = {"d1": 0, "d2": 1, "d9": 2, "d7": 3}
    expected = native.compare_top_k(np.array([ids[d] for d in ("d1", "d2", "d9")], np.int32),
                                    np.array([ids[d] for d in ("d2", "d1", "d7")], np.int32), 3)
    q1 = result["queries"][0]
    assert q1["qid"] == "1"
    assert tuple(q1["comparison"].values()) == expected
    assert q1["a"]["boundary_margin"] == {"value": 0.0, "defined": True, "k_effective": 3}
    assert q1["a"]["tie_at_cutoff"] and not q1["b"]["tie_at_cutoff"]
    assert q1["a"]["boundary_in_tie"] and q1["a"]["tie_chains"] == [[0, 1], [1, 2], [2, 4]]
    assert q1["b"]["boundary_margin"]["defined"] is False
    assert result["summary"]["queries_with_tie_at_cutoff"] == {"a": 1, "b": 0}
    assert "trec_eval" in out


def test_compare_of_report_runs(capsys, tmp_path, fruit):
    runs = tmp_path / "runs"
    assert cli(capsys, "report", "--corpus", str(fruit), "--query", "apple", "--query", "kiwi",
               "--quiet", "--runs", str(runs))[0] == 0
    code, out, _ = cli(capsys, "compare", str(runs / "exact-taat.run"),
                       str(runs / "naive-daat.run"), "--k", "2")
    assert code == 0
    assert "queries compared: 2" in out and "sets differ: 0" in out
    # the report breaks exact ties by length, then name (e g f for "kiwi";
    # the documents scoring 0 come last); trec_eval by name, descending
    # (g f e): 6 of the 7 ranks of "kiwi" and 4 of "apple" disagree, and the
    # cut-off at 2 splits the tie of e, f and g
    assert "(tag exact-taat): 2 queries, 14 lines; 10 ranks disagree" in out
    assert "equal scores at ranks 2 and 3, where trec_eval's top 2 depends on document " \
           "names: A 1, B 1" in out


BAD_LINES = [
    ("1 Q0 d1 1 0.5\n", "expected 6 columns (qid Q0 docno rank score tag), found 5"),
    ("1 Q0 d1 1 0.5 t extra\n", "expected 6 columns (qid Q0 docno rank score tag), found 7"),
    ("1 Q0 d1 1 high t\n", "the score 'high' is not a number"),
    ("1 Q0 d1 1 1_000 t\n", "the score '1_000' is not a number"),
    ("1 Q0 d1 1 0x1p-2 t\n", "the score '0x1p-2' is not a number"),
    ("1 Q0 d1 1 nan t\n", "the score nan is NaN; a run's scores must be finite"),
    ("1 Q0 d1 1 -Infinity t\n", "the score -Infinity is infinite; a run's scores must be finite"),
    ("1 Q0 d1 1 1e999 t\n", "the score 1e999 is beyond the range of a float64"),
    ("1 Q0 d1 1 0.5 t\n1 Q0 d1 2 0.4 t\n",
     "document d1 appears twice in query 1 (first on line 2)"),
    (b"1 Q0 d\xff 1 0.5 t\n", "not UTF-8 text"),
]


@pytest.mark.parametrize("bad, message", BAD_LINES)
def test_malformed_lines(capsys, tmp_path, bad, message):
    good = "1 Q0 d0 1 0.9 t\n"
    path = tmp_path / "bad.run"
    if isinstance(bad, bytes):
        path.write_bytes(good.encode() + bad)
    else:
        path.write_text(good + bad)
    line = 2 + bad.count("\n") - 1 if isinstance(bad, str) else 2
    other = write(tmp_path / "good.run", good)
    code, out, err = cli(capsys, "compare", str(path), other)
    assert (code, out) == (1, "")
    assert err == f"error: {path}:{line}: {message}\n"
    code, out, _ = cli(capsys, "compare", str(path), other, "--skip-bad-lines")
    assert code == 0
    assert f"1 bad line skipped, the first at line {line}: {message}" in out


def test_compare_refuses_what_it_cannot_read(capsys, tmp_path):
    code, _, err = cli(capsys, "compare", str(tmp_path / "missing.run"), str(tmp_path / "x"))
    assert code == 1 and err.startswith(f"error: cannot read {tmp_path / 'missing.run'}")
    good = write(tmp_path / "a.run", "1 Q0 d 1 1 t\n")
    code, _, err = cli(capsys, "compare", good, good, "--json", good)
    assert code == 1 and "is one of the run's inputs" in err


def test_compare_help_names_the_order(capsys):
    with pytest.raises(SystemExit):
        main(["compare", "--help"])
    assert "score descending, ties by document name descending" in \
        " ".join(capsys.readouterr().out.split())


# ---- diff ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def manifests(tmp_path_factory):
    """Two runs of one report (in one process and in two), and one with
    another --priority, which reorders the exact tie of e, f and g."""
    folder = tmp_path_factory.mktemp("diff")
    args = ["report", "--corpus", str(make_fruit(folder / "fruit")), "--query", "apple",
            "--query", "kiwi", "--k", "2", "--quiet"]
    paths = {}
    for name, extra in (("one", ["--jobs", "1"]), ("two", ["--jobs", "2"]),
                        ("by-name", ["--jobs", "1", "--priority", "name"])):
        paths[name] = folder / f"{name}.json"
        assert main([*args, *extra, "--json", str(paths[name])]) == 0
    return paths


def test_diff_of_two_runs_of_one_report(capsys, manifests):
    code, out, _ = cli(capsys, "diff", str(manifests["one"]), str(manifests["two"]))
    assert code == 0
    assert "build_info: same" in out and "floating-point self-test: same" in out
    assert "corpus: same" in out
    # (no figure depends on the workers or where the outputs go)
    assert "arguments: same\noutputs and workers: differ\n  jobs: 1 != 2\n  json: " in out
    assert out.splitlines()[-1] == "same figures: 2 queries, every figure bit for bit"


def test_diff_names_what_another_priority_changed(capsys, manifests):
    code, out, _ = cli(capsys, "diff", str(manifests["one"]), str(manifests["by-name"]))
    assert code == 1
    assert "  priority: ['length'] != ['name']" in out
    rows = {line.split()[0]: line.split()[-7:] for line in out.splitlines()
            if line.startswith("  1 ") or line.startswith("  2 ")}
    assert rows["1"] == ["same"] * 7
    assert rows["2"] == ["differ", "same", "same", "same", "differ", "same", "same"]
    assert out.splitlines()[-1] == \
        "different figures: top k of 1 query (2); runs of 1 query (2)"


def edited(path, change):
    """A copy of a manifest, changed."""
    record = json.loads(path.read_text())
    change(record)
    copy = path.with_name("edited.json")
    copy.write_text(json.dumps(record))
    return str(copy)


def next_float(x):
    return struct.unpack("<d", struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", x))[0]
                                           + 1))[0]


@pytest.mark.parametrize("change, verdict", [
    (lambda m: m["queries"][0]["top_k"][0].update(score=next_float(
        m["queries"][0]["top_k"][0]["score"])), "scores of 1 query (1)"),
    (lambda m: m["queries"][1]["boundary_margin"].update(value=-0.0)
     if m["queries"][1]["boundary_margin"]["value"] == 0.0 else None,
     "margins of 1 query (2)"),
    (lambda m: m["queries"][1]["tie_cliques"].append([3, 4]), "ties of 1 query (2)"),
    (lambda m: m["queries"].pop(), "queries in one manifest only (1)"),
    (lambda m: m["queries"][0].update(matching_documents=0), "other of 1 query (1)"),
])
def test_diff_compares_bits(capsys, manifests, change, verdict):
    other = edited(manifests["two"], change)
    code, out, _ = cli(capsys, "diff", str(manifests["one"]), other)
    assert code == 1
    assert out.splitlines()[-1].startswith("different figures: " + verdict), out


def test_diff_prints_build_differences_but_judges_figures(capsys, manifests):
    other = edited(manifests["two"], lambda m: (m["build_info"].update(compiler_ver="99.0"),
                                                m["fp_selftest"].update(repaired=True)))
    code, out, _ = cli(capsys, "diff", str(manifests["one"]), other)
    assert code == 0
    assert f"build_info: differ\n  compiler_ver: {native.build_info()['compiler_ver']!r} != " \
           "'99.0'\n" in out
    assert "floating-point self-test: differ\n  repaired: False != True" in out


@pytest.mark.parametrize("content, message", [
    (None, "cannot read"),
    ("{not json", "is not a run manifest (not JSON"),
    ('{"tool": "tfidf-native compare"}', "is not a run manifest of tfidf-native report"),
    ('[1, 2]', "is not a run manifest of tfidf-native report"),
    ('{"tool": "tfidf-native report", "queries": []}',
     "is not a whole run manifest of tfidf-native report: no build_info, fp_selftest"),
])
def test_diff_trouble_exits_2(capsys, tmp_path, manifests, content, message):
    path = tmp_path / "bad.json"
    if content is not None:
        path.write_text(content)
    code, out, err = cli(capsys, "diff", str(manifests["one"]), str(path))
    assert (code, out) == (2, "")
    assert err.startswith("error: ") and message in err


def test_older_manifests_match_queries_by_position(capsys, manifests):
    def drop_qids(m):
        for record in [*m["queries"], *m["summary"].values()]:
            if isinstance(record, dict):
                del record["qid"]
    code, out, _ = cli(capsys, "diff", edited(manifests["two"], drop_qids), str(manifests["one"]))
    assert code == 1 and out.splitlines()[-1] == "different figures: summary"
    code, out, _ = cli(capsys, "diff", str(manifests["two"]), str(manifests["two"]))
    assert code == 0
