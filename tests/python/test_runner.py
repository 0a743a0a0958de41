"""AsyncDynRunner: a source driven through nodes into a sink. Construction,
the execute-once rule, the error precedence (input side first; sink and node
failures after the source was read to its end), the Python source's checks,
bounded memory, files as source and sink, threads and shutdown."""

import ctypes
import inspect
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pykestrune as k
from conftest import python_child
from pcm_files import read_all
from test_framing import Passthrough

MOVED = "NodeBuffer 已被移动（不可再次使用）"
NODE_MOVED = "DynNode 已被移动（不可再次使用）"
FMT = k.AudioFormat(48000, 2, "f32")


def pkt(tag):
    return k.NodeBuffer.packet(k.Packet([tag % 256], pts=tag))


def tag(buf):
    return buf.as_packet().pts


class Source(k.AudioSource):
    """n packets tagged 0..n-1, then None; raises `fail` on pull number `fail_at`."""

    def __init__(self, n, fail_at=None, fail=ValueError("source broke")):
        super().__init__()
        self.n, self.fail_at, self.fail = n, fail_at, fail
        self.pulls = 0

    def pull(self):
        i = self.pulls
        self.pulls += 1
        if i == self.fail_at:
            raise self.fail
        return pkt(i) if i < self.n else None


class Sink:
    """Records pushed tags and finalize calls; raises on push number `fail_at`."""

    def __init__(self, fail_at=None, source=None):
        self.tags, self.finalized, self.fail_at = [], 0, fail_at
        self.source, self.max_in_flight = source, 0

    def push(self, buf):
        if self.source is not None:
            self.max_in_flight = max(self.max_in_flight, self.source.pulls - len(self.tags))
        if len(self.tags) == self.fail_at:
            raise OSError("disk full")
        self.tags.append(tag(buf))

    def finalize(self):
        self.finalized += 1


class Collect:
    """A PCM sink keeping every array it gets, then "end"."""

    def __init__(self):
        self.got = []

    def push(self, buf):
        self.got.append(buf.as_pcm())

    def finalize(self):
        self.got.append("end")


def ident(kind="packet"):
    return k.make_identity_node(kind)


# --- construction ---------------------------------------------------------------


def test_signature_docs_and_base_class():
    assert str(inspect.signature(k.AsyncDynRunner)) == "(source, nodes, sink)"
    assert k.AsyncDynRunner.__doc__.endswith("Python 侧 AsyncDynRunner（动态节点列表 + Python Source/Sink）。")
    assert k.AsyncDynRunner.run.__text_signature__ == "($self)"
    assert k.AsyncDynRunner.run.__doc__ == "同步阻塞执行到完成（释放 GIL）。"
    assert str(inspect.signature(k.AudioSource)) == "()"
    assert k.AudioSource.__doc__.endswith("仅用于类型提示/继承的空基类")
    assert not [m for m in vars(k.AudioSource) if not m.startswith("_")]


def test_construction_errors_in_order():
    src, sink = Source(0), Sink()
    with pytest.raises(ValueError, match="^nodes 不能为空$"):
        k.AsyncDynRunner(src, [], sink)
    with pytest.raises(TypeError):
        k.AsyncDynRunner(src, [ident(), "node"], sink)
    a, b = ident(), ident("pcm")
    with pytest.raises(ValueError, match="^pipeline node kind mismatch$"):
        k.AsyncDynRunner(src, [a, b], sink)
    with pytest.raises(RuntimeError, match=f"^{NODE_MOVED}$"):
        k.AsyncDynRunner(src, [a], sink)  # taken by the failed construction
    c = ident()
    with pytest.raises(RuntimeError, match=f"^{NODE_MOVED}$"):
        k.AsyncDynRunner(src, [c, c], sink)
    with pytest.raises(RuntimeError, match=f"^{NODE_MOVED}$"):
        k.AsyncDynRunner(src, [c], sink)
    assert (src.pulls, sink.tags, sink.finalized) == (0, [], 0)
    # Sources and sinks are not inspected when the runner is made.
    k.AsyncDynRunner(object(), [ident()], object())


# --- running ------------------------------------------------------------------------


