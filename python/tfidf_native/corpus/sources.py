"""Reading corpora and queries: Python's help topics, a folder of text files, or JSONL.

A corpus is read chunk by chunk (`CorpusSource.chunks`): whole lines of a
JSONL file as raw bytes, or the paths of a batch of text files, so that the
caller reads ahead only a bounded amount and the decoding and parsing happen
wherever `read_chunk` runs (a worker process, in the fit).
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from tfidf_native.errors import ReportError, note
from tfidf_native.files.regular import BOM, NotRegularFile, kind_of, open_regular


@dataclass
class Corpus:
    source: str
    names: list[str]
    texts: list[str]


def default_corpus() -> Corpus:
    from pydoc_data.topics import topics

    names = sorted(topics)
    return Corpus("pydoc_data.topics (Python's help topics)", names, [topics[n] for n in names])


def read_text(path: str, pipes: bool = False) -> str:
    """A regular file's text (with `pipes`, a FIFO's or a pipe's too)."""
    try:
        # a byte-order mark is not text
        with open(open_regular(path, pipes=pipes), encoding="utf-8-sig") as f:
            return f.read()
    except UnicodeDecodeError as err:
        raise ReportError(f"cannot read {path}: not UTF-8 text ({err.reason})") from None
    except NotRegularFile as err:
        raise ReportError(f"cannot read {path}: {err}") from None
    except OSError as err:
        raise ReportError(f"cannot read {path}: {err.strerror}") from None


def lines_of(text: str) -> list[str]:
    """Lines ended by a line feed (CR LF too); unlike str.splitlines, a U+2028
    or NEL inside a JSON string or a query does not end its line."""
    return [line.removesuffix("\r") for line in text.split("\n")]


def _text_files(folder: str) -> list[str]:
    """The .txt and .md files under a folder, hidden files and folders left
    out. A symlinked subfolder is read once: after every folder reached
    without a link, and not at all when its folder was read already (through
    another link, or as one of its own parents). A folder that cannot be read
    is an error; a special file (a FIFO, a device) is left out with a note."""
    files: list[str] = []
    visited: set[tuple[int, int]] = set()
    linked: list[str] = []

    def enter(path: str) -> bool:
        try:
            st = os.stat(path)
        except OSError as err:
            raise ReportError(f"cannot read {path}: {err.strerror}") from None
        if (st.st_dev, st.st_ino) in visited:
            return False
        visited.add((st.st_dev, st.st_ino))
        return True

    def read(path: str, folders: list[str]) -> None:
        try:
            with os.scandir(path) as listing:
                entries = sorted(listing, key=lambda e: e.name)
        except OSError as err:
            raise ReportError(f"cannot read {path}: {err.strerror}") from None
        for entry in entries:
            if entry.name.startswith("."):
                continue
            try:
                if entry.is_dir():
                    (linked if entry.is_symlink() else folders).append(entry.path)
                elif entry.name.lower().endswith((".txt", ".md")):
                    if entry.is_file():
                        files.append(entry.path)
                    else:
                        note(f"left out {entry.path}: {kind_of(entry.stat().st_mode)}")
            except OSError as err:
                raise ReportError(f"cannot read {entry.path}: {err.strerror}") from None

    enter(folder)
    folders = [folder]
    while folders or linked:
        while folders:
            path = folders.pop()
            if path == folder or enter(path):
                read(path, folders)
        linked.sort()
        while linked and not folders:
            path = linked.pop(0)
            if enter(path):
                read(path, folders)
            else:
                note(f"left out {path}: a link to a folder read already")
    return sorted(files)


# ---- chunks --------------------------------------------------------------------------

# About this much of the corpus goes to a worker at a time: large enough that a
# chunk's own vocabulary (sent back whole) is small beside its text, small
# enough that the chunks in flight stay a modest working set.
CHUNK_BYTES = 4 << 20
CHUNK_FILES = 4096


@dataclass(frozen=True)
class LineChunk:
    """Whole lines of a JSONL file, as read: each ends with a line feed,
    except perhaps the file's last."""

    path: str
    text_field: str
    first_line: int  # the number of the first line, counting from 1
    data: bytes


@dataclass(frozen=True)
class FileChunk:
    """Text files of a folder corpus; whoever analyses them reads them."""

    paths: tuple[str, ...]
    names: tuple[str, ...]


@dataclass(frozen=True)
class TextChunk:
    """Documents already in memory."""

    names: tuple[str, ...]
    texts: tuple[str, ...]


Chunk = LineChunk | FileChunk | TextChunk


