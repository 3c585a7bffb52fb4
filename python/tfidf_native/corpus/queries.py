"""Queries: the built-in ones, given on the command line, or read from a file of one query
per line or of `qid<TAB>text` lines."""

from __future__ import annotations

from collections.abc import Sequence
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


def load_identified_queries(queries: Sequence[str],
                            queries_file: str | None) -> list[QueryText]:
    """The given queries with their identifiers; the built-in ones only when
    none was asked for. A file whose first non-empty line holds a tab gives
    `qid<TAB>text` on every line (the TSV form of MS MARCO and TREC topics);
    every other query is identified by its position, counting from 1."""
    texts: list[tuple[str | None, str, str]] = [(None, text, "--query") for text in queries]
    if queries_file is not None:
        lines = lines_of(read_text(queries_file, pipes=True))
        first = next((line for line in lines if line.strip()), "")
        if "\t" in first:
            texts += [(q.qid, q.text, f"{queries_file}, line {number}")
                      for number, q in _identified_lines(queries_file, lines)]
        else:
            texts += [(None, line.strip(), queries_file) for line in lines if line.strip()]
        if len(texts) == len(queries):
            raise ReportError(f"{queries_file} holds no queries")
    if not texts:
        texts = [(None, text, "") for text in DEFAULT_QUERIES]
    result: list[QueryText] = []
    where: dict[str, str] = {}
    for position, (qid, text, origin) in enumerate(texts, start=1):
        qid = str(position) if qid is None else qid
        if qid in where:
            raise ReportError(f"query identifier {qid} is given twice ({where[qid]} and "
                              f"{origin}); queries without one are numbered by position")
        where[qid] = origin
        result.append(QueryText(qid, text))
    return result


def load_queries(queries: Sequence[str], queries_file: str | None) -> list[str]:
    """The texts of `load_identified_queries`."""
    return [q.text for q in load_identified_queries(queries, queries_file)]
