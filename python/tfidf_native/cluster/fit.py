"""The TF-IDF fit on a Dask cluster, the corpus split into partitions read by the workers.

The result is, bit for bit, the one-machine fit of fitting.py (and so
``TfidfVectorizer(dtype=np.float64).fit_transform``), computed where the text
is:

1. Partitions: byte ranges of a JSONL file (each holds the lines that start
   in it; the workers count the line ends before each range first, so that
   line numbers are those of the whole file), batches of a folder's files, or
   slices of a corpus in memory. Each worker reads and analyses its
   partitions as the one-machine fit analyses a chunk, and keeps them.
2. The vocabulary: every partition's terms, with where each first occurs
   (partition, then position in the partition) and in how many of its
   documents, reduced pairwise on the workers into the corpus's terms, their
   order of first occurrence and their document frequencies; from those the
   sorted vocabulary and the idf, computed as TfidfTransformer.fit computes
   them. Only the sorted vocabulary and the idf come to the caller (its
   queries need them).
3. Each worker transforms its partitions: the count rows in the order of
   first occurrence, as CountVectorizer stores them (the l2 norm sums a row's
   squares in stored order), through scikit-learn's own TfidfTransformer with
   that idf, then each row put in ascending term order.
4. The tie-break ranks need the whole corpus's token counts, distinct-term
   counts and names, which one worker gathers from the others.

The matrix never passes through the caller: shards for the report are
assembled on the workers from the partitions' rows, and `fit --out` has the
workers write their rows into the fitted corpus's files, which must be on a
path every worker (and the caller) sees.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from tfidf_native.arrays import F64, I32, I64
from tfidf_native.corpus.analysis import ChunkCounts, analyse_chunk, check_analysis, text_order
from tfidf_native.corpus.attributes import attribute_ranks
from tfidf_native.corpus.fitting import Model, idf_of, make_vectorizer, tfidf_rows
from tfidf_native.corpus.sources import Chunk, CorpusSource, FileChunk, LineChunk, TextChunk
from tfidf_native.errors import ReportError
from tfidf_native.files.regular import BOM, NotRegularFile, open_regular

# A JSONL file is split into ranges of about this many bytes, and into at
# least two per worker.
PARTITION_BYTES = 32 << 20
# Bytes read at a time where a range's last line runs past its end.
READ_BLOCK = 1 << 16


# ---- partitions ----------------------------------------------------------------------------


@dataclass(frozen=True)
class LineRange:
    """The lines of a JSONL file that start in the bytes [start, stop);
    `path` as the user gave it (for messages), `where` absolute (workers
    may run in other folders)."""

    path: str
    where: str
    text_field: str
    start: int
    stop: int


def count_line_ends(part: LineRange) -> int:
    """The line feeds in the range's bytes."""
    count = 0
    try:
        with open(open_regular(part.where), "rb") as f:
            f.seek(part.start)
            left = part.stop - part.start
            while left > 0 and (block := f.read(min(left, READ_BLOCK * 16))):
                count += block.count(b"\n")
                left -= len(block)
    except NotRegularFile as err:
        raise ReportError(f"cannot read {part.path}: {err}") from None
    except OSError as err:
        raise ReportError(f"cannot read {part.path}: {err.strerror}") from None
    return count


def read_lines(part: LineRange, line_ends_before: int) -> LineChunk:
    """The range's lines as a chunk; `line_ends_before` counts the line feeds
    before the range's start."""
    try:
        with open(open_regular(part.where), "rb") as f:
            at = max(part.start - 1, 0)
            f.seek(at)
            data = f.read(part.stop - at)
            while data and not data.endswith(b"\n") and (more := f.read(READ_BLOCK)):
                end = more.find(b"\n")
                data += more if end < 0 else more[:end + 1]
                if end >= 0:
                    break
    except NotRegularFile as err:
        raise ReportError(f"cannot read {part.path}: {err}") from None
    except OSError as err:
        raise ReportError(f"cannot read {part.path}: {err.strerror}") from None
    if part.start == 0:
        first, first_line = (len(BOM) if data.startswith(BOM) else 0), 1
    else:
        # data[0] is the byte before the range: the first line that starts
        # in the range starts after the first line feed from there
        first = data.find(b"\n") + 1
        if first == 0 or at + first >= part.stop:
            return LineChunk(part.path, part.text_field, 1, b"")
        first_line = line_ends_before + (first > 1) + 1
    return LineChunk(part.path, part.text_field, first_line, data[first:])


