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

import _tfidf_native as native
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

    names: Sequence[str]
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

    def forget_vocabulary(self) -> None:
        """Lets go of what only the queries need, once they are prepared."""
        self.vocabulary, self.idf = {}, np.zeros(0)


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
    those numbers."""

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
    """Term numbers in the order the terms were first met, held by a native
    term table; `key` names a kept one to the caller (None: one chunk's own)."""

    def __init__(self, key: str | None) -> None:
        self.key = key
        self.table = native._TermTable()

    def __len__(self) -> int:
        return len(self.table)


# A worker begins a new vocabulary once its own holds this many terms (some
# 30 bytes each with their text), so that its memory stays bounded on a
# corpus of many millions of terms. A new vocabulary sends its terms to the
# caller again, where each costs a lookup: a corpus of a few million terms
# should rarely need one.
KEPT_TERMS_LIMIT = 1 << 22

_kept: Vocabulary | None = None  # a worker process's


def kept_vocabulary(current: Vocabulary | None) -> Vocabulary:
    """`current`, or a new vocabulary where there is none or it is full."""
    if current is None or len(current) >= KEPT_TERMS_LIMIT:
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


def offsets_of(sizes: Iterable[int], count: int) -> np.ndarray:
    """Where each of `count` pieces of these sizes begins when they are joined,
    and where the last ends."""
    offsets = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(np.fromiter(sizes, dtype=np.int64, count=count), out=offsets[1:])
    return offsets


_BEYOND_ASCII = re.compile(r"[^\x00-\x7f]")
_WORD_CHARACTER = re.compile(r"\w")
# What lower-casing makes of each character beyond ASCII met so far (see
# `lowered_character`).
_lowered: dict[str, int | None] = {}


def lowered_character(character: str) -> int | None:
    """The code point of the word character that lower-casing makes of
    `character`, or -1 where it makes no word character; None where it makes
    several characters or where the text around it decides (a final sigma)."""
    if character not in _lowered:
        lowered = character.lower()
        if len(lowered) != 1 or ("a" + character).lower() != "a" + lowered \
                or (character + "a").lower() != lowered + "a":
            _lowered[character] = None
        else:
            _lowered[character] = ord(lowered) if _WORD_CHARACTER.match(lowered) else -1
    return _lowered[character]


NO_NUMBERS = np.zeros(0, dtype=np.int64)


def table_input(texts: list[str], joined: str
                ) -> tuple[bytes, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The texts as the term table analyses them (see `_TermTable.analyse`):
    in UTF-8, with the characters beyond ASCII that they hold and what
    lower-casing makes of each. A text holding a character lower-cased other
    than one for one is tokenised here and given as its tokens."""
    if joined.isascii():
        return (joined.encode("ascii"), offsets_of(map(len, texts), len(texts)), NO_NUMBERS,
                NO_NUMBERS.astype(np.int32), NO_NUMBERS.astype(np.int32))
    characters = sorted(set(_BEYOND_ASCII.findall(joined)))
    lowered = [lowered_character(c) for c in characters]
    pieces, tokenised = list(texts), []
    left_here = "".join(c for c, low in zip(characters, lowered) if low is None)
    if left_here:
        holds = re.compile("[" + re.escape(left_here) + "]").search
        tokenised = [i for i, text in enumerate(texts) if holds(text)]
        for i in tokenised:
            pieces[i] = "".join(token + "\0" for token in analyse_text(texts[i]))
    # (a text read from JSON may hold lone surrogates, which are no word characters)
    encoded = [piece.encode("utf-8", "surrogatepass") for piece in pieces]
    return (b"".join(encoded), offsets_of(map(len, encoded), len(encoded)),
            np.array(tokenised, dtype=np.int64),
            np.fromiter(map(ord, characters), dtype=np.int32, count=len(characters)),
            np.array([-1 if low is None else low for low in lowered], dtype=np.int32))


def analyse_chunk(chunk: Chunk, vocabulary: Vocabulary | None = None) -> ChunkCounts:
    """The chunk's counts, its terms numbered by `vocabulary` (which it
    extends), or by a vocabulary of its own. The native term table does what
    `analyse_text` does, given what lower-casing makes of each character
    beyond ASCII."""
    names, texts = read_chunk(chunk)
    if vocabulary is None:
        vocabulary = Vocabulary(None)
    known = len(vocabulary)
    joined = "".join(texts)
    has_text = bool(joined) and not joined.isspace()
    counted = vocabulary.table.analyse(*table_input(texts, joined))
    del joined
    lengths, row_sizes, entry_terms, entry_counts, added = counted
    return ChunkCounts(
        names=names,
        terms=added.decode("utf-8").split("\0")[:-1],
        row_sizes=row_sizes,
        entry_terms=entry_terms,
        entry_counts=entry_counts,
        lengths=lengths,
        units=chunk.units,
        has_text=has_text,
        vocabulary=vocabulary.key,
        known=known,
    )


# ---- TF-IDF rows ---------------------------------------------------------------------------


def tfidf_rows(row_sizes: np.ndarray, terms: np.ndarray, counts: np.ndarray, idf: np.ndarray,
               n_terms: int) -> tuple[np.ndarray, np.ndarray]:
    """Count rows made TF-IDF rows by scikit-learn's own TfidfTransformer with
    the corpus's idf, then each put in ascending term order: the term numbers
    (int32) and values. `terms` numbers each entry's term in the sorted
    vocabulary, every row's entries in the order in which their terms first
    occur in the corpus, as CountVectorizer stores them: the l2 norm sums a
    row's squares in stored order. Each row is transformed alone, so rows
    taken a few at a time give the whole matrix's values."""
    import scipy.sparse as sp  # type: ignore[import-untyped]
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


def idf_of(df: np.ndarray, n_docs: int) -> np.ndarray:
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
    idf: np.ndarray
    lengths: np.ndarray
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


class FirstSeen:
    """The corpus's terms numbered in the order they first occur, from chunks
    taken in corpus order: a chunk's terms are numbered by the vocabulary of
    the worker (or chunk) that analysed it, which this maps to the corpus's."""

    def __init__(self) -> None:
        self.numbers: defaultdict[str, int] = defaultdict()
        self.numbers.default_factory = self.numbers.__len__
        # a worker's term numbers to the corpus's, in a buffer with room to
        # grow (copied once per doubling, not once per chunk), and how many
        self.kept: dict[str, tuple[np.ndarray, int]] = {}

    def __len__(self) -> int:
        return len(self.numbers)

    def of(self, part: ChunkCounts) -> np.ndarray:
        """The corpus's numbers of the terms the chunk's entries number (int64)."""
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

    def sorted_terms(self) -> tuple[list[str], np.ndarray]:
        """The terms in ascending order, and for each the number it has here."""
        by_first_seen = list(self.numbers)
        by_text = text_order(by_first_seen)
        return [by_first_seen[i] for i in by_text.tolist()], by_text


def first_occurrence_order(row_sizes: np.ndarray, terms: np.ndarray, n_terms: int
                           ) -> np.ndarray:
    """The order that puts each row's entries in the order their terms first
    occur in the corpus (`terms` numbered so, below `n_terms`)."""
    rows = np.repeat(np.arange(row_sizes.size, dtype=np.int64) * n_terms, row_sizes)
    rows += terms
    order: np.ndarray = np.argsort(rows, kind="stable")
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
        terms = first_seen.of(part)[part.entry_terms]
        order = first_occurrence_order(part.row_sizes, terms, len(first_seen))
        entry_terms.append(terms[order].astype(np.int32))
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
    index_type = np.int32 if nnz <= np.iinfo(np.int32).max else np.int64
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


# Chunks in flight per worker in a parallel fit: about two seconds of work.
IMPORT_WINDOW = 4


def import_peers() -> None:
    """Imports what the merge needs; the caller does it while workers run."""
    import scipy.sparse  # noqa: F401
    from sklearn.feature_extraction.text import TfidfTransformer  # noqa: F401


@contextlib.contextmanager
def analysed(source: CorpusSource, jobs: int = 1) -> Iterator[Iterator[ChunkCounts]]:
    """The corpus's chunks analysed in `jobs` processes (1: in this one), in
    corpus order; scikit-learn is imported meanwhile."""
    prepare_analyzer()
    if jobs <= 1:
        # Imported first, while memory is plentiful: a library that cannot
        # map its buffers on import may end the process without an exception.
        import_peers()
        yield analyse_in_order(source.chunks())
        return
    # the window gives the workers chunks enough to go on with while the
    # caller imports scikit-learn and takes no result
    stream = workers.run_stream(analyse_in_worker, source.chunks(), jobs, setup=prepare_analyzer,
                                window=IMPORT_WINDOW * jobs, meanwhile=import_peers)
    with contextlib.closing(stream):
        yield stream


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


def note_same_names(corpus: CorpusSource, names: list[str], ranks: np.ndarray,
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
