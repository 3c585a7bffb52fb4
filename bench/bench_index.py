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


def tokens_corpus(n_docs: int, n_terms: int, tokens: int, seed: int = 11):
    """A canonical CSR matrix of l2-normalised TF-IDF rows: `tokens` words per
    document drawn from a Zipf law (exponent 1.1) over n_terms words, the
    word numbers shuffled as a fitted vocabulary's would be; and the words'
    token counts."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, n_terms + 1) ** 1.1
    cdf = np.cumsum(weights / weights.sum())
    ranks = np.minimum(np.searchsorted(cdf, rng.random(n_docs * tokens)), n_terms - 1)
    words = rng.permutation(n_terms)[ranks]
    docs = np.repeat(np.arange(n_docs, dtype=np.int64), tokens)
    keys, counts = np.unique(docs * n_terms + words, return_counts=True)
    docs, terms = keys // n_terms, keys % n_terms
    df = np.bincount(terms, minlength=n_terms)
    values = (1.0 + np.log(counts)) * (np.log((1 + n_docs) / (1 + df)) + 1.0)[terms]
    indptr = np.concatenate([[0], np.cumsum(np.bincount(docs, minlength=n_docs))])
    row_norms = np.sqrt(np.add.reduceat(values * values, indptr[:-1]))
    values /= np.repeat(row_norms, np.diff(indptr))
    return (indptr.astype(np.int64), terms.astype(np.int32), values,
            np.bincount(words, minlength=n_terms), rng)


def daat_workloads(quick: bool) -> list[Workload]:
    """Document at a time on a corpus of short documents, with a query of four
    terms drawn from the corpus's own words (so mostly frequent ones); and
    the same call on a one-document index, beside the merge of dot()."""
    n_docs = 30_000 if quick else 300_000
    n_terms, tokens = 100_000, 60
    indptr, indices, values, word_counts, rng = tokens_corpus(n_docs, n_terms, tokens)
    X = sp.csr_matrix((values, indices, indptr), shape=(n_docs, n_terms))
    q = np.sort(rng.choice(n_terms, 4, replace=False, p=word_counts / word_counts.sum()))
    q = q.astype(np.int32)
    qv = rng.random(4) + 0.5
    q_dense = np.zeros(n_terms)
    q_dense[q] = qv
    index = native.NativeIndex(indptr, indices, values, n_docs, n_terms, 0)

    one = native.NativeIndex(np.array([0, 3], np.int64), np.array([1, 5, 9], np.int32),
                             np.array([0.25, 0.5, 0.75]), 1, 10, 0)
    row_i, row_v = np.array([1, 5, 9], np.int32), np.array([0.25, 0.5, 0.75])
    one_q, one_qv = np.array([1, 9], np.int32), np.array([1.0, 2.0])
    return [
        Workload(f"score daat naive, {n_docs // 1000}k synthetic rows, 4-term query", "X @ q_dense",
                 lambda: X @ q_dense, lambda: index.score(q, qv, DAAT), 0.35),
        Workload("score daat naive, 1-document index", "dot(q, row)",
                 lambda: native.dot(one_q, one_qv, row_i, row_v, 10, 0),
                 lambda: one.score(one_q, one_qv, DAAT), 3.0),
    ]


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
            0.55 if name == "naive" else None))
        rows.append(Workload(
            f"score taat {name}, 8 frequent terms", "X_csc[:, q] @ qv / norms", peer_taat,
            lambda policy=policy: index_for(policy).score(q, qv, TAAT), taat_goals[name]))
        rows.append(Workload(
            f"score daat {name}, 8 frequent terms", "X @ q_dense / norms", peer_daat,
            lambda policy=policy: index_for(policy).score(q, qv, DAAT),
            1.0 if name == "naive" else None))
    return rows + daat_workloads(quick)