@pytest.mark.parametrize("n, n_nodes", [(0, 1), (1, 1), (300, 1), (300, 3)])
def test_every_buffer_reaches_the_sink_in_order_then_one_finalize(n, n_nodes):
    src, sink = Source(n), Sink()
    r = k.AsyncDynRunner(src, [ident() for _ in range(n_nodes)], sink)
    assert r.run() is None
    assert sink.tags == list(range(n))  # an empty source: finalize only
    assert sink.finalized == 1
    assert src.pulls == n + 1  # never pulled after its end


def test_runs_once():
    sink = Sink()
    r = k.AsyncDynRunner(Source(3), [ident()], sink)
    r.run()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^runner already executed \(source taken\)$"):
            r.run()
    assert sink.finalized == 1


def test_source_failing_on_its_third_pull_wins_and_the_sink_is_never_finalized():
    src, sink = Source(10, fail_at=2), Sink()
    with pytest.raises(RuntimeError, match="^ValueError: source broke$"):
        k.AsyncDynRunner(src, [ident()], sink).run()
    assert src.pulls == 3
    assert sink.finalized == 0


def test_sink_failure_is_reported_after_the_source_was_read_to_its_end():
    n = 2000  # far more than the runner keeps in flight
    src = Source(n)
    sink = Sink(fail_at=3)
    with pytest.raises(RuntimeError, match="^OSError: disk full$"):
        k.AsyncDynRunner(src, [ident(), ident()], sink).run()
    assert src.pulls == n + 1
    assert sink.tags == [0, 1, 2]
    assert sink.finalized == 0


class FailsOnSecond:
    def __init__(self):
        self.q, self.seen = [], 0

    def push(self, buf):
        if buf is not None:
            self.seen += 1
            if self.seen == 2:
                raise ValueError("second buffer")
            self.q.append(buf)

    def pull(self):
        return self.q.pop(0) if self.q else None


@pytest.mark.parametrize("failing_first", [False, True])
def test_node_failing_on_the_second_buffer(failing_first):
    src, sink = Source(100), Sink()
    failing = k.make_python_node(FailsOnSecond(), "packet", "packet")
    nodes = [failing, ident()] if failing_first else [ident(), failing]
    with pytest.raises(RuntimeError, match="^ValueError: second buffer$"):
        k.AsyncDynRunner(src, nodes, sink).run()
    assert sink.finalized == 0
    if failing_first:  # the input side fails and cancels the output side, maybe before its first push
        assert sink.tags in ([], [0])
    else:  # the last stage goes on: the source is read to its end
        assert sink.tags == [0]
        assert src.pulls == 101


class Returns:
    def __init__(self, *answers):
        self.answers = list(answers)

    def pull(self):
        return self.answers.pop(0)


def test_python_source_answers_are_checked():
    same = pkt(1)
    sink = Sink()
    with pytest.raises(RuntimeError, match=f"^RuntimeError: {MOVED}$"):
        k.AsyncDynRunner(Returns(same, same), [ident()], sink).run()
    assert sink.finalized == 0
    for wrong in (42, b"bytes", k.Packet([1])):
        with pytest.raises(ValueError, match="^Python source.pull\\(\\) 必须返回 NodeBuffer 或 None$"):
            k.AsyncDynRunner(Returns(wrong), [ident()], Sink()).run()
    with pytest.raises(RuntimeError, match="^AttributeError: "):
        k.AsyncDynRunner(object(), [ident()], Sink()).run()
    with pytest.raises(RuntimeError, match="^AttributeError: "):
        k.AsyncDynRunner(Source(2), [ident()], object()).run()
    # The source's kind is not checked by the source: the first node refuses it.
    with pytest.raises(ValueError, match="^Python node input kind mismatch$"):
        k.AsyncDynRunner(Source(2), [k.make_python_node(FailsOnSecond(), "pcm", "pcm")], Sink()).run()


def test_buffers_in_flight_stay_bounded_with_a_slow_sink():
    # A Python source never waits: without a bound the runner would read it
    # whole before the sink got its first buffer.
    n, n_nodes = 3000, 2
    src = Source(n)

    class SlowSink(Sink):
        def push(self, buf):
            super().push(buf)
            time.sleep(0.00005)

    sink = SlowSink(source=src)
    k.AsyncDynRunner(src, [ident() for _ in range(n_nodes)], sink).run()
    assert sink.tags == list(range(n))
    assert 0 < sink.max_in_flight <= 16 * (n_nodes + 1) + n_nodes + 2


