"""A run manifest read back (`html`, `diff`): every field checked against the type it is
written with, which is that of the result dataclasses (`evaluation.results`), so that a
hand-edited manifest can neither crash a reader nor carry a value of another type.
"""

from __future__ import annotations

import dataclasses
import functools
import json
import math
import sys
import types
from collections.abc import Callable, Iterable
from typing import Annotated, Any, Union, get_args, get_origin, get_type_hints

from tfidf_native.errors import ReportError
from tfidf_native.evaluation.results import (FINITE, PAIR, EvaluatedQuery, Manifest,
                                             QueryResult, ReadArguments)
from tfidf_native.files.regular import open_regular
from tfidf_native.outputs.manifest import TOOL

# The keys of every run manifest, whichever version wrote it.
MANIFEST_KEYS = ("build_info", "fp_selftest", "arguments", "corpus", "queries", "summary")
# The deepest a value of free form (build_info, a field this version does not know) may
# nest: every reader of a manifest walks it recursively.
MAX_DEPTH = 64


def read_manifest(path: str) -> dict[str, Any]:
    """A run manifest that report --json wrote, as its JSON object, every field of the type
    it is written with (numbers finite or null); a file that cannot be read or is not one is
    a ReportError that says why (for a field of another type, "PATH: FIELD: ...")."""
    manifest = _load(path)
    if not isinstance(manifest, dict) or manifest.get("tool") != TOOL:
        raise ReportError(f"{path} is not a run manifest of {TOOL} (written by --json)")
    missing = [key for key in MANIFEST_KEYS if key not in manifest]
    if missing:
        raise ReportError(f"{path} is not a whole run manifest of {TOOL}: no {', '.join(missing)}")
    queries, arguments = manifest["queries"], manifest["arguments"]
    if not isinstance(queries, list) or not all(isinstance(q, dict) and "query" in q
                                                for q in queries):
        raise ReportError(f"{path} is not a run manifest of {TOOL}: its queries are not query "
                          "records")
    if not isinstance(arguments, dict) or not {"k", "tau"} <= arguments.keys():
        raise ReportError(f"{path} is not a run manifest of {TOOL}: its arguments lack k or tau")
    try:
        checker(Manifest)(manifest)
        try:
            checker(ReadArguments)(arguments)
        except FieldError as err:
            raise err.within("arguments") from None
    except FieldError as err:
        raise ReportError(f"{path}: {err.field}: {err.problem}") from None
    return manifest


def _load(path: str) -> Any:
    try:
        with open(open_regular(path, pipes=True), encoding="utf-8") as f:
            return json.load(f)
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


class FieldError(Exception):
    """A value of a manifest read back that is not of its type; the field's name is gathered
    on the way out, innermost part first."""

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
    """How deep arrays and objects nest in a JSON value (0 for a scalar), without recursion."""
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
    """A value of any form (build_info, a field this version does not know), nested no
    deeper than every reader of a manifest can walk."""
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
# Types whose values a check can take at once when their type is right (a float when finite
# too): most values of a manifest.
PLAIN = (int, float, str, bool)


def scalar(kind: type, what: str) -> Check:
    def check(value: Any) -> None:
        if type(value) is not kind:  # (never a boolean for an integer)
            raise FieldError(f"expected {what}, found {found(value)}")
    return check


def record_checker(kind: type) -> Check:
    """An object holding a result dataclass's fields (those not NOT_IN_MANIFEST; those with
    a default, OMITTED_WHEN_NONE or OPTIONAL_ON_READ may be missing), each of its type."""
    hints = get_type_hints(kind, include_extras=True)
    fields = []
    for f in dataclasses.fields(kind):
        if f.metadata.get("not_in_manifest"):
            continue
        omitted = f.metadata.get("omitted_when_none", False)
        required = not (f.metadata.get("optional_on_read") or omitted
                        or f.default is not dataclasses.MISSING)
        hint = hints[f.name]
        if omitted:  # (a None is left out, never written as null)
            hint = next(a for a in get_args(hint) if a is not type(None))
        fields.append((f.name, hint if hint in PLAIN else None, checker(hint), required))
    known = {name for name, _, _, _ in fields}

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


result_checker = functools.cache(record_checker)


def list_checker(member: Check, kind: type | None) -> Check:
    """An array of `member`s; of `kind` scalars, when given, first at once (finite for
    floats), the common case."""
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
    kind = EvaluatedQuery if type(value) is dict and "runs" in value else QueryResult
    result_checker(kind)(value)


@functools.cache
def checker(hint: Any) -> Check:
    """The check of a value read back against a type of the results: raises a FieldError
    unless the value is of that type as the manifest writes it."""
    origin, args = get_origin(hint), get_args(hint)
    if hint is Any:
        return check_free
    if hint is float:
        return check_float
    if hint in SCALARS:
        return scalar(hint, SCALARS[hint])
    if hint is QueryResult:
        return query_record
    if origin is Annotated and PAIR in args[1:]:
        return check_pair
    if origin is Annotated and FINITE in args[1:]:
        return check_finite
    if origin in (types.UnionType, Union):  # (Union: a union with an Annotated type)
        member = checker(next(a for a in args if a is not type(None)))
        assert len(args) == 2 and type(None) in args, hint  # X | None

        def maybe(value: Any) -> None:
            if value is not None:
                member(value)
        return maybe
    if isinstance(hint, type) and dataclasses.is_dataclass(hint):
        return result_checker(hint)
    if origin is list:
        return list_checker(checker(args[0]), args[0] if args[0] in PLAIN else None)
    if origin is dict:
        return dict_checker(checker(args[1]))
    raise TypeError(f"no check for {hint}")
