"""Progress bars on a terminal's standard error, drawn with rich; nothing anywhere else (a
pipe, a file, captured output)."""

from __future__ import annotations

import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Protocol, TextIO

if TYPE_CHECKING:  # (rich is imported only where a bar is drawn)
    import rich.progress

# Redraws of a bar at most this often; each advance would be too many.
REFRESH_INTERVAL = 0.1


class ProgressBar(Protocol):
    def advance(self, n: int = 1) -> None: ...


class _Silent:
    def advance(self, n: int = 1) -> None:
        pass


class _RichBar:
    """A rich bar redrawn by the caller's own advances, never by a refresh thread: worker
    processes are forked while a bar is shown, and a process that forks must not be running
    other threads."""

    def __init__(self, progress: rich.progress.Progress, task: rich.progress.TaskID) -> None:
        self.progress, self.task = progress, task
        self.last_refresh = 0.0

    def advance(self, n: int = 1) -> None:
        self.progress.advance(self.task, n)
        now = time.monotonic()
        if now - self.last_refresh >= REFRESH_INTERVAL:
            self.progress.refresh()
            self.last_refresh = now


def is_terminal(stream: TextIO | None = None) -> bool:
    """Whether `stream` (standard error by default) is a terminal."""
    try:
        return (sys.stderr if stream is None else stream).isatty()
    except (AttributeError, ValueError):  # no such method, or closed
        return False


@contextmanager
def progress_bar(total: int, label: str, unit: str, enabled: bool = True,
                 stream: TextIO | None = None) -> Iterator[ProgressBar]:
    """A bar of `total` steps on standard error (or `stream`), labelled `label`, counting in
    `unit`; silent when disabled or when the stream is not a terminal."""
    out = sys.stderr if stream is None else stream
    if not enabled or total <= 0 or not is_terminal(out):
        yield _Silent()
        return
    import rich.console
    import rich.progress

    columns = (rich.progress.TextColumn("{task.description}"), rich.progress.BarColumn(),
               rich.progress.MofNCompleteColumn(), rich.progress.TextColumn(unit),
               rich.progress.TimeElapsedColumn(), rich.progress.TimeRemainingColumn())
    # What is printed meanwhile to the same terminal goes above the bar (never into a
    # redirected standard output).
    progress = rich.progress.Progress(
        *columns, console=rich.console.Console(file=out), auto_refresh=False,
        redirect_stdout=is_terminal(sys.stdout), redirect_stderr=False)
    with progress:
        bar = _RichBar(progress, progress.add_task(label, total=total))
        yield bar
        progress.refresh()
