"""Sink builders and their handles: what the builders take and refuse,
start/stop/with, back-pressure with the interpreter lock released, errors
from the background thread, nested fan-outs, dropped handles, and files
written through a handle as independent tools read them."""

import gc
import inspect
import queue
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
from test_file import ffprobe, needs_ffmpeg, tone

F32 = k.AudioFormat(48000, 2, "f32")
I16 = k.AudioFormat(48000, 2, "i16", planar=False)
WRITER_TAKEN = "AudioFileWriter is not initialized or already taken by ParallelAudioWriter"
NODE_MOVED = "DynNode 已被移动（不可再次使用）"
BUFFER_MOVED = "NodeBuffer 已被移动（不可再次使用）"
NODES_ONLY = "nodes 仅支持 DynNode 或 Processor（Encoder/Decoder 请使用 make_encoder_node/make_decoder_node）"


def ramp(i, n=256, fmt=F32):
    """A stereo buffer whose samples say which buffer they belong to."""
    x = (np.arange(n, dtype=np.float32) + i * n) / 2**20
    return k.NodeBuffer.pcm(np.stack([x, -x]), fmt)


def ramp_samples(count, n=256):
    return (np.arange(count * n, dtype=np.float32)) / 2**20


def wav_writer(path, fmt=F32):
    return k.AudioFileWriter(path, "wav", input_format=fmt, wav_output_format="f32le")


def pipeline_sink(path, **kw):
    return k.AsyncPipelineAudioSink(wav_writer(path), [k.make_identity_node("pcm")], **kw)


class Collect(k.AudioSink):
    """A Python sink keeping channel 0 of what it gets."""

    def __init__(self, fail=None):
        super().__init__()
        self.got, self.finalized, self.fail = [], 0, fail

    def push(self, buf):
        if self.fail:
            raise ValueError(self.fail)
        self.got.append(buf.as_pcm()[0])

    def finalize(self):
        self.finalized += 1


class Gated:
    """A pass-through Python node whose pushes wait for `gate`."""

    def __init__(self, gate):
        self.gate, self.q = gate, []

    def push(self, buf):
        if buf is not None:
            assert self.gate.wait(30), "the gate was never opened"
            self.q.append(buf)

    def pull(self):
        return self.q.pop(0) if self.q else None


# --- building -------------------------------------------------------------------


def test_signatures_and_fixed_docstrings():
    for cls in (k.AsyncPipelineAudioSink, k.AsyncParallelAudioSink):
        assert cls.stop.__doc__.endswith("stop(): 关闭内部 handle（等价 finalize + join）。")
        assert cls.__enter__.__doc__.endswith("支持 `with`：进入时自动 start，返回 handle。")
        assert cls.__exit__.__text_signature__ == "($self, _exc_type=None, _exc=None, _tb=None)"
        assert cls.start.__text_signature__ == "($self, handle_capacity=32)"
    assert str(inspect.signature(k.AsyncPipelineAudioSink)) == "(writer, nodes, queue_capacity=8, handle_capacity=32)"
    assert str(inspect.signature(k.AsyncParallelAudioSink)) == "(sinks, handle_capacity=32)"
    assert k.AsyncPipelineAudioSink.push.__doc__.endswith("为了类型兼容（AudioSink），这里提供同名方法，但不支持直接调用。")
    assert k.AsyncPipelineAudioSinkHandle.push.__doc__.endswith("push(buf: NodeBuffer)")
    assert k.AudioSink.__doc__.endswith("仅用于类型提示/继承的空基类")
    for handle in (k.AsyncPipelineAudioSinkHandle, k.AsyncParallelAudioSinkHandle):
        with pytest.raises(TypeError):
            handle()


