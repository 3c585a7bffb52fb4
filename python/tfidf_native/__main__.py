"""Command line of the companion package: ``python -m tfidf_native report``."""

from __future__ import annotations

import sys

import numpy as np

import _tfidf_native as native


def report(argv: list[str]) -> int:
    rng = np.random.default_rng(7)
    sample = rng.standard_normal(1000) * 10.0 ** rng.integers(-8, 9, 1000)
    print("reduce_sum of 1000 values spread over 16 decades:")
    for name, code in native.REDUCTION.items():
        print(f"  {name:<9} {native.reduce_sum(sample, code)!r}")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if not args or args[0] != "report":
        print("usage: python -m tfidf_native report", file=sys.stderr)
        return 2
    return report(args[1:])


if __name__ == "__main__":
    sys.exit(main())
