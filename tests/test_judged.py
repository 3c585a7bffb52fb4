"""The report with relevance judgements (report --qrels, evaluate(qrels=...)): each run's
measures against two oracles. trec_eval's value is ir-measures' on the run files that the
same report writes; the ranked, expected, worst and best values are the plain definitions
over the ranker's order and over every order of each group of exactly tied documents, on a
corpus whose judged documents sit in ties that straddle k and the depth."""

from __future__ import annotations

import json
import math
import subprocess
import sys
import warnings

import pytest

import tfidf_native as tn
from tfidf_native.__main__ import main
from tfidf_native.evaluation.measures import parse_measures
from tfidf_native.evaluation.runs import RUN_NAMES
from tfidf_native.formats.trec import tag_of
from support import SANITIZED
from test_measures import reference, tie_orders

pytestmark = pytest.mark.trec_eval


DEPTH, K = 7, 3
MEASURES = ["nDCG@5", "nDCG", "AP", "AP@4", "RR", "P@3", "P@10", "R@7", "R@3"]
# Identical texts score the same under every policy: groups of exact ties. "apple" ranks
# x (2), y (3), then z (3), which the depth cuts; "cherry" ranks v, z (3), then the 7
# documents scoring zero, which the depth cuts too.
TEXTS = {"x": ("apple apple", 2), "y": ("apple banana", 3), "z": ("apple banana cherry", 3),
         "w": ("banana", 2), "v": ("cherry", 1), "u": ("date fig", 2)}
QRELS = """apple 0 x2 1
apple 0 y3 2
apple 0 z3 1
apple 0 w1 1
apple 0 ghost 1
cherry 0 z1 1
cherry 0 w2 2
cherry 0 x1 1
cherry 0 y2 0
cherry 0 u2 3
"""
# each judged query's grade of each document judged
GRADES = {}
for qid, _, docno, grade in map(str.split, QRELS.splitlines()):
    GRADES.setdefault(qid, {})[docno] = int(grade)
QUERIES = "apple\tapple\ncherry\tcherry\nbanana\tbanana\nnone\tquince\n"


@pytest.fixture(scope="module")
def judged(tmp_path_factory):
    folder = tmp_path_factory.mktemp("judged")
    with open(folder / "corpus.jsonl", "w", encoding="utf-8") as f:
        for prefix, (text, count) in TEXTS.items():
            for i in range(1, count + 1):
                f.write(json.dumps({"id": f"{prefix}{i}", "text": text}) + "\n")
    (folder / "qrels.txt").write_text(QRELS)
    (folder / "queries.tsv").write_text(QUERIES)
    return folder


def report_args(folder, *more):
    return ["report", "--corpus", str(folder / "corpus.jsonl"), "--queries",
            str(folder / "queries.tsv"), "--qrels", str(folder / "qrels.txt"), "--k", str(K),
            "--depth", str(DEPTH), "--measures", ",".join(MEASURES), "--quiet", *more]


@pytest.fixture(scope="module")
def manifest(judged):
    assert main(report_args(judged, "--json", str(judged / "run.json"), "--runs",
                            str(judged / "runs"), "--jobs", "1")) == 0
    return json.loads((judged / "run.json").read_text())


def full_rankings(folder):
    """Every run's ranking of every document, by query: (names, scores)."""
    report = tn.evaluate(str(folder / "corpus.jsonl"), tn.read_queries(str(folder /
                         "queries.tsv")), k=K, depth=1000, jobs=1)
    names = report.prepare().names
    return {r.qid: {run: ([names[d] for d in ranking.docs.tolist()], ranking.scores.tolist())
                    for run, ranking in r.rankings.items()}
            for r in report if isinstance(r, tn.EvaluatedQuery)}


def oracle(names, scores, grades, measure):
    """(ranked, expected, min, max) of a run's full ranking, cut at the depth."""
    judged = list(grades.values())
    ranked = [grades.get(name, 0) for name in names]

    def value(order):
        return reference(measure, order[:DEPTH], judged)

    values = [value(order) for order in tie_orders(ranked, scores)]
    return value(ranked), sum(values) / len(values), min(values), max(values)


