"""Result arrays and instances give their memory back when dropped, for
test_leaks.

Run with MALLOC_MMAP_THRESHOLD_ fixed: glibc then maps every large block on
its own and unmaps it when freed, so the address space shows at once what is
still held. Elsewhere, and under AddressSanitizer, whose allocator holds
freed memory back, the objects are only made and dropped (LeakSanitizer
checks what is left).
Either way nanobind reports any instance still alive at exit on stderr.
Prints "given back" when every check passed.
"""

import gc
import os
import platform
import resource

import numpy as np

import _tfidf_native as m

MB = 1 << 20
PAGE = resource.getpagesize()
# glibc honours MALLOC_MMAP_THRESHOLD_; AddressSanitizer's allocator does not.
MEASURED = platform.libc_ver()[0] == "glibc" and "asan" not in os.environ.get("LD_PRELOAD", "")
N = 1_000_000


def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * PAGE


def given_back(make, what):
    """make() returns an object that holds memory; dropping the object must
    give all of it back."""
    gc.collect()
    before = mapped()
    obj = make()
    held = mapped() - before
    del obj
    gc.collect()
    if MEASURED:
        assert held > 2 * MB, f"{what}: holds only {held} bytes"
        left = mapped() - before
        assert left < MB // 2, f"{what}: {left} of {held} bytes not given back"


def nothing_kept(call, what):
    gc.collect()
    before = mapped()
    try:
        call()
    except ValueError:
        pass
    else:
        raise AssertionError(f"{what} did not fail")
    gc.collect()
    if MEASURED:
        left = mapped() - before
        assert left < MB // 2, f"{what}: {left} bytes kept"


class Index(m.NativeIndex):
    pass


class Ranker(m.NativeRanker):
    pass


def in_a_cycle(obj):
    obj.itself = obj
    return obj


rng = np.random.default_rng(13)
indptr = np.arange(0, 2 * N + 1, 2, dtype=np.int64)
indices = np.empty(2 * N, np.int32)
indices[0::2], indices[1::2] = 0, 1 + np.arange(N) % 5
values = rng.random(2 * N)
csr = (indptr, indices, values, N, 6)
query = (np.array([0, 2], np.int32), np.array([1.0, 0.5]))
scores = rng.integers(0, 100, N) * 0.5
ordered = np.sort(rng.random(N))[::-1].copy()
ids = rng.permutation(N).astype(np.int32)
ranks = rng.integers(0, 7, N).astype(np.int32)
priority = np.array([0], np.int32)

index = m.NativeIndex(*csr, 3)
index.score(*query)   # sizes the scratch that the index keeps
index.score(*query, 1)  # and builds the summary of the rows that it keeps
ranker = m.NativeRanker(ranks, ids, priority, 1)
ranker.rank(scores)

# result arrays
given_back(lambda: m.sorted_scores_desc(scores), "sorted_scores_desc")
given_back(lambda: index.score(*query), "score, term at a time")
given_back(lambda: index.score(*query, 1), "score, document at a time")
given_back(lambda: index.norms, "norms")
given_back(lambda: ranker.rank(scores, 4), "rank")
given_back(lambda: ranker.top_k(scores, N, 2), "top_k")
given_back(lambda: m.tie_chains(ordered, 0.0), "tie_chains")
given_back(lambda: m.tie_cliques(ordered, 0.0), "tie_cliques")

# instances, with the scratch that their calls sized
for policy in range(4):
    given_back(lambda: m.NativeIndex(*csr, policy), f"index, policy {policy}")

    def scored():
        fresh = m.NativeIndex(*csr, policy)
        fresh.score(*query)
        fresh.score(*query, 1)
        return fresh
    given_back(scored, f"index after scoring, policy {policy}")
given_back(lambda: in_a_cycle(Index(*csr, 1)), "index subclass in a reference cycle")


def viewed():
    # the view keeps the storage its index built; dropping the view frees it
    view = m.NativeIndex(*csr, 0).with_reduction(3)
    view.score(*query)
    view.score(*query, 1)
    return view


given_back(viewed, "a view that outlived the index it came from")


def ranked():
    fresh = m.NativeRanker(ranks, ids, priority, 1)
    fresh.rank(scores, 1)
    return fresh


given_back(lambda: m.NativeRanker(ranks, ids, priority, 1), "ranker")
given_back(ranked, "ranker after ranking")
given_back(lambda: in_a_cycle(Ranker(ranks, ids, priority, 1)),
           "ranker subclass in a reference cycle")

# failed constructions keep nothing
bad_indices = indices.copy()
bad_indices[-1] = 6
nothing_kept(lambda: m.NativeIndex(indptr, bad_indices, values, N, 6, 0), "index, last column")
nothing_kept(lambda: Index(indptr, indices, values, N, 6, -1), "index subclass, policy")
bad_ids = ids.copy()
bad_ids[-1] = ids[0]
nothing_kept(lambda: m.NativeRanker(ranks, bad_ids, priority, 1), "ranker, identifiers")
nothing_kept(lambda: Ranker(ranks, ids, np.array([1], np.int32), 1), "ranker subclass, priority")

# a result outlives the object that made it
result = index.score(*query)
kept = result.copy()
before = mapped()
del index
gc.collect()
if MEASURED:
    assert before - mapped() > 8 * MB, "the index was not freed while its result lives"
assert np.array_equal(result, kept)
del result

print("given back")
