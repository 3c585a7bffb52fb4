"""Queries as the evaluation takes them: each with its identifier, as a canonical sparse
vector of the fitted vocabulary."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np

from tfidf_native.arrays import F64, I32


class Query(NamedTuple):
    qid: str
    text: str
    indices: I32  # canonical: ascending term numbers
    values: F64


def prepare_queries(transform: Callable[[list[str]], Any],
                    queries: Sequence[tuple[str, str]]) -> list[Query]:
    """The (qid, text) queries as canonical sparse vectors; `transform` maps texts to the
    rows of a sparse matrix (each row is the same as the text's alone)."""
    matrix = transform([text for _, text in queries]).tocsr()
    matrix.sum_duplicates()
    matrix.sort_indices()
    indptr = matrix.indptr
    indices = matrix.indices.astype(np.int32)
    values = matrix.data.astype(np.float64)
    return [Query(qid, text, indices[indptr[i]:indptr[i + 1]].copy(),
                  values[indptr[i]:indptr[i + 1]].copy())
            for i, (qid, text) in enumerate(queries)]