def test_builder_takes_its_parts_in_order_with_the_exact_messages(tmp_path):
    def writer():
        return wav_writer(tmp_path / "w.wav")

    taken_node = k.make_identity_node("pcm")
    k.AsyncDynPipeline([taken_node])
    taken_proc = k.Processor.gain(F32, 0.5)
    k.AsyncPipelineAudioSink(writer(), [taken_proc])
    cases = [
        (lambda: k.AsyncPipelineAudioSink(3, []), TypeError, "writer"),
        (lambda: k.AsyncPipelineAudioSink(k.AudioFileWriter(tmp_path / "x.wav", "wav"), []), RuntimeError,
         WRITER_TAKEN),  # never initialised (no input_format yet)
        (lambda: k.AsyncPipelineAudioSink(writer(), [taken_node]), RuntimeError, NODE_MOVED),
        (lambda: k.AsyncPipelineAudioSink(writer(), [taken_proc]), RuntimeError,
         "Processor is not initialized or already taken by LineAudioWriter"),
        (lambda: k.AsyncPipelineAudioSink(writer(), [k.Encoder("wav", k.WavEncoderConfig(F32))]), ValueError,
         NODES_ONLY),
        (lambda: k.AsyncPipelineAudioSink(writer(), "pcm"), TypeError, "nodes"),
        (lambda: k.AsyncParallelAudioSink([]), ValueError, "sinks 不能为空"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc, match=message):
            call()

    # What was taken before the failing element stays taken.
    w, first = writer(), k.make_identity_node("pcm")
    with pytest.raises(ValueError, match=NODES_ONLY):
        k.AsyncPipelineAudioSink(w, [first, 7])
    with pytest.raises(RuntimeError, match=WRITER_TAKEN):
        k.AsyncPipelineAudioSink(w, [])
    with pytest.raises(RuntimeError, match=NODE_MOVED):
        k.AsyncDynPipeline([first])


def test_builders_refuse_push_and_finalize(tmp_path):
    pipeline = pipeline_sink(tmp_path / "a.wav")
    parallel = k.AsyncParallelAudioSink([Collect()])
    calls = [
        (lambda: pipeline.push(ramp(0)),
         "AsyncPipelineAudioSink cannot be pushed directly；please pass it to AsyncDynRunner as a sink"),
        (pipeline.finalize,
         "AsyncPipelineAudioSink cannot be finalized directly；please pass it to AsyncDynRunner as a sink"),
        (lambda: parallel.push(ramp(0)), "AsyncParallelAudioSink 不能直接 push；请把它作为 sink 传入 AsyncDynRunner"),
        (parallel.finalize, "AsyncParallelAudioSink 不能直接 finalize；请把它作为 sink 传入 AsyncDynRunner"),
    ]
    for call, message in calls:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == message


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", ["pipeline", "parallel"])
def test_start_takes_the_builder_and_with_reuses_its_handle(tmp_path, kind):
    def builder():
        return pipeline_sink(tmp_path / "a.wav") if kind == "pipeline" else k.AsyncParallelAudioSink([Collect()])

    taken = f"{'AsyncPipelineAudioSink' if kind == 'pipeline' else 'AsyncParallelAudioSink'} is already taken"
    b = builder()
    b.start().finalize()
    with pytest.raises(RuntimeError, match=f"^{taken}$"):
        b.start()

    b = builder()
    h1 = b.__enter__()
    assert b.__enter__() is h1  # stop() was not called in between
    b.stop()
    b.stop()  # nothing stored any more
    with pytest.raises(RuntimeError, match=f"^{taken}$"):
        b.__enter__()

    # Leaving the block never swallows the exception raised inside it.
    with pytest.raises(KeyError):
        with builder() as h:
            h.push(ramp(0))
            raise KeyError("inside")


@pytest.mark.timeout(60)
def test_handle_push_and_finalize_rules(tmp_path):
    with pipeline_sink(tmp_path / "a.wav") as h:
        buf = ramp(0)
        h.push(buf)
        with pytest.raises(RuntimeError, match=f"^{BUFFER_MOVED}$"):
            h.push(buf)
        with pytest.raises(TypeError, match="buf"):
            h.push(np.zeros((2, 4), np.float32))
    h.finalize()  # already finalized: nothing happens
    with pytest.raises(RuntimeError, match="^AsyncPipelineAudioSinkHandle is closed$"):
        h.push(ramp(1))

    h = k.AsyncParallelAudioSink([Collect()]).start()
    h.finalize()
    with pytest.raises(RuntimeError, match="^AsyncParallelAudioSinkHandle is closed$"):
        h.push(ramp(1))


# --- data --------------------------------------------------------------------------


def tone_i16(n):
    return np.round(tone(n) * 32767).astype(np.int16)


FILES = [
    # format, input format, nodes, writer options, duration tolerance in seconds (MP3: whole
    # 1152-sample frames, the last one padded, plus the encoder delay)
    ("wav", I16, lambda f: [k.Processor.identity(f)], {}, 0.0),
    ("flac", F32, lambda f: [k.make_processor_node("gain", k.GainNodeConfig(f, 0.5))], {}, 0.0),
    ("mp3", F32, lambda f: [k.Processor.gain(f, 0.5), k.make_identity_node("pcm")], {}, 0.05),
]


@needs_ffmpeg
@pytest.mark.timeout(120)
@pytest.mark.parametrize("fmt,af,nodes,opts,tolerance", FILES, ids=[c[0] for c in FILES])
def test_files_written_through_a_handle_open_in_ffprobe_with_their_length(tmp_path, fmt, af, nodes, opts, tolerance):
    n, chunk = 48000 * 3 // 2, 1000
    pcm = tone_i16(n)
    data = pcm.T.copy() if not af.planar else pcm.astype(np.float32) / 32768
    path = tmp_path / f"out.{fmt}"
    writer = k.AudioFileWriter(path, fmt, input_format=af, **opts)
    with k.AsyncPipelineAudioSink(writer, nodes(af), queue_capacity=2, handle_capacity=4) as h:
        for i in range(0, n, chunk):
            h.push(k.NodeBuffer.pcm(data[:, i:i + chunk] if af.planar else data[i:i + chunk], af))
    assert ffprobe(path)[3] == pytest.approx(n / 48000, abs=tolerance + 1e-6)
    if fmt == "wav":  # bit-exact through an independent decoder
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "s16le", "-"], capture_output=True,
                                 check=True).stdout
        assert decoded == pcm.T.tobytes()


