"""Queries: the built-in ones, given on the command line, or read from a file of one query
per line or of `qid<TAB>text` lines."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import NamedTuple

from tfidf_native.corpus.sources import lines_of, read_text
from tfidf_native.errors import ReportError
from tfidf_native.formats.trec import is_one_column

DEFAULT_QUERIES = (
    "exception handling with try except finally",
    "class inheritance and method resolution order",
    "string formatting and the format mini-language",
    "import statement modules and packages",
    "floating point numbers and integer literals",
    "generator functions and the yield expression",
    "comparison operators and rich comparison methods",
    "with statement and context managers",
    "assignment statements and augmented assignment",
    "lambda expressions and function definitions",
)


class QueryText(NamedTuple):
    qid: str
    text: str


def _identified_lines(path: str, lines: list[str]) -> list[tuple[int, QueryText]]:
    """The queries of a `qid<TAB>text` file, with their line numbers."""
    found = []
    for number, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        if "\t" not in line:
            raise ReportError(f"{path}, line {number}: no tab; a file whose first query is "
                              "qid<TAB>text must give every query so")
        qid, text = (part.strip() for part in line.split("\t", 1))
        if not qid:
            raise ReportError(f"{path}, line {number}: no query identifier before the tab")
        if not is_one_column(qid):
            raise ReportError(f"{path}, line {number}: the query identifier {qid!r} holds "
                              "white space")
        if not text:
            raise ReportError(f"{path}, line {number}: query {qid} has no text")
        found.append((number, QueryText(qid, text)))
    return found


# A query as given: its identifier (None: numbered by position), its text, and where it was
# given (for messages).
Given = tuple[str | None, str, str]


def default_qid(position: int) -> str:
    """The identifier of a query given without one: its position, counting from 1."""
    return str(position)


def file_queries(path: str) -> list[Given]:
    """The queries of a file: one per line, or `qid<TAB>text` on every line when the first
    non-empty line holds a tab (the TSV form of MS MARCO and TREC topics)."""
    lines = lines_of(read_text(path, pipes=True))
    first = next((line for line in lines if line.strip()), "")
    given: list[Given]
    if "\t" in first:
        given = [(q.qid, q.text, f"{path}, line {number}")
                 for number, q in _identified_lines(path, lines)]
    else:
        given = [(None, line.strip(), path) for line in lines if line.strip()]
    if not given:
        raise ReportError(f"{path} holds no queries")
    return given


def identified(given: Sequence[Given]) -> list[QueryText]:
    """The queries with their identifiers, each given once."""
    result: list[QueryText] = []
    where: dict[str, str] = {}
    for position, (qid, text, origin) in enumerate(given, start=1):
        qid = default_qid(position) if qid is None else qid
        if qid in where:
            raise ReportError(f"query identifier {qid} is given twice ({where[qid]} and "
                              f"{origin}); queries without one are numbered by position")
        where[qid] = origin
        result.append(QueryText(qid, text))
    return result


def load_identified_queries(queries: Sequence[str],
                            queries_file: str | None) -> list[QueryText]:
    """The queries of --query and --queries FILE with their identifiers; the built-in ones
    only when none was asked for."""
    given: list[Given] = [(None, text, "--query") for text in queries]
    if queries_file is not None:
        given += file_queries(queries_file)
    return identified(given or [(None, text, "") for text in DEFAULT_QUERIES])


def identified_queries(queries: Iterable[str | tuple[str, str]]) -> list[QueryText]:
    """Queries given in Python, texts or (qid, text) pairs, with their identifiers."""
    given: list[Given] = []
    for position, query in enumerate(queries, start=1):
        if not (isinstance(query, str) or isinstance(query, tuple) and len(query) == 2
                and all(isinstance(part, str) for part in query)):
            raise TypeError(f"a query is a text or a (qid, text) pair of strings, not {query!r}")
        qid, text = (None, query) if isinstance(query, str) else query
        if not text.strip():
            raise ValueError(f"query {position} is empty")
        if qid is not None and not (qid and is_one_column(qid)):
            raise ValueError(f"the query identifier {qid!r} is empty or holds white space")
        given.append((qid, text, f"query {position}"))
    if not given:
        raise ValueError("no queries")
    return identified(given)


def read_queries(path: str) -> list[QueryText]:
    """The queries of a file, with their identifiers: one query per line (numbered from 1),
    or `qid<TAB>text` on every line when the first non-empty line holds a tab."""
    return identified(file_queries(path))
