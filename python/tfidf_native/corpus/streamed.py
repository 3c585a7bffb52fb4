"""The fit command's fit: the fitted corpus written as it is computed, never held whole.

The files are those `store.save` writes from a fit held in memory, byte for
byte, made in two passes over the corpus's stored entries:

1. The chunks are analysed (in worker processes when there are several) and
   taken in corpus order, as the fit in memory takes them: each chunk's
   entries, their terms numbered in the order in which the terms first occur
   in the corpus, go to two spill files in the folder being written; the
   caller keeps the vocabulary, the document frequencies and a few numbers
   per document (names, token counts, row sizes).
2. With the vocabulary sorted and the idf computed, the rows are made TF-IDF
   rows a stretch of documents at a time (in worker processes forked from
   the caller, which share its arrays), each stretch written straight into
   the matrix's files at its place; the caller hashes what was written, in
   order, as the stretches are done.

The spill files are removed before the header is written; a fit that fails
or is interrupted removes the whole folder, spill files included.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from tfidf_native.arrays import F64, I32, I64, Intp
from tfidf_native.corpus import store
from tfidf_native.corpus.analysis import analysed, check_analysis
from tfidf_native.corpus.attributes import attribute_ranks, note_same_names
from tfidf_native.corpus.fitting import (
    FirstSeen,
    check_fittable,
    first_occurrence_order,
    idf_of,
    make_vectorizer,
    tfidf_rows,
)
from tfidf_native.corpus.sources import CorpusSource
from tfidf_native.pool import iterate_pool

# The spill files: each stored entry's term (numbered by first occurrence)
# and count, int32, in corpus order.
SPILL_TERMS, SPILL_COUNTS = store.SPILL_FILES
# Entries whose terms are collected before their document frequencies are
# counted: one count over the vocabulary per this many entries.
DF_BATCH_ENTRIES = 1 << 25
# Entries per stretch of documents made TF-IDF rows at a time (a worker
# holds some 60 bytes per entry meanwhile).
STRETCH_ENTRIES = 1 << 21


@dataclass
class Spilled:
    """What the first pass keeps beside the vocabulary: the documents' names,
    token counts and row sizes, and the document frequencies of the terms
    (by first occurrence)."""

    names: list[str]
    lengths: I64
    row_sizes: I64
    df: Intp


class DocumentFrequencies:
    """Counts, for each term number, the entries that hold it (a document
    holds a term once), a batch of entries at a time."""

    def __init__(self) -> None:
        self.df = np.zeros(0, dtype=np.intp)  # bincount's dtype: its counts replace this
        self.batch: list[I32] = []
        self.batched = 0

    def add(self, terms: I32) -> None:
        self.batch.append(terms)
        self.batched += terms.size
        if self.batched >= DF_BATCH_ENTRIES:
            self.count()

    def count(self) -> Intp:
        if self.batch:
            counted = np.bincount(np.concatenate(self.batch))
            if counted.size > self.df.size:
                counted[:self.df.size] += self.df
                self.df = counted
            else:
                self.df[:counted.size] += counted
            self.batch, self.batched = [], 0
        return self.df


def spill(source: CorpusSource, jobs: int, folder: str,
          progress: Callable[[int], None] | None) -> tuple[Spilled, FirstSeen]:
    """The first pass: the chunks' entries into the spill files."""
    first_seen = FirstSeen()
    frequencies = DocumentFrequencies()
    names: list[str] = []
    lengths, row_sizes = [], []
    has_text = False
    with open(os.path.join(folder, SPILL_TERMS), "wb") as terms_file, \
            open(os.path.join(folder, SPILL_COUNTS), "wb") as counts_file, \
            analysed(source, jobs) as parts:
        for part in parts:
            terms = first_seen.of(part)[part.entry_terms].astype(np.int32)
            frequencies.add(terms)
            terms_file.write(memoryview(terms))
            counts_file.write(memoryview(np.ascontiguousarray(part.entry_counts,
                                                              dtype=np.int32)))
            names += part.names
            lengths.append(part.lengths)
            row_sizes.append(part.row_sizes)
            has_text = has_text or part.has_text
            if progress is not None:
                progress(part.units)
    check_fittable(source, has_text, first_seen)
    df = frequencies.count()
    return Spilled(names, np.concatenate(lengths).astype(np.int64),
                   np.concatenate(row_sizes).astype(np.int64),
                   np.pad(df, (0, len(first_seen) - df.size))), first_seen


