"""Where a report's queries are evaluated: a backend prepares the corpus and the queries,
then streams every query's result, in query order, through the evaluation core.

Two backends: one machine (`evaluation.local.LocalBackend`: this process or worker
processes forked from it) and a Dask cluster (`cluster.backend.ClusterBackend`: the corpus
split into shards). Both give the same results, bit for bit.
"""

from __future__ import annotations

from collections.abc import Generator, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import _tfidf_native as native
from tfidf_native.corpus.fitted import FittedCorpus
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.errors import ReportError
from tfidf_native.evaluation.queries import Query
from tfidf_native.evaluation.results import (CorpusRecord, FittedRecord, FpRecord, Provenance,
                                             QueryResult)
from tfidf_native.evaluation.runs import REFERENCE_NAME

# What a backend evaluates: a fitted corpus (in memory or a folder), or one to fit.
CorpusInput = FittedCorpus | CorpusSource


@dataclass(frozen=True)
class Prepared:
    """A report ready to run: how its figures are made, its queries, the documents' names
    (None where only the cluster holds them) and where the queries run."""

    provenance: Provenance
    queries: list[Query]
    names: Sequence[str] | None
    where: str  # "2 process(es)", "2 shard(s) on 2 Dask worker(s)"
    processes: int  # processes (or shards) that evaluate the queries


class Backend(Protocol):
    def prepare(self) -> Prepared: ...

    def results(self) -> Generator[QueryResult, None, None]: ...

    def close(self) -> None: ...


def provenance(fp: FpRecord, source: str, counts: tuple[int, int, int],
               path: str | None = None, header: dict[str, Any] | None = None) -> Provenance:
    """The provenance of a report on a corpus of `counts` (documents, terms, stored entries),
    read from the fitted corpus at `path` with `header` when given."""
    fitted = None if header is None or path is None else FittedRecord(
        path, header["build_info"], header["versions"])
    return Provenance(native.build_info(), fp, CorpusRecord(source, *counts, fitted=fitted),
                      REFERENCE_NAME)


def check_identity(fitted: FittedCorpus, identity: str) -> None:
    """Refuses a fitted corpus's folder that holds another corpus than when it was loaded."""
    if fitted.identity is not None and fitted.identity != identity:
        raise ReportError(f"the fitted corpus at {fitted.path} was fitted again or altered "
                          "since it was loaded; load it again")
