"""The fit: bit for bit TfidfVectorizer's, in any number of worker processes;
the fitted corpus on disk, its checks and its atomic writing; the fit command."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

from tfidf_native.commands.cli import main
from tfidf_native.corpus import analysis, fitting, sources, store
from tfidf_native.corpus import streamed as streamed_fit
from tfidf_native.corpus.attributes import ATTRIBUTES, min_ranks
from tfidf_native.corpus.fitting import fit_tfidf, model_from_fit
from tfidf_native.corpus.sources import Corpus, CorpusSource, TextChunk, load_corpus
from tfidf_native.errors import ReportError
from tfidf_native.files import atomic
from support import (HANG_SECONDS, STOP_SECONDS, assert_same_bits, finish, record_syncs,
                     running, start_with_workers)

# ---- corpora ----------------------------------------------------------------------------


def generated_texts(seed, n=400):
    """Zipf-like words with letters beyond ASCII, capitals, one-letter words
    (not tokens), punctuation, empty and blank documents, repeated texts."""
    rng = np.random.default_rng(seed)
    letters = list("abcdeéüßøñжλ")
    words = ["".join(rng.choice(letters, size=rng.integers(1, 6))) for _ in range(300)]
    words += ["Ünïcode", "ΣΊΣΥΦΟΣ", "naïve", "x", "İstanbul"]
    weights = 1.0 / np.arange(1, len(words) + 1)
    weights /= weights.sum()
    texts = []
    for i in range(n):
        if i % 37 == 0:
            texts.append("")
        elif i % 41 == 0:
            texts.append(" \n\t ")
        elif i % 53 == 0:
            texts.append(texts[-1])
        else:
            tokens = rng.choice(words, size=rng.integers(1, 120), p=weights)
            texts.append(" ".join(tokens) + rng.choice(["", ".", "!\n", " -- "]))
    return texts


@pytest.fixture(autouse=True)
def small_chunks(monkeypatch):
    """Chunks of a few kilobytes, so that even small corpora span many."""
    monkeypatch.setattr(sources, "CHUNK_BYTES", 3000)


def write_jsonl(path, texts, ids=None):
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            record = {"text": text} if ids is None else {"id": ids[i], "text": text}
            f.write(json.dumps(record, ensure_ascii=i % 2 == 0) + "\n")
    return str(path)


@pytest.fixture(params=["pydoc", "generated", "jsonl", "folder"])
def written(request, tmp_path):
    """A corpus source and the documents it was made from, as written: the
    reference never reads them back through the fit's own reader."""
    if request.param == "pydoc":
        return CorpusSource(None), sources.default_corpus()
    texts = generated_texts(seed=len(request.param))
    if request.param == "jsonl":
        names = [f"line {number}" for number in range(1, len(texts) + 1)]
        return CorpusSource(write_jsonl(tmp_path / "c.jsonl", texts)), Corpus("", names, texts)
    if request.param == "generated":
        corpus = Corpus("generated", [f"d{i}" for i in range(len(texts))], texts)
        return CorpusSource.of(corpus), corpus
    names = [f"{i:04d}.txt" for i in range(len(texts))]
    for name, text in zip(names, texts):
        (tmp_path / name).write_text(text, encoding="utf-8")
    return CorpusSource(str(tmp_path)), Corpus("", names, texts)


@pytest.fixture
def source(written):
    return written[0]


# ---- the fit, bit for bit --------------------------------------------------------------------


@pytest.mark.parametrize("jobs", [1, 2, 3])
def test_fit_is_tfidf_vectorizer_bit_for_bit(written, jobs):
    source, documents = written
    assert len(list(source.chunks())) > 1
    fit = fit_tfidf(source, jobs)
    assert fit.names == documents.names
    assert_is_the_vectorizers(fit, documents.texts)


@pytest.mark.parametrize("jobs", [1, 2])
def test_vocabularies_begun_afresh_give_the_same_fit(monkeypatch, jobs):
    """A worker (or the one process) that begins a new vocabulary after a few
    terms: the chunks of each are merged as those of the kept one."""
    monkeypatch.setattr(analysis, "KEPT_TERMS_LIMIT", 30)
    texts = generated_texts(seed=8)
    source = CorpusSource.of(Corpus("generated", [f"d{i}" for i in range(len(texts))], texts))
    assert_is_the_vectorizers(fit_tfidf(source, jobs), texts)


def test_chunks_of_a_kept_vocabulary_out_of_order_are_refused():
    source = CorpusSource.of(Corpus("two", ["a", "b"], ["xx yy", "yy zz"]))
    vocabulary = analysis.Vocabulary("worker")
    first, second = (analysis.analyse_chunk(TextChunk((name,), (text,)), vocabulary)
                     for name, text in (("a", "xx yy"), ("b", "yy zz")))
    assert (second.known, second.terms) == (2, ["zz"])
    with pytest.raises(RuntimeError, match="out of order"):
        fitting.merge_chunks(source, [second, first])


def assert_is_the_vectorizers(fit, texts):
    vectorizer = TfidfVectorizer(dtype=np.float64)
    expected = vectorizer.fit_transform(texts)
    assert fit.matrix.shape == expected.shape
    # the stored order too: it is the order in which each row's norm was summed
    np.testing.assert_array_equal(fit.matrix.indptr, expected.indptr)
    np.testing.assert_array_equal(fit.matrix.indices, expected.indices)
    assert_same_bits(fit.matrix.data, expected.data, "values")
    assert fit.terms == vectorizer.get_feature_names_out().tolist()
    assert_same_bits(fit.idf, vectorizer.idf_, "idf")
    analyzer = vectorizer.build_analyzer()
    np.testing.assert_array_equal(fit.lengths, [len(analyzer(t)) for t in texts])


