"""The fit's text analysis through the native term table: chunk for chunk
what the plain-Python analysis gives, whatever characters beyond ASCII the
texts hold (those that lower-casing makes more than one character of, or
lower-cases by their neighbours, leave their texts to Python's `re`)."""

import re

import numpy as np
import pytest

import _tfidf_native as m
from tfidf_native.corpus import analysis
from tfidf_native.corpus.sources import TextChunk

# ---- the plain-Python analysis, kept as the reference ----------------------------------------

_tokens = re.compile(r"\w\w+").findall


def plain_analysis(texts, numbers):
    """A chunk's counts with its terms numbered by the dict `numbers` (which
    it extends) in first-met order: (lengths, row_sizes, entry_terms,
    entry_counts, added terms)."""
    documents = [_tokens(text.lower()) for text in texts]
    known = len(numbers)
    lengths = np.fromiter(map(len, documents), dtype=np.int64, count=len(documents))
    ids = np.array([numbers.setdefault(token, len(numbers))
                    for document in documents for token in document], dtype=np.int64)
    n_terms = max(len(numbers), 1)
    keys = np.repeat(np.arange(len(texts), dtype=np.int64) * n_terms, lengths) + ids
    pairs, counts = np.unique(keys, return_counts=True)
    return (lengths, np.bincount(pairs // n_terms, minlength=len(texts)),
            (pairs % n_terms).astype(np.int32), counts.astype(np.int32), list(numbers)[known:])


def assert_same_counts(counts, expected):
    lengths, row_sizes, entry_terms, entry_counts, added = expected
    for name, got, want in [("lengths", counts.lengths, lengths),
                            ("row_sizes", counts.row_sizes, row_sizes),
                            ("entry_terms", counts.entry_terms, entry_terms),
                            ("entry_counts", counts.entry_counts, entry_counts)]:
        assert got.dtype == want.dtype, name
        np.testing.assert_array_equal(got, want, err_msg=name)
    assert counts.terms == added


# ---- texts -----------------------------------------------------------------------------------

ASCII_PIECES = ["a", "B", "Zz", "ab", "AB", "aB1", "x_y", "_", "__", "7", "42", "Q9_q",
                "word", "WORD", "Word", "under_score", "a-b", "it's", "e.g.", "(x)", "tab\there",
                "line\nbreak", "3.14", "u.s.a", "CamelCase", "snake_CASE_9"]
OTHER_PIECES = ["é", "café", "CAFÉ", "ß", "Straße", "ẞ", "øÅ", "ž", "ñ", "中文", "中", "e\u0301",
                "cafe\u0301s", "naïve", "x²y", "٣٤", "ǅungla", "\U0001d400\U0001d401", "ﬁne",
                "\u212aelvin", "ⒶⒷ", "a\u2028b", "’quoted’", "…", "\u00a0", "\ud800", "x\udc00y"]
# characters that leave their texts to Python: İ lower-cases to two, Σ by its neighbours
LEFT_TO_PYTHON = ["İ", "İstanbul", "ıI", "ΣΊΣΥΦΟΣ", "ΟΔΟΣ Σ", "aΣ"]
SEPARATORS = [" ", " ", " ", "  ", "\n", "\t", ", ", ". ", "! ", " -- ", "/", ""]


def random_text(rng, beyond_ascii, left_to_python):
    kind = rng.integers(12)
    if kind == 0:
        return ""
    if kind == 1:
        return str(rng.choice([" ", "\n\t ", "   \r\n"]))
    pieces = ASCII_PIECES + (OTHER_PIECES if beyond_ascii else [])
    pieces += LEFT_TO_PYTHON if left_to_python and rng.random() < 0.5 else []
    # a small vocabulary of made words too, so that terms repeat within and across documents
    made = ["".join(rng.choice(list("abcXYZ019_"), size=rng.integers(1, 5))) for _ in range(4)]
    words = rng.choice(pieces + made, size=rng.integers(1, 40))
    return "".join(str(word) + str(rng.choice(SEPARATORS)) for word in words)


def random_chunks(seed, n_chunks=12):
    """Chunks of random texts: some all ASCII, most beyond, some of those
    with texts left to Python."""
    rng = np.random.default_rng(seed)
    chunks = []
    for i in range(n_chunks):
        beyond_ascii, left_to_python = i % 3 != 0, i % 3 == 2
        chunks.append([random_text(rng, beyond_ascii, left_to_python)
                       for _ in range(rng.integers(0 if i else 1, 30))])
    return chunks


def text_chunk(texts):
    return TextChunk(tuple(f"d{i}" for i in range(len(texts))), tuple(texts))


# ---- the native analysis against the plain one --------------------------------------------------


@pytest.mark.parametrize("seed", range(6))
def test_chunks_through_one_table_are_the_plain_analysis(seed):
    chunks = random_chunks(seed)
    inputs = [analysis.table_input(texts, "".join(texts)) for texts in chunks]
    assert any(not code_points.size for _, _, _, code_points, _ in inputs)
    assert any(code_points.size and not tokenised.size for _, _, tokenised, code_points, _ in inputs)
    assert any(tokenised.size for _, _, tokenised, _, _ in inputs)
    vocabulary, numbers = analysis.Vocabulary("kept"), {}
    for texts in chunks:
        known = len(numbers)
        counts = analysis.analyse_chunk(text_chunk(texts), vocabulary)
        assert (counts.known, counts.vocabulary) == (known, "kept")
        assert_same_counts(counts, plain_analysis(texts, numbers))
        assert counts.has_text == any(text.strip() for text in texts)
        assert len(vocabulary) == len(numbers)


def test_a_chunk_of_its_own_numbers_from_zero():
    texts = ["Bb aa bb", "", "cc aa"]
    counts = analysis.analyse_chunk(text_chunk(texts))
    assert (counts.known, counts.vocabulary) == (0, None)
    assert_same_counts(counts, plain_analysis(texts, {}))


def test_vocabularies_begun_past_the_limit_are_each_the_plain_analysis(monkeypatch):
    monkeypatch.setattr(analysis, "KEPT_TERMS_LIMIT", 25)
    chunks = random_chunks(seed=11, n_chunks=20)
    keys, numbers = [], {}
    for texts, counts in zip(chunks, analysis.analyse_in_order(map(text_chunk, chunks))):
        if not keys or counts.vocabulary != keys[-1]:
            keys.append(counts.vocabulary)
            numbers = {}
        assert counts.known == len(numbers) < 25
        assert_same_counts(counts, plain_analysis(texts, numbers))
    assert len(keys) > 2


def test_many_terms_keep_their_numbers_as_the_table_grows():
    """Enough terms to grow the table's slots many times over: every term
    keeps its number, met again in another chunk."""
    terms = [f"t{i:x}" for i in range(60_000)]
    vocabulary = analysis.Vocabulary("kept")
    first = analysis.analyse_chunk(text_chunk([" ".join(terms[:30_000]), " ".join(terms)]),
                                  vocabulary)
    assert first.terms == terms
    again = analysis.analyse_chunk(text_chunk([" ".join(reversed(terms)), "T1 t0 \u00e9 T0"]),
                                  vocabulary)
    assert again.terms == []  # (é alone is no token)
    np.testing.assert_array_equal(again.entry_terms[:60_000], np.arange(60_000))
    np.testing.assert_array_equal(again.entry_terms[60_000:], [0, 1])
    np.testing.assert_array_equal(again.entry_counts[60_000:], [2, 1])


# ---- the table's own checks --------------------------------------------------------------------


NONE = np.zeros(0, dtype=np.int64)
NO_CHARACTERS = (np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int32))
E_ACUTE = (np.array([0xe9], dtype=np.int32), np.array([0xe9], dtype=np.int32))


