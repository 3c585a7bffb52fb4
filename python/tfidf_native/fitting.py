"""The TF-IDF fit of a corpus and the tie-break attributes of its documents.

The fit gives, bit for bit, what ``TfidfVectorizer(dtype=np.float64)
.fit_transform`` gives on the corpus's texts, while the documents are
analysed chunk by chunk, in worker processes when there are several:

- A worker tokenises each document of its chunk with scikit-learn's own
  analyzer, numbers the chunk's terms in the order they first occur in the
  chunk, and sends back arrays: every document's (term, count) pairs and
  token count, and the chunk's terms once.
- The caller merges the chunks in corpus order. CountVectorizer numbers terms
  in the order they first occur in the corpus: chunk 0's order, then chunk
  1's new terms in their order, and so on, which the merge reproduces.
- Like CountVectorizer, each row is ordered by those first-occurrence numbers
  and then renumbered to the sorted vocabulary without being reordered. The
  order matters: the l2 normalisation sums a row's squares in stored order.
- idf and normalisation are scikit-learn's own TfidfTransformer, applied to
  that count matrix.
"""

from __future__ import annotations

import contextlib
import itertools
import json
from array import array
from collections import defaultdict
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from tfidf_native import workers
from tfidf_native.corpus import Chunk, Corpus, CorpusSource, read_chunk
from tfidf_native.errors import ReportError

# Tie-break attributes derived from the corpus; a lower rank ranks first.
ATTRIBUTES = ("length", "terms", "name")
ATTRIBUTE_HELP = {
    "length": "shorter documents first (token count)",
    "terms": "documents with fewer distinct terms first",
    "name": "alphabetical by document name",
}