@pytest.mark.parametrize("seed", [3, 4])
def test_tokens_are_the_vectorizers_analyzers(seed):
    """The workers' analysis, without scikit-learn, gives its analyzer's
    tokens: final sigma, dotted capital I, ß, digits, underscores, marks."""
    texts = generated_texts(seed) + [
        "ΟΔΟΣ ΣΊΣΥΦΟΣ Σ", "İİ ıI ǅungla ﬁne ẞtraße", "a1 _x x_ 42 ٣٤ x²y", "a b cd e fg h", "ab",
        "cafe\u0301 e\u0301e\u0301 ğğ", "Straße-Öl\u2028naïve\tTAB", "\U0001d400\U0001d401 ab"]
    analyzer = TfidfVectorizer(dtype=np.float64).build_analyzer()
    assert [analysis.analyse_text(t) for t in texts] == [analyzer(t) for t in texts]


@pytest.mark.parametrize("setting, value", [
    ("lowercase", False), ("token_pattern", r"(?u)\b\w+\b"), ("ngram_range", (1, 2)),
    ("stop_words", "english"), ("strip_accents", "unicode"), ("analyzer", "char"),
])
def test_a_vectorizer_analysing_otherwise_is_refused(setting, value):
    params = TfidfVectorizer(dtype=np.float64).get_params()
    analysis.check_analysis(params)
    with pytest.raises(ReportError, match=f"analyses text differently.*{setting}"):
        analysis.check_analysis({**params, setting: value})


@pytest.mark.parametrize("strings", [
    ["b", "a", "ab", "aa", "", "é", "e\u0301", "\uffff", "\U0001d400", "Z", "_1", "10", "9"],
    ["x" * 70, "x" * 69 + "y", "x" * 69, "w"],  # longer than what NumPy sorts
    [],
])
def test_text_order_is_pythons_string_order(strings):
    order = analysis.text_order(strings)
    assert [strings[i] for i in order] == sorted(strings)


def reference_model(texts, names, priority):
    """The model as the report built it in one process before the parallel fit."""
    vectorizer = TfidfVectorizer(dtype=np.float64)
    matrix = vectorizer.fit_transform(texts).tocsr()
    matrix.sort_indices()
    analyzer = vectorizer.build_analyzer()
    keys = {"length": [len(analyzer(t)) for t in texts],
            "terms": np.diff(matrix.indptr).tolist(), "name": names}
    ranks = np.concatenate([min_ranks(keys[a]) for a in ATTRIBUTES])
    id_order = sorted(range(len(names)), key=lambda i: (names[i], i))
    id_ranks = np.empty(len(names), dtype=np.int32)
    id_ranks[id_order] = np.arange(len(names))
    return matrix, ranks, id_ranks


@pytest.mark.parametrize("jobs", [1, 2])
def test_model_matches_the_single_process_one(jobs):
    texts = generated_texts(seed=5)
    names = [f"doc{i % 50}" for i in range(len(texts))]  # repeated names tie
    source = CorpusSource.of(Corpus("generated", names, texts))
    model = model_from_fit(fit_tfidf(source, jobs), ["terms", "name"])
    matrix, ranks, id_ranks = reference_model(texts, names, ["terms", "name"])
    np.testing.assert_array_equal(model.indptr, matrix.indptr)
    np.testing.assert_array_equal(model.indices, matrix.indices)
    assert_same_bits(model.values, matrix.data, "values")
    np.testing.assert_array_equal(model.ranks, ranks)
    np.testing.assert_array_equal(model.id_ranks, id_ranks)
    np.testing.assert_array_equal(model.priority, [1, 2])
    assert (model.indptr.dtype, model.indices.dtype, model.ranks.dtype) == \
        (np.int64, np.int32, np.int32)


@pytest.mark.parametrize("keys", [
    [3, 1, 3, 2, 1, 0],
    np.array([3, 1, 3, 2, 1, 0]),
    ["b", "a", "b", "", "a\udce9", "a"],
    [],
])
def test_min_ranks_share_the_lowest_rank(keys):
    expected = [sorted(keys).index(k) for k in keys]
    np.testing.assert_array_equal(min_ranks(keys), expected)


def test_query_transform_is_the_fitted_vectorizers(written):
    source, documents = written
    vectorizer = TfidfVectorizer(dtype=np.float64)
    vectorizer.fit(documents.texts)
    fit = fit_tfidf(source, 1)
    queries = ["", "zebra", "the the the class", "Ünïcode naïve ΣΊΣΥΦΟΣ x",
               " ".join(fit.terms[:50:3]), fit.terms[-1] + " " + fit.terms[0] * 2]
    expected = vectorizer.transform(queries)
    got = fitting.query_transform(fit.terms, fit.idf)(queries)
    np.testing.assert_array_equal(got.indptr, expected.indptr)
    np.testing.assert_array_equal(got.indices, expected.indices)
    assert_same_bits(got.data, expected.data, "query values")


