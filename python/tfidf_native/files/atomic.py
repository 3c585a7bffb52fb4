"""Files the command line writes: whole or not at all, never over an input.

Every output goes to a temporary file beside its target and is renamed over it
only once complete and flushed to the disk, so a failure, an interrupt or a
full disk leaves the previous file as it was, and two runs writing the same
path leave one complete file (the last to finish). The temporary file is
named ``.NAME.PID-RANDOM.partial``; a run killed outright (SIGKILL, the
out-of-memory killer) cannot remove it, and the next write to the same target
removes those of processes that are gone.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import os
import re
import stat
import tempfile
from collections.abc import Iterator
from typing import IO, Any

from tfidf_native.errors import ReportError

PARTIAL_SUFFIX = ".partial"
_LEFTOVER = re.compile(r"(\d+)-[A-Za-z0-9_]+" + re.escape(PARTIAL_SUFFIX))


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


def _cannot_write(path: str, err: OSError) -> ReportError:
    return ReportError(f"cannot write {path}: {err.strerror or err}; "
                       "any previous file of that name is left as it was")


class AtomicFile:
    """A file written under a temporary name beside ``path``: `commit`
    renames it over ``path``, `discard` removes it. Only the file's own
    operations are reported as write errors (`ReportError` naming the path);
    whatever the caller does between them is none of its business, so a file
    kept open across a long computation does not take the computation's
    errors for its own."""

    def __init__(self, path: str, binary: bool = False) -> None:
        self.path = path
        self.target = os.path.realpath(path)  # a symlink keeps pointing at the new file
        folder, name = os.path.split(self.target)
        _remove_leftovers(folder, name)
        try:
            fd, self.temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.{os.getpid()}-",
                                                  suffix=PARTIAL_SUFFIX)
        except OSError as err:
            raise _cannot_write(path, err) from None
        self.done = False
        try:
            try:
                os.fchmod(fd, _kept_mode(self.target))
            except OSError:
                pass  # the file stays private to its owner
            self.file: IO[Any] = (os.fdopen(fd, "wb") if binary else
                                  os.fdopen(fd, "w", encoding="utf-8", newline="\n"))
        except BaseException:
            os.close(fd)
            remove_quietly(self.temporary)
            raise

    def write(self, data: Any) -> None:
        try:
            self.file.write(data)
        except OSError as err:
            self.discard()
            raise _cannot_write(self.path, err) from None

    def commit(self) -> None:
        """Flushes the file to the disk and renames it over the target."""
        try:
            self.file.flush()
            os.fsync(self.file.fileno())
            self.file.close()
            os.replace(self.temporary, self.target)
        except OSError as err:
            self.discard()
            raise _cannot_write(self.path, err) from None
        self.done = True
        fsync_folder(os.path.dirname(self.target))

    def discard(self) -> None:
        """Removes the temporary file; the target stays as it was."""
        if self.done:
            return
        self.done = True
        try:
            self.file.close()
        except OSError:
            pass
        remove_quietly(self.temporary)

    def __enter__(self) -> AtomicFile:
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        self.discard()  # a no-op once committed


@contextlib.contextmanager
def _atomic(path: str, binary: bool) -> Iterator[IO[Any]]:
    with AtomicFile(path, binary) as out:
        try:
            yield out.file
        except OSError as err:  # the block only writes: its failures are the file's
            raise _cannot_write(path, err) from None
        out.commit()


def atomic_text(path: str) -> contextlib.AbstractContextManager[IO[str]]:
    """A UTF-8 text file that replaces ``path`` when the block ends without an
    exception, and is removed otherwise."""
    return _atomic(path, binary=False)


def atomic_binary(path: str) -> contextlib.AbstractContextManager[IO[bytes]]:
    """As :func:`atomic_text`, for bytes."""
    return _atomic(path, binary=True)


def _kept_mode(target: str) -> int:
    """The mode of the file being replaced, or that of a new file under the umask."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def remove_quietly(path: str) -> None:
    """Removes a file, if it is there; a failure leaves it."""
    try:
        os.unlink(path)
    except OSError:
        pass


def process_alive(pid: int) -> bool:
    """Whether process `pid` still runs (a leftover of it is then not stale)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_leftovers(folder: str, name: str) -> None:
    """Removes the temporary files of earlier writes to ``name`` whose
    process is gone (killed before it could clean up)."""
    prefix = f".{name}."
    try:
        with os.scandir(folder) as entries:
            stale = [entry.path for entry in entries if entry.name.startswith(prefix)
                     and (found := _LEFTOVER.fullmatch(entry.name, len(prefix))) is not None
                     and not process_alive(int(found.group(1)))]
    except OSError:
        return
    for path in stale:
        remove_quietly(path)


# ---- replacing a folder -----------------------------------------------------------------

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _renameat2() -> Any:
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        return libc.renameat2
    except (OSError, AttributeError, TypeError):
        return None


def exchange(a: str, b: str) -> bool:
    """Swaps two existing paths in one step (Linux's RENAME_EXCHANGE), so that
    neither name is ever missing; False where the system cannot, and the
    caller must rename in two steps."""
    call = _renameat2()
    if call is None:
        return False
    if call(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EPERM):
        return False  # an old kernel or a file system without it
    raise OSError(code, os.strerror(code), a)
