"""Every output of the report, byte for byte as the golden files in tests/golden
hold them: the manifest, the run files, the page and the terminal text of the
built-in corpus and of a corpus whose ties cross the top k. Only what names
the build (its record, its revision) and the time taken may differ."""

from __future__ import annotations

import pathlib
import re
import shutil

import pytest

from tfidf_native.__main__ import main

GOLDEN = pathlib.Path(__file__).parent / "golden"

import sys  # noqa: E402

sys.path.insert(0, str(GOLDEN))
from make_golden import CASES, INPUTS  # noqa: E402

# What names the build or the time: the manifest's build record, the page's
# (the provenance's last part), the revision and the time on the terminal.
BUILD_RECORD = re.compile(r'\n "build_info": \{.*?\n \},\n', re.S)
PAGE_BUILD = re.compile(r"<h3>Build</h3>.*?</section>", re.S)
TERMINAL = (re.compile(r"build [0-9a-f]{12}"), re.compile(r"evaluated in [0-9.]+ s"))


def normalised(name: str, text: str) -> str:
    if name.endswith(".json"):
        return BUILD_RECORD.sub("\n BUILD\n", text, count=1)
    if name.endswith(".html"):
        return PAGE_BUILD.sub("BUILD", text, count=1)
    if name == "terminal.txt":
        for pattern in TERMINAL:
            text = pattern.sub("…", text)
    return text


def golden_files(case: str) -> list[str]:
    folder = GOLDEN / case
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if p.is_file() and p.name not in INPUTS)


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.trec_eval) if "--qrels" in CASES[case] else case
    for case in sorted(CASES)])
def test_the_report_writes_the_golden_outputs(case, tmp_path, monkeypatch, capsys):
    work = tmp_path / case
    work.mkdir()
    for name in INPUTS:
        if (GOLDEN / case / name).exists():
            shutil.copy(GOLDEN / case / name, work / name)
    monkeypatch.chdir(work)
    assert main(["report", *CASES[case]]) == 0
    (work / "terminal.txt").write_text(capsys.readouterr().out, encoding="utf-8")
    for name in golden_files(case):
        expected = (GOLDEN / case / name).read_text(encoding="utf-8")
        name = name.removesuffix(".golden")  # (kept so, an output and not a page of ours)
        actual = (work / name).read_text(encoding="utf-8")
        assert normalised(name, actual) == normalised(name, expected), f"{case}/{name}"
