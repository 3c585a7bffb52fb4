"""The typed results of a report run and the run manifest written from them.

The records below are the manifest's JSON objects, key for key and in the
same order; a field may be added to one, never renamed or dropped.
"""

from __future__ import annotations

import functools
import json
import math
import sys
import types
from collections.abc import Callable, Iterable, Sequence
from typing import (Annotated, Any, NotRequired, TypedDict, TypeGuard, Union, cast, get_args,
                    get_origin, get_type_hints, is_typeddict)

import _tfidf_native as native
from tfidf_native.errors import ReportError
from tfidf_native.inputs import open_regular
from tfidf_native.outputs import AtomicFile, atomic_text


class Margin(TypedDict):
    value: float
    defined: bool
    k_effective: int


class Comparison(TypedDict):
    """The seven values of `compare_top_k` against the reference run."""

    k: int
    sets_differ: bool
    fks: float
    kendall_intersection: float
    intersection_size: int
    jaccard: float
    swapped: int


class _RunBase(TypedDict):
    policy: str
    algorithm: str
    docs_with_other_bits: int
    top_k: list[int] | None  # None when the run's scores are not all finite


class Run(_RunBase, total=False):
    comparison: Comparison  # only when the run could be ranked


class RankedDocument(TypedDict):
    doc: int
    name: str
    score: float


# A [lo, hi) pair of positions; read back, a list of exactly two integers.
PAIR = "[lo, hi)"
Pair = Annotated[list[int], PAIR]


class TieStructures(TypedDict):
    """How the first sorted scores group into ties within tau."""

    tie_chains: list[Pair]
    tie_cliques: list[Pair]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: Pair | None
    boundary_in_tie: bool


class UnknownQuery(TypedDict):
    """A query none of whose terms the corpus holds: nothing was ranked."""

    qid: NotRequired[str]  # first in the manifest; set once the query is evaluated
    query: str
    known_terms: int


class EvaluatedQuery(UnknownQuery):
    matching_documents: int
    top_k: list[RankedDocument]
    boundary_margin: Margin
    min_adjacent_margin: Margin
    tie_chains: list[Pair]
    tie_cliques: list[Pair]
    largest_tie_chain: int
    largest_tie_clique: int
    chain_inflation_ratio: float
    tie_ball_at_k: Pair | None
    boundary_in_tie: bool
    runs: dict[str, Run]
    top_k_changed: bool
    sorted_head: list[float]


QueryRecord = EvaluatedQuery | UnknownQuery


def is_evaluated(record: QueryRecord) -> TypeGuard[EvaluatedQuery]:
    return "runs" in record


class SmallestMargin(TypedDict):
    value: float
    query: str
    qid: NotRequired[str]


class LargestGroup(TypedDict):
    size: int
    query: str
    qid: NotRequired[str]


class Summary(TypedDict):
    queries: int
    queries_without_known_terms: int
    queries_with_changed_top_k: int
    queries_with_boundary_in_tie: int
    smallest_boundary_margin: SmallestMargin | None
    smallest_adjacent_margin: SmallestMargin | None
    largest_tie_chain: LargestGroup | None
    largest_tie_clique: LargestGroup | None


class FpRecord(TypedDict):
    flags: int
    message: str
    repaired: bool
    after_repair: int


class FittedRecord(TypedDict):
    """Where a fitted corpus was read from, and what wrote it."""

    path: str
    build_info: dict[str, Any]
    versions: dict[str, str]


class CorpusRecord(TypedDict):
    source: str
    documents: int
    terms: int
    stored_entries: int
    fitted: NotRequired[FittedRecord]


# A float that is never NaN nor infinite, and so never null.
FINITE = "finite"


class ReadArguments(TypedDict):
    """The arguments every reader of a manifest uses (`Manifest.arguments`
    holds every option of the run)."""

    k: int
    tau: Annotated[float, FINITE]


class Manifest(TypedDict):
    tool: str
    build_info: dict[str, Any]
    fp_selftest: FpRecord
    arguments: dict[str, Any]
    corpus: CorpusRecord
    reference_run: str
    queries: list[QueryRecord]
    summary: Summary


def margin_record(margin: tuple[float, bool, int]) -> Margin:
    value, defined, k_effective = margin
    return {"value": value, "defined": defined, "k_effective": k_effective}


def comparison_record(values: tuple[int, bool, float, float, int, float, int]) -> Comparison:
    k, sets_differ, fks, kendall, intersection, jaccard, swapped = values
    return {"k": k, "sets_differ": sets_differ, "fks": fks, "kendall_intersection": kendall,
            "intersection_size": intersection, "jaccard": jaccard, "swapped": swapped}


def identified(qid: str, record: QueryRecord) -> QueryRecord:
    """The record with its query identifier, first."""
    return cast(QueryRecord, {"qid": qid, **record})


Found = tuple[Any, str, "str | None"]  # (figure, query text, identifier)


class SummaryBuilder:
    """The summary, gathered one record at a time in query order: the same
    figures as from the whole list (ties go to the same query), with nothing
    held but the figures themselves."""

    def __init__(self) -> None:
        self.queries = self.without_known_terms = self.changed = self.in_tie = 0
        self.boundary: Found | None = None
        self.adjacent: Found | None = None
        self.chain: Found | None = None
        self.clique: Found | None = None

    def add(self, r: QueryRecord) -> None:
        self.queries += 1
        if not is_evaluated(r):
            self.without_known_terms += 1
            return
        self.changed += r["top_k_changed"]
        self.in_tie += r["boundary_in_tie"]
        query, qid = r["query"], r.get("qid")
        # min() and max() keep the first of equal items: replace only on a
        # strict order of (figure, query text)
        if r["boundary_margin"]["defined"]:
            found = (r["boundary_margin"]["value"], query, qid)
            if self.boundary is None or found[:2] < self.boundary[:2]:
                self.boundary = found
        if r["min_adjacent_margin"]["defined"]:
            found = (r["min_adjacent_margin"]["value"], query, qid)
            if self.adjacent is None or found[:2] < self.adjacent[:2]:
                self.adjacent = found
        chain, clique = (r["largest_tie_chain"], query, qid), (r["largest_tie_clique"], query, qid)
        if self.chain is None or chain[:2] > self.chain[:2]:
            self.chain = chain
        if self.clique is None or clique[:2] > self.clique[:2]:
            self.clique = clique

    def summary(self) -> Summary:
        def named(record: dict[str, Any], qid: str | None) -> dict[str, Any]:
            return record if qid is None else {**record, "qid": qid}

        def smallest(found: Found | None) -> SmallestMargin | None:
            return None if found is None else cast(
                SmallestMargin, named({"value": found[0], "query": found[1]}, found[2]))

        def largest(found: Found | None) -> LargestGroup | None:
            return None if found is None else cast(
                LargestGroup, named({"size": found[0], "query": found[1]}, found[2]))

        return {
            "queries": self.queries,
            "queries_without_known_terms": self.without_known_terms,
            "queries_with_changed_top_k": self.changed,
            "queries_with_boundary_in_tie": self.in_tie,
            "smallest_boundary_margin": smallest(self.boundary),
            "smallest_adjacent_margin": smallest(self.adjacent),
            "largest_tie_chain": largest(self.chain),
            "largest_tie_clique": largest(self.clique),
        }


def summarise(results: Sequence[QueryRecord]) -> Summary:
    builder = SummaryBuilder()
    for record in results:
        builder.add(record)
    return builder.summary()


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
