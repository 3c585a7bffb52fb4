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

Writing is atomic: everything is written and flushed to disk in a hidden
directory next to the target, which is renamed to the target at the end. A
fit that fails or is interrupted removes it; one killed outright leaves it
hidden, and the next fit to the same target removes it. Only a folder that
holds a fitted corpus's own files and nothing else is ever replaced, and
only those files are ever removed.
"""

from __future__ import annotations

import hashlib
import io
import itertools
import json
import mmap
import os
import secrets
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO, overload

import _tfidf_native as native
import numpy as np

from tfidf_native.corpus.attributes import ATTRIBUTES, priority_codes
from tfidf_native.corpus.fitting import Model, query_transform, vectorizer_settings
from tfidf_native.corpus.sources import note
from tfidf_native.errors import ReportError, is_out_of_memory
from tfidf_native.evaluation.core import all_finite
from tfidf_native.files.atomic import exchange, process_alive
from tfidf_native.files.regular import NotRegularFile, open_regular, read_regular

FORMAT = "tfidf-native fitted corpus"
FORMAT_VERSION = 1
HEADER = "header.json"
# Name of the hidden directory a fit writes into: .TARGET.partial-PID-RANDOM
PARTIAL = ".{name}.partial-"

# The arrays: dtype and shape, from the documents, terms and stored entries.
ARRAYS: dict[str, tuple[type, Callable[[int, int, int], tuple[int, ...]]]] = {
    "indptr.npy": (np.int64, lambda docs, terms, entries: (docs + 1,)),
    "indices.npy": (np.int32, lambda docs, terms, entries: (entries,)),
    "values.npy": (np.float64, lambda docs, terms, entries: (entries,)),
    "idf.npy": (np.float64, lambda docs, terms, entries: (terms,)),
    "term_offsets.npy": (np.int64, lambda docs, terms, entries: (terms + 1,)),
    "name_offsets.npy": (np.int64, lambda docs, terms, entries: (docs + 1,)),
    "ranks.npy": (np.int32, lambda docs, terms, entries: (len(ATTRIBUTES), docs)),
    "id_ranks.npy": (np.int32, lambda docs, terms, entries: (docs,)),
}
BLOBS = ("terms.bin", "names.bin")
OWN_FILES = (HEADER, *ARRAYS, *BLOBS)
# What a fit streaming its rows keeps in the folder it writes until the rows
# are written (never in a fitted corpus).
SPILL_FILES = ("spill-terms.bin", "spill-counts.bin")
# Each file's blocks of this many bytes have their own checksum, so that a
# reader of part of a file (a shard's rows) checks what it reads alone.
BLOCK_BYTES = 1 << 20


def versions() -> dict[str, str]:
    import sklearn

    return {"tfidf-native": native.__version__, "numpy": np.__version__,
            "scikit-learn": sklearn.__version__, "python": sys.version.split()[0]}


# ---- writing ------------------------------------------------------------------------------


def is_fitted_corpus(path: str) -> bool:
    """Whether `path` is a folder whose header names the fitted corpus format."""
    try:
        folder = _open_folder(path)
        try:
            header = json.loads(read_regular(HEADER, folder))
        finally:
            os.close(folder)
    except (OSError, ValueError, RecursionError):
        return False
    return isinstance(header, dict) and header.get("format") == FORMAT


def _open_folder(path: str) -> int:
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def _foreign_files(path: str) -> list[str]:
    """What a fitted corpus's folder holds beside its own files."""
    try:
        return sorted(set(os.listdir(path)) - set(OWN_FILES))
    except OSError:
        return []


def check_outside(option: str, path: str, is_folder: bool = False) -> None:
    """Refuses an output (a file, or with `is_folder` a folder of files) in
    a fitted corpus's folder, or in any folder below one: a fitted corpus's
    folder holds its own files alone, and `fit --force` would refuse it."""
    folder = os.path.realpath(path)
    if not is_folder:
        folder = os.path.dirname(folder)
    while True:
        if is_fitted_corpus(folder):
            raise ReportError(f"{option} {path} is inside the fitted corpus at {folder}, whose "
                              "folder holds its own files alone; write it elsewhere")
        parent = os.path.dirname(folder)
        if parent == folder:
            return
        folder = parent


