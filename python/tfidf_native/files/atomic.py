"""What the commands write: whole or not at all.

Every output, a file or a folder of files (a fitted corpus), is written under a temporary name
beside its target, ``.NAME.PID-RANDOM.partial``, flushed to the disk, and renamed over the
target only once complete, so a failure, an interrupt or a full disk leaves the previous
output as it was, and two runs writing the same path leave one complete output (the last to
finish). A run killed outright (SIGKILL, the out-of-memory killer) cannot remove its
temporary output, and the next write to the same target removes those of processes that are
gone (`remove_leftovers`). From a temporary folder, only the files its writer names as its
own are ever removed.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import os
import re
import secrets
import stat
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any

from tfidf_native.errors import ReportError, note

PARTIAL_SUFFIX = ".partial"
# What follows ".NAME." in a temporary output's name: PID-RANDOM.partial (or, for a folder of
# an earlier version, partial-PID-RANDOM).
_LEFTOVER = re.compile(r"(?:(\d+)-[A-Za-z0-9_]+\.partial|partial-(\d+)-[0-9a-f]+)")


def fsync_folder(path: str, strict: bool = False) -> None:
    """Makes what was written or renamed inside ``path`` durable; a folder that cannot be
    opened or flushed is passed over, unless `strict`."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        if strict:
            raise
        return
    try:
        os.fsync(fd)
    except OSError:
        if strict:
            raise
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
        remove_leftovers(folder, name)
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


def remove_leftovers(folder: str, name: str,
                     remove: Callable[[str], None] = remove_quietly) -> None:
    """Removes the temporary outputs of earlier writes to ``name`` in ``folder`` whose process
    is gone (killed before it could clean up), each with `remove`."""
    prefix = f".{name}."
    try:
        with os.scandir(folder) as entries:
            stale = [entry.path for entry in entries if entry.name.startswith(prefix)
                     and (found := _LEFTOVER.fullmatch(entry.name, len(prefix))) is not None
                     and not process_alive(int(found.group(1) or found.group(2)))]
    except OSError:
        return
    for path in stale:
        remove(path)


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


class AtomicFolder:
    """A folder written under a temporary name beside ``target``, with the permissions the
    umask gives (a temporary directory's would be the owner's only). `commit` puts it in
    place of ``target``: swapped with the folder there in one step where the system can (so
    that ``target`` is never missing), in two renames otherwise, and the folder it replaced
    removed. `discard` removes it. Only the files named in ``owned`` (and an ``old`` folder
    of them, where a replaced folder was moved) are ever removed from such a folder; whatever
    else is found there is kept, with a note."""

    def __init__(self, target: str, owned: Sequence[str]) -> None:
        self.target, self.owned = target, tuple(owned)
        self.parent, self.name = os.path.split(target)
        remove_leftovers(self.parent, self.name, self._remove)
        self.path = self._make()
        self.done = False

    def _make(self) -> str:
        while True:
            path = os.path.join(self.parent, f".{self.name}.{os.getpid()}-"
                                             f"{secrets.token_hex(4)}{PARTIAL_SUFFIX}")
            try:
                os.mkdir(path)
                return path
            except FileExistsError:
                continue

    def commit(self, before_replacing: Callable[[], object] = lambda: None) -> None:
        """Flushes the folder to the disk and puts it in place; `before_replacing` runs
        just before a folder at the target is replaced (to check it may still be)."""
        fsync_folder(self.path, strict=True)
        if os.path.lexists(self.target):
            before_replacing()
            if exchange(self.path, self.target):  # the replaced folder is now the temporary
                self._remove(self.path)
            else:
                replaced = self._make()
                os.rename(self.target, os.path.join(replaced, "old"))
                os.rename(self.path, self.target)
                self._remove(replaced)
        else:
            os.rename(self.path, self.target)
        self.done = True
        fsync_folder(self.parent)

    def discard(self) -> None:
        if not self.done:
            self.done = True
            self._remove(self.path)

    def _remove(self, folder: str) -> None:
        old = os.path.join(folder, "old")
        if os.path.isdir(old) and not os.path.islink(old):
            self._remove(old)
        for name in self.owned:
            remove_quietly(os.path.join(folder, name))
        try:
            os.rmdir(folder)
        except FileNotFoundError:
            pass
        except OSError:
            note(f"kept {folder}: it holds files that are not its writer's")

    def __enter__(self) -> AtomicFolder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()  # a no-op once committed