@pytest.mark.parametrize("text, offsets, tokenised, characters, message", [
    (b"ab cd", [], NONE, NO_CHARACTERS, "at least one"),
    (b"ab cd", [-1, 5], NONE, NO_CHARACTERS, "negative"),
    (b"ab cd", [0, 3, 2], NONE, NO_CHARACTERS, "before it begins"),
    (b"ab cd", [0, 6], NONE, NO_CHARACTERS, "beyond the text"),
    (b"ab caf\xc3\xa9", [0, 8], NONE, NO_CHARACTERS, "missing from the characters"),
    (b"ab caf\xc3", [0, 7], NONE, E_ACUTE, "malformed"),
    (b"ab caf\xa9x", [0, 8], NONE, E_ACUTE, "malformed"),
    (b"ab caf\xc3\xa9", [0, 7], NONE, E_ACUTE, "malformed"),
    # after a term of its own was numbered
    (b"fresh caf\xc3\xa9", [0, 11], NONE, NO_CHARACTERS, "missing from the characters"),
    (b"fresh xyzw", [0, 6, 10], [1], NO_CHARACTERS, "not ended by NUL"),
    (b"ab\0new\0", [0, 7], [1], NO_CHARACTERS, "ascending document numbers"),
    (b"ab\0new\0", [0, 3, 7], [1, 0], NO_CHARACTERS, "ascending document numbers"),
    (b"ab\0new", [0, 6], [0], NO_CHARACTERS, "not ended by NUL"),
    (b"ab", [0, 2], NONE, (np.array([0x41], np.int32), np.array([-1], np.int32)), "beyond ASCII"),
    (b"ab", [0, 2], NONE, (np.array([0xe9, 0xe8], np.int32), np.array([-1, -1], np.int32)),
     "ascending"),
    (b"ab", [0, 2], NONE, (np.array([0xe9], np.int32), NONE.astype(np.int32)), "as many"),
    (b"ab", [0, 2], NONE, (np.array([0xe9], np.int32), np.array([-2], np.int32)), "out of range"),
])
def test_bad_input_is_refused_and_adds_no_term(text, offsets, tokenised, characters, message):
    """Refused, whether before any term is numbered or after some were: the
    table holds what it held before."""
    table = m._TermTable()
    table.analyse(b"ab zz", np.array([0, 5]), NONE, *NO_CHARACTERS)
    with pytest.raises(ValueError, match=message):
        table.analyse(text, np.array(offsets, dtype=np.int64), np.array(tokenised, np.int64),
                      *characters)
    assert len(table) == 2
    *_, added = table.analyse(b"new\0ab\0", np.array([0, 7]), np.array([0]), *NO_CHARACTERS)
    assert added == b"new\0"
    assert table.analyse(b"NEW zz", np.array([0, 6]), NONE, *NO_CHARACTERS)[2].tolist() == [1, 2]