def check_target(out: str, force: bool) -> str:
    """Refuses, before any work, a target that cannot or may not be written:
    an existing directory is replaced only when it holds a fitted corpus and
    nothing else, and `force` is given. The folder to write: `out`, or the
    one it links to (the link is kept)."""
    target = os.path.realpath(out)
    parent = os.path.dirname(target)
    if not os.path.isdir(parent):
        raise ReportError(f"cannot write {out}: no folder {parent}")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ReportError(f"cannot write {out}: the folder {parent} is not writable")
    check_outside("--out", out)
    if not os.path.lexists(out):
        return target
    if not is_fitted_corpus(target):
        raise ReportError(f"{out} exists and is not a fitted corpus; choose another --out")
    if not force:
        raise ReportError(f"{out} holds a fitted corpus already; add --force to replace it")
    foreign = _foreign_files(target)
    if foreign:
        listed = ", ".join(foreign[:3]) + (f" and {len(foreign) - 3} more" if len(foreign) > 3
                                           else "")
        raise ReportError(f"{out} holds a fitted corpus and other files ({listed}); --force "
                          "replaces only a folder that holds a fitted corpus alone: move them "
                          "elsewhere or choose another --out")
    return target


def _discard(folder: str) -> None:
    """Removes a fitted corpus's own files from one of the hidden folders a
    fit makes (and from its ``old`` folder, where an older corpus was moved),
    then the folder; whatever else is found there is kept, with a note."""
    old = os.path.join(folder, "old")
    if os.path.isdir(old) and not os.path.islink(old):
        _discard(old)
    for name in (*OWN_FILES, *SPILL_FILES):
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass
    try:
        os.rmdir(folder)
    except FileNotFoundError:
        pass
    except OSError:
        note(f"kept {folder}: it holds files that are not a fitted corpus's")


def _remove_leftovers(parent: str, name: str) -> None:
    """Removes the hidden directories of fits to the same target whose
    process is gone (killed before it could clean up)."""
    prefix = PARTIAL.format(name=name)
    for entry in os.listdir(parent):
        if not entry.startswith(prefix):
            continue
        pid = entry[len(prefix):].partition("-")[0]
        if pid.isdigit() and not process_alive(int(pid)):
            _discard(os.path.join(parent, entry))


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


def _write_file(folder: str, name: str, content: np.ndarray | bytes) -> dict[str, Any]:
    """Writes an array as .npy, or bytes as they are; its size and checksums."""
    with open(os.path.join(folder, name), "wb") as f:
        out = _HashingFile(f)
        if isinstance(content, np.ndarray):
            np.lib.format.write_array(out, content, allow_pickle=False)
        else:
            out.write(content)
        f.flush()
        os.fsync(f.fileno())
    return out.digest.entry()


