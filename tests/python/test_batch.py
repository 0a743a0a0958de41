"""Batch transcoding and per-file functions on every engine: the same
samples whatever runs the tasks, failed files reported while the rest is
done, a worker killed mid-batch costing nothing, no temporary file left.
The Dask and Ray cases need their extras and skip cleanly without them."""

import functools
import io
import importlib.util
import json
import os
import platform
import signal
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import batch_tasks
import pykestrune
from pykestrune import _engines, batch

from conftest import needs_dask, needs_ray
ENGINES = ["threads", "processes", pytest.param("dask", marks=needs_dask), pytest.param("ray", marks=needs_ray)]

# The allocator policy of the engines' workers is glibc's, and so is the probe.
needs_glibc = pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="the C library is not glibc")

RATE = 44100
GOOD = ["a.wav", "b.wav", "sub/c.wav", "sub/d.wav"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Four short stereo WAV files (two in a sub-folder), a corrupt one and a non-audio file."""
    root = tmp_path_factory.mktemp("corpus")
    (root / "sub").mkdir()
    t = np.arange(RATE) / RATE
    rng = np.random.default_rng(7)
    for i, name in enumerate(GOOD):
        left = np.sin(2 * np.pi * (220 + 110 * i) * t)
        pcm = np.stack([left, rng.uniform(-1, 1, t.size)]).astype(np.float32) * 0.4
        pykestrune.write(root / name, pcm, RATE)
    (root / "bad.wav").write_bytes(b"RIFF\x1c\x00\x00\x00WAVEdata\x10\x00\x00\x00" + bytes(16))  # no fmt chunk
    (root / "notes.txt").write_text("not audio")
    return root


def transcode(corpus, out, **kw):
    return batch.transcode([corpus], out, to="flac", sample_rate=16000, channels=1, **kw)


def leftovers(directory):
    return sorted(str(p.relative_to(directory)) for p in Path(directory).rglob(".*"))


@pytest.fixture(scope="module")
def reference(corpus, tmp_path_factory):
    """The threads engine's outputs, checked against what was asked: 16 kHz mono, one second each."""
    out = tmp_path_factory.mktemp("reference")
    report = transcode(corpus, out, workers=1)
    assert [r.path for r in report.done] == [str(corpus / n) for n in GOOD]
    decoded = {}
    for name in GOOD:
        target = out / Path(name).with_suffix(".flac")
        info = pykestrune.info(target)
        assert (info.sample_rate, info.channels, info.frames) == (16000, 1, 16000)
        decoded[name] = pykestrune.read(target)[0]
    return decoded


@pytest.mark.timeout(300)
@pytest.mark.parametrize("engine", ENGINES)
def test_every_engine_writes_the_same_samples_and_reports_the_corrupt_file(engine, corpus, reference, tmp_path):
    report = transcode(corpus, tmp_path, engine=engine, workers=2)

    assert [r.path for r in report.done] == [str(corpus / n) for n in GOOD]
    assert report.audio_seconds == pytest.approx(4.0)
    [failure] = report.failed
    assert failure.path == str(corpus / "bad.wav") and isinstance(failure.error, pykestrune.FormatError)
    assert "1 failed" in report.summary() and "bad.wav: FormatError" in report.summary()
    for name in GOOD:
        samples, rate = pykestrune.read(tmp_path / Path(name).with_suffix(".flac"))
        assert rate == 16000 and np.array_equal(samples, reference[name]), name
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()) == \
        sorted(str(Path(n).with_suffix(".flac")) for n in GOOD)
    # An engine this call started is gone again.
    if engine == "ray":
        import ray
        assert not ray.is_initialized()
    if engine == "dask":
        import distributed
        with pytest.raises(ValueError):
            distributed.default_client()


def test_inputs_are_paths_patterns_and_directories_each_file_once(corpus):
    files, failures = batch.expand_inputs([
        corpus / "sub",
        str(corpus / "*.wav"),
        corpus / "a.wav",  # again
        str(corpus / "nothing-*.wav"),
        corpus / "missing.wav",
    ])
    assert [(f.path, f.relative) for f in files] == [
        (str(corpus / "sub" / "c.wav"), "c.wav"),
        (str(corpus / "sub" / "d.wav"), "d.wav"),
        (str(corpus / "a.wav"), "a.wav"),
        (str(corpus / "b.wav"), "b.wav"),
        (str(corpus / "bad.wav"), "bad.wav"),
    ]
    assert [(f.path, type(f.error)) for f in failures] == [
        (str(corpus / "nothing-*.wav"), batch.InputError),
        (str(corpus / "missing.wav"), batch.InputError),
    ]
    assert [f.relative for f in batch.expand_inputs(corpus)[0]] == ["a.wav", "b.wav", "bad.wav", "sub/c.wav",
                                                                    "sub/d.wav"]


