"""Files the command line writes: whole or not at all, never over an input.

Every output goes to a temporary file beside its target and is renamed over it
only once complete and flushed to the disk, so a failure, an interrupt or a
full disk leaves the previous file as it was, and two runs writing the same
path leave one complete file (the last to finish).
"""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from typing import IO

from tfidf_native.errors import ReportError


def fsync_folder(path: str) -> None:
    """Makes a rename inside ``path`` durable (a no-op where folders cannot be opened)."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_text(path: str) -> Iterator[IO[str]]:
    """A UTF-8 text file that replaces ``path`` when the block ends without an
    exception, and is removed otherwise."""
    with _replacing(path) as fd, os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
        yield f
        f.flush()
        os.fsync(f.fileno())


@contextlib.contextmanager
def atomic_binary(path: str) -> Iterator[IO[bytes]]:
    """As :func:`atomic_text`, for bytes."""
    with _replacing(path) as fd, os.fdopen(fd, "wb") as f:
        yield f
        f.flush()
        os.fsync(f.fileno())


@contextlib.contextmanager
def _replacing(path: str) -> Iterator[int]:
    """A descriptor of a new temporary file beside ``path``, renamed over it
    once the block has written, flushed and closed it."""
    target = os.path.realpath(path)  # a symlink keeps pointing at the new file
    folder = os.path.dirname(target)
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(target)}.",
                                         suffix=".partial")
    except OSError as err:
        raise ReportError(f"cannot write {path}: {err.strerror}") from None
    try:
        os.fchmod(fd, _kept_mode(target))
    except OSError:
        pass  # the file stays private to its owner
    try:
        yield fd
        os.replace(temporary, target)
    except OSError as err:
        _remove(temporary)
        raise ReportError(f"cannot write {path}: {err.strerror or err}") from None
    except BaseException:
        _remove(temporary)
        raise
    fsync_folder(folder)


def _kept_mode(target: str) -> int:
    """The mode of the file being replaced, or that of a new file under the umask."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _identity(path: str) -> tuple[str, tuple[int, int] | None]:
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except OSError:
        return real, None
    return real, (st.st_dev, st.st_ino)


def check_outputs(outputs: Mapping[str, str], inputs: Sequence[str] = ()) -> None:
    """Refuses, before any work, an output that cannot be written, that is one
    of the run's inputs, or that is also another of its outputs.

    ``outputs`` maps an option (``--json``) to its path; ``inputs`` are the
    paths the run reads (files or folders: an output inside an input folder
    is allowed, the folder itself is not)."""
    seen: dict[str, str] = {}
    seen_ids: dict[tuple[int, int], str] = {}
    input_ids = {_identity(p) for p in inputs}
    input_reals = {real for real, _ in input_ids}
    input_inodes = {ident for _, ident in input_ids if ident is not None}
    for option, path in outputs.items():
        check_writable(path)
        real, ident = _identity(path)
        if real in input_reals or (ident is not None and ident in input_inodes):
            raise ReportError(f"{option} {path} is one of the run's inputs; "
                              "choose another output file")
        other = seen.get(real) or (seen_ids.get(ident) if ident is not None else None)
        if other is not None:
            raise ReportError(f"{option} {path} is also the file of {other}; "
                              "give each output its own file")
        seen[real] = option
        if ident is not None:
            seen_ids[ident] = option


def check_writable(path: str) -> None:
    """Refuses an output file that cannot be created or replaced."""
    if not path or path.endswith(os.sep) or os.path.isdir(path):
        raise ReportError(f"cannot write {path!r}: not a file name")
    if os.path.islink(path) and not os.path.exists(path):
        raise ReportError(f"cannot write {path}: it is a symlink to {os.readlink(path)}, "
                          "which does not exist")
    real = os.path.realpath(path)
    folder = os.path.dirname(real)
    if not os.path.isdir(folder):
        raise ReportError(f"cannot write {path}: no folder {os.path.dirname(path) or '.'}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ReportError(f"cannot write {path}: the folder is not writable")
    if os.path.exists(real):
        if not os.path.isfile(real):
            raise ReportError(f"cannot write {path}: not a regular file")
        if not os.access(real, os.W_OK):
            raise ReportError(f"cannot write {path}: the file is read-only")
