"""A fitted corpus as the API hands it out: held in memory, or a folder on disk."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from tfidf_native.corpus.fitting import Fit


@dataclass(frozen=True)
class FittedCorpus:
    """A corpus fitted with TF-IDF, in memory or in a folder that `fit(..., out=...)` (or the
    `fit` command) wrote.

    `source` is what it was fitted from; `documents`, `terms` and `stored_entries` count the
    fitted matrix; `path` is its folder (None in memory); `where` says where it was fitted
    ("2 process(es)", "4 Dask worker(s)"), None when it was loaded."""

    source: str
    documents: int
    terms: int
    stored_entries: int
    path: str | None = None
    where: str | None = None
    header: dict[str, Any] | None = field(default=None, repr=False)
    identity: str | None = field(default=None, repr=False)  # the header's SHA-256
    fit: Fit | None = field(default=None, repr=False, compare=False)  # held in memory
