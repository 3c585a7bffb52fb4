"""TREC run files: ``qid Q0 docno rank score tag``, one line per retrieved document.

The report writes one per policy and traversal (`RunWriter`), tagged
``policy-traversal``, each query's documents in the ranker's order with
their scores in `repr` form, which reads back to the same float64. `read_run`
reads any system's run file; `trec_order` orders a query's lines the way
trec_eval does before it computes anything: score descending, ties by
document name descending (byte order, which is code point order).
"""

from __future__ import annotations

import math
import re
from collections.abc import Sequence
from dataclasses import dataclass, field

from tfidf_native.errors import ReportError
from tfidf_native.files.regular import numbered_lines

DEFAULT_DEPTH = 1000
SUFFIX = ".run"
ORDER_HELP = ("the lines of each query are ordered as trec_eval orders them: score "
              "descending, ties by document name descending; the rank column is only checked "
              "against that order")


# ---- reading -----------------------------------------------------------------------------

# A decimal number as trec_eval's atof reads it (no underscores, no hex).
NUMBER = re.compile(rb"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
NON_FINITE = re.compile(rb"[+-]?(?:inf|infinity|nan)", re.IGNORECASE)
# A rank that can be a place: an integer of at most 18 digits after any
# leading zeros. Any other rank column is no place, and disagrees.
RANK = re.compile(rb"([+-]?)0*([0-9]{1,18})")
# What a line of a run file is, for a reader that met a line too long to be one.
ONE_LINE = ("a run file has one line of six columns per retrieved document "
            "(qid Q0 docno rank score tag)")


@dataclass
class Line:
    name: str
    score: float
    rank: int | None  # None when the column is not an integer that can be a place
    number: int  # the line's number in its file, from 1


@dataclass
class RunFile:
    path: str
    queries: dict[str, list[Line]] = field(default_factory=dict)  # in order of appearance
    tags: list[str] = field(default_factory=list)
    lines: int = 0  # run lines read
    bad_lines: list[str] = field(default_factory=list)  # "LINE: why", when skipped


def _parse(data: bytes) -> tuple[str, str, float, int | None, str]:
    """qid, document, score, rank and tag of one line; ValueError says why not."""
    columns = data.split()  # ASCII white space: spaces, tabs, several of them
    if len(columns) != 6:
        raise ValueError(f"expected 6 columns (qid Q0 docno rank score tag), found "
                         f"{len(columns)}")
    try:
        qid, _, name, _, score_text, tag = (c.decode("utf-8") for c in columns)
    except UnicodeDecodeError:
        raise ValueError("not UTF-8 text") from None
    if NON_FINITE.fullmatch(columns[4]):
        what = "NaN" if b"nan" in columns[4].lower() else "infinite"
        raise ValueError(f"the score {score_text} is {what}; a run's scores must be finite")
    if not NUMBER.fullmatch(columns[4]):
        raise ValueError(f"the score {score_text!r} is not a number")
    score = float(score_text)
    if math.isinf(score):
        raise ValueError(f"the score {score_text} is beyond the range of a float64")
    place = RANK.fullmatch(columns[3])
    rank = int(place[1] + place[2]) if place else None
    return qid, name, score, rank, tag


def read_run(path: str, skip_bad_lines: bool = False) -> RunFile:
    """A run file's lines by query. A malformed line (wrong column count, a
    score that is not a finite number, a document given twice for a query)
    is an error naming FILE:LINE, or, with `skip_bad_lines`, left out and
    recorded. Blank lines are ignored."""
    run = RunFile(path)
    seen: dict[str, dict[str, int]] = {}
    tags: dict[str, None] = {}
    for number, data in numbered_lines(path, ONE_LINE):
        if not data.strip():
            continue
        try:
            qid, name, score, rank, tag = _parse(data)
            first = seen.setdefault(qid, {}).get(name)
            if first is not None:
                raise ValueError(f"document {name} appears twice in query {qid} (first on "
                                 f"line {first})")
        except ValueError as err:
            if not skip_bad_lines:
                raise ReportError(f"{path}:{number}: {err}") from None
            run.bad_lines.append(f"{number}: {err}")
            continue
        seen[qid][name] = number
        run.queries.setdefault(qid, []).append(Line(name, score, rank, number))
        tags.setdefault(tag)
        run.lines += 1
    run.tags = list(tags)
    return run


def trec_order(lines: Sequence[Line]) -> list[Line]:
    """Score descending, ties by document name descending; +0.0 and -0.0 tie."""
    return sorted(lines, key=lambda line: (line.score, line.name), reverse=True)


def rank_disagreements(ordered: Sequence[Line]) -> int:
    """Lines whose rank column is not their place in `ordered`, counted from 1,
    or from 0 where the query's ranks start at 0 (as some systems write them);
    a rank that is not an integer disagrees."""
    ranks = [line.rank for line in ordered]
    base = 0 if 0 in ranks else 1
    return sum(rank != place for place, rank in enumerate(ranks, start=base))


def tag_of(run: str) -> str:
    """The tag of a report run "policy/algorithm": "policy-algorithm"."""
    return run.replace("/", "-")


def is_one_column(text: str) -> bool:
    """Whether `text` can be a column of a run file, which ASCII white space
    separates (UnicodeEncodeError where it is not text)."""
    encoded = text.encode("utf-8")
    return encoded.split() == [encoded]


def check_names(names: Sequence[str]) -> None:
    """Document names a run file can carry: one column each, and no two alike."""
    seen: set[str] = set()
    for name in names:
        try:
            column = is_one_column(name)
        except UnicodeEncodeError:
            raise ReportError(f"the document name {name!r} is not text; a run file is "
                              "UTF-8") from None
        if not column:
            raise ReportError(f"the document name {name!r} cannot be a run file's document "
                              "column, which white space ends (in a JSONL corpus, give every "
                              "record an id without white space)")
        if name in seen:
            raise ReportError(f"the document name {name!r} occurs twice in the corpus; the "
                              "documents of a run file must be told apart by name")
        seen.add(name)


def check_tag(prefix: str) -> None:
    """A prefix of run tags: a tag is one column of a run file."""
    if prefix and not is_one_column(prefix):
        raise ReportError(f"the run tag prefix {prefix!r} holds white space; a tag is one "
                          "column of a run file")
