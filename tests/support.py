"""What the test files share: array arguments, the bit-exact comparison, the
module's error messages, and the plain-Python references that the kernels are
checked against (scoring, ranking, the stability measures, the inversion
count). The fixtures stay in conftest.py."""

from __future__ import annotations

import math
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from tfidf_native.twins import reduce as twin

INF, NAN = math.inf, math.nan

# ---- array arguments -------------------------------------------------------------


def f64(values):
    return np.array(values, dtype=np.float64)


def i32(values):
    return np.array(values, dtype=np.int32)


def i64(values):
    return np.array(values, dtype=np.int64)


def misaligned(values):
    """The same elements at an odd byte address."""
    buffer = bytearray(values.nbytes + 1)
    view = np.frombuffer(buffer, dtype=values.dtype, count=len(values), offset=1)
    view[...] = values
    return view


# ---- bit-exact comparison ----------------------------------------------------------

# The quiet NaN that undefined results are.
DEFAULT_NAN_BITS = 0x7FF8000000000000


def float_bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_bits(a: float, b: float) -> bool:
    """Equal bit patterns, with any NaN equal to any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return float_bits(a) == float_bits(b)


def assert_same_bits(actual, expected, context: str = "") -> None:
    if isinstance(expected, (list, tuple, np.ndarray)):
        actual = np.asarray(actual, dtype=np.float64)
        expected = np.asarray(expected, dtype=np.float64)
        assert actual.shape == expected.shape, context
        a_bits = actual.view(np.uint64)
        e_bits = expected.view(np.uint64)
        both_nan = np.isnan(actual) & np.isnan(expected)
        bad = np.flatnonzero((a_bits != e_bits) & ~both_nan)
        assert bad.size == 0, (
            f"{context}: {bad.size} entries differ, first at {bad[0]}: "
            f"{actual[bad[0]]!r} != {expected[bad[0]]!r}" if bad.size else context)
    else:
        assert same_bits(actual, expected), f"{context}: {actual!r} != {expected!r}"


# ---- error messages ------------------------------------------------------------------

MSG_POLICY = "reduction policy out of range (expected 0..3)"
MSG_NEGATIVE = "n_docs and n_terms must be non-negative"
MSG_INDPTR = "indptr must have length n_docs + 1"
MSG_LENGTHS = "indices and values must be the same length"
MSG_MATRIX = ("the CSR matrix is not canonical: indices must be strictly ascending within each "
              "row and lie in [0, n_terms)")
MSG_QUERY_LENGTHS = "query indices and values must be the same length"
MSG_QUERY = ("the query is not canonical: indices must be strictly ascending and lie in "
             "[0, n_features)")
MSG_ALGORITHM = "scoring algorithm out of range"
MSG_TERM = "term identifier out of range"
MSG_EMPTY = "cannot rank an empty corpus"
MSG_NOT_A_MATRIX = "the rank matrix is not n_attrs * n_docs"
MSG_MISMATCH = "the rank matrix does not match n_docs"
MSG_TOO_MANY = "more attributes than the sort key can carry"
MSG_BIJECTION = ("identifier ranks must be a bijection onto 0..n_docs-1; without that the sort "
                 "key is not injective and the ranking is not uniquely determined")
MSG_NO_ATTR = "priority names an attribute that does not exist"
MSG_SCORE_COUNT = "score count does not match the ranker's document count"
MSG_FINITE = "scores must all be finite"
MSG_M_NEGATIVE = "m must be non-negative"
MSG_M_TOO_LARGE = "m exceeds the number of ranked documents"
MSG_SELECTION = "selection strategy out of range"
MSG_K_POSITIVE = "k must be positive"
MSG_RANK_INDEX = "rank index out of range"
MSG_TAU = "tau must be non-negative"
MSG_KENDALL = (
    "kendall_tau_distance requires two orderings of the same set, with the same "
    "multiplicities; for top-k lists that may differ in membership use kendall_fks "
    "(spec_addenda G2)")
MSG_PENALTY = "the case-4 penalty must lie in [0, 1]"


# ---- reference: index scoring ---------------------------------------------------------


def ieee_div(a: float, b: float) -> float:
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def reference_scores(indptr, indices, values, policy, q_indices, q_values):
    """(taat, daat) scores, by the definition: a fresh accumulator per document
    fed the products of the common terms in ascending term order."""
    n_docs = len(indptr) - 1
    taat, daat = [0.0] * n_docs, [0.0] * n_docs
    qnorm = twin.sparse_norm(policy, q_values)
    if len(q_indices) == 0 or qnorm == 0.0:
        return taat, daat
    for d in range(n_docs):
        lo, hi = indptr[d], indptr[d + 1]
        norm = twin.sparse_norm(policy, values[lo:hi])
        if norm == 0.0:
            continue
        terms = twin.sparse_dot_terms(q_indices, q_values, indices[lo:hi], values[lo:hi])
        score = ieee_div(twin.policy_sum(policy, terms), norm * qnorm)
        daat[d] = score
        if terms:
            taat[d] = score
    return taat, daat


# ---- random corpora and queries, hard values mixed in -------------------------------

HARD = np.array([NAN, INF, -INF, 5e-324, -5e-324, 2.5e-310, 1e-160, -0.0, 0.0, 0.0,
                 1e16, -1e16, 1e200, 1.0, 1.0, 0.5])


def random_values(rng, n, hard_rate=0.0):
    kind = rng.integers(0, 4, n)
    v = np.where(kind == 0, rng.standard_normal(n),
                 np.where(kind == 1, rng.integers(-3, 4, n) * 0.25,      # ties and zeros
                          np.where(kind == 2, rng.standard_normal(n) * 1e16,  # cancellation
                                   rng.random(n) * 10.0 ** rng.integers(-8, 8, n))))
    v = np.where(rng.random(n) < 0.1, rng.choice([1.0, -1.0, 1e16, -1e16, 0.0, -0.0], n), v)
    hard = rng.random(n) < hard_rate
    return np.where(hard, rng.choice(HARD, n), v)


def random_csr(rng, n_docs, n_terms, max_row, hard_rate=0.0, long_rows=0):
    """A canonical CSR matrix with empty rows, stored zeros and, optionally,
    some rows of several pairwise blocks."""
    lengths = rng.integers(0, max_row + 1, n_docs)
    lengths[rng.random(n_docs) < 0.15] = 0
    long_at = rng.choice(n_docs, size=min(long_rows, n_docs), replace=False)
    lengths[long_at] = rng.integers(n_terms // 2, n_terms + 1, len(long_at))
    lengths = np.minimum(lengths, n_terms)
    indices = np.concatenate([np.sort(rng.choice(n_terms, size=k, replace=False))
                              for k in lengths] + [np.zeros(0, dtype=np.int64)])
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    values = random_values(rng, len(indices), hard_rate)
    return indptr.astype(np.int64), indices.astype(np.int32), values, n_terms


def random_query(rng, n_terms, size, hard_rate=0.0):
    size = min(size, n_terms)
    q_indices = np.sort(rng.choice(n_terms, size=size, replace=False)).astype(np.int32)
    return q_indices, random_values(rng, size, hard_rate)


# ---- reference: ranking ------------------------------------------------------------------


def reference_ranking(matrix, id_ranks, priority, scores):
    """Sort by the key tuple (-score, ranks under the priority attributes, id rank)."""
    def key(d):
        return (-float(scores[d]), *(int(matrix[a][d]) for a in priority), int(id_ranks[d]))
    return sorted(range(len(id_ranks)), key=key)


# ---- reference: stability measures ----------------------------------------------------


def ref_sorted_desc(xs):
    # sorted() is stable, and -(+0.0) == -(-0.0), so equal values keep their order
    return sorted(xs, key=lambda v: -v)


def ref_boundary_margin(s, k):
    ke = min(k, len(s))
    if ke < len(s):
        return (s[k - 1] - s[k], True, ke)
    return (NAN, False, ke)


def ref_min_adjacent_margin_top(s, k):
    ke = min(k, len(s))
    if ke < 2:
        return (NAN, False, ke)
    smallest = INF
    for i in range(ke - 1):
        d = s[i] - s[i + 1]
        if smallest > d:
            smallest = d
    return (smallest, True, ke)


def ref_tie_ball_interval(s, j, tau):
    lo, hi = 0, j
    while lo < hi:
        mid = lo + (hi - lo) // 2
        if tau < s[mid] - s[j]:
            lo = mid + 1
        else:
            hi = mid
    lower = lo
    lo, hi = j, len(s)
    while True:
        mid = lo + (hi - lo) // 2
        if s[j] - s[mid] <= tau:
            lo = mid + 1
        else:
            hi = mid
        if lo >= hi:
            break
    return (lower, hi)


def ref_chains(s, tau):
    if not s:
        return []
    out, start = [], 0
    for i in range(1, len(s)):
        if s[i - 1] - s[i] > tau:
            out.append((start, i))
            start = i
    out.append((start, len(s)))
    return out


def ref_cliques(s, tau):
    out, end, last = [], 0, -1
    for i in range(len(s)):
        end = max(end, i)
        while end + 1 < len(s) and s[i] - s[end + 1] <= tau:
            end += 1
        if end > last:
            out.append((i, end + 1))
            last = end
    return out


def ref_ratio(s, tau):
    chains, cliques = ref_chains(s, tau), ref_cliques(s, tau)
    if not chains or not cliques:
        return NAN
    a = max(hi - lo for lo, hi in chains)
    b = max(hi - lo for lo, hi in cliques)
    return float(a) / float(b)


def flat(intervals):
    return [p for pair in intervals for p in pair]


# ---- reference: comparison ---------------------------------------------------------------


def exact_inversions(x) -> int:
    """Quadratic count with NumPy, for sequences too long for the pure-Python one."""
    x = np.asarray(x)
    return int(np.triu(x[:, None] > x[None, :], 1).sum())


# ---- processes -------------------------------------------------------------------

# Under the sanitizer build (tools/sanitize preloads its runtime): address-space
# limits are meaningless there, and some tests take too long.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# What the sanitizer stage sets in the tests' environment: the interpreter needs its
# preloaded runtime for the sanitized module; a browser, bash and other tools must not
# carry it (their own leaks at exit would fail them).
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                       "PYTHONMALLOC")


def unsanitized_environment() -> dict[str, str]:
    """This process's environment without the sanitizer stage's variables."""
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}

# How soon a run interrupted with Ctrl-C must have ended: about a tenth of a
# second, but generous for a loaded machine; under the sanitizer every
# process also searches its heap for leaks as it exits.
STOP_SECONDS = 60 if SANITIZED else 10
# How long a command that must not hang gets to end (minutes less than it
# would otherwise wait, generous beside the seconds it takes).
HANG_SECONDS = 240 if SANITIZED else 60



def children(pid):
    """The child processes of `pid` (a command's workers)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except FileNotFoundError:
        return []


def os_threads():
    """The threads of this process, as the system counts them."""
    return len(os.listdir("/proc/self/task"))


def until_threads_end(count, timeout=10.0):
    """Waits until this process runs at most `count` threads. A thread that
    Python has joined can still be in its last clean-up, and the sanitizer's
    allocator, which does not take its locks around fork(), then holds them:
    a pool forked in that moment has a worker that hangs at its first
    allocation. Pools forked back to back in one test wait for this first."""
    deadline = time.monotonic() + timeout
    while os_threads() > count and time.monotonic() < deadline:
        time.sleep(0.001)


def running(pid):
    """Alive and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


MIRROR_VOCABULARY = 24


def mirrored_texts(rng, pairs: int) -> list[str]:
    """Random documents, each beside its mirror (word i becomes word V-1-i) and
    some beside an exact copy. A mirror pair scores exactly the same under the
    exact policy for a query closed under mirroring (the same products in
    another order) but may differ in the last bits under the others, so ties
    form, cross the top-k boundary and break differently between runs."""
    texts = []
    for _ in range(pairs):
        words = [rng.randrange(MIRROR_VOCABULARY) for _ in range(rng.randint(3, 12))]
        pair = [" ".join(f"w{w}" for w in words),
                " ".join(f"w{MIRROR_VOCABULARY - 1 - w}" for w in words)]
        texts += pair * (2 if rng.random() < 0.2 else 1)  # mirroring keeps every idf
    return texts


def mirrored_query(rng) -> str:
    """A query closed under mirroring: 1 to 3 words, each with its mirror."""
    terms = rng.sample(range(MIRROR_VOCABULARY // 2), rng.randint(1, 3))
    return " ".join(f"w{t} w{MIRROR_VOCABULARY - 1 - t}" for t in terms)


def long_fitted_corpus(folder, n_docs: int, n_queries: int, query_words: int):
    """A fitted corpus of n_docs 40-word documents over 300 words and a file of
    n_queries queries of query_words words: enough that an evaluation lasts
    seconds. Fitted beforehand, so that the only worker processes of a report
    on it are the evaluation's."""
    words = [f"w{i}" for i in range(300)]
    with open(folder / "corpus.jsonl", "w") as f:
        for i in range(n_docs):
            text = " ".join(words[(i * 7 + j * j) % 300] for j in range(40))
            f.write(f'{{"id": "d{i}", "text": "{text}"}}\n')
    with open(folder / "queries.txt", "w") as f:
        for i in range(n_queries):
            f.write(" ".join(words[(i * step) % 300] for step in (1, 13, 31)[:query_words]) + "\n")
    subprocess.run([sys.executable, "-m", "tfidf_native", "fit", "--quiet", "--jobs", "1",
                    str(folder / "corpus.jsonl"), "--out", str(folder / "fitted")],
                   check=True, stdout=subprocess.DEVNULL)
    return folder


def interruptible():
    """For ``preexec_fn``: Ctrl-C's default in the child, even where the tests
    run as a background job, whose children start with SIGINT ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_with_workers(args, count=2, script=None):
    """The command (``python -m tfidf_native`` or ``script``) in a session of
    its own, as a terminal's foreground job, once it has `count` workers."""
    command = [sys.executable, "-c", script] if script else [sys.executable, "-m", "tfidf_native"]
    process = subprocess.Popen([*command, *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, start_new_session=True,
                               preexec_fn=interruptible)
    deadline = time.monotonic() + 60
    while len(children(process.pid)) < count:
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            pytest.fail(f"no workers started: {process.communicate()[1]}")
        time.sleep(0.02)
    time.sleep(0.3)  # into the work
    return process, children(process.pid)


def finish(process, timeout=30):
    """The exit status and standard error of a command started by
    start_with_workers; fails the test if it does not end."""
    try:
        _, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the command did not end")
    return process.returncode, err


# ---- durability ---------------------------------------------------------------------


def record_syncs(monkeypatch):
    """Records, in order, every os.fsync (as ("fsync", the path its descriptor
    names)) and every os.rename and os.replace (as ("rename", from, to)) of
    this process from now on; the calls still happen."""
    calls = []
    fsync, rename, replace = os.fsync, os.rename, os.replace

    def synced(fd):
        calls.append(("fsync", os.readlink(f"/proc/self/fd/{fd}")))
        return fsync(fd)

    def renaming(call):
        def renamed(source, target, *args, **kwargs):
            calls.append(("rename", os.fspath(source), os.fspath(target)))
            return call(source, target, *args, **kwargs)
        return renamed

    monkeypatch.setattr(os, "fsync", synced)
    monkeypatch.setattr(os, "rename", renaming(rename))
    monkeypatch.setattr(os, "replace", renaming(replace))
    return calls
