"""Corpora as the API takes them, and the fit: `fit`, `load_fitted` and `FittedCorpus`."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import Union

from tfidf_native import errors
from tfidf_native.corpus import store
from tfidf_native.corpus.fitted import FittedCorpus
from tfidf_native.corpus.sources import Corpus, CorpusSource
from tfidf_native.errors import note
from tfidf_native.pool import usable_cpus

# What the API takes as a corpus: a path (a folder of .txt/.md files, a JSONL file, or a
# fitted corpus's folder), (name, text) pairs, or None for the built-in corpus.
CorpusLike = Union[str, "os.PathLike[str]", Iterable[tuple[str, str]], None]


def load_fitted(path: str | os.PathLike[str]) -> FittedCorpus:
    """The fitted corpus in the folder `path` (written by `fit(..., out=path)` or the `fit`
    command). Its header is read and checked here; every file's checksum and what its
    arrays hold are checked when a report reads them."""
    path = os.fspath(path)
    errors.step("reading the fitted corpus")
    described = store.describe(path)
    documents, terms, entries = described.counts
    return FittedCorpus(str(described.header["corpus"]["source"]), documents, terms, entries,
                        path=path, header=described.header, identity=described.identity)


def worker_count(asked: int | None) -> int:
    """`jobs`, at most the processors this process may use (lowered with a note)."""
    if asked is not None and (type(asked) is not int or asked < 1):
        raise ValueError(f"jobs must be a positive integer or None, not {asked!r}")
    available = usable_cpus()
    if asked is None:
        return available
    if asked > available:
        note(f"--jobs {asked} lowered to {available}, the number of processors this process "
             "may use")
        return available
    return asked


def source_of(corpus: CorpusLike, text_field: str = "text") -> CorpusSource:
    """The corpus to read: a path, (name, text) pairs, or None for the built-in corpus."""
    if corpus is None or isinstance(corpus, (str, os.PathLike)):
        return CorpusSource(None if corpus is None else os.fspath(corpus), text_field)
    names, texts = [], []
    for pair in corpus:
        if not (isinstance(pair, tuple) and len(pair) == 2
                and all(isinstance(item, str) for item in pair)):
            raise TypeError(f"a corpus given in Python is (name, text) pairs of strings; "
                            f"found {pair!r:.80}")
        names.append(pair[0])
        texts.append(pair[1])
    if not any(text.strip() for text in texts):
        raise errors.ReportError("the corpus given in Python holds no documents with text")
    return CorpusSource.of(Corpus("documents given in Python", names, texts))


def is_fitted_path(corpus: CorpusLike) -> bool:
    return isinstance(corpus, (str, os.PathLike)) and store.is_fitted_corpus(os.fspath(corpus))


@contextmanager
def fit_progress(source: CorpusSource, shown: bool) -> Iterator[Callable[[int], None] | None]:
    """A bar of the documents read and analysed, on a terminal's standard error."""
    from tfidf_native.outputs import progress

    if not (shown and progress.is_terminal()):
        yield None
        return
    with progress.progress_bar(source.units(), "fitting", "documents") as bar:
        yield bar.advance


def fit(corpus: CorpusLike = None, *, out: str | os.PathLike[str] | None = None,
        jobs: int | None = None, scheduler: str | None = None, text_field: str = "text",
        force: bool = False, progress: bool = False) -> FittedCorpus:
    """Fits TF-IDF on a corpus, bit for bit as scikit-learn's
    `TfidfVectorizer(dtype=np.float64).fit_transform` does.

    `corpus` is a folder of .txt/.md files, a JSONL file (`text_field` names the text, `id`
    the document), (name, text) pairs, or None for Python's help topics. With `out`, the
    fitted corpus is written to that folder (which must not exist, or with `force` hold a
    fitted corpus and nothing else) and read from there; without it, it is held in memory.
    `jobs` worker processes analyse the text (default: the processors this process may
    use); `scheduler` fits on a Dask cluster instead ("tcp://HOST:PORT" or "local:N"),
    whose workers write `out`, a folder they all see. `progress` draws a bar on a terminal.
    """
    if scheduler is not None:
        if out is None:
            raise ValueError("a fit on a Dask cluster is written by the workers: give out=, "
                             "a folder every worker sees")
        return _fit_on_cluster(corpus, os.fspath(out), scheduler, text_field, force)
    workers = worker_count(jobs)
    if out is not None:
        store.check_target(os.fspath(out), force)
    errors.step("reading the corpus")
    source = source_of(corpus, text_field)
    errors.step("fitting the corpus")
    where = f"{workers} process(es)"
    with fit_progress(source, progress) as advance:
        if out is None:
            from tfidf_native.corpus.fitting import fit_tfidf

            fitted = fit_tfidf(source, workers, advance)
            return FittedCorpus(fitted.source, len(fitted.names), len(fitted.terms),
                                int(fitted.matrix.nnz), where=where, fit=fitted)
        from tfidf_native.corpus.streamed import fit_to_folder

        fit_to_folder(source, workers, os.fspath(out), force, advance)
    return _written(os.fspath(out), where)


def _fit_on_cluster(corpus: CorpusLike, out: str, scheduler: str, text_field: str,
                    force: bool) -> FittedCorpus:
    from tfidf_native.cluster import connect
    from tfidf_native.cluster.fit import ClusterFit, write
    connect.scheduler_address(scheduler)
    connect.require_dask()
    store.check_target(out, force)
    source = source_of(corpus, text_field)
    with connect.connect(scheduler) as client:
        workers = connect.worker_count(client)
        write(ClusterFit(client, source), out, force)
    return _written(out, f"{workers} Dask worker(s)")


def _written(out: str, where: str) -> FittedCorpus:
    return dataclasses.replace(load_fitted(out), where=where)

