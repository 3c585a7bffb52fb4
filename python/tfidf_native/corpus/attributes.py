"""The tie-break attributes of a corpus's documents and their ranks: what breaks a tie of
scores, before the identifier rank (by name) that makes every ranking unique."""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from tfidf_native.arrays import I32, I64, Bools, Intp, Ints
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.errors import note

# Tie-break attributes derived from the corpus; a lower rank ranks first.
ATTRIBUTES = ("length", "terms", "name")
ATTRIBUTE_HELP = {
    "length": "shorter documents first (token count)",
    "terms": "documents with fewer distinct terms first",
    "name": "alphabetical by document name",
}


def _min_ranks_in_order(order: Ints, starts: Bools) -> I32:
    """Ranks from the documents in ascending key order, where `starts` marks
    the positions at which a new key begins."""
    positions = np.arange(len(order), dtype=np.int64)
    ranks = np.empty(len(order), dtype=np.int32)
    ranks[order] = np.maximum.accumulate(np.where(starts, positions, 0))
    return ranks


def min_ranks(keys: Sequence[Any] | npt.NDArray[Any]) -> I32:
    """Rank of every key in ascending order; equal keys share the lowest rank.
    An array may be of any dtype: integers are ranked by NumPy, others as a sequence."""
    if isinstance(keys, np.ndarray) and keys.dtype.kind in "iu":
        order = np.argsort(keys, kind="stable")
        ordered = keys[order]
        return _min_ranks_in_order(order, np.r_[True, ordered[1:] != ordered[:-1]])
    return _min_ranks_of_listed(keys, sorted(range(len(keys)), key=keys.__getitem__))


def _min_ranks_of_listed(keys: Sequence[Any] | npt.NDArray[Any], listed: list[int]) -> I32:
    """min_ranks, from the positions of the keys in ascending (stable) order."""
    starts = [True] + [keys[a] != keys[b] for a, b in itertools.pairwise(listed)]
    return _min_ranks_in_order(np.array(listed, dtype=np.int64), np.array(starts, dtype=bool))


def attribute_ranks(lengths: I64, distinct: I64, names: Sequence[str]) -> tuple[I32, I32]:
    """The attribute-major rank matrix (flat) and the identifier ranks: by
    name, equal names in document order."""
    by_name = sorted(range(len(names)), key=names.__getitem__)
    keys: dict[str, I32] = {"length": min_ranks(lengths), "terms": min_ranks(distinct),
                            "name": _min_ranks_of_listed(names, by_name)}
    ranks = np.concatenate([keys[a] for a in ATTRIBUTES]).astype(np.int32)
    id_ranks = np.empty(len(names), dtype=np.int32)
    id_ranks[by_name] = np.arange(len(names), dtype=np.int32)
    return ranks, id_ranks


def name_ranks(ranks: I32) -> I32:
    """Each document's rank by name, from the ranks of every attribute (one row each, or
    the rows one after another)."""
    row: I32 = ranks.reshape(len(ATTRIBUTES), -1)[ATTRIBUTES.index("name")]
    return row


def repeated_names(ranks: I32, id_ranks: I32) -> Intp:
    """The documents whose name an earlier one has, ascending. A name shared by several
    documents has, as its rank, the identifier rank of the first of them, which no other
    has."""
    return np.flatnonzero(name_ranks(ranks) != id_ranks)


def note_same_names(corpus: CorpusSource, names: list[str], ranks: I32, id_ranks: I32) -> None:
    """Notes the first document of a corpus on disk whose name an earlier one has."""
    repeated = repeated_names(ranks, id_ranks)
    if repeated.size:
        second = int(repeated[0])
        first = int(np.flatnonzero(id_ranks == name_ranks(ranks)[second])[0])
        note(corpus.same_names(first, second, names[second], int(repeated.size)))


def priority_codes(priority: Sequence[str]) -> I32:
    return np.array([ATTRIBUTES.index(p) for p in priority], dtype=np.int32)