def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _encode(strings: Sequence[str]) -> tuple[bytes, np.ndarray]:
    """The strings one after another in UTF-8 (lone surrogates from file names
    kept), and where each starts, then the end."""
    # an ASCII string's length is its length in bytes; only the others are encoded
    sizes = [len(s) if s.isascii() else len(s.encode("utf-8", "surrogatepass")) for s in strings]
    offsets = np.zeros(len(sizes) + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    return "".join(strings).encode("utf-8", "surrogatepass"), offsets


def _decode(blob: bytes, offsets: np.ndarray) -> list[str]:
    bounds = offsets.tolist()
    if blob.isascii():  # bytes are characters: decode once
        text = blob.decode("ascii")
        return [text[a:b] for a, b in itertools.pairwise(bounds)]
    return [blob[a:b].decode("utf-8", "surrogatepass") for a, b in itertools.pairwise(bounds)]


class AsciiNames(Sequence[str]):
    """Document names of ASCII characters alone, kept as one string and
    sliced on demand: a report reads only the names of the documents it
    shows, and a list of every name costs some 60 bytes a document. Slices
    are lists, and it equals any sequence of the same names."""

    def __init__(self, text: str, offsets: np.ndarray) -> None:
        self.text, self.bounds = text, np.array(offsets, dtype=np.int64)

    def __len__(self) -> int:
        return int(self.bounds.size) - 1

    @overload
    def __getitem__(self, i: int) -> str: ...

    @overload
    def __getitem__(self, i: slice) -> list[str]: ...

    def __getitem__(self, i: int | slice) -> str | list[str]:
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        n = len(self)
        if not -n <= i < n:
            raise IndexError("name index out of range")
        i %= n
        return self.text[int(self.bounds[i]):int(self.bounds[i + 1])]

    def __iter__(self) -> Iterator[str]:
        text = self.text
        return (text[a:b] for a, b in itertools.pairwise(self.bounds.tolist()))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Sequence) or isinstance(other, str):
            return NotImplemented
        return len(self) == len(other) and all(a == b for a, b in zip(self, other))

    __hash__ = None  # type: ignore[assignment]


def _make_partial(parent: str, name: str) -> str:
    """A new hidden directory next to the target, with the permissions the
    umask gives (a temporary directory's would be the owner's only)."""
    while True:
        path = os.path.join(parent, PARTIAL.format(name=name)
                            + f"{os.getpid()}-{secrets.token_hex(4)}")
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            continue


# What a writer of a fitted corpus's files gives back: each file's size and
# checksums, and the counts of documents, terms and stored entries.
Written = tuple[dict[str, dict[str, Any]], tuple[int, int, int]]


def _write_arrays(folder: str, arrays: dict[str, np.ndarray]) -> dict[str, dict[str, Any]]:
    return {file: _write_file(folder, file, np.ascontiguousarray(array, dtype=ARRAYS[file][0]))
            for file, array in arrays.items()}


def write_small_files(folder: str, terms: Sequence[str], idf: np.ndarray, names: Sequence[str],
                      ranks: np.ndarray, id_ranks: np.ndarray) -> dict[str, dict[str, Any]]:
    """Writes everything but the matrix; the files' sizes and checksums."""
    term_blob, term_offsets = _encode(terms)
    name_blob, name_offsets = _encode(names)
    files = _write_arrays(folder, {
        "idf.npy": idf, "term_offsets.npy": term_offsets, "name_offsets.npy": name_offsets,
        "ranks.npy": ranks.reshape(len(ATTRIBUTES), len(names)), "id_ranks.npy": id_ranks})
    for file, blob in zip(BLOBS, (term_blob, name_blob)):
        files[file] = _write_file(folder, file, blob)
    return files


