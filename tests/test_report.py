"""The report command end to end: default corpus, user corpora, manifest, errors."""

import io
import json
import os
import random
import subprocess
import sys

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import _tfidf_native as native
from tfidf_native.evaluation import core as evaluate
from tfidf_native.__main__ import main
from tfidf_native.corpus.fitting import fit_model
from tfidf_native.corpus.queries import DEFAULT_QUERIES
from tfidf_native.corpus.sources import Corpus, default_corpus
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.local import Evaluator
from tfidf_native.evaluation.queries import Query
from tfidf_native.evaluation.results import comparison_of, margin_of, record
from tfidf_native.outputs.manifest import json_safe
from support import (MSG_FINITE, assert_same_bits, mirrored_query, mirrored_texts,
                     ref_sorted_desc, reference_scores)


def run_cli(capsys, *args):
    code = main(["report", *args])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


@pytest.fixture(scope="module")
def default_manifest(tmp_path_factory):
    path = tmp_path_factory.mktemp("report") / "run.json"
    assert main(["report", "--quiet", "--jobs", "1", "--json", str(path)]) == 0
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
        scores = [e["score"] for e in q["top_k"]]
        assert scores == sorted(scores, reverse=True)
        assert_same_bits(q["boundary_margin"]["value"], scores[9] - q["sorted_head"][10])


def test_the_reference_run_is_the_exact_cosine_of_an_independent_fit(default_manifest):
    """The scores that every run is compared with, bit for bit: the exact
    policy's cosine by its plain-Python definition, over TfidfVectorizer's
    own matrix and query vectors."""
    vectorizer = TfidfVectorizer(dtype=np.float64)
    matrix = vectorizer.fit_transform(default_corpus().texts)
    matrix.sort_indices()  # (terms in ascending order: the order of the sums)
    assert default_manifest["reference_run"] == "exact/taat"
    for q in default_manifest["queries"]:
        query = vectorizer.transform([q["query"]])
        query.sort_indices()
        scores, _ = reference_scores(matrix.indptr, matrix.indices, matrix.data,
                                     native.REDUCTION["exact"], query.indices, query.data)
        head = q["sorted_head"]
        assert_same_bits(head, ref_sorted_desc(scores)[:len(head)], q["query"])
        assert_same_bits([e["score"] for e in q["top_k"]], [scores[e["doc"]] for e in q["top_k"]],
                         q["query"])
        assert q["matching_documents"] == sum(score > 0 for score in scores)


def test_manifest_figures_match_the_module(default_manifest):
    q = default_manifest["queries"][0]
    head = q["sorted_head"]
    chains = native.tie_chains(np.array(head), default_manifest["arguments"]["tau"])
    assert q["tie_chains"] == chains.reshape(-1, 2).tolist()


def test_parallel_run_gives_the_same_figures(tmp_path, default_manifest):
    path = tmp_path / "parallel.json"
    assert main(["report", "--quiet", "--jobs", "2", "--json", str(path)]) == 0
    parallel = json.loads(path.read_text())
    assert parallel["queries"] == default_manifest["queries"]
    assert parallel["summary"] == default_manifest["summary"]


def test_more_jobs_than_processors_are_lowered(capsys, monkeypatch, tmp_path, default_manifest):
    from tfidf_native.api import corpora
    monkeypatch.setattr(corpora, "usable_cpus", lambda: 2)
    path = tmp_path / "three.json"
    code, _, err = run_cli(capsys, "--quiet", "--jobs", "3", "--json", str(path))
    assert code == 0
    assert err == "note: --jobs 3 lowered to 2, the number of processors this process may use\n"
    three = json.loads(path.read_text())
    assert three["arguments"]["jobs"] == 2
    assert three["queries"] == default_manifest["queries"]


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
    assert "no other score lies within tau of rank 1" in out


def test_tie_at_the_boundary_is_shown_as_ranks(capsys, tmp_path):
    for name in "abc":  # three documents with the same text tie exactly
        (tmp_path / f"{name}.txt").write_text("alpha beta")
    (tmp_path / "d.txt").write_text("gamma delta")
    code, out, _ = run_cli(capsys, "--corpus", str(tmp_path), "--query", "alpha", "--k", "2")
    assert code == 0
    assert "tie chains (tau=1e-06) in the top 4: ranks 1-3;" in out
    assert "scores within tau of rank 2: ranks 1-3 (the boundary lies in a tie)" in out