def units_of(chunk: Chunk) -> int:
    """What a progress bar counts of a chunk: its lines, files or texts."""
    if isinstance(chunk, LineChunk):
        return _line_count(chunk.data)
    return len(chunk.paths if isinstance(chunk, FileChunk) else chunk.texts)


def _line_count(data: bytes) -> int:
    return data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)


class JsonNumber(str):
    """A JSON number (or NaN, Infinity) as its text: an id of 5,000 digits is
    a name like any other, not an integer too large to convert."""


# Numbers kept as their text; one decoder for every line.
_DECODER = json.JSONDecoder(parse_int=JsonNumber, parse_float=JsonNumber,
                            parse_constant=JsonNumber)
_scan: Callable[[str, int], tuple[Any, int]] = (
    _DECODER.scan_once)  # type: ignore[attr-defined]  # the decoder's own scanner: not in stubs


def _loads(text: str) -> Any:
    """The JSON value that `text` holds, alone: what json.loads gives. A
    record that fills its line is scanned directly (several times faster
    than a call of json.loads); anything else, and every error, is left to
    the decoder, which says what is wrong."""
    if text.startswith("{"):
        try:
            value, end = _scan(text, 0)
        except (StopIteration, ValueError):
            pass
        else:
            if end == len(text):
                return value
    return _DECODER.decode(text)


def _is_text(value: Any) -> bool:
    return isinstance(value, str) and not isinstance(value, JsonNumber)


def _jsonl_records(path: str, lines: Iterable[tuple[int, str]],
                   text_field: str) -> tuple[list[str], list[str]]:
    """The names and texts of a JSONL file's records: each line parsed on its
    own, so that a record cannot run into the next line."""
    names, texts = [], []
    for number, line in lines:
        if not line.strip():
            continue
        try:
            record = _loads(line)
        except json.JSONDecodeError as err:
            raise ReportError(f"{path}, line {number}: not valid JSON ({err.msg})") from None
        except RecursionError:
            raise ReportError(f"{path}, line {number}: nested too deeply to read") from None
        if not isinstance(record, dict) or not _is_text(record.get(text_field)):
            raise ReportError(f"{path}, line {number}: no string field {text_field!r}")
        names.append(_name(path, number, record.get("id")))
        texts.append(record[text_field])
    return names, texts


def _name(path: str, number: int, identifier: Any) -> str:
    """A JSONL document's name: its id, a number as its JSON text (parsed so),
    true and false as written; "line N" without an id."""
    if identifier is None:
        return f"line {number}"
    if isinstance(identifier, bool):
        return "true" if identifier else "false"
    if isinstance(identifier, str):
        return str(identifier)  # a JsonNumber as plain text
    kind = "an object" if isinstance(identifier, dict) else "an array"
    raise ReportError(f"{path}, line {number}: the id is {kind}; an id is a string or a number")


def read_chunk(chunk: Chunk) -> tuple[list[str], list[str]]:
    """The names and texts of the documents in a chunk."""
    if isinstance(chunk, TextChunk):
        return list(chunk.names), list(chunk.texts)
    if isinstance(chunk, FileChunk):
        return list(chunk.names), [read_text(path) for path in chunk.paths]
    try:
        text = chunk.data.decode("utf-8")
    except UnicodeDecodeError as err:
        line = chunk.first_line + chunk.data.count(b"\n", 0, err.start)
        raise ReportError(f"{chunk.path}, line {line}: not UTF-8 text ({err.reason})") from None
    return _jsonl_records(chunk.path, enumerate(lines_of(text), start=chunk.first_line),
                          chunk.text_field)


def _read_blocks(path: str) -> Iterator[bytes]:
    """The file in blocks of about CHUNK_BYTES, each ending at a line end
    (the last perhaps not), without a byte-order mark at its start."""
    try:
        with open(open_regular(path), "rb") as f:
            rest = f.read(len(BOM)).removeprefix(BOM)
            while block := f.read(CHUNK_BYTES):
                data = rest + block
                end = data.rfind(b"\n") + 1
                rest = data[end:]
                if end:
                    yield data[:end]
            if rest:
                yield rest
    except NotRegularFile as err:
        raise ReportError(f"cannot read {path}: {err}") from None
    except OSError as err:
        raise ReportError(f"cannot read {path}: {err.strerror}") from None


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0  # whoever reads the file reports the problem


def _batches(sizes: Iterable[int], most: int) -> Iterator[tuple[int, int]]:
    """[start, end) ranges of consecutive items of about CHUNK_BYTES, at
    most `most` items each."""
    start, total, end = 0, 0, 0
    for end, size in enumerate(sizes, start=1):
        total += size
        if total >= CHUNK_BYTES or end - start == most:
            yield start, end
            start, total = end, 0
    if end > start:
        yield start, end


