"""Benchmark command: every hot operation of _tfidf_native beside its peer.

    python bench/run.py [--quick] [--only SUBSTRING] [--repeats N]

Workloads come from the bench_*.py modules in this folder; each defines
``workloads(quick) -> list[Workload]``. A module that defines ``OPT_IN``
(bench_scale.py: "msmarco") runs only when --only contains that word. The table prints the peer's and the
module's best time per call (or, for a command, its wall time or memory peak),
their ratio, the goal and whether it is met.
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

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
    args = parser.parse_args(argv)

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

    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    print(f"{len(rows) - missed} of {len(rows)} workloads within their goal" if rows else
          "no workload selected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
