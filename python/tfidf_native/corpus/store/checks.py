"""What the arrays of a fitted corpus must hold: a CSR matrix in canonical form, finite
values and idf, identifier ranks that are a permutation, a sorted vocabulary; a corpus
altered together with its checksums is refused here."""

from __future__ import annotations

import itertools

import numpy as np

from tfidf_native.arrays import F64, I32, I64, all_finite
from tfidf_native.errors import ReportError


def damaged(path: str, what: str) -> ReportError:
    return ReportError(f"the fitted corpus at {path} is damaged: {what}; fit it again")



# The matrix is checked this many entries at a time (a few temporary bytes
# per entry).
CHECK_ENTRIES = 1 << 22


def check_indptr(path: str, indptr: I64, entries: int) -> None:
    """Row offsets from 0 that never fall and end at the last of `entries`."""
    if indptr[0] != 0 or indptr[-1] != entries or (np.diff(indptr) < 0).any():
        raise damaged(path, "indptr.npy does not give rows of the stored entries")


def check_rows(path: str, indptr: I64, indices: I32, values: F64, n_terms: int) -> None:
    """Rows of a CSR matrix in canonical form: `indptr` (from 0) ends at the
    last entry and never falls, every row's term numbers are ascending and
    below `n_terms`, every value is finite."""
    check_indptr(path, indptr, indices.size)
    size = indices.size
    for lo in range(0, size, CHECK_ENTRIES):
        hi = min(lo + CHECK_ENTRIES, size)
        part = indices[lo:hi]
        if part.min() < 0 or part.max() >= n_terms:
            raise damaged(path, f"indices.npy holds a term number outside 0 to {n_terms - 1}")
        # where a term number does not rise, a row must begin
        falls = np.flatnonzero(indices[lo + 1:hi + 1] <= part[:size - 1 - lo]) + lo + 1
        at = np.searchsorted(indptr, falls)
        if falls.size and not (indptr[np.minimum(at, indptr.size - 1)] == falls).all():
            raise damaged(path, "indices.npy holds a row whose terms are not in ascending "
                                 "order")
        if not all_finite(values[lo:hi]):
            raise damaged(path, "values.npy holds a value that is not finite")


def check_corpus(path: str, idf: F64, id_ranks: I32, terms: list[str]) -> None:
    """What the whole corpus must be, beside its rows: a finite idf,
    identifier ranks that are a permutation, and a vocabulary of distinct
    terms in ascending order."""
    if not all_finite(idf):
        raise damaged(path, "idf.npy holds a value that is not finite")
    n = id_ranks.size
    if n and (id_ranks.min() < 0 or id_ranks.max() >= n
              or not (np.bincount(id_ranks, minlength=n) == 1).all()):
        raise damaged(path, "id_ranks.npy is not a permutation of the document numbers")
    if not all(a < b for a, b in itertools.pairwise(terms)):
        raise damaged(path, "terms.bin holds terms that are not distinct and in ascending "
                             "order")