class CorpusSource:
    """A corpus to read chunk by chunk: Python's help topics (no path), a
    folder of .txt/.md files, a JSONL file, or a `Corpus` in memory. The
    problems found without reading the text are reported at once."""

    def __init__(self, path: str | None, text_field: str = "text",
                 corpus: Corpus | None = None) -> None:
        self.path, self.text_field = path, text_field
        self.memory = default_corpus() if corpus is None and path is None else corpus
        self.files: list[str] = []
        if self.memory is not None:
            self.source = self.memory.source
        elif path is None or not os.path.exists(path):
            raise ReportError(f"corpus not found: {path}")
        elif os.path.isdir(path):
            self.files = _text_files(path)
            self.source = path
        elif path.lower().endswith((".txt", ".md")):
            raise ReportError(f"{path} is a single text file; --corpus takes a folder of "
                              ".txt/.md files or a JSONL file")
        elif not os.path.isfile(path):  # read twice (counted, then parsed): a file, not a pipe
            raise ReportError(f"{path} is not a regular file; --corpus takes a folder of "
                              ".txt/.md files or a JSONL file")
        else:
            self.source = path

    @classmethod
    def of(cls, corpus: Corpus) -> CorpusSource:
        return cls(None, corpus=corpus)

    @property
    def is_folder(self) -> bool:
        return self.memory is None and os.path.isdir(self.source)

    def units(self) -> int:
        """What the chunks count in all (texts, files or lines), for a
        progress bar; a JSONL file is read once to count its lines."""
        if self.memory is not None:
            return len(self.memory.texts)
        if self.is_folder:
            return len(self.files)
        return sum(_line_count(block) for block in _read_blocks(self.source))

    def chunks(self) -> Iterator[Chunk]:
        if self.memory is not None:
            names, texts = self.memory.names, self.memory.texts
            for start, end in _batches(map(len, texts), len(texts)):
                yield TextChunk(tuple(names[start:end]), tuple(texts[start:end]))
        elif self.is_folder:
            files = self.files
            for start, end in _batches(map(_file_size, files), CHUNK_FILES):
                paths = tuple(files[start:end])
                yield FileChunk(paths, tuple(os.path.relpath(f, self.source) for f in paths))
        else:
            line = 1
            for block in _read_blocks(self.source):
                yield LineChunk(self.source, self.text_field, line, block)
                line += block.count(b"\n")

    def inputs(self) -> list[str]:
        """The paths the corpus is read from: a JSONL file, or a folder and
        its files."""
        if self.memory is not None:
            return []
        return [self.source, *self.files]

    def _record_lines(self, wanted: set[int]) -> dict[int, int]:
        """The line numbers of some documents of a JSONL file."""
        found: dict[int, int] = {}
        document = 0
        for chunk in self.chunks():
            assert isinstance(chunk, LineChunk)
            text = chunk.data.decode("utf-8")
            for number, line in enumerate(lines_of(text), start=chunk.first_line):
                if line.strip():
                    if document in wanted:
                        found[document] = number
                    document += 1
        return found

    def same_names(self, first: int, second: int, name: str, repeats: int) -> str:
        """The note on two documents (by number, the first one first) that
        have the same name, of `repeats` documents named as an earlier one."""
        more = "" if repeats == 1 else f" ({repeats} documents repeat an earlier name)"
        tell = ("; documents of one name are told apart by their number (\"doc\" in the "
                "manifest) and ranked in corpus order among themselves")
        if self.memory is None and not self.is_folder:
            lines = self._record_lines({first, second})
            return (f"{self.source}, line {lines[second]}: the id {name!r} is also the id of "
                    f"line {lines[first]}{more}{tell}")
        return (f"documents {first + 1} and {second + 1} of {self.source} are both named "
                f"{name!r}{more}{tell}")

    def no_text(self) -> ReportError:
        return ReportError(f"the corpus at {self.path} holds no documents with text")


def load_corpus(path: str | None, text_field: str = "text") -> Corpus:
    """The default corpus, a folder of .txt/.md files, or a JSONL file, whole."""
    source = CorpusSource(path, text_field)
    if source.memory is not None:
        return source.memory
    names: list[str] = []
    texts: list[str] = []
    for chunk in source.chunks():
        chunk_names, chunk_texts = read_chunk(chunk)
        names += chunk_names
        texts += chunk_texts
    if not any(t.strip() for t in texts):
        raise source.no_text()
    return Corpus(source.source, names, texts)