def test_python_tap_and_nodes_inside_the_runner():
    class Double:
        def __init__(self):
            self.q = []

        def push(self, buf):
            if buf is not None:
                self.q.append(buf.as_pcm() * 2)

        def pull(self):
            return k.NodeBuffer.pcm(self.q.pop(0), FMT) if self.q else None

    class PcmSource:
        def __init__(self):
            self.i = 0

        def pull(self):
            self.i += 1
            return k.NodeBuffer.pcm(np.full((2, 64), self.i, np.float32), FMT) if self.i <= 5 else None

    tap, sink = Collect(), Collect()
    k.AsyncDynRunner(PcmSource(), [k.make_python_node(Double(), "pcm", "pcm"), k.make_tap_node(tap)], sink).run()
    for got in (sink.got, tap.got):
        assert [float(g[0, 0]) for g in got[:-1]] == [2, 4, 6, 8, 10]
        assert got[-1] == "end"


def test_fork_join_node_in_the_node_list():
    src = [np.full((2, 256), i + 1, np.float32) for i in range(40)]

    class PcmSource:
        def pull(self):
            return k.NodeBuffer.pcm(src.pop(0), FMT) if src else None

    mix = k.make_async_fork_join_node(
        [[k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))], [k.make_identity_node("pcm")]],
        k.ReduceSum())
    sink = Collect()
    k.AsyncDynRunner(PcmSource(), [mix, k.make_identity_node("pcm")], sink).run()
    assert sink.got[-1] == "end"
    assert [float(g[0, 0]) for g in sink.got[:-1]] == [1.5 * (i + 1) for i in range(40)]


# --- threads and shutdown -----------------------------------------------------------


def test_run_releases_the_lock_and_a_second_call_is_refused_while_busy():
    started, release = threading.Event(), threading.Event()

    class Waiting(Source):
        def pull(self):
            started.set()
            assert release.wait(30)
            return super().pull()

    sink = Sink()
    r = k.AsyncDynRunner(Waiting(5), [ident()], sink)
    errors = []
    t = threading.Thread(target=lambda: errors.append(r.run()))
    t.start()
    assert started.wait(30)
    with pytest.raises(RuntimeError, match="busy"):
        r.run()
    release.set()
    t.join(30)
    assert not t.is_alive()
    assert errors == [None]
    assert sink.tags == [0, 1, 2, 3, 4]


def test_dropping_runners_never_run_or_failed_does_not_hang():
    for i in range(10):
        r = k.AsyncDynRunner(Source(50, fail_at=10 if i % 2 else None),
                             [k.make_python_node(Passthrough(), "packet", "packet") for _ in range(3)], Sink())
        if i % 3:
            try:
                r.run()
            except RuntimeError:
                pass
        del r