def _line_ranges(source: CorpusSource, count: int) -> list[LineRange]:
    try:
        size = os.path.getsize(source.source)
    except OSError as err:
        raise ReportError(f"cannot read {source.source}: {err.strerror}") from None
    step = max(1, math.ceil(size / count))
    where = os.path.abspath(source.source)
    return [LineRange(source.source, where, source.text_field, start, min(start + step, size))
            for start in range(0, size, step)] or [
        LineRange(source.source, where, source.text_field, 0, 0)]


# ---- the vocabulary ------------------------------------------------------------------------


@dataclass
class Terms:
    """Terms of some partitions: where each first occurs (partition << 32 |
    position in its partition's order of first occurrence) and in how many
    documents."""

    terms: list[str]
    first: I64
    df: I64


def partition_terms(counts: ChunkCounts, partition: int) -> Terms:
    n = len(counts.terms)
    return Terms(list(counts.terms),
                 (np.int64(partition) << 32) + np.arange(n, dtype=np.int64),
                 np.bincount(counts.entry_terms, minlength=n).astype(np.int64))


def merge_terms(a: Terms, b: Terms) -> Terms:
    at = dict(zip(a.terms, range(len(a.terms))))
    where = np.fromiter((at.get(t, -1) for t in b.terms), dtype=np.int64, count=len(b.terms))
    known = where >= 0
    first, df = a.first.copy(), a.df.copy()
    first[where[known]] = np.minimum(first[where[known]], b.first[known])
    df[where[known]] += b.df[known]
    new = np.flatnonzero(~known)
    return Terms(a.terms + [b.terms[i] for i in new.tolist()],
                 np.concatenate([first, b.first[new]]), np.concatenate([df, b.df[new]]))


@dataclass
class Lexicon:
    """The corpus's sorted vocabulary, its idf, and for every term the key of
    its first occurrence (which orders a row's stored entries)."""

    terms: list[str]
    idf: F64
    first: I64
    number: dict[str, int]


def lexicon_of(terms: Terms, n_docs: int) -> Lexicon:
    order = text_order(terms.terms)
    ordered = [terms.terms[i] for i in order.tolist()]
    return Lexicon(ordered, idf_of(terms.df[order], n_docs), terms.first[order],
                   {term: i for i, term in enumerate(ordered)})


def _vocabulary(lexicon: Lexicon) -> tuple[list[str], F64]:
    return lexicon.terms, lexicon.idf


# ---- the rows -------------------------------------------------------------------------------


@dataclass
class Rows:
    """A partition's documents, fitted: TF-IDF rows in ascending term order."""

    names: list[str]
    indptr: I64  # from 0
    indices: I32
    values: F64
    lengths: I64  # tokens per document

    @property
    def n_docs(self) -> int:
        return len(self.names)


def transform(counts: ChunkCounts, lexicon: Lexicon) -> Rows:
    indptr = np.zeros(len(counts.names) + 1, dtype=np.int64)
    np.cumsum(counts.row_sizes, out=indptr[1:])
    if not counts.names:  # a byte range in which no line starts
        return Rows([], indptr, np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.float64),
                    counts.lengths)
    check_analysis(make_vectorizer().get_params())
    number = lexicon.number
    to_sorted = np.fromiter((number[t] for t in counts.terms), dtype=np.int64,
                            count=len(counts.terms))
    terms = to_sorted[counts.entry_terms]
    rows = np.repeat(np.arange(len(counts.names), dtype=np.int64), counts.row_sizes)
    # stored as CountVectorizer stores them: in order of first occurrence
    order = np.lexsort((lexicon.first[terms], rows))
    indices, values = tfidf_rows(counts.row_sizes, terms[order], counts.entry_counts[order],
                                 lexicon.idf, len(lexicon.terms))
    return Rows(list(counts.names), indptr, indices, values, counts.lengths)


def _entries(rows: Rows) -> int:
    return int(rows.values.size)


def _attributes(rows: Rows) -> tuple[I64, I64, list[str]]:
    return rows.lengths, np.diff(rows.indptr), rows.names


def _ranks(parts: Sequence[tuple[I64, I64, list[str]]]) -> tuple[I32, I32]:
    names = [name for _, _, part_names in parts for name in part_names]
    ranks, id_ranks = attribute_ranks(np.concatenate([p[0] for p in parts]),
                                      np.concatenate([p[1] for p in parts]), names)
    return ranks.reshape(-1, len(names)), id_ranks