def test_every_measure_is_its_definition_over_the_orders_of_ties(judged, manifest):
    full = full_rankings(judged)
    tie_dependent = 0
    for query in manifest["queries"]:
        if query["qid"] not in GRADES:
            assert "judged" not in query
            continue
        for run_name, run in query["runs"].items():
            names, scores = full[query["qid"]][run_name]
            for measure in parse_measures(MEASURES):
                got = run["measures"][measure.name]
                want = oracle(names, scores, GRADES[query["qid"]], measure)
                values = [got["ranked"], got["expected"], got["min"], got["max"]]
                if measure.kind == "nDCG":
                    assert values == pytest.approx(want, rel=1e-12), (query["qid"], measure)
                else:
                    assert values == [float(w) for w in want], (query["qid"], measure)
                tie_dependent += got["min"] < got["max"]
    assert tie_dependent  # the ties do change measures here


def ir_measures_of(run_file, qrels, measures):
    """ir-measures' values by query and measure, from the files as a user of trec_eval
    reads them."""
    ir_measures = pytest.importorskip("ir_measures")
    with warnings.catch_warnings():  # (its parser uses ast.Num, deprecated since 3.12)
        warnings.simplefilter("ignore", DeprecationWarning)
        parsed = [ir_measures.parse_measure(m) for m in measures]
    found = {}
    for m in ir_measures.iter_calc(parsed, ir_measures.read_trec_qrels(str(qrels)),
                                   ir_measures.read_trec_run(str(run_file))):
        found.setdefault(m.query_id, {})[str(m.measure)] = m.value
    return found


def test_trec_eval_values_are_ir_measures_values_on_the_run_files(judged, manifest):
    """(RR@k aside: ir-measures computes it with MS MARCO's code, which orders ties by
    name ascending; the report's RR@k is trec_eval's RR cut at k.)"""
    for run_name in RUN_NAMES:
        got = ir_measures_of(judged / "runs" / (tag_of(run_name) + ".run"),
                             judged / "qrels.txt", MEASURES)
        for query in manifest["queries"]:
            if "judged" in query:
                measures = query["runs"][run_name]["measures"]
                assert {m: v["trec_eval"] for m, v in measures.items()} == \
                    got[query["qid"]], (run_name, query["qid"])


def test_the_summary_counts_and_names(manifest):
    summary = manifest["summary"]["measures"]
    assert summary["judged_queries"] == 2
    assert summary["queries_without_judgements"] == ["banana"]
    means = summary["means"]["AP"]["exact/taat"]
    judged = [q for q in manifest["queries"] if "judged" in q]
    assert means["queries"] == 2
    assert means["expected"] == math.fsum(
        q["runs"]["exact/taat"]["measures"]["AP"]["expected"] for q in judged) / 2
    assert means["queries_depending_on_tie_order"] == sum(
        q["runs"]["exact/taat"]["measures"]["AP"]["min"] <
        q["runs"]["exact/taat"]["measures"]["AP"]["max"] for q in judged)
    apple = next(q for q in manifest["queries"] if q["qid"] == "apple")
    assert apple["judged"] == {"documents": 5, "relevant": 5}


def test_the_table_has_a_column_per_measure_and_value(judged, manifest):
    pytest.importorskip("pandas")
    frame = tn.evaluate(str(judged / "corpus.jsonl"), tn.read_queries(str(judged /
                        "queries.tsv")), k=K, depth=DEPTH, qrels=str(judged / "qrels.txt"),
                        measures=MEASURES, jobs=1).to_pandas()
    cherry = frame[(frame.qid == "cherry") & (frame.run == "exact/taat")].iloc[0]
    want = next(q for q in manifest["queries"] if q["qid"] == "cherry")
    for name, values in want["runs"]["exact/taat"]["measures"].items():
        assert [cherry[f"{name}.{value}"] for value in values] == list(values.values())
    assert frame[frame.qid == "banana"]["AP.expected"].isna().all()  # not judged


