"""The TF-IDF fit of a corpus and the tie-break attributes of its documents.

The fit gives, bit for bit, what ``TfidfVectorizer(dtype=np.float64)
.fit_transform`` gives on the corpus's texts, while the documents are
analysed chunk by chunk, in worker processes when there are several:

- A worker tokenises each document of its chunk as scikit-learn's analyzer
  does (in a native term table), numbers the terms in the order it first
  meets them, and sends
  back arrays: every document's (term, count) pairs and token count, and the
  terms it had not met before (a worker process keeps its numbers from chunk
  to chunk, so that a term travels back, and is looked up, once per worker
  rather than once per chunk).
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

import json
from collections import defaultdict
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from tfidf_native.arrays import F64, I32, I64, Intp, Ints
from tfidf_native.corpus.analysis import ChunkCounts, analysed, check_analysis, text_order
from tfidf_native.corpus.attributes import attribute_ranks, note_same_names, priority_codes
from tfidf_native.corpus.sources import Corpus, CorpusSource
from tfidf_native.errors import ReportError


@dataclass
class Model:
    """Everything a worker needs to evaluate queries; plain arrays only, so
    that it can be sent to worker processes (the native objects cannot)."""

    names: Sequence[str]
    indptr: I64
    indices: I32
    values: F64
    n_terms: int
    ranks: I32  # attribute-major rank matrix
    id_ranks: I32
    priority: I32
    vocabulary: dict[str, int] = field(repr=False)
    idf: F64 = field(repr=False)

    @property
    def n_docs(self) -> int:
        return len(self.names)

    def forget_vocabulary(self) -> None:
        """Lets go of what only the queries need, once they are prepared."""
        self.vocabulary, self.idf = {}, np.zeros(0)


# ---- the vectorizer ---------------------------------------------------------------------


def make_vectorizer(terms: Sequence[str] | None = None) -> Any:
    """The report's vectorizer; with `terms`, one with that fixed vocabulary."""
    from sklearn.feature_extraction.text import (  # type: ignore[import-untyped]  # no types
        TfidfVectorizer)

    return TfidfVectorizer(dtype=np.float64, vocabulary=terms)


def vectorizer_settings() -> dict[str, Any]:
    """The vectorizer's parameters as JSON values (the vocabulary aside)."""
    params = make_vectorizer().get_params()
    del params["vocabulary"]
    params["dtype"] = np.dtype(params["dtype"]).name
    settings: dict[str, Any] = json.loads(json.dumps(params))
    return settings


def query_transform(terms: Sequence[str], idf: F64) -> Callable[[list[str]], Any]:
    """TfidfVectorizer.transform for a fitted vocabulary (the sorted terms) and
    idf: the same analysis, counts and arithmetic as the fitted vectorizer's."""
    vectorizer = make_vectorizer(terms)
    vectorizer.idf_ = idf
    transform: Callable[[list[str]], Any] = vectorizer.transform
    return transform


# ---- TF-IDF rows ---------------------------------------------------------------------------


def tfidf_rows(row_sizes: I64, terms: Ints, counts: I32, idf: F64, n_terms: int) -> tuple[I32, F64]:
    """Count rows made TF-IDF rows by scikit-learn's own TfidfTransformer with
    the corpus's idf, then each put in ascending term order: the term numbers
    (int32) and values. `terms` numbers each entry's term in the sorted
    vocabulary, every row's entries in the order in which their terms first
    occur in the corpus, as CountVectorizer stores them: the l2 norm sums a
    row's squares in stored order. Each row is transformed alone, so rows
    taken a few at a time give the whole matrix's values."""
    import scipy.sparse as sp  # type: ignore[import-untyped]  # SciPy publishes no types
    from sklearn.feature_extraction.text import TfidfTransformer

    if row_sizes.size == 0:  # (scikit-learn refuses a matrix of no rows)
        return np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.float64)
    params = make_vectorizer().get_params()
    indptr = np.zeros(row_sizes.size + 1, dtype=np.int64)
    np.cumsum(row_sizes, out=indptr[1:])
    index_type = np.int32 if indptr[-1] <= np.iinfo(np.int32).max else np.int64
    matrix = sp.csr_matrix((counts.astype(np.float64), terms.astype(index_type),
                            indptr.astype(index_type)), shape=(row_sizes.size, n_terms))
    transformer = TfidfTransformer(norm=params["norm"], use_idf=params["use_idf"],
                                   smooth_idf=params["smooth_idf"],
                                   sublinear_tf=params["sublinear_tf"])
    transformer.idf_ = idf
    matrix = transformer.transform(matrix, copy=False)
    matrix.has_sorted_indices = False
    matrix.sort_indices()
    return (matrix.indices.astype(np.int32, copy=False),
            matrix.data.astype(np.float64, copy=False))


