"""Writes the golden outputs that tests/test_golden.py compares every build with.

Run it only when a change is meant to change what the commands write, and
say so in the commit: `python tests/golden/make_golden.py` (inside .venv).
Each case runs `report` in this folder with relative paths, so that the
arguments recorded in the manifest do not depend on where the tests run. The
page is kept as run.html.golden: it is an output to compare with, not a page
of the project's own.
"""

from __future__ import annotations

import os
import pathlib
import random
import sys

HERE = pathlib.Path(__file__).resolve().parent

# name -> report arguments (run in HERE/name)
CASES = {
    "builtin": ["--jobs", "1", "--json", "run.json", "--html", "run.html", "--runs", "runs"],
    "ties": ["--corpus", "corpus.jsonl", "--queries", "queries.tsv", "--k", "5",
             "--priority", "length,terms", "--jobs", "1", "--json", "run.json",
             "--html", "run.html", "--runs", "runs", "--depth", "40"],
    # relevance judgements of the built-in queries, written by hand from the topics' texts
    "judged": ["--jobs", "1", "--qrels", "qrels.txt", "--json", "run.json", "--html",
               "run.html"],
}
# The inputs a case reads from its folder, beside its golden outputs.
INPUTS = ("corpus.jsonl", "queries.tsv", "qrels.txt")


def write_tie_corpus(folder: pathlib.Path, seed: int = 25, pairs: int = 150) -> None:
    """Documents beside their mirrors (`mirrored_texts`) and queries closed under
    mirroring: ties cross the top k and break differently between runs."""
    import json

    sys.path.insert(0, str(HERE.parent))
    from support import mirrored_query, mirrored_texts

    rng = random.Random(seed)
    texts = mirrored_texts(rng, pairs)
    with open(folder / "corpus.jsonl", "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            f.write(json.dumps({"id": f"d{i:04d}", "text": text}) + "\n")
    lines = ["q0\tw999 unknown", *(f"q{n}\t{mirrored_query(rng)}" for n in range(1, 13))]
    (folder / "queries.tsv").write_text("\n".join(lines) + "\n", encoding="utf-8")


def main() -> int:
    from tfidf_native.__main__ import main as command

    (HERE / "ties").mkdir(exist_ok=True)
    write_tie_corpus(HERE / "ties")
    for name, arguments in CASES.items():
        folder = HERE / name
        folder.mkdir(exist_ok=True)
        os.chdir(folder)
        with open("terminal.txt", "w", encoding="utf-8") as out:
            saved, sys.stdout = sys.stdout, out
            try:
                code = command(["report", *arguments])
            finally:
                sys.stdout = saved
        if code != 0:
            print(f"{name}: report exited with {code}", file=sys.stderr)
            return 1
        os.replace("run.html", "run.html.golden")
    return 0


if __name__ == "__main__":
    sys.exit(main())
