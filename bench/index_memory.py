"""Peak resident memory of scoring one query on a large NativeIndex.

    python bench/index_memory.py [--docs N] [--entries-per-doc K]

Runs one fresh process per (policy, traversal, query) row: it builds a Zipf
corpus and its index, then scores one query once. Each row prints the
process's peak resident memory (ru_maxrss) and, where Linux allows resetting
the high-water mark, how far the score call itself raised resident memory
above what the process held just before it (the call's own peak, result array
included).
"""

from __future__ import annotations

import argparse
import pathlib
import resource
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

MiB = 1024 * 1024


def status_kib(field: str) -> int | None:
    try:
        for line in pathlib.Path("/proc/self/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def release_free_heap() -> None:
    """Returns freed heap pages to the system (glibc), so that resident memory
    before the call counts live data only and the call's allocations show."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_high_water_mark() -> bool:
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def child(n_docs: int, per_doc: int, policy: int, algorithm: int, q_terms: int) -> None:
    import gc

    import numpy as np

    import _tfidf_native as native
    from bench_index import zipf_corpus

    n_terms = max(n_docs // 2, 1000)
    indptr, indices, values, idf = zipf_corpus(n_docs, n_docs * per_doc, n_terms)
    index = native.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)
    df = np.bincount(indices, minlength=n_terms)
    q = np.sort(np.argsort(-df)[4:4 + q_terms]).astype(np.int32)
    qv = idf[q]
    del indptr, indices, values, df
    gc.collect()
    release_free_heap()

    resident = status_kib("VmRSS")
    can_reset = reset_high_water_mark()
    scores = index.score(q, qv, algorithm)
    peak = status_kib("VmHWM") if can_reset else None
    maxrss_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    call = f"{(peak - resident) / 1024:.1f}" if peak is not None and resident is not None else "n/a"
    print(f"{maxrss_kib / 1024:.1f} {call} {len(scores)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=500_000)
    parser.add_argument("--entries-per-doc", type=int, default=20)
    parser.add_argument("--child", nargs=3, type=int, metavar=("POLICY", "ALGORITHM", "TERMS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.docs, args.entries_per_doc, *args.child)
        return 0

    import _tfidf_native as native

    names = {code: name for name, code in native.REDUCTION.items()}
    rows = [(policy, 0, 8) for policy in (0, 1, 2, 3)] + [(0, 0, 300), (2, 0, 300), (2, 1, 8)]
    print(f"{args.docs} documents, about {args.entries_per_doc} entries each; "
          f"one fresh process per row")
    print("| policy | traversal | query terms | ru_maxrss (MiB) | rise during score (MiB) |")
    print("|---|---|---|---|---|")
    for policy, algorithm, terms in rows:
        out = subprocess.run(
            [sys.executable, __file__, "--docs", str(args.docs), "--entries-per-doc",
             str(args.entries_per_doc), "--child", str(policy), str(algorithm), str(terms)],
            check=True, capture_output=True, text=True).stdout.split()
        traversal = ("taat", "daat")[algorithm]
        print(f"| {names[policy]} | {traversal} | {terms} | {out[0]} | {out[1]} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
