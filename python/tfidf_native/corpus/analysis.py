"""The analysis of a corpus's chunks: each document tokenised as scikit-learn's analyzer does
(in the native term table), its terms numbered in the order they are first met and counted.

A worker process keeps its term numbers from chunk to chunk, so that a term travels back to
the caller, and is looked up there, once per worker rather than once per chunk.
"""

from __future__ import annotations

import contextlib
import os
import re
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

import _tfidf_native as native
import numpy as np

from tfidf_native import pool
from tfidf_native.arrays import I32, I64, Intp
from tfidf_native.corpus.sources import Chunk, CorpusSource, read_chunk, units_of
from tfidf_native.errors import ReportError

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
    row_sizes: I64  # entries per document
    entry_terms: I32
    entry_counts: I32
    lengths: I64  # tokens per document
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


def text_order(strings: list[str]) -> Intp:
    """The positions of distinct strings in ascending order. NumPy compares
    strings by code points, as Python does (its strings only lose trailing
    NUL characters, which no token holds)."""
    if strings and max(map(len, strings)) <= SORT_IN_NUMPY_LENGTH:
        order: Intp = np.argsort(np.array(strings))
        return order
    # argsort's dtype, so that both ways give the same
    return np.array(sorted(range(len(strings)), key=strings.__getitem__), dtype=np.intp)


def offsets_of(sizes: Iterable[int], count: int) -> I64:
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
                ) -> tuple[bytes, I64, I64, I32, I32]:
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
        units=units_of(chunk),
        has_text=has_text,
        vocabulary=vocabulary.key,
        known=known,
    )


# Chunks in flight per worker in a parallel fit: about two seconds of work.
IMPORT_WINDOW = 4


def import_peers() -> None:
    """Imports what the merge needs; the caller does it while workers run."""
    import scipy.sparse  # type: ignore[import-untyped]  # noqa: F401  # SciPy: no types
    from sklearn.feature_extraction.text import (  # type: ignore[import-untyped]  # no types
        TfidfTransformer)  # noqa: F401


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
    stream = pool.run_stream(analyse_in_worker, source.chunks(), jobs, setup=prepare_analyzer,
                                window=IMPORT_WINDOW * jobs, meanwhile=import_peers)
    with contextlib.closing(stream):
        yield stream