def test_diff_counts_a_changed_measure_as_a_figure_of_its_own(judged, manifest, tmp_path,
                                                              capsys):
    changed = json.loads(json.dumps(manifest))
    apple = next(q for q in changed["queries"] if q["qid"] == "apple")
    apple["runs"]["exact/taat"]["measures"]["AP"]["max"] += 2.0**-52
    for name, record in (("a", manifest), ("b", changed)):
        (tmp_path / f"{name}.json").write_text(json.dumps(record))
    assert main(["diff", str(tmp_path / "a.json"), str(tmp_path / "b.json")]) == 1
    assert capsys.readouterr().out.splitlines()[-1] == \
        "different figures: measures of 1 query (apple)"


@pytest.mark.parametrize("backend", [["--jobs", "2"], ["--scheduler", "local:2"]],
                         ids=["workers", "cluster"])
def test_the_same_measures_in_workers_and_on_a_cluster(judged, manifest, tmp_path, backend):
    if "--scheduler" in backend:
        pytest.importorskip("distributed")
        if SANITIZED:
            pytest.skip("the cluster's worker processes are too slow under the sanitizer")
    path = tmp_path / "other.json"
    done = subprocess.run([sys.executable, "-m", "tfidf_native",
                           *report_args(judged, "--json", str(path), "--runs",
                                        str(tmp_path / "runs"), *backend)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    other = json.loads(path.read_text())
    from tfidf_native.evaluation.manifest_diff import same
    assert same(other["queries"], manifest["queries"])
    assert same(other["summary"], manifest["summary"])
    for run_name in RUN_NAMES:
        name = tag_of(run_name) + ".run"
        assert (tmp_path / "runs" / name).read_bytes() == \
            (judged / "runs" / name).read_bytes(), name


def test_the_terminal_shows_what_depends_on_the_tie_order(judged, capsys):
    args = report_args(judged, "--jobs", "1")
    args.remove("--quiet")
    assert main(args) == 0
    out = capsys.readouterr().out
    assert "judged: 5 documents, 5 relevant" in out
    assert "no relevance judgements for this query" in out
    assert "queries judged: 2 (1 without judgements: banana)" in out
    assert "measure  runs       queries  trec_eval" in out


def test_nonzero_runs_leave_out_what_scores_zero(judged, tmp_path):
    assert main(report_args(judged, "--runs", str(tmp_path / "runs"), "--runs-nonzero",
                            "--run-tag", "tfidf-", "--json", str(tmp_path / "r.json"),
                            "--jobs", "1")) == 0
    lines = (tmp_path / "runs" / "exact-taat.run").read_text().splitlines()
    cherry = [line.split() for line in lines if line.startswith("cherry ")]
    assert [c[2] for c in cherry] == ["v1", "z1", "z2", "z3"]  # the zeros left out
    assert all(c[5] == "tfidf-exact-taat" for c in cherry)
    manifest = json.loads((tmp_path / "r.json").read_text())
    cherry_measures = next(q for q in manifest["queries"] if q["qid"] == "cherry")
    assert cherry_measures["runs"]["exact/taat"]["measures"]["R@7"]["max"] == 0.25


@pytest.mark.parametrize("qrels, message", [
    ("apple 0 x1\n", "{qrels}:1: expected 4 columns (qid iteration docno relevance), found 3"),
    ("apple 0 x1 1\napple 0 x1 0\n", "{qrels}:2: "),
    ("", "{qrels} holds no relevance judgements"),
])
def test_bad_judgements_are_refused_naming_the_line(judged, tmp_path, capsys, qrels, message):
    path = tmp_path / "bad.qrels"
    path.write_text(qrels)
    args = report_args(judged)
    args[args.index("--qrels") + 1] = str(path)
    assert main(args) == 1
    assert capsys.readouterr().err.startswith("error: " + message.format(qrels=path))


@pytest.mark.parametrize("names, message", [
    ("MAP", "unknown measure 'MAP'; supported: nDCG, nDCG@k, AP, AP@k, RR, RR@k, P@k, R@k"),
    ("AP,P", "malformed measure 'P': P needs a cutoff"),
    ("AP AP", "measure AP is given twice"),
])
def test_bad_measures_end_in_a_usage_message(judged, capsys, names, message):
    args = report_args(judged)
    args[args.index("--measures") + 1] = names
    with pytest.raises(SystemExit) as exited:
        main(args)
    assert exited.value.code == 2 and message in capsys.readouterr().err


@pytest.mark.parametrize("options, message", [
    (["--measures", "AP"], "--measures applies only with --qrels"),
    (["--depth", "5"], "--depth shapes the runs' rankings"),
    (["--run-tag", "x"], "--run-tag applies only with --runs"),
    (["--runs", "never-written", "--run-tag", "a b"],
     "the run tag prefix 'a b' holds white space"),
])
def test_options_that_need_judgements_or_run_files(capsys, options, message):
    assert main(["report", "--quiet", *options]) == 1
    assert message in capsys.readouterr().err


def test_nonzero_without_rankings_to_shape_is_refused():
    with pytest.raises(ValueError, match="nonzero shapes the runs' rankings"):
        tn.evaluate(queries=["yield"], nonzero=True)


def test_names_given_twice_cannot_be_judged(tmp_path, capsys):
    corpus = tmp_path / "c.jsonl"
    corpus.write_text('{"id": "a", "text": "apple"}\n{"id": "a", "text": "pear apple"}\n')
    (tmp_path / "q.txt").write_text("apple 0 a 1\n")
    assert main(["report", "--corpus", str(corpus), "--query", "apple", "--qrels",
                 str(tmp_path / "q.txt"), "--quiet"]) == 1
    assert "the document name 'a' occurs twice in the corpus" in capsys.readouterr().err


def test_judgements_without_ir_measures_name_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "ir_measures", None)
    with pytest.raises(tn.ReportError, match=r"tfidf-native\[qrels\]"):
        tn.evaluate(queries=["yield"], qrels={"1": {"yield": 1}})


# ---- compare --qrels ---------------------------------------------------------------------

# Two run files of the judged queries: ties at several scores, rank columns that disagree
# with trec_eval's order (score descending, then name descending), a query the judgements
# do not hold, and one that only A holds.
RUN_A = """apple Q0 x1 1 2.5 a
apple Q0 y3 2 2.5 a
apple Q0 w1 3 2.5 a
apple Q0 z3 4 1.0 a
apple Q0 v1 5 0.5 a
cherry Q0 u2 1 3.0 a
cherry Q0 z1 2 3.0 a
cherry Q0 y2 3 1.0 a
banana Q0 w1 1 1.0 a
only Q0 x1 1 1.0 a
"""
RUN_B = """apple Q0 z3 1 4.0 b
apple Q0 w1 2 2.5 b
apple Q0 v1 3 2.5 b
apple Q0 x1 4 2.5 b
cherry Q0 w2 3 3.0 b
cherry Q0 x1 2 3.0 b
cherry Q0 u2 1 3.0 b
banana Q0 w2 1 1.0 b
"""


def file_oracle(run, qid, grades, measure):
    """(ranked, expected, min, max) of one query of a run file: ranked in the file's own
    order (its rank column), the rest over the orders of its tied lines."""
    lines = [line.split() for line in run.splitlines() if line.startswith(qid + " ")]
    own = [grades.get(line[2], 0) for line in sorted(lines, key=lambda line: int(line[3]))]
    trec = sorted(lines, key=lambda line: (float(line[4]), line[2]), reverse=True)
    values = [reference(measure, order, list(grades.values()))
              for order in tie_orders([grades.get(line[2], 0) for line in trec],
                                      [float(line[4]) for line in trec])]
    return (reference(measure, own, list(grades.values())), sum(values) / len(values),
            min(values), max(values))


def test_compare_measures_each_file_against_the_definitions_and_ir_measures(
        judged, tmp_path, capsys):
    (tmp_path / "a.run").write_text(RUN_A)
    (tmp_path / "b.run").write_text(RUN_B)
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run"), "--k", "2",
                 "--qrels", str(judged / "qrels.txt"), "--measures", ",".join(MEASURES),
                 "--json", str(tmp_path / "c.json")]) == 0
    out = capsys.readouterr().out
    result = json.loads((tmp_path / "c.json").read_text())
    trec_eval = {side: ir_measures_of(tmp_path / f"{side}.run", judged / "qrels.txt",
                                      MEASURES) for side in "ab"}
    for query in result["queries"]:
        qid = query["qid"]
        assert ("measures" in query) == (qid in GRADES)
        for measure in (parse_measures(MEASURES) if qid in GRADES else []):
            values = {side: query["measures"][side][measure.name] for side in "ab"}
            for side, run in (("a", RUN_A), ("b", RUN_B)):
                got = values[side]
                assert got["trec_eval"] == trec_eval[side][qid][measure.name]
                want = file_oracle(run, qid, GRADES[qid], measure)
                assert [got["ranked"], got["expected"], got["min"], got["max"]] == \
                    pytest.approx(want, rel=1e-12), (side, qid, measure)
            assert query["measures"]["difference"][measure.name] == {
                value: values["b"][value] - values["a"][value] for value in values["a"]}
    summary = result["summary"]["measures"]
    assert summary["judged_queries"] == 2
    assert summary["queries_without_judgements"] == ["banana"]
    judged_queries = [q for q in result["queries"] if "measures" in q]
    assert summary["b"]["AP"]["expected"] == math.fsum(
        q["measures"]["b"]["AP"]["expected"] for q in judged_queries) / 2
    assert "measures that differ between the files or depend on the order of ties" in out
    assert "queries judged: 2 (1 without judgements: banana)" in out


