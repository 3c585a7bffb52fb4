"""The report at corpus scale, on the generated corpus of corpus_gen.py.

Rows: the fit as a command (`tfidf-native fit --jobs 2`) beside scikit-learn's
fit_transform in one process; `score` document at a time beside a SciPy
product; the evaluation of one query (all eight runs and every measure)
beside one SciPy product; and the memory peak of `report --jobs 1`, summed
over its processes, beside the size of what it must hold (the four indexes
and the fitted matrix); and the report on a Dask cluster of two local worker
processes (`--scheduler local:2 --shards 2`) beside `report --jobs 1`: wall
time, and the peak memory of the largest process.
"""

from __future__ import annotations

import functools
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Any

import numpy as np

import _tfidf_native as native
from common import Workload, sampled_run
from corpus_gen import DEFAULT_DOCS, QUICK_DOCS, generate

SEED = 1


@dataclass
class Fitted:
    corpus: pathlib.Path
    queries_file: pathlib.Path
    folder: pathlib.Path  # the fitted corpus, as `tfidf-native fit` writes it
    model: Any  # tfidf_native.corpus.fitting.Model
    queries: list[Any]  # tfidf_native.evaluation.queries.Query
    matrix: Any  # scipy.sparse.csr_matrix


@functools.cache
def fitted(docs: int) -> Fitted:
    """The generated corpus, fitted once by the fit command (cached beside
    it) and loaded as `report --fitted` loads it."""
    import scipy.sparse

    from tfidf_native.corpus import store
    from tfidf_native.corpus.queries import read_queries
    from tfidf_native.evaluation.queries import prepare_queries

    corpus_path, queries_path = generate(SEED, docs)
    folder = corpus_path.with_name(corpus_path.stem + ".fitted")
    if not folder.exists():
        print(f"  fitting {corpus_path.name} ...", file=sys.stderr, flush=True)
        subprocess.run([sys.executable, "-m", "tfidf_native", "fit", "--quiet", str(corpus_path),
                        "--out", str(folder)], check=True, stdout=subprocess.DEVNULL)
    loaded = store.load(str(folder), ["length"])
    model = loaded.model
    queries = prepare_queries(loaded.transform, read_queries(str(queries_path)))
    matrix = scipy.sparse.csr_matrix((model.values, model.indices, model.indptr),
                                     shape=(model.n_docs, model.n_terms))
    return Fitted(corpus_path, queries_path, folder, model, queries, matrix)


def generated_judgements(f: Fitted, evaluator: Any, seed: int = SEED) -> Any:
    """Judgements of every query, seeded: a few documents of its exact ranking to the
    depth 1000 judged (graded 0 to 2), among them, where the ranking has one, a
    document of a group of exactly tied scores, and one document it does not rank."""
    from tfidf_native.evaluation.judged import Asked
    from tfidf_native.evaluation.measures import DEFAULT_MEASURES, parse_measures
    from tfidf_native.evaluation.runs import REFERENCE_RUN, RUNS
    from tfidf_native.formats.qrels import qrels_of

    rng = np.random.default_rng(seed)
    scorer, names = evaluator.scorer, f.model.names
    judgements: dict[str, dict[str, int]] = {}
    for query in f.queries:
        if query.indices.size == 0:
            continue
        runs = scorer.score(query.indices, query.values, 10, 21, 1000).runs
        reference = runs[RUNS.index(REFERENCE_RUN)]
        docs = reference.ranked
        scores = reference.scores[docs]
        picked = set(rng.choice(docs.size, size=min(6, docs.size), replace=False).tolist())
        tied = np.flatnonzero(scores[1:] == scores[:-1])
        if tied.size:
            picked.add(int(rng.choice(tied)))
        grades = {names[int(docs[i])]: int(rng.integers(0, 3)) for i in picked}
        grades[names[int(rng.integers(f.model.n_docs))]] = 1
        judgements[query.qid] = grades
    return Asked(qrels_of(judgements), parse_measures(DEFAULT_MEASURES))


def dense(query: Any, n_terms: int) -> np.ndarray:
    q = np.zeros(n_terms)
    q[query.indices] = query.values
    return q


# ---- memory: the sum of PSS over a process and its descendants ------------------------