def _rank_slice(ranks: tuple[I32, I32], start: int, stop: int) -> tuple[I32, I32]:
    return np.ascontiguousarray(ranks[0][:, start:stop]), ranks[1][start:stop].copy()


def _rows_slice(rows: Rows, start: int, stop: int) -> Rows:
    first, last = int(rows.indptr[start]), int(rows.indptr[stop])
    return Rows(rows.names[start:stop], rows.indptr[start:stop + 1] - first,
                rows.indices[first:last], rows.values[first:last], rows.lengths[start:stop])


def shard_model(pieces: Sequence[Rows], ranks: tuple[I32, I32], n_terms: int,
                priority: I32) -> Model:
    """A model of consecutive documents from slices of partitions' rows."""
    sizes = np.concatenate([np.diff(p.indptr) for p in pieces])
    indptr = np.zeros(sizes.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=indptr[1:])
    return Model(names=[name for p in pieces for name in p.names], indptr=indptr,
                 indices=np.concatenate([p.indices for p in pieces]),
                 values=np.concatenate([p.values for p in pieces]), n_terms=n_terms,
                 ranks=ranks[0].reshape(-1), id_ranks=ranks[1], priority=priority,
                 vocabulary={}, idf=np.zeros(0))


# ---- the fit, driven from the caller -----------------------------------------------------


def _analyse(chunk: Chunk) -> ChunkCounts:
    return analyse_chunk(chunk)


def _summary(counts: ChunkCounts) -> tuple[int, bool]:
    return len(counts.names), counts.has_text


class ClusterFit:
    """A corpus fitted on the cluster: the partitions' rows and the corpus's
    tie-break ranks stay in the workers' memory, as futures."""

    def __init__(self, client: Any, source: CorpusSource) -> None:
        from tfidf_native.cluster import connect as cluster

        self.client, self.source = client, source
        workers = cluster.worker_count(client)
        analysed = [client.submit(_analyse, chunk, pure=False)
                    for chunk in self._chunks(client, source, 2 * workers)]
        summaries = cluster.gather(client, [client.submit(_summary, a) for a in analysed])
        if not any(has_text for _, has_text in summaries):
            raise source.no_text()
        self.sizes = [n for n, _ in summaries]
        self.n_docs = sum(self.sizes)
        level = [client.submit(partition_terms, a, p) for p, a in enumerate(analysed)]
        while len(level) > 1:
            level = [client.submit(merge_terms, *level[i:i + 2]) if i + 1 < len(level)
                     else level[i] for i in range(0, len(level), 2)]
        lexicon = client.submit(lexicon_of, level[0], self.n_docs)
        self.terms, self.idf = cluster.gather(client, [client.submit(_vocabulary, lexicon)])[0]
        if not self.terms:
            raise ReportError("cannot fit TF-IDF on the corpus: empty vocabulary; perhaps the "
                              "documents only contain stop words")
        self.rows = [client.submit(transform, a, lexicon) for a in analysed]
        del analysed, level, lexicon
        self.attributes = [client.submit(_attributes, r) for r in self.rows]
        self.ranks = client.submit(_ranks, self.attributes)
        self.n_entries = 0

    @staticmethod
    def _chunks(client: Any, source: CorpusSource, count: int) -> list[Any]:
        """The partitions, as chunks or as futures of chunks read by the workers."""
        from tfidf_native.cluster import connect as cluster

        if source.memory is not None:
            names, texts = source.memory.names, source.memory.texts
            step = max(1, math.ceil(len(texts) / count))
            return [TextChunk(tuple(names[i:i + step]), tuple(texts[i:i + step]))
                    for i in range(0, len(texts), step)]
        if source.is_folder:
            return [FileChunk(tuple(map(os.path.abspath, chunk.paths)), chunk.names)
                    for chunk in source.chunks() if isinstance(chunk, FileChunk)]
        size = os.path.getsize(source.source)
        ranges = _line_ranges(source, max(count, math.ceil(size / PARTITION_BYTES)))
        line_ends = cluster.gather(client, [client.submit(count_line_ends, r, pure=False)
                                            for r in ranges])
        return [client.submit(read_lines, r, sum(line_ends[:i]), pure=False)
                for i, r in enumerate(ranges)]

    def stored_entries(self) -> int:
        from tfidf_native.cluster import connect as cluster

        if not self.n_entries:
            self.n_entries = sum(cluster.gather(self.client, [
                self.client.submit(_entries, r) for r in self.rows]))
        return self.n_entries

    def shards(self, bounds: Sequence[tuple[int, int]], priority: I32,
               make: Callable[[Model, int], Any], placement: Callable[[int], dict[str, Any]]
               ) -> list[Any]:
        """For each document range, `make(model, start)` run on a worker with
        the range's model assembled there from the partitions' rows."""
        client = self.client
        edges = np.zeros(len(self.sizes) + 1, dtype=np.int64)
        np.cumsum(self.sizes, out=edges[1:])
        futures = []
        for i, (start, stop) in enumerate(bounds):
            pieces = []
            for p in range(len(self.sizes)):
                lo, hi = max(start, int(edges[p])), min(stop, int(edges[p + 1]))
                if lo < hi:
                    pieces.append(client.submit(_rows_slice, self.rows[p], lo - int(edges[p]),
                                                hi - int(edges[p])))
            ranks = client.submit(_rank_slice, self.ranks, start, stop)
            futures.append(client.submit(_assemble, pieces, ranks, len(self.terms), priority,
                                         make, start, pure=False, **placement(i)))
        return futures


