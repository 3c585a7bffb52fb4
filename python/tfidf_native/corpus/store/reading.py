"""Reading a fitted corpus: the folder opened once and every file through one descriptor,
each checked against the header's sizes and checksums (whole, or the blocks a shard reads)
before its arrays are used."""

from __future__ import annotations

import hashlib
import io
import itertools
import json
import mmap
import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np
import numpy.typing as npt

import _tfidf_native as native
from tfidf_native.arrays import F64, I32, I64
from tfidf_native.corpus.attributes import ATTRIBUTES, priority_codes
from tfidf_native.corpus.fitting import Model, query_transform, vectorizer_settings
from tfidf_native.corpus.store.checks import (check_corpus, check_indptr, check_rows,
                                                  damaged)
from tfidf_native.corpus.store.layout import (ARRAYS, BLOBS, FORMAT, FORMAT_VERSION, HEADER,
                                                  open_folder)
from tfidf_native.errors import ReportError, is_out_of_memory
from tfidf_native.files.regular import NotRegularFile, open_regular, read_regular

def decode_strings(blob: bytes, offsets: I64) -> list[str]:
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

    def __init__(self, text: str, offsets: I64) -> None:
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

    __hash__ = None  # type: ignore[assignment]  # equal to lists of the names: unhashable

    def take(self, docs: I32) -> list[str]:
        text = self.text
        return [text[a:b] for a, b in zip(self.bounds[docs].tolist(),
                                          self.bounds[docs + 1].tolist())]


def names_at(names: Sequence[str], docs: I32) -> list[str]:
    """The names of the documents `docs`, taken at once."""
    if isinstance(names, AsciiNames):
        return names.take(docs)
    return [names[d] for d in docs.tolist()]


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



# What a JSON value is, for messages.
_JSON_KINDS = {str: "the string", bool: "the boolean", float: "the number", list: "the array",
               dict: "the object", type(None): "null"}


