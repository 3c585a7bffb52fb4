"""A fitted corpus on disk: written once by ``fit``, read by ``report --fitted``.

The directory holds

- ``header.json``: the format and its version, the corpus's source and
  counts, the vectorizer's settings, the tie-break attributes, the
  ``build_info`` and package versions that wrote it, and every other file
  with its size in bytes and its SHA-256;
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
missing, truncated or altered file is an error, never a different result.

Writing is atomic: everything is written and flushed to disk in a hidden
directory next to the target, which is renamed to the target at the end. A
fit that fails or is interrupted removes it; one killed outright leaves it
hidden, and the next fit to the same target removes it.
"""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import secrets
import shutil
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np

import _tfidf_native as native
from tfidf_native.errors import ReportError, is_out_of_memory
from tfidf_native.outputs import exchange, process_alive
from tfidf_native.fitting import ATTRIBUTES, Model, priority_codes, query_transform, \
    vectorizer_settings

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


def versions() -> dict[str, str]:
    import sklearn  # type: ignore[import-untyped]

    return {"tfidf-native": native.__version__, "numpy": np.__version__,
            "scikit-learn": sklearn.__version__, "python": sys.version.split()[0]}


# ---- writing ------------------------------------------------------------------------------


def _is_fitted_corpus(path: str) -> bool:
    try:
        with open(os.path.join(path, HEADER), encoding="utf-8") as f:
            return bool(json.load(f).get("format") == FORMAT)
    except (OSError, ValueError, AttributeError):
        return False


def check_target(out: str, force: bool) -> None:
    """Refuses, before any work, a target that cannot or may not be written:
    an existing directory is replaced only when it holds a fitted corpus and
    `force` is given."""
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        raise ReportError(f"cannot write {out}: no folder {parent}")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ReportError(f"cannot write {out}: the folder {parent} is not writable")
    if not os.path.lexists(out):
        return
    if not _is_fitted_corpus(out):
        raise ReportError(f"{out} exists and is not a fitted corpus; choose another --out")
    if not force:
        raise ReportError(f"{out} holds a fitted corpus already; add --force to replace it")


def _remove_leftovers(parent: str, name: str) -> None:
    """Removes the hidden directories of fits to the same target whose
    process is gone (killed before it could clean up)."""
    prefix = PARTIAL.format(name=name)
    for entry in os.listdir(parent):
        if not entry.startswith(prefix):
            continue
        pid = entry[len(prefix):].partition("-")[0]
        if pid.isdigit() and not process_alive(int(pid)):
            shutil.rmtree(os.path.join(parent, entry), ignore_errors=True)


class _HashingFile:
    """Writes through to a file, hashing and counting what passes."""

    def __init__(self, f: BinaryIO) -> None:
        self.f, self.hash, self.size = f, hashlib.sha256(), 0

    def write(self, data: bytes | memoryview) -> int:
        self.hash.update(data)
        self.size += len(data)
        return self.f.write(data)


def _write_file(folder: str, name: str, content: np.ndarray | bytes) -> dict[str, Any]:
    """Writes an array as .npy, or bytes as they are; its size and checksum."""
    with open(os.path.join(folder, name), "wb") as f:
        out = _HashingFile(f)
        if isinstance(content, np.ndarray):
            np.lib.format.write_array(out, content, allow_pickle=False)
        else:
            out.write(content)
        f.flush()
        os.fsync(f.fileno())
    return {"bytes": out.size, "sha256": out.hash.hexdigest()}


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


def save(model: Model, source: str, out: str, force: bool = False) -> None:
    """Writes a fitted corpus to the directory `out`, atomically."""
    terms = sorted(model.vocabulary, key=model.vocabulary.__getitem__)
    term_blob, term_offsets = _encode(terms)
    name_blob, name_offsets = _encode(model.names)
    arrays = {
        "indptr.npy": model.indptr, "indices.npy": model.indices, "values.npy": model.values,
        "idf.npy": model.idf, "term_offsets.npy": term_offsets,
        "name_offsets.npy": name_offsets,
        "ranks.npy": model.ranks.reshape(len(ATTRIBUTES), model.n_docs),
        "id_ranks.npy": model.id_ranks,
    }

    def write(temporary: str) -> dict[str, dict[str, Any]]:
        files: dict[str, dict[str, Any]] = {}
        for file, (dtype, _) in ARRAYS.items():
            files[file] = _write_file(temporary, file,
                                      np.ascontiguousarray(arrays[file], dtype=dtype))
        for file, blob in zip(BLOBS, (term_blob, name_blob)):
            files[file] = _write_file(temporary, file, blob)
        return files

    save_with(write, (model.n_docs, model.n_terms, int(model.values.size)), source, out, force)