@pytest.mark.parametrize("texts, message", [
    (["", "  ", "\n"], "holds no documents with text"),
    (["a", "b !", "? c"], "cannot fit TF-IDF on the corpus: empty vocabulary"),
])
def test_corpora_without_terms_are_refused(tmp_path, texts, message):
    with pytest.raises(ReportError, match=message):
        fit_tfidf(CorpusSource(write_jsonl(tmp_path / "c.jsonl", texts)), 2)


def test_the_first_bad_line_is_reported(tmp_path):
    lines = [json.dumps({"text": f"word{i} other"}) for i in range(300)]
    lines[150], lines[280] = "{broken", "[]"
    path = tmp_path / "c.jsonl"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ReportError, match=r"line 151: not valid JSON"):
        fit_tfidf(CorpusSource(str(path)), 2)


@pytest.mark.parametrize("lines, outcome", [
    (['{"text": "a"}', ' {"text": "b"} ', '{"id": 7, "text": "c\u2028d"}'],
     (["line 1", "line 2", "7"], ["a", "b", "c\u2028d"])),
    (['{"text": "a"}', '{"text": "b"}, {"text": "c"}'], "line 2: not valid JSON (Extra data)"),
    (['{"text": "a", "x": {"y": 1}', '{"z": 2}}'], "line 1: not valid JSON"),
    # as many values as lines, yet a record spans two lines and a line holds two
    (['{"text": "a"}', '{"text": "b"}, {"text": "c"}', '{"text": "d", "x": [{"k": 1}',
      '{"k": 2}]}'], "line 2: not valid JSON (Extra data)"),
    (['{"text": "a", "x": [{"k": 1}', '{"k": 2}]}', '{"text": "b"}, {"text": "c"}'],
     "line 1: not valid JSON"),
    (['{"text": "a"}', '{"title": "b"}'], "line 2: no string field 'text'"),
    (['{"text": "a"}', '["text"]'], "line 2: no string field 'text'"),
    (['{"text": "a", "text": "b"}', '{"text": NaN, "id": null}'], "line 2: no string field"),
])
def test_jsonl_chunks_parse_as_lines_do(tmp_path, lines, outcome):
    """Each line is parsed on its own: a record that runs into the next line
    is refused at its line, even where the file holds as many values as lines."""
    path = tmp_path / "c.jsonl"
    path.write_text("\n".join(lines) + "\n")
    if isinstance(outcome, str):
        with pytest.raises(ReportError, match=outcome.replace("(", r"\(")
                           .replace(")", r"\)")):
            load_corpus(str(path))
    else:
        corpus = load_corpus(str(path))
        assert (corpus.names, corpus.texts) == outcome


# ---- the fitted corpus on disk ---------------------------------------------------------------


def fit_command(*args):
    return main(["fit", *map(str, args), "--quiet"])


@pytest.fixture
def jsonl_corpus(tmp_path):
    texts = generated_texts(seed=11, n=300)
    # names with a line break, a lone surrogate (a file name's byte that is
    # not UTF-8) and repeats
    ids = [f"id {i % 120}" + ("\n" if i == 3 else "") + ("\udce9" if i == 4 else "")
           for i in range(len(texts))]
    return write_jsonl(tmp_path / "corpus.jsonl", texts, ids)


@pytest.fixture
def fitted(tmp_path, jsonl_corpus):
    out = tmp_path / "fitted"
    assert fit_command(jsonl_corpus, "--out", out, "--jobs", "2") == 0
    return out


def test_store_round_trip(tmp_path, jsonl_corpus, fitted):
    loaded = store.load(str(fitted), ["length", "terms"])
    source = CorpusSource(jsonl_corpus)
    model = model_from_fit(fit_tfidf(source, 1), ["length", "terms"])
    for name in ("indptr", "indices", "values", "ranks", "id_ranks", "priority", "idf"):
        a, b = getattr(loaded.model, name), getattr(model, name)
        assert a.dtype == b.dtype and a.shape == b.shape, name
        assert_same_bits(a.view(np.float64) if a.dtype == np.float64 else a.astype(np.float64),
                         b.view(np.float64) if b.dtype == np.float64 else b.astype(np.float64),
                         name)
    assert loaded.model.names == model.names and "id 3\n" in model.names
    assert loaded.model.vocabulary == model.vocabulary
    assert isinstance(np.load(fitted / "values.npy", mmap_mode="r"), np.memmap)
    header = loaded.header
    assert header["format_version"] == store.FORMAT_VERSION
    assert set(header["versions"]) == {"tfidf-native", "numpy", "scikit-learn", "python"}
    assert set(header["files"]) == set(os.listdir(fitted)) - {"header.json"}
    assert (fitted.stat().st_mode & 0o777) == 0o777 & ~current_umask()


