"""Checks made before any work: an output that cannot be written, or that is one of the run's
inputs or another of its outputs, is refused at once."""

from __future__ import annotations

import os
import stat
import tempfile
from collections.abc import Iterable, Mapping

from tfidf_native.errors import ReportError
from tfidf_native.files.atomic import PARTIAL_SUFFIX, remove_quietly


def _identity(path: str) -> tuple[str, tuple[int, int] | None]:
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except OSError:
        return real, None
    return real, (st.st_dev, st.st_ino)


def folder_files(path: str) -> list[str]:
    """The files directly inside a folder (a fitted corpus, say): all of
    them are inputs of a run that reads the folder."""
    try:
        with os.scandir(path) as entries:
            return [entry.path for entry in entries if not entry.is_dir()]
    except OSError:
        return []


def check_outputs(outputs: Mapping[str, str], inputs: Iterable[str] = ()) -> None:
    """Refuses, before any work, an output that cannot be written, that is one
    of the run's inputs (by another path, through a symlink or as a hard link
    too), or that is also another of its outputs.

    ``outputs`` maps an option (``--json``) to its path; ``inputs`` are the
    paths the run reads: files, and folders with the files read in them (an
    output beside those files in such a folder is allowed, the folder itself
    and the files are not). The inputs are looked at only when an output
    exists already: a path that does not exist yet cannot be an input."""
    seen: dict[str, str] = {}
    seen_ids: dict[tuple[int, int], str] = {}
    for option, path in outputs.items():
        check_writable(path)
        real, ident = _identity(path)
        other = seen.get(real) or (seen_ids.get(ident) if ident is not None else None)
        if other is not None:
            raise ReportError(f"{option} {path} is also the file of {other}; "
                              "give each output its own file")
        seen[real] = option
        if ident is not None:
            seen_ids[ident] = option
    if not seen_ids:
        return
    for input_path in inputs:
        real, ident = _identity(input_path)
        clash = seen_ids.get(ident) if ident is not None else None
        if clash is None:
            continue
        output = outputs[clash]
        raise ReportError(f"{clash} {output} is one of the run's inputs"
                          + ("" if real == os.path.realpath(output) else f" ({input_path})")
                          + "; choose another output file")


def check_writable(path: str) -> None:
    """Refuses an output file that cannot be created or replaced: not a file
    name, a symlink to nothing, no such folder, a folder where no file can be
    created, something other than a regular file, or a read-only file (one
    without write permission for this user, or, for the superuser, for anyone)."""
    if not path or path.endswith(os.sep) or os.path.isdir(path):
        raise ReportError(f"cannot write {path!r}: not a file name")
    if os.path.islink(path) and not os.path.exists(path):
        raise ReportError(f"cannot write {path}: it is a symlink to {os.readlink(path)}, "
                          "which does not exist")
    real = os.path.realpath(path)
    folder = os.path.dirname(real)
    if not os.path.isdir(folder):
        raise ReportError(f"cannot write {path}: no folder {os.path.dirname(path) or '.'}")
    try:
        st = os.stat(real)
    except FileNotFoundError:
        st = None
    except OSError as err:
        raise ReportError(f"cannot write {path}: {err.strerror}") from None
    if st is not None:
        if not stat.S_ISREG(st.st_mode):
            raise ReportError(f"cannot write {path}: not a regular file")
        if not os.access(real, os.W_OK) or not st.st_mode & 0o222:
            raise ReportError(f"cannot write {path}: the file is read-only")
    # The one sure test: make (and remove) a file where the output will be made.
    try:
        fd, trial = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(real)}.check-",
                                     suffix=PARTIAL_SUFFIX)
    except OSError as err:
        raise ReportError(f"cannot write {path}: no file can be made in its folder "
                          f"({err.strerror})") from None
    os.close(fd)
    remove_quietly(trial)
