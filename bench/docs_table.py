"""The benchmark table as Markdown, and its block in docs/benchmarks.md.

`./run bench` prints the table; a full run also writes it, with the date,
the machine and the load, between the two marker lines of
docs/benchmarks.md, replacing the block there and nothing else.
"""

from __future__ import annotations

import os
import pathlib
import shlex
from collections.abc import Sequence

START = "<!-- bench:table:start -->"
END = "<!-- bench:table:end -->"
DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs" / "benchmarks.md"


def table_lines(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    """A Markdown table whose columns are padded to one width, so that it
    reads as a table in a terminal too."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
              for r in rows]
    return lines


def block(table: Sequence[str], measured: str, closing: str) -> str:
    """The text between the markers: how it was measured, the table, and the
    closing count."""
    return "\n".join([
        "<!-- Written by ./run bench (bench/run.py): a full run replaces the lines "
        "between the two bench:table markers. -->",
        measured, "", *table, "", closing])


def replace_block(text: str, new_block: str) -> str:
    """`text` with the lines between its START and END markers replaced by
    `new_block`; every byte outside them is kept."""
    lines = text.split("\n")
    starts = [i for i, line in enumerate(lines) if line.strip() == START]
    ends = [i for i, line in enumerate(lines) if line.strip() == END]
    if len(starts) != 1 or len(ends) != 1:
        raise ValueError(f"expected one {START} line and one {END} line, found "
                         f"{len(starts)} and {len(ends)}")
    if ends[0] < starts[0]:
        raise ValueError(f"{END} comes before {START}")
    return "\n".join([*lines[:starts[0] + 1], new_block, *lines[ends[0]:]])


def write_block(path: pathlib.Path, new_block: str) -> None:
    """Replaces the block in the file at `path`, whole or not at all (the file keeps its
    mode)."""
    from tfidf_native.files.atomic import atomic_text

    text = replace_block(path.read_text(encoding="utf-8"), new_block)
    with atomic_text(str(path)) as f:
        f.write(text)


def machine_line(build_info: dict[str, object]) -> str:
    """The build and the machine a table was measured with."""
    import platform

    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            model = next((line.split(":", 1)[1].strip() for line in f
                          if line.startswith("model name")), "")
    except OSError:
        pass
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return (f"_tfidf_native {build_info.get('version')} (build {build_info.get('git_sha')}, "
            f"{build_info.get('compiler_id')} {build_info.get('compiler_ver')}, "
            f"{build_info.get('build_type')}) on {model or platform.processor() or 'an unknown processor'}, "
            f"{platform.machine()}, {cpus} processor(s), {platform.system()}, "
            f"Python {platform.python_version()}")


def load_average() -> float | None:
    try:
        return os.getloadavg()[0]
    except OSError:
        return None


def measured_line(when: str, machine: str, load_start: float | None,
                  load_end: float | None, arguments: Sequence[str]) -> str:
    def shown(load: float | None) -> str:
        return "unknown" if load is None else f"{load:.2f}"

    command = " ".join(["./run bench", *map(shlex.quote, arguments)])
    return (f"Measured {when} by `{command}`: {machine}; load average "
            f"{shown(load_start)} at the start, {shown(load_end)} at the end.")