@pytest.mark.timeout(60)
def test_a_dropped_handle_still_completes_its_file(tmp_path):
    path = tmp_path / "dropped.wav"
    h = pipeline_sink(path).start()
    for i in range(10):
        h.push(ramp(i))
    del h
    gc.collect()
    np.testing.assert_array_equal(read_all(path, "wav")[0], ramp_samples(10))


@pytest.mark.timeout(60)
def test_nested_fan_out_gives_every_child_every_buffer(tmp_path):
    a, b = tmp_path / "a.wav", tmp_path / "b.wav"
    direct, nested = Collect(), Collect()
    inner = k.AsyncParallelAudioSink([pipeline_sink(b), nested])
    with k.AsyncParallelAudioSink([pipeline_sink(a), inner, direct], handle_capacity=2) as h:
        for i in range(12):
            h.push(ramp(i))
    for path in (a, b):
        np.testing.assert_array_equal(read_all(path, "wav")[0], ramp_samples(12))
    for sink in (direct, nested):
        assert sink.finalized == 1
        np.testing.assert_array_equal(np.concatenate(sink.got), ramp_samples(12))
    assert direct.got[0] is not nested.got[0]
    with pytest.raises(RuntimeError, match="^AsyncParallelAudioSink is already taken$"):
        inner.start()


# --- errors ------------------------------------------------------------------------


def push_until_refused(h, limit=400):
    for i in range(limit):
        try:
            h.push(ramp(i))
        except RuntimeError as e:
            return str(e)
    pytest.fail("every push was accepted")


@pytest.mark.timeout(60)
def test_a_sink_that_cannot_be_built_fails_finalize_and_every_later_push(tmp_path):
    encoder = k.make_encoder_node("wav", k.WavEncoderConfig(F32))
    h = k.AsyncPipelineAudioSink(wav_writer(tmp_path / "a.wav"), [encoder]).start()  # starts without error
    text = "invalid data: AsyncPipelineAudioSink requires last node output PCM"
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        h.finalize()
    buf = ramp(0)
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        h.push(buf)
    assert buf.kind == "pcm", "nothing is taken from a buffer that is refused first"


class FailsOnThird:
    def __init__(self):
        self.n, self.q = 0, []

    def push(self, buf):
        if buf is not None:
            self.n += 1
            if self.n == 3:
                raise ValueError("third buffer")
            self.q.append(buf)

    def pull(self):
        return self.q.pop(0) if self.q else None


@pytest.mark.timeout(60)
def test_node_and_writer_failures_reach_push_and_finalize(tmp_path):
    node = k.make_python_node(FailsOnThird(), "pcm", "pcm", name="picky")
    h = k.AsyncPipelineAudioSink(wav_writer(tmp_path / "a.wav"), [node, k.make_identity_node("pcm")]).start()
    text = push_until_refused(h)
    assert text.startswith("codec error: node picky push error: ValueError: third buffer"), text
    with pytest.raises(RuntimeError) as err:
        h.finalize()
    assert str(err.value) == text

    # A full disk: the writer's own error, not "channel closed".
    for nodes in (1, 3):
        sink = k.AsyncPipelineAudioSink(wav_writer("/dev/full"), [k.make_identity_node("pcm") for _ in range(nodes)])
        h = sink.start(handle_capacity=1)
        text = push_until_refused(h)
        assert text.startswith("io error: ") and "No space left on device" in text, text
        with pytest.raises(RuntimeError) as err:
            h.finalize()
        assert str(err.value) == text


@pytest.mark.timeout(60)
def test_parallel_handle_reports_the_first_error_in_list_order():
    late, early = Collect(fail="first in the list"), Collect(fail="second in the list")
    h = k.AsyncParallelAudioSink([late, early]).start()
    text = push_until_refused(h)
    assert text == "codec error: ValueError: first in the list"


# --- threads and the interpreter lock -----------------------------------------------


