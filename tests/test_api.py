"""The Python API: `fit`, `load_fitted` and `evaluate`, and the `Report` they give.

The report of the API is the report of the command: its manifest's figures are those of the
golden manifests that `report --json` wrote (tests/golden), bit for bit, in one process, in
worker processes and on a Dask cluster, and each run's ranking is the line order and the
scores of the golden run files."""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
import sys

import pytest

import tfidf_native as tn
from tfidf_native.evaluation.manifest_diff import same
from tfidf_native.evaluation.runs import RUN_NAMES
from tfidf_native.formats.trec import tag_of
from support import SANITIZED

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


def golden(case: str) -> dict:
    with open(os.path.join(GOLDEN, case, "run.json"), encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture
def ties(tmp_path, monkeypatch):
    """The tie corpus's folder, as the current folder (its manifest names it relatively)."""
    for name in ("corpus.jsonl", "queries.tsv"):
        shutil.copy(os.path.join(GOLDEN, "ties", name), tmp_path / name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def evaluate_case(case: str, **backend) -> tn.Report:
    if case == "builtin":
        return tn.evaluate(depth=1000, **backend)
    return tn.evaluate("corpus.jsonl", tn.read_queries("queries.tsv"), k=5,
                       priority=("length", "terms"), depth=40, **backend)


def assert_golden_figures(manifest: dict, case: str) -> None:
    expected = golden(case)
    for key in ("corpus", "reference_run", "fp_selftest", "queries", "summary"):
        assert same(manifest[key], expected[key]), key


def assert_golden_rankings(report: tn.Report, case: str) -> None:
    """Each run's ranking, line for line as its golden run file lists it: query, document,
    rank and score (in `repr`, which reads back to the same float64)."""
    names = report.prepare().names
    assert names is not None
    for run in RUN_NAMES:
        with open(os.path.join(GOLDEN, case, "runs", tag_of(run) + ".run"),
                  encoding="utf-8") as f:
            expected = [tuple(line.split()[:5]) for line in f]
        got = [(result.qid, "Q0", names[doc], str(rank), repr(score))
               for result in report if isinstance(result, tn.EvaluatedQuery)
               for rank, (doc, score) in enumerate(zip(result.rankings[run].docs.tolist(),
                                                       result.rankings[run].scores.tolist()),
                                                   start=1)]
        assert got == expected, run


@pytest.mark.parametrize("case", ["builtin", "ties"])
def test_the_api_gives_the_commands_figures_in_worker_processes(case, ties):
    report = evaluate_case(case, jobs=2)
    manifest = report.to_manifest()
    assert_golden_figures(manifest, case)
    assert manifest["arguments"]["jobs"] == 2
    assert_golden_rankings(report, case)


@pytest.mark.skipif(SANITIZED, reason="the cluster's worker processes are too slow under the "
                                      "sanitizer runtime")
@pytest.mark.parametrize("case", ["builtin", "ties"])
def test_the_api_gives_the_commands_figures_on_a_dask_cluster(case, ties):
    """(In a process of its own: a Dask client leaves threads behind, and the other tests
    fork.)"""
    pytest.importorskip("distributed")
    done = subprocess.run([sys.executable, "-c", ON_A_CLUSTER, case], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    where, manifest = done.stdout.split("\n", 1)
    assert_golden_figures(json.loads(manifest), case)
    assert where == "2 shard(s) on 2 Dask worker(s)"


ON_A_CLUSTER = """
import json, sys
sys.path.insert(0, %r)
from test_api import evaluate_case
report = evaluate_case(sys.argv[1], scheduler="local:2")
manifest = report.to_manifest()
print(report.where)
print(json.dumps(manifest))
""" % os.path.dirname(__file__)


def test_a_report_streams_once(ties):
    report = tn.evaluate(queries=["context managers", "zzzz qqqq", ("q3", "yield")], k=3,
                         jobs=1)
    with pytest.raises(RuntimeError, match="known once every result has been iterated"):
        report.summary
    stream = iter(report)
    first = next(stream)
    assert (first.qid, first.evaluated) == ("1", True)
    with pytest.raises(RuntimeError, match="streams its results once"):
        iter(report)
    rest = list(stream)
    assert [r.qid for r in rest] == ["2", "q3"] and not rest[0].evaluated
    assert report.summary.queries == 3 and report.summary.queries_without_known_terms == 1
    with pytest.raises(RuntimeError, match="streamed already and not kept"):
        report.to_manifest()


def test_results_gathered_once_are_kept(ties):
    report = tn.evaluate(queries=["context managers"], k=3, jobs=1)
    manifest = report.to_manifest()
    assert [r.qid for r in report] == [q["qid"] for q in manifest["queries"]]
    frame = report.to_pandas()
    assert same(report.to_manifest(), manifest)
    assert list(frame["run"]) == list(RUN_NAMES)
    row = frame.iloc[0]
    query = manifest["queries"][0]
    assert (row["qid"], row["matching_documents"]) == ("1", query["matching_documents"])
    assert row["fks"] == query["runs"]["naive/taat"]["comparison"]["fks"]


def test_the_table_has_a_row_for_a_query_without_known_terms():
    frame = tn.evaluate(queries=["zzzz", "with statement"], k=2, jobs=1).to_pandas()
    assert len(frame) == 1 + len(RUN_NAMES)
    assert frame.iloc[0]["qid"] == "1" and frame.isna().iloc[0]["run"]
    assert math.isnan(frame.iloc[0]["fks"])


def test_a_report_left_early_lets_its_workers_go():
    with tn.evaluate(queries=[f"query {i}" for i in range(40)], jobs=2) as report:
        next(iter(report))
    import multiprocessing
    assert multiprocessing.active_children() == []


def test_to_pandas_without_pandas_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match=r"tfidf-native\[pandas\]"):
        tn.evaluate(queries=["yield"], jobs=1).to_pandas()


def test_fit_in_memory_on_disk_and_loaded(tmp_path):
    pairs = [("a", "apples and pears"), ("b", "pears alone"), ("c", "apples, apples")]
    in_memory = tn.fit(pairs, jobs=1)
    assert (in_memory.documents, in_memory.terms, in_memory.path) == (3, 4, None)
    on_disk = tn.fit(pairs, out=tmp_path / "fitted", jobs=1)
    assert on_disk.path == str(tmp_path / "fitted") and on_disk.where == "1 process(es)"
    assert tn.load_fitted(tmp_path / "fitted").stored_entries == in_memory.stored_entries
    manifests = [tn.evaluate(corpus, ["apples"], k=2, jobs=1).to_manifest()
                 for corpus in (in_memory, on_disk, str(tmp_path / "fitted"), pairs)]
    for manifest in manifests[1:]:
        assert same(manifest["queries"], manifests[0]["queries"])
    assert manifests[1]["corpus"]["fitted"]["path"] == str(tmp_path / "fitted")


def test_a_corpus_fitted_again_after_it_was_loaded_is_refused(tmp_path):
    fitted = tn.fit([("a", "apples"), ("b", "pears")], out=tmp_path / "f", jobs=1)
    tn.fit([("a", "plums"), ("b", "pears")], out=tmp_path / "f", jobs=1, force=True)
    with pytest.raises(tn.ReportError, match="fitted again or altered since it was loaded"):
        list(tn.evaluate(fitted, ["pears"], jobs=1))


@pytest.mark.parametrize("call, error, message", [
    (lambda: tn.evaluate(k=0), ValueError, "k must be a positive integer"),
    (lambda: tn.evaluate(tau=float("nan")), ValueError, "tau must be a finite number"),
    (lambda: tn.evaluate(priority=("size",)), ValueError, "priority must be one to four"),
    (lambda: tn.evaluate(priority=("name", "name")), ValueError, "priority must be one to four"),
    (lambda: tn.evaluate(depth=-1), ValueError, "depth must be an integer >= 0"),
    (lambda: tn.evaluate(shards=2), ValueError, "shards needs a scheduler"),
    (lambda: tn.evaluate(jobs=0), ValueError, "jobs must be a positive integer"),
    (lambda: tn.evaluate(queries=[]), ValueError, "no queries"),
    (lambda: tn.evaluate(queries=["  "]), ValueError, "query 1 is empty"),
    (lambda: tn.evaluate(queries=[("a b", "x")]), ValueError, "holds white space"),
    (lambda: tn.evaluate(queries=[("q", "x"), ("q", "y")]), tn.ReportError, "given twice"),
    (lambda: tn.evaluate(queries=[3]), TypeError, "a text or a \\(qid, text\\) pair"),
    (lambda: tn.evaluate(scheduler="nowhere"), ValueError, "not a scheduler address"),
    (lambda: tn.fit([("a", 1)]), TypeError, "\\(name, text\\) pairs of strings"),
    (lambda: tn.fit(scheduler="local:1"), ValueError, "give out="),
    (lambda: tn.evaluate("/no/such/corpus"), tn.ReportError, "corpus not found"),
])
def test_bad_arguments_are_refused_at_once(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_importing_the_package_loads_no_heavy_library():
    code = ("import sys, tfidf_native\n"
            "heavy = ('sklearn', 'scipy', 'dask', 'distributed', 'rich', 'matplotlib', "
            "'jinja2', 'pandas')\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in heavy))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    assert done.stdout.strip() == "[]"
