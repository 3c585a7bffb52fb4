"""The fit and the report on a Dask cluster: a real LocalCluster of two worker
processes on 127.0.0.1, whose figures must be the one-process figures, bit
for bit, whatever the shards and wherever their boundaries fall.

Everything that talks to the cluster runs in a child process (the cluster
itself too): Dask leaves threads behind in a process that used it, and the
other test files fork worker processes, which must not happen beside them."""

import json
import os
import random
import signal
import subprocess
import sys

import numpy as np
import pytest

from tfidf_native.cluster import shards as sharded
from tfidf_native.cluster.connect import scheduler_address
from tfidf_native.corpus import store
from tfidf_native.__main__ import main
from tfidf_native.corpus.sources import Corpus
from tfidf_native.errors import ReportError
from tfidf_native.evaluation.core import Settings
from tfidf_native.evaluation.local import Evaluator
from tfidf_native.evaluation.queries import Query, prepare_queries
from tfidf_native.evaluation.results import record
from tfidf_native.corpus.fitting import Model, fit_model
from tfidf_native.outputs.manifest import json_safe
from support import HANG_SECONDS, SANITIZED, random_csr, random_query
from test_fit import generated_texts, write_jsonl

# Under the sanitizer runtime a worker process takes minutes to start or to
# come back after a kill: there the cluster runs the one-process comparison
# on the built-in corpus only. The shards' native work is checked in this
# process by the merge tests either way.
beside_the_sanitizer = pytest.mark.skipif(
    SANITIZED, reason="the cluster's worker processes are too slow under the sanitizer runtime")


CLUSTER = """
import sys, dask, distributed
# a task is retried once after its worker died, then the run stops
with dask.config.set({"distributed.scheduler.allowed-failures": 1,
                      "distributed.scheduler.work-stealing": False}):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  silence_logs=50) as cluster:
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()
"""


@pytest.fixture(scope="module")
def dask():
    """For the tests that need Dask's distributed scheduler; the others (the
    merge of shards in this process, the command without Dask) run anyway."""
    pytest.importorskip("distributed")