@pytest.mark.timeout(60)
@pytest.mark.parametrize("handle_capacity", [0, 1])
def test_push_blocks_on_a_full_queue_while_other_threads_run(tmp_path, handle_capacity):
    gate = threading.Event()
    path = tmp_path / "gated.wav"
    node = k.make_python_node(Gated(gate), "pcm", "pcm")
    sink = k.AsyncPipelineAudioSink(wav_writer(path), [node], queue_capacity=1)
    h = sink.start(handle_capacity=handle_capacity)
    state = {"pushing": -1, "returned": -1}
    blocked = []

    def watch():
        """Python on another thread: sees the main thread stuck in push,
        then opens the gate (always, so that nothing can hang)."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not blocked:
            i = state["pushing"]
            if i > state["returned"]:
                time.sleep(0.5)
                if state["pushing"] == i and state["returned"] < i:
                    blocked.append(i)
            time.sleep(0.005)
        gate.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    count = 16
    for i in range(count):
        state["pushing"] = i
        h.push(ramp(i))
        state["returned"] = i
    watcher.join(30)
    h.finalize()
    assert len(blocked) == 1, "no push waited for room"
    # One buffer in the node, one in the stage queue, one held by the sink's
    # push, one in the handle's queue: the next push waits.
    assert 1 <= blocked[0] <= 6, blocked
    np.testing.assert_array_equal(read_all(path, "wav")[0], ramp_samples(count))


INTERRUPTED_PUSH_CHILD = textwrap.dedent(
    """
    import sys, threading
    import numpy as np
    import pykestrune as k

    gate = threading.Event()

    class Gated:
        def __init__(self):
            self.q = []
        def push(self, buf):
            if buf is not None:
                gate.wait()
                self.q.append(buf)
        def pull(self):
            return self.q.pop(0) if self.q else None

    fmt = k.AudioFormat(48000, 1, "f32")
    writer = k.AudioFileWriter(sys.argv[1], "wav", input_format=fmt, wav_output_format="f32le")
    sink = k.AsyncPipelineAudioSink(writer, [k.make_python_node(Gated(), "pcm", "pcm")], queue_capacity=1)
    h = sink.start(handle_capacity=1)
    for i in range(20):
        buf = k.NodeBuffer.pcm(np.full((1, 4), i, np.float32), fmt)
        print("pushing", flush=True)
        try:
            h.push(buf)
        except KeyboardInterrupt:
            print("interrupted", buf.kind, flush=True)  # the buffer is back in its object
            gate.set()
            h.push(buf)
    h.finalize()
    print("done", flush=True)
    """
)


@pytest.mark.timeout(60)
def test_ctrl_c_interrupts_a_waiting_push_and_the_buffer_can_be_pushed_again(tmp_path):
    path = tmp_path / "i.wav"
    proc = python_child(INTERRUPTED_PUSH_CHILD, str(path), stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line.strip()) for line in proc.stdout], daemon=True)
    reader.start()
    try:
        seen = [lines.get(timeout=30)]  # the child's imports may be slow on a loaded machine
        while True:  # the push that waits: no new line for a while
            try:
                seen.append(lines.get(timeout=1.0))
            except queue.Empty:
                break
        assert seen and set(seen) == {"pushing"} and len(seen) < 20, seen
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
        reader.join(10)
    finally:
        proc.kill()
        proc.wait()
    rest = list(lines.queue)
    assert "interrupted pcm" in rest and rest[-1] == "done", rest
    samples = read_all(path, "wav")[0]
    np.testing.assert_array_equal(samples, np.repeat(np.arange(20, dtype=np.float32), 4))


EXIT_CHILD = textwrap.dedent(
    """
    import numpy as np
    import pykestrune as k

    class Loud:
        def push(self, buf):
            pass
        def finalize(self):
            print("finalized", flush=True)

    h = k.AsyncParallelAudioSink([Loud()]).start()
    h.push(k.NodeBuffer.pcm(np.zeros((1, 4), np.float32), k.AudioFormat(48000, 1, "f32")))
    KEEP = h  # alive until the interpreter exits
    """
)


@pytest.mark.timeout(60)
def test_a_handle_alive_at_exit_finalizes_its_sink_before_the_interpreter_goes():
    out = subprocess.run([sys.executable, "-c", EXIT_CHILD], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "finalized\n"


def test_writer_objects_in_a_started_parallel_sink_are_written_on_its_threads(tmp_path):
    # Thread-bound objects: the handle's thread could not call them from
    # Python; their native writers go there instead.
    line = k.LineAudioWriter(wav_writer(tmp_path / "line.wav"), [k.Processor.gain(F32, 0.5)])
    lazy = k.AudioFileWriter(tmp_path / "lazy.wav", "wav", wav_output_format="f32le")
    with k.AsyncParallelAudioSink([lazy, line]) as handle:
        for i in range(20):
            handle.push(ramp(i))
    expected = ramp_samples(20)
    np.testing.assert_array_equal(read_all(tmp_path / "lazy.wav", "wav")[0], expected)
    np.testing.assert_array_equal(read_all(tmp_path / "line.wav", "wav")[0], expected * np.float32(0.5))
