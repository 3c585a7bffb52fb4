"""TREC relevance judgements: ``qid iteration docno relevance``, one judgement a line.

The columns are separated by any ASCII white space. The iteration column is
read and ignored, as trec_eval ignores it. The relevance is an integer grade:
0 not relevant, 1, 2, 3 ... more and more relevant; a negative grade counts as
not relevant, as trec_eval counts it. Blank lines are ignored, a byte-order
mark at the start of the file is dropped, and the text is UTF-8.

The judgements are kept in flat arrays grouped by query, and a query's mapping
from document to grade is made when it is asked for: MS MARCO's training
judgements hold half a million lines over nearly as many queries, and a dict
per query would cost more memory than the judgements themselves.
"""

from __future__ import annotations

import re
from array import array
from collections.abc import Iterator, Mapping
from typing import NamedTuple

import numpy as np

from tfidf_native.arrays import I64
from tfidf_native.errors import ReportError
from tfidf_native.files.regular import numbered_lines

COLUMNS = "qid iteration docno relevance"
# What a line of a judgements file is, for a reader that met a line too long to be one.
ONE_LINE = f"a judgements file has one line of four columns per judgement ({COLUMNS})"
GRADE = re.compile(rb"[+-]?[0-9]+")
INT64 = range(-(1 << 63), 1 << 63)


class Qrels(Mapping[str, dict[str, int]]):
    """The judgements of a file, by query: queries in the order they first
    appear, each query's documents in file order. As a mapping, each query
    gives a new dict from document to grade."""

    def __init__(self, path: str, qids: dict[str, int], offsets: I64, docnos: list[str],
                 grades: I64) -> None:
        """`qids` numbers the queries from 0 in order; query i's judgements are
        docnos[offsets[i]:offsets[i + 1]], and their grades."""
        self.path = path
        self.qids = tuple(qids)
        self._index = qids
        self._offsets = offsets
        self._docnos = docnos
        self._grades = grades

    def __getitem__(self, qid: str) -> dict[str, int]:
        i = self._index[qid]
        start, stop = int(self._offsets[i]), int(self._offsets[i + 1])
        return dict(zip(self._docnos[start:stop], self._grades[start:stop].tolist()))

    def __iter__(self) -> Iterator[str]:
        return iter(self.qids)

    def __len__(self) -> int:
        return len(self.qids)

    def __contains__(self, qid: object) -> bool:
        return qid in self._index

    def grades(self, qid: str) -> I64:
        """The grades of the documents judged for the query (empty for a query
        without judgements), in file order."""
        i = self._index.get(qid)
        if i is None:
            return np.zeros(0, dtype=np.int64)
        return self._grades[self._offsets[i]:self._offsets[i + 1]].copy()

    @property
    def judgements(self) -> int:
        """The number of judgements, over all queries."""
        return len(self._docnos)


class _Read(NamedTuple):
    """What the lines read so far hold, one entry per judgement in file order."""
    qids: dict[str, int]  # each query's number, in order of first appearance
    owners: array[int]  # the number of each judgement's query
    docnos: list[str]
    grades: array[int]
    lines: array[int]


def _parse(columns: list[bytes]) -> tuple[str, str, int]:
    """qid, document and grade of one line's columns; ValueError says why not."""
    if len(columns) != 4:
        raise ValueError(f"expected 4 columns ({COLUMNS}), found {len(columns)}")
    try:
        qid, docno = columns[0].decode(), columns[2].decode()
        columns[1].decode()
        if not GRADE.fullmatch(columns[3]):
            raise ValueError(f"the relevance {columns[3].decode()!r} is not an integer")
    except UnicodeDecodeError:
        raise ValueError("not UTF-8 text") from None
    grade = int(columns[3])
    if grade not in INT64:
        raise ValueError(f"the relevance {grade} is beyond the range of a 64-bit integer")
    return qid, docno, grade


def _by_query(read: _Read) -> tuple[I64, I64]:
    """The order that groups the judgements by query (stable: file order
    within a query), and the offsets of each query's group in it."""
    owners = np.frombuffer(read.owners, dtype=np.int64)
    order = np.argsort(owners, kind="stable")
    counts = np.bincount(owners, minlength=len(read.qids))
    return order, np.concatenate(([0], np.cumsum(counts))).astype(np.int64)


def _check_repeats(path: str, read: _Read, grouped: tuple[I64, I64], before: float) -> None:
    """Refuses a document judged twice for a query, naming the repeat that
    comes first in the file if it comes before line `before`; `grouped` is
    what `_by_query` gives."""
    order, offsets = grouped
    names = list(read.qids)
    repeat: tuple[int, int, int] | None = None  # line, judgement, first line
    for query in np.flatnonzero(np.diff(offsets) > 1).tolist():
        seen: dict[str, int] = {}
        for j in order[offsets[query]:offsets[query + 1]].tolist():
            first = seen.setdefault(read.docnos[j], read.lines[j])
            if first != read.lines[j]:
                if repeat is None or read.lines[j] < repeat[0]:
                    repeat = (read.lines[j], j, first)
                break
    if repeat is not None and repeat[0] < before:
        line, j, first = repeat
        qid = names[read.owners[j]]
        raise ReportError(f"{path}:{line}: document {read.docnos[j]} is judged twice for "
                          f"query {qid} (first on line {first})")


def read_qrels(path: str) -> Qrels:
    """The judgements of a file. A malformed line (wrong column count, a
    relevance that is not an integer, a document judged twice for a query,
    text that is not UTF-8) is an error naming FILE:LINE, the first in the file."""
    read = _Read({}, array("q"), [], array("q"), array("q"))
    for number, data in numbered_lines(path, ONE_LINE, regular=True):
        columns = data.split()  # ASCII white space: spaces, tabs, several of them
        if not columns:
            continue
        try:
            qid, docno, grade = _parse(columns)
        except ValueError as err:
            # a repeat on an earlier line is the first fault of the file
            _check_repeats(path, read, _by_query(read), before=number)
            raise ReportError(f"{path}:{number}: {err}") from None
        read.owners.append(read.qids.setdefault(qid, len(read.qids)))
        read.docnos.append(docno)
        read.grades.append(grade)
        read.lines.append(number)
    if not read.docnos:
        raise ReportError(f"{path} holds no relevance judgements")
    order, offsets = grouped = _by_query(read)
    _check_repeats(path, read, grouped, before=float("inf"))
    grades = np.frombuffer(read.grades, dtype=np.int64)[order]
    return Qrels(path, read.qids, offsets, [read.docnos[j] for j in order.tolist()],
                 grades)


def qrels_of(judgements: Mapping[str, Mapping[str, int]], source: str = "judgements given in "
             "Python") -> Qrels:
    """Judgements given as {qid: {docno: grade}}, as a `Qrels`."""
    qids = {qid: i for i, qid in enumerate(judgements)}
    docnos = [docno for grades in judgements.values() for docno in grades]
    grades = [grade for of_query in judgements.values() for grade in of_query.values()]
    if not all(type(grade) is int for grade in grades):
        raise TypeError("a grade is an integer")
    sizes = [len(of_query) for of_query in judgements.values()]
    offsets = np.zeros(len(sizes) + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    return Qrels(source, qids, offsets, docnos, np.array(grades, dtype=np.int64))
