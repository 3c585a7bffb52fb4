"""The page as a sink (`report --html FILE`): each query's record kept as the manifest would
read back, and the page rendered from them when the report ends, the same page, byte for
byte, that `html` renders from the manifest."""

from __future__ import annotations

from typing import Any

from tfidf_native import errors
from tfidf_native.errors import shown
from tfidf_native.evaluation.results import QueryResult, Summary, record
from tfidf_native.outputs.manifest import as_written
from tfidf_native.outputs.page import write_page


class PageSink:
    def __init__(self, path: str, head: dict[str, Any]) -> None:
        self.path, self.head = path, as_written(head)
        self.queries: list[dict[str, Any]] = []

    def add(self, result: QueryResult) -> None:
        self.queries.append(as_written(record(result)))

    def finish(self, summary: Summary) -> str:
        errors.step("writing the page")
        write_page({**self.head, "queries": self.queries,
                    "summary": as_written(record(summary))}, self.path)
        return f"page written to {shown(self.path)}"

    def __enter__(self) -> PageSink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.queries = []
