"""Opening the files the commands read: regular files, never a FIFO or a device.

Opening a FIFO that no process writes waits for ever, and a device such as
/dev/urandom never ends. A path is therefore opened without blocking
(O_NONBLOCK, which changes nothing for a regular file), and what it opened is
looked at before anything is read from it.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterator

from tfidf_native.errors import ReportError

# A byte-order mark at the start of a text file is not text.
BOM = "\ufeff".encode()
# The longest line of the line-based files read (run files, judgements): a file
# without line breaks (a binary file, a device) is none of them.
LONGEST_LINE = 1 << 20


class NotRegularFile(OSError):
    """A path that names something other than a regular file (a FIFO, a device)."""

    def __init__(self, kind: str) -> None:
        super().__init__(f"{kind}, not a regular file")
        self.kind = kind


def kind_of(mode: int) -> str:
    """What a file of this mode is: "a FIFO", "a character device" ..."""
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISDIR, "a folder")):
        if test(mode):
            return name
    return "not a regular file"


def open_regular(path: str, dir_fd: int | None = None, pipes: bool = False) -> int:
    """A descriptor of the regular file at `path` (relative to the folder
    `dir_fd` when given). Anything else raises `NotRegularFile`; with
    `pipes`, a FIFO or pipe (a process substitution, say) is opened too, and
    waits for its writer as a plain open would. OSError as `os.open` raises it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            os.set_blocking(fd, True)
            return fd
        if not (pipes and stat.S_ISFIFO(mode)):
            raise NotRegularFile(kind_of(mode))
    except BaseException:
        os.close(fd)
        raise
    os.close(fd)
    # opened again to wait for a writer: opened without blocking, a FIFO
    # that has none yet reads as empty
    return os.open(path, os.O_RDONLY | os.O_CLOEXEC, dir_fd=dir_fd)


def read_regular(path: str, dir_fd: int | None = None, pipes: bool = False) -> bytes:
    """The whole content of the file `open_regular` opens."""
    with open(open_regular(path, dir_fd, pipes), "rb") as f:
        return f.read()


def numbered_lines(path: str, one_line_is: str, regular: bool = False
                   ) -> Iterator[tuple[int, bytes]]:
    """The lines of a file, numbered from 1, without a byte-order mark. A line over
    LONGEST_LINE ends the reading with an error naming FILE:LINE and saying what a line of
    such a file is (`one_line_is`). With `regular`, only a regular file or a pipe is read
    (a device is refused)."""
    try:
        with open(open_regular(path, pipes=True) if regular else path, "rb") as f:
            for number, data in enumerate(iter(lambda: f.readline(LONGEST_LINE + 1), b""),
                                          start=1):
                if len(data) > LONGEST_LINE:
                    raise ReportError(f"{path}:{number}: a line longer than {LONGEST_LINE} "
                                      f"bytes; {one_line_is}")
                yield number, data.removeprefix(BOM) if number == 1 else data
    except NotRegularFile as err:
        raise ReportError(f"cannot read {path}: {err}") from None
    except OSError as err:
        raise ReportError(f"cannot read {path}: {err.strerror}") from None
