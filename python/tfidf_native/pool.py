"""Running independent tasks in worker processes, robustly.

`run_pool` runs `work(item)` for every item in `workers` processes and
returns the results in item order. Where the platform can fork, the workers
are forked from the caller, so that whatever the caller built before (a
fitted corpus, its indexes) is shared copy-on-write rather than sent to each
worker; `work` and the items reach the workers that way too, and only the
results travel back through a pipe. Elsewhere the workers are spawned and
`work` and the items are pickled once per worker.

What can go wrong, and what the caller sees:

- Ctrl-C: the workers ignore SIGINT, so only the caller stops; the pool is
  torn down (workers terminated, then killed if they linger) and
  KeyboardInterrupt propagates, with no traceback from any worker.
- A worker killed from outside, or dying in native code: `WorkerError`
  naming the process and the signal or exit status.
- An error while a worker starts (`setup` raising): `WorkerError` with that
  error's message, once, not a pool that keeps restarting workers.
- An exception raised by `work` itself propagates unchanged, as in a single
  process.
- Whatever the workers were doing when the pool stops early (one may be in
  the middle of sending a result, which a worker stopped or killed then
  leaves half-written in the pipe), the pool is torn down within a bounded
  time, and no thread of it is left for the interpreter's exit to wait for.

Forking a process that runs threads can leave a lock held in the child, so
the caller must not start threads (a refreshing progress bar, say) before
calling; the pool's own helper threads start after the workers exist.
"""

from __future__ import annotations

import collections
import concurrent.futures
import ctypes
import itertools
import multiprocessing
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from concurrent.futures.process import BrokenProcessPool
from contextlib import contextmanager
from multiprocessing.process import BaseProcess
from typing import Any, Generic, TypeVar, cast

from tfidf_native.errors import is_out_of_memory

T = TypeVar("T")
R = TypeVar("R")

# How long stragglers get to end after SIGTERM before SIGKILL.
TERMINATE_GRACE = 0.3


class WorkerError(Exception):
    """A worker process failed: it died, or it could not start."""


class _StartFailure(Exception):
    """Raised in a worker for every task when its start-up failed; carries the
    start-up error's description to the caller, once."""


def usable_cpus() -> int:
    """The number of processors this process may run on."""
    count = getattr(os, "process_cpu_count", None)
    if count is not None:
        found = count()
        if found:
            return int(found)
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class _Task(Generic[T, R]):
    """What every worker holds: the work, the items, and whether it started."""

    def __init__(self, work: Callable[[T], R], items: Sequence[T],
                 setup: Callable[[], None] | None) -> None:
        self.work, self.items, self.setup = work, items, setup
        self.start_failure: str | None = None
        self.caller = os.getpid()


_task: _Task[Any, Any] | None = None


def _start_worker(task: _Task[Any, Any]) -> None:
    """Worker start: ignore Ctrl-C (the caller handles it), then run the
    caller's set-up; a failure is recorded and reported with the first task,
    since an initializer that raises would only print a traceback."""
    global _task
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    _end_with_parent(task.caller)
    _task = task
    if task.setup is not None:
        try:
            task.setup()
        except Exception as err:  # noqa: BLE001 - any failure is reported to the caller
            task.start_failure = f"{type(err).__name__}: {err}" if str(err) else type(err).__name__


_PR_SET_PDEATHSIG = 1


def _end_with_parent(caller: int) -> None:
    """Has the system kill this worker when the caller dies (killed outright,
    by the out-of-memory killer say): a worker waiting for tasks would
    otherwise wait forever, since it holds the task queue's other end too.
    (Linux only.)"""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != caller:  # the caller died before the request
        os._exit(1)


def _run_item(position: int) -> object:
    assert _task is not None
    return _run_sent_item(_task.items[position])


# How long a wait for a result lasts before Ctrl-C is looked at again.
POLL_INTERVAL = 0.05

_interrupted = False


def _note_interrupt(signum: int, frame: object) -> None:
    global _interrupted
    _interrupted = True


# Every worker process started, for the pool being run: a worker that died
# is gone from multiprocessing.active_children(), yet it is the one to name.
_started: list[BaseProcess] = []


class _ForkProcess(multiprocessing.context.ForkProcess):
    def start(self) -> None:
        super().start()
        _started.append(self)


class _SpawnProcess(multiprocessing.context.SpawnProcess):
    def start(self) -> None:
        super().start()
        _started.append(self)


