"""File writers are atomic by default: the file takes its name only at a
successful finalize, so a writer killed or abandoned mid-way leaves no
truncated file that looks finished, and no temporary file when it ends by
an error or is dropped."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pykestrune as pk

F32 = pk.AudioFormat(48000, 2, "f32")
F32_INTERLEAVED = pk.AudioFormat(48000, 2, "f32", planar=False)
# One writer that opens its file itself, one that writes through the
# container library.
FORMATS = [("wav", F32, "planar"), ("flac", pk.AudioFormat(48000, 2, "i16", planar=False), "i16")]


def pcm_for(kind, n=4800):
    t = np.arange(n) / 48000
    planar = np.stack([0.5 * np.sin(2 * np.pi * 440 * t)] * 2).astype(np.float32)
    if kind == "planar":
        return planar
    return np.ascontiguousarray((planar.T * 32767).astype(np.int16))


def names(directory):
    return sorted(p.name for p in directory.iterdir())


@pytest.mark.parametrize("fmt,af,kind", FORMATS, ids=[f[0] for f in FORMATS])
def test_a_writer_killed_mid_write_leaves_no_file_under_the_target_name(tmp_path, fmt, af, kind):
    target = tmp_path / f"out.{fmt}"
    target.write_bytes(b"the previous version")
    child = textwrap.dedent(f"""
        import sys, numpy as np, pykestrune as pk
        sample_type = {af.sample_type!r}
        w = pk.AudioFileWriter({str(target)!r}, {fmt!r},
                               input_format=pk.AudioFormat(48000, 2, sample_type, planar={af.planar!r}))
        t = np.arange(4800) / 48000
        pcm = np.stack([0.5 * np.sin(2 * np.pi * 440 * t)] * 2).astype(np.float32)
        if sample_type == "i16":
            pcm = np.ascontiguousarray((pcm.T * 32767).astype(np.int16))
        for i in range(1_000_000):
            w.write_pcm(pcm)
            if i == 20:
                print("writing", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
    deadline = threading.Timer(120, proc.kill)  # a child that hangs ends the readline below
    deadline.start()
    try:
        assert proc.stdout.readline() == "writing\n"
    finally:
        deadline.cancel()
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=60)
        proc.stdout.close()
    assert proc.returncode == -signal.SIGKILL
    assert target.read_bytes() == b"the previous version"
    left = [n for n in names(tmp_path) if n != target.name]
    assert len(left) == 1 and left[0].startswith(f".out.{fmt}.") and left[0].endswith(".part")
    assert (tmp_path / left[0]).stat().st_size > 10_000  # it was killed while writing


@pytest.mark.parametrize("fmt,af,kind", FORMATS, ids=[f[0] for f in FORMATS])
def test_errors_and_dropped_writers_leave_no_temporary_file(tmp_path, fmt, af, kind):
    target = tmp_path / f"out.{fmt}"
    w = pk.AudioFileWriter(str(target), fmt, input_format=af)
    w.write_pcm(pcm_for(kind))
    assert len(names(tmp_path)) == 1 and not target.exists()
    with pytest.raises(RuntimeError, match="not consistent"):
        w.push(pk.NodeBuffer.pcm(np.zeros((1, 10), np.float64), pk.AudioFormat(8000, 1, "f64")))
    del w
    assert names(tmp_path) == []
    # Creation errors, lazy creation that fails, a writer dropped before its
    # first frame: nothing either.
    with pytest.raises(ValueError, match="wav_output_format"):
        pk.AudioFileWriter(str(target), "wav", input_format=F32, wav_output_format="s8")
    lazy = pk.AudioFileWriter(str(target), "opus")
    with pytest.raises(ValueError, match="48kHz"):
        lazy.push(pk.NodeBuffer.pcm(np.zeros((2, 10), np.float32), pk.AudioFormat(44100, 2, "f32")))
    del lazy
    assert names(tmp_path) == []


@pytest.mark.parametrize("fmt,af,kind", FORMATS, ids=[f[0] for f in FORMATS])
def test_finalize_gives_the_target_its_file_and_it_stays_as_finalized(tmp_path, fmt, af, kind):
    target = tmp_path / f"out.{fmt}"
    with pk.AudioFileWriter(str(target), fmt, input_format=af) as w:
        w.write_pcm(pcm_for(kind))
        w.finalize()
        assert names(tmp_path) == [target.name]
        first = target.read_bytes()
        with pytest.raises(RuntimeError, match="is finalized"):  # the finished file takes no more
            w.write_pcm(pcm_for(kind, 100))
    assert names(tmp_path) == [target.name]
    assert target.read_bytes() == first
    r = pk.AudioFileReader(str(target), fmt)
    n = 0
    while (f := r.next_frame()) is not None:
        n += f.shape[1]
    assert n == 4800
    assert len(first) > 1000


def test_atomic_false_writes_the_target_from_the_start(tmp_path):
    target = tmp_path / "direct.wav"
    target.write_bytes(b"old")
    w = pk.AudioFileWriter(str(target), "wav", input_format=F32, atomic=False)
    w.write_pcm(pcm_for("planar"))
    assert names(tmp_path) == ["direct.wav"] and target.read_bytes()[:4] == b"RIFF"
    del w  # never finalized: what was written stays, as before
    assert target.stat().st_size == 44 + 4800 * 2 * 2


def test_composite_writers_and_sinks_finalize_atomically(tmp_path):
    a, b = tmp_path / "a.wav", tmp_path / "b.flac"
    par = pk.ParallelAudioWriter([pk.AudioFileWriter(str(a), "wav", input_format=F32),
                                  pk.AudioFileWriter(str(b), "flac", input_format=F32)])
    par.push(pk.NodeBuffer.pcm(pcm_for("planar"), F32))
    assert not a.exists() and not b.exists()
    par.finalize()
    assert names(tmp_path) == ["a.wav", "b.flac"]
    sink = pk.AsyncPipelineAudioSink(pk.AudioFileWriter(str(tmp_path / "s.wav"), "wav", input_format=F32),
                                     [pk.make_identity_node("pcm")])
    with sink as handle:
        handle.push(pk.NodeBuffer.pcm(pcm_for("planar"), F32))
    deadline = time.monotonic() + 30
    while "s.wav" not in names(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert names(tmp_path) == ["a.wav", "b.flac", "s.wav"]