def interrupt_run(child, *args, after=0.3):
    """Runs `child`, which prints "running" before its run(), sends it Ctrl-C
    `after` seconds later, and returns the lines it prints until it exits."""
    proc = python_child(child, *args, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "running"
        time.sleep(after)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        assert proc.returncode == 0
        return out.splitlines()
    finally:
        proc.kill()
        proc.wait()


def test_ctrl_c_interrupts_run_and_the_child_exits():
    child = textwrap.dedent("""
        import sys, time
        import pykestrune as k

        class Slow:
            def pull(self):
                time.sleep(0.02)
                return k.NodeBuffer.packet(k.Packet([1]))

        class Sink:
            def push(self, b): pass
            def finalize(self): pass

        r = k.AsyncDynRunner(Slow(), [k.make_identity_node("packet")], Sink())
        print("running", flush=True)
        try:
            r.run()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        try:
            r.run()
        except RuntimeError as e:
            print(e, flush=True)
    """)
    assert interrupt_run(child) == ["interrupted", "runner already executed (source taken)"]


def test_ctrl_c_stops_the_run_before_it_raises_and_the_file_stays_as_it_is(tmp_path):
    # A slow node in the sink keeps buffers queued there when Ctrl-C comes:
    # they are written, the file completed, and only then does run() raise.
    child = textwrap.dedent("""
        import os, sys, time
        import numpy as np
        import pykestrune as k

        fmt = k.AudioFormat(48000, 2, "f32")

        class Tone:
            def pull(self):
                return k.NodeBuffer.pcm(np.full((2, 1024), 0.25, np.float32), fmt)

        class Slow:
            def __init__(self):
                self.q = []
            def push(self, b):
                if b is not None:
                    time.sleep(0.01)
                    self.q.append(b)
            def pull(self):
                return self.q.pop(0) if self.q else None

        path = sys.argv[1]
        w = k.AudioFileWriter(path, "wav", input_format=fmt, wav_output_format="f32le")
        sink = k.AsyncPipelineAudioSink(w, [k.make_python_node(Slow(), "pcm", "pcm")])
        r = k.AsyncDynRunner(Tone(), [k.make_identity_node("pcm")], sink)
        print("running", flush=True)
        try:
            r.run()
        except KeyboardInterrupt:
            size = os.path.getsize(path)
            time.sleep(0.5)
            print("interrupted", size, os.path.getsize(path), flush=True)
    """)
    path = tmp_path / "cut.wav"
    [line] = interrupt_run(child, str(path), after=0.5)
    word, at_raise, later = line.split()
    assert word == "interrupted"
    assert at_raise == later, "the sink went on writing after run() raised"
    pcm = read_all(path, "wav")  # a complete file: what reached the writer
    assert pcm.shape[0] == 2 and pcm.shape[1] > 0 and pcm.shape[1] % 1024 == 0
    assert int(at_raise) == os.path.getsize(path)
    np.testing.assert_array_equal(pcm, np.float32(0.25))


def test_exit_during_a_run_on_a_daemon_thread_does_not_hang():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import threading, time
        import pykestrune as k

        class Endless:
            def pull(self):
                return k.NodeBuffer.packet(k.Packet([1]))

        class Sink:
            def push(self, b): time.sleep(0.001)
            def finalize(self): pass

        r = k.AsyncDynRunner(Endless(), [k.make_identity_node("packet")], Sink())
        threading.Thread(target=r.run, daemon=True).start()
        time.sleep(0.2)
        print("exiting", flush=True)
    """)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["exiting"]


# --- files ----------------------------------------------------------------------------


def tone(seconds, rate=48000):
    t = np.arange(int(seconds * rate)) / rate
    left = 0.8 * np.sin(2 * np.pi * 440 * t)
    right = 0.6 * np.sin(2 * np.pi * 660 * t)
    return np.stack([left, right]).astype(np.float32)


def write_wav(path, pcm, rate=48000):
    w = k.AudioFileWriter(str(path), "wav", input_format=k.AudioFormat(rate, pcm.shape[0], "f32"),
                          wav_output_format="f32le")
    w.write_pcm(pcm)
    w.finalize()


def test_file_reader_source_through_gain_into_a_python_sink(tmp_path):
    pcm = tone(1.0)
    write_wav(tmp_path / "in.wav", pcm)
    sink = Collect()
    gain = k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))
    k.AsyncDynRunner(k.AudioFileReader(str(tmp_path / "in.wav"), "wav"), [gain], sink).run()
    assert isinstance(sink.got[-1], str)  # one finalize, last
    out = np.concatenate(sink.got[:-1], axis=1)
    assert out.shape == pcm.shape
    np.testing.assert_array_equal(out, pcm * np.float32(0.5))


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=sample_rate,channels",
                        "-of", "json", str(path)], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe not installed")
def test_road_of_one_request_wav_through_gain_into_mp3(tmp_path):
    seconds = 3.0
    pcm = tone(seconds)
    write_wav(tmp_path / "in.wav", pcm)
    reader = k.AudioFileReader(str(tmp_path / "in.wav"), "wav")
    writer = k.AudioFileWriter(str(tmp_path / "out.mp3"), "mp3", input_format=k.AudioFormat(48000, 2, "f32"))
    sink = k.AsyncPipelineAudioSink(writer, [k.make_processor_node("identity", k.IdentityNodeConfig("pcm"))])
    gain = k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))
    k.AsyncDynRunner(reader, [gain], sink).run()

    info = ffprobe(tmp_path / "out.mp3")
    assert abs(float(info["format"]["duration"]) - seconds) <= 1152 / 48000 + 1e-6  # one MP3 frame
    assert (info["streams"][0]["sample_rate"], info["streams"][0]["channels"]) == ("48000", 2)
    out = read_all(tmp_path / "out.mp3", "mp3").astype(np.float64)  # the MP3 reader gives float32
    # Half the level, within the encoder's error: at its default 128 kbit/s
    # it loses about 0.5 dB on these tones (FFmpeg's own MP3 encode too).
    for ch in range(2):
        ratio_db = 20 * np.log10(rms(out[ch]) / rms(pcm[ch]))
        assert -6.02 - 0.8 < ratio_db < -6.02 + 0.3


def test_line_and_parallel_writers_are_plain_sinks_of_the_runner(tmp_path):
    # Both are bound to the thread that made them: run() calls their push
    # and finalize on its own thread.
    pcm = tone(0.5)
    write_wav(tmp_path / "in.wav", pcm)
    line = k.LineAudioWriter(k.AudioFileWriter(tmp_path / "line.wav", "wav", input_format=FMT,
                                               wav_output_format="f32le"), [k.Processor.gain(FMT, 0.5)])
    both = k.ParallelAudioWriter([
        k.AudioFileWriter(tmp_path / "plain.wav", "wav", input_format=FMT, wav_output_format="f32le"),
        k.AudioFileWriter(tmp_path / "copy.flac", "flac", input_format=FMT),
    ])
    for sink in (line, both):
        k.AsyncDynRunner(k.AudioFileReader(str(tmp_path / "in.wav"), "wav"),
                         [k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))], sink).run()
    np.testing.assert_array_equal(read_all(tmp_path / "line.wav", "wav"), pcm * np.float32(0.25))
    np.testing.assert_array_equal(read_all(tmp_path / "plain.wav", "wav"), pcm * np.float32(0.5))
    flac = read_all(tmp_path / "copy.flac", "flac")
    assert flac.shape == pcm.shape
    scale = -float(np.iinfo(flac.dtype).min)
    np.testing.assert_allclose(flac / scale, pcm * 0.5, atol=2 / 32768)


# --- native ends: reader and writer objects taken by the runner -----------------------

READER_TAKEN = "AudioFileReader is already taken (moved into a runner)"
WRITER_TAKEN = "AudioFileWriter is already taken (moved into a runner or sink)"
PARALLEL_TAKEN = "ParallelAudioWriter is already taken (moved into a runner or sink)"


class Forward:
    """A reader or writer called from Python code, as a plain source or sink."""

    def __init__(self, reader=None, writer=None):
        self.reader, self.writer = reader, writer

    def pull(self):
        return self.reader.pull()

    def push(self, buf):
        self.writer.push(buf)

    def finalize(self):
        self.writer.finalize()


class Frames:
    """A Python source of PCM buffers cut from one array."""

    def __init__(self, pcm, fmt=FMT, size=1024):
        self.chunks = [pcm[:, i:i + size] for i in range(0, pcm.shape[1], size)]
        self.fmt = fmt

    def pull(self):
        return k.NodeBuffer.pcm(self.chunks.pop(0), self.fmt) if self.chunks else None


def gain_half():
    return [k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))]


@pytest.mark.parametrize("fmt", ["mp3", "flac"])
def test_reader_and_writer_objects_write_what_calling_them_from_python_writes(tmp_path, fmt):
    write_wav(tmp_path / "in.wav", tone(1.5))
    written = {}
    for way in ("native", "python"):
        reader = k.AudioFileReader(str(tmp_path / "in.wav"), "wav")
        # No input_format: the file writer is made from the first frame, with the options given.
        writer = k.AudioFileWriter(tmp_path / f"{way}.{fmt}", fmt, bitrate=192000, compression_level=8)
        if way == "python":
            reader, writer = Forward(reader=reader), Forward(writer=writer)
        k.AsyncDynRunner(reader, gain_half(), writer).run()
        written[way] = (tmp_path / f"{way}.{fmt}").read_bytes()
    assert len(written["native"]) > 10_000
    assert written["native"] == written["python"]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("source", ["reader object", "python source"])
def test_a_run_between_native_ends_never_takes_the_interpreter_lock(tmp_path, source):
    # This thread keeps the lock (a long switch interval; calls through
    # ctypes.PyDLL do not release it) while another thread runs the runner.
    # A run that calls Python for its frames cannot move; one between native
    # ends completes its file meanwhile.
    pcm = tone(2.0)
    write_wav(tmp_path / "in.wav", pcm)
    out = tmp_path / "out.flac"
    src = k.AudioFileReader(str(tmp_path / "in.wav"), "wav") if source == "reader object" else Frames(pcm)
    runner = k.AsyncDynRunner(src, gain_half(), k.AudioFileWriter(out, "flac", input_format=FMT))
    exists = ctypes.PyDLL(None).access
    started = threading.Event()

    def run():
        started.set()
        runner.run()

    worker = threading.Thread(target=run)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        worker.start()
        assert started.wait(10)
        deadline = time.monotonic() + (30 if source == "reader object" else 1)
        appeared = False
        while not appeared and time.monotonic() < deadline:
            appeared = exists(bytes(out), 0) == 0
    finally:
        sys.setswitchinterval(interval)
    worker.join(60)
    assert not worker.is_alive()
    assert appeared == (source == "reader object")
    flac = read_all(out, "flac").astype(np.float64)
    np.testing.assert_allclose(flac / 2**31, pcm * 0.5, atol=2**-22)


def flac_cut_short(path):
    w = k.AudioFileWriter(path, "flac", input_format=FMT)
    w.write_pcm(tone(1.0))
    w.finalize()
    data = path.read_bytes()
    path.write_bytes(data[:len(data) * 2 // 3])
    return path


def test_errors_at_native_ends_keep_their_kind_and_name_the_file(tmp_path):
    write_wav(tmp_path / "in.wav", tone(0.5))
    wav_in = str(tmp_path / "in.wav")
    mono = k.AudioFormat(48000, 1, "f32")
    cases = [
        # a full disk: the writer's own Io error, not a Python callback's failure
        (lambda: k.AudioFileReader(wav_in, "wav"), k.AudioFileWriter("/dev/full", "wav", input_format=FMT),
         k.IoError, "^io error: No space left on device: '/dev/full'$"),
        # a reader that fails on the way: its own kind
        (lambda: k.AudioFileReader(str(flac_cut_short(tmp_path / "cut.flac")), "flac"), Collect(),
         k.FormatError, "truncated FLAC file"),
        # frames the writer's format does not take, and a rule of the format
        (lambda: Frames(tone(0.1)[:1], mono), k.AudioFileWriter(tmp_path / "st.wav", "wav", input_format=FMT),
         k.CodecError, "st.wav: .*PCM format is not consistent with the input_format of the writer"),
        (lambda: Frames(tone(0.1), k.AudioFormat(44100, 2, "f32")), k.AudioFileWriter(tmp_path / "x.opus", "opus"),
         k.CodecError, "x.opus: .*opus_ogg writer 需要 48kHz input_format（请先重采样）"),
    ]
    for source, sink, cls, message in cases:
        with pytest.raises(cls, match=message) as raised:
            k.AsyncDynRunner(source(), [k.make_identity_node("pcm")], sink).run()
        assert raised.value.__cause__ is None
    assert not (tmp_path / "x.opus").exists() and not (tmp_path / "st.wav").exists()
    # A packet where the writer takes PCM: ValueError in the writer's words.
    with pytest.raises(ValueError, match="^AudioFileWriter.push 仅支持 PCM（NodeBuffer kind=pcm）$"):
        k.AsyncDynRunner(Source(1), [ident()], k.AudioFileWriter(tmp_path / "p.wav", "wav")).run()


def test_objects_a_runner_took_say_so_and_a_second_taker_is_refused(tmp_path):
    pcm = tone(0.1)
    write_wav(tmp_path / "in.wav", pcm)
    reader = k.AudioFileReader(str(tmp_path / "in.wav"), "wav")
    assert reader.sample_rate == 48000  # reads the first frame ahead: the runner still gets it
    lazy = k.AudioFileWriter(tmp_path / "lazy.wav", "wav", wav_output_format="f32le")
    line = k.LineAudioWriter(k.AudioFileWriter(tmp_path / "line.wav", "wav", input_format=FMT,
                                               wav_output_format="f32le"))
    both = k.ParallelAudioWriter([k.AudioFileWriter(tmp_path / "both.wav", "wav", input_format=FMT,
                                                    wav_output_format="f32le")])
    runner = k.AsyncDynRunner(reader, [ident("pcm")], k.AsyncParallelAudioSink([lazy, line, both]))

    def buf():
        return k.NodeBuffer.pcm(pcm[:, :4], FMT)

    refused = [
        (reader.next_frame, READER_TAKEN), (reader.pull, READER_TAKEN), (lambda: reader.seek(0), READER_TAKEN),
        (lambda: next(iter(reader)), READER_TAKEN),
        (lambda: lazy.push(buf()), WRITER_TAKEN), (lambda: lazy.write_pcm(pcm), WRITER_TAKEN),
        (lambda: line.push(buf()), "LineAudioWriter is already taken"),
        (lambda: both.push(buf()), PARALLEL_TAKEN), (lambda: both.len, PARALLEL_TAKEN),
        (lambda: k.AsyncDynRunner(reader, [ident("pcm")], Collect()), READER_TAKEN),
    ] + [(lambda w=w: k.AsyncDynRunner(Source(0), [ident("pcm")], w), message)
         for w, message in ((lazy, WRITER_TAKEN), (line, "LineAudioWriter is already taken"), (both, PARALLEL_TAKEN))]
    for call, message in refused:
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            call()
    lazy.finalize()  # nothing left to complete
    line.finalize()

    runner.run()
    for name in ("lazy.wav", "line.wav", "both.wav"):
        np.testing.assert_array_equal(read_all(tmp_path / name, "wav"), pcm)

    done = k.AudioFileWriter(tmp_path / "done.wav", "wav", input_format=FMT)
    done.finalize()
    with pytest.raises(RuntimeError, match="done.wav is finalized: no more PCM can be written to it"):
        k.AsyncDynRunner(Source(0), [ident("pcm")], done)


# --- sink builders ------------------------------------------------------------------


def pcm_sink_builder(path, fmt="wav"):
    w = k.AudioFileWriter(path, fmt, input_format=FMT, **({"wav_output_format": "f32le"} if fmt == "wav" else {}))
    return k.AsyncPipelineAudioSink(w, [k.make_identity_node("pcm")])


def test_builders_are_taken_once_and_a_build_error_names_its_cause(tmp_path):
    b = pcm_sink_builder(tmp_path / "a.wav")
    k.AsyncDynRunner(Source(0), [ident()], b)
    with pytest.raises(RuntimeError, match="^AsyncPipelineAudioSink is already taken$"):
        k.AsyncDynRunner(Source(0), [ident()], b)
    started = pcm_sink_builder(tmp_path / "b.wav")
    started.start().finalize()
    with pytest.raises(RuntimeError, match="^AsyncPipelineAudioSink is already taken$"):
        k.AsyncDynRunner(Source(0), [ident()], started)
    fan = k.AsyncParallelAudioSink([Sink()])
    k.AsyncDynRunner(Source(0), [ident()], fan)
    with pytest.raises(RuntimeError, match="^AsyncParallelAudioSink is already taken$"):
        k.AsyncDynRunner(Source(0), [ident()], fan)
    to_packets = k.AsyncPipelineAudioSink(
        k.AudioFileWriter(tmp_path / "c.wav", "wav", input_format=FMT),
        [k.make_encoder_node("wav", k.WavEncoderConfig(FMT))])
    with pytest.raises(RuntimeError, match="^invalid data: AsyncPipelineAudioSink requires last node output PCM$"):
        k.AsyncDynRunner(Source(0), [ident()], to_packets)


def test_three_levels_of_parallel_sinks(tmp_path):
    pcm = tone(0.25)
    write_wav(tmp_path / "in.wav", pcm)
    plain = Collect()
    outer = k.AsyncParallelAudioSink([
        pcm_sink_builder(tmp_path / "one.wav"),
        k.AsyncParallelAudioSink([pcm_sink_builder(tmp_path / "two.wav"), plain]),
    ])
    k.AsyncDynRunner(k.AudioFileReader(str(tmp_path / "in.wav"), "wav"), [k.make_identity_node("pcm")], outer).run()
    for name in ("one.wav", "two.wav"):
        np.testing.assert_array_equal(read_all(tmp_path / name, "wav"), pcm)
    np.testing.assert_array_equal(np.concatenate(plain.got[:-1], axis=1), pcm)
    # A builder at the third level (or deeper) is built too, rather than
    # called as a Python sink whose push could only refuse the buffer.
    deepest = Collect()
    deep = k.AsyncParallelAudioSink([k.AsyncParallelAudioSink([k.AsyncParallelAudioSink([deepest])])])
    k.AsyncDynRunner(k.AudioFileReader(str(tmp_path / "in.wav"), "wav"), [k.make_identity_node("pcm")], deep).run()
    assert deepest.got[-1] == "end"
    np.testing.assert_array_equal(np.concatenate(deepest.got[:-1], axis=1), pcm)