def _assemble(pieces: Sequence[Rows], ranks: tuple[I32, I32], n_terms: int,
              priority: I32, make: Callable[[Model, int], Any], start: int) -> Any:
    return make(shard_model(pieces, ranks, n_terms, priority), start)


# ---- fit --out: the workers write the fitted corpus ------------------------------------------


def _write_rows(rows: Rows, folder: str, doc_start: int, entry_start: int) -> None:
    """A partition's rows into the fitted corpus's CSR files, made at their
    full size beforehand."""
    for file, part, at in (("indptr.npy", rows.indptr + entry_start, doc_start),
                           ("indices.npy", rows.indices, entry_start),
                           ("values.npy", rows.values, entry_start)):
        target = np.load(os.path.join(folder, file), mmap_mode="r+")
        target[at:at + part.size] = part
        target.flush()
        del target


def _write_ranks(parts: Sequence[tuple[I64, I64, list[str]]],
                 ranks: tuple[I32, I32], folder: str) -> dict[str, dict[str, Any]]:
    from tfidf_native.corpus import store

    blob, offsets = store.encode_strings([name for _, _, names in parts for name in names])
    return {"ranks.npy": store.write_file(folder, "ranks.npy", ranks[0].astype(np.int32)),
            "id_ranks.npy": store.write_file(folder, "id_ranks.npy", ranks[1]),
            "name_offsets.npy": store.write_file(folder, "name_offsets.npy", offsets),
            "names.bin": store.write_file(folder, "names.bin", blob)}


def write(fit: ClusterFit, out: str, force: bool) -> int:
    """Writes the fitted corpus to `out`, a folder the workers see at that
    path: each worker its partitions' rows; the stored entries."""
    from tfidf_native.cluster import connect as cluster
    from tfidf_native.corpus import store

    client = fit.client
    entries = cluster.gather(client, [client.submit(_entries, r) for r in fit.rows])
    doc_edges = np.zeros(len(fit.sizes) + 1, dtype=np.int64)
    np.cumsum(fit.sizes, out=doc_edges[1:])
    entry_edges = np.zeros(len(entries) + 1, dtype=np.int64)
    np.cumsum(entries, out=entry_edges[1:])
    counts = (fit.n_docs, len(fit.terms), int(entry_edges[-1]))

    def write_files(folder: str) -> store.Written:
        for file in ("indptr.npy", "indices.npy", "values.npy"):
            dtype, shape = store.ARRAYS[file]
            np.lib.format.open_memmap(os.path.join(folder, file), mode="w+", dtype=dtype,
                                      shape=shape(*counts)).flush()
        term_blob, term_offsets = store.encode_strings(fit.terms)
        files = {"idf.npy": store.write_file(folder, "idf.npy", fit.idf),
                 "term_offsets.npy": store.write_file(folder, "term_offsets.npy", term_offsets),
                 "terms.bin": store.write_file(folder, "terms.bin", term_blob)}
        written = [client.submit(_write_rows, rows, folder, int(doc_edges[p]),
                                 int(entry_edges[p]), pure=False)
                   for p, rows in enumerate(fit.rows)]
        ranks = client.submit(_write_ranks, fit.attributes, fit.ranks, folder, pure=False)
        files.update(cluster.gather(client, [ranks, *written])[0])
        names = ("indptr.npy", "indices.npy", "values.npy")
        files.update(zip(names, cluster.gather(client, [
            client.submit(store.file_entry, os.path.join(folder, file), pure=False)
            for file in names])))
        return files, counts

    store.save_with(write_files, fit.source.source, out, force)
    return counts[2]