@pytest.mark.parametrize("replacing", [False, True], ids=["new", "force"])
def test_a_fitted_corpus_is_on_the_disk_before_it_is_renamed_into_place(
        monkeypatch, tmp_path, jsonl_corpus, replacing):
    """Every file of the new folder and the folder itself are synced before
    the folder takes the target's name, and the parent after. (Fails with
    _fsync_dir(temporary) dropped from save_with.)"""
    out = os.path.realpath(tmp_path / "fitted")
    if replacing:
        assert fit_command(jsonl_corpus, "--out", out, "--jobs", "1") == 0
    calls = record_syncs(monkeypatch)
    exchange = atomic.exchange

    def exchanging(a, b):  # the other way a folder takes the target's name
        calls.append(("rename", a, b))
        return exchange(a, b)

    monkeypatch.setattr(atomic, "exchange", exchanging)
    assert fit_command(jsonl_corpus, "--out", out, "--jobs", "1", *["--force"] * replacing) == 0
    parent = os.path.dirname(out)
    *_, into_place = [call for call in calls if call[0] == "rename"]
    _, temporary, target = into_place
    assert os.path.dirname(temporary) == parent and target == out
    at = calls.index(into_place)
    synced = [call[1] for call in calls[:at] if call[0] == "fsync"]
    files = sorted(os.listdir(out))
    assert files == sorted([*json.loads((tmp_path / "fitted" / "header.json").read_text())["files"],
                            "header.json"])
    assert sorted(os.path.relpath(path, temporary) for path in synced[:-1]) == files
    assert synced[-1] == temporary  # the folder, after its files
    assert calls[at + 1:] == [("fsync", parent)]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_fit_writes_the_same_bytes_for_any_number_of_jobs(tmp_path, jsonl_corpus, fitted):
    again = tmp_path / "again"
    assert fit_command(jsonl_corpus, "--out", again, "--jobs", "1") == 0
    headers = [json.loads((d / "header.json").read_text()) for d in (fitted, again)]
    assert headers[0]["files"] == headers[1]["files"]


@pytest.fixture
def small_passes(monkeypatch):
    """Stretches of rows and batches of document frequencies of a few
    entries, so that the streamed fit of a small corpus takes many."""
    monkeypatch.setattr(streamed_fit, "STRETCH_ENTRIES", 500)
    monkeypatch.setattr(streamed_fit, "DF_BATCH_ENTRIES", 700)


@pytest.mark.parametrize("jobs", [1, 2])
def test_the_streamed_fit_writes_the_fit_in_memory_byte_for_byte(tmp_path, jsonl_corpus,
                                                                  small_passes, jobs):
    source = CorpusSource(jsonl_corpus)
    assert len(list(source.chunks())) > 5
    streamed, in_memory = tmp_path / "streamed", tmp_path / "in_memory"
    counts = streamed_fit.fit_to_folder(source, jobs, str(streamed))
    store.save(model_from_fit(fit_tfidf(source, 1), []), source.source, str(in_memory))
    headers = [json.loads((d / "header.json").read_text()) for d in (streamed, in_memory)]
    assert headers[0] == headers[1]
    assert counts == tuple(headers[0]["corpus"][key]
                           for key in ("documents", "terms", "stored_entries"))
    assert sorted(os.listdir(streamed)) == sorted(os.listdir(in_memory))


def fail_on_third(original):
    calls = []

    def failing(*args):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("failed mid-fit")
        return original(*args)
    return failing


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("module, name", [(analysis, "analyse_chunk"),
                                          (streamed_fit, "tfidf_rows"),
                                          (store.writing, "write_file")])
def test_a_fit_failing_midway_leaves_no_output(monkeypatch, tmp_path, jsonl_corpus, small_passes,
                                               module, name, jobs):
    """In the first pass, the second, or writing the files after them: the
    folder being written goes, spill files and all."""
    monkeypatch.setattr(module, name, fail_on_third(getattr(module, name)))
    with pytest.raises(RuntimeError, match="failed mid-fit"):
        streamed_fit.fit_to_folder(CorpusSource(jsonl_corpus), jobs, str(tmp_path / "out"))
    assert os.listdir(tmp_path) == ["corpus.jsonl"]


def mapped_resident_kib(path):
    """This process's resident KiB of its mappings of the file at `path`."""
    total, inside = 0, False
    with open("/proc/self/smaps") as f:
        for line in f:
            if line[0] in "0123456789abcdef" and "-" in line.split()[0]:
                inside = line.rstrip().endswith(str(path))
            elif inside and line.startswith("Rss:"):
                total += int(line.split()[1])
    return total


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps"), reason="needs /proc/PID/smaps")
def test_the_mapped_rows_are_given_back_once_the_index_is_built(fitted):
    from tfidf_native.evaluation.core import Settings
    from tfidf_native.evaluation.local import Evaluator

    loaded = store.load(str(fitted), ["length"])
    files = [fitted / name for name in ("indices.npy", "values.npy")]
    assert all(mapped_resident_kib(path) > 0 for path in files)  # read by the checks
    evaluator = Evaluator(loaded.model, Settings(k=5, tau=1e-6))
    assert [mapped_resident_kib(path) for path in files] == [0, 0]
    # still readable, from the file
    assert_same_bits(np.asarray(loaded.model.values), np.load(fitted / "values.npy"), "values")
    assert evaluator.scorer.indexes["exact"].nnz == loaded.model.values.size


def test_ascii_names_are_a_sequence_of_the_names(tmp_path):
    names = ["b", "a", "", "b", "ccc"]
    corpus = write_jsonl(tmp_path / "c.jsonl", ["xx yy"] * len(names), names)
    assert fit_command(corpus, "--out", tmp_path / "out") == 0
    loaded = store.load(str(tmp_path / "out"), [])
    read = loaded.model.names
    assert isinstance(read, store.AsciiNames)
    assert read == names and names == read and read != names[:-1] and read != "bab"
    assert (list(read), len(read), read[-1], read[1:4], read[::-2]) == (
        names, 5, "ccc", names[1:4], names[::-2])
    for outside in (5, -6):
        with pytest.raises(IndexError):
            read[outside]