def test_folder_walk_leaves_out_hidden_files_and_folders(capsys, folder_corpus):
    (folder_corpus / ".hidden").mkdir()
    (folder_corpus / ".hidden" / "h.txt").write_text("apple apple")
    (folder_corpus / ".notes.md").write_text("apple")
    code, out, _ = run_cli(capsys, "--corpus", str(folder_corpus), "--query", "apple")
    assert code == 0
    assert "3 documents" in out and "hidden" not in out and ".notes" not in out


def test_jsonl_corpus_and_queries_file(capsys, tmp_path):
    corpus = tmp_path / "c.jsonl"
    # a byte-order mark, CR LF, a null id, and separators that str.splitlines
    # would break a line at, inside a string
    corpus.write_text('\ufeff{"id": "x", "body": "red\u2028green"}\r\n\n'
                      '{"id": null, "body": "green\x85blue"}\n', encoding="utf-8")
    queries = tmp_path / "q.txt"
    queries.write_text("green\n\nblue red\u2028\n")
    code, out, _ = run_cli(capsys, "--corpus", str(corpus), "--text-field", "body",
                           "--queries", str(queries), "--k", "5")
    assert code == 0
    assert "2 documents" in out and "line 3" in out
    assert "query 1: 'green'" in out and "query 2: 'blue red'" in out


