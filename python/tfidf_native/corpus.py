"""Reading corpora and queries: Python's help topics, a folder of text files, or JSONL."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass

from tfidf_native.errors import ReportError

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


@dataclass
class Corpus:
    source: str
    names: list[str]
    texts: list[str]


def default_corpus() -> Corpus:
    from pydoc_data.topics import topics

    names = sorted(topics)
    return Corpus("pydoc_data.topics (Python's help topics)", names, [topics[n] for n in names])


def _read_text(path: str) -> str:
    try:
        with open(path, encoding="utf-8-sig") as f:  # a byte-order mark is not text
            return f.read()
    except UnicodeDecodeError as err:
        raise ReportError(f"cannot read {path}: not UTF-8 text ({err.reason})") from None
    except OSError as err:
        raise ReportError(f"cannot read {path}: {err.strerror}") from None


def _lines(text: str) -> list[str]:
    """Lines ended by a line feed (CR LF too); unlike str.splitlines, a U+2028
    or NEL inside a JSON string or a query does not end its line."""
    return [line.removesuffix("\r") for line in text.split("\n")]


def _text_files(folder: str) -> list[str]:
    """The .txt and .md files under a folder, hidden files and folders left out."""
    files = []
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        files += [os.path.join(root, name) for name in names
                  if not name.startswith(".") and name.lower().endswith((".txt", ".md"))]
    return sorted(files)


def load_corpus(path: str | None, text_field: str = "text") -> Corpus:
    """The default corpus, a folder of .txt/.md files, or a JSONL file."""
    if path is None:
        return default_corpus()
    if not os.path.exists(path):
        raise ReportError(f"corpus not found: {path}")
    if os.path.isdir(path):
        files = _text_files(path)
        names = [os.path.relpath(f, path) for f in files]
        texts = [_read_text(f) for f in files]
    elif path.lower().endswith((".txt", ".md")):
        raise ReportError(f"{path} is a single text file; --corpus takes a folder of .txt/.md "
                          "files or a JSONL file")
    else:
        names, texts = [], []
        for number, line in enumerate(_lines(_read_text(path)), start=1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except json.JSONDecodeError as err:
                raise ReportError(f"{path}, line {number}: not valid JSON ({err.msg})") from None
            if not isinstance(record, dict) or not isinstance(record.get(text_field), str):
                raise ReportError(f"{path}, line {number}: no string field {text_field!r}")
            identifier = record.get("id")
            names.append(f"line {number}" if identifier is None else str(identifier))
            texts.append(record[text_field])
    if not any(t.strip() for t in texts):
        raise ReportError(f"the corpus at {path} holds no documents with text")
    return Corpus(path, names, texts)


def load_queries(queries: Sequence[str], queries_file: str | None) -> list[str]:
    """The given queries; the built-in ones only when none was asked for."""
    result = list(queries)
    if queries_file is not None:
        from_file = [line.strip() for line in _lines(_read_text(queries_file)) if line.strip()]
        if not from_file:
            raise ReportError(f"{queries_file} holds no queries")
        result += from_file
    return result or list(DEFAULT_QUERIES)
