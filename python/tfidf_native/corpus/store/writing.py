"""Writing a fitted corpus: every file with its size and checksums, then the header, into a
temporary folder that replaces the target only once complete (`save_with`)."""

from __future__ import annotations

import hashlib
import io
import json
import os
from collections.abc import Callable, Sequence
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

import _tfidf_native as native
from tfidf_native.arrays import F64, I32, I64
from tfidf_native.corpus.attributes import ATTRIBUTES
from tfidf_native.corpus.fitting import Model, vectorizer_settings
from tfidf_native.corpus.store.layout import (ARRAYS, BLOBS, BLOCK_BYTES, FORMAT,
                                                  FORMAT_VERSION, HEADER, OWN_FILES, SPILL_FILES,
                                                  check_target, versions)
from tfidf_native.files.atomic import AtomicFolder

class Digest:
    """The size, SHA-256 and block checksums of bytes passed in order, as the
    header lists them for a file."""

    def __init__(self) -> None:
        self.hash, self.size = hashlib.sha256(), 0
        self.block, self.blocks = hashlib.sha256(), list[str]()

    def update(self, data: bytes | memoryview) -> None:
        view = memoryview(data).cast("B")
        self.hash.update(view)
        while view.nbytes:
            room = BLOCK_BYTES - self.size % BLOCK_BYTES
            self.block.update(view[:room])
            self.size += min(room, view.nbytes)
            view = view[room:]
            if self.size % BLOCK_BYTES == 0:
                self.blocks.append(self.block.hexdigest())
                self.block = hashlib.sha256()

    def entry(self) -> dict[str, Any]:
        blocks = self.blocks + ([self.block.hexdigest()] if self.size % BLOCK_BYTES else [])
        return {"bytes": self.size, "sha256": self.hash.hexdigest(), "blocks": blocks}


class _HashingFile:
    """Writes through to a file, hashing and counting what passes."""

    def __init__(self, f: BinaryIO) -> None:
        self.f, self.digest = f, Digest()

    def write(self, data: bytes | memoryview) -> int:
        self.digest.update(data)
        return self.f.write(data)


def write_file(folder: str, name: str, content: npt.NDArray[Any] | bytes) -> dict[str, Any]:
    """Writes an array (of any dtype) as .npy, or bytes as they are; its size and checksums."""
    with open(os.path.join(folder, name), "wb") as f:
        out = _HashingFile(f)
        if isinstance(content, np.ndarray):
            np.lib.format.write_array(out, content, allow_pickle=False)
        else:
            out.write(content)
        f.flush()
        os.fsync(f.fileno())
    return out.digest.entry()


