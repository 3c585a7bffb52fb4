"""The TF-IDF fit of a corpus and the tie-break attributes of its documents.

The fit gives, bit for bit, what ``TfidfVectorizer(dtype=np.float64)
.fit_transform`` gives on the corpus's texts, while the documents are
analysed chunk by chunk, in worker processes when there are several:

- A worker tokenises each document of its chunk with scikit-learn's own
  analyzer, numbers the terms in the order it first meets them, and sends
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

import contextlib
import itertools
import json
import os
import re
from collections import defaultdict
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from tfidf_native import workers
from tfidf_native.corpus import Chunk, Corpus, CorpusSource, note, read_chunk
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
    return _min_ranks_of_listed(keys, sorted(range(len(keys)), key=keys.__getitem__))


def _min_ranks_of_listed(keys: Sequence[Any] | np.ndarray, listed: list[int]) -> np.ndarray:
    """min_ranks, from the positions of the keys in ascending (stable) order."""
    starts = [True] + [keys[a] != keys[b] for a, b in itertools.pairwise(listed)]
    return _min_ranks_in_order(np.array(listed, dtype=np.int64), np.array(starts, dtype=bool))


def attribute_ranks(lengths: np.ndarray, distinct: np.ndarray,
                    names: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    """The attribute-major rank matrix (flat) and the identifier ranks: by
    name, equal names in document order."""
    by_name = sorted(range(len(names)), key=names.__getitem__)
    keys: dict[str, np.ndarray] = {"length": min_ranks(lengths), "terms": min_ranks(distinct),
                                   "name": _min_ranks_of_listed(names, by_name)}
    ranks = np.concatenate([keys[a] for a in ATTRIBUTES]).astype(np.int32)
    id_ranks = np.empty(len(names), dtype=np.int32)
    id_ranks[by_name] = np.arange(len(names), dtype=np.int32)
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
    """One chunk, analysed. Terms are numbered by a vocabulary in the order it
    first met them: the chunk's own (`vocabulary` None), or one that a worker
    keeps from chunk to chunk, which held `known` terms before this chunk and
    adds `terms`, in that order. A document's entries are in the order of
    their terms' text, which is their order in the sorted vocabulary of the
    whole corpus too."""

    names: list[str]
    terms: list[str]
    row_sizes: np.ndarray  # entries per document
    entry_terms: np.ndarray  # int32
    entry_counts: np.ndarray  # int32
    lengths: np.ndarray  # tokens per document
    units: int
    has_text: bool
    vocabulary: str | None = None
    known: int = 0


class Vocabulary:
    """Term numbers in the order the terms were first met; `key` names a kept
    one to the caller (None: one chunk's own)."""

    def __init__(self, key: str | None) -> None:
        self.key = key
        self.numbers: defaultdict[str, int] = defaultdict()
        self.numbers.default_factory = self.numbers.__len__
        self.terms: list[str] = []


# A worker begins a new vocabulary once its own holds this many terms, so
# that its memory stays bounded on a corpus of many millions of terms.
KEPT_TERMS_LIMIT = 1 << 20

_kept: Vocabulary | None = None  # a worker process's


def kept_vocabulary(current: Vocabulary | None) -> Vocabulary:
    """`current`, or a new vocabulary where there is none or it is full."""
    if current is None or len(current.terms) >= KEPT_TERMS_LIMIT:
        return Vocabulary(f"{os.getpid()}-{os.urandom(8).hex()}")
    return current


def analyse_in_worker(chunk: Chunk) -> ChunkCounts:
    """`analyse_chunk` with the vocabulary this worker keeps."""
    global _kept
    _kept = kept_vocabulary(_kept)
    return analyse_chunk(chunk, _kept)


def analyse_in_order(chunks: Iterable[Chunk]) -> Iterator[ChunkCounts]:
    """`analyse_chunk` of each chunk in this process, with a kept vocabulary."""
    vocabulary = None
    for chunk in chunks:
        vocabulary = kept_vocabulary(vocabulary)
        yield analyse_chunk(chunk, vocabulary)


# What the vectorizer's analyzer does with its settings (checked by
# `check_analysis`): lower-case the document, then find the token pattern's
# matches; single words, no stop words. Done here without scikit-learn, so
# that workers start at once, before the caller has imported it.
TOKEN_PATTERN = r"(?u)\b\w\w+\b"
ANALYSIS_SETTINGS = {"analyzer": "word", "input": "content", "lowercase": True,
                     "preprocessor": None, "tokenizer": None, "strip_accents": None,
                     "token_pattern": TOKEN_PATTERN, "ngram_range": (1, 1),
                     "stop_words": None}

# The token pattern's matches, found twice as fast: a search for two or more
# word characters starts only where a run of them starts (a run of one is
# passed over whole) and takes the run to its end, so what it finds are the
# runs of two or more word characters, which is what the pattern finds.
FAST_TOKEN_PATTERN = r"\w\w+"

_tokenize: Callable[[str], list[str]] | None = None


def prepare_analyzer() -> None:
    """Compiles the token pattern once per process (a forked worker inherits it)."""
    global _tokenize
    if _tokenize is None:
        _tokenize = re.compile(FAST_TOKEN_PATTERN).findall


def analyse_text(text: str) -> list[str]:
    """The tokens of a document, as the vectorizer's analyzer gives them."""
    prepare_analyzer()
    assert _tokenize is not None
    return _tokenize(text.lower())


def check_analysis(params: dict[str, Any]) -> None:
    """Refuses a vectorizer whose analysis is not the one `analyse_text` does."""
    differing = sorted(key for key, value in ANALYSIS_SETTINGS.items()
                       if params.get(key) != value)
    if differing:
        raise ReportError("the installed scikit-learn's TfidfVectorizer analyses text "
                          f"differently from the fit (settings: {', '.join(differing)})")


# Longest string for which strings are sorted as a NumPy array, whose every
# item takes the room of the longest one.
SORT_IN_NUMPY_LENGTH = 64


def text_order(strings: list[str]) -> np.ndarray:
    """The positions of distinct strings in ascending order. NumPy compares
    strings by code points, as Python does (its strings only lose trailing
    NUL characters, which no token holds)."""
    if strings and max(map(len, strings)) <= SORT_IN_NUMPY_LENGTH:
        order: np.ndarray = np.argsort(np.array(strings))
        return order
    return np.array(sorted(range(len(strings)), key=strings.__getitem__), dtype=np.int64)


def analyse_chunk(chunk: Chunk, vocabulary: Vocabulary | None = None) -> ChunkCounts:
    """The chunk's counts, its terms numbered by `vocabulary` (which it
    extends), or by a vocabulary of its own."""
    prepare_analyzer()
    assert _tokenize is not None
    tokenize = _tokenize
    names, texts = read_chunk(chunk)
    documents = [tokenize(text.lower()) for text in texts]
    if vocabulary is None:
        vocabulary = Vocabulary(None)
    known = len(vocabulary.terms)
    doc_lengths = np.fromiter(map(len, documents), dtype=np.int64, count=len(documents))
    ids = np.fromiter(map(vocabulary.numbers.__getitem__,
                          itertools.chain.from_iterable(documents)),
                      dtype=np.int64, count=int(doc_lengths.sum()))
    del documents
    added = list(itertools.islice(vocabulary.numbers, known, None))
    vocabulary.terms += added
    # the chunk's terms ranked by their text
    present = np.zeros(len(vocabulary.terms), dtype=bool)
    present[ids] = True
    used = np.flatnonzero(present)
    by_text = used[text_order([vocabulary.terms[i] for i in used.tolist()])].astype(np.int32)
    n_docs, n_terms = len(texts), max(len(by_text), 1)
    text_rank = np.empty(len(vocabulary.terms), dtype=np.int64)
    text_rank[by_text] = np.arange(len(by_text))
    # (document, term) pairs as one key, so that one sort counts them all
    keys = np.repeat(np.arange(n_docs, dtype=np.int64) * n_terms, doc_lengths)
    keys += text_rank[ids]
    pairs, counts = np.unique(keys, return_counts=True)
    return ChunkCounts(
        names=names,
        terms=added,
        row_sizes=np.bincount(pairs // n_terms, minlength=n_docs),
        entry_terms=by_text[pairs % n_terms],
        entry_counts=counts.astype(np.int32),
        lengths=doc_lengths,
        units=chunk.units,
        has_text=any(text.strip() for text in texts),
        vocabulary=vocabulary.key,
        known=known,
    )


# ---- merging the chunks -------------------------------------------------------------------


@dataclass
class Fit:
    """A fitted corpus: `matrix` is what TfidfVectorizer.fit_transform gives,
    entry order included; `terms` the sorted vocabulary. `sorted_order`, when
    known, puts each row of the matrix in ascending term order: entry j of
    the chunk of entries starting at `chunk_starts[c]` is, in that order, the
    matrix's entry `chunk_starts[c] + sorted_order[j]`."""

    source: str
    names: list[str]
    matrix: Any
    terms: list[str]
    idf: np.ndarray
    lengths: np.ndarray
    sorted_order: np.ndarray | None = field(default=None, repr=False)
    chunk_starts: np.ndarray | None = field(default=None, repr=False)
    corpus: CorpusSource | None = field(default=None, repr=False)  # to say where a fault is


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
    first_seen: defaultdict[str, int] = defaultdict()
    first_seen.default_factory = first_seen.__len__
    number = first_seen.__getitem__
    names: list[str] = []
    row_sizes, entry_terms, entry_counts, lengths, sorted_order = [], [], [], [], []
    has_text = False
    kept: dict[str, np.ndarray] = {}  # a worker's term numbers to the corpus's
    for part in parts:
        to_global = np.fromiter(map(number, part.terms), dtype=np.int64, count=len(part.terms))
        if part.vocabulary is not None:
            before = kept.get(part.vocabulary, to_global[:0])
            # a worker takes its chunks in corpus order, and so does this loop
            if before.size != part.known:
                raise RuntimeError(f"chunk counts out of order: {before.size} terms known, "
                                   f"{part.known} expected")
            to_global = kept[part.vocabulary] = np.concatenate([before, to_global])
        # the chunk's rows in first-occurrence order, sorted while workers run;
        # the chunk's own order (by term text) is kept as a permutation
        terms = to_global[part.entry_terms]
        rows = np.repeat(np.arange(len(part.row_sizes), dtype=np.int64) * len(first_seen),
                         part.row_sizes)
        # a row's entries come in runs of ascending numbers, which a merge sort uses
        order = np.argsort(rows + terms, kind="stable")
        del rows
        entry_terms.append(terms[order].astype(np.int32))
        entry_counts.append(part.entry_counts[order])
        inverse = np.empty(order.size, dtype=np.int32)
        inverse[order] = np.arange(order.size, dtype=np.int32)
        sorted_order.append(inverse)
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

    import scipy.sparse as sp  # type: ignore[import-untyped]
    from sklearn.feature_extraction.text import TfidfTransformer

    chunk_starts = np.zeros(len(sorted_order), dtype=np.int64)
    np.cumsum([part.size for part in sorted_order[:-1]], out=chunk_starts[1:])
    sizes = _gather(row_sizes, np.int64)
    nnz = int(sizes.sum())
    index_type = np.int32 if nnz <= np.iinfo(np.int32).max else np.int64
    indptr = np.zeros(len(sizes) + 1, dtype=index_type)
    np.cumsum(sizes, out=indptr[1:])
    del sizes
    indices = _gather(entry_terms, index_type)
    data = _gather(entry_counts, np.float64)
    by_first_seen = list(first_seen)
    by_text = text_order(by_first_seen)
    terms = [by_first_seen[i] for i in by_text.tolist()]
    del by_first_seen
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
               lengths=_gather(lengths, np.int64),
               sorted_order=_gather(sorted_order, np.int32), chunk_starts=chunk_starts,
               corpus=source)


# Chunks in flight per worker in a parallel fit: about two seconds of work.
IMPORT_WINDOW = 4


def import_peers() -> None:
    """Imports what the merge needs; the caller does it while workers run."""
    import scipy.sparse  # noqa: F401
    from sklearn.feature_extraction.text import TfidfTransformer  # noqa: F401


def fit_tfidf(source: CorpusSource, jobs: int = 1,
              progress: Callable[[int], None] | None = None) -> Fit:
    """Fits the corpus in `jobs` processes (1: in this one)."""
    prepare_analyzer()
    if jobs <= 1:
        # Imported first, while memory is plentiful: a library that cannot
        # map its buffers on import may end the process without an exception.
        import_peers()
        return merge_chunks(source, analyse_in_order(source.chunks()), progress)
    # the window gives the workers chunks enough to go on with while the
    # caller imports scikit-learn and takes no result
    stream = workers.run_stream(analyse_in_worker, source.chunks(), jobs, setup=prepare_analyzer,
                                window=IMPORT_WINDOW * jobs, meanwhile=import_peers)
    with contextlib.closing(stream):
        return merge_chunks(source, stream, progress)


def _put_in_term_order(fit: Fit) -> None:
    """Puts each row of the fitted matrix in ascending term order, in place,
    one chunk of entries at a time."""
    matrix = fit.matrix
    if fit.sorted_order is None or fit.chunk_starts is None:
        matrix.sum_duplicates()
        matrix.sort_indices()
        return
    ends = [*fit.chunk_starts[1:].tolist(), matrix.data.size]
    for start, end in zip(fit.chunk_starts.tolist(), ends):
        order = fit.sorted_order[start:end]
        for values in (matrix.indices, matrix.data):
            values[start:end] = values[start:end][order]
    matrix.has_sorted_indices = True
    fit.sorted_order = fit.chunk_starts = None


def model_from_fit(fit: Fit, priority: Sequence[str]) -> Model:
    _put_in_term_order(fit)
    matrix = fit.matrix
    indices, values = matrix.indices, matrix.data
    indptr = matrix.indptr.astype(np.int64)
    ranks, id_ranks = attribute_ranks(fit.lengths, np.diff(indptr), fit.names)
    if fit.corpus is not None and fit.corpus.memory is None:
        _note_same_names(fit.corpus, fit.names, ranks, id_ranks)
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


def _note_same_names(corpus: CorpusSource, names: list[str], ranks: np.ndarray,
                     id_ranks: np.ndarray) -> None:
    """Notes the first document of a corpus on disk whose name an earlier one
    has. A name shared by several documents has, as its rank, the identifier
    rank of the first of them, which no other has."""
    n = len(names)
    at = ATTRIBUTES.index("name") * n
    name_ranks = ranks[at:at + n]
    repeated = np.flatnonzero(name_ranks != id_ranks)
    if repeated.size:
        second = int(repeated[0])
        first = int(np.flatnonzero(id_ranks == name_ranks[second])[0])
        note(corpus.same_names(first, second, names[second], int(repeated.size)))


def priority_codes(priority: Sequence[str]) -> np.ndarray:
    return np.array([ATTRIBUTES.index(p) for p in priority], dtype=np.int32)


def fit_model(corpus: Corpus | CorpusSource, priority: Sequence[str], jobs: int = 1,
              progress: Callable[[int], None] | None = None
              ) -> tuple[Model, Callable[[list[str]], Any]]:
    source = corpus if isinstance(corpus, CorpusSource) else CorpusSource.of(corpus)
    fit = fit_tfidf(source, jobs, progress)
    return model_from_fit(fit, priority), query_transform(fit.terms, fit.idf)
