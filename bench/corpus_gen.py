"""Seeded synthetic corpora for the report workloads.

    python bench/corpus_gen.py [--quick] [--shape default|msmarco] [--docs N] [--seed S]

Writes a JSONL corpus (one {"id", "text"} record per line), words drawn from a
Zipf distribution over a synthetic vocabulary (some words with letters beyond
ASCII), and a queries file of 100 queries of 2-6 terms drawn from the same
distribution. Two shapes:

- default: 300,000 documents of about 60 tokens over 100,000 words;
- msmarco: the size of the MS MARCO passage corpus, 8,841,823 passages of
  about 55 tokens over 4,000,000 words, of which about three million occur.

Documents are drawn and written a block at a time, so memory does not grow
with the corpus. Files are cached under bench/.cache/, keyed by shape, seed
and size; a second call with the same arguments returns them at once.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
CACHE = HERE / ".cache"

QUERIES = 100
ZIPF_EXPONENT = 1.07
# Documents drawn at a time: a few tens of MB of tokens.
BLOCK_DOCS = 100_000


@dataclass(frozen=True)
class Shape:
    name: str
    docs: int  # the full size
    quick_docs: int
    vocabulary: int
    tokens_per_doc: int  # the mean; lengths are uniform over half to one and a half times it


DEFAULT = Shape("default", 300_000, 30_000, 100_000, 60)
MSMARCO = Shape("msmarco", 8_841_823, 1_000_000, 4_000_000, 55)
SHAPES = {shape.name: shape for shape in (DEFAULT, MSMARCO)}
# The default shape's names, kept for its callers.
DEFAULT_DOCS, QUICK_DOCS = DEFAULT.docs, DEFAULT.quick_docs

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
        syllables = rng.integers(2, 5, size=batch).tolist()
        cons = rng.choice(len(CONSONANTS), size=(batch, 4), p=cp).tolist()
        vows = rng.choice(len(VOWELS), size=(batch, 4), p=vp).tolist()
        for count, c, v in zip(syllables, cons, vows):
            words.setdefault("".join(CONSONANTS[c[j]] + VOWELS[v[j]] for j in range(count)))
            if len(words) == size:
                break
    return list(words)


def zipf_probabilities(size: int) -> np.ndarray:
    weights = 1.0 / np.arange(1, size + 1, dtype=np.float64) ** ZIPF_EXPONENT
    return weights / weights.sum()


def paths(seed: int, docs: int, shape: Shape = DEFAULT) -> tuple[pathlib.Path, pathlib.Path]:
    prefix = "corpus" if shape is DEFAULT else shape.name
    stem = f"{prefix}-s{seed}-n{docs}"
    return CACHE / f"{stem}.jsonl", CACHE / f"{stem}.queries.txt"


def token_blocks(rng: np.random.Generator, lengths: np.ndarray,
                 p: np.ndarray) -> Iterator[tuple[int, np.ndarray, np.ndarray]]:
    """(first document, its token counts, their tokens) a block of documents
    at a time. The draws continue one stream: the tokens are those of a
    single draw for the whole corpus."""
    for first in range(0, lengths.size, BLOCK_DOCS):
        block = lengths[first:first + BLOCK_DOCS]
        yield first, block, rng.choice(p.size, size=int(block.sum()), p=p)


def write_corpus(path: pathlib.Path, rng: np.random.Generator, words: np.ndarray,
                 docs: int, shape: Shape, p: np.ndarray) -> None:
    mean = shape.tokens_per_doc
    lengths = rng.integers(mean // 2, mean * 3 // 2 + 1, size=docs)
    # Written under a temporary name first: an interrupted run leaves no
    # half-written file in the cache.
    partial = path.with_suffix(".partial")
    with open(partial, "w", encoding="utf-8") as f:
        for first, block, tokens in token_blocks(rng, lengths, p):
            drawn = words[tokens].tolist()
            start = 0
            lines = []
            for i, end in enumerate(np.cumsum(block).tolist(), start=first):
                # the words are letters only: nothing in them needs escaping in JSON
                lines.append(f'{{"id": "doc{i:06d}", "text": "{" ".join(drawn[start:end])}"}}\n')
                start = end
            f.writelines(lines)
    os.replace(partial, path)


def generate(seed: int = 1, docs: int = DEFAULT_DOCS,
             shape: Shape = DEFAULT) -> tuple[pathlib.Path, pathlib.Path]:
    """The corpus and queries files for (shape, seed, docs), made once and cached."""
    corpus_path, queries_path = paths(seed, docs, shape)
    if corpus_path.exists() and queries_path.exists():
        return corpus_path, queries_path
    CACHE.mkdir(exist_ok=True)
    rng = np.random.default_rng(seed)
    words = np.array(vocabulary(rng, shape.vocabulary), dtype=object)
    p = zipf_probabilities(shape.vocabulary)
    write_corpus(corpus_path, rng, words, docs, shape, p)
    with open(queries_path, "w", encoding="utf-8") as f:
        for _ in range(QUERIES):
            terms = rng.choice(shape.vocabulary, size=int(rng.integers(2, 7)), replace=False,
                               p=p)
            f.write(" ".join(words[terms]) + "\n")
    return corpus_path, queries_path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=SHAPES, default="default")
    parser.add_argument("--quick", action="store_true", help="the shape's smaller size")
    parser.add_argument("--docs", type=int, default=None,
                        help="number of documents (default: the shape's full size)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    shape = SHAPES[args.shape]
    docs = args.docs or (shape.quick_docs if args.quick else shape.docs)
    corpus, queries = generate(args.seed, docs, shape)
    print(corpus)
    print(queries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