class _ForkContext(multiprocessing.context.ForkContext):
    Process = _ForkProcess


class _SpawnContext(multiprocessing.context.SpawnContext):
    Process = _SpawnProcess


def _context() -> multiprocessing.context.BaseContext:
    if "fork" in multiprocessing.get_all_start_methods():
        return _ForkContext()
    return _SpawnContext()


@contextmanager
def _sigint_blocked() -> Iterator[None]:
    """Holds Ctrl-C back while workers are created: a child inherits the mask,
    so it cannot be interrupted before it has set SIGINT aside. A Ctrl-C
    meanwhile is delivered to the caller when the block ends."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _describe_exit(process: BaseProcess) -> str:
    code = process.exitcode
    if code is None:
        return f"worker process {process.pid} stopped responding"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"worker process {process.pid} was killed by {name}"
    return f"worker process {process.pid} exited with status {code}"


def _stop(processes: Sequence[BaseProcess]) -> None:
    """Terminates the workers still alive, then kills any that linger."""
    for p in processes:
        if p.is_alive():
            p.terminate()
    deadline = time.monotonic() + TERMINATE_GRACE
    for p in processes:
        p.join(max(0.0, deadline - time.monotonic()))
    for p in processes:
        if p.is_alive():
            p.kill()
            p.join(1.0)


# How long the executor's own thread gets to end by itself once the workers are gone, and
# then once its pipes are closed.
MANAGER_GRACE = 1.0
MANAGER_JOIN = 10.0


def _tear_down(executor: concurrent.futures.ProcessPoolExecutor,
               processes: Sequence[BaseProcess]) -> None:
    """Stops every worker and the executor's thread, whatever they were doing.

    The executor's thread reads results from a pipe of which this process
    holds a writing end too. A worker stopped (or dying) while it sends a
    result leaves that thread waiting for the rest of the message, for ever:
    neither the executor's shutdown nor the interpreter's exit, which joins
    the thread, would then end. With every worker gone, closing this
    process's writing end makes the wait end in an end of file, after which
    the thread ends as for any dead worker. The same goes for the pipe of
    tasks, which a thread may be writing a large item into."""
    manager = getattr(executor, "_executor_manager_thread", None)
    ends = [getattr(getattr(executor, queue, None), end, None)
            for queue, end in (("_result_queue", "_writer"), ("_call_queue", "_reader"))]
    executor.shutdown(wait=False, cancel_futures=True)
    _stop(processes)
    if manager is None:
        return
    # With every worker gone the thread ends by itself, closing the pipes, unless it waits
    # for a result left half sent: only then are the ends closed here (closed at the same
    # time as the thread uses them, they would fail the thread).
    manager.join(MANAGER_GRACE)
    if not manager.is_alive():
        return
    for end in ends:
        if end is not None:
            try:
                end.close()
            except OSError:
                pass  # closed by the executor's own thread meanwhile (EBADF): it is closed
    manager.join(MANAGER_JOIN)


@contextmanager
def _pool(task: _Task[Any, Any], workers: int) -> Iterator[
        concurrent.futures.ProcessPoolExecutor]:
    """An executor of `workers` processes running `task`, torn down on every
    way out; a dead worker or a failed start becomes `WorkerError`. The caller
    submits its first tasks inside `_sigint_blocked()` and takes results with
    `_next_result`.

    Meanwhile Ctrl-C only sets a flag that `_next_result` turns into
    KeyboardInterrupt: raised at any moment, it could leave a lock of the
    executor's held (in the middle of taking a future's lock, say) and the
    executor's own thread waiting for it forever."""
    global _interrupted
    sys.stdout.flush()  # a forked child must not write the caller's buffered output again
    sys.stderr.flush()
    _started.clear()
    processes = _started
    _interrupted = False
    in_main_thread = threading.current_thread() is threading.main_thread()
    handler = signal.signal(signal.SIGINT, _note_interrupt) if in_main_thread else None
    executor = concurrent.futures.ProcessPoolExecutor(
        workers, mp_context=_context(), initializer=_start_worker, initargs=(task,))
    clean = False
    try:
        yield executor
        clean = not _interrupted
    except _StartFailure as err:
        if str(err).startswith("MemoryError"):
            raise MemoryError(str(err)) from None
        raise WorkerError(f"a worker process could not start: {err}") from None
    except BrokenProcessPool as err:
        if is_out_of_memory(err):  # a result too large to take back, say
            raise MemoryError("a worker's result could not be received") from None
        # Which worker died and how: the one that did not end by our SIGTERM
        # (the executor's own thread may have sent it to the others first).
        dead = [p for p in processes if p.exitcode not in (None, -signal.SIGTERM)]
        _tear_down(executor, processes)
        causes = dead or [p for p in processes if p.exitcode != -signal.SIGTERM] or processes
        reason = _describe_exit(causes[0]) if causes else "a worker process ended"
        raise WorkerError(f"{reason}; the run was stopped") from None
    finally:
        if clean:
            executor.shutdown(wait=True)
        else:
            # Ctrl-C, a failed task, a dead worker or a caller that stopped
            # early: stop every worker now, and keep a second Ctrl-C from
            # interrupting the clean-up.
            if in_main_thread:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
            _tear_down(executor, processes)
        if in_main_thread:
            signal.signal(signal.SIGINT, signal.SIG_DFL if handler is None else handler)
    if _interrupted:  # a Ctrl-C as the last result came in
        raise KeyboardInterrupt