def test_report_on_the_fitted_corpus_is_the_report_on_the_corpus(tmp_path, jsonl_corpus,
                                                                   fitted, capsys):
    runs = {}
    for how, args in (("corpus", ["--corpus", jsonl_corpus, "--jobs", "1"]),
                      ("corpus2", ["--corpus", jsonl_corpus, "--jobs", "2"]),
                      ("fitted", ["--fitted", str(fitted)])):
        path = tmp_path / f"{how}.json"
        assert main(["report", "--quiet", "--k", "5", "--priority", "terms,length",
                     "--query", "ab éü", "--query", "naïve ñ", "--json", str(path), *args]) == 0
        runs[how] = json.loads(path.read_text())
    capsys.readouterr()
    for other in ("corpus2", "fitted"):
        assert runs[other]["queries"] == runs["corpus"]["queries"]
        assert runs[other]["summary"] == runs["corpus"]["summary"]
    fitted_record = runs["fitted"]["corpus"].pop("fitted")
    assert runs["fitted"]["corpus"] == runs["corpus"]["corpus"]
    assert fitted_record["path"] == str(fitted)


def flip_byte(path):
    data = bytearray(path.read_bytes())
    data[-3] ^= 0x01
    path.write_bytes(bytes(data))


def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[:-8])


def set_header(path, **changes):
    header = json.loads(path.read_text())
    header.update(changes)
    path.write_text(json.dumps(header))


LEFT_OUT = object()


def other_vectorizer(**changes):
    """This version's vectorizer settings with some changed or LEFT_OUT."""
    settings = {**fitting.vectorizer_settings(), **changes}
    return {key: value for key, value in settings.items() if value is not LEFT_OUT}


@pytest.mark.parametrize("damage, message", [
    (lambda d: (d / "indices.npy").unlink(), "is damaged: indices.npy is missing"),
    (lambda d: truncate(d / "values.npy"), "is damaged: values.npy has"),
    (lambda d: flip_byte(d / "values.npy"), "is damaged: values.npy does not match its checksum"),
    (lambda d: flip_byte(d / "names.bin"), "is damaged: names.bin does not match its checksum"),
    (lambda d: set_header(d / "header.json", format_version=2),
     "holds a fitted corpus of format version 2; this tfidf-native"),
    (lambda d: (d / "header.json").write_text("{"), "is damaged: header.json is not valid JSON"),
    (lambda d: (d / "header.json").unlink(), "is not a fitted corpus (no header.json)"),
    (lambda d: set_header(d / "header.json", format="something else"), "is not a fitted corpus"),
    (lambda d: set_header(d / "header.json", files={}), "is damaged: header.json lacks"),
    # fitted under other settings: ranks and scores that this version would not give
    (lambda d: set_header(d / "header.json", vectorizer=other_vectorizer(sublinear_tf=True)),
     "was fitted with other vectorizer settings; fit it again"),
    (lambda d: set_header(d / "header.json", vectorizer=other_vectorizer(norm="l1")),
     "was fitted with other vectorizer settings; fit it again"),
    (lambda d: set_header(d / "header.json", vectorizer=other_vectorizer(lowercase=False)),
     "was fitted with other vectorizer settings; fit it again"),
    (lambda d: set_header(d / "header.json", vectorizer=other_vectorizer(smooth_idf=LEFT_OUT)),
     "was fitted with other vectorizer settings; fit it again"),
    (lambda d: set_header(d / "header.json", attributes=["terms", "length", "name"]),
     "was fitted with the tie-break attributes ['terms', 'length', 'name'], not "
     "['length', 'terms', 'name']: fit it again"),
    (lambda d: set_header(d / "header.json", attributes=["length", "terms"]),
     "was fitted with the tie-break attributes ['length', 'terms'], not "
     "['length', 'terms', 'name']: fit it again"),
    (lambda d: set_header(d / "header.json", attributes=None),
     "was fitted with the tie-break attributes None, not"),
])
def test_a_damaged_fitted_corpus_is_an_error(capsys, fitted, damage, message):
    capsys.readouterr()  # the fit's own notes
    damage(fitted)
    code = main(["report", "--quiet", "--fitted", str(fitted)])
    err = capsys.readouterr().err
    assert code == 1
    assert err.startswith("error: ") and message in err, err
    assert "Traceback" not in err


def rehash(folder):
    """Brings the header's sizes and checksums in line with the files, as
    whoever alters a fitted corpus on purpose would."""
    header = json.loads((folder / "header.json").read_text())
    for file in header["files"]:
        header["files"][file] = store.file_entry(str(folder / file))
    (folder / "header.json").write_text(json.dumps(header))


def alter(folder, file, change):
    array = np.load(folder / file)
    change(array, np.load(folder / "indptr.npy"))
    np.save(folder / file, array)
    rehash(folder)


def unsort_a_row(indices, indptr):
    row = int(np.flatnonzero(np.diff(indptr) >= 2)[0])
    at = int(indptr[row])
    indices[at], indices[at + 1] = indices[at + 1], indices[at]


def repeat_a_term(folder):
    terms = store.load(str(folder), []).transform.__self__.get_feature_names_out().tolist()
    blob, offsets = store.encode_strings([terms[0], *terms[:-1]])
    (folder / "terms.bin").write_bytes(blob)
    np.save(folder / "term_offsets.npy", offsets)
    rehash(folder)


