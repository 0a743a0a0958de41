# Where the tasks of a batch run. Each engine is a context manager that
# yields a `run(fn, args)` generator of (index, value, error) in completion
# order; closing it early (on_error="raise") cancels what has not started.
# An engine started here is shut down on exit; one the caller passed in is
# only used.
from __future__ import annotations

import functools
import importlib
import itertools
import multiprocessing
import multiprocessing.forkserver
import os
import pickle
from collections.abc import Callable, Generator, Iterator, Sequence
from concurrent.futures import Future, ProcessPoolExecutor, ThreadPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from contextlib import AbstractContextManager, contextmanager
from typing import Any

from pykestrune import _worker_memory

Outcome = tuple[int, Any, BaseException | None]
Outcomes = Generator[Outcome, None, None]
Runner = Callable[[Callable[[Any], Any], Sequence[Any]], Outcomes]

ENGINES = ("threads", "processes", "dask", "ray")
# A task whose worker died (killed, out of memory, a crash) runs again this
# many times before it counts as failed, on every engine.
TASK_RETRIES = 3
# What every process worker imports for our tasks, imported once in the
# forkserver so that the workers it forks start with them: in each fresh
# worker the import took about 0.3 s, the work of ten short files. Neither
# leaves the forkserver with a thread at its forks: the library starts
# none, and the one BLAS thread numpy starts per extra CPU is stopped by
# BLAS's own fork handler before every fork.
WORKER_PRELOAD = ("numpy", "pykestrune.batch")
# A cluster task costs milliseconds of scheduling and messages besides its
# work, as much as a short file's whole transcode; so on a cluster a task
# takes several files while many are left: at most the share of the files
# left that keeps TASKS_PER_SLOT tasks for each slot, shrinking to one file
# a task at the end so that no slot idles long while the last ones finish.
TASKS_PER_SLOT = 2
MAX_FILES_PER_TASK = 16


def default_workers() -> int:
    return len(os.sched_getaffinity(0))


def open_engine(name: str, workers: int | None, cluster: Any) -> AbstractContextManager[Runner]:
    if name not in ENGINES:
        raise ValueError(f"engine must be one of {', '.join(ENGINES)}, not {name!r}")
    if cluster is not None and name in ("threads", "processes"):
        raise ValueError(f"engine {name!r} takes no cluster")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    return {"threads": _threads, "processes": _processes, "dask": _dask, "ray": _ray}[name](workers, cluster)


def call(fn: Callable[[Any], Any], arg: Any) -> Any:
    return fn(arg)