def start_cluster():
    """A cluster started as docs/cluster.md says, in a child process: its address;
    stopped when the generator is closed."""
    cluster = subprocess.Popen([sys.executable, "-c", CLUSTER], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        yield cluster.stdout.readline().strip()
    finally:
        cluster.stdin.close()
        try:
            cluster.wait(timeout=120)
        except subprocess.TimeoutExpired:  # a nanny stuck restarting its worker
            os.killpg(cluster.pid, signal.SIGKILL)
            cluster.wait()


@pytest.fixture(scope="module")
def address(dask):
    """One cluster for the module's tests that leave its workers alone."""
    yield from start_cluster()


@pytest.fixture
def own_address(dask):
    """A cluster for one test that kills its workers: the nannies' new workers
    are not waited for (one came back only after minutes, or never, at times)."""
    yield from start_cluster()


def command(*args, script=None):
    """The command line (or `script` with it as its arguments) in a child
    process in this one's folder: its exit status, output and error output."""
    run = [sys.executable, "-m", "tfidf_native"] if script is None else \
        [sys.executable, "-c", script]
    done = subprocess.run([*run, *map(str, args)], capture_output=True, text=True, timeout=600,
                          cwd=os.getcwd())
    return done.returncode, done.stdout, done.stderr


def as_json(value):
    return json.dumps(json_safe(record(value)))  # tells -0.0 from 0.0


def report(tmp_path, name, *args, script=None):
    """The manifest of a report run: on a cluster (--scheduler) in a child
    process, otherwise in this one."""
    path = tmp_path / f"{name}.json"
    args = ("report", "--quiet", "--json", str(path), *args)
    if "--scheduler" in args:
        code, _, err = command(*args, script=script)
        assert code == 0, err
    else:
        assert main(list(args)) == 0
    return json.loads(path.read_text())


def assert_same_figures(run, one_process):
    """Every figure; only the run's own settings (its arguments) differ."""
    for key in ("corpus", "queries", "summary"):
        assert as_json(run[key]) == as_json(one_process[key]), key


# ---- a corpus full of exact ties --------------------------------------------------------


def tied_texts(seed, n=900):
    """Few distinct texts, each many times over: every query's scores are
    runs of exactly equal values, which the tie-break ranks order and which
    the shard boundaries and the top k cut through."""
    rng = random.Random(seed)
    distinct = [" ".join(f"w{rng.randrange(10)}" for _ in range(rng.randint(1, 6)))
                for _ in range(25)]
    return [rng.choice(distinct) for _ in range(n)]


def tied_queries(seed, count=24):
    rng = random.Random(seed)
    queries = ["w77 unknown"]  # no known term
    queries += [" ".join(f"w{rng.randrange(10)}" for _ in range(rng.randint(1, 3)))
                for _ in range(count)]
    return queries


@pytest.fixture(scope="module")
def tied(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tied")
    texts = tied_texts(3)
    # names out of document order, some repeated: the identifier ranks
    # (by name, then document order) decide between equal scores
    rng = random.Random(4)
    ids = [f"n{rng.randrange(700):03d}" for _ in texts]
    corpus = write_jsonl(folder / "tied.jsonl", texts, ids)
    queries = folder / "queries.txt"
    queries.write_text("\n".join(tied_queries(5)) + "\n")
    return corpus, str(queries)


# ---- the merge of shards, in this process ---------------------------------------------------


def shards_of(model, bounds, settings):
    return [sharded.ShardEvaluator(
        Model(model.names[a:b], model.indptr[a:b + 1] - model.indptr[a],
              model.indices[model.indptr[a]:model.indptr[b]],
              model.values[model.indptr[a]:model.indptr[b]], model.n_terms,
              model.ranks.reshape(3, -1)[:, a:b].ravel(), model.id_ranks[a:b], model.priority,
              {}, np.zeros(0)), settings, a) for a, b in bounds]


def merged(shards, model, settings, query):
    parts = [s.evaluate_part(query.qid, query.indices, query.values) for s in shards]
    return sharded.merge(query, parts, model.n_docs, model.priority, settings)


def random_model(seed, n_docs):
    """Signed values, zeros of both signs, cancellation, empty rows; ranks
    with many equal values and identifier ranks in a random order."""
    rng = np.random.default_rng(seed)
    indptr, indices, values, n_terms = random_csr(rng, n_docs, 12, 5)
    ranks = rng.integers(0, 3, size=3 * n_docs).astype(np.int32)
    return Model([f"d{i}" for i in range(n_docs)], indptr, indices, values, n_terms, ranks,
                 rng.permutation(n_docs).astype(np.int32), np.array([1, 0], dtype=np.int32),
                 {}, np.zeros(0)), rng


@pytest.mark.parametrize("shards", [1, 2, 3, 7, 40])
@pytest.mark.parametrize("k, tau", [(1, 0.0), (5, 0.0), (5, 1e-9), (13, 0.25)])
def test_merged_shards_give_the_whole_corpus_figures(shards, k, tau):
    """Tied TF-IDF scores and signed random values, shards smaller and
    larger than k, boundaries anywhere: the merge gives `Evaluator`'s figures."""
    settings = Settings(k, tau)
    model, transform = fit_model(Corpus("tied", [f"d{i}" for i in range(300)],
                                        tied_texts(1, 300)), ["length", "terms"])
    queries = prepare_queries(transform, [(str(i), text) for i, text in
                                          enumerate(tied_queries(2, 12), start=1)])
    signed, rng = random_model(shards, 60)
    signed_queries = [Query(f"q{i}", f"q{i}",
                            *random_query(rng, signed.n_terms, int(rng.integers(1, 6))))
                      for i in range(12)]
    for m, qs in ((model, queries), (signed, signed_queries)):
        whole = Evaluator(m, settings)
        parts = shards_of(m, sharded.shard_bounds(m.n_docs, shards), settings)
        for query in qs:
            if query.indices.size:
                assert as_json(merged(parts, m, settings, query)) == \
                    as_json(whole.evaluate(query))


def test_parts_that_miss_a_shard_are_refused():
    model, rng = random_model(9, 30)
    settings = Settings(5, 0.0)
    shards = shards_of(model, sharded.shard_bounds(model.n_docs, 3), settings)
    q_indices, q_values = random_query(rng, model.n_terms, 3)
    parts = [s.evaluate_part("q", q_indices, q_values) for s in shards]
    for lacking in ([parts[0], parts[2]], parts[:2], [parts[0], parts[0], parts[1], parts[2]]):
        with pytest.raises(ReportError, match="do not cover the corpus exactly once"):
            sharded.merge(Query("q", "q", q_indices, q_values), lacking, model.n_docs,
                          model.priority, settings)


@pytest.mark.parametrize("n_docs, shards, expected", [
    (10, 3, [(0, 3), (3, 6), (6, 10)]), (2, 5, [(0, 1), (1, 2)]), (1, 1, [(0, 1)])])
def test_shard_bounds(n_docs, shards, expected):
    assert sharded.shard_bounds(n_docs, shards) == expected


# ---- the report on the cluster ---------------------------------------------------------------


@pytest.fixture(scope="module")
def default_one_process(tmp_path_factory):
    return report(tmp_path_factory.mktemp("one"), "one", "--jobs", "1")


@pytest.mark.parametrize("shards", [[], ["--shards", "3"]])
def test_report_on_the_cluster_is_the_one_process_report(tmp_path, address, default_one_process,
                                                         shards):
    run = report(tmp_path, "cluster", "--scheduler", address, *shards)
    assert_same_figures(run, default_one_process)
    assert run["arguments"]["scheduler"] == address


@beside_the_sanitizer
@pytest.mark.parametrize("args, shards", [
    (["--k", "5", "--tau", "0"], "2"),
    (["--k", "13", "--tau", "1e-9", "--priority", "terms,name"], "5"),
    (["--k", "1", "--priority", "name"], "7"),
])
def test_ties_across_shards_and_the_top_k_boundary(tmp_path, address, tied, args, shards):
    corpus, queries = tied
    common = ["--corpus", corpus, "--queries", queries, *args]
    one = report(tmp_path, "one", "--jobs", "1", *common)
    run = report(tmp_path, "cluster", "--scheduler", address, "--shards", shards, *common)
    assert_same_figures(run, one)
    # the ties did cross the boundary of the top k
    assert one["summary"]["queries_with_boundary_in_tie"] > 0



@beside_the_sanitizer
def test_report_on_a_fitted_corpus_read_by_the_workers(monkeypatch, tmp_path, address, tied):
    """A relative path, from a folder that is not the workers' own."""
    corpus, queries = tied
    monkeypatch.chdir(tmp_path)
    assert main(["fit", "--quiet", "--jobs", "1", corpus, "--out", "fitted"]) == 0
    common = ["--fitted", "fitted", "--queries", queries, "--k", "7", "--tau", "0"]
    one = report(tmp_path, "one", "--jobs", "1", *common)
    run = report(tmp_path, "cluster", "--scheduler", address, "--shards", "4", *common)
    assert_same_figures(run, one)
    assert run["corpus"]["fitted"]["path"] == "fitted"



REFIT_BEFORE_THE_SHARDS = """
import sys
from tfidf_native.cluster import shards as sharded
from tfidf_native.__main__ import main

from_fitted = sharded.Shards.from_fitted

def refit_first(*args, **kwargs):
    # a real fit --force of another corpus lands after the command checked
    # the fitted corpus, before the workers read their rows
    assert main(["fit", "--quiet", "--jobs", "1", "--force", OTHER, "--out", FITTED]) == 0
    return from_fitted(*args, **kwargs)

sharded.Shards.from_fitted = refit_first
sys.exit(main(sys.argv[1:]))
"""


@beside_the_sanitizer
@pytest.mark.usefixtures("dask")
def test_a_refit_during_a_report_on_the_cluster_ends_it_with_an_error(tmp_path, tied):
    """Another corpus of the same counts (the documents in reverse order),
    fitted over the one being reported on: the workers see that the header is
    not the one the command checked, and the report ends with one line."""
    corpus, queries = tied
    lines = open(corpus, encoding="utf-8").read().splitlines()
    other = tmp_path / "reversed.jsonl"
    other.write_text("\n".join(reversed(lines)) + "\n", "utf-8")
    fitted = tmp_path / "fitted"
    assert main(["fit", "--quiet", "--jobs", "1", corpus, "--out", str(fitted)]) == 0
    script = REFIT_BEFORE_THE_SHARDS.replace("OTHER", repr(str(other))) \
        .replace("FITTED", repr(str(fitted)))
    code, _, err = command("report", "--quiet", "--scheduler", "local:2", "--fitted", fitted,
                           "--queries", queries, "--json", tmp_path / "run.json", script=script)
    *notes, last = err.splitlines()  # (the refit's note on the corpus's repeated ids)
    assert all(line.startswith("note: ") for line in notes), err
    assert (code, last) == (1, f"error: the fitted corpus at {fitted} is not the one this report "
                               "checked: it was fitted again or altered while the report ran; "
                               "run the report again")
    assert not (tmp_path / "run.json").exists()


@pytest.mark.parametrize("source", ["corpus", "fitted"])
def test_shards_beyond_the_documents_are_lowered_with_a_note(tmp_path, address, source):
    """(A JSONL file this small has byte ranges in which no line starts.)"""
    corpus = write_jsonl(tmp_path / "c.jsonl", ["alpha beta", "beta gamma", "gamma delta"])
    if source == "fitted":
        assert main(["fit", "--quiet", "--jobs", "1", corpus, "--out", str(tmp_path / "f")]) == 0
    code, out, err = command("report", "--quiet", "--scheduler", address, "--shards", "100000",
                             "--query", "beta", f"--{source}",
                             corpus if source == "corpus" else tmp_path / "f")
    assert (code, err) == (0, "note: --shards 100000 lowered to 3, the number of documents\n"), err
    assert "with 3 shard(s) on 2 Dask worker(s)" in out


@beside_the_sanitizer
@pytest.mark.usefixtures("dask")
def test_a_local_cluster_for_the_run(tmp_path, default_one_process):
    """local:N, with fewer workers than shards."""
    run = report(tmp_path, "local", "--scheduler", "local:1", "--shards", "2")
    assert_same_figures(run, default_one_process)


# ---- the fit on the cluster ------------------------------------------------------------------


def fitted_files(folder):
    header = json.loads((folder / "header.json").read_text())
    return header["files"], header["corpus"]


@pytest.fixture(params=["jsonl", "folder", "tied"])
def corpus(request, tmp_path, tied):
    if request.param == "tied":
        return tied[0]
    texts = generated_texts(seed=17, n=500)
    if request.param == "jsonl":
        # a byte-order mark, CR LF line ends, blank lines and records without
        # an id (named by line number) spread over the byte ranges
        path = tmp_path / "c.jsonl"
        lines = [json.dumps({"text": t} if i % 3 else {"id": f"x{i}", "text": t})
                 for i, t in enumerate(texts)]
        for i in range(0, len(lines), 50):
            lines.insert(i, "  ")
        path.write_bytes("\ufeff".encode() + "\r\n".join(lines).encode())
        return str(path)
    folder = tmp_path / "docs"
    folder.mkdir()
    for i, text in enumerate(texts):
        (folder / f"{i:04d}.txt").write_text(text, encoding="utf-8")
    return str(folder)



@beside_the_sanitizer
def test_fit_on_the_cluster_writes_the_same_fitted_corpus(monkeypatch, tmp_path, address,
                                                          corpus):
    """Relative paths too, from a folder that is not the workers' own."""
    monkeypatch.chdir(tmp_path)
    corpus = os.path.relpath(corpus)
    here, there = tmp_path / "here", tmp_path / "there"
    assert main(["fit", "--quiet", "--jobs", "1", corpus, "--out", str(here)]) == 0
    code, out, err = command("fit", "--quiet", "--scheduler", address, corpus, "--out", "there")
    assert code == 0, err
    assert "2 Dask worker(s); written to" in out
    # the same bytes in every file (sizes and checksums)
    assert fitted_files(there) == fitted_files(here)
    loaded = store.load(str(there), ["length"])
    assert loaded.model.names == store.load(str(here), ["length"]).model.names



@beside_the_sanitizer
def test_fit_on_the_cluster_is_tfidf_vectorizer_bit_for_bit(tmp_path, address):
    from sklearn.feature_extraction.text import TfidfVectorizer

    texts = generated_texts(seed=23, n=400)
    corpus = write_jsonl(tmp_path / "c.jsonl", texts)
    out = tmp_path / "fitted"
    assert command("fit", "--quiet", "--scheduler", address, corpus, "--out", out)[0] == 0
    vectorizer = TfidfVectorizer(dtype=np.float64)
    expected = vectorizer.fit_transform(texts)
    expected.sort_indices()
    model = store.load(str(out), ["length"]).model
    np.testing.assert_array_equal(model.indptr, expected.indptr)
    np.testing.assert_array_equal(model.indices, expected.indices)
    assert model.values.view(np.uint64).tolist() == expected.data.view(np.uint64).tolist()
    assert model.idf.view(np.uint64).tolist() == vectorizer.idf_.view(np.uint64).tolist()
    assert sorted(model.vocabulary, key=model.vocabulary.get) == \
        vectorizer.get_feature_names_out().tolist()


@beside_the_sanitizer
@pytest.mark.parametrize("lines, message", [
    (['{"text": "a b"}', '{"text": "c d"}', "{oops", '{"text": "e f"}'], "line 3: not valid JSON"),
    (['{"text": ""}', '{"text": " "}'], "holds no documents with text"),
    (['{"text": "a b c"}'], "empty vocabulary"),
])
def test_bad_corpora_on_the_cluster(tmp_path, address, lines, message):
    path = tmp_path / "bad.jsonl"
    path.write_text("\n".join(lines) + "\n")
    code, _, err = command("report", "--quiet", "--scheduler", address, "--corpus", path)
    assert code == 1 and message in err and "Traceback" not in err


# ---- faults ------------------------------------------------------------------------------------


KILL_WHILE_QUERIES_RUN = """
import os, signal, sys
from tfidf_native.cluster import shards as sharded
from tfidf_native.__main__ import main

sharded.BATCH = 1
evaluate = sharded.Shards.evaluate
killed = []

def evaluate_and_kill(self, queries):
    for result in evaluate(self, queries):
        holders = self.client.who_has(self.futures[0])[self.futures[0].key]
        if not killed and holders:  # the first shard is built, and queries remain
            pid = self.client.run(os.getpid)[holders[0]]
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
        yield result

sharded.Shards.evaluate = evaluate_and_kill
code = main(sys.argv[1:])
assert killed, "no worker was killed"
sys.exit(code)
"""



@beside_the_sanitizer
def test_a_worker_killed_while_queries_run(tmp_path, own_address, tied):
    """The shard the dead worker held is rebuilt elsewhere and its queries
    run again: the manifest is the one-process manifest, every shard in it."""
    corpus, queries = tied
    common = ["--corpus", corpus, "--queries", queries, "--k", "5", "--tau", "0"]
    one = report(tmp_path, "one", "--jobs", "1", *common)
    run = report(tmp_path, "killed", "--scheduler", own_address, "--shards", "2", *common,
                 script=KILL_WHILE_QUERIES_RUN)
    assert_same_figures(run, one)


STAYS_PUT = """
import sys
from distributed import wait
from tfidf_native.cluster import shards as sharded
from tfidf_native.__main__ import main

sharded.BATCH = 1
evaluate = sharded.Shards.evaluate
where = []

def evaluate_in_place(self, queries):
    def holders():
        return [self.client.who_has(f)[f.key] for f in self.futures]
    wait(self.futures)
    where.append(holders())
    yield from evaluate(self, queries)
    where.append(holders())

sharded.Shards.evaluate = evaluate_in_place
code = main(sys.argv[1:])
before, after = where
# (which worker holds which shard is the scheduler's choice; only that none moved is ours)
assert after == before and all(len(held) == 1 for held in before), where
sys.exit(code)
"""


@beside_the_sanitizer
def test_each_shard_stays_on_its_worker(tmp_path, address, tied):
    """Batch after batch runs where its shard is: no shard is copied to the
    other worker, which would hold both shards' memory."""
    corpus, queries = tied
    report(tmp_path, "placed", "--scheduler", address, "--shards", "2", "--corpus", corpus,
           "--queries", queries, "--k", "5", script=STAYS_PUT)


KEEPS_DYING = """
import os, sys
import distributed
from tfidf_native.cluster import connect as cluster
from tfidf_native.errors import ReportError

with distributed.Client(sys.argv[1]) as client:
    try:
        cluster.gather(client, [client.submit(os._exit, 3, pure=False)])
    except ReportError as err:
        print(err)
"""



@beside_the_sanitizer
def test_workers_that_keep_dying_end_the_run_with_an_error(own_address):
    code, out, err = command(own_address, script=KEEPS_DYING)
    assert code == 0, err
    assert out.startswith("Dask workers kept dying while they ran ")


# ---- without Dask ------------------------------------------------------------------------------


def test_without_dask_a_scheduler_is_an_error_naming_the_extra(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "distributed", None)
    assert main(["report", "--quiet", "--scheduler", "local:1"]) == 1
    assert capsys.readouterr().err == ("error: --scheduler needs Dask's distributed scheduler: "
                                       "pip install 'tfidf-native[dask]'\n")


def test_without_a_scheduler_dask_is_not_imported():
    code = ("import sys; from tfidf_native.__main__ import main; "
            "assert main(['report', '--quiet', '--jobs', '1', '--query', 'with statement']) == 0; "
            "assert not {'dask', 'distributed'} & set(sys.modules), 'dask imported'")
    subprocess.run([sys.executable, "-c", code], check=True, stdout=subprocess.DEVNULL)


BAD_SCHEDULERS = [
    ("local:0", "local:N takes 1 to 1024 workers"),
    ("localhost", "not a scheduler address"),
    ("foo", "not a scheduler address (tcp://HOST:PORT) or local:N: 'foo'"),
    ("http://127.0.0.1", "not a scheduler address"),
    ("inproc://x", "not a scheduler address"),
    ("tcp://127.0.0.1:8786/x", "not a scheduler address"),
    ("tcp://127.0.0.1:８７８６", "not a scheduler address"),
    ("tcp://127.0.0.1:65536", "the port must be 1 to 65535"),
    ("127.0.0.1:0", "the port must be 1 to 65535"),
]


@pytest.mark.parametrize("args, message", [
    *[(["report", "--scheduler", address], message) for address, message in BAD_SCHEDULERS],
    *[(["fit", "c.jsonl", "--out", "f", "--scheduler", address], message)
      for address, message in BAD_SCHEDULERS],
    (["report", "--shards", "0"], "must be between 1 and"),
])
def test_bad_cluster_options(capsys, args, message):
    """A usage message and status 2, before anything is tried."""
    with pytest.raises(SystemExit) as stopped:
        main(args)
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("address", ["tcp://127.0.0.1:8786", "127.0.0.1:8786",
                                     "tcp://[::1]:8786", "tcp://sched-01.example.org:1"])
def test_scheduler_addresses(address):
    assert scheduler_address(address) == address


LISTENER = """
import os, socket, sys, threading, time, http.server

kind = sys.argv[1]
if kind == "http":
    server = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
held = []
while True:
    peer, _ = listener.accept()
    held.append(peer)  # silent: never answers, never closes
    if kind == "noise":
        def noise(peer=peer):
            try:
                while True:
                    peer.sendall(os.urandom(4096))
                    time.sleep(0.01)
            except OSError:
                pass
        threading.Thread(target=noise, daemon=True).start()
"""


@pytest.mark.parametrize("kind, command_args", [
    ("silent", ["report", "--quiet"]),
    ("http", ["report", "--quiet"]),
    ("noise", ["report", "--quiet"]),
    ("silent", ["fit", "--quiet", "CORPUS", "--out", "OUT"]),
])
@pytest.mark.usefixtures("dask")
def test_a_peer_that_is_no_dask_scheduler_ends_the_run_within_the_timeout(tmp_path, kind,
                                                                          command_args):
    """A listener that never answers, a web server and one sending noise:
    within the connect timeout (here 2 s) all told, one line."""
    peer = subprocess.Popen([sys.executable, "-c", LISTENER, kind], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        address = f"tcp://127.0.0.1:{peer.stdout.readline().strip()}"
        corpus = write_jsonl(tmp_path / "c.jsonl", ["alpha beta", "gamma delta"])
        args = [str(tmp_path / "out") if a == "OUT" else corpus if a == "CORPUS" else a
                for a in command_args]
        done = subprocess.run([sys.executable, "-m", "tfidf_native", *args, "--scheduler",
                               address], capture_output=True, text=True, timeout=HANG_SECONDS,
                              env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    finally:
        peer.kill()
        peer.wait()
    assert done.returncode == 1
    # Noise can have Dask ask for a buffer of any size; a sanitized build meets that with
    # MemoryError, as any other does, after the runtime's own warning line
    err = "".join(line for line in done.stderr.splitlines(keepends=True)
                  if not (SANITIZED and "AddressSanitizer failed to allocate" in line))
    assert err.startswith(f"error: cannot reach the Dask scheduler at {address}: ")
    assert err.count("\n") == 1, done.stderr
    assert not (tmp_path / "out").exists()


@beside_the_sanitizer
@pytest.mark.usefixtures("dask")
def test_a_task_failing_on_a_local_cluster_is_one_line(tmp_path):
    """The worker's own log of the failure stays off the terminal."""
    path = tmp_path / "bad.jsonl"
    path.write_text('{"text": "a b"}\n{oops\n')
    code, _, err = command("report", "--quiet", "--scheduler", "local:1", "--corpus", path)
    assert (code, err) == (1, f"error: {path}, line 2: not valid JSON (Expecting property name "
                              "enclosed in double quotes)\n")


def test_shards_without_a_scheduler_is_an_error(capsys):
    assert main(["report", "--quiet", "--shards", "2"]) == 1
    assert "--shards needs --scheduler" in capsys.readouterr().err
