"""The report with worker processes, run as a command: Ctrl-C, a worker killed
from outside and a worker that cannot start each end the run cleanly."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tfidf_native import pool as workers
from support import (HANG_SECONDS, STOP_SECONDS, finish, long_fitted_corpus, os_threads, running,
                     start_with_workers, until_threads_end)


@pytest.fixture(scope="module")
def long_run(tmp_path_factory):
    """A corpus and enough queries that the evaluation lasts several seconds."""
    folder = long_fitted_corpus(tmp_path_factory.mktemp("long"), 3000, 4000, 3)
    return ["report", "--quiet", "--jobs", "2", "--fitted", str(folder / "fitted"),
            "--queries", str(folder / "queries.txt")]


@pytest.mark.parametrize("to_group", [True, False], ids=["terminal", "parent-only"])
def test_ctrl_c_ends_the_run_at_once(long_run, to_group):
    """Ctrl-C reaches the whole foreground group (workers too); a kill -INT
    only the parent. Either way: one line, exit 130, no worker left."""
    process, worker_pids = start_with_workers(long_run)
    sent = time.monotonic()
    if to_group:
        os.killpg(process.pid, signal.SIGINT)
    else:
        process.send_signal(signal.SIGINT)
    code, err = finish(process)
    took = time.monotonic() - sent
    assert (code, err) == (130, "interrupted\n")
    assert not [pid for pid in worker_pids if running(pid)]
    assert took < STOP_SECONDS


def test_a_killed_worker_ends_the_run_with_an_error(long_run):
    process, worker_pids = start_with_workers(long_run)
    os.kill(worker_pids[0], signal.SIGKILL)
    code, err = finish(process)
    assert code == 1
    assert err == f"error: worker process {worker_pids[0]} was killed by SIGKILL; the run was stopped\n"
    assert not [pid for pid in worker_pids if running(pid)]


def test_workers_end_when_the_command_is_killed_outright(long_run):
    """SIGKILL to the command alone (as the out-of-memory killer sends it):
    its workers end too, rather than wait for tasks forever. (Without the
    parent-death signal that each worker asks for, they are still there.)"""
    process, worker_pids = start_with_workers(long_run)
    process.kill()
    process.wait(timeout=STOP_SECONDS)
    process.stderr.close()  # (a worker left behind holds it open too)
    deadline = time.monotonic() + STOP_SECONDS
    while (left := [pid for pid in worker_pids if running(pid)]) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in left:  # (so that a failure leaves nothing behind)
        os.kill(pid, signal.SIGKILL)
    assert left == []


FAILING_START = textwrap.dedent("""
    import sys
    from tfidf_native.commands import cli
    from tfidf_native.evaluation import local

    def failing_start():
        raise {error}

    local.repair_quietly = failing_start
    sys.exit(cli.main(sys.argv[1:]))
""")


@pytest.mark.parametrize("error, message", [
    ('RuntimeError("no such device")',
     "error: a worker process could not start: RuntimeError: no such device\n"),
    ('MemoryError("cannot allocate the workspace")',
     "error: out of memory while evaluating the queries; try fewer --jobs or a smaller --k\n"),
])
def test_a_worker_that_cannot_start_ends_the_run_with_an_error(long_run, error, message):
    process = subprocess.run([sys.executable, "-c", FAILING_START.format(error=error), *long_run],
                             capture_output=True, text=True, timeout=120)
    assert process.returncode == 1
    assert process.stderr == message


def test_pool_results_come_in_item_order_and_errors_propagate():
    threads = os_threads()
    assert workers.run_pool(abs, [-3, 1, -2, 0, 5], 2) == [3, 1, 2, 0, 5]
    until_threads_end(threads)  # the first pool's, before the next pool forks
    assert workers.run_pool(abs, [], 2) == []
    with pytest.raises(ZeroDivisionError):
        workers.run_pool(lambda x: 1 // x, [1, 0, 2], 2)


def test_usable_cpus_is_the_affinity():
    assert workers.usable_cpus() == len(os.sched_getaffinity(0))


# A worker's large result goes out in two parts with a pause between them;
# meanwhile its worker is killed (or the pool stops, after another item's
# error), so that the executor's thread waits for the rest of a message that
# never comes.
HALF_SENT = textwrap.dedent("""
    import os, signal, sys, time
    from multiprocessing import connection
    from tfidf_native import pool as workers

    how, marker = sys.argv[1], sys.argv[2]
    send = connection.Connection._send

    def send_in_two(self, buf, *args):
        if len(buf) < 1 << 20:
            return send(self, buf, *args)
        send(self, buf[:1 << 16], *args)
        open(marker, "w").close()
        if how == "killed":
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(120)
        send(self, buf[1 << 16:], *args)

    connection.Connection._send = send_in_two

    def work(item):
        if item == 0:
            if how == "error":
                raise ValueError("a bad chunk")
            return 0
        time.sleep(0.2)  # (once item 0's outcome has reached the caller)
        return b"x" * (4 << 20)

    def half_sent():
        while not os.path.exists(marker):
            time.sleep(0.01)

    try:
        for _ in workers.run_stream(work, range(2), 2, meanwhile=half_sent):
            pass
    except (ValueError, workers.WorkerError) as err:
        print(f"{type(err).__name__}: {err}")
""")


@pytest.mark.parametrize("how, outcome", [
    ("killed", r"WorkerError: worker process \d+ was killed by SIGKILL; the run was stopped"),
    ("error", "ValueError: a bad chunk"),
])
def test_a_result_left_half_sent_does_not_hang_the_pool(tmp_path, how, outcome):
    """A worker killed while it sends its result, or stopped so after
    another item's error: the run ends, with the error, and so does the
    process (a loop of runs, each bounded)."""
    for run in range(3):
        marker = tmp_path / f"sending-{run}"
        done = subprocess.run([sys.executable, "-c", HALF_SENT, how, str(marker)],
                              capture_output=True, text=True, timeout=HANG_SECONDS)
        assert done.returncode == 0, done.stderr
        assert re.fullmatch(outcome, done.stdout.strip()), done.stdout
        assert marker.exists()  # the result was half sent