@pytest.mark.parametrize("damage, message", [
    (lambda d: alter(d, "indices.npy", lambda a, p: a.__setitem__(3, 10**6)),
     "indices.npy holds a term number outside 0 to "),
    (lambda d: alter(d, "indices.npy", lambda a, p: a.__setitem__(3, -1)),
     "indices.npy holds a term number outside 0 to "),
    (lambda d: alter(d, "indices.npy", unsort_a_row),
     "indices.npy holds a row whose terms are not in ascending order"),
    (lambda d: alter(d, "indptr.npy", lambda a, p: a.__setitem__(1, a[2] + 1)),
     "indptr.npy does not give rows of the stored entries"),
    (lambda d: alter(d, "indptr.npy", lambda a, p: a.__setitem__(-1, a[-1] - 1)),
     "indptr.npy does not give rows of the stored entries"),
    (lambda d: alter(d, "values.npy", lambda a, p: a.__setitem__(7, np.nan)),
     "values.npy holds a value that is not finite"),
    (lambda d: alter(d, "idf.npy", lambda a, p: a.__setitem__(0, np.nan)),
     "idf.npy holds a value that is not finite"),
    (lambda d: alter(d, "id_ranks.npy", lambda a, p: a.__setitem__(0, a[1])),
     "id_ranks.npy is not a permutation of the document numbers"),
    (repeat_a_term, "terms.bin holds terms that are not distinct and in ascending order"),
    (lambda d: (d / "header.json").write_text('{"a": ' * 100000 + "1" + "}" * 100000),
     "header.json is nested too deeply to read"),
    (lambda d: set_header(d / "header.json", format_version="1"),
     'header.json gives format_version as the string "1", not an integer'),
])
def test_a_corpus_altered_with_its_checksums_is_an_error(capsys, fitted, damage, message):
    """Whoever alters the arrays and the header's checksums with them gets an
    error naming the corpus and what is wrong, not a traceback."""
    damage(fitted)
    capsys.readouterr()
    code = main(["report", "--quiet", "--fitted", str(fitted)])
    err = capsys.readouterr().err
    assert code == 1 and err.count("\n") == 1, err
    assert err.startswith(f"error: the fitted corpus at {fitted} is damaged: {message}")
    assert err.endswith("; fit it again\n")


def urandom_names(folder):
    (folder / "names.bin").unlink()
    (folder / "names.bin").symlink_to("/dev/urandom")
    header = json.loads((folder / "header.json").read_text())
    header["files"]["names.bin"] = {"bytes": 0, "sha256": hashlib.sha256().hexdigest()}
    (folder / "header.json").write_text(json.dumps(header))


@pytest.mark.parametrize("arrange, message", [
    (lambda d: ((d / "header.json").unlink(), os.mkfifo(d / "header.json")),
     "header.json is a FIFO, not a regular file"),
    (lambda d: ((d / "values.npy").unlink(), os.mkfifo(d / "values.npy")),
     "values.npy is a FIFO, not a regular file"),
    (urandom_names, "names.bin is a character device, not a regular file"),
])
def test_a_fifo_or_a_device_in_a_fitted_corpus_is_refused_at_once(fitted, arrange, message):
    arrange(fitted)
    done = subprocess.run([sys.executable, "-m", "tfidf_native", "report", "--quiet",
                           "--fitted", str(fitted)], capture_output=True, text=True,
                          timeout=HANG_SECONDS)
    assert (done.returncode, done.stderr) == (
        1, f"error: the fitted corpus at {fitted} is damaged: {message}; fit it again\n")


def same_model(a, b):
    """The same documents, arrays and vocabulary, bit for bit."""
    assert a.names == b.names and a.vocabulary == b.vocabulary
    for name in ("indptr", "indices", "values", "ranks", "id_ranks", "idf"):
        x, y = np.asarray(getattr(a, name)), np.asarray(getattr(b, name))
        assert x.dtype == y.dtype and x.tobytes() == y.tobytes(), name


@pytest.mark.parametrize("hook", ["_array", "vectorizer_settings"])
def test_a_refit_while_a_corpus_is_read_changes_nothing_read(monkeypatch, tmp_path, jsonl_corpus,
                                                            fitted, hook):
    """Another fitted corpus of the same counts (the documents in reverse
    order) renamed into place between two of the arrays, or while the
    header's checks import scikit-learn: what is read is the first corpus,
    whole."""
    lines = open(jsonl_corpus, encoding="utf-8").read().splitlines()
    (tmp_path / "reversed.jsonl").write_text("\n".join(reversed(lines)) + "\n", "utf-8")
    assert fit_command(tmp_path / "reversed.jsonl", "--out", tmp_path / "other") == 0
    expected = store.load(str(fitted), ["length"]).model
    assert store.load(str(tmp_path / "other"), ["length"]).model.names != expected.names
    original, swapped = getattr(store.reading, hook), []

    def then_swap(*args, **kwargs):
        result = original(*args, **kwargs)
        if not swapped:
            os.rename(fitted, tmp_path / "old")
            os.rename(tmp_path / "other", fitted)
            swapped.append(hook)
        return result

    monkeypatch.setattr(store.reading, hook, then_swap)
    same_model(store.load(str(fitted), ["length"]).model, expected)
    assert swapped


def identity(folder):
    return hashlib.sha256((folder / "header.json").read_bytes()).hexdigest()