def _next_result(pending: collections.deque[concurrent.futures.Future[object]]) -> object:
    """The oldest pending task's result; Ctrl-C, and a worker that ended
    while the executor's thread waits for the rest of its result, are
    noticed within a poll."""
    future = pending.popleft()
    while True:
        if _interrupted:
            raise KeyboardInterrupt
        try:
            return future.result(timeout=POLL_INTERVAL)
        except concurrent.futures.TimeoutError:
            # a worker only ends while the pool runs when it dies
            if any(p.exitcode is not None for p in _started):
                raise BrokenProcessPool("a worker process ended") from None


def run_pool(work: Callable[[T], R], items: Sequence[T], workers: int, *,
             setup: Callable[[], None] | None = None,
             done: Callable[[int], None] | None = None) -> list[R]:
    """`work(item)` for every item, in up to `workers` processes; the results
    in item order. `setup` runs once in each worker before its first item;
    `done(n)` is called in the caller as n more items have finished. Only the
    items' positions travel to the workers, and a few at a time."""
    results = []
    for result in iterate_pool(work, items, workers, setup=setup):
        results.append(result)
        if done is not None:
            done(1)
    return results


def iterate_pool(work: Callable[[T], R], items: Sequence[T], workers: int, *,
                 setup: Callable[[], None] | None = None) -> Generator[R, None, None]:
    """As `run_pool`, the results one by one as they become available, in item order, none
    held once taken; ending the iteration early stops the workers. Only the items' positions
    travel to the workers (forked, they hold the items already)."""
    if not items:
        return
    workers = max(1, min(workers, len(items)))
    calls = ((_run_item, i) for i in range(len(items)))
    yield from _results(_Task(work, items, setup), workers, calls, 2 * workers)


def _run_sent_item(item: object) -> object:
    assert _task is not None
    if _task.start_failure is not None:
        raise _StartFailure(_task.start_failure)
    return _task.work(item)


def run_stream(work: Callable[[T], R], items: Iterable[T], workers: int, *,
               setup: Callable[[], None] | None = None,
               window: int = 0,
               meanwhile: Callable[[], None] | None = None) -> Generator[R, None, None]:
    """`work(item)` for items drawn one by one from an iterable, in `workers` processes; the
    results in item order, as they become available. At most `window` items (default: twice
    the workers) are in flight, so that a long stream is never held whole; the items are
    pickled to the workers. Ending the iteration early stops the workers. `meanwhile` runs in
    the caller once the first items are sent, before the first result is awaited."""
    calls = ((_run_sent_item, item) for item in items)
    yield from _results(_Task(work, (), setup), workers, calls, window or 2 * workers, meanwhile)


def _results(task: _Task[T, R], workers: int, calls: Iterator[tuple[Callable[[Any], object], Any]],
             window: int, meanwhile: Callable[[], None] | None = None
             ) -> Generator[R, None, None]:
    """The pool's one loop: `window` calls sent at first, one more as each result is taken,
    in order."""
    pending: collections.deque[concurrent.futures.Future[object]] = collections.deque()
    with _pool(task, workers) as executor:
        with _sigint_blocked():
            for call, argument in itertools.islice(calls, window):
                pending.append(executor.submit(call, argument))
        if meanwhile is not None:
            meanwhile()
        while pending:
            result = _next_result(pending)
            for call, argument in itertools.islice(calls, 1):
                pending.append(executor.submit(call, argument))
            yield cast(R, result)  # (what `task.work` returned, back from a worker)