def idf_of(df: Ints, n_docs: int) -> F64:
    """TfidfTransformer.fit's idf from the document frequencies, operation
    for operation: smoothing adds one document that holds every term."""
    smooth = bool(make_vectorizer().get_params()["smooth_idf"])
    frequencies = df.astype(np.float64)
    frequencies += float(smooth)
    idf = np.full_like(frequencies, fill_value=n_docs + int(smooth), dtype=np.float64)
    idf /= frequencies
    np.log(idf, out=idf)
    idf += 1.0
    return idf


# ---- merging the chunks -------------------------------------------------------------------


@dataclass
class Fit:
    """A fitted corpus: `matrix` is what TfidfVectorizer.fit_transform gives,
    entry order included; `terms` the sorted vocabulary."""

    source: str
    names: list[str]
    matrix: Any
    terms: list[str]
    idf: F64
    lengths: I64
    corpus: CorpusSource | None = field(default=None, repr=False)  # to say where a fault is


_Scalar = TypeVar("_Scalar", bound=np.generic)


def _gather(parts: list[npt.NDArray[Any]], dtype: type[_Scalar]) -> npt.NDArray[_Scalar]:
    """The parts one after another, each let go once copied: at most one
    part more than the result is held at a time."""
    # (parts of any dtype, each converted to `dtype` as it is copied)
    result: npt.NDArray[_Scalar] = np.empty(sum(part.size for part in parts), dtype=dtype)
    at = 0
    parts.reverse()
    while parts:
        part = parts.pop()
        result[at:at + part.size] = part
        at += part.size
    return result


class FirstSeen:
    """The corpus's terms numbered in the order they first occur, from chunks
    taken in corpus order: a chunk's terms are numbered by the vocabulary of
    the worker (or chunk) that analysed it, which this maps to the corpus's."""

    def __init__(self) -> None:
        self.numbers: defaultdict[str, int] = defaultdict()
        self.numbers.default_factory = self.numbers.__len__
        # a worker's term numbers to the corpus's, in a buffer with room to
        # grow (copied once per doubling, not once per chunk), and how many
        self.kept: dict[str, tuple[I64, int]] = {}

    def __len__(self) -> int:
        return len(self.numbers)

    def of(self, part: ChunkCounts) -> I64:
        """The corpus's numbers of the terms the chunk's entries number."""
        to_global = np.fromiter(map(self.numbers.__getitem__, part.terms), dtype=np.int64,
                                count=len(part.terms))
        if part.vocabulary is not None:
            buffer, known = self.kept.get(part.vocabulary, (to_global[:0], 0))
            # a worker takes its chunks in corpus order, and so does the caller
            if known != part.known:
                raise RuntimeError(f"chunk counts out of order: {known} terms known, "
                                   f"{part.known} expected")
            size = known + to_global.size
            if size > buffer.size:
                grown = np.empty(max(size, 2 * known), dtype=np.int64)
                grown[:known] = buffer[:known]
                buffer = grown
            buffer[known:size] = to_global
            self.kept[part.vocabulary] = buffer, size
            to_global = buffer[:size]
        return to_global

    def sorted_terms(self) -> tuple[list[str], Intp]:
        """The terms in ascending order, and for each the number it has here."""
        by_first_seen = list(self.numbers)
        by_text = text_order(by_first_seen)
        return [by_first_seen[i] for i in by_text.tolist()], by_text


def first_occurrence_order(row_sizes: I64, terms: Ints, n_terms: int) -> Intp:
    """The order that puts each row's entries in the order their terms first
    occur in the corpus (`terms` numbered so, below `n_terms`)."""
    rows = np.repeat(np.arange(row_sizes.size, dtype=np.int64) * n_terms, row_sizes)
    rows += terms
    order: Intp = np.argsort(rows, kind="stable")
    return order