def _parse_header(path: str, raw: bytes) -> dict[str, Any]:
    try:
        header = json.loads(raw)
    except RecursionError:
        raise damaged(path, f"{HEADER} is nested too deeply to read") from None
    except ValueError as err:
        raise damaged(path, f"{HEADER} is not valid JSON ({err})") from None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise ReportError(f"{path} is not a fitted corpus ({HEADER} names no {FORMAT!r})")
    if "format_version" not in header:
        raise damaged(path, f"{HEADER} lacks 'format_version'")
    version = header["format_version"]
    if type(version) is not int:
        shown = json.dumps(version) if isinstance(version, (str, bool, float)) else ""
        raise damaged(path, f"{HEADER} gives format_version as "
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
        raise damaged(path, f"{HEADER} lacks {err}") from None
    if header.get("attributes") != list(ATTRIBUTES):
        raise ReportError(f"{path} was fitted with the tie-break attributes "
                          f"{header.get('attributes')}, not {list(ATTRIBUTES)}: fit it again")
    if header.get("vectorizer") != vectorizer_settings():
        raise ReportError(f"{path} was fitted with other vectorizer settings; fit it again")
    return counts


def _open_corpus_folder(path: str) -> int:
    try:
        return open_folder(path)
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
                raise damaged(path, f"{missing[0]} is missing")
        except BaseException:
            self.close()
            raise

    def _read_header(self, folder: int) -> bytes:
        try:
            return read_regular(HEADER, folder)
        except FileNotFoundError:
            raise ReportError(f"{self.path} is not a fitted corpus (no {HEADER})") from None
        except NotRegularFile as err:
            raise damaged(self.path, f"{HEADER} is {err.kind}, not a regular file") from None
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
            raise damaged(self.path, f"{file} is {err.kind}, not a regular file") from None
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
            raise damaged(self.path, f"{file} has {size} bytes, not {expected}")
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
                raise damaged(self.path, f"{file} does not match its checksum")

    def _blocks(self, file: str) -> tuple[int, list[str]]:
        """The file's block size and block checksums; a header without them
        (written before they were) gives the whole file as one block."""
        entry = self.header["files"][file]
        if "blocks" not in entry:
            return max(1, entry["bytes"]), [entry["sha256"]] if entry["bytes"] else []
        block, blocks = self.header.get("block_bytes"), entry["blocks"]
        if (type(block) is not int or block < 1 or not isinstance(blocks, list)
                or len(blocks) != -(-entry["bytes"] // block)):
            raise damaged(self.path, f"{HEADER} lists the blocks of {file} wrongly")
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
                raise damaged(self.path, f"{file} does not match its checksum (bytes "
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
            return decode_strings(data, used)
        except UnicodeDecodeError:
            raise damaged(self.path, f"{blob} is not UTF-8") from None

    def names(self) -> Sequence[str]:
        """Every document's name: `AsciiNames` where the names are ASCII."""
        data, used = self._string_bounds("names.bin", "name_offsets.npy")
        if data.isascii():
            return AsciiNames(data.decode("ascii"), used)
        return self.strings("names.bin", "name_offsets.npy")

    def _string_bounds(self, blob: str, offsets: str, start: int = 0,
                       stop: int | None = None) -> tuple[bytes, I64]:
        """The bytes of strings `start` to `stop` of a blob, and where each
        starts in them, then the end; checked to fit the blob."""
        bounds = _array(self, offsets)
        stop = bounds.size - 1 if stop is None else stop
        data = self.content(blob)
        used = np.asarray(bounds[start:stop + 1])
        if ((start == 0 and used[0] != 0) or (stop == bounds.size - 1 and used[-1] != len(data))
                or used[0] < 0 or used[-1] > len(data) or (np.diff(used) < 0).any()):
            raise damaged(self.path, f"{offsets} does not fit {blob}")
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


def _array(opened: Opened, file: str) -> npt.NDArray[Any]:
    """One array of the corpus, memory-mapped, of the dtype and shape the counts give
    (its dtype is the file's in ARRAYS, and so varies with `file`)."""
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
        raise damaged(opened.path, f"{file} is not a NumPy array file ({err})") from None
    if stored_dtype != dtype or stored != expected:
        raise damaged(opened.path, f"{file} holds {stored_dtype} {stored}, not "
                                    f"{np.dtype(dtype)} {expected}")
    if fortran and len(expected) > 1:
        raise damaged(opened.path, f"{file} is stored in Fortran order")
    offset = head.tell()
    count = int(np.prod(expected))
    if len(data) != offset + count * np.dtype(dtype).itemsize:
        raise damaged(opened.path, f"{file} has {len(data) - offset} bytes of data for "
                                    f"{count} values of {np.dtype(dtype)}")
    opened.data_offsets[file] = offset
    array: npt.NDArray[Any] = np.frombuffer(data, dtype=dtype, count=count, offset=offset)
    return array.reshape(expected)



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
    idf: F64


def _checked_whole(opened: Opened, rows: bool = True) -> tuple[dict[str, npt.NDArray[Any]],
                                                                 list[str]]:
    """Every array of a corpus whose files were verified, and its
    vocabulary, once what they hold is checked; without `rows`, the
    matrix's entries are left to those who read them."""
    arrays = {file: _array(opened, file) for file in ARRAYS}
    terms = opened.strings("terms.bin", "term_offsets.npy")
    check_corpus(opened.path, arrays["idf.npy"], arrays["id_ranks.npy"], terms)
    if rows:
        check_rows(opened.path, arrays["indptr.npy"], arrays["indices.npy"],
                    arrays["values.npy"], opened.counts[1])
    else:
        check_indptr(opened.path, arrays["indptr.npy"], opened.counts[2])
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

        def part(file: str, lo: int, hi: int) -> npt.NDArray[Any]:
            """Values lo to hi of an array file (of its dtype), flattened, their blocks
            checked."""
            array = _array(opened, file).reshape(-1)
            offset, size = opened.data_offsets[file], array.itemsize
            opened.verify_bytes(file, 0, offset)
            opened.verify_bytes(file, offset + lo * size, offset + hi * size)
            return array[lo:hi]

        indptr = np.array(part("indptr.npy", start, stop + 1))
        first, last = int(indptr[0]), int(indptr[-1])
        if not 0 <= first <= last <= entries:
            raise damaged(path, "indptr.npy does not give rows of the stored entries")
        indptr -= first
        indices, values = part("indices.npy", first, last), part("values.npy", first, last)
        check_rows(path, indptr, indices, values, n_terms)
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
