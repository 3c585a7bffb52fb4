"""The command line under abuse: outputs written whole or not at all and never
over an input, out of memory reported as such, bad inputs reported with their
line, names shown safely, the manifest streamed, options that do nothing
refused, unwritable outputs found before any work."""

import glob
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import tracemalloc

import pytest

import _tfidf_native as native
import tfidf_native
from tfidf_native import errors
from tfidf_native.corpus import analysis, fitting, sources, store
from tfidf_native.evaluation import local
from tfidf_native.evaluation.results import QueryResult, record, summarise
from tfidf_native.files import atomic
from tfidf_native.outputs import manifest
from tfidf_native.__main__ import main
from tfidf_native.errors import ReportError
from support import HANG_SECONDS, SANITIZED, interruptible, long_fitted_corpus, record_syncs

PYTHON = [sys.executable, "-c"]


def run_cli(capsys, *args):
    code = main(["report", *map(str, args)])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def leftovers(folder):
    return glob.glob(os.path.join(folder, ".*.partial"))


def dead_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


@pytest.fixture
def small(tmp_path):
    """A JSONL corpus and a queries file, enough for a quick run."""
    words = [f"w{i}" for i in range(40)]
    with open(tmp_path / "c.jsonl", "w") as f:
        for i in range(60):
            text = " ".join(words[(i * 7 + j * j) % 40] for j in range(12))
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    (tmp_path / "q.txt").write_text("w1 w2\nw3\nzebra\n")
    return tmp_path


# ---- 1. outputs are replaced whole or not at all -------------------------------------------

WRITER = textwrap.dedent("""
    import sys, time
    from tfidf_native.files.atomic import atomic_binary, atomic_text
    path, kind = sys.argv[1], sys.argv[2]
    with (atomic_binary if kind == "binary" else atomic_text)(path) as f:
        f.write(b"new, half" if kind == "binary" else "new, half")
        f.flush()
        print("writing", flush=True)
        time.sleep(60)
""")


@pytest.mark.parametrize("kind", ["text", "binary"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_a_write_stopped_midway_leaves_the_previous_file(tmp_path, kind, sig):
    target = tmp_path / "out"
    target.write_text("old, whole")
    process = subprocess.Popen([*PYTHON, WRITER, str(target), kind], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, preexec_fn=interruptible)
    assert process.stdout.readline() == "writing\n"
    assert leftovers(tmp_path)  # the new text is on its way, beside the target
    process.send_signal(sig)
    process.wait(timeout=30)
    assert target.read_text() == "old, whole"
    if sig == signal.SIGKILL:
        # nothing could clean up; the next write to the target does
        assert len(leftovers(tmp_path)) == 1
        with atomic.atomic_text(str(target)) as f:
            f.write("newer")
        assert target.read_text() == "newer"
    elif sig == signal.SIGINT:  # (SIGTERM ends Python without unwinding)
        assert leftovers(tmp_path) == []


def test_leftovers_of_live_processes_are_kept(tmp_path):
    target = tmp_path / "run.json"
    dead = tmp_path / f".run.json.{dead_pid()}-abcd1234.partial"
    live = tmp_path / f".run.json.{os.getppid()}-abcd1234.partial"
    other = tmp_path / f".run.json.1.{dead_pid()}-abcd1234.partial"  # of run.json.1
    for path in (dead, live, other):
        path.write_text("")
    with atomic.atomic_text(str(target)) as f:
        f.write("{}")
    assert not dead.exists() and live.exists() and other.exists()


@pytest.fixture(scope="module")
def long_report(tmp_path_factory):
    """A fitted corpus and enough queries that the evaluation lasts seconds."""
    return long_fitted_corpus(tmp_path_factory.mktemp("long"), 2000, 6000, 2)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL])