def task_sizes(files: int, slots: int) -> list[int]:
    """The number of files each cluster task takes, in submission order."""
    sizes: list[int] = []
    left = files
    while left:
        share = -(-left // (max(slots, 1) * TASKS_PER_SLOT))  # rounded up: at least 1
        sizes.append(min(share, MAX_FILES_PER_TASK))
        left -= sizes[-1]
    return sizes


def call_each(fn: Callable[[Any], Any], args: Sequence[Any]) -> list[tuple[Any, BaseException | None]]:
    """fn on each of a task's args: each one's value or the exception it raised."""
    outcomes: list[tuple[Any, BaseException | None]] = []
    for arg in args:
        try:
            outcomes.append((fn(arg), None))
        except Exception as error:  # that file's answer; the task goes on with the next
            outcomes.append((None, portable(error)))
    return outcomes


def portable(error: Exception) -> Exception:
    """The error itself if it survives pickling (it travels back in the
    task's result with the other files'), else a RuntimeError that names it."""
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        return RuntimeError(f"{type(error).__name__}: {error}")


def grouped(run: Runner, sizes: Sequence[int]) -> Runner:
    """`run` with tasks of `sizes` args each (summing to the args'
    count); outcomes still one per arg. A task that fails as a whole (its
    worker lost beyond the retries) fails each of its args with its error."""

    def run_groups(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        starts = [0, *itertools.accumulate(sizes)][:-1]
        outcomes = run(functools.partial(call_each, fn), [args[s:s + n] for s, n in zip(starts, sizes)])
        try:
            for g, values, error in outcomes:
                for i, (value, own_error) in enumerate(values if error is None else [(None, error)] * sizes[g]):
                    yield starts[g] + i, value, own_error
        finally:
            outcomes.close()

    return run_groups


def _outcome(future: Future[Any]) -> tuple[Any, BaseException | None]:
    error = future.exception()
    return (None, error) if error is not None else (future.result(), None)


@contextmanager
def _threads(workers: int | None, cluster: Any) -> Iterator[Runner]:
    pool = ThreadPoolExecutor(workers or default_workers(), thread_name_prefix="pykestrune-batch")

    def run(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        futures = {pool.submit(fn, a): i for i, a in enumerate(args)}
        for future in as_completed(futures):
            yield (futures[future], *_outcome(future))

    try:
        yield run
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def forkserver_context() -> Any:
    """The forkserver context, its server told to preload WORKER_PRELOAD
    beside what it already preloads ("__main__" by default, or the
    caller's own list). A server already running keeps what it has."""
    server = multiprocessing.forkserver._forkserver  # the one set_forkserver_preload sets; its list has no getter
    preload = list(getattr(server, "_preload_modules", ["__main__"]))
    missing = [m for m in WORKER_PRELOAD if m not in preload]
    if missing:
        multiprocessing.forkserver.set_forkserver_preload(preload + missing)
    return multiprocessing.get_context("forkserver")


@contextmanager
def _processes(workers: int | None, cluster: Any) -> Iterator[Runner]:
    # forkserver: workers never inherit the threads of the caller (a fork
    # of a process that runs pipelines could copy a held lock). The policy
    # goes in each worker, not in the forkserver, which the caller's own
    # pools may share.
    context = forkserver_context()
    count = workers or default_workers()
    pools: list[ProcessPoolExecutor] = []

    def run(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        # A worker that dies breaks the whole pool: every task still in it
        # fails with BrokenProcessPool. Those run again in a new pool.
        pending = dict(enumerate(args))
        attempts = dict.fromkeys(pending, 0)
        while pending:
            pool = ProcessPoolExecutor(count, mp_context=context, initializer=_worker_memory.keep_freed_memory)
            pools.append(pool)
            futures = {pool.submit(fn, a): i for i, a in pending.items()}
            for future in as_completed(futures):
                i = futures[future]
                value, error = _outcome(future)
                if isinstance(error, BrokenProcessPool) and attempts[i] < TASK_RETRIES:
                    attempts[i] += 1
                    continue
                del pending[i]
                yield i, value, error
            pool.shutdown(wait=True)
            pools.remove(pool)

    try:
        yield run
    finally:
        for pool in pools:
            pool.shutdown(wait=True, cancel_futures=True)


# Diagnostics of a Dask cluster that only its dashboard shows, which the
# local cluster started here does not serve: each worker's profiler samples
# its task thread's stack every 10 ms (taking the interpreter lock from the
# task), and every server times its event loop every 20 ms. On two cores
# they took about a tenth of a short batch's time from the tasks.
QUIET_DASK = {"distributed.worker.profile.enabled": False, "distributed.admin.tick.interval": "1s"}


def local_dask_cluster(workers: int) -> Any:
    """A local Dask cluster of single-threaded worker processes on 127.0.0.1,
    each keeping freed memory for the next file, without the dashboard's
    diagnostics (QUIET_DASK).

    Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which also
    stops glibc from raising its mmap threshold: every PCM buffer over
    128 KiB (a read's chunks, a file's whole array) is then a fresh mmap
    faulted in page by page, which made a read twice as slow. Dask sets it
    in the caller's own environment on the way, so it is left out here;
    each worker applies the policy itself as it starts (a preload).
    """
    dask = importlib.import_module("dask")
    distributed = importlib.import_module("distributed")
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None, **QUIET_DASK}):
        return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                        dashboard_address=None, preload=[_worker_memory.__name__])


@contextmanager
def _dask(workers: int | None, cluster: Any) -> Iterator[Runner]:
    distributed = importlib.import_module("distributed")  # the [dask] extra

    owned: list[Any] = []  # closed on exit, last made first
    if isinstance(cluster, distributed.Client):
        client = cluster
    elif cluster is not None:  # a cluster object (LocalCluster, SSHCluster, ...) or a scheduler address
        client = distributed.Client(cluster)
        owned.append(client)
    else:
        try:
            client = distributed.default_client()
        except ValueError:  # none yet: a local cluster
            local = local_dask_cluster(workers or default_workers())
            owned.append(local)
            client = distributed.Client(local)
            owned.append(client)

    def run_tasks(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        futures = [client.submit(fn, a, pure=False, retries=0) for a in args]
        index = {f.key: i for i, f in enumerate(futures)}
        try:
            for future in distributed.as_completed(futures):
                error = future.exception() if future.status == "error" else None
                yield index[future.key], None if error is not None else future.result(), error
        finally:
            client.cancel([f for f in futures if not f.done()])

    def run(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        slots = sum(client.nthreads().values())
        return grouped(run_tasks, task_sizes(len(args), slots))(fn, args)

    try:
        yield run
    finally:
        for thing in reversed(owned):
            thing.close()


def start_local_ray(workers: int) -> None:
    """Starts a local Ray instance with `workers` CPUs, its workers keeping
    freed memory for the next file."""
    ray = importlib.import_module("ray")
    ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": _worker_memory.environment()})


@contextmanager
def _ray(workers: int | None, cluster: Any) -> Iterator[Runner]:
    ray = importlib.import_module("ray")  # the [ray] extra

    started = False
    if not ray.is_initialized():
        if cluster is not None:  # an address: connect as a driver, disconnect on exit
            ray.init(address=cluster, log_to_driver=False)
        else:
            start_local_ray(workers or default_workers())
        started = True
    elif cluster is not None:
        raise ValueError("ray is already initialised: pass no cluster to use it")

    def run_tasks(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        # max_retries: a worker that dies runs its task again; an exception
        # the task raises is its answer (retry_exceptions stays off).
        task = ray.remote(max_retries=TASK_RETRIES, num_cpus=1)(call)  # any callable, partials too
        shared_fn = ray.put(fn)
        refs = [task.remote(shared_fn, a) for a in args]
        index = {ref: i for i, ref in enumerate(refs)}
        waiting = list(refs)
        try:
            while waiting:
                done, waiting = ray.wait(waiting, num_returns=1)
                for ref in done:
                    try:
                        yield index[ref], ray.get(ref), None
                    except ray.exceptions.RayTaskError as e:  # the task's own exception, as it raised it
                        yield index[ref], None, e.cause if isinstance(e.cause, BaseException) else e
                    except ray.exceptions.RayError as e:  # lost worker beyond the retries, and the like
                        yield index[ref], None, e
        finally:
            for ref in waiting:
                ray.cancel(ref)

    def run(fn: Callable[[Any], Any], args: Sequence[Any]) -> Outcomes:
        slots = int(ray.cluster_resources().get("CPU", 1))
        return grouped(run_tasks, task_sizes(len(args), slots))(fn, args)

    try:
        yield run
    finally:
        if started:
            ray.shutdown()