def file_entry(path: str) -> dict[str, Any]:
    """A written file's size and checksum, as the header lists them; the
    file is flushed to disk first."""
    with open(path, "rb+") as f:
        os.fsync(f.fileno())
        digest = hashlib.file_digest(f, "sha256").hexdigest()
        return {"bytes": os.fstat(f.fileno()).st_size, "sha256": digest}


def save_with(write: Callable[[str], dict[str, dict[str, Any]]], counts: tuple[int, int, int],
              source: str, out: str, force: bool = False) -> None:
    """Writes a fitted corpus to the directory `out`, atomically: `write`
    writes every array and blob into the folder it is given and returns
    their sizes and checksums; the header is written here."""
    check_target(out, force)
    parent = os.path.dirname(os.path.abspath(out))
    name = os.path.basename(os.path.abspath(out))
    _remove_leftovers(parent, name)
    temporary = _make_partial(parent, name)
    try:
        files = write(temporary)
        header = {
            "format": FORMAT,
            "format_version": FORMAT_VERSION,
            "corpus": {"source": source, "documents": counts[0], "terms": counts[1],
                       "stored_entries": counts[2]},
            "attributes": list(ATTRIBUTES),
            "vectorizer": vectorizer_settings(),
            "build_info": native.build_info(),
            "versions": versions(),
            "files": {file: files[file] for file in (*ARRAYS, *BLOBS)},
        }
        _write_file(temporary, HEADER, (json.dumps(header, indent=1) + "\n").encode())
        _fsync_dir(temporary)
        if os.path.lexists(out):
            check_target(out, force)  # still a fitted corpus
            if exchange(temporary, out):  # the old corpus is now the hidden folder
                shutil.rmtree(temporary, ignore_errors=True)
            else:  # two renames: for a moment, no folder at `out`
                replaced = _make_partial(parent, name)
                os.rename(out, os.path.join(replaced, "old"))
                os.rename(temporary, out)
                shutil.rmtree(replaced, ignore_errors=True)
        else:
            os.rename(temporary, out)
        _fsync_dir(parent)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise


# ---- reading ------------------------------------------------------------------------------


@dataclass
class Fitted:
    """A fitted corpus read back: the model, the query transform and the header."""

    model: Model
    transform: Callable[[list[str]], Any]
    header: dict[str, Any]


def _damaged(path: str, what: str) -> ReportError:
    return ReportError(f"the fitted corpus at {path} is damaged: {what}; fit it again")


def _read_header(path: str) -> dict[str, Any]:
    if not os.path.isdir(path):
        raise ReportError(f"no fitted corpus at {path}"
                          + (": not a folder" if os.path.exists(path) else ""))
    file = os.path.join(path, HEADER)
    try:
        with open(file, "rb") as f:
            header = json.load(f)
    except FileNotFoundError:
        raise ReportError(f"{path} is not a fitted corpus (no {HEADER})") from None
    except OSError as err:
        raise ReportError(f"cannot read {file}: {err.strerror}") from None
    except ValueError as err:
        raise _damaged(path, f"{HEADER} is not valid JSON ({err})") from None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise ReportError(f"{path} is not a fitted corpus ({HEADER} names no {FORMAT!r})")
    version = header.get("format_version")
    if version != FORMAT_VERSION:
        raise ReportError(f"{path} holds a fitted corpus of format version {version}; this "
                          f"tfidf-native {native.__version__} reads version {FORMAT_VERSION}: "
                          "fit the corpus again")
    return header


def _check_header(path: str, header: dict[str, Any]) -> tuple[int, int, int]:
    try:
        corpus = header["corpus"]
        counts = (int(corpus["documents"]), int(corpus["terms"]), int(corpus["stored_entries"]))
        files = header["files"]
        for file in (*ARRAYS, *BLOBS):
            entry = files[file]
            int(entry["bytes"]), str(entry["sha256"])
    except (KeyError, TypeError, ValueError) as err:
        raise _damaged(path, f"{HEADER} lacks {err}") from None
    if header.get("attributes") != list(ATTRIBUTES):
        raise ReportError(f"{path} was fitted with the tie-break attributes "
                          f"{header.get('attributes')}, not {list(ATTRIBUTES)}: fit it again")
    if header.get("vectorizer") != vectorizer_settings():
        raise ReportError(f"{path} was fitted with other vectorizer settings; fit it again")
    return counts


def _verify(path: str, file: str, entry: dict[str, Any]) -> None:
    where = os.path.join(path, file)
    try:
        size = os.stat(where).st_size
        if size != entry["bytes"]:
            raise _damaged(path, f"{file} has {size} bytes, not {entry['bytes']}")
        with open(where, "rb") as f:
            digest = hashlib.file_digest(f, "sha256").hexdigest()
    except FileNotFoundError:
        raise _damaged(path, f"{file} is missing") from None
    except OSError as err:
        if is_out_of_memory(err):
            raise
        raise ReportError(f"cannot read {where}: {err.strerror}") from None
    if digest != entry["sha256"]:
        raise _damaged(path, f"{file} does not match its checksum")


