"""Benchmark command: every hot operation of _tfidf_native beside its peer.

    python bench/run.py [--quick] [--only SUBSTRING] [--repeats N]

Workloads come from the bench_*.py modules in this folder; each defines
``workloads(quick) -> list[Workload]``. A module that defines ``OPT_IN``
(bench_scale.py: "msmarco") runs only when --only contains that word. The table prints the peer's and the
module's best time per call (or, for a command, its wall time or memory peak),
their ratio, the goal and whether it is met.

A full run (no --quick, no --only) also writes the table, with the date, the
machine and the load average, into docs/benchmarks.md between its two
bench:table markers (bench/docs_table.py); --docs FILE writes it into FILE
instead, whatever the run, and --no-docs into no file.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import docs_table  # noqa: E402
from common import measure_pair  # noqa: E402


def format_bytes(size: float) -> str:
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.3g} {unit}"
    return f"{size:.0f} B"


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller data, fewer repeats")
    parser.add_argument("--only", default="", help="run the workloads whose name contains this")
    parser.add_argument("--repeats", type=int, default=None, help="timings per side")
    parser.add_argument("--docs", type=pathlib.Path, default=None, metavar="FILE",
                        help="write the table between the bench:table markers of FILE "
                             "(default: docs/benchmarks.md after a full run)")
    parser.add_argument("--no-docs", action="store_true", help="write the table into no file")
    args = parser.parse_args(argv)
    docs = args.docs
    if docs is None and not (args.quick or args.only):
        docs = docs_table.DOCS
    if args.no_docs:
        docs = None
    if docs is not None:
        # (a file without the markers fails now, not after the run)
        docs_table.replace_block(docs.read_text(encoding="utf-8"), "")
    load_start = docs_table.load_average()
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")

    repeats = args.repeats or (3 if args.quick else 7)
    budget = 0.05 if args.quick else 0.2
    import _tfidf_native as native

    print(f"_tfidf_native {native.__version__} on {platform.machine()}, "
          f"Python {platform.python_version()}, {platform.processor() or platform.system()}")
    header = ("workload", "peer", "peer cost", "module cost", "ratio", "goal", "met")
    rows = []
    missed = 0
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        opt_in = getattr(module, "OPT_IN", None)
        if opt_in is not None and opt_in not in args.only:
            continue  # (a long workload, run only when --only names it)
        for w in module.workloads(args.quick):
            if args.only and args.only not in w.name:
                continue
            goal = "" if w.goal is None else f"<= {w.goal:g}"
            if w.pending is not None:
                rows.append((w.name, w.peer, "", "", "", goal, f"pending: {w.pending}"))
                print("  " + " | ".join(rows[-1]), file=sys.stderr, flush=True)
                continue
            if w.measure is not None:
                peer_t, module_t = w.measure(repeats)
            else:
                assert w.peer_fn is not None and w.module_fn is not None
                peer_t, module_t = measure_pair(w.peer_fn, w.module_fn, repeats, budget)
            ratio = module_t / peer_t
            met = "" if w.goal is None else ("yes" if ratio <= w.goal else "NO")
            missed += met == "NO"
            show = {"B": format_bytes, "s": format_time}.get(w.unit, "{:g}".format)
            rows.append((w.name, w.peer, show(peer_t), show(module_t),
                         f"{ratio:.3f}", goal, met))
            print("  " + " | ".join(rows[-1]), file=sys.stderr, flush=True)

    table = docs_table.table_lines(header, rows)
    closing = (f"{len(rows) - missed} of {len(rows)} workloads within their goal" if rows else
               "no workload selected")
    print("\n".join(table))
    print(closing)
    if docs is not None and rows:
        measured = docs_table.measured_line(
            when, docs_table.machine_line(native.build_info()), load_start,
            docs_table.load_average(), sys.argv[1:] if argv is None else argv)
        docs_table.write_block(docs, docs_table.block(table, measured, closing))
        print(f"table written to {docs}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