def test_two_inputs_with_one_output_name_do_not_overwrite_each_other(corpus, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    pykestrune.write(other / "a.wav", np.zeros((1, 800), np.float32), 8000)
    report = batch.transcode([corpus / "a.wav", other / "a.wav"], tmp_path / "out")
    assert [r.path for r in report.done] == [str(corpus / "a.wav")]
    [failure] = report.failed
    assert failure.path == str(other / "a.wav") and str(corpus / "a.wav") in str(failure.error)
    assert pykestrune.info(tmp_path / "out" / "a.flac").channels == 2  # the first input's


def test_stop_on_error_raises_the_files_own_error_class(corpus, tmp_path):
    with pytest.raises(pykestrune.FormatError):
        batch.transcode([corpus / "bad.wav", corpus / "a.wav"], tmp_path, on_error="raise", workers=1)
    with pytest.raises(batch.InputError):
        batch.transcode([corpus / "missing.wav"], tmp_path, on_error="raise")


def test_temporaries_a_killed_task_left_are_removed_and_nothing_else(corpus, tmp_path):
    (tmp_path / "sub").mkdir()
    stale = [tmp_path / ".a.flac.0123456789abcdef.part", tmp_path / "sub" / ".c.flac.fedcba9876543210.part"]
    kept = [tmp_path / ".unrelated.flac.0123456789abcdef.part", tmp_path / ".a.flac.notes"]
    for p in stale + kept:
        p.write_bytes(b"partial")
    transcode(corpus, tmp_path)
    assert leftovers(tmp_path) == sorted(str(p.relative_to(tmp_path)) for p in kept)


def test_map_files_gives_the_values_in_input_order(corpus):
    report = batch.map_files(os.path.getsize, [corpus / "sub", corpus / "a.wav"], engine="processes", workers=2)
    paths = [corpus / "sub" / "c.wav", corpus / "sub" / "d.wav", corpus / "a.wav"]
    assert [(r.path, r.value) for r in report.done] == [(str(p), p.stat().st_size) for p in paths]
    assert report.ok and report.audio_seconds == 0


@pytest.mark.parametrize("bad", [dict(engine="spark"), dict(workers=0), dict(engine="threads", cluster="x:1"),
                                 dict(on_error="ignore")])
def test_bad_options_are_refused(corpus, tmp_path, bad):
    with pytest.raises(ValueError):
        batch.map_files(os.path.getsize, corpus / "a.wav", **bad)


@pytest.mark.parametrize("files, slots, sizes", [
    (40, 2, [10, 8, 6, 4, 3, 3, 2, 1, 1, 1, 1]),  # large tasks first, one file each at the end
    (5, 2, [2, 1, 1, 1]),
    (3, 8, [1, 1, 1]),  # fewer files than slots
    (0, 2, []),
    (2, 0, [1, 1]),  # a cluster with no slot yet (still scaling up)
])
def test_cluster_tasks_take_several_files_while_many_are_left(files, slots, sizes):
    assert _engines.task_sizes(files, slots) == sizes


def test_cluster_tasks_of_many_files_stay_bounded():
    sizes = _engines.task_sizes(100_000, 4)
    assert sum(sizes) == 100_000 and max(sizes) == _engines.MAX_FILES_PER_TASK and sizes[-4:] == [1] * 4


class LockedError(Exception):
    """An error that does not pickle: it holds a lock."""

    def __init__(self, message):
        super().__init__(message)
        self.lock = threading.Lock()


def inverse(x):
    if x == 3:
        raise LockedError("three is locked")
    return 1 / x


def test_a_task_of_several_files_gives_each_its_own_outcome():
    def run_tasks(fn, tasks):  # finishes the tasks last first; the second one's worker is lost
        for g in reversed(range(len(tasks))):
            yield (g, None, ConnectionResetError("worker lost")) if g == 1 else (g, fn(tasks[g]), None)

    outcomes = sorted(_engines.grouped(run_tasks, [2, 2, 2])(inverse, [1, 0, 2, 4, 3, 5]),
                      key=lambda outcome: outcome[0])
    assert [(i, value, type(error).__name__) for i, value, error in outcomes] == [
        (0, 1.0, "NoneType"), (1, None, "ZeroDivisionError"),
        (2, None, "ConnectionResetError"), (3, None, "ConnectionResetError"),
        (4, None, "RuntimeError"), (5, 0.2, "NoneType"),
    ]
    assert str(outcomes[4][2]) == "LockedError: three is locked"  # travels back with the task's other results


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def fresh_interpreter(code, *args, flags=(), drop_env=(), timeout=100):
    """Runs `python flags -c code args` in a new interpreter that can import
    batch_tasks, without the environment variables starting with any of
    `drop_env`; asserts it succeeded and returns it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(tuple(drop_env))}
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(batch_tasks.__file__)] + sys.path)
    out = subprocess.run([sys.executable, *flags, "-c", code, *map(str, args)], env=env, capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out


@needs_glibc
@pytest.mark.timeout(240)
def test_workers_the_engines_start_keep_freed_memory_and_the_caller_keeps_its_tuning(corpus):
    # A fresh interpreter: the caller's allocator and environment as in a user's first batch.
    engines = ["processes"] + [e for e, m in [("dask", "distributed"), ("ray", "ray")] if importlib.util.find_spec(m)]
    code = ("import json, os, sys\n"
            "from pykestrune import batch\n"
            "import batch_tasks\n"
            "if __name__ == '__main__':\n"
            "    kept = {e: batch.map_files(batch_tasks.keeps_freed_memory, sys.argv[1], engine=e, workers=1)"
            ".done[0].value for e in sys.argv[2:]}\n"
            "    kept['caller'] = batch_tasks.keeps_freed_memory()\n"
            "    print(json.dumps([kept, sorted(k for k in os.environ if k.startswith('MALLOC_'))]))\n")
    out = fresh_interpreter(code, corpus / "a.wav", *engines, drop_env=["MALLOC_"], timeout=200)
    # Dask would set its own trim threshold in the caller's environment on the way.
    assert json.loads(out.stdout.splitlines()[-1]) == [dict.fromkeys(engines, True) | {"caller": False}, []]


@needs_glibc
@pytest.mark.parametrize("engine", [pytest.param("dask", marks=needs_dask), pytest.param("ray", marks=needs_ray)])
def test_a_cluster_the_caller_passed_keeps_its_own_allocator_tuning(engine, corpus, request):
    cluster = request.getfixturevalue("dask_client") if engine == "dask" else None
    if engine == "ray":
        request.getfixturevalue("ray_local")
    report = batch.map_files(batch_tasks.keeps_freed_memory, corpus / "a.wav", engine=engine, cluster=cluster)
    assert [r.value for r in report.done] == [False]


@needs_dask
@pytest.mark.timeout(120)
def test_the_local_dask_cluster_runs_without_dashboard_diagnostics_and_a_passed_one_keeps_its_own(corpus, dask_client):
    # A fresh interpreter: here the fixture's client is the default one, which the engine would use.
    code = ("import sys\n"
            "from pykestrune import batch\n"
            "import batch_tasks\n"
            "if __name__ == '__main__':\n"
            "    print(batch.map_files(batch_tasks.dask_worker_diagnostics, sys.argv[1], engine='dask', workers=1)"
            ".done[0].value)\n")
    assert fresh_interpreter(code, corpus / "a.wav").stdout.splitlines()[-1] == "[False, '1s']"
    passed = batch.map_files(batch_tasks.dask_worker_diagnostics, corpus / "a.wav", engine="dask", cluster=dask_client)
    assert passed.done[0].value == [True, "20ms"]


@pytest.mark.timeout(120)
def test_process_workers_start_with_the_library_imported_from_a_single_threaded_forkserver(corpus):
    # A fresh interpreter, so that the engine starts the forkserver as in a user's first batch.
    # A fork from a process with a thread left would show Python's "is multi-threaded" warning.
    code = ("import sys\n"
            "from pykestrune import batch\n"
            "import batch_tasks\n"
            "report = batch.map_files(batch_tasks.preloaded_modules, sys.argv[1], engine='processes', workers=1)\n"
            "print(*report.done[0].value)\n")
    out = fresh_interpreter(code, corpus / "a.wav", flags=["-W", "always::DeprecationWarning"])
    assert out.stdout.split() == ["numpy", "pykestrune", "pykestrune.batch"]
    assert "multi-threaded" not in out.stderr, out.stderr


def kill_when_marked(marker, killed, stop):
    while not stop.wait(0.05):
        if os.path.exists(marker):
            pid = int(Path(marker).read_text())
            if pid != os.getpid():
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
            return


@pytest.mark.timeout(300)
@pytest.mark.parametrize("engine", ["processes", pytest.param("dask", marks=needs_dask),
                                    pytest.param("ray", marks=needs_ray)])
def test_a_worker_killed_mid_batch_costs_no_output(engine, corpus, reference, tmp_path, request, monkeypatch):
    monkeypatch.setattr(_engines, "TASKS_PER_SLOT", 1)  # on a cluster: a.wav and b.wav in one task, that is lost
    cluster = request.getfixturevalue("dask_client") if engine == "dask" else None
    if engine == "ray":
        request.getfixturevalue("ray_local")
    marker = str(tmp_path / "pid")
    killed, stop = [], threading.Event()
    killer = threading.Thread(target=kill_when_marked, args=(marker, killed, stop))
    killer.start()
    try:
        task = functools.partial(batch_tasks.transcode_killed_once, out_dir=str(tmp_path / "out"), marker=marker)
        report = batch.map_files(task, [corpus / n for n in GOOD], engine=engine, workers=2, cluster=cluster)
    finally:
        stop.set()
        killer.join(timeout=10)
    assert killed, report.summary()
    assert report.ok, report.summary()
    for name in GOOD:
        assert np.array_equal(pykestrune.read(tmp_path / "out" / (Path(name).stem + ".flac"))[0], reference[name])
    if engine == "dask":
        assert cluster.status == "running"  # the caller's client is left as it was
    if engine == "ray":
        import ray
        assert ray.is_initialized()


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "pykestrune", *args], capture_output=True, text=True, cwd=cwd,
                          timeout=120)


def test_command_line_transcode_and_info(corpus, tmp_path):
    done = run_cli("transcode", str(corpus), "-o", "out", "--to", "opus", "--rate", "16000", "--mono",
                   "--jobs", "2", cwd=tmp_path)
    assert done.returncode == 1, done.stderr  # one file failed
    assert "4 done, 1 failed" in done.stderr and "bad.wav: FormatError" in done.stderr
    outputs = sorted(str(p.relative_to(tmp_path)) for p in (tmp_path / "out").rglob("*"))
    assert outputs == ["out/a.opus", "out/b.opus", "out/sub", "out/sub/c.opus", "out/sub/d.opus"]

    shown = run_cli("info", "out/a.opus", "missing.wav", cwd=tmp_path)
    assert shown.returncode == 1
    assert shown.stdout.startswith("out/a.opus: opus_ogg (opus), 48000 Hz, 1 ch, 1.000 s")
    assert shown.stderr.startswith("missing.wav: FileNotFoundIoError: io error: No such file or directory: 'missing.wav'")

    refused = run_cli("transcode", str(corpus), "-o", "out", "--to", "ogg", cwd=tmp_path)
    assert refused.returncode == 2 and "invalid choice" in refused.stderr


@pytest.mark.parametrize("progress, shown", [(None, False), (False, False),
                                             pytest.param(True, True, marks=pytest.mark.skipif(
                                                 importlib.util.find_spec("tqdm") is None,
                                                 reason="tqdm is not installed"))])
def test_progress_bar_and_summary_only_when_asked_or_on_a_terminal(corpus, tmp_path, capsys, progress, shown):
    batch.transcode([corpus / "a.wav", corpus / "missing.wav"], tmp_path, progress=progress)
    err = capsys.readouterr().err
    assert ("1 done, 1 failed" in err) == shown
    assert ("1/1" in err) == shown  # the bar counts the files that ran


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("tqdm_installed", [pytest.param(True, marks=pytest.mark.skipif(
    importlib.util.find_spec("tqdm") is None, reason="tqdm is not installed")), False])
def test_command_line_on_a_terminal_prints_the_summary_once_with_or_without_a_bar(corpus, tmp_path, monkeypatch,
                                                                                  tqdm_installed):
    from pykestrune import __main__ as cli

    if not tqdm_installed:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import and find_spec then find none
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert cli.main(["transcode", str(corpus / "a.wav"), "-o", str(tmp_path)]) == 0
    assert terminal.getvalue().count("1 done, 0 failed") == 1
