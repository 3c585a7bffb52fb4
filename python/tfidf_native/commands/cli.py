"""Command line: ``python -m tfidf_native report|fit|html|compare|diff [options]``
(also ``tfidf-native``)."""

from __future__ import annotations

import argparse
import os
import sys

from tfidf_native import errors
from tfidf_native.commands import compare, diff, fit, html, report
from tfidf_native.errors import ReportError, shown
from tfidf_native.pool import WorkerError


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tfidf-native",
        description="Bit-reproducible TF-IDF evaluation with the _tfidf_native module.")
    commands = parser.add_subparsers(dest="command", required=True)
    for command in (report, fit, html, compare, diff):
        command.add_parser(commands)
    return parser


def silence_stdout() -> None:
    """Points standard output at the null device, so that the flush at exit
    cannot fail a second time."""
    try:
        sys.stdout.flush()
    except OSError:
        pass
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
    except (OSError, ValueError):
        pass  # not a real file (captured output, say)


def main(argv: list[str] | None = None) -> int:
    # Names from the file system may hold bytes that are not text: they are
    # shown escaped rather than stopping the report.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    args = build_parser().parse_args(argv)
    errors.step("starting")
    try:
        return int(args.run(args))
    except (ReportError, WorkerError) as err:
        print(f"error: {shown(str(err))}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader went away (report | head)
        silence_stdout()
        return 141
    except Exception as err:
        # Out of memory, in whatever form it came (a MemoryError from the
        # module's bad_alloc or from Python, a shared object that could not
        # be mapped, a thread without room for its stack, a worker's
        # result): a message saying where, never a traceback.
        if errors.is_out_of_memory(err):
            print(f"error: {errors.out_of_memory_message()}", file=sys.stderr)
            return 1
        if not isinstance(err, OSError):
            raise
        # the output could not be written (a full disk, say)
        silence_stdout()
        where = f" ({shown(str(err.filename))})" if err.filename else ""
        print(f"error: {err.strerror or err}{where}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
