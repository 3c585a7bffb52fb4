"""The reader of TREC relevance judgements: ``qid iteration docno relevance``."""

from __future__ import annotations

import os
import re
import threading

import numpy as np
import pytest

from tfidf_native.errors import ReportError
from tfidf_native.files.regular import LONGEST_LINE
from tfidf_native.formats.qrels import read_qrels


def write(path, data):
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(path)


def test_a_judgements_file(tmp_path):
    path = write(tmp_path / "qrels", "\ufeff301 0 FT1 2\r\n"
                                     "\n"
                                     "301\t0\tFT2\t0\n"
                                     "  302   Q0  LA7   1  \n"
                                     "301 1 FT3 -1\n"
                                     "   \t \n"
                                     "302 0 ünï 3")
    qrels = read_qrels(path)
    assert qrels.path == path
    # queries in order of first appearance, each query's documents in file order
    assert qrels.qids == ("301", "302") and list(qrels) == ["301", "302"]
    assert qrels.get("301", {}) == {"FT1": 2, "FT2": 0, "FT3": -1}
    assert list(qrels["301"]) == ["FT1", "FT2", "FT3"]
    assert qrels.get("302", {}) == {"LA7": 1, "ünï": 3}
    assert qrels.grades("301").tolist() == [2, 0, -1]
    assert qrels.grades("301").dtype == np.int64
    assert qrels.judgements == 5 and len(qrels) == 2
    assert "301" in qrels and "303" not in qrels
    assert qrels.get("303", {}) == {} and qrels.grades("303").tolist() == []
    with pytest.raises(KeyError):
        qrels["303"]


LONG = "q1 0 d" + "x" * LONGEST_LINE + " 1\n"

BAD_FILES = {
    "three columns": ("q1 0 d1 1\nq1 0 d2\n",
                      "2: expected 4 columns (qid iteration docno relevance), found 3"),
    "five columns": ("q1 0 d1 1 x\n", "1: expected 4 columns (qid iteration docno relevance), "
                                      "found 5"),
    "a relevance with a fraction": ("q1 0 d1 1.0\n", "1: the relevance '1.0' is not an integer"),
    "a relevance in words": ("q1 0 d1 high\n", "1: the relevance 'high' is not an integer"),
    "a relevance with an underscore": ("q1 0 d1 1_0\n",
                                       "1: the relevance '1_0' is not an integer"),
    "a relevance beyond 64 bits": ("q1 0 d1 9223372036854775808\n",
                                   "1: the relevance 9223372036854775808 is beyond the range "
                                   "of a 64-bit integer"),
    "a document judged twice": ("q1 0 d1 1\nq2 0 d1 0\n\nq1 0 d1 2\n",
                                "4: document d1 is judged twice for query q1 (first on line 1)"),
    "the first of two repeats, in the second query": (
        "q1 0 a 1\nq2 0 b 1\nq2 0 b 1\nq1 0 a 1\n",
        "3: document b is judged twice for query q2 (first on line 2)"),
    "the first of two repeats, in the first query": (
        "q1 0 a 1\nq2 0 b 1\nq1 0 a 1\nq2 0 b 1\n",
        "3: document a is judged twice for query q1 (first on line 1)"),
    "a repeat before a bad line": ("q1 0 a 1\nq1 0 a 1\nq1 0 b\n",
                                   "2: document a is judged twice for query q1"),
    "a bad line before a repeat": ("q1 0 a 1\nq1 0 b\nq1 0 a 1\n",
                                   "2: expected 4 columns"),
    "not UTF-8 in the document": (b"q1 0 d\xff 1\n", "1: not UTF-8 text"),
    "not UTF-8 in the relevance": (b"q1 0 d 1\xff\n", "1: not UTF-8 text"),
    "not UTF-8 in the iteration": (b"q1 \xff d 1\n", "1: not UTF-8 text"),
    "a line over 1 MiB": ("q1 0 d1 1\n" + LONG, f"2: a line longer than {LONGEST_LINE} bytes; "
                                                "a judgements file has one line of four "
                                                "columns per judgement"),
}


@pytest.mark.parametrize("data, message", BAD_FILES.values(), ids=BAD_FILES)
def test_a_malformed_line_is_named(tmp_path, data, message):
    path = write(tmp_path / "qrels", data)
    with pytest.raises(ReportError) as err:
        read_qrels(path)
    assert str(err.value).startswith(f"{path}:{message}")


@pytest.mark.parametrize("data", ["", "\n\n", "\ufeff\n  \t\n"])
def test_a_file_without_judgements(tmp_path, data):
    path = write(tmp_path / "qrels", data)
    with pytest.raises(ReportError) as err:
        read_qrels(path)
    assert str(err.value) == f"{path} holds no relevance judgements"


@pytest.mark.parametrize("make, reason", [
    (lambda d: d / "missing", "No such file or directory"),
    (lambda d: d, "a folder, not a regular file"),
    (lambda d: "/dev/zero", "a character device, not a regular file"),
])
def test_a_file_that_cannot_be_read(tmp_path, make, reason):
    path = str(make(tmp_path))
    with pytest.raises(ReportError) as err:
        read_qrels(path)
    assert str(err.value) == f"cannot read {path}: {reason}"


@pytest.fixture
def pipe():
    """A pipe as a process substitution gives it: a path to its read end,
    and a function that writes into it from a thread."""
    read_end, write_end = os.pipe()
    threads = []

    def feed(data):
        def writer():
            try:
                with open(write_end, "wb") as f:
                    f.write(data)
            except BrokenPipeError:  # the reader stopped
                pass
        threads.append(threading.Thread(target=writer, daemon=True))
        threads[-1].start()

    yield f"/dev/fd/{read_end}", feed
    os.close(read_end)
    for thread in threads:
        thread.join(timeout=10)
        assert not thread.is_alive()


def test_a_pipe_is_read(pipe):
    path, feed = pipe
    feed(b"q1 0 d1 1\nq1 0 d2 0\n")
    assert read_qrels(path).get("q1", {}) == {"d1": 1, "d2": 0}


def test_a_pipe_without_line_breaks_is_bounded(pipe):
    path, feed = pipe
    feed(b"\0" * (4 * LONGEST_LINE))
    with pytest.raises(ReportError, match=f"^{re.escape(path)}:1: a line longer than "):
        read_qrels(path)