def save(model: Model, source: str, out: str, force: bool = False) -> None:
    """Writes a fitted corpus to the directory `out`, atomically."""

    def write(temporary: str) -> Written:
        files = _write_arrays(temporary, {"indptr.npy": model.indptr,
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

    def put(self, at: int, values: np.ndarray) -> None:
        """Writes values from the `at`-th on."""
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
    """Writes a fitted corpus to the directory `out`, atomically: `write`
    writes every array and blob into the folder it is given and returns
    their sizes and checksums, and the counts of documents, terms and stored
    entries, which are returned; the header is written here."""
    target = check_target(out, force)
    parent, name = os.path.split(target)
    _remove_leftovers(parent, name)
    temporary = _make_partial(parent, name)
    try:
        files, counts = write(temporary)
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
        _write_file(temporary, HEADER, (json.dumps(header, indent=1) + "\n").encode())
        _fsync_dir(temporary)
        if os.path.lexists(target):
            check_target(out, force)  # still a fitted corpus, alone in its folder
            if exchange(temporary, target):  # the old corpus is now the hidden folder
                _discard(temporary)
            else:  # two renames: for a moment, no folder at the target
                replaced = _make_partial(parent, name)
                os.rename(target, os.path.join(replaced, "old"))
                os.rename(temporary, target)
                _discard(replaced)
        else:
            os.rename(temporary, target)
        _fsync_dir(parent)
    except BaseException:
        _discard(temporary)
        raise
    return counts


# ---- reading ------------------------------------------------------------------------------


@dataclass
class Fitted:
    """A fitted corpus read back: the model, the query transform, the header and the
    header's SHA-256, which names this very corpus."""

    model: Model
    transform: Callable[[list[str]], Any]
    header: dict[str, Any]
    identity: str


@dataclass
class Described:
    """A fitted corpus's header, checked, without its arrays: what it is and its counts."""

    header: dict[str, Any]
    identity: str
    counts: tuple[int, int, int]  # documents, terms, stored entries


def describe(path: str) -> Described:
    """The fitted corpus at `path`, its header read and checked; its files are checked when
    they are read (`load`, `check`)."""
    with Opened(path) as opened:
        return Described(opened.header, opened.identity, opened.counts)


def _damaged(path: str, what: str) -> ReportError:
    return ReportError(f"the fitted corpus at {path} is damaged: {what}; fit it again")


# What a JSON value is, for messages.
_JSON_KINDS = {str: "the string", bool: "the boolean", float: "the number", list: "the array",
               dict: "the object", type(None): "null"}


def _parse_header(path: str, raw: bytes) -> dict[str, Any]:
    try:
        header = json.loads(raw)
    except RecursionError:
        raise _damaged(path, f"{HEADER} is nested too deeply to read") from None
    except ValueError as err:
        raise _damaged(path, f"{HEADER} is not valid JSON ({err})") from None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise ReportError(f"{path} is not a fitted corpus ({HEADER} names no {FORMAT!r})")
    if "format_version" not in header:
        raise _damaged(path, f"{HEADER} lacks 'format_version'")
    version = header["format_version"]
    if type(version) is not int:
        shown = json.dumps(version) if isinstance(version, (str, bool, float)) else ""
        raise _damaged(path, f"{HEADER} gives format_version as "
                             f"{_JSON_KINDS.get(type(version), 'a value')} {shown}".rstrip()
                             + ", not an integer")
    if version != FORMAT_VERSION:
        raise ReportError(f"{path} holds a fitted corpus of format version {version}; this "
                          f"tfidf-native {native.__version__} reads version {FORMAT_VERSION}: "
                          "fit the corpus again")
    return header


def _count(value: Any) -> int:
    if type(value) is not int or value < 0:
        raise ValueError(f"{value!r} is not a count")
    return value


def _check_header(path: str, header: dict[str, Any]) -> tuple[int, int, int]:
    try:
        corpus = header["corpus"]
        counts = (_count(corpus["documents"]), _count(corpus["terms"]),
                  _count(corpus["stored_entries"]))
        files = header["files"]
        for file in (*ARRAYS, *BLOBS):
            entry = files[file]
            _count(entry["bytes"]), str(entry["sha256"])
        header["build_info"], header["versions"]
    except (KeyError, TypeError, ValueError) as err:
        raise _damaged(path, f"{HEADER} lacks {err}") from None
    if header.get("attributes") != list(ATTRIBUTES):
        raise ReportError(f"{path} was fitted with the tie-break attributes "
                          f"{header.get('attributes')}, not {list(ATTRIBUTES)}: fit it again")
    if header.get("vectorizer") != vectorizer_settings():
        raise ReportError(f"{path} was fitted with other vectorizer settings; fit it again")
    return counts


def _open_corpus_folder(path: str) -> int:
    try:
        return _open_folder(path)
    except FileNotFoundError:
        raise ReportError(f"no fitted corpus at {path}") from None
    except NotADirectoryError:
        raise ReportError(f"no fitted corpus at {path}: not a folder") from None
    except OSError as err:
        raise ReportError(f"cannot read {path}: {err.strerror}") from None


class Opened:
    """A fitted corpus as it was when opened: the folder is opened once, and
    every file from that handle at once, each read, hashed and mapped through
    its one descriptor. A fit --force meanwhile renames a new folder into
    place and removes the old one's files: the files opened here stay as they
    were. Close it once the arrays needed are taken (they stay mapped)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fds: dict[str, int] = {}
        self.maps: dict[str, mmap.mmap | bytes] = {}
        self.data_offsets: dict[str, int] = {}
        self.verified: set[tuple[str, int]] = set()  # blocks checked, by file
        folder = _open_corpus_folder(path)
        try:
            raw = self._read_header(folder)
            missing = [file for file in (*ARRAYS, *BLOBS) if not self._open(folder, file)]
            replaced = missing and not _same_folder(folder, path)
        except BaseException:
            self.close()
            raise
        finally:
            os.close(folder)
        try:
            # (the header's checks import scikit-learn, which takes a while:
            # every file is open by then)
            self.header = _parse_header(path, raw)
            self.identity = hashlib.sha256(raw).hexdigest()
            self.counts = _check_header(path, self.header)
            if replaced:
                raise ReportError(f"the fitted corpus at {path} was replaced while it was "
                                  "being read (fitted again?); run the command again")
            if missing:
                raise _damaged(path, f"{missing[0]} is missing")
        except BaseException:
            self.close()
            raise

    def _read_header(self, folder: int) -> bytes:
        try:
            return read_regular(HEADER, folder)
        except FileNotFoundError:
            raise ReportError(f"{self.path} is not a fitted corpus (no {HEADER})") from None
        except NotRegularFile as err:
            raise _damaged(self.path, f"{HEADER} is {err.kind}, not a regular file") from None
        except OSError as err:
            raise ReportError(f"cannot read {os.path.join(self.path, HEADER)}: "
                              f"{err.strerror}") from None

    def _open(self, folder: int, file: str) -> bool:
        """Opens one file; False where there is none."""
        try:
            self.fds[file] = open_regular(file, folder)
        except FileNotFoundError:
            return False
        except NotRegularFile as err:
            raise _damaged(self.path, f"{file} is {err.kind}, not a regular file") from None
        except OSError as err:
            raise ReportError(f"cannot read {os.path.join(self.path, file)}: "
                              f"{err.strerror}") from None
        return True

    def close(self) -> None:
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}

    def __enter__(self) -> Opened:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _cannot_read(self, file: str, err: OSError) -> BaseException:
        if is_out_of_memory(err):  # no room to map it: not a fault of the file
            return err
        return ReportError(f"cannot read {os.path.join(self.path, file)}: {err.strerror}")

    def size(self, file: str) -> int:
        """The file's size, which must be the header's."""
        size = os.fstat(self.fds[file]).st_size
        expected = self.header["files"][file]["bytes"]
        if size != expected:
            raise _damaged(self.path, f"{file} has {size} bytes, not {expected}")
        return size

    def verify(self) -> None:
        """Checks every file's size and checksum (one pass over each)."""
        for file in (*ARRAYS, *BLOBS):
            self.size(file)
            try:
                with open(self.fds[file], "rb", closefd=False) as f:
                    f.seek(0)
                    digest = hashlib.file_digest(f, "sha256").hexdigest()
            except OSError as err:
                raise self._cannot_read(file, err) from None
            if digest != self.header["files"][file]["sha256"]:
                raise _damaged(self.path, f"{file} does not match its checksum")

    def _blocks(self, file: str) -> tuple[int, list[str]]:
        """The file's block size and block checksums; a header without them
        (written before they were) gives the whole file as one block."""
        entry = self.header["files"][file]
        if "blocks" not in entry:
            return max(1, entry["bytes"]), [entry["sha256"]] if entry["bytes"] else []
        block, blocks = self.header.get("block_bytes"), entry["blocks"]
        if (type(block) is not int or block < 1 or not isinstance(blocks, list)
                or len(blocks) != -(-entry["bytes"] // block)):
            raise _damaged(self.path, f"{HEADER} lists the blocks of {file} wrongly")
        return block, blocks

    def verify_bytes(self, file: str, start: int, stop: int) -> None:
        """Checks the blocks of the file that hold its bytes `start` to `stop`."""
        block, blocks = self._blocks(file)
        for i in range(start // block, -(-stop // block)):
            if (file, i) in self.verified:
                continue
            try:
                data = os.pread(self.fds[file], block, i * block)
            except OSError as err:
                raise self._cannot_read(file, err) from None
            if hashlib.sha256(data).hexdigest() != blocks[i]:
                raise _damaged(self.path, f"{file} does not match its checksum (bytes "
                                          f"{i * block} to {i * block + len(data)})")
            self.verified.add((file, i))

    def content(self, file: str) -> mmap.mmap | bytes:
        """The whole file, memory-mapped."""
        if file not in self.maps:
            size = self.size(file)
            try:
                self.maps[file] = (mmap.mmap(self.fds[file], size, access=mmap.ACCESS_READ)
                                   if size else b"")
            except OSError as err:
                raise self._cannot_read(file, err) from None
        return self.maps[file]

    def strings(self, blob: str, offsets: str, start: int = 0,
                stop: int | None = None) -> list[str]:
        """Strings `start` to `stop` of a blob, where each starts as the
        array file `offsets` gives."""
        data, used = self._string_bounds(blob, offsets, start, stop)
        try:
            return _decode(data, used)
        except UnicodeDecodeError:
            raise _damaged(self.path, f"{blob} is not UTF-8") from None

    def names(self) -> Sequence[str]:
        """Every document's name: `AsciiNames` where the names are ASCII."""
        data, used = self._string_bounds("names.bin", "name_offsets.npy")
        if data.isascii():
            return AsciiNames(data.decode("ascii"), used)
        return self.strings("names.bin", "name_offsets.npy")

    def _string_bounds(self, blob: str, offsets: str, start: int = 0,
                       stop: int | None = None) -> tuple[bytes, np.ndarray]:
        """The bytes of strings `start` to `stop` of a blob, and where each
        starts in them, then the end; checked to fit the blob."""
        bounds = _array(self, offsets)
        stop = bounds.size - 1 if stop is None else stop
        data = self.content(blob)
        used = np.asarray(bounds[start:stop + 1])
        if ((start == 0 and used[0] != 0) or (stop == bounds.size - 1 and used[-1] != len(data))
                or used[0] < 0 or used[-1] > len(data) or (np.diff(used) < 0).any()):
            raise _damaged(self.path, f"{offsets} does not fit {blob}")
        return bytes(data[int(used[0]):int(used[-1])]), used - used[0]


def _same_folder(folder: int, path: str) -> bool:
    """Whether the folder at `path` is still the one opened as `folder`."""
    try:
        now, then = os.stat(path), os.fstat(folder)
    except OSError:
        return False
    return (now.st_dev, now.st_ino) == (then.st_dev, then.st_ino)


# The .npy header is read from at most this many bytes (NumPy's own limit
# on a header is 10,000).
NPY_HEADER_BYTES = 1 << 16


def _array(opened: Opened, file: str) -> np.ndarray:
    """One array of the corpus, memory-mapped, of the dtype and shape the counts give."""
    dtype, shape = ARRAYS[file]
    expected = shape(*opened.counts)
    data = opened.content(file)
    head = io.BytesIO(bytes(data[:NPY_HEADER_BYTES]))
    try:
        version = np.lib.format.read_magic(head)
        if version == (1, 0):
            stored, fortran, stored_dtype = np.lib.format.read_array_header_1_0(head)
        elif version == (2, 0):
            stored, fortran, stored_dtype = np.lib.format.read_array_header_2_0(head)
        else:
            raise ValueError(f"format version {version}")
    except (ValueError, SyntaxError, EOFError) as err:
        raise _damaged(opened.path, f"{file} is not a NumPy array file ({err})") from None
    if stored_dtype != dtype or stored != expected:
        raise _damaged(opened.path, f"{file} holds {stored_dtype} {stored}, not "
                                    f"{np.dtype(dtype)} {expected}")
    if fortran and len(expected) > 1:
        raise _damaged(opened.path, f"{file} is stored in Fortran order")
    offset = head.tell()
    count = int(np.prod(expected))
    if len(data) != offset + count * np.dtype(dtype).itemsize:
        raise _damaged(opened.path, f"{file} has {len(data) - offset} bytes of data for "
                                    f"{count} values of {np.dtype(dtype)}")
    opened.data_offsets[file] = offset
    array: np.ndarray = np.frombuffer(data, dtype=dtype, count=count, offset=offset)
    return array.reshape(expected)


# ---- what the arrays hold -----------------------------------------------------------------

# The matrix is checked this many entries at a time (a few temporary bytes
# per entry).
CHECK_ENTRIES = 1 << 22


def _check_indptr(path: str, indptr: np.ndarray, entries: int) -> None:
    """Row offsets from 0 that never fall and end at the last of `entries`."""
    if indptr[0] != 0 or indptr[-1] != entries or (np.diff(indptr) < 0).any():
        raise _damaged(path, "indptr.npy does not give rows of the stored entries")


def _check_rows(path: str, indptr: np.ndarray, indices: np.ndarray, values: np.ndarray,
                n_terms: int) -> None:
    """Rows of a CSR matrix in canonical form: `indptr` (from 0) ends at the
    last entry and never falls, every row's term numbers are ascending and
    below `n_terms`, every value is finite."""
    _check_indptr(path, indptr, indices.size)
    size = indices.size
    for lo in range(0, size, CHECK_ENTRIES):
        hi = min(lo + CHECK_ENTRIES, size)
        part = indices[lo:hi]
        if part.min() < 0 or part.max() >= n_terms:
            raise _damaged(path, f"indices.npy holds a term number outside 0 to {n_terms - 1}")
        # where a term number does not rise, a row must begin
        falls = np.flatnonzero(indices[lo + 1:hi + 1] <= part[:size - 1 - lo]) + lo + 1
        at = np.searchsorted(indptr, falls)
        if falls.size and not (indptr[np.minimum(at, indptr.size - 1)] == falls).all():
            raise _damaged(path, "indices.npy holds a row whose terms are not in ascending "
                                 "order")
        if not all_finite(values[lo:hi]):
            raise _damaged(path, "values.npy holds a value that is not finite")


def _check_corpus(path: str, idf: np.ndarray, id_ranks: np.ndarray, terms: list[str]) -> None:
    """What the whole corpus must be, beside its rows: a finite idf,
    identifier ranks that are a permutation, and a vocabulary of distinct
    terms in ascending order."""
    if not all_finite(idf):
        raise _damaged(path, "idf.npy holds a value that is not finite")
    n = id_ranks.size
    if n and (id_ranks.min() < 0 or id_ranks.max() >= n
              or not (np.bincount(id_ranks, minlength=n) == 1).all()):
        raise _damaged(path, "id_ranks.npy is not a permutation of the document numbers")
    if not all(a < b for a, b in itertools.pairwise(terms)):
        raise _damaged(path, "terms.bin holds terms that are not distinct and in ascending "
                             "order")


# ---- loading ------------------------------------------------------------------------------


@dataclass
class Checked:
    """A fitted corpus checked whole by the command, whose rows workers read
    later: its header (and the header's SHA-256, which names this very
    corpus), its counts, and the vocabulary and idf that queries need."""

    header: dict[str, Any]
    identity: str
    counts: tuple[int, int, int]
    terms: list[str]
    idf: np.ndarray


def _checked_whole(opened: Opened, rows: bool = True) -> tuple[dict[str, np.ndarray],
                                                                 list[str]]:
    """Every array of a corpus whose files were verified, and its
    vocabulary, once what they hold is checked; without `rows`, the
    matrix's entries are left to those who read them."""
    arrays = {file: _array(opened, file) for file in ARRAYS}
    terms = opened.strings("terms.bin", "term_offsets.npy")
    _check_corpus(opened.path, arrays["idf.npy"], arrays["id_ranks.npy"], terms)
    if rows:
        _check_rows(opened.path, arrays["indptr.npy"], arrays["indices.npy"],
                    arrays["values.npy"], opened.counts[1])
    else:
        _check_indptr(opened.path, arrays["indptr.npy"], opened.counts[2])
    return arrays, terms


def check(path: str) -> Checked:
    """The fitted corpus at `path`, every file checked, and every array but
    the matrix's entries, which the workers that read its rows later check
    (`load_rows`): this process maps no more of the matrix than its row
    offsets."""
    with Opened(path) as opened:
        opened.verify()
        arrays, terms = _checked_whole(opened, rows=False)
        return Checked(opened.header, opened.identity, opened.counts, terms,
                       np.array(arrays["idf.npy"]))


def load_rows(path: str, identity: str, start: int, stop: int, priority: Sequence[str]) -> Model:
    """Documents `start` to `stop` of the fitted corpus at `path`, which must
    be the one `check` read (`identity`), as a model of their own: their rows
    (row offsets from 0), names and tie-break ranks (the whole corpus's),
    memory-mapped where they can be; every block read is checked. The
    vocabulary is left out."""
    with Opened(path) as opened:
        if opened.identity != identity:
            raise ReportError(f"the fitted corpus at {path} is not the one this report "
                              "checked: it was fitted again or altered while the report ran; "
                              "run the report again")
        n_docs, n_terms, entries = opened.counts

        def part(file: str, lo: int, hi: int) -> np.ndarray:
            """Values lo to hi of an array file, flattened, their blocks checked."""
            array = _array(opened, file).reshape(-1)
            offset, size = opened.data_offsets[file], array.itemsize
            opened.verify_bytes(file, 0, offset)
            opened.verify_bytes(file, offset + lo * size, offset + hi * size)
            return array[lo:hi]

        indptr = np.array(part("indptr.npy", start, stop + 1))
        first, last = int(indptr[0]), int(indptr[-1])
        if not 0 <= first <= last <= entries:
            raise _damaged(path, "indptr.npy does not give rows of the stored entries")
        indptr -= first
        indices, values = part("indices.npy", first, last), part("values.npy", first, last)
        _check_rows(path, indptr, indices, values, n_terms)
        ranks = np.concatenate([part("ranks.npy", a * n_docs + start, a * n_docs + stop)
                                for a in range(len(ATTRIBUTES))])
        bounds = part("name_offsets.npy", start, stop + 1)
        if bounds.size and 0 <= bounds[0] <= bounds[-1]:
            opened.verify_bytes("names.bin", int(bounds[0]), int(bounds[-1]))
        return Model(
            names=opened.strings("names.bin", "name_offsets.npy", start, stop),
            indptr=indptr,
            indices=indices,
            values=values,
            n_terms=n_terms,
            ranks=ranks,
            id_ranks=np.array(part("id_ranks.npy", start, stop)),
            priority=priority_codes(priority),
            vocabulary={},
            idf=np.zeros(0),
        )


def load(path: str, priority: Sequence[str]) -> Fitted:
    """Reads the fitted corpus at `path`, checking every file first."""
    with Opened(path) as opened:
        opened.verify()
        arrays, vocabulary = _checked_whole(opened)
        idf = np.array(arrays["idf.npy"])
        model = Model(
            names=opened.names(),
            indptr=arrays["indptr.npy"],
            indices=arrays["indices.npy"],
            values=arrays["values.npy"],
            n_terms=opened.counts[1],
            ranks=arrays["ranks.npy"].reshape(-1),
            id_ranks=arrays["id_ranks.npy"],
            priority=priority_codes(priority),
            vocabulary={term: i for i, term in enumerate(vocabulary)},
            idf=idf,
        )
        return Fitted(model, query_transform(vocabulary, idf), opened.header, opened.identity)
