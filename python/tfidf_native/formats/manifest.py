"""The run manifest as a file: written as strict JSON (NaN and infinities as null), streamed
query by query, and read back with every field checked against the type it is written with.
"""

from __future__ import annotations

import functools
import json
import math
import sys
import types
from collections.abc import Callable, Iterable
from typing import (
    Annotated,
    Any,
    NotRequired,
    Union,
    get_args,
    get_origin,
    get_type_hints,
    is_typeddict,
)

import _tfidf_native as native

from tfidf_native.errors import ReportError
from tfidf_native.evaluation.results import (
    FINITE,
    PAIR,
    CorpusRecord,
    EvaluatedQuery,
    FpRecord,
    Manifest,
    QueryRecord,
    ReadArguments,
    Summary,
    SummaryBuilder,
    UnknownQuery,
)
from tfidf_native.files.atomic import AtomicFile, atomic_text
from tfidf_native.files.regular import open_regular


def json_safe(value: Any) -> Any:
    """NaN and infinities become null, so that the manifest is strict JSON."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


TOOL = "tfidf-native report"
# The keys of every run manifest, whichever version wrote it.
MANIFEST_KEYS = ("build_info", "fp_selftest", "arguments", "corpus", "queries", "summary")
# Keys a record read back may lack: the page shows a query without its sorted
# scores as such.
OPTIONAL_ON_READ = frozenset({"sorted_head"})
# The deepest a value of free form (build_info, a field this version does not
# know) may nest: every reader of a manifest walks it recursively.
MAX_DEPTH = 64


def read_manifest(path: str) -> dict[str, Any]:
    """A run manifest that report --json wrote, as its JSON object, every
    field of the type it is written with (numbers finite or null); a file
    that cannot be read or is not one is a ReportError that says why (for a
    field of another type, "PATH: FIELD: ...")."""
    try:
        with open(open_regular(path, pipes=True), encoding="utf-8") as f:
            record = json.load(f)
    except OSError as err:
        raise ReportError(f"cannot read {path}: {err.strerror or err}") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as err:
        raise ReportError(f"{path} is not a run manifest (not JSON: {err})") from None
    except ValueError:  # an integer of more digits than Python converts
        raise ReportError(f"{path} is not a run manifest (it holds an integer of more than "
                          f"{sys.get_int_max_str_digits()} digits)") from None
    except RecursionError:
        raise ReportError(f"{path} is not a run manifest (its JSON is nested too deeply to "
                          "read)") from None
    if not isinstance(record, dict) or record.get("tool") != TOOL:
        raise ReportError(f"{path} is not a run manifest of {TOOL} (written by --json)")
    missing = [key for key in MANIFEST_KEYS if key not in record]
    if missing:
        raise ReportError(f"{path} is not a whole run manifest of {TOOL}: no {', '.join(missing)}")
    queries, arguments = record["queries"], record["arguments"]
    if not isinstance(queries, list) or not all(isinstance(q, dict) and "query" in q
                                                for q in queries):
        raise ReportError(f"{path} is not a run manifest of {TOOL}: its queries are not query "
                          "records")
    if not isinstance(arguments, dict) or not {"k", "tau"} <= arguments.keys():
        raise ReportError(f"{path} is not a run manifest of {TOOL}: its arguments lack k or tau")
    try:
        checker(Manifest)(record)
        try:
            checker(ReadArguments)(arguments)
        except FieldError as err:
            raise err.within("arguments") from None
    except FieldError as err:
        raise ReportError(f"{path}: {err.field}: {err.problem}") from None
    return record


# ---- the types of a manifest read back ------------------------------------------------


class FieldError(Exception):
    """A value of a manifest read back that is not of its type; the field's
    name is gathered on the way out, innermost part first."""

    def __init__(self, problem: str, part: str = "") -> None:
        super().__init__(problem)
        self.problem, self.parts = problem, [part] if part else []

    def within(self, part: str) -> FieldError:
        self.parts.append(part)
        return self

    @property
    def field(self) -> str:
        return "".join(reversed(self.parts)).lstrip(".")


Check = Callable[[Any], None]


def nesting(value: Any) -> int:
    """How deep arrays and objects nest in a JSON value (0 for a scalar),
    without recursion."""
    deepest, stack = 0, [(value, 0)]
    while stack:
        item, depth = stack.pop()
        children = item.values() if isinstance(item, dict) else item
        if isinstance(item, (dict, list)):
            deepest = max(deepest, depth + 1)
            stack.extend((child, depth + 1) for child in children)
    return deepest


def found(value: Any) -> str:
    """A JSON value as a message names it: a scalar itself (a long one cut)."""
    if isinstance(value, (dict, list)):
        return "an object" if isinstance(value, dict) else "an array"
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 60 else text[:57] + "..."


def check_free(value: Any) -> None:
    """A value of any form (build_info, a field this version does not know),
    nested no deeper than every reader of a manifest can walk."""
    if isinstance(value, (dict, list)) and nesting(value) > MAX_DEPTH:
        raise FieldError(f"nested more than {MAX_DEPTH} levels deep")


def check_float(value: Any) -> None:
    """A float as written: a finite number, or null for NaN and the infinities."""
    if value is not None and not (type(value) is int
                                  or type(value) is float and math.isfinite(value)):
        raise FieldError(f"expected a finite number or null, found {found(value)}")


def check_finite(value: Any) -> None:
    if not (type(value) is int or type(value) is float and math.isfinite(value)):
        raise FieldError(f"expected a finite number, found {found(value)}")


def check_pair(value: Any) -> None:
    if not (type(value) is list and len(value) == 2 and type(value[0]) is int
            and type(value[1]) is int):
        raise FieldError(f"expected a pair of integers, found {found(value)}")


SCALARS = {int: "an integer", str: "a string", bool: "true or false"}
# Types whose values a check can take at once when their type is right (a
# float when finite too): most values of a manifest.
PLAIN = (int, float, str, bool)


def scalar(kind: type, what: str) -> Check:
    def check(value: Any) -> None:
        if type(value) is not kind:  # (never a boolean for an integer)
            raise FieldError(f"expected {what}, found {found(value)}")
    return check


def record_checker(record: type) -> Check:
    """An object holding a TypedDict's keys (those not NotRequired, not
    total=False and not OPTIONAL_ON_READ), each of its type."""
    fields = []
    total_false: frozenset[str] = getattr(record, "__optional_keys__")
    for key, hint in get_type_hints(record, include_extras=True).items():
        # (NotRequired under postponed annotations: __optional_keys__ misses it)
        optional = get_origin(hint) is NotRequired
        hint = get_args(hint)[0] if optional else hint
        kind = hint if hint in PLAIN else None
        fields.append((key, kind, checker(hint),
                       not (optional or key in total_false or key in OPTIONAL_ON_READ)))
    known = {key for key, _, _, _ in fields}

    def check(value: Any) -> None:
        if type(value) is not dict:
            raise FieldError(f"expected an object, found {found(value)}")
        for key, kind, member, required in fields:
            item = value.get(key, value)  # (the record is none of its own values)
            if type(item) is kind and (kind is not float or item - item == 0.0):
                continue
            if item is value:
                if required:
                    raise FieldError("missing", f".{key}")
                continue
            try:
                member(item)
            except FieldError as err:
                raise err.within(f".{key}") from None
        for key in value.keys() - known:
            try:
                check_free(value[key])
            except FieldError as err:
                raise err.within(f".{key}") from None
    return check


def list_checker(member: Check, kind: type | None) -> Check:
    """An array of `member`s; of `kind` scalars, when given, first at once
    (finite for floats), the common case."""
    def check(value: Any) -> None:
        if type(value) is not list:
            raise FieldError(f"expected an array, found {found(value)}")
        if kind is not None and all(type(v) is kind for v in value) and (
                kind is not float or all(v - v == 0.0 for v in value)):
            return
        check_items(member, enumerate(value), "[{}]")
    return check


def dict_checker(member: Check) -> Check:
    def check(value: Any) -> None:
        if type(value) is not dict:
            raise FieldError(f"expected an object, found {found(value)}")
        check_items(member, value.items(), ".{}")
    return check


def check_items(member: Check, items: Iterable[tuple[Any, Any]], where: str) -> None:
    """`member` of each (key, item), a failure named within `where` of its key."""
    for key, item in items:
        try:
            member(item)
        except FieldError as err:
            raise err.within(where.format(key)) from None


def query_record(value: Any) -> None:
    """A query record: evaluated when it holds runs (as every reader tells)."""
    checker(EvaluatedQuery if type(value) is dict and "runs" in value else UnknownQuery)(value)


@functools.cache
def checker(hint: Any) -> Check:
    """The check of a value read back against a type of the records above:
    raises a FieldError unless the value is of that type as the manifest
    writes it."""
    origin, args = get_origin(hint), get_args(hint)
    if hint is Any:
        return check_free
    if hint is float:
        return check_float
    if hint in SCALARS:
        return scalar(hint, SCALARS[hint])
    if origin is Annotated and PAIR in args[1:]:
        return check_pair
    if origin is Annotated and FINITE in args[1:]:
        return check_finite
    if origin in (types.UnionType, Union):  # (Union: a union with an Annotated type)
        if hint == QueryRecord:
            return query_record
        member = checker(next(a for a in args if a is not type(None)))
        assert len(args) == 2 and type(None) in args, hint  # X | None

        def maybe(value: Any) -> None:
            if value is not None:
                member(value)
        return maybe
    if is_typeddict(hint):
        return record_checker(hint)
    if origin is list:
        return list_checker(checker(args[0]), args[0] if args[0] in PLAIN else None)
    if origin is dict:
        return dict_checker(checker(args[1]))
    raise TypeError(f"no check for {hint}")


def build_manifest(*, fp_selftest: FpRecord, arguments: dict[str, Any], corpus: CorpusRecord,
                   reference_run: str, queries: list[QueryRecord],
                   summary: Summary) -> Manifest:
    return {
        "tool": TOOL,
        "build_info": native.build_info(),
        "fp_selftest": fp_selftest,
        "arguments": arguments,
        "corpus": corpus,
        "reference_run": reference_run,
        "queries": queries,
        "summary": summary,
    }


def write_manifest(manifest: Manifest, path: str) -> None:
    with atomic_text(path) as f:
        json.dump(json_safe(manifest), f, indent=1, allow_nan=False)
        f.write("\n")


def _json(value: Any, level: int) -> str:
    """A value as `write_manifest` writes it at nesting depth `level` (JSON
    text holds no raw line break, so indenting its lines is safe)."""
    return json.dumps(json_safe(value), indent=1, allow_nan=False).replace("\n", "\n" + " " * level)


class ManifestWriter:
    """Writes a manifest as its queries finish: the fields before the queries
    at once, each query record as it comes, the summary at the end, into a
    temporary file that replaces the target only once complete. The text is
    the one `write_manifest` gives for the same content, byte for byte.
    Leaving the block without `finish` removes the temporary file."""

    def __init__(self, path: str, *, fp_selftest: FpRecord, arguments: dict[str, Any],
                 corpus: CorpusRecord, reference_run: str) -> None:
        head: dict[str, Any] = dict(build_manifest(
            fp_selftest=fp_selftest, arguments=arguments, corpus=corpus,
            reference_run=reference_run, queries=[], summary=SummaryBuilder().summary()))
        del head["queries"], head["summary"]  # written in their turn
        text = _json(head, 0)
        self.out = AtomicFile(path)
        self.records = 0
        self.out.write(text[:-2] + ',\n "queries": [')

    def add(self, record: QueryRecord) -> None:
        self.out.write(("\n  " if self.records == 0 else ",\n  ") + _json(record, 2))
        self.records += 1

    def finish(self, summary: Summary) -> None:
        self.out.write(("\n ]" if self.records else "]") + ',\n "summary": '
                       + _json(summary, 1) + "\n}\n")
        self.out.commit()

    def __enter__(self) -> ManifestWriter:
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        self.out.discard()  # a no-op once finished