def test_a_report_stopped_while_it_writes_its_manifest_leaves_the_previous_one(
        tmp_path, long_report, sig):
    """The manifest is written while queries are evaluated: Ctrl-C or a kill
    then must leave the previous manifest whole."""
    target = tmp_path / "run.json"
    target.write_text('{"previous": true}\n')
    process = subprocess.Popen(
        [sys.executable, "-m", "tfidf_native", "report", "--quiet", "--jobs", "1", "--fitted",
         str(long_report / "fitted"), "--queries", str(long_report / "queries.txt"),
         "--json", str(target)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    deadline = time.monotonic() + 120
    while not [p for p in leftovers(tmp_path) if os.path.getsize(p) > 10000]:
        assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
        time.sleep(0.02)
    process.send_signal(sig)
    _, err = process.communicate(timeout=60)
    assert target.read_text() == '{"previous": true}\n'
    if sig == signal.SIGINT:
        assert (process.returncode, err) == (130, "interrupted\n")
        assert leftovers(tmp_path) == []
    else:
        assert len(leftovers(tmp_path)) == 1


FULL_DISK = textwrap.dedent("""
    import resource, sys
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot
    from tfidf_native.commands import cli
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    sys.exit(cli.main(sys.argv[2:]))
""")


@pytest.mark.parametrize("option, name", [("--json", "run.json"), ("--plot", "scores.png")])
def test_a_full_disk_leaves_the_previous_output(small, option, name):
    """A file size limit stands in for a full disk: writing past it fails
    with EFBIG as a full disk fails with ENOSPC."""
    target = small / name
    target.write_bytes(b"previous")
    result = subprocess.run(
        [*PYTHON, FULL_DISK, "4096", "report", "--quiet", "--jobs", "1", "--corpus",
         str(small / "c.jsonl"), "--k", "40", "--query", "w1 w2", option, str(target)],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 1
    assert result.stderr == (f"error: cannot write {target}: File too large; any previous "
                             "file of that name is left as it was\n")
    assert target.read_bytes() == b"previous" and leftovers(small) == []


def test_an_output_is_on_the_disk_before_it_replaces_the_previous_one(monkeypatch, tmp_path):
    """The new file is synced before the rename, and its folder after it, so
    that a crash leaves the previous file or the whole new one. (Fails with
    either fsync of AtomicFile.commit dropped.)"""
    target = os.path.realpath(tmp_path / "run.json")
    calls = record_syncs(monkeypatch)
    with atomic.atomic_text(target) as f:
        f.write("{}")
    (_, temporary, _), = [call for call in calls if call[0] == "rename"]
    assert os.path.dirname(temporary) == os.path.dirname(target)
    assert temporary.endswith(".partial")
    assert calls == [("fsync", temporary), ("rename", temporary, target),
                     ("fsync", os.path.dirname(target))]


CONCURRENT_WRITER = textwrap.dedent("""
    import os, sys, time
    from tfidf_native.files.atomic import atomic_text
    path, me, other, first = sys.argv[1:]

    def wait_for(marker):
        while not os.path.exists(path + marker):
            time.sleep(0.01)

    with atomic_text(path) as f:
        f.write(me * 50000)
        f.flush()
        open(path + "." + me, "w").close()
        wait_for("." + other)  # both halfway through
        f.write(me * 50000)
        if me != first:
            wait_for(".done")  # the other one has finished
    if me == first:
        open(path + ".done", "w").close()
""")


@pytest.mark.parametrize("previous", [None, "previous"], ids=["new", "replaced"])
@pytest.mark.parametrize("first", ["a", "b"])
def test_two_writers_of_one_path_leave_the_whole_file_of_the_last(tmp_path, previous, first):
    target = tmp_path / "run.json"
    if previous is not None:
        target.write_text(previous)
    writers = [subprocess.Popen([*PYTHON, CONCURRENT_WRITER, str(target), me, other, first])
               for me, other in (("a", "b"), ("b", "a"))]
    assert [w.wait(timeout=60) for w in writers] == [0, 0]
    last = "b" if first == "a" else "a"
    assert target.read_text() == last * 100000
    assert leftovers(tmp_path) == []


@pytest.mark.skipif(atomic._renameat2() is None, reason="no renameat2 in the C library")
def test_a_fitted_corpus_being_replaced_is_never_missing(monkeypatch, small):
    """fit --force over an older fit: at every step of the replacement a
    complete fitted corpus is at the target."""
    out = small / "fitted"
    assert main(["fit", "--quiet", "--jobs", "1", str(small / "c.jsonl"), "--out", str(out)]) == 0
    (small / "c.jsonl").write_text('{"text": "w1 w1 w5"}\n{"text": "w2 w9"}\n')
    seen = []

    def watched(call):
        def wrapper(*args, **kwargs):
            result = call(*args, **kwargs)
            seen.append(store.is_fitted_corpus(str(out)))
            return result
        return wrapper
    monkeypatch.setattr(atomic.os, "rename", watched(os.rename))
    monkeypatch.setattr(atomic, "exchange", watched(atomic.exchange))
    assert main(["fit", "--quiet", "--jobs", "1", "--force", str(small / "c.jsonl"),
                 "--out", str(out)]) == 0
    assert seen and all(seen)
    assert store.load(str(out), ["length"]).model.n_docs == 2
    assert not [p for p in os.listdir(small) if p.startswith(".")]


# ---- 2. no output over an input or another output ------------------------------------------

def fit_into(folder):
    assert main(["fit", "--quiet", str(folder / "c.jsonl"), "--out", str(folder / "fitted")]) == 0


@pytest.mark.parametrize("arrange, args, message", [
    (lambda d: None, ["--corpus", "{c}", "--json", "{c}"], "--json {c} is one of the run's inputs"),
    (lambda d: None, ["--corpus", "{c}", "--json", "{d}/./sub/../c.jsonl"], "one of the run's inputs"),
    (lambda d: os.link(d / "c.jsonl", d / "hard.json"), ["--corpus", "{c}", "--json", "{d}/hard.json"],
     "--json {d}/hard.json is one of the run's inputs ({c})"),
    (lambda d: os.symlink(d / "c.jsonl", d / "soft.json"), ["--corpus", "{c}", "--json", "{d}/soft.json"],
     "is one of the run's inputs"),
    (lambda d: None, ["--corpus", "{c}", "--queries", "{q}", "--json", "{q}"],
     "--json {q} is one of the run's inputs"),
    (lambda d: None, ["--corpus", "{c}", "--json", "{d}/same.png", "--plot", "{d}/same.png"],
     "--plot {d}/same.png is also the file of --json"),
    (lambda d: ((d / "x.png").write_bytes(b"png"), os.link(d / "x.png", d / "y.json")),
     ["--corpus", "{c}", "--json", "{d}/y.json", "--plot", "{d}/x.png"], "is also the file of --json"),
    (lambda d: None, ["--corpus", "{d}/docs", "--json", "{d}/docs/a.txt"], "is one of the run's inputs"),
    (fit_into, ["--fitted", "{d}/fitted", "--json", "{d}/fitted/header.json"],
     "is one of the run's inputs"),
    # nothing goes into a fitted corpus's folder, which fit --force replaces
    (fit_into, ["--fitted", "{d}/fitted", "--json", "{d}/fitted/run1.json"],
     "--json {d}/fitted/run1.json is inside the fitted corpus at {d}/fitted"),
    (fit_into, ["--fitted", "{d}/fitted", "--runs", "{d}/fitted/runs"],
     "--runs {d}/fitted/runs is inside the fitted corpus"),
    (fit_into, ["--fitted", "{d}/fitted", "--runs", "{d}/fitted"],
     "--runs {d}/fitted is inside the fitted corpus"),
    (lambda d: (fit_into(d), (d / "fitted" / "sub").mkdir()),
     ["--corpus", "{c}", "--html", "{d}/fitted/sub/page.html"], "is inside the fitted corpus"),
    (lambda d: (fit_into(d), os.symlink(d / "fitted", d / "link")),
     ["--corpus", "{c}", "--plot", "{d}/link/scores.png"], "is inside the fitted corpus"),
])
def test_no_output_over_an_input_or_another_output(capsys, small, arrange, args, message):
    (small / "sub").mkdir()
    (small / "docs").mkdir()
    (small / "docs" / "a.txt").write_text("w1 w2 w3")
    (small / "docs" / "b.txt").write_text("w1 w4")
    arrange(small)
    places = {"c": small / "c.jsonl", "q": small / "q.txt", "d": small}
    before = {p: p.read_bytes() for p in small.rglob("*") if p.is_file()}
    capsys.readouterr()
    code, out, err = run_cli(capsys, "--quiet", *(a.format(**places) for a in args))
    assert (code, out) == (1, "")  # before any work
    assert err.startswith("error: ") and message.format(**places) in err, err
    assert {p: p.read_bytes() for p in small.rglob("*") if p.is_file()} == before


def test_an_output_beside_the_files_of_a_folder_corpus_is_allowed(capsys, small):
    (small / "docs").mkdir()
    (small / "docs" / "a.txt").write_text("w1 w2 w3")
    (small / "docs" / "run.json").write_text("{}")
    code, _, _ = run_cli(capsys, "--quiet", "--corpus", small / "docs", "--json",
                         small / "docs" / "run.json")
    assert code == 0 and json.loads((small / "docs" / "run.json").read_text())["queries"]


# ---- 3. out of memory ------------------------------------------------------------------------

def bad_alloc(*args, **kwargs):
    raise MemoryError("std::bad_alloc")


@pytest.mark.parametrize("target, replacement, jobs, step", [
    (sources, ("_loads", bad_alloc), 1, "fitting the corpus"),  # the JSON reader
    (sources, ("_loads", bad_alloc), 2, "fitting the corpus"),  # ... in a worker
    (fitting, ("merge_chunks", bad_alloc), 1, "fitting the corpus"),
    (analysis, ("import_peers", lambda: (_ for _ in ()).throw(ImportError(
        "libscipy_openblas.so: failed to map segment from shared object"))), 1,
     "fitting the corpus"),
    (native, ("NativeIndex", bad_alloc), 1, "building the indexes"),
    (local.Evaluator, ("evaluate", bad_alloc), 1, "evaluating the queries"),
    (local.Evaluator, ("evaluate", bad_alloc), 2, "evaluating the queries"),  # a worker
    (manifest, ("json_text", bad_alloc), 1, "writing the manifest"),
    (store.reading, ("decode_strings", bad_alloc), 1, "reading the fitted corpus"),
])
def test_out_of_memory_anywhere_is_one_line_naming_the_step(capsys, monkeypatch, small, target,
                                                            replacement, jobs, step):
    if target is store.reading:
        assert main(["fit", "--quiet", str(small / "c.jsonl"), "--out", str(small / "f")]) == 0
        source = ["--fitted", small / "f"]
    else:
        source = ["--corpus", small / "c.jsonl"]
    monkeypatch.setattr(target, *replacement)
    capsys.readouterr()
    code, _, err = run_cli(capsys, "--quiet", "--jobs", jobs, *source, "--json", small / "r.json")
    assert code == 1
    assert err == f"error: out of memory while {step}; try {errors.HINTS[step]}\n"
    assert not (small / "r.json").exists() and leftovers(small) == []


def test_other_failures_keep_their_traceback(monkeypatch, small):
    """A fault of the program is not taken for a lack of memory."""
    monkeypatch.setattr(local.Evaluator, "evaluate", lambda *a: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        main(["report", "--quiet", "--jobs", "1", "--corpus", str(small / "c.jsonl")])


def chained(outer, inner):
    try:
        try:
            raise inner
        except BaseException as err:
            raise outer from err
    except BaseException as err:
        return err


class _RemoteTraceback(Exception):
    pass


@pytest.mark.parametrize("err, memory", [
    (MemoryError(), True),
    (OSError(12, "Cannot allocate memory"), True),
    (ImportError("x.so: failed to map segment from shared object"), True),
    (RuntimeError("can't start new thread"), True),
    (chained(RuntimeError("A child process terminated abruptly"),
             _RemoteTraceback("Traceback ...\nMemoryError\n")), True),
    (chained(ValueError("bad"), MemoryError()), True),
    (ValueError("MemoryError"), False),
    (OSError(28, "No space left on device"), False),
    (ImportError("No module named 'x'"), False),
])
def test_what_counts_as_out_of_memory(err, memory):
    assert errors.is_out_of_memory(err) is memory


SWEEP = textwrap.dedent("""
    import resource, sys
    import scipy.sparse, sklearn.feature_extraction.text  # (their import is tested apart)
    from tfidf_native.commands import cli
    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (int(sys.argv[1]) << 20), hard))
    sys.exit(cli.main(sys.argv[2:]))
""")


@pytest.fixture(scope="module")
def sweep_corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sweep")
    with open(folder / "c.jsonl", "w") as f:
        for i in range(6000):
            text = " ".join(f"w{(i * 31 + j * j * 7) % 20000}" for j in range(40))
            f.write(f'{{"id": "d{i}", "text": "{text}"}}\n')
    assert main(["fit", "--quiet", str(folder / "c.jsonl"), "--out", str(folder / "fitted")]) == 0
    return folder


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs more address space "
                                       "than the limit leaves")
@pytest.mark.parametrize("source, jobs, allowances", [
    ("--corpus c.jsonl", 2, (0, 24, 1024)),  # the fit, its workers
    ("--fitted fitted", 1, (2, 6, 16, 1024)),  # mapping the fitted corpus, the indexes
])
def test_under_an_address_space_limit_a_run_succeeds_or_says_out_of_memory(
        sweep_corpus, source, jobs, allowances):
    """The limit is what is mapped at the start plus an allowance (in MB).

    CPython 3.12 can loop for ever when memory runs out at the very moment it
    unwinds an exception (it cannot allocate the integer of the handler's
    instruction offset, and unwinds again); an allowance that lands exactly
    there is stepped past, as long as the others show what the command does."""
    option, path = source.split()
    outcomes = []
    for megabytes in allowances:
        try:
            result = subprocess.run(
                [*PYTHON, SWEEP, str(megabytes), "report", "--quiet", "--jobs", str(jobs),
                 "--k", "500", option, str(sweep_corpus / path), "--query", "w1 w2",
                 "--query", "w7", "--json", str(sweep_corpus / "r.json")],
                capture_output=True, text=True, timeout=90)
        except subprocess.TimeoutExpired:
            outcomes.append("hung")
            continue
        if result.returncode == 0:
            outcomes.append("done")
            assert json.loads((sweep_corpus / "r.json").read_text())["summary"]["queries"] == 2
        else:
            assert result.returncode == 1, result.stderr
            assert result.stderr.startswith("error: out of memory while "), result.stderr
            assert result.stderr.count("\n") == 1, result.stderr
            outcomes.append(result.stderr.split(";")[0].removeprefix("error: out of memory while "))
        assert leftovers(sweep_corpus) == []
    assert outcomes[-1] == "done" and outcomes[0] not in ("done", "hung"), outcomes
    assert outcomes.count("hung") <= 1, outcomes


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs more address space "
                                       "than the limit leaves")
def test_an_import_without_memory_is_out_of_memory(small):
    script = SWEEP.replace("import scipy.sparse, sklearn.feature_extraction.text", "")
    result = subprocess.run([*PYTHON, script, "0", "report", "--quiet", "--jobs", "1", "--corpus",
                             str(small / "c.jsonl")], capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stderr) == (
        1, f"error: out of memory while fitting the corpus; try {errors.HINTS['fitting the corpus']}\n")


# ---- 4. reading the inputs --------------------------------------------------------------------

@pytest.mark.parametrize("lines, outcome", [
    ([b'{"text": "aa zz"}', b'{"text": "bb zz", "x": ' + b"[" * 200000 + b"]" * 200000 + b"}"],
     "c.jsonl, line 2: nested too deeply to read"),
    ([b'{"id": ' + b"9" * 5000 + b', "text": "aa zz"}'], ["9" * 5000]),
    ([b'{"id": 1.50, "text": "aa zz"}', b'{"id": -0, "text": "bb zz"}', b'{"id": 1e3, "text": "cc zz"}',
      b'{"id": true, "text": "dd zz"}', b'{"id": null, "text": "ee zz"}', b'{"id": "x", "text": "ff zz"}'],
     ["1.50", "-0", "1e3", "true", "line 5", "x"]),
    ([b'{"id": 7, "text": 7}'], "c.jsonl, line 1: no string field 'text'"),
    ([b'{"text": "aa zz"}', b'{"id": {"n": 1}, "text": "bb zz"}'], "c.jsonl, line 2: the id is an object"),
    ([b'{"text": "aa zz"}', b'{"id": [1], "text": "bb zz"}'], "c.jsonl, line 2: the id is an array"),
    ([b'{"text": "aa zz"}', b"", b'{"text": "caf\xe9"}'], "c.jsonl, line 3: not UTF-8 text"),
])
def test_jsonl_reading_errors_name_the_line(tmp_path, lines, outcome):
    path = tmp_path / "c.jsonl"
    path.write_bytes(b"\n".join(lines) + b"\n")
    for jobs in (1, 2):
        source = sources.CorpusSource(str(path))
        if isinstance(outcome, str):
            with pytest.raises(ReportError, match=f"^{path.parent}/{outcome}"):
                fitting.fit_tfidf(source, jobs)
        else:
            assert fitting.fit_tfidf(source, jobs).names == outcome


def test_repeated_ids_are_noted_with_their_lines(capsys, tmp_path):
    path = tmp_path / "c.jsonl"
    path.write_text('{"id": 1, "text": "aa bb"}\n\n{"id": "2", "text": "cc dd"}\n'
                    '{"id": "1", "text": "ee ff"}\n{"id": 2, "text": "gg hh"}\n')
    code, _, err = run_cli(capsys, "--quiet", "--corpus", path, "--query", "aa")
    assert code == 0
    assert err.startswith(f"note: {path}, line 4: the id '1' is also the id of line 1 "
                          "(2 documents repeat an earlier name); ")


@pytest.fixture
def folder(tmp_path):
    docs = tmp_path / "docs"
    (docs / "sub").mkdir(parents=True)
    (docs / "a.txt").write_text("apple one")
    (docs / "sub" / "b.txt").write_text("apple two")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "c.md").write_text("apple three")
    return docs


def names_of(path):
    return fitting.fit_tfidf(sources.CorpusSource(str(path)), 1).names


@pytest.mark.parametrize("arrange, names, notes", [
    (lambda d: os.symlink(d.parent / "outside", d / "linked"), ["a.txt", "linked/c.md", "sub/b.txt"], []),
    (lambda d: os.symlink("..", d / "sub" / "up"), ["a.txt", "sub/b.txt"],
     ["left out {d}/sub/up: a link to a folder read already"]),
    (lambda d: os.symlink("sub", d / "again"), ["a.txt", "sub/b.txt"],
     ["left out {d}/again: a link to a folder read already"]),
    (lambda d: (os.symlink(d.parent / "outside", d / "l1"), os.symlink(d.parent / "outside", d / "l2")),
     ["a.txt", "l1/c.md", "sub/b.txt"], ["left out {d}/l2: a link to a folder read already"]),
    (lambda d: os.mkfifo(d / "pipe.txt"), ["a.txt", "sub/b.txt"], ["left out {d}/pipe.txt: a FIFO"]),
    (lambda d: os.symlink(os.devnull, d / "null.md"), ["a.txt", "sub/b.txt"],
     ["left out {d}/null.md: a character device"]),
])
def test_folder_walk(capsys, folder, arrange, names, notes):
    arrange(folder)
    assert names_of(folder) == names
    assert capsys.readouterr().err.splitlines() == [f"note: {n.format(d=folder)}" for n in notes]


@pytest.mark.parametrize("how", ["permissions", "listing fails"])
def test_an_unreadable_subfolder_is_an_error(monkeypatch, folder, how):
    locked = folder / "sub"
    if how == "permissions":
        if os.geteuid() == 0:
            pytest.skip("the superuser reads any folder")
        locked.chmod(0)
    else:
        scandir = os.scandir

        def refusing(path):
            if os.fspath(path) == str(locked):
                raise PermissionError(13, "Permission denied", str(path))
            return scandir(path)
        monkeypatch.setattr(sources.os, "scandir", refusing)
    try:
        with pytest.raises(ReportError, match=f"^cannot read {locked}: Permission denied$"):
            names_of(folder)
    finally:
        locked.chmod(0o755)


def test_a_jsonl_corpus_that_is_a_fifo_is_refused_at_once(tmp_path):
    os.mkfifo(tmp_path / "c.jsonl")
    with pytest.raises(ReportError, match="is not a regular file"):
        sources.CorpusSource(str(tmp_path / "c.jsonl"))


def limit_memory():
    """For ``preexec_fn``: a reader that never stops fails within 2 GB."""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


# The sanitizer runtime reserves terabytes of address space at start; there
# the timeout alone bounds a reader that never stops.
limited_memory = None if SANITIZED else limit_memory


READ_CHUNK = textwrap.dedent("""
    import sys
    from tfidf_native.corpus import sources
    from tfidf_native.errors import ReportError
    try:
        sources.read_chunk(sources.FileChunk((sys.argv[1],), ("doc",)))
    except ReportError as err:
        print(err)
""")


@pytest.mark.parametrize("make, message", [
    (lambda d: os.mkfifo(d / "pipe.txt") or d / "pipe.txt", "{p}: a FIFO, not a regular file"),
    (lambda d: os.symlink("/dev/urandom", d / "random.txt") or d / "random.txt",
     "{p}: a character device, not a regular file"),
])
def test_a_folder_corpus_file_that_turned_special_is_refused(tmp_path, make, message):
    """A file listed as a text file and replaced by a FIFO or a device link
    before it is read: refused when read, never waited on or read for ever."""
    path = make(tmp_path)
    done = subprocess.run([*PYTHON, READ_CHUNK, str(path)], capture_output=True, text=True,
                          timeout=HANG_SECONDS, preexec_fn=limited_memory)
    assert done.stdout == f"cannot read {message.format(p=path)}\n", done.stderr


@pytest.mark.parametrize("queries, outcome", [
    ("/dev/urandom", (1, "error: cannot read /dev/urandom: a character device, not a regular "
                         "file\n")),
    ("/dev/stdin", (0, "")),  # a pipe: read to its end
])
def test_the_queries_file_is_a_file_or_a_pipe(small, queries, outcome):
    done = subprocess.run([sys.executable, "-m", "tfidf_native", "report", "--quiet",
                           "--corpus", str(small / "c.jsonl"), "--queries", queries],
                          input="w1 w2\nw3\n", capture_output=True, text=True,
                          timeout=HANG_SECONDS, preexec_fn=limited_memory)
    assert (done.returncode, done.stderr) == outcome
    if done.returncode == 0:
        assert "  queries: 2 (0 without known terms)\n" in done.stdout, done.stdout


# ---- 5. names and texts shown safely ---------------------------------------------------------

@pytest.mark.parametrize("name, shown", [
    ("a\x1b[2Jb", r"a\x1b[2Jb"),
    ("x\r    1. 0.999  fake", r"x\r    1. 0.999  fake"),
    ("two\nlines", r"two\nlines"),
    ("csi\x9b31m", r"csi\x9b31m"),
    ("rtl\u202etxt.exe", r"rtl\u202etxt.exe"),
    ("café naïve 名前", "café naïve 名前"),
])
def test_names_reach_the_terminal_escaped_and_the_manifest_exact(capsys, tmp_path, name, shown):
    path = tmp_path / "c.jsonl"
    path.write_text(json.dumps({"id": name, "text": "apple pie"}) + "\n"
                    + json.dumps({"id": "other", "text": "plum"}) + "\n")
    code, out, _ = run_cli(capsys, "--corpus", path, "--query", f"apple {name}",
                           "--json", tmp_path / "r.json")
    assert code == 0
    assert f"  {shown}\n" in out
    assert all(c.isprintable() for c in out.replace("\n", ""))
    record = json.loads((tmp_path / "r.json").read_text())["queries"][0]
    assert record["query"] == f"apple {name}" and record["top_k"][0]["name"] == name


def test_error_messages_are_escaped(capsys, tmp_path):
    code, _, err = run_cli(capsys, "--corpus", tmp_path / "no\x1b[2Jthing")
    assert code == 1 and err == f"error: corpus not found: {tmp_path}/no\\x1b[2Jthing\n"


# ---- 6. the manifest streamed --------------------------------------------------------------

def test_the_streamed_manifest_is_the_manifest_of_all_results(capsys, small):
    """The same bytes as the manifest written whole from every record."""
    path = small / "r.json"
    code, _, _ = run_cli(capsys, "--quiet", "--jobs", "2", "--k", "7", "--corpus",
                         small / "c.jsonl", "--queries", small / "q.txt", "--json", path)
    assert code == 0
    text = path.read_text()
    streamed = json.loads(text)
    whole = tfidf_native.evaluate(str(small / "c.jsonl"), ["w1 w2", "w3", "zebra"], k=7,
                                  jobs=1).to_manifest()
    whole["arguments"] = streamed["arguments"]
    assert text == json.dumps(whole, indent=1, allow_nan=False) + "\n"
    assert streamed["queries"][2] == {"qid": "3", "query": "zebra", "known_terms": 0}


@pytest.mark.parametrize("records", [[], [{"query": "q", "known_terms": 0}],
                                     [{"query": "q", "known_terms": 0, "x": [1.5, float("nan")]}] * 2])
def test_the_manifest_writer_writes_what_json_dump_writes(tmp_path, records):
    head = {"tool": manifest.TOOL, "build_info": {"version": "x", "n": [1, 2.5]},
            "fp_selftest": {"flags": 0, "message": "ok", "repaired": False, "after_repair": 0},
            "arguments": {"k": 3, "query": ["a\nb"]},
            "corpus": {"source": "s", "documents": 1, "terms": 1, "stored_entries": 1},
            "reference_run": "exact/taat"}
    summary = record(summarise([QueryResult(str(i), "q", 0) for i, _ in enumerate(records)]))
    with manifest.ManifestWriter(str(tmp_path / "s.json"), head) as writer:
        for query in records:
            writer.add(query)
        writer.finish(summary)
    whole = {**head, "queries": records, "summary": summary}
    assert (tmp_path / "s.json").read_text() == json.dumps(
        manifest.json_safe(whole), indent=1, allow_nan=False) + "\n"


def peak_memory(args):
    analysis.import_peers()  # (slow under tracemalloc)
    tracemalloc.start()
    try:
        assert main(["report", *map(str, args)]) == 0
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_memory_does_not_grow_with_the_queries(capsys, tmp_path):
    """Each record (here about 100 KB, with k = 300) is let go once printed
    and written: 40 queries peak where 10 do."""
    with open(tmp_path / "c.jsonl", "w") as f:
        for i in range(600):
            f.write(json.dumps({"text": f"w{i % 7} w{i % 11} w{i % 13} x{i}"}) + "\n")
    for count in (10, 40):
        (tmp_path / f"q{count}.txt").write_text("".join(f"w{i % 7} w{i % 13}\n"
                                                        for i in range(count)))
    peaks = {count: peak_memory(["--jobs", "1", "--k", "300", "--corpus", tmp_path / "c.jsonl",
                                 "--queries", tmp_path / f"q{count}.txt",
                                 "--json", tmp_path / "r.json"])
             for count in (10, 40)}
    capsys.readouterr()
    assert peaks[40] < peaks[10] + (1 << 20), peaks


# ---- 7. options that do nothing ----------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--priority", ","], "an empty item in ','"),
    (["--priority", "length,"], "an empty item in 'length,'"),
    (["--priority", "length,,terms"], "an empty item"),
    (["--priority", ""], "an empty item"),
    (["--priority", "terms,length,terms"], "'terms' is given twice"),
    (["--query", " "], "an empty query"),
])
def test_list_options_refuse_empty_items(capsys, args, message):
    with pytest.raises(SystemExit) as exit_info:
        main(["report", *args])
    assert exit_info.value.code == 2 and message in capsys.readouterr().err