def encode_strings(strings: Sequence[str]) -> tuple[bytes, I64]:
    """The strings one after another in UTF-8 (lone surrogates from file names
    kept), and where each starts, then the end."""
    # an ASCII string's length is its length in bytes; only the others are encoded
    sizes = [len(s) if s.isascii() else len(s.encode("utf-8", "surrogatepass")) for s in strings]
    offsets = np.zeros(len(sizes) + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    return "".join(strings).encode("utf-8", "surrogatepass"), offsets



# What a writer of a fitted corpus's files gives back: each file's size and
# checksums, and the counts of documents, terms and stored entries.
Written = tuple[dict[str, dict[str, Any]], tuple[int, int, int]]


def write_arrays(folder: str, arrays: dict[str, F64 | I32 | I64]) -> dict[str, dict[str, Any]]:
    return {file: write_file(folder, file, np.ascontiguousarray(array, dtype=ARRAYS[file][0]))
            for file, array in arrays.items()}


def write_small_files(folder: str, terms: Sequence[str], idf: F64, names: Sequence[str],
                      ranks: I32, id_ranks: I32) -> dict[str, dict[str, Any]]:
    """Writes everything but the matrix; the files' sizes and checksums."""
    term_blob, term_offsets = encode_strings(terms)
    name_blob, name_offsets = encode_strings(names)
    files = write_arrays(folder, {
        "idf.npy": idf, "term_offsets.npy": term_offsets, "name_offsets.npy": name_offsets,
        "ranks.npy": ranks.reshape(len(ATTRIBUTES), len(names)), "id_ranks.npy": id_ranks})
    for file, blob in zip(BLOBS, (term_blob, name_blob)):
        files[file] = write_file(folder, file, blob)
    return files


def save(model: Model, source: str, out: str, force: bool = False) -> None:
    """Writes a fitted corpus to the directory `out`, atomically."""

    def write(temporary: str) -> Written:
        files = write_arrays(temporary, {"indptr.npy": model.indptr,
                                          "indices.npy": model.indices,
                                          "values.npy": model.values})
        terms = sorted(model.vocabulary, key=model.vocabulary.__getitem__)
        files.update(write_small_files(temporary, terms, model.idf, model.names, model.ranks,
                                       model.id_ranks))
        return files, (model.n_docs, model.n_terms, int(model.values.size))

    save_with(write, source, out, force)


class ArrayFile:
    """A .npy file of a given dtype and shape, made at its full size and
    then filled in pieces, at their places, by any process (by path)."""

    def __init__(self, folder: str, name: str, dtype: type, shape: tuple[int, ...]) -> None:
        self.path, self.dtype = os.path.join(folder, name), np.dtype(dtype)
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(header, {
            "descr": np.lib.format.dtype_to_descr(self.dtype), "fortran_order": False,
            "shape": shape})
        self.data_offset = header.tell()
        with open(self.path, "wb") as f:
            f.write(header.getvalue())
            f.truncate(self.data_offset + int(np.prod(shape)) * self.dtype.itemsize)

    def end_of(self, entries: int) -> int:
        """The file's bytes up to the end of the first `entries` values."""
        return self.data_offset + entries * self.dtype.itemsize

    def put(self, at: int, values: npt.NDArray[Any]) -> None:
        """Writes values from the `at`-th on, converted to the file's dtype (given at run
        time, so any array is taken)."""
        data = memoryview(np.ascontiguousarray(values, dtype=self.dtype)).cast("B")
        fd = os.open(self.path, os.O_WRONLY | os.O_CLOEXEC)
        try:
            offset = self.end_of(at)
            while data.nbytes:
                done = os.pwrite(fd, data, offset)
                data, offset = data[done:], offset + done
        finally:
            os.close(fd)


class FileHasher:
    """The size and checksums of a file being filled, as the header lists
    them: its bytes are hashed in order as far as they are known written."""

    READ = 16 << 20

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        self.digest, self.hashed = Digest(), 0

    def hash_through(self, stop: int) -> None:
        while self.hashed < stop:
            data = os.pread(self.fd, min(self.READ, stop - self.hashed), self.hashed)
            if not data:
                raise RuntimeError(f"a file ends at byte {self.hashed}, before byte {stop}")
            self.digest.update(data)
            self.hashed += len(data)

    def finish(self) -> dict[str, Any]:
        """Flushes the file to disk; its entry, once every byte is hashed."""
        self.hash_through(os.fstat(self.fd).st_size)
        os.fsync(self.fd)
        return self.digest.entry()

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def file_entry(path: str) -> dict[str, Any]:
    """A written file's size and checksums, as the header lists them; the
    file is flushed to disk first."""
    hasher = FileHasher(path)
    try:
        return hasher.finish()
    finally:
        hasher.close()


def save_with(write: Callable[[str], Written], source: str, out: str,
              force: bool = False) -> tuple[int, int, int]:
    """Writes a fitted corpus to the directory `out`, atomically: `write` writes every array
    and blob into the folder it is given and returns their sizes and checksums, and the
    counts of documents, terms and stored entries, which are returned; the header is written
    here. A folder at `out` is replaced only when it still holds a fitted corpus alone."""
    target = check_target(out, force)
    with AtomicFolder(target, (*OWN_FILES, *SPILL_FILES)) as folder:
        files, counts = write(folder.path)
        header = {
            "format": FORMAT,
            "format_version": FORMAT_VERSION,
            "corpus": {"source": source, "documents": counts[0], "terms": counts[1],
                       "stored_entries": counts[2]},
            "attributes": list(ATTRIBUTES),
            "vectorizer": vectorizer_settings(),
            "build_info": native.build_info(),
            "versions": versions(),
            "block_bytes": BLOCK_BYTES,
            "files": {file: files[file] for file in (*ARRAYS, *BLOBS)},
        }
        write_file(folder.path, HEADER, (json.dumps(header, indent=1) + "\n").encode())
        folder.commit(before_replacing=lambda: check_target(out, force))
    return counts