def test_a_shard_is_read_from_checked_blocks(monkeypatch, tmp_path, jsonl_corpus):
    """A worker's rows (`load_rows`) are those of the whole corpus; a shard
    that reads an altered block is refused, one that does not read it is
    not; a header without block checksums (an older fit) checks whole files."""
    monkeypatch.setattr(store.writing, "BLOCK_BYTES", 1024)
    folder = tmp_path / "fitted"
    assert fit_command(jsonl_corpus, "--out", folder, "--jobs", "1") == 0
    whole = store.load(str(folder), ["terms"]).model
    header = json.loads((folder / "header.json").read_text())
    assert header["block_bytes"] == 1024 and len(header["files"]["values.npy"]["blocks"]) > 20
    for start, stop in ((0, 1), (17, 150), (150, 300)):
        part = store.load_rows(str(folder), identity(folder), start, stop, ["terms"])
        lo, hi = whole.indptr[start], whole.indptr[stop]
        assert part.names == whole.names[start:stop]
        assert part.indptr.tolist() == (whole.indptr[start:stop + 1] - lo).tolist()
        assert part.indices.tobytes() == whole.indices[lo:hi].tobytes()
        assert part.values.tobytes() == whole.values[lo:hi].tobytes()
        assert part.ranks.tolist() == whole.ranks.reshape(3, -1)[:, start:stop].ravel().tolist()
        assert part.id_ranks.tolist() == whole.id_ranks[start:stop].tolist()
    # a byte of a value in the last rows altered, the header left as it was
    data = bytearray((folder / "values.npy").read_bytes())
    data[-5] ^= 0x40
    (folder / "values.npy").write_bytes(bytes(data))
    store.load_rows(str(folder), identity(folder), 0, 150, ["terms"])
    with pytest.raises(ReportError, match=r"is damaged: values\.npy does not match its "
                                                r"checksum \(bytes \d+ to \d+\)"):
        store.load_rows(str(folder), identity(folder), 150, 300, ["terms"])
    for entry in header["files"].values():
        del entry["blocks"]
    (folder / "header.json").write_text(json.dumps(header))
    with pytest.raises(ReportError, match=r"values\.npy does not match its checksum \("):
        store.load_rows(str(folder), identity(folder), 0, 150, ["terms"])


def test_a_shard_of_another_corpus_or_of_altered_rows_is_refused(tmp_path, fitted):
    checked = store.check(str(fitted))
    assert checked.identity == identity(fitted)
    with pytest.raises(ReportError, match="is not the one this report checked"):
        store.load_rows(str(fitted), "0" * 64, 0, 10, ["length"])
    alter(fitted, "indices.npy", lambda a, p: a.__setitem__(a.size - 2, -3))
    checked = store.check(str(fitted))  # the entries are the workers' to check
    store.load_rows(str(fitted), checked.identity, 0, 150, ["length"])
    with pytest.raises(ReportError, match="indices.npy holds a term number outside"):
        store.load_rows(str(fitted), checked.identity, 150, 300, ["length"])


def test_fitted_corpus_path_errors(capsys, tmp_path):
    assert main(["report", "--fitted", str(tmp_path / "none")]) == 1
    assert capsys.readouterr().err == f"error: no fitted corpus at {tmp_path / 'none'}\n"


def add_user_files(folder):
    """What a user may keep beside a fitted corpus: a report's outputs, notes."""
    (folder / "run1.json").write_text("{}")
    (folder / "runs").mkdir()
    (folder / "runs" / "exact-taat.run").write_text("1 Q0 d 1 1.0 exact-taat\n")
    (folder / "NOTES.txt").write_text("mine")


@pytest.mark.parametrize("existing, force, message", [
    ("fitted", False, "holds a fitted corpus already; add --force to replace it"),
    ("fitted with other files", True,
     "holds a fitted corpus and other files (NOTES.txt, run1.json, runs); --force replaces "
     "only a folder that holds a fitted corpus alone"),
    ("folder", True, "exists and is not a fitted corpus; choose another --out"),
    ("file", True, "exists and is not a fitted corpus; choose another --out"),
    ("no parent", False, "no folder"),
    ("inside a fitted corpus", True, "is inside the fitted corpus at"),
])
def test_an_existing_target_is_not_replaced(capsys, tmp_path, jsonl_corpus, fitted, existing,
                                            force, message):
    target = {"fitted": fitted, "fitted with other files": fitted,
              "folder": tmp_path / "folder", "file": tmp_path / "file",
              "no parent": tmp_path / "missing" / "out",
              "inside a fitted corpus": fitted / "sub"}[existing]
    if existing == "folder":
        target.mkdir()
        (target / "keep.txt").write_text("mine")
    if existing == "file":
        target.write_text("mine")
    if existing == "fitted with other files":
        add_user_files(fitted)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    code = fit_command(jsonl_corpus, "--out", target, *(["--force"] if force else []))
    assert code == 1
    assert message in capsys.readouterr().err
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    assert not [p for p in tmp_path.rglob(".*")]


def test_force_through_a_symbolic_link_replaces_what_it_links_to(capsys, tmp_path, fitted):
    """The link stays a link to the same folder, which holds the new corpus;
    nothing is left beside either."""
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "current"
    link.symlink_to(fitted)
    other = write_jsonl(tmp_path / "other.jsonl", ["alpha beta", "gamma delta"])
    assert fit_command(other, "--out", link, "--force") == 0
    assert link.is_symlink() and os.readlink(link) == str(fitted)
    assert store.load(str(fitted), []).model.n_docs == 2
    assert sorted(os.listdir(tmp_path)) == ["corpus.jsonl", "fitted", "links", "other.jsonl"]
    assert os.listdir(tmp_path / "links") == ["current"]