def check(path: str) -> tuple[dict[str, Any], tuple[int, int, int]]:
    """The header of the fitted corpus at `path` and its counts (documents,
    terms, stored entries), after checking every file's size and checksum."""
    header = _read_header(path)
    counts = _check_header(path, header)
    for file in (*ARRAYS, *BLOBS):
        _verify(path, file, header["files"][file])
    return header, counts


def _array(path: str, file: str, counts: tuple[int, int, int]) -> np.ndarray:
    """One array of the corpus, memory-mapped, of the dtype and shape the counts give."""
    dtype, shape = ARRAYS[file]
    try:
        array: np.ndarray = np.load(os.path.join(path, file), mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError) as err:
        if is_out_of_memory(err):  # no room to map it: not a fault of the file
            raise
        raise _damaged(path, f"{file} is not a NumPy array file ({err})") from None
    if array.dtype != dtype or array.shape != shape(*counts):
        raise _damaged(path, f"{file} holds {array.dtype} {array.shape}, not "
                             f"{np.dtype(dtype)} {shape(*counts)}")
    return array


def _strings(path: str, blob: str, offsets: str, bounds: np.ndarray, start: int = 0,
             stop: int | None = None) -> list[str]:
    """Strings `start` to `stop` of a blob whose offsets (the file `offsets`)
    are `bounds`."""
    stop = bounds.size - 1 if stop is None else stop
    with open(os.path.join(path, blob), "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if bounds[0] != 0 or bounds[-1] != size or (np.diff(bounds) < 0).any():
            raise _damaged(path, f"{offsets} does not fit {blob}")
        f.seek(int(bounds[start]))
        data = f.read(int(bounds[stop] - bounds[start]))
    try:
        return _decode(data, bounds[start:stop + 1] - bounds[start])
    except UnicodeDecodeError:
        raise _damaged(path, f"{blob} is not UTF-8") from None


def load_vocabulary(path: str, counts: tuple[int, int, int]) -> tuple[list[str], np.ndarray]:
    """The sorted vocabulary and the idf of a checked fitted corpus."""
    offsets = np.asarray(_array(path, "term_offsets.npy", counts))
    terms = _strings(path, "terms.bin", "term_offsets.npy", offsets)
    idf: np.ndarray = np.array(_array(path, "idf.npy", counts))
    return terms, idf


def load_rows(path: str, start: int, stop: int, priority: Sequence[str]) -> Model:
    """Documents `start` to `stop` of a checked fitted corpus, as a model of
    their own: their rows (row offsets from 0), names and tie-break ranks
    (the whole corpus's), memory-mapped where they can be. The vocabulary is
    left out."""
    header = _read_header(path)
    counts = _check_header(path, header)
    indptr = _array(path, "indptr.npy", counts)[start:stop + 1]
    first, last = int(indptr[0]), int(indptr[-1])
    ranks = _array(path, "ranks.npy", counts)[:, start:stop]
    return Model(
        names=_strings(path, "names.bin", "name_offsets.npy",
                       np.asarray(_array(path, "name_offsets.npy", counts)), start, stop),
        indptr=np.asarray(indptr, dtype=np.int64) - first,
        indices=_array(path, "indices.npy", counts)[first:last],
        values=_array(path, "values.npy", counts)[first:last],
        n_terms=counts[1],
        ranks=np.ascontiguousarray(ranks).reshape(-1),
        id_ranks=np.array(_array(path, "id_ranks.npy", counts)[start:stop]),
        priority=priority_codes(priority),
        vocabulary={},
        idf=np.zeros(0),
    )


def load(path: str, priority: Sequence[str]) -> Fitted:
    """Reads the fitted corpus at `path`, checking every file first."""
    header, counts = check(path)
    arrays = {file: _array(path, file, counts) for file in ARRAYS}
    strings = {blob: _strings(path, blob, offsets, arrays[offsets])
               for blob, offsets in zip(BLOBS, ("term_offsets.npy", "name_offsets.npy"))}
    vocabulary = strings["terms.bin"]
    idf = np.array(arrays["idf.npy"])
    model = Model(
        names=strings["names.bin"],
        indptr=arrays["indptr.npy"],
        indices=arrays["indices.npy"],
        values=arrays["values.npy"],
        n_terms=counts[1],
        ranks=arrays["ranks.npy"].reshape(-1),
        id_ranks=arrays["id_ranks.npy"],
        priority=priority_codes(priority),
        vocabulary={term: i for i, term in enumerate(vocabulary)},
        idf=idf,
    )
    return Fitted(model, query_transform(vocabulary, idf), header)
