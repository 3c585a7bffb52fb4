"""NativeIndex construction and scoring beside scipy.sparse on a Zipf corpus.

The peer of construction is what a user needs before scoring with scipy: the
matrix by column (tocsc) and the row norms. The peer of term-at-a-time
scoring multiplies the query's columns of the CSC matrix by its values, the
peer of document-at-a-time scoring multiplies the CSR matrix by the dense
query; both then divide by the norm products, leaving zero-norm rows at 0.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _tfidf_native as native
from common import Workload

TAAT, DAAT = 0, 1


def zipf_corpus(n_docs: int, n_entries: int, n_terms: int, seed: int = 7):
    """A canonical CSR matrix of TF-IDF-like values whose term frequencies
    follow a Zipf law (exponent 1.1); about n_entries stored entries."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, n_terms + 1) ** 1.1
    cdf = np.cumsum(weights / weights.sum())
    lengths = rng.poisson(n_entries / n_docs * 1.6, n_docs)
    docs = np.repeat(np.arange(n_docs, dtype=np.int64), lengths)
    terms = np.minimum(np.searchsorted(cdf, rng.random(len(docs))), n_terms - 1)
    keys, counts = np.unique(docs * n_terms + terms, return_counts=True)
    docs, terms = keys // n_terms, keys % n_terms
    df = np.bincount(terms, minlength=n_terms)
    idf = np.log((1 + n_docs) / (1 + df)) + 1.0
    values = (1.0 + np.log(counts)) * idf[terms]
    indptr = np.concatenate([[0], np.cumsum(np.bincount(docs, minlength=n_docs))])
    return indptr.astype(np.int64), terms.astype(np.int32), values, idf


def workloads(quick: bool) -> list[Workload]:
    n_docs, n_entries = (20_000, 1_000_000) if quick else (200_000, 10_000_000)
    n_terms = n_docs // 2
    indptr, indices, values, idf = zipf_corpus(n_docs, n_entries, n_terms)
    label = f"{n_docs // 1000}k docs, {len(values) / 1e6:.1f}M entries"

    X = sp.csr_matrix((values, indices, indptr), shape=(n_docs, n_terms))
    X_csc = X.tocsc()
    norms = spla.norm(X, axis=1)
    nonzero = norms != 0.0

    # eight frequent terms (not the very top ones), weighted by idf
    q = np.sort(np.argsort(-np.bincount(indices, minlength=n_terms))[4:12]).astype(np.int32)
    qv = idf[q]
    q_dense = np.zeros(n_terms)
    q_dense[q] = qv
    qnorm = float(np.sqrt(qv @ qv))

    def cosine(dots):
        out = np.zeros(n_docs)
        np.divide(dots, norms * qnorm, out=out, where=nonzero)
        return out

    def peer_taat():
        return cosine(X_csc[:, q] @ qv)

    def peer_daat():
        return cosine(X @ q_dense)

    def build(policy):
        return native.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)

    # one index alive at a time: the rows of a policy run one after another
    cache: dict[int, native.NativeIndex] = {}

    def index_for(policy):
        if policy not in cache:
            cache.clear()
            cache[policy] = build(policy)
        return cache[policy]

    rows = []
    taat_goals = {"naive": 0.50, "neumaier": 1.0, "pairwise": 1.0, "exact": 1.0}
    for name, policy in native.REDUCTION.items():
        rows.append(Workload(
            f"NativeIndex {name}, {label}", "tocsc() + row norms",
            lambda: (X.tocsc(), spla.norm(X, axis=1)), lambda policy=policy: build(policy),
            0.40 if name == "naive" else None))
        rows.append(Workload(
            f"score taat {name}, 8 frequent terms", "X_csc[:, q] @ qv / norms", peer_taat,
            lambda policy=policy: index_for(policy).score(q, qv, TAAT), taat_goals[name]))
        rows.append(Workload(
            f"score daat {name}, 8 frequent terms", "X @ q_dense / norms", peer_daat,
            lambda policy=policy: index_for(policy).score(q, qv, DAAT),
            1.0 if name == "naive" else None))
    return rows