def peak_tree_pss(command: list[str], interval: float = 0.02) -> tuple[int, int]:
    """Runs `command`: its largest sum of PSS over all its processes, sampled
    every `interval` seconds, and its own peak resident size (ru_maxrss), which
    catches what sampling may miss between two samples."""
    run = sampled_run(command, interval)
    return run.peak_sum, run.max_rss


def process_peaks(command: list[str], interval: float = 0.05) -> tuple[float, dict[int, int]]:
    """Runs `command`: its wall time and the peak PSS of each of its
    processes (the command and every descendant), sampled every `interval`
    seconds."""
    run = sampled_run(command, interval)
    return run.wall, run.peaks


def held_bytes(model: Any) -> int:
    """Four NativeIndex objects (CSR copy, postings of a document number and a
    value each, term offsets, row norms) and the fitted CSR matrix, from the
    sizes of their arrays."""
    n, terms, nnz = model.n_docs, model.n_terms, int(model.values.size)
    index = (n + 1) * 8 + nnz * (4 + 8) + (terms + 1) * 8 + nnz * 12 + n * 8
    matrix = (n + 1) * 8 + nnz * (4 + 8)
    return 4 * index + matrix


# ---- the rows -------------------------------------------------------------------------------


def workloads(quick: bool) -> list[Workload]:
    docs = QUICK_DOCS if quick else DEFAULT_DOCS
    label = f"{docs // 1000}k docs"

    def daat_pair() -> tuple[Any, Any]:
        f = fitted(docs)
        query = next((q for q in f.queries if q.indices.size == 4), f.queries[0])
        index = native.NativeIndex(f.model.indptr, f.model.indices, f.model.values,
                                   f.model.n_docs, f.model.n_terms, native.REDUCTION["naive"])
        q = dense(query, f.model.n_terms)
        return (lambda: f.matrix @ q), (lambda: index.score(query.indices, query.values, 1))

    @functools.cache
    def pair() -> tuple[Any, Any]:
        return daat_pair()

    @functools.cache
    def evaluation(repeats: int) -> tuple[float, float, float]:
        """Means over the queries of each one's best time: one X @ q_dense, the
        whole evaluation, and the evaluation's eight score calls alone."""
        from tfidf_native.evaluation.core import Settings
        from tfidf_native.evaluation.local import Evaluator

        f = fitted(docs)
        evaluator = Evaluator(f.model, Settings(k=10, tau=1e-6))
        totals = [0.0, 0.0, 0.0]
        for query in f.queries:
            q = dense(query, f.model.n_terms)
            best = [float("inf")] * 3
            for _ in range(max(2, repeats // 3)):
                start = time.perf_counter()
                f.matrix @ q
                best[0] = min(best[0], time.perf_counter() - start)
                start = time.perf_counter()
                evaluator.evaluate(query)
                best[1] = min(best[1], time.perf_counter() - start)
                start = time.perf_counter()
                for index in evaluator.scorer.indexes.values():
                    for code in native.ALGORITHM.values():
                        index.score(query.indices, query.values, code)
                best[2] = min(best[2], time.perf_counter() - start)
            totals = [t + b for t, b in zip(totals, best)]
        return totals[0] / len(f.queries), totals[1] / len(f.queries), totals[2] / len(f.queries)

    @functools.cache
    def judged(repeats: int) -> tuple[float, float]:
        """Means over the queries of each one's best time: the evaluation without
        judgements, and what judgements add to it (each run's ranking to the depth
        1000 and its five measures, five values each)."""
        from tfidf_native.evaluation.core import Settings
        from tfidf_native.evaluation.judged import judging_of
        from tfidf_native.evaluation.local import Evaluator

        f = fitted(docs)
        plain = Evaluator(f.model, Settings(k=10, tau=1e-6))
        asked = generated_judgements(f, plain)
        judging = judging_of(asked, [q.qid for q in f.queries], f.model)
        with_qrels = Evaluator(f.model, Settings(k=10, tau=1e-6, depth=1000), judging)
        without = added = 0.0
        for query in f.queries:
            best = [float("inf")] * 2
            for _ in range(max(2, repeats // 3)):
                for i, evaluator in enumerate((plain, with_qrels)):
                    start = time.perf_counter()
                    evaluator.evaluate(query)
                    best[i] = min(best[i], time.perf_counter() - start)
            without += best[0]
            added += best[1] - best[0]
        return without / len(f.queries), added / len(f.queries)

    def memory(repeats: int) -> tuple[float, float]:
        f = fitted(docs)
        peak, rss = peak_tree_pss([sys.executable, "-m", "tfidf_native", "report", "--quiet",
                                 "--jobs", "1", "--fitted", str(f.folder),
                                 "--queries", str(f.queries_file)])
        print(f"  report --jobs 1: peak PSS sum {peak / 2**30:.3f} GiB, its own peak RSS "
              f"{rss / 2**30:.3f} GiB", file=sys.stderr)
        return float(held_bytes(f.model)), float(peak)

    @functools.cache
    def on_cluster(repeats: int) -> tuple[tuple[float, float], tuple[float, float]]:
        """(wall time, largest per-process peak PSS) of report --jobs 1 and
        of report --scheduler local:2 --shards 2, on the fitted corpus."""
        f = fitted(docs)
        report = [sys.executable, "-m", "tfidf_native", "report", "--quiet", "--fitted",
                  str(f.folder), "--queries", str(f.queries_file)]
        one_wall, one = process_peaks([*report, "--jobs", "1"])
        wall, peaks = process_peaks([*report, "--scheduler", "local:2", "--shards", "2"])
        pid = sorted(peaks)[0]
        workers = sorted((v for p, v in peaks.items() if p != pid), reverse=True)
        print(f"  report --jobs 1: {one_wall:.1f} s, peak PSS {max(one.values()) / 2**30:.3f} "
              f"GiB; --scheduler local:2 --shards 2: {wall:.1f} s, command {peaks[pid] / 2**30:.3f}"
              f" GiB, other processes (largest first) "
              + ", ".join(f"{v / 2**30:.3f}" for v in workers[:4])
              + f" GiB, sum {sum(peaks.values()) / 2**30:.3f} GiB", file=sys.stderr)
        return (one_wall, wall), (float(max(one.values())), float(max(peaks.values())))

    def fit_wall_time(repeats: int) -> tuple[float, float]:
        """The best of a few alternating runs of each side: a fit takes tens
        of seconds, over which a shared machine's speed can change."""
        from sklearn.feature_extraction.text import TfidfVectorizer  # type: ignore

        from tfidf_native.corpus.sources import load_corpus

        f = fitted(docs)
        peer = module = float("inf")
        for _ in range(max(1, min(3, repeats // 2))):
            texts = load_corpus(str(f.corpus)).texts
            start = time.perf_counter()
            TfidfVectorizer(dtype=np.float64).fit_transform(texts)
            peer = min(peer, time.perf_counter() - start)
            del texts
            with tempfile.TemporaryDirectory() as out:
                start = time.perf_counter()
                subprocess.run([sys.executable, "-m", "tfidf_native", "fit", "--quiet", "--jobs",
                                "2", str(f.corpus), "--out", os.path.join(out, "fitted")],
                               check=True, stdout=subprocess.DEVNULL)
                module = min(module, time.perf_counter() - start)
        return peer, module

    return [
        Workload(f"fit --jobs 2, {label}", "TfidfVectorizer.fit_transform, 1 process",
                 None, None, 0.60, measure=fit_wall_time),
        Workload(f"score daat naive, {label}, 4-term query", "X @ q_dense",
                 lambda: pair()[0](), lambda: pair()[1](), 0.35),
        Workload(f"evaluation per query (8 runs, all measures), {label}", "X @ q_dense once",
                 None, None, 2.5, measure=lambda r: evaluation(r)[:2]),
        Workload(f"evaluation per query beside its 8 score calls, {label}", "X @ q_dense once",
                 None, None, None,
                 measure=lambda r: (evaluation(r)[0], evaluation(r)[1] - evaluation(r)[2])),
        Workload(f"relevance judgements: 8 runs x 5 measures x 5 values, {label}",
                 "evaluation per query, no judgements", None, None, 0.25, measure=judged),
        Workload(f"report --scheduler local:2 --shards 2, wall time, {label}",
                 "report --jobs 1", None, None, None, measure=lambda r: on_cluster(r)[0]),
        Workload(f"report --scheduler local:2 --shards 2, peak PSS of the largest process, "
                 f"{label}", "report --jobs 1", None, None, 0.6,
                 measure=lambda r: on_cluster(r)[1], unit="B"),
        Workload(f"peak memory of report --jobs 1 (sum of PSS), {label}",
                 "4 indexes + fitted matrix (array sizes)", None, None, 1.3, measure=memory,
                 unit="B"),
    ]
