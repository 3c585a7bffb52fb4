"""A seeded synthetic corpus for the report workload.

    python bench/corpus_gen.py [--quick] [--docs N] [--seed S] [--out DIR]

Writes a JSONL corpus (one {"id", "text"} record per line) of documents of
about 60 tokens each, words drawn from a Zipf distribution over a synthetic
vocabulary of about 100,000 words (some with letters beyond ASCII), and a
queries file of 100 queries of 2-6 terms drawn from the same distribution.
Files are cached under bench/.cache/, keyed by seed and size; a second call
with the same arguments returns them at once.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
CACHE = HERE / ".cache"

DEFAULT_DOCS = 300_000
QUICK_DOCS = 30_000
VOCABULARY = 100_000
TOKENS_PER_DOC = 60
QUERIES = 100
ZIPF_EXPONENT = 1.07

CONSONANTS = list("bcdfghjklmnprstvz") + ["ch", "sh", "th", "ß", "ñ", "ž"]
VOWELS = list("aeiou") + ["é", "ü", "ø", "å"]
# Only letters past ASCII in a few percent of the syllables.
CONSONANT_WEIGHTS = np.array([1.0] * 17 + [0.6, 0.6, 0.4, 0.05, 0.05, 0.05])
VOWEL_WEIGHTS = np.array([1.0] * 5 + [0.04, 0.04, 0.04, 0.04])


def vocabulary(rng: np.random.Generator, size: int) -> list[str]:
    """`size` distinct lower-case words of two to four syllables."""
    words: dict[str, None] = {}
    cp = CONSONANT_WEIGHTS / CONSONANT_WEIGHTS.sum()
    vp = VOWEL_WEIGHTS / VOWEL_WEIGHTS.sum()
    while len(words) < size:
        batch = size - len(words) + 1000
        syllables = rng.integers(2, 5, size=batch)
        cons = rng.choice(len(CONSONANTS), size=(batch, 4), p=cp)
        vows = rng.choice(len(VOWELS), size=(batch, 4), p=vp)
        for i in range(batch):
            word = "".join(CONSONANTS[cons[i, j]] + VOWELS[vows[i, j]]
                           for j in range(syllables[i]))
            words.setdefault(word)
            if len(words) == size:
                break
    return list(words)


def zipf_probabilities(size: int) -> np.ndarray:
    weights = 1.0 / np.arange(1, size + 1, dtype=np.float64) ** ZIPF_EXPONENT
    return weights / weights.sum()


def paths(seed: int, docs: int) -> tuple[pathlib.Path, pathlib.Path]:
    stem = f"corpus-s{seed}-n{docs}"
    return CACHE / f"{stem}.jsonl", CACHE / f"{stem}.queries.txt"


def generate(seed: int = 1, docs: int = DEFAULT_DOCS) -> tuple[pathlib.Path, pathlib.Path]:
    """The corpus and queries files for (seed, docs), made once and cached."""
    corpus_path, queries_path = paths(seed, docs)
    if corpus_path.exists() and queries_path.exists():
        return corpus_path, queries_path
    CACHE.mkdir(exist_ok=True)
    rng = np.random.default_rng(seed)
    words = np.array(vocabulary(rng, VOCABULARY), dtype=object)
    p = zipf_probabilities(VOCABULARY)
    lengths = rng.integers(TOKENS_PER_DOC // 2, TOKENS_PER_DOC * 3 // 2 + 1, size=docs)
    tokens = rng.choice(VOCABULARY, size=int(lengths.sum()), p=p)
    ends = np.cumsum(lengths)
    # Written under a temporary name first: an interrupted run leaves no
    # half-written file in the cache.
    partial = corpus_path.with_suffix(".partial")
    with open(partial, "w", encoding="utf-8") as f:
        start = 0
        for i, end in enumerate(ends):
            text = " ".join(words[tokens[start:end]])
            f.write(json.dumps({"id": f"doc{i:06d}", "text": text}, ensure_ascii=False) + "\n")
            start = end
    os.replace(partial, corpus_path)
    with open(queries_path, "w", encoding="utf-8") as f:
        for _ in range(QUERIES):
            terms = rng.choice(VOCABULARY, size=int(rng.integers(2, 7)), replace=False, p=p)
            f.write(" ".join(words[terms]) + "\n")
    return corpus_path, queries_path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_DOCS} documents")
    parser.add_argument("--docs", type=int, default=None,
                        help=f"number of documents (default {DEFAULT_DOCS})")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    docs = args.docs or (QUICK_DOCS if args.quick else DEFAULT_DOCS)
    corpus, queries = generate(args.seed, docs)
    print(corpus)
    print(queries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
