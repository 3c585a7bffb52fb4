"""The fitted corpus's folder: its files, their types and shapes, and where a fitted corpus
may be written (a folder of its own files alone)."""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Callable

import numpy as np

import _tfidf_native as native
from tfidf_native.corpus.attributes import ATTRIBUTES
from tfidf_native.errors import ReportError
from tfidf_native.files.regular import read_regular

FORMAT = "tfidf-native fitted corpus"
FORMAT_VERSION = 1
HEADER = "header.json"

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
    import sklearn  # type: ignore[import-untyped]  # scikit-learn publishes no types

    return {"tfidf-native": native.__version__, "numpy": np.__version__,
            "scikit-learn": sklearn.__version__, "python": sys.version.split()[0]}


def is_fitted_corpus(path: str) -> bool:
    """Whether `path` is a folder whose header names the fitted corpus format."""
    try:
        folder = open_folder(path)
        try:
            header = json.loads(read_regular(HEADER, folder))
        finally:
            os.close(folder)
    except (OSError, ValueError, RecursionError):
        return False
    return isinstance(header, dict) and header.get("format") == FORMAT


def open_folder(path: str) -> int:
    """A descriptor of the folder at `path` (OSError as `os.open` raises it)."""
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def foreign_files(path: str) -> list[str]:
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
    foreign = foreign_files(target)
    if foreign:
        listed = ", ".join(foreign[:3]) + (f" and {len(foreign) - 3} more" if len(foreign) > 3
                                           else "")
        raise ReportError(f"{out} holds a fitted corpus and other files ({listed}); --force "
                          "replaces only a folder that holds a fitted corpus alone: move them "
                          "elsewhere or choose another --out")
    return target