def check_fittable(source: CorpusSource, has_text: bool, first_seen: FirstSeen) -> None:
    """Refuses a corpus without text or whose text holds no term."""
    if not has_text:
        raise source.no_text()
    if not first_seen:
        raise ReportError("cannot fit TF-IDF on the corpus: empty vocabulary; perhaps the "
                          "documents only contain stop words")


def merge_chunks(source: CorpusSource, parts: Iterable[ChunkCounts],
                 progress: Callable[[int], None] | None = None) -> Fit:
    first_seen = FirstSeen()
    names: list[str] = []
    row_sizes, entry_terms, entry_counts, lengths = [], [], [], []
    has_text = False
    for part in parts:
        # the chunk's rows in first-occurrence order, sorted while workers run
        chunk_terms = first_seen.of(part)[part.entry_terms]
        order = first_occurrence_order(part.row_sizes, chunk_terms, len(first_seen))
        entry_terms.append(chunk_terms[order].astype(np.int32))
        entry_counts.append(part.entry_counts[order])
        row_sizes.append(part.row_sizes)
        lengths.append(part.lengths)
        names += part.names
        has_text = has_text or part.has_text
        if progress is not None:
            progress(part.units)
    check_fittable(source, has_text, first_seen)

    import scipy.sparse as sp
    from sklearn.feature_extraction.text import TfidfTransformer

    sizes = _gather(row_sizes, np.int64)
    nnz = int(sizes.sum())
    index_type: type[np.integer[Any]] = np.int32 if nnz <= np.iinfo(np.int32).max else np.int64
    indptr = np.zeros(len(sizes) + 1, dtype=index_type)
    np.cumsum(sizes, out=indptr[1:])
    del sizes
    indices = _gather(entry_terms, index_type)
    data = _gather(entry_counts, np.float64)
    terms, by_text = first_seen.sorted_terms()
    renumber = np.empty(len(terms), dtype=index_type)
    renumber[by_text] = np.arange(len(terms))
    renumber.take(indices, out=indices)
    matrix = sp.csr_matrix((data, indices, indptr), shape=(len(names), len(terms)))

    params = make_vectorizer().get_params()
    check_analysis(params)
    transformer = TfidfTransformer(norm=params["norm"], use_idf=params["use_idf"],
                                   smooth_idf=params["smooth_idf"],
                                   sublinear_tf=params["sublinear_tf"])
    transformer.fit(matrix)
    matrix = transformer.transform(matrix, copy=False)
    return Fit(source=source.source, names=names, matrix=matrix, terms=terms,
               idf=transformer.idf_.astype(np.float64, copy=False),
               lengths=_gather(lengths, np.int64), corpus=source)




def fit_tfidf(source: CorpusSource, jobs: int = 1,
              progress: Callable[[int], None] | None = None) -> Fit:
    """Fits the corpus in `jobs` processes (1: in this one)."""
    with analysed(source, jobs) as parts:
        return merge_chunks(source, parts, progress)


def _put_in_term_order(fit: Fit) -> None:
    """Puts each row of the fitted matrix in ascending term order, in place."""
    fit.matrix.has_sorted_indices = False
    fit.matrix.sort_indices()


def model_from_fit(fit: Fit, priority: Sequence[str]) -> Model:
    _put_in_term_order(fit)
    matrix = fit.matrix
    indices, values = matrix.indices, matrix.data
    indptr = matrix.indptr.astype(np.int64)
    ranks, id_ranks = attribute_ranks(fit.lengths, np.diff(indptr), fit.names)
    if fit.corpus is not None and fit.corpus.memory is None:
        note_same_names(fit.corpus, fit.names, ranks, id_ranks)
    return Model(
        names=fit.names,
        indptr=indptr,
        indices=indices.astype(np.int32, copy=False),
        values=values.astype(np.float64, copy=False),
        n_terms=matrix.shape[1],
        ranks=ranks,
        id_ranks=id_ranks,
        priority=priority_codes(priority),
        vocabulary={term: i for i, term in enumerate(fit.terms)},
        idf=fit.idf,
    )


def fit_model(corpus: Corpus | CorpusSource, priority: Sequence[str], jobs: int = 1,
              progress: Callable[[int], None] | None = None
              ) -> tuple[Model, Callable[[list[str]], Any]]:
    source = corpus if isinstance(corpus, CorpusSource) else CorpusSource.of(corpus)
    fit = fit_tfidf(source, jobs, progress)
    return model_from_fit(fit, priority), query_transform(fit.terms, fit.idf)
