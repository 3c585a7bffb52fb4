"""The report on a Dask cluster: the corpus fitted where its text is (or a fitted corpus
read by the workers), split into shards held by the workers, and every query evaluated shard
by shard and merged here.

The inputs are checked before a cluster is started or joined; the connection stays open
while the results stream, and `close` ends it (and a local cluster with it).
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Generator, Sequence

from tfidf_native.cluster import connect
from tfidf_native.cluster.fit import ClusterFit
from tfidf_native.cluster.shards import Setup, Shards, shard_count
from tfidf_native.corpus import store
from tfidf_native.corpus.attributes import priority_codes
from tfidf_native.corpus.fitted import FittedCorpus
from tfidf_native.corpus.fitting import query_transform
from tfidf_native.errors import ReportError
from tfidf_native.evaluation.backend import CorpusInput, Prepared, check_identity, provenance
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.environment import repair_environment
from tfidf_native.evaluation.judged import Asked
from tfidf_native.evaluation.queries import Query, prepare_queries
from tfidf_native.evaluation.results import QueryResult


class ClusterBackend:
    def __init__(self, address: str, corpus: CorpusInput, queries: Sequence[tuple[str, str]],
                 settings: Settings, priority: Sequence[str], shards: int | None,
                 asked: Asked | None = None) -> None:
        if isinstance(corpus, FittedCorpus) and corpus.path is None:
            raise ReportError("a corpus fitted in memory cannot be sent to a Dask cluster: fit "
                              "it with out= to a folder every worker sees, or give the corpus "
                              "itself")
        self.address, self.corpus, self.texts = address, corpus, queries
        self.settings, self.priority, self.asked_shards = settings, priority, shards
        self.setup = Setup(settings, asked)
        self.stack = contextlib.ExitStack()
        self.shards: Shards | None = None
        self.queries: list[Query] = []

    def prepare(self) -> Prepared:
        connect.require_dask()
        fp = repair_environment()
        checked = self._checked()  # (before a cluster is started or joined)
        client = self.stack.enter_context(connect.connect(self.address))
        workers = connect.worker_count(client)
        codes = priority_codes(self.priority)
        if checked is not None:
            assert isinstance(self.corpus, FittedCorpus) and self.corpus.path is not None
            counts, header = checked.counts, checked.header
            self.shards = Shards.from_fitted(
                client, os.path.abspath(self.corpus.path), checked.identity, counts[0],
                list(self.priority), codes, self.setup, self.qids(),
                shard_count(self.asked_shards, workers, counts[0]))
            source = str(header["corpus"]["source"])
        else:
            assert not isinstance(self.corpus, FittedCorpus)
            fit = ClusterFit(client, self.corpus)
            counts, header, source = (fit.n_docs, len(fit.terms), fit.stored_entries()), None, \
                self.corpus.source
            self.queries = prepare_queries(query_transform(fit.terms, fit.idf), self.texts)
            self.shards = Shards.from_fit(client, fit, codes, self.setup, self.qids(),
                                          shard_count(self.asked_shards, workers, fit.n_docs))
        count = len(self.shards.bounds)
        path = self.corpus.path if isinstance(self.corpus, FittedCorpus) else None
        return Prepared(provenance(fp, source, counts, path, header), self.queries, None,
                        f"{count} shard(s) on {workers} Dask worker(s)", count)

    def qids(self) -> list[str]:
        return [query.qid for query in self.queries]

    def _checked(self) -> store.Checked | None:
        """A fitted corpus checked whole (its rows are checked by the workers that read
        them), its queries prepared; None for a corpus fitted on the cluster."""
        if not isinstance(self.corpus, FittedCorpus):
            return None
        assert self.corpus.path is not None
        checked = store.check(self.corpus.path)
        check_identity(self.corpus, checked.identity)
        self.queries = prepare_queries(query_transform(checked.terms, checked.idf), self.texts)
        return checked

    def results(self) -> Generator[QueryResult, None, None]:
        assert self.shards is not None, "prepare() first"
        return self.shards.evaluate(self.queries)

    def close(self) -> None:
        self.shards = None
        self.stack.close()
