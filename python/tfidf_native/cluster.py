"""The connection to a Dask cluster, for ``--scheduler``.

`connect("tcp://host:8786")` joins a running cluster; `connect("local:N")`
starts a `distributed.LocalCluster` of N worker processes on 127.0.0.1 for
the run and closes it after. Dask is imported here only, when a scheduler is
asked for; without it installed the command ends with an error naming the
extra that brings it.

Failures of the cluster become `ReportError`: a worker that dies while it
holds a task or a result makes Dask recompute what was lost on another worker
(a task is retried until it has been on
``distributed.scheduler.allowed-failures`` dying workers); past that, or
when the scheduler goes away, the run ends with an error, never with a
partial result.
"""

from __future__ import annotations

import contextlib
import re
import sys
from collections.abc import Iterator, Sequence
from typing import Any

from tfidf_native.errors import ReportError

LOCAL = re.compile(r"local:([0-9]+)")
INSTALL = "pip install 'tfidf-native[dask]'"
# How long the connection to a scheduler, and the start of a local cluster,
# may take.
CONNECT_TIMEOUT = "30s"


def scheduler_address(text: str) -> str:
    """Checks the form of --scheduler: local:N with N >= 1, or an address."""
    local = LOCAL.fullmatch(text)
    if local is not None:
        if not 1 <= int(local.group(1)) <= 1024:
            raise ValueError(f"local:N takes 1 to 1024 workers: {text}")
        return text
    if not text or text.startswith("local"):
        raise ValueError(f"not a scheduler address (tcp://HOST:PORT) or local:N: {text!r}")
    return text


def require_dask() -> None:
    """Refuses a run on a cluster without Dask installed."""
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
    except ImportError:
        raise ReportError(f"--scheduler needs Dask's distributed scheduler: {INSTALL}") from None


def _start_worker() -> None:
    """Worker start: the floating-point self-test, with flush-to-zero and
    denormals-are-zero repaired (they would change results)."""
    from tfidf_native.evaluate import repair_environment

    repair_environment(quiet=True)


def _steals_work(dask_scheduler: Any) -> bool:
    return "stealing" in dask_scheduler.extensions


@contextlib.contextmanager
def connect(address: str) -> Iterator[Any]:
    """A `distributed.Client` on the cluster at `address` (or a local one)."""
    require_dask()
    import dask
    from distributed import Client, LocalCluster

    local = LOCAL.fullmatch(address)
    with contextlib.ExitStack() as stack:
        try:
            if local is not None:
                # No work stealing: it would balance the queries of a shard
                # onto a worker that has finished its own by copying the
                # shard there. No spilling to disk: a shard spilled is
                # written whole and has its indexes built again. One
                # thread per worker: the native module holds the interpreter
                # lock while it computes.
                stack.enter_context(dask.config.set({
                    "distributed.scheduler.work-stealing": False,
                    "distributed.worker.memory.target": False,
                    "distributed.worker.memory.spill": False}))
                cluster = stack.enter_context(LocalCluster(  # type: ignore[no-untyped-call]
                    n_workers=int(local.group(1)), threads_per_worker=1, processes=True,
                    host="127.0.0.1", dashboard_address="127.0.0.1:0", silence_logs=40))
                client = stack.enter_context(
                    Client(cluster, timeout=CONNECT_TIMEOUT))  # type: ignore[no-untyped-call]
            else:
                client = stack.enter_context(
                    Client(address, timeout=CONNECT_TIMEOUT))  # type: ignore[no-untyped-call]
        except (OSError, TimeoutError) as err:
            raise ReportError(f"cannot reach the Dask scheduler at {address}: {err}") from None
        client.register_worker_callbacks(_start_worker)
        if local is None and client.run_on_scheduler(_steals_work):
            print(f"note: the scheduler at {address} steals work, which can copy a shard to a "
                  "second worker; start it with DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING=False",
                  file=sys.stderr)
        yield client


def worker_count(client: Any) -> int:
    """The workers the cluster has now; at least one must be there."""
    count = len(client.scheduler_info()["workers"])
    if count == 0:
        raise ReportError("the Dask cluster has no workers; start some with "
                          "'dask worker ADDRESS'")
    return count


def gather(client: Any, futures: Sequence[Any]) -> list[Any]:
    """The results of `futures`, in order; a cluster failure is a `ReportError`."""
    from distributed import KilledWorker
    from distributed.client import FutureCancelledError

    try:
        return list(client.gather(list(futures)))
    except KilledWorker as err:
        raise ReportError(f"Dask workers kept dying while they ran {err.task}; the run was "
                          "stopped (the worker logs tell why)") from None
    except FutureCancelledError as err:
        raise ReportError(f"the Dask cluster lost a task ({err}); the run was stopped") from None
    except (OSError, TimeoutError) as err:
        raise ReportError(f"lost the Dask scheduler: {err}") from None
