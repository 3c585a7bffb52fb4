"""The run manifest (`report --json FILE`): strict JSON (NaN and infinities as null), written
as the results come, each query's record let go once written, into a file that replaces its
target when the report ends well.

Its fields are the records of the result dataclasses (`evaluation.results`), which the
reader of a manifest (`outputs.manifest_reader`) checks a file against.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterable
from typing import Any

from tfidf_native import errors
from tfidf_native.errors import shown
from tfidf_native.evaluation.results import Provenance, QueryResult, Summary, record
from tfidf_native.files.atomic import AtomicFile

TOOL = "tfidf-native report"


def json_safe(value: Any) -> Any:
    """NaN and infinities become null, so that the manifest is strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def json_text(value: Any, level: int = 0) -> str:
    """A record as the manifest writes it at nesting depth `level` (JSON text holds no raw
    line break, so indenting its lines is safe)."""
    return json.dumps(json_safe(value), indent=1, allow_nan=False).replace("\n", "\n" + " " * level)


def as_written(value: Any) -> Any:
    """A record as it reads back from the manifest's JSON."""
    return json.loads(json.dumps(json_safe(value), allow_nan=False))


def head_record(provenance: Provenance, arguments: dict[str, Any]) -> dict[str, Any]:
    """The fields of a manifest before its queries."""
    return {"tool": TOOL, "build_info": provenance.build_info,
            "fp_selftest": record(provenance.fp_selftest), "arguments": arguments,
            "corpus": record(provenance.corpus), "reference_run": provenance.reference_run}


class ManifestWriter:
    """Writes a manifest as its queries finish: the fields before the queries at once, each
    query's record as it comes, the summary at the end, into a temporary file that replaces
    the target only once complete. The text is the one `json.dump(..., indent=1)` gives for
    the whole manifest, byte for byte. Leaving the block without `finish` removes the
    temporary file."""

    def __init__(self, path: str, head: dict[str, Any]) -> None:
        text = json_text(head)[:-2] + ',\n "queries": ['  # (before the file is made)
        self.out = AtomicFile(path)
        self.records = 0
        self.out.write(text)

    def add(self, query: dict[str, Any]) -> None:
        self.out.write(("\n  " if self.records == 0 else ",\n  ") + json_text(query, 2))
        self.records += 1

    def finish(self, summary: dict[str, Any]) -> None:
        self.out.write(("\n ]" if self.records else "]") + ',\n "summary": '
                       + json_text(summary, 1) + "\n}\n")
        self.out.commit()

    def __enter__(self) -> ManifestWriter:
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        self.out.discard()  # a no-op once finished


def manifest_record(provenance: Provenance, arguments: dict[str, Any],
                    queries: Iterable[QueryResult], summary: Summary) -> dict[str, Any]:
    """The whole manifest as one object, as `report --json` writes it."""
    return {**head_record(provenance, arguments), "queries": [record(q) for q in queries],
            "summary": record(summary)}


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
        self.writer.__exit__(*exc)
