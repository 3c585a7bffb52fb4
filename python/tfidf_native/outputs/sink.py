"""Outputs as sinks: each takes the query results as they come (`add`) and the summary at the
end (`finish`), and says what it wrote. A sink is a context manager: leaving it without
`finish` (an error, Ctrl-C) leaves nothing half written."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Protocol, TextIO

from tfidf_native.evaluation.results import QueryResult, Summary


class Sink(Protocol):
    def add(self, result: QueryResult) -> None: ...

    def finish(self, summary: Summary) -> str | None:
        """Completes the output; a line saying what was written, or None."""

    def __enter__(self) -> Sink: ...

    def __exit__(self, *exc: object) -> None: ...


class Sinks:
    """Several sinks fed together; finished in order, each one's line printed after it.
    (Whoever makes the sinks enters each as it is made.)"""

    def __init__(self, sinks: Sequence[Sink], out: TextIO) -> None:
        self.sinks, self.out = list(sinks), out

    def add(self, result: QueryResult) -> None:
        for sink in self.sinks:
            sink.add(result)

    def finish(self, summary: Summary) -> None:
        for sink in self.sinks:
            line = sink.finish(summary)
            if line is not None:
                print(line, file=self.out)