class RowWriter:
    """The second pass: stretches of documents made TF-IDF rows and written
    into the matrix's files, from the spill files. Everything it holds is
    set before the workers are forked, which share it."""

    def __init__(self, folder: str, row_sizes: I64, renumber: I32, idf: F64) -> None:
        self.folder, self.row_sizes, self.renumber, self.idf = folder, row_sizes, renumber, idf
        self.indptr = np.zeros(row_sizes.size + 1, dtype=np.int64)
        np.cumsum(row_sizes, out=self.indptr[1:])
        entries = int(self.indptr[-1])
        self.indices = store.ArrayFile(folder, "indices.npy", np.int32, (entries,))
        self.values = store.ArrayFile(folder, "values.npy", np.float64, (entries,))

    def stretches(self) -> list[tuple[int, int]]:
        """[first, last) documents of about STRETCH_ENTRIES entries each."""
        bounds = np.searchsorted(self.indptr, np.arange(0, int(self.indptr[-1]),
                                                        STRETCH_ENTRIES), side="right") - 1
        edges = sorted({*bounds.tolist(), self.row_sizes.size})
        return list(zip(edges[:-1], edges[1:]))

    def write(self, stretch: tuple[int, int]) -> tuple[int, int]:
        """Makes the stretch's rows and writes them; its entries [lo, hi)."""
        first, last = stretch
        lo, hi = int(self.indptr[first]), int(self.indptr[last])
        terms = self._spilled(SPILL_TERMS, lo, hi)
        counts = self._spilled(SPILL_COUNTS, lo, hi)
        sizes = self.row_sizes[first:last]
        order = first_occurrence_order(sizes, terms, len(self.renumber))
        indices, values = tfidf_rows(sizes, self.renumber[terms[order]], counts[order],
                                     self.idf, len(self.renumber))
        self.indices.put(lo, indices)
        self.values.put(lo, values)
        return lo, hi

    def _spilled(self, file: str, lo: int, hi: int) -> I32:
        with open(os.path.join(self.folder, file), "rb") as f:
            f.seek(lo * 4)
            data = np.fromfile(f, dtype=np.int32, count=hi - lo)
        if data.size != hi - lo:
            raise RuntimeError(f"{file} ends before entry {hi}")
        return data

    def run(self, jobs: int) -> dict[str, dict[str, Any]]:
        """Writes every stretch, in `jobs` processes; the two files' entries."""
        stretches = self.stretches()
        hashers = [(store.FileHasher(file.path), file) for file in (self.indices, self.values)]
        try:
            done = (map(self.write, stretches) if jobs <= 1 or len(stretches) <= 1
                    else iterate_pool(self.write, stretches, jobs))
            for _, hi in done:
                for hasher, file in hashers:
                    hasher.hash_through(file.end_of(hi))
            return dict(zip(("indices.npy", "values.npy"),
                            [hasher.finish() for hasher, _ in hashers]))
        finally:
            for hasher, _ in hashers:
                hasher.close()


def fit_to_folder(source: CorpusSource, jobs: int, out: str, force: bool = False,
                  progress: Callable[[int], None] | None = None) -> tuple[int, int, int]:
    """Fits the corpus in `jobs` processes and writes the fitted corpus to the
    folder `out`, atomically; its counts of documents, terms and entries."""
    def write(folder: str) -> store.Written:
        spilled, first_seen = spill(source, jobs, folder, progress)
        terms, by_text = first_seen.sorted_terms()
        del first_seen  # (the terms themselves stay, in `terms`)
        renumber = np.empty(len(terms), dtype=np.int32)
        renumber[by_text] = np.arange(len(terms), dtype=np.int32)
        check_analysis(make_vectorizer().get_params())
        idf = idf_of(spilled.df[by_text], len(spilled.names))
        del by_text
        rows = RowWriter(folder, spilled.row_sizes, renumber, idf)
        files = store.write_arrays(folder, {"indptr.npy": rows.indptr})
        files.update(rows.run(jobs))
        counts = (len(spilled.names), len(terms), int(rows.indptr[-1]))
        del rows, renumber
        for file in store.SPILL_FILES:
            os.unlink(os.path.join(folder, file))
        ranks, id_ranks = attribute_ranks(spilled.lengths, spilled.row_sizes, spilled.names)
        if source.memory is None:
            note_same_names(source, spilled.names, ranks, id_ranks)
        files.update(store.write_small_files(folder, terms, idf, spilled.names, ranks, id_ranks))
        return files, counts

    return store.save_with(write, source.source, out, force)