def test_force_replaces_a_fitted_corpus(capsys, tmp_path, fitted):
    other = write_jsonl(tmp_path / "other.jsonl", ["alpha beta", "gamma delta"])
    assert fit_command(other, "--out", fitted, "--force") == 0
    assert "2 documents" in capsys.readouterr().out
    assert store.load(str(fitted), []).model.n_docs == 2
    assert sorted(os.listdir(tmp_path)) == ["corpus.jsonl", "fitted", "other.jsonl"]


def test_an_interrupted_write_leaves_nothing(monkeypatch, tmp_path, jsonl_corpus):
    written = []
    original = store.writing.write_file

    def interrupted(folder, name, content):
        if len(written) == 3:
            raise KeyboardInterrupt
        written.append(name)
        return original(folder, name, content)

    monkeypatch.setattr(store.writing, "write_file", interrupted)
    model = model_from_fit(fit_tfidf(CorpusSource(jsonl_corpus), 1), [])
    with pytest.raises(KeyboardInterrupt):
        store.save(model, "corpus", str(tmp_path / "out"))
    assert os.listdir(tmp_path) == ["corpus.jsonl"]


KILLED_WHILE_WRITING = textwrap.dedent("""
    import os, signal, sys
    from tfidf_native.commands import cli
    from tfidf_native.corpus import store

    original = store.writing.write_file
    def write_then_die(folder, name, content):
        if name == "idf.npy":
            os.kill(os.getpid(), signal.SIGKILL)
        return original(folder, name, content)

    store.writing.write_file = write_then_die
    sys.exit(cli.main(sys.argv[1:]))
""")


def test_a_fit_killed_while_writing_leaves_no_complete_looking_folder(tmp_path, jsonl_corpus):
    out = tmp_path / "out"
    killed = subprocess.run([sys.executable, "-c", KILLED_WHILE_WRITING, "fit", jsonl_corpus,
                             "--out", str(out), "--jobs", "1"], capture_output=True)
    assert killed.returncode == -signal.SIGKILL
    assert not out.exists()
    (leftover,) = [p for p in tmp_path.iterdir()
                   if p.name.startswith(".out.") and p.name.endswith(".partial")]
    assert "values.npy" in os.listdir(leftover) and "header.json" not in os.listdir(leftover)
    # the next fit to the same target removes what the killed one left
    assert fit_command(jsonl_corpus, "--out", out) == 0
    assert sorted(os.listdir(tmp_path)) == ["corpus.jsonl", "out"]


# ---- the fit command's worker processes ------------------------------------------------------

SLOW_FIT = textwrap.dedent("""
    import sys, time
    from tfidf_native.commands import cli
    from tfidf_native.corpus import analysis, sources

    sources.CHUNK_BYTES = 2000
    analyse = analysis.analyse_chunk
    def slow(*args):
        time.sleep(0.2)
        return analyse(*args)

    analysis.analyse_chunk = slow
    sys.exit(cli.main(sys.argv[1:]))
""")


@pytest.mark.parametrize("signal_to", ["group", "worker"])
def test_ctrl_c_or_a_killed_worker_ends_the_fit_cleanly(tmp_path, jsonl_corpus, signal_to):
    process, worker_pids = start_with_workers(
        ["fit", jsonl_corpus, "--out", str(tmp_path / "out"), "--jobs", "2"], script=SLOW_FIT)
    sent = time.monotonic()
    if signal_to == "group":
        os.killpg(process.pid, signal.SIGINT)
    else:
        os.kill(worker_pids[0], signal.SIGKILL)
    code, err = finish(process)
    if signal_to == "group":
        assert (code, err) == (130, "interrupted\n")
        assert time.monotonic() - sent < STOP_SECONDS
    else:
        assert (code, err) == (1, f"error: worker process {worker_pids[0]} was killed by "
                                  "SIGKILL; the run was stopped\n")
    assert not [pid for pid in worker_pids if running(pid)]
    assert sorted(os.listdir(tmp_path)) == ["corpus.jsonl"]


FAILING_START = textwrap.dedent("""
    import os, sys
    from tfidf_native.commands import cli
    from tfidf_native.corpus import analysis

    parent = os.getpid()
    prepare = analysis.prepare_analyzer
    def no_analyzer():
        if os.getpid() != parent:
            raise OSError("no analyzer here")
        prepare()

    analysis.prepare_analyzer = no_analyzer
    sys.exit(cli.main(sys.argv[1:]))
""")


def test_a_worker_that_cannot_start_ends_the_fit_with_an_error(tmp_path, jsonl_corpus):
    result = subprocess.run([sys.executable, "-c", FAILING_START, "fit", jsonl_corpus,
                             "--out", str(tmp_path / "out"), "--jobs", "2"],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (
        1, "error: a worker process could not start: OSError: no analyzer here\n")
    assert sorted(os.listdir(tmp_path)) == ["corpus.jsonl"]


def test_jobs_beyond_the_processors_are_lowered_with_a_note(capsys, tmp_path, jsonl_corpus):
    assert fit_command(jsonl_corpus, "--out", tmp_path / "out", "--jobs", "999") == 0
    err = capsys.readouterr().err.splitlines()  # (and the note on the corpus's repeated ids)
    assert err[0] == (f"note: --jobs 999 lowered to {len(os.sched_getaffinity(0))}, the number "
                      "of processors this process may use")
