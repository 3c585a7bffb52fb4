"""A fitted corpus on disk: written once by ``fit``, read by ``report --fitted``.

The directory holds

- ``header.json``: the format and its version, the corpus's source and
  counts, the vectorizer's settings, the tie-break attributes, the
  ``build_info`` and package versions that wrote it, and every other file
  with its size in bytes, its SHA-256 and the SHA-256 of each of its blocks
  of ``block_bytes`` (the last one shorter);
- ``indptr.npy`` (int64), ``indices.npy`` (int32), ``values.npy`` (float64):
  the TF-IDF matrix in CSR form, each row in ascending term order;
- ``idf.npy`` (float64), and the sorted vocabulary as ``terms.bin`` (the terms
  in UTF-8, one after another) with ``term_offsets.npy`` (int64, where each
  term starts, and the end);
- ``names.bin`` and ``name_offsets.npy``: the document names, the same way;
- ``ranks.npy`` (int32, one row per tie-break attribute) and
  ``id_ranks.npy`` (int32): the documents' tie-break ranks.

The arrays are plain ``.npy`` files, loadable memory-mapped. Loading checks
every file's size and checksum first (one pass over each file), so that a
missing, truncated or altered file is an error, never a different result;
then what the arrays hold (a CSR matrix in canonical form, finite values,
identifier ranks that are a permutation, a sorted vocabulary), so that a
corpus altered with its checksums is an error too. A reader opens the folder
once and every file from that handle, and reads, hashes and maps each file
through one descriptor: a fit --force replacing the folder meanwhile (a new
folder renamed into place) leaves the files it opened as they were. A Dask
worker that reads a shard's rows later, by path, checks that the header is
the one the command read (its SHA-256) and the blocks it reads.

Writing is atomic (`files.atomic.AtomicFolder`): everything is written and
flushed to disk in a hidden folder next to the target, which is renamed to the
target at the end. A fit that fails or is interrupted removes it; one killed
outright leaves it hidden, and the next fit to the same target removes it. Only
a folder that holds a fitted corpus's own files and nothing else is ever
replaced, and only those files are ever removed.

`layout` names the files, `writing` writes them, `reading` reads and checks
them, `checks` checks what their arrays hold; the names below are the ones the
rest of the package uses.
"""

from tfidf_native.corpus.store.layout import (ARRAYS, BLOBS, BLOCK_BYTES, FORMAT,
                                                  FORMAT_VERSION, HEADER, OWN_FILES, SPILL_FILES,
                                                  check_outside, check_target, is_fitted_corpus)
from tfidf_native.corpus.store.reading import (AsciiNames, Checked, Described, Fitted, check,
                                                   describe, load, load_rows, names_at)
from tfidf_native.corpus.store.writing import (ArrayFile, FileHasher, Written, encode_strings,
                                                   file_entry, save, save_with, write_arrays,
                                                   write_file, write_small_files)

__all__ = [
    "ARRAYS", "BLOBS", "BLOCK_BYTES", "FORMAT", "FORMAT_VERSION", "HEADER", "OWN_FILES",
    "SPILL_FILES", "ArrayFile", "AsciiNames", "Checked", "Described", "FileHasher", "Fitted",
    "Written", "check", "check_outside", "check_target", "describe", "encode_strings",
    "file_entry", "is_fitted_corpus", "load", "load_rows", "names_at", "save", "save_with", "write_arrays",
    "write_file", "write_small_files",
]