@pytest.mark.parametrize("args, message", [
    (["--plot-query", "1"], "--plot-query applies only with --plot"),
    (["--plot-query", "2", "--json", "{d}/r.json"], "--plot-query applies only with --plot"),
    (["--text-field", "body"], "--text-field applies only to a JSONL corpus"),
    (["--text-field", "text", "--corpus", "{d}"], "--text-field applies only to a JSONL corpus; "),
    (["--text-field", "text", "--fitted", "{d}/f"], "--text-field applies only to a JSONL corpus"),
])
def test_options_that_would_do_nothing_are_refused(capsys, tmp_path, args, message):
    code, out, err = run_cli(capsys, *(a.format(d=tmp_path) for a in args))
    assert (code, out) == (1, "") and err == f"error: {message}" + err[len(message) + 7:]
    assert list(tmp_path.iterdir()) == []


# ---- 8. outputs that cannot be written, found before any work -------------------------------

@pytest.mark.parametrize("arrange, message", [
    (lambda d: os.symlink(d / "gone" / "x.json", d / "out"),
     "cannot write {d}/out: it is a symlink to {d}/gone/x.json, which does not exist"),
    (lambda d: ((d / "out").write_text("{}"), (d / "out").chmod(0o444)),
     "cannot write {d}/out: the file is read-only"),
    (lambda d: (d / "out").mkdir(), "cannot write '{d}/out': not a file name"),
    (lambda d: os.symlink(os.devnull, d / "out"), "cannot write {d}/out: not a regular file"),
    (lambda d: os.mkfifo(d / "out"), "cannot write {d}/out: not a regular file"),
])
@pytest.mark.parametrize("option", ["--json", "--plot"])
def test_unwritable_outputs_are_found_before_any_work(capsys, monkeypatch, tmp_path, arrange,
                                                     message, option):
    arrange(tmp_path)
    if option == "--plot":
        os.rename(tmp_path / "out", tmp_path / "out.png") if os.path.lexists(tmp_path / "out") \
            else None
        message = message.replace("/out", "/out.png")
    monkeypatch.setattr(local, "Evaluator", bad_alloc)  # never reached
    code, out, err = run_cli(capsys, option, tmp_path / ("out.png" if option == "--plot" else "out"))
    assert (code, out) == (1, "")
    assert err == f"error: {message.format(d=tmp_path)}\n"


def test_a_folder_where_no_file_can_be_made_is_found_before_any_work(capsys, monkeypatch,
                                                                      tmp_path):
    def no_room(*args, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(atomic.tempfile, "mkstemp", no_room)
    code, out, err = run_cli(capsys, "--json", tmp_path / "r.json")
    assert (code, out) == (1, "")
    assert err == (f"error: cannot write {tmp_path}/r.json: no file can be made in its folder "
                   "(No space left on device)\n")
