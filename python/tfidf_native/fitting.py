"""The TF-IDF fit of a corpus and the tie-break attributes of its documents."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from tfidf_native.corpus import Corpus
from tfidf_native.errors import ReportError

# Tie-break attributes derived from the corpus; a lower rank ranks first.
ATTRIBUTES = ("length", "terms", "name")
ATTRIBUTE_HELP = {
    "length": "shorter documents first (token count)",
    "terms": "documents with fewer distinct terms first",
    "name": "alphabetical by document name",
}


def min_ranks(keys: Sequence[Any]) -> np.ndarray:
    """Rank of every key in ascending order; equal keys share the lowest rank."""
    order = sorted(range(len(keys)), key=lambda i: keys[i])
    ranks = np.empty(len(keys), dtype=np.int32)
    previous, rank = object(), 0
    for position, i in enumerate(order):
        if keys[i] != previous:
            rank, previous = position, keys[i]
        ranks[i] = rank
    return ranks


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


def fit_model(corpus: Corpus, priority: Sequence[str]) -> tuple[Model, Callable[[list[str]], Any]]:
    from sklearn.feature_extraction.text import TfidfVectorizer  # type: ignore[import-untyped]

    vectorizer = TfidfVectorizer(dtype=np.float64)
    try:
        matrix = vectorizer.fit_transform(corpus.texts).tocsr()
    except ValueError as err:  # an empty vocabulary
        raise ReportError(f"cannot fit TF-IDF on the corpus: {err}") from None
    matrix.sum_duplicates()
    matrix.sort_indices()
    analyzer = vectorizer.build_analyzer()
    lengths = [len(analyzer(text)) for text in corpus.texts]
    distinct = np.diff(matrix.indptr).tolist()
    keys = {"length": lengths, "terms": distinct, "name": corpus.names}
    ranks = np.concatenate([min_ranks(keys[a]) for a in ATTRIBUTES]).astype(np.int32)
    id_order = sorted(range(len(corpus.names)), key=lambda i: (corpus.names[i], i))
    id_ranks = np.empty(len(id_order), dtype=np.int32)
    id_ranks[id_order] = np.arange(len(id_order), dtype=np.int32)
    model = Model(
        names=list(corpus.names),
        indptr=matrix.indptr.astype(np.int64),
        indices=matrix.indices.astype(np.int32),
        values=matrix.data.astype(np.float64),
        n_terms=matrix.shape[1],
        ranks=ranks,
        id_ranks=id_ranks,
        priority=np.array([ATTRIBUTES.index(p) for p in priority], dtype=np.int32),
        vocabulary=dict(vectorizer.vocabulary_),
        idf=vectorizer.idf_.astype(np.float64),
    )
    return model, vectorizer.transform