@pytest.mark.parametrize("a, b, expected", [
    ("", "", "neither run file holds a run line: there is nothing to compare"),
    ("q Q0 d 1 1.0 t\n", "q Q0 d 1 1.0 t\nq Q0\n",
     "1 query, 1 line; 0 ranks disagree"),
])
def test_compare_says_counts_as_they_are(tmp_path, capsys, a, b, expected):
    (tmp_path / "a.run").write_text(a)
    (tmp_path / "b.run").write_text(b)
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run"),
                 "--skip-bad-lines"]) == 0
    out = capsys.readouterr().out
    assert expected in out
    if b.count("\n") == 2:
        assert "1 bad line skipped, the first at line 2" in out


def test_runs_share_measures_only_where_order_ties_and_float32_scores_agree():
    """Runs whose scores differ in their last bits share their measures; a run in which
    the same documents tie, or whose float32 scores differ, has its own."""
    import numpy as np
    from tfidf_native.evaluation.judged import JudgedRun, Measurer, QueryJudgements

    judgements = QueryJudgements({"d0": 0, "d1": 1, "d2": 2}, np.array([0, 1, 2], np.int32),
                                 np.array([0, 1, 2], np.int64))
    measurer = Measurer(judgements, parse_measures(["AP", "P@1"]))
    docs = np.array([0, 1, 2], np.int32)

    def measured(scores):
        scores = np.array(scores)
        return measurer.measure(JudgedRun(docs, scores, 0, scores), lambda d: [
            f"d{i}" for i in d.tolist()])

    plain = measured([3.0, 2.0, 1.0])
    assert measured([3.0, np.nextafter(2.0, 3.0), 1.0]) is plain
    tied = measured([3.0, 3.0, 1.0])
    assert tied is not plain and tied["P@1"].min < tied["P@1"].max
    assert measured([3.0, 2.0, 1.5]) is not plain
