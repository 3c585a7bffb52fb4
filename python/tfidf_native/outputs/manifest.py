"""The run manifest as a sink (`report --json FILE`): written as the results come, each query's
record let go once written; the file replaces its target when the report ends well."""

from __future__ import annotations

from typing import Any

from tfidf_native import errors
from tfidf_native.errors import shown
from tfidf_native.evaluation.results import QueryResult, Summary, record
from tfidf_native.formats.manifest import ManifestWriter


class ManifestSink:
    def __init__(self, path: str, head: dict[str, Any]) -> None:
        errors.step("writing the manifest")
        self.path = path
        self.writer = ManifestWriter(path, head)

    def add(self, result: QueryResult) -> None:
        self.writer.add(record(result))

    def finish(self, summary: Summary) -> str:
        errors.step("writing the manifest")
        self.writer.finish(record(summary))
        return f"manifest written to {shown(self.path)}"

    def __enter__(self) -> ManifestSink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.writer.out.discard()  # a no-op once finished
