"""The error the command line reports as a message, without a traceback, and
the out-of-memory failures it reports as one, whatever form they take."""

from __future__ import annotations

import errno
import sys


class ReportError(Exception):
    """A problem with the user's input, reported without a traceback."""


def shown(text: str) -> str:
    """Text as it may reach a terminal: every character that is not
    printable (control characters and the escape sequences they start, line
    breaks, format characters such as direction overrides, lone surrogates
    from file names) is written as its Python escape: \\x1b, \\n, \\u202e."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def note(text: str) -> None:
    """A note on standard error: something the user may want to know, not an error."""
    print(f"note: {shown(text)}", file=sys.stderr)


# ---- out of memory ----------------------------------------------------------------------

# What the command is doing, for the message of a failure to allocate: set by
# `step` as the command moves on.
_step = "starting"

# Per step, what may help; a step not listed gets the general hint.
HINTS = {
    "reading the corpus": "a smaller corpus, shorter JSONL lines or fewer --jobs",
    "fitting the corpus": "a smaller corpus or fewer --jobs (each worker holds a few chunks)",
    "reading the fitted corpus": "a smaller corpus",
    "building the indexes": "a smaller corpus (the four indexes hold the fitted matrix "
                            "four times over), or the corpus sharded over a Dask cluster "
                            "(--scheduler)",
    "evaluating the queries": "fewer --jobs or a smaller --k",
    "writing the manifest": "a smaller --k",
    "reading the run files": "smaller run files (compare holds every line of both)",
}
GENERAL_HINT = "a smaller corpus or fewer --jobs"


def step(what: str) -> None:
    """Records what the command does from now on (``fitting the corpus``)."""
    global _step
    _step = what


def current_step() -> str:
    return _step


def out_of_memory_message() -> str:
    hint = HINTS.get(_step, GENERAL_HINT)
    return f"out of memory while {_step}; try {hint}"


# Texts by which an allocation failure shows itself in other exceptions: a
# shared object that cannot be mapped on import, a thread without room for
# its stack, an exception's text coming back from a worker process.
_MEMORY_TEXTS = ("failed to map segment", "cannot allocate memory", "can't start new thread",
                 "std::bad_alloc", "MemoryError")


def is_out_of_memory(err: BaseException) -> bool:
    """Whether an exception, or one it was raised from or during, is a failure
    to allocate memory."""
    seen: set[int] = set()
    current: BaseException | None = err
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        if isinstance(current, MemoryError):
            return True
        if isinstance(current, OSError) and current.errno == errno.ENOMEM:
            return True
        if (isinstance(current, (ImportError, OSError, RuntimeError))
                or type(current).__name__ == "_RemoteTraceback"):
            text = str(current)
            if any(t in text for t in _MEMORY_TEXTS):
                return True
        current = current.__cause__ or current.__context__
    return False