def _min_ranks_in_order(order: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """Ranks from the documents in ascending key order, where `starts` marks
    the positions at which a new key begins."""
    positions = np.arange(len(order), dtype=np.int64)
    ranks = np.empty(len(order), dtype=np.int32)
    ranks[order] = np.maximum.accumulate(np.where(starts, positions, 0))
    return ranks


def min_ranks(keys: Sequence[Any] | np.ndarray) -> np.ndarray:
    """Rank of every key in ascending order; equal keys share the lowest rank."""
    if isinstance(keys, np.ndarray) and keys.dtype.kind in "iu":
        order = np.argsort(keys, kind="stable")
        ordered = keys[order]
        return _min_ranks_in_order(order, np.r_[True, ordered[1:] != ordered[:-1]])
    listed = sorted(range(len(keys)), key=keys.__getitem__)
    starts = [True] + [keys[a] != keys[b] for a, b in itertools.pairwise(listed)]
    return _min_ranks_in_order(np.array(listed, dtype=np.int64), np.array(starts, dtype=bool))


def attribute_ranks(lengths: np.ndarray, distinct: np.ndarray,
                    names: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    """The attribute-major rank matrix (flat) and the identifier ranks: by
    name, equal names in document order."""
    keys: dict[str, Sequence[Any] | np.ndarray] = {"length": lengths, "terms": distinct, "name": names}
    ranks = np.concatenate([min_ranks(keys[a]) for a in ATTRIBUTES]).astype(np.int32)
    id_ranks = np.empty(len(names), dtype=np.int32)
    id_ranks[sorted(range(len(names)), key=names.__getitem__)] = np.arange(
        len(names), dtype=np.int32)
    return ranks, id_ranks


@dataclass
class Model:
    """Everything a worker needs to evaluate queries; plain arrays only, so
    that it can be sent to worker processes (the native objects cannot)."""

    names: list[str]
    indptr: np.ndarray
    indices: np.ndarray
    values: np.ndarray
    n_terms: int
    ranks: np.ndarray  # attribute-major rank matrix
    id_ranks: np.ndarray
    priority: np.ndarray
    vocabulary: dict[str, int] = field(repr=False)
    idf: np.ndarray = field(repr=False)

    @property
    def n_docs(self) -> int:
        return len(self.names)


# ---- the vectorizer ---------------------------------------------------------------------


def make_vectorizer(terms: Sequence[str] | None = None) -> Any:
    """The report's vectorizer; with `terms`, one with that fixed vocabulary."""
    from sklearn.feature_extraction.text import TfidfVectorizer  # type: ignore[import-untyped]

    return TfidfVectorizer(dtype=np.float64, vocabulary=terms)


def vectorizer_settings() -> dict[str, Any]:
    """The vectorizer's parameters as JSON values (the vocabulary aside)."""
    params = make_vectorizer().get_params()
    del params["vocabulary"]
    params["dtype"] = np.dtype(params["dtype"]).name
    settings: dict[str, Any] = json.loads(json.dumps(params))
    return settings


def query_transform(terms: Sequence[str], idf: np.ndarray) -> Callable[[list[str]], Any]:
    """TfidfVectorizer.transform for a fitted vocabulary (the sorted terms) and
    idf: the same analysis, counts and arithmetic as the fitted vectorizer's."""
    vectorizer = make_vectorizer(terms)
    vectorizer.idf_ = idf
    transform: Callable[[list[str]], Any] = vectorizer.transform
    return transform


# ---- analysing chunks -----------------------------------------------------------------------


@dataclass
class ChunkCounts:
    """One chunk, analysed. Terms are numbered in the order they first occur
    in the chunk; a document's entries are in ascending term number."""

    names: list[str]
    terms: list[str]
    row_sizes: np.ndarray  # entries per document
    entry_terms: np.ndarray  # int32
    entry_counts: np.ndarray  # int32
    lengths: np.ndarray  # tokens per document
    units: int
    has_text: bool


_analyzer: Callable[[str], list[str]] | None = None


def prepare_analyzer() -> None:
    """Builds the analyzer once per process (a forked worker inherits it)."""
    global _analyzer
    if _analyzer is None:
        _analyzer = make_vectorizer().build_analyzer()


def analyse_chunk(chunk: Chunk) -> ChunkCounts:
    prepare_analyzer()
    assert _analyzer is not None
    analyze = _analyzer
    names, texts = read_chunk(chunk)
    vocabulary: defaultdict[str, int] = defaultdict()
    vocabulary.default_factory = vocabulary.__len__
    number = vocabulary.__getitem__
    ids = array("i")
    lengths = []
    for text in texts:
        tokens = analyze(text)
        lengths.append(len(tokens))
        ids.extend(map(number, tokens))
    n_docs, n_terms = len(texts), len(vocabulary)
    doc_lengths = np.array(lengths, dtype=np.int64)
    # (document, term) pairs as one key, so that one sort counts them all
    keys = np.repeat(np.arange(n_docs, dtype=np.int64), doc_lengths) * max(n_terms, 1)
    keys += np.frombuffer(ids, dtype=np.int32)
    pairs, counts = np.unique(keys, return_counts=True)
    return ChunkCounts(
        names=names,
        terms=list(vocabulary),
        row_sizes=np.bincount(pairs // max(n_terms, 1), minlength=n_docs),
        entry_terms=(pairs % max(n_terms, 1)).astype(np.int32),
        entry_counts=counts.astype(np.int32),
        lengths=doc_lengths,
        units=chunk.units,
        has_text=any(text.strip() for text in texts),
    )


# ---- merging the chunks -------------------------------------------------------------------


@dataclass
class Fit:
    """A fitted corpus: `matrix` is what TfidfVectorizer.fit_transform gives,
    entry order included; `terms` the sorted vocabulary."""

    source: str
    names: list[str]
    matrix: Any
    terms: list[str]
    idf: np.ndarray
    lengths: np.ndarray


def _gather(parts: list[np.ndarray], dtype: type) -> np.ndarray:
    """The parts one after another, each let go once copied: at most one
    part more than the result is held at a time."""
    result: np.ndarray = np.empty(sum(part.size for part in parts), dtype=dtype)
    at = 0
    parts.reverse()
    while parts:
        part = parts.pop()
        result[at:at + part.size] = part
        at += part.size
    return result


def merge_chunks(source: CorpusSource, parts: Iterable[ChunkCounts],
                 progress: Callable[[int], None] | None = None) -> Fit:
    import scipy.sparse as sp  # type: ignore[import-untyped]
    from sklearn.feature_extraction.text import TfidfTransformer

    first_seen: defaultdict[str, int] = defaultdict()
    first_seen.default_factory = first_seen.__len__
    number = first_seen.__getitem__
    names: list[str] = []
    row_sizes, entry_terms, entry_counts, lengths = [], [], [], []
    has_text = False
    for part in parts:
        to_global = np.fromiter(map(number, part.terms), dtype=np.int32, count=len(part.terms))
        # the chunk's rows in first-occurrence order, sorted while workers run
        rows = sp.csr_matrix((part.entry_counts, to_global[part.entry_terms],
                              np.r_[0, np.cumsum(part.row_sizes)]),
                             shape=(len(part.row_sizes), len(first_seen)))
        rows.sort_indices()
        entry_terms.append(rows.indices)
        entry_counts.append(rows.data)
        row_sizes.append(part.row_sizes)
        lengths.append(part.lengths)
        names += part.names
        has_text = has_text or part.has_text
        if progress is not None:
            progress(part.units)
    if not has_text:
        raise source.no_text()
    if not first_seen:
        raise ReportError("cannot fit TF-IDF on the corpus: empty vocabulary; perhaps the "
                          "documents only contain stop words")

    sizes = _gather(row_sizes, np.int64)
    nnz = int(sizes.sum())
    index_type = np.int32 if nnz <= np.iinfo(np.int32).max else np.int64
    indptr = np.zeros(len(sizes) + 1, dtype=index_type)
    np.cumsum(sizes, out=indptr[1:])
    del sizes
    indices = _gather(entry_terms, index_type)
    data = _gather(entry_counts, np.float64)
    by_first_seen = list(first_seen)
    terms = sorted(by_first_seen)
    renumber = np.empty(len(terms), dtype=index_type)
    renumber[sorted(range(len(terms)), key=by_first_seen.__getitem__)] = np.arange(len(terms))
    renumber.take(indices, out=indices)
    matrix = sp.csr_matrix((data, indices, indptr), shape=(len(names), len(terms)))

    params = make_vectorizer().get_params()
    transformer = TfidfTransformer(norm=params["norm"], use_idf=params["use_idf"],
                                   smooth_idf=params["smooth_idf"],
                                   sublinear_tf=params["sublinear_tf"])
    transformer.fit(matrix)
    matrix = transformer.transform(matrix, copy=False)
    return Fit(source=source.source, names=names, matrix=matrix, terms=terms,
               idf=transformer.idf_.astype(np.float64, copy=False),
               lengths=_gather(lengths, np.int64))


def fit_tfidf(source: CorpusSource, jobs: int = 1,
              progress: Callable[[int], None] | None = None) -> Fit:
    """Fits the corpus in `jobs` processes (1: in this one)."""
    prepare_analyzer()
    if jobs <= 1:
        return merge_chunks(source, map(analyse_chunk, source.chunks()), progress)
    stream = workers.run_stream(analyse_chunk, source.chunks(), jobs, setup=prepare_analyzer)
    with contextlib.closing(stream):
        return merge_chunks(source, stream, progress)


def model_from_fit(fit: Fit, priority: Sequence[str]) -> Model:
    matrix = fit.matrix
    matrix.sum_duplicates()
    matrix.sort_indices()
    indptr = matrix.indptr.astype(np.int64)
    ranks, id_ranks = attribute_ranks(fit.lengths, np.diff(indptr), fit.names)
    return Model(
        names=fit.names,
        indptr=indptr,
        indices=matrix.indices.astype(np.int32, copy=False),
        values=matrix.data.astype(np.float64, copy=False),
        n_terms=matrix.shape[1],
        ranks=ranks,
        id_ranks=id_ranks,
        priority=priority_codes(priority),
        vocabulary={term: i for i, term in enumerate(fit.terms)},
        idf=fit.idf,
    )


def priority_codes(priority: Sequence[str]) -> np.ndarray:
    return np.array([ATTRIBUTES.index(p) for p in priority], dtype=np.int32)


def fit_model(corpus: Corpus | CorpusSource, priority: Sequence[str], jobs: int = 1,
              progress: Callable[[int], None] | None = None
              ) -> tuple[Model, Callable[[list[str]], Any]]:
    source = corpus if isinstance(corpus, CorpusSource) else CorpusSource.of(corpus)
    fit = fit_tfidf(source, jobs, progress)
    return model_from_fit(fit, priority), query_transform(fit.terms, fit.idf)