@pytest.mark.parametrize("args, message", [
    (["--corpus", "/nonexistent/corpus"], "corpus not found"),
    (["--corpus", "{empty}"], "holds no documents"),
    (["--corpus", "{stopwords}"], "cannot fit TF-IDF"),
    (["--corpus", "{badjson}"], "not valid JSON"),
    (["--corpus", "{nofield}"], "no string field 'text'"),
    (["--corpus", "{latin1}"], "not UTF-8 text"),
    (["--queries", "{folder}"], "cannot read"),
    (["--queries", "{noqueries}"], "holds no queries"),
    (["--corpus", "{single}"], "is a single text file"),
    (["--plot", "{png}", "--plot-query", "11"], "--plot-query 11: no query has that identifier"),
    (["--query", "zebra", "--plot", "{png}"], "no known terms; nothing to plot"),
    (["--json", "{folder}"], "cannot write"),
    (["--json", "{nofolder}"], "no folder"),
    (["--plot", "{nofolder}.png"], "no folder"),
])
def test_bad_input_exits_with_a_message(capsys, tmp_path, args, message):
    (tmp_path / "empty").mkdir()
    (tmp_path / "stop").mkdir()
    (tmp_path / "stop" / "a.txt").write_text("a ! ?")
    (tmp_path / "bad.jsonl").write_text("{not json\n")
    (tmp_path / "nofield.jsonl").write_text('{"title": "x"}\n')
    (tmp_path / "latin1.txt").write_bytes("caf\xe9".encode("latin-1"))
    (tmp_path / "blank.txt").write_text("\n  \n")
    places = {"noqueries": tmp_path / "blank.txt", "single": tmp_path / "blank.txt",
              "nofolder": tmp_path / "missing" / "out",
              "empty": tmp_path / "empty", "stopwords": tmp_path / "stop",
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
    (["--plot", "scores.pdf"], "name it *.png"),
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


def test_bad_input_is_found_before_the_evaluation(capsys, tmp_path):
    """A plot that cannot be made stops the run before any query is scored,
    so no manifest is left half done."""
    manifest = tmp_path / "run.json"
    code, out, err = run_cli(capsys, "--query", "zebra", "--plot", str(tmp_path / "p.png"),
                             "--json", str(manifest))
    assert code == 1 and "nothing to plot" in err
    assert out == "" and not manifest.exists()


def test_output_closed_early_ends_quietly(tmp_path):
    """report | head: the reader goes away after one line."""
    with subprocess.Popen([sys.executable, "-m", "tfidf_native", "report"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        process.stdout.readline()
        process.stdout.close()
        err = process.stderr.read().decode()
    assert process.returncode == 141
    assert "Traceback" not in err and "Exception ignored" not in err


def test_file_names_that_are_not_text_are_shown_escaped(tmp_path):
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "plain.txt").write_text("brown fox")
    try:
        (folder / "caf\udce9.txt").write_text("brown fox fox")  # the byte 0xE9 in the name
    except (UnicodeEncodeError, OSError):
        pytest.skip("the file system refuses names that are not UTF-8")
    result = subprocess.run([sys.executable, "-m", "tfidf_native", "report", "--corpus",
                             str(folder), "--query", "fox"], capture_output=True,
                            env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    assert result.returncode == 0, result.stderr.decode()
    assert b"caf\\udce9.txt" in result.stdout


# ---- the evaluation of one query against the plain full-sort path ---------------------


def full_sort_evaluation(evaluator, query):
    """Every figure the obvious way: all n scores sorted, every run ranked in
    full. The evaluator must give the same figures."""
    if query.indices.size == 0:
        return {"qid": query.qid, "query": query.text, "known_terms": 0}
    k, tau, n = evaluator.settings.k, evaluator.settings.tau, evaluator.model.n_docs
    m = min(k, n)
    scores = {(policy, algorithm): index.score(query.indices, query.values, code)
              for policy, index in evaluator.scorer.indexes.items()
              for algorithm, code in native.ALGORITHM.items()}
    reference = scores["exact", "taat"]
    ranker = evaluator.scorer.ranker
    reference_top = ranker.top_k(reference, m)
    runs = {}
    for (policy, algorithm), s in scores.items():
        top = ranker.top_k(s, m) if np.isfinite(s).all() else None
        run = {"policy": policy, "algorithm": algorithm,
               "docs_with_other_bits": int(np.count_nonzero(
                   s.view(np.uint64) != reference.view(np.uint64))),
               "top_k": None if top is None else top.tolist()}
        if top is not None:
            run["comparison"] = record(comparison_of(native.compare_top_k(reference_top, top, k)))
        runs[f"{policy}/{algorithm}"] = run
    ordered = native.sorted_scores_desc(reference)
    head = ordered[:min(n, 2 * k)]
    chains = native.tie_chains(head, tau).reshape(-1, 2)
    cliques = native.tie_cliques(head, tau).reshape(-1, 2)
    ball = native.tie_ball_interval(head, m - 1, tau) if m > 0 else None
    return {
        "qid": query.qid,
        "query": query.text,
        "known_terms": int(query.indices.size),
        "matching_documents": int(np.count_nonzero(reference)),
        "top_k": [{"doc": int(d), "name": evaluator.model.names[d], "score": float(reference[d])}
                  for d in reference_top],
        "boundary_margin": record(margin_of(native.boundary_margin(ordered, k))),
        "min_adjacent_margin": record(margin_of(native.min_adjacent_margin_top(ordered, k))),
        "tie_chains": chains.tolist(),
        "tie_cliques": cliques.tolist(),
        "largest_tie_chain": int((chains[:, 1] - chains[:, 0]).max()) if chains.size else 0,
        "largest_tie_clique": int((cliques[:, 1] - cliques[:, 0]).max()) if cliques.size else 0,
        "chain_inflation_ratio": native.chain_inflation_ratio(head, tau),
        "tie_ball_at_k": None if ball is None else list(ball),
        "boundary_in_tie": ball is not None and ball[1] > m,
        "runs": runs,
        "top_k_changed": any(r["top_k"] != reference_top.tolist() for r in runs.values()),
        "sorted_head": head.tolist(),
        # the score after the head is linked to its last (their gap within tau)
        "last_chain_goes_on": bool(n > 2 * k and not ordered[2 * k - 1] - ordered[2 * k] > tau),
    }


def mirrored_corpus(seed, pairs=700):
    """Documents beside their mirrors (`mirrored_texts`): ties across the top k."""
    texts = mirrored_texts(random.Random(seed), pairs)
    return Corpus("mirrored", [f"d{i:05d}" for i in range(len(texts))], texts)


def mirrored_queries(seed, count=20):
    rng = random.Random(seed)
    return ["w999 unknown", *(mirrored_query(rng) for _ in range(count))]  # the first unknown


def queries_for(transform, texts):
    result = []
    for number, text in enumerate(texts, start=1):
        q = transform([text]).tocsr()
        q.sort_indices()
        result.append(Query(str(number), text, q.indices.astype(np.int32),
                            q.data.astype(np.float64)))
    return result


@pytest.fixture(scope="module")
def default_model():
    return fit_model(default_corpus(), ["length"])


@pytest.fixture(scope="module")
def mirrored_model():
    return fit_model(mirrored_corpus(7), ["length", "terms"])


def as_json(value):
    return json.dumps(json_safe(value))  # tells -0.0 from 0.0; NaN as null


@pytest.mark.parametrize("share", [evaluate.CANDIDATE_SHARE, 1.0, 0.0])
@pytest.mark.parametrize("k, tau", [(10, 1e-6), (11, 0.0), (25, 1e-9), (1, 0.0)])
def test_evaluation_gives_the_figures_of_full_sorts(monkeypatch, default_model, mirrored_model,
                                                    share, k, tau):
    """The head taken by selection and runs ranked on candidate sets (share
    1.0: every run that differs; 0.0: none) give every figure of the plain
    path, on the help topics and on a corpus full of exact ties."""
    monkeypatch.setattr(evaluate, "CANDIDATE_SHARE", share)
    seen = {"boundary_in_tie": 0, "top_k_changed": 0, "other_bits": 0}
    for (model, transform), texts in ((default_model, list(DEFAULT_QUERIES)),
                                      (mirrored_model, mirrored_queries(3))):
        evaluator = Evaluator(model, Settings(k, tau))
        for query in queries_for(transform, texts):
            new = record(evaluator.evaluate(query))
            assert as_json(new) == as_json(full_sort_evaluation(evaluator, query))
            if "runs" in new:
                seen["boundary_in_tie"] += new["boundary_in_tie"]
                seen["top_k_changed"] += new["top_k_changed"]
                seen["other_bits"] += any(r["docs_with_other_bits"] for r in new["runs"].values())
    # the cases that matter did occur
    assert seen["top_k_changed"] and seen["other_bits"]
    assert seen["boundary_in_tie"] or k == 1


def test_the_evaluator_builds_one_storage_viewed_under_each_policy(monkeypatch, default_model):
    """One index is built from the rows; the other policies are its views
    (with_reduction), which score as indexes built with their policy."""
    model, transform = default_model
    fresh = {code: native.NativeIndex(model.indptr, model.indices, model.values, model.n_docs,
                                      model.n_terms, code) for code in native.REDUCTION.values()}
    built = []

    class Counted(native.NativeIndex):
        def __init__(self, *args):
            super().__init__(*args)
            built.append(args)

    monkeypatch.setattr(native, "NativeIndex", Counted)
    evaluator = Evaluator(model, Settings(10, 1e-6))
    assert len(built) == 1
    indexes = evaluator.scorer.indexes
    assert {name: index.reduction for name, index in indexes.items()} == native.REDUCTION
    for query in queries_for(transform, list(DEFAULT_QUERIES)[:3]):
        for index in indexes.values():
            for algorithm in native.ALGORITHM.values():
                assert_same_bits(index.score(query.indices, query.values, algorithm),
                                 fresh[index.reduction].score(query.indices, query.values,
                                                              algorithm))


def test_sorted_head_is_the_head_of_a_full_sort():
    """Ties, signed zeros (equal, yet distinct bits) and subnormals: the stable
    sort's first values, bit for bit, whether the length-th largest value is
    found by selection or read from a ranking's leaders."""
    rng = np.random.default_rng(5)
    pool = np.array([0.0, -0.0, 1.0, 0.5, 0.25, 5e-324, -1.0, 1.0 + 2**-52])
    for _ in range(300):
        n = int(rng.integers(1, 40))
        values = rng.choice(pool, size=n)
        full = native.sorted_scores_desc(values)
        ranker = native.NativeRanker(np.zeros(0, np.int32), rng.permutation(n).astype(np.int32),
                                     np.zeros(0, np.int32), 0)
        for length in (1, 2, n // 2 + 1, n - 1, n, n + 3):
            if length >= 1:
                assert_same_bits(evaluate.sorted_head(values, length), full[:length])
                leaders = ranker.top_k(values, min(length, n))
                assert_same_bits(evaluate.sorted_head(values, length, leaders), full[:length])
    with pytest.raises(ValueError, match=MSG_FINITE):
        evaluate.sorted_head(np.array([1.0, np.nan, 0.0]), 1)


def test_candidate_ranking_is_the_full_ranking(mirrored_model):
    """A run ranks its top m among the documents scoring at least the lowest
    of its scores at the reference's top m, exactly as the full ranker does."""
    model, _ = mirrored_model
    ranker = native.NativeRanker(model.ranks, model.id_ranks, model.priority, 3)
    ranks = model.ranks.reshape(3, -1)
    rng = np.random.default_rng(11)
    n = model.n_docs
    for _ in range(100):
        reference = rng.choice([0.0, -0.0, 0.5, 0.25, 0.125], size=n)
        run = reference.copy()
        changed = rng.choice(n, size=int(rng.integers(1, 30)), replace=False)
        run[changed] = rng.choice([0.0, -0.0, 0.5, np.nextafter(0.5, 1), 0.25, 1.0],
                                  size=changed.size)
        m = int(rng.integers(1, 20))
        best = ranker.top_k(reference, m)
        chosen = np.flatnonzero(run >= run[best].min()).astype(np.int32)
        best_of_chosen = evaluate.best_of(chosen, run[chosen], ranks[:, chosen],
                                          model.id_ranks[chosen], model.priority, m)
        assert best_of_chosen.tolist() == ranker.top_k(run, m).tolist()


@pytest.mark.parametrize("values, finite", [
    ([], True), ([1.0, -0.0, 5e-324], True), ([1e308, 1e308], True),  # the sum overflows
    ([1.0, np.inf], False), ([np.nan], False), ([np.inf, -np.inf], False),
    ([1e308, 1e308, np.nan], False),
])
def test_all_finite(values, finite):
    assert evaluate.all_finite(np.array(values, dtype=np.float64)) is finite


@pytest.mark.parametrize("values", [
    [], [0.0, -0.0], [np.nan, -0.0, 5e-324], [np.inf, -np.inf, 0.0, 1.0], [-5e-324, 0.0],
])
def test_nonzero_count_is_numpys(values):
    array = np.array(values, dtype=np.float64)
    assert evaluate.nonzero_count(array) == np.count_nonzero(array)


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, enabled, drawn", [
    (io.StringIO(), True, False),  # a pipe or a file: nothing, no escape codes
    (FakeTerminal(), False, False),  # --quiet
    (FakeTerminal(), True, True),
])
def test_progress_bar_draws_only_on_a_terminal_and_starts_no_thread(stream, enabled, drawn):
    """Workers are forked while a bar is shown: the bar must not run a
    refresh thread of its own."""
    import threading
    from tfidf_native.outputs.progress import progress_bar

    before = threading.active_count()
    with progress_bar(5, "evaluating", "queries", enabled=enabled, stream=stream) as bar:
        for _ in range(5):
            bar.advance()
            assert threading.active_count() == before
    assert bool(stream.getvalue()) is drawn
    if drawn:
        assert "evaluating" in stream.getvalue() and "5/5" in stream.getvalue()


def test_a_table_printed_under_a_bar_lands_above_it(monkeypatch):
    """Standard output and the bar on one terminal: a table goes above the
    bar as other lines do, never onto the bar's line."""
    from tfidf_native.outputs.progress import progress_bar
    from tfidf_native.outputs.terminal import print_table

    screen = FakeTerminal()
    monkeypatch.setattr(sys, "stdout", screen)
    with progress_bar(2, "evaluating", "queries", stream=screen) as bar:
        bar.advance()
        print_table([("run", "other bits"), ("naive/taat", "7")], sys.stdout)
        bar.advance()
    assert "naive/taat" in screen.getvalue()
    for line in screen.getvalue().split("\n"):
        shown = line.split("\x1b[2K")[-1]  # what stays after the line's last clear
        assert not ("queries" in shown and "other bits" in shown), repr(line)
