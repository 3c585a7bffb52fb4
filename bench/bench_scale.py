"""The commands at the size of MS MARCO's passage corpus (opt-in: `--only msmarco`).

On the generated corpus of corpus_gen.py's msmarco shape (8,841,823 passages;
with --quick its first size, 1,000,000), cached under bench/.cache with its
fit, each command is run once as a user would run it, its processes' PSS
sampled from /proc:

- `fit --jobs 2`: wall time and peak memory (the sum of PSS over its
  processes), against 6 minutes and 8 GB;
- `report --fitted --jobs 2` with the 100 queries: wall time and peak memory,
  against 4 minutes and 16 GB, and its peak against what the report should
  need: 40 bytes per stored entry and 150 per document (at the --quick size,
  a goal of 1.0);
- the same report with `--scheduler local:2`: wall time beside the report's,
  the peak PSS of its largest process against 0.6 of the report's peak, and
  `tfidf-native diff` of the two manifests, which must find the same figures.

The machine's load average is printed with each figure: on a shared machine
a wall time means little without it.
"""

from __future__ import annotations

import functools
import os
import subprocess
import sys
import tempfile
from typing import Any

from common import SampledRun, Workload, sampled_run
from corpus_gen import MSMARCO, generate

SEED = 1
OPT_IN = "msmarco"  # the workloads run only when --only names them
GB = 10**9
FIT_SECONDS, FIT_BYTES = 360.0, 8 * GB
REPORT_SECONDS, REPORT_BYTES = 240.0, 16 * GB
ENTRY_BYTES, DOCUMENT_BYTES = 40, 150
LARGEST_SHARE = 0.6


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "tfidf_native", *args]


def load() -> str:
    return "load " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def say(text: str) -> None:
    print(f"  {text}", file=sys.stderr, flush=True)


def gib(size: float) -> str:
    return f"{size / 2**30:.2f} GiB"


class Scale:
    """The runs at one size, each made once and kept for the rows."""

    def __init__(self, docs: int) -> None:
        self.docs = docs
        # reading a large process's smaps_rollup walks its page tables: a
        # sample costs tens of milliseconds at the full size
        self.interval = 0.25 if docs <= MSMARCO.quick_docs else 1.0
        self.manifests = tempfile.mkdtemp(prefix="bench-msmarco-")

    @functools.cached_property
    def files(self) -> tuple[str, str, str]:
        corpus, queries = generate(SEED, self.docs, MSMARCO)
        return str(corpus), str(queries), str(corpus.with_name(corpus.stem + ".fitted"))

    @functools.cached_property
    def fit(self) -> SampledRun:
        """fit --jobs 2, into the cache (replacing an earlier fit)."""
        corpus, _, folder = self.files
        run = sampled_run(command("fit", "--quiet", "--jobs", "2", "--force", corpus,
                                  "--out", folder), self.interval)
        # the processor time, which a busy machine changes less than the wall time
        say(f"fit --jobs 2: {run.wall:.1f} s ({run.cpu:.0f} s of processor time in all), peak "
            f"PSS sum {gib(run.peak_sum)} ({load()}); {run.output.strip()}")
        return run

    def report(self, name: str, *options: str) -> SampledRun:
        self.fit  # noqa: B018 - the report reads the fit
        _, queries, folder = self.files
        run = sampled_run(command("report", "--quiet", "--fitted", folder, "--queries", queries,
                                  "--json", os.path.join(self.manifests, f"{name}.json"),
                                  *options), self.interval)
        say(f"report {' '.join(options)}: {run.wall:.1f} s, peak PSS sum {gib(run.peak_sum)}, "
            f"largest process {gib(max(run.peaks.values()))} ({load()})")
        return run

    @functools.cached_property
    def on_machine(self) -> SampledRun:
        return self.report("machine", "--jobs", "2")

    @functools.cached_property
    def on_cluster(self) -> SampledRun:
        self.on_machine  # noqa: B018 - not both at once
        return self.report("cluster", "--scheduler", "local:2")

    @functools.cached_property
    def differences(self) -> int:
        """1 when `diff` finds the two manifests' figures differ, else 0."""
        self.on_cluster  # noqa: B018
        result = subprocess.run(command("diff", *(os.path.join(self.manifests, f"{name}.json")
                                                  for name in ("machine", "cluster"))),
                                capture_output=True, text=True)
        say(f"diff of the two manifests: exit status {result.returncode}; "
            + " / ".join(result.stdout.strip().splitlines()[-3:]))
        if result.returncode not in (0, 1):
            raise RuntimeError(f"diff failed: {result.stderr.strip()}")
        return result.returncode

    @functools.cached_property
    def budget(self) -> float:
        """What the report should need, in bytes, from the fitted corpus's counts."""
        import json

        with open(os.path.join(self.files[2], "header.json"), encoding="utf-8") as f:
            counts: dict[str, Any] = json.load(f)["corpus"]
        return float(ENTRY_BYTES * counts["stored_entries"] + DOCUMENT_BYTES * counts["documents"])


def workloads(quick: bool) -> list[Workload]:
    docs = MSMARCO.quick_docs if quick else MSMARCO.docs
    label = f"msmarco {docs / 1e6:.3g}M docs"
    scale = Scale(docs)
    largest = (lambda run: float(max(run.peaks.values())))
    return [
        Workload(f"fit --jobs 2, wall time, {label}", "6 minutes", None, None, 1.0,
                 measure=lambda r: (FIT_SECONDS, scale.fit.wall)),
        Workload(f"fit --jobs 2, peak PSS sum, {label}", "8 GB", None, None, 1.0,
                 measure=lambda r: (FIT_BYTES, scale.fit.peak_sum), unit="B"),
        Workload(f"report --fitted --jobs 2, 100 queries, wall time, {label}", "4 minutes",
                 None, None, 1.0, measure=lambda r: (REPORT_SECONDS, scale.on_machine.wall)),
        Workload(f"report --fitted --jobs 2, peak PSS sum, {label}", "16 GB", None, None, 1.0,
                 measure=lambda r: (REPORT_BYTES, scale.on_machine.peak_sum), unit="B"),
        Workload(f"report --fitted --jobs 2, peak PSS sum, {label}",
                 f"{ENTRY_BYTES} B/entry + {DOCUMENT_BYTES} B/doc", None, None,
                 1.0 if docs == MSMARCO.quick_docs else None,
                 measure=lambda r: (scale.budget, scale.on_machine.peak_sum), unit="B"),
        Workload(f"report --scheduler local:2, wall time, {label}", "report --jobs 2", None,
                 None, None, measure=lambda r: (scale.on_machine.wall, scale.on_cluster.wall)),
        Workload(f"report --scheduler local:2, peak PSS of the largest process, {label}",
                 "report --jobs 2 (sum of PSS)", None, None, LARGEST_SHARE,
                 measure=lambda r: (scale.on_machine.peak_sum, largest(scale.on_cluster)),
                 unit="B"),
        Workload(f"report --scheduler local:2, manifest differs from --jobs 2 (diff), {label}",
                 "1 (differs)", None, None, 0.0,
                 measure=lambda r: (1.0, float(scale.differences)), unit=""),
    ]
