"""The connection to a Dask cluster, for ``--scheduler``.

`connect("tcp://host:8786")` joins a running cluster; `connect("local:N")`
starts a `distributed.LocalCluster` of N worker processes on 127.0.0.1 for
the run and closes it after. Dask is imported here only, when a scheduler is
asked for; without it installed the command ends with an error naming the
extra that brings it.

Joining a cluster is bounded as a whole: before a `distributed.Client` is
made, the address is asked who it is (connection, Dask's handshake and the
answer within ``distributed.comm.timeouts.connect``, 30 s by default), so
that a silent listener, a web server or a peer sending noise is an error
naming the address rather than a wait or a traceback.

Failures of the cluster become `ReportError`: a worker that dies while it
holds a task or a result makes Dask recompute what was lost on another worker
(a task is retried until it has been on
``distributed.scheduler.allowed-failures`` dying workers); past that, or
when the scheduler goes away, the run ends with an error, never with a
partial result. Dask's own log records are kept off the terminal (the
command says what went wrong, in one line).
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import re
import sys
from collections.abc import Iterator, Sequence
from typing import Any

from tfidf_native.errors import ReportError

LOCAL = re.compile(r"local:([0-9]+)")
# tcp://HOST:PORT (or HOST:PORT): a host name, an IPv4 address or an IPv6
# address in brackets
ADDRESS = re.compile(r"(?:tcp://)?(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):([0-9]+)")
INSTALL = "pip install 'tfidf-native[dask]'"


def scheduler_address(text: str) -> str:
    """Checks the form of --scheduler: local:N with N >= 1, or tcp://HOST:PORT."""
    local = LOCAL.fullmatch(text)
    if local is not None:
        if not 1 <= int(local.group(1)) <= 1024:
            raise ValueError(f"local:N takes 1 to 1024 workers: {text}")
        return text
    address = ADDRESS.fullmatch(text)
    if address is None:
        raise ValueError(f"not a scheduler address (tcp://HOST:PORT) or local:N: {text!r}")
    if not 1 <= int(address.group(2)) <= 65535:
        raise ValueError(f"the port must be 1 to 65535: {text}")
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
    from tfidf_native.evaluation.environment import repair_quietly

    repair_quietly()


def _steals_work(dask_scheduler: Any) -> bool:
    return "stealing" in dask_scheduler.extensions


def _quiet_logs() -> None:
    """Keeps Dask's log records (tracebacks among them) off the terminal."""
    dask_logs = logging.getLogger("distributed")
    for handler in dask_logs.handlers:
        handler.setLevel(logging.CRITICAL + 1)
    dask_logs.addHandler(logging.NullHandler())  # (no fall-back handler either)


def _first_line(err: BaseException) -> str:
    return (str(err).strip().splitlines() or [type(err).__name__])[0]


# (Dask's functions carry no annotations: each call of one is marked "Dask" below.)


async def _identity(address: str, seconds: float) -> Any:
    from distributed.comm.core import connect

    comm = await connect(address, timeout=seconds)  # type: ignore[no-untyped-call]  # Dask
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        comm.abort()


def check_scheduler(address: str) -> None:
    """Asks `address` who it is, within the connect timeout all told, and
    refuses anything but a Dask scheduler."""
    import dask
    from dask.utils import parse_timedelta

    seconds = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), "s")

    async def ask() -> Any:
        return await asyncio.wait_for(_identity(address, seconds), seconds)

    try:
        identity = asyncio.run(ask())
    except TimeoutError:
        raise ReportError(f"cannot reach the Dask scheduler at {address}: no Dask scheduler "
                          f"answered within {seconds:g} s") from None
    except OSError as err:  # refused, unreachable, closed (Dask's CommClosedError too)
        raise ReportError(f"cannot reach the Dask scheduler at {address}: "
                          f"{_first_line(err)}") from None
    except Exception:  # noqa: BLE001 - whatever bytes a peer sends
        raise ReportError(f"cannot reach the Dask scheduler at {address}: what answers there "
                          "does not speak Dask's protocol") from None
    kind = identity.get("type") if isinstance(identity, dict) else None
    if kind != "Scheduler":
        raise ReportError(f"cannot reach the Dask scheduler at {address}: what answers there "
                          + (f"is a Dask {kind.lower()}" if isinstance(kind, str) else
                             "is not a Dask scheduler"))


@contextlib.contextmanager
def connect(address: str) -> Iterator[Any]:
    """A `distributed.Client` on the cluster at `address` (or a local one)."""
    require_dask()
    import dask
    from distributed import Client, LocalCluster

    _quiet_logs()
    timeout = dask.config.get("distributed.comm.timeouts.connect")
    local = LOCAL.fullmatch(address)
    if local is None:
        check_scheduler(address)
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
                cluster = stack.enter_context(LocalCluster(  # type: ignore[no-untyped-call]  # Dask
                    n_workers=int(local.group(1)), threads_per_worker=1, processes=True,
                    host="127.0.0.1", dashboard_address="127.0.0.1:0",
                    silence_logs=logging.CRITICAL))
                client = stack.enter_context(
                    Client(cluster, timeout=timeout))  # type: ignore[no-untyped-call]  # Dask
            else:
                client = stack.enter_context(
                    Client(address, timeout=timeout))  # type: ignore[no-untyped-call]  # Dask
        except (OSError, TimeoutError) as err:
            raise ReportError(f"cannot reach the Dask scheduler at {address}: "
                              f"{_first_line(err)}") from None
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
        raise ReportError(f"the Dask cluster lost a task ({_first_line(err)}); the run was "
                          "stopped") from None
    except (OSError, TimeoutError) as err:
        raise ReportError(f"lost the Dask scheduler: {_first_line(err)}") from None
