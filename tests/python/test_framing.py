"""The rules every bound class follows: argument conversion, None for
defaults, exclusive receivers, moved objects, thread-bound classes, waits
that Ctrl-C interrupts and native work without the interpreter lock."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import pykestrune as k
from conftest import errors_on_threads, python_child

F32 = k.AudioFormat(48000, 2, "f32")
NODE_BUFFER_MOVED = "NodeBuffer 已被移动（不可再次使用）"


def pcm_buf(n=4):
    return k.NodeBuffer.pcm(np.zeros((2, n), np.float32), F32)


def wav_file(tmp_path, frames=2048):
    path = tmp_path / "in.wav"
    w = k.AudioFileWriter(path, "wav", input_format=F32)
    w.write_pcm(np.zeros((2, frames), np.float32))
    w.finalize()
    return path


class Passthrough:
    def __init__(self):
        self.q = []

    def push(self, buf):
        if buf is not None:
            self.q.append(buf)

    def pull(self):
        return self.q.pop(0) if self.q else None


class HeldPipe:
    """A FIFO whose reader takes nothing until `release()`: a writer to it
    blocks as soon as the pipe is full."""

    def __init__(self, tmp_path):
        self.path = tmp_path / "held.wav"
        os.mkfifo(self.path)
        self._release = threading.Event()
        self._got = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with open(self.path, "rb") as r:
            self._release.wait(60)
            self._got.append(len(r.read()))

    def release(self):
        self._release.set()

    def received(self):
        """Bytes read, once the writing side is closed."""
        self.release()
        self._reader.join(60)
        assert not self._reader.is_alive(), "the writer never closed the pipe"
        return self._got[0]


def parallel_writer_to(pipe):
    return k.ParallelAudioWriter([k.AudioFileWriter(pipe.path, "wav", input_format=F32, wav_output_format="f32le")])


BIG = np.zeros((2, 1 << 20), np.float32)  # 8 MiB: far more than a pipe holds


def is_busy(pw):
    try:
        pw.len
    except RuntimeError as e:
        return "busy" in str(e)
    return False


def signal_inside(call, inside, handler):
    """Runs call() while a thread keeps sending SIGUSR1; the first signal
    that arrives while inside() holds runs handler() on this thread, from
    the signal handler, where Ctrl-C's handler would run. Returns whether
    it ran (or raises what call() raised)."""
    fired, stop = [], threading.Event()

    def on_signal(signum, frame):
        if not fired and inside():
            fired.append(True)
            handler()

    def send():
        deadline = time.monotonic() + 30
        while not fired and not stop.is_set() and time.monotonic() < deadline:
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.05)

    old = signal.signal(signal.SIGUSR1, on_signal)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        call()
    finally:
        stop.set()
        sender.join(30)
        signal.signal(signal.SIGUSR1, old)
    return bool(fired)


# --- argument conversion -----------------------------------------------------

BIG_U32, BIG_U64, BIG_I32, BIG_I64 = 2**32, 2**64, 2**31, 2**63


def arg_cases(tmp_path):
    wav = wav_file(tmp_path)
    dec = k.Decoder("wav", k.WavDecoderConfig(k.AudioFormat(48000, 2, "i16", planar=False), 4))
    enc = k.Encoder("wav", k.WavEncoderConfig(F32))
    x = np.zeros((2, 4), np.float32)
    return [
        # (call, exception, argument named in the message)
        (lambda: k.AudioFormat(BIG_U32, 2, "f32"), OverflowError, "sample_rate"),
        (lambda: k.AudioFormat(48000, 2**16, "f32"), OverflowError, "channels"),
        (lambda: k.AudioFormat(48000, 2, "f32", channel_layout_mask=BIG_U64), OverflowError, "channel_layout_mask"),
        (lambda: k.AudioFormat(-1, 1, "u8"), TypeError, "sample_rate"),
        (lambda: k.AudioFormat(48000.0, 2, "f32"), TypeError, "sample_rate"),
        (lambda: k.AudioFormat(48000, 2, b"f32"), TypeError, "sample_type"),
        (lambda: k.AudioFormat(48000, 2, "f32", planar="yes"), TypeError, "planar"),
        (lambda: k.Packet(b"", pts=BIG_I64), OverflowError, "pts"),
        (lambda: k.Packet(b"", time_base_den=BIG_I32), OverflowError, "time_base_den"),
        (lambda: k.Packet(b"", flags=-1), TypeError, "flags"),
        (lambda: k.Packet("ab"), TypeError, "data"),
        (lambda: k.NodeBuffer.pcm(x, F32, time_base_den=BIG_I32), OverflowError, "time_base_den"),
        (lambda: k.NodeBuffer.pcm(x, F32, pts="1"), TypeError, "pts"),
        (lambda: k.NodeBuffer.pcm(x, "f32"), TypeError, "format"),
        (lambda: k.NodeBuffer.packet(b"1"), TypeError, "pkt"),
        (lambda: k.Mp3DecoderConfig(1024, packet_time_base_den=BIG_I32), OverflowError, "packet_time_base_den"),
        (lambda: k.WavDecoderConfig(F32, BIG_U64), OverflowError, "chunk_samples"),
        (lambda: k.OpusDecoderConfig(960, extradata="OpusHead"), TypeError, "extradata"),
        (lambda: k.Mp3EncoderConfig(bitrate=BIG_U32), OverflowError, "bitrate"),
        (lambda: k.FlacEncoderConfig(compression_level=BIG_I32), OverflowError, "compression_level"),
        (lambda: k.Decoder(b"wav", k.WavDecoderConfig(F32, 4)), TypeError, "codec"),
        (lambda: k.Decoder("wav", None), TypeError, "config"),
        (lambda: k.make_decoder_node("wav", None), TypeError, "config"),
        (lambda: dec.get_frame(layout=b"planar"), TypeError, "layout"),
        (lambda: dec.put_frame("abcd"), TypeError, "frame"),
        (lambda: enc.put_frame(x, pts=BIG_I64), OverflowError, "pts"),
        (lambda: k.Processor.gain(gain="loud"), TypeError, "gain"),
        (lambda: k.Processor.resample(None, None), TypeError, "out_format"),
        (lambda: k.ResampleNodeConfig(None, F32, out_chunk_samples=BIG_U64), OverflowError, "out_chunk_samples"),
        (lambda: k.IdentityNodeConfig(b"pcm"), TypeError, "kind"),
        (lambda: k.make_processor_node("gain", k.IdentityNodeConfig("pcm")), TypeError, "config"),
        (lambda: k.AudioFileReader(123, "wav"), TypeError, "path"),
        (lambda: k.AudioFileReader(wav, b"wav"), TypeError, "format"),
        (lambda: k.AudioFileReader(wav, "wav", chunk_samples=BIG_U64), OverflowError, "chunk_samples"),
        (lambda: k.AudioFileWriter(tmp_path / "o.mp3", "mp3", bitrate=BIG_U32), OverflowError, "bitrate"),
        (lambda: k.make_python_node(Passthrough(), b"pcm", "pcm"), TypeError, "input_kind"),
        (lambda: k.make_identity_node(1), TypeError, "kind"),
        (lambda: k.AsyncDynPipeline([k.make_identity_node("pcm"), 1]), TypeError, r"nodes\[1\]"),
        (lambda: k.AsyncDynPipeline("pcm"), TypeError, "nodes"),
    ]


def test_argument_conversion_errors_name_the_argument(tmp_path):
    for call, exc, arg in arg_cases(tmp_path):
        with pytest.raises(exc, match=f"argument '{arg}'"):
            call()


def test_a_wrong_element_type_takes_no_node():
    first = k.make_identity_node("pcm")
    with pytest.raises(TypeError):
        k.AsyncDynPipeline([first, None])
    k.AsyncDynPipeline([first])  # still holds its node


def test_attribute_assignment_converts_like_the_constructor():
    c = k.ResampleNodeConfig(None, F32)
    with pytest.raises(OverflowError, match="out_chunk_samples"):
        c.out_chunk_samples = BIG_U64
    with pytest.raises(TypeError, match="'gain'"):
        k.GainNodeConfig().gain = "loud"
    c.out_chunk_samples = None
    assert c.out_chunk_samples is None


def test_none_means_the_default(tmp_path):
    f = k.AudioFormat(48000, 2, "f32", planar=None, channel_layout_mask=None)
    assert f.planar is True and f.channel_layout_mask == 0
    p = k.Packet(b"\x01", time_base_num=None, time_base_den=None, flags=None)
    assert (p.time_base_num, p.time_base_den, p.flags) == (1, 48000, 0)
    assert k.WavEncoderConfig(chunk_samples=None).chunk_samples == 1024
    assert k.Mp3DecoderConfig(1024, packet_time_base_den=None).packet_time_base_den == 48000
    assert k.GainNodeConfig(gain=None).gain == 1.0
    assert k.CompressorNodeConfig(None, threshold_db=None).threshold_db == -18.0
    assert k.ResampleNodeConfig(None, F32, pad_final=None).pad_final is True
    assert k.Processor.gain(gain=None).name == "gain"
    assert k.make_python_node(Passthrough(), "pcm", "pcm", None).name == "py-node"
    assert k.make_tap_node(Passthrough(), None).input_kind == "pcm"
    # bitrate=... is the one exception: None there means "no bitrate".
    assert k.Mp3EncoderConfig(bitrate=None).bitrate is None
    assert k.Mp3EncoderConfig().bitrate == 128000

    r = k.AudioFileReader(wav_file(tmp_path), "wav", chunk_samples=None)
    assert r.next_frame(layout=None).shape == (2, 1024)
    d = k.Decoder("wav", k.WavDecoderConfig(k.AudioFormat(48000, 2, "i16", planar=False), 2))
    d.put_frame(bytes(8))
    assert d.get_frame(force=None, layout=None).shape == (2, 2)
    pipe = k.AsyncDynPipeline([k.make_identity_node("pcm")])
    pipe.push(None)
    pipe.reset(force=None)


@pytest.mark.parametrize("as_path", [str, pathlib.Path, lambda p: os.fsencode(str(p))], ids=["str", "Path", "bytes"])
def test_paths_accept_str_and_pathlike(tmp_path, as_path):
    target = tmp_path / "out.wav"
    w = k.AudioFileWriter(as_path(target), "wav", input_format=F32)
    w.write_pcm(np.zeros((2, 16), np.float32))
    w.finalize()
    # bytes given to a reader are the file's contents, to a writer a path
    read_as = as_path if as_path in (str, pathlib.Path) else (lambda p: p.read_bytes())
    assert k.AudioFileReader(read_as(target), "wav").next_frame().shape == (2, 16)


# --- exclusive receivers -------------------------------------------------------


class CallsInside:
    """An argument whose conversion runs `hook` inside the method it is
    given to (NumPy's __array__, iteration for byte frames)."""

    def __init__(self, hook, value):
        self.hook, self.value = hook, value

    def __array__(self, dtype=None, copy=None):
        self.hook()
        return np.asarray(self.value, dtype=dtype)

    def __iter__(self):
        self.hook()
        return iter(self.value)


def second_calls_elsewhere(calls):
    """Runs every call on another thread; returns what each raised."""
    out = {}

    def run():
        for name, call in calls.items():
            try:
                call()
                out[name] = None
            except Exception as e:  # noqa: BLE001 - recorded for the assertion
                out[name] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(30)
    assert not t.is_alive(), "second calls did not finish"
    return out


def public_members(cls):
    """Instance methods and properties (static methods excluded)."""
    return {n for n, v in vars(cls).items() if not n.startswith("_") and not isinstance(v, staticmethod)}


def busy_cases(monkeypatch):
    """For each class: the object, a first call that runs a hook inside one
    of its methods, and a second call of every public member."""
    dec = k.Decoder("wav", k.WavDecoderConfig(k.AudioFormat(48000, 2, "i16", planar=False), 1))
    enc = k.Encoder("wav", k.WavEncoderConfig(F32))
    proc = k.Processor.gain(F32, 0.5)
    x = np.zeros((2, 4), np.float32)

    return {
        "Decoder": (
            dec,
            lambda hook: dec.put_frame(CallsInside(hook, bytes(4))),
            {
                "put_frame": lambda: dec.put_frame(bytes(4)),
                "put_packet": lambda: dec.put_packet(k.Packet(bytes(4))),
                "reset": dec.reset,
                "get_frame": dec.get_frame,
                "get_frame_info": dec.get_frame_info,
                "pending_samples": dec.pending_samples,
                "state": dec.state,
                "output_format": dec.output_format,
                "codec": lambda: dec.codec,
                "chunk_samples": lambda: dec.chunk_samples,
            },
        ),
        "Encoder": (
            enc,
            lambda hook: enc.put_frame(CallsInside(hook, x)),
            {
                "put_frame": lambda: enc.put_frame(x),
                "reset": enc.reset,
                "get_frame": enc.get_frame,
                "get_packet": enc.get_packet,
                "pending_samples": enc.pending_samples,
                "state": enc.state,
                "codec": lambda: enc.codec,
                "chunk_samples": lambda: enc.chunk_samples,
            },
        ),
        "Processor": (
            proc,
            lambda hook: proc.put_frame(CallsInside(hook, x)),
            {
                "put_frame": lambda: proc.put_frame(x),
                "get_frame": proc.get_frame,
                "flush": proc.flush,
                "reset": proc.reset,
                "output_format": proc.output_format,
                "name": lambda: proc.name,
            },
        ),
    }


@pytest.mark.parametrize("name", ["Decoder", "Encoder", "Processor"])
def test_a_second_call_while_one_runs_is_refused(monkeypatch, name):
    obj, first_call, second = busy_cases(monkeypatch)[name]
    assert set(second) == public_members(type(obj)), "every member must be in the table"
    results = {}
    first_call(lambda: results.update(second_calls_elsewhere(second)))
    for member, err in results.items():
        assert isinstance(err, RuntimeError) and "busy" in str(err), (member, err)
    assert len(results) == len(second)
    for member, call in second.items():  # free again afterwards
        if member != "put_frame":
            call()


def test_a_node_buffer_is_read_from_several_threads_at_once():
    # NodeBuffer members run no Python code and keep the lock while they
    # copy, so readers on other threads wait for the lock, never find the
    # buffer busy.
    buf = pcm_buf(2_000_000)

    def read():
        for _ in range(5):
            buf.as_pcm()
            buf.as_pcm_with_layout("interleaved")

    assert errors_on_threads(read) == []


def test_pipeline_calls_are_refused_while_get_waits():
    seen = {}
    pipe = None
    second = {
        "push": lambda: pipe.push(pcm_buf()),
        "flush": lambda: pipe.flush(),
        "try_get": lambda: pipe.try_get(),
        "get": lambda: pipe.get(),
        "reset": lambda: pipe.reset(),
        "input_kind": lambda: pipe.input_kind,
        "output_kind": lambda: pipe.output_kind,
    }
    # close() is the one call meant for another thread: it releases the wait.
    assert set(second) | {"close"} == public_members(k.AsyncDynPipeline)

    class Node(Passthrough):
        def push(self, buf):
            # A stage thread, while the owner waits in get().
            if buf is not None and not seen:
                seen.update(second_calls_elsewhere(second))
            super().push(buf)

    pipe = k.AsyncDynPipeline([k.make_python_node(Node(), "pcm", "pcm")])
    pipe.push(pcm_buf())
    assert pipe.get().kind == "pcm"
    assert set(seen) == set(second)
    for member, err in seen.items():
        assert isinstance(err, RuntimeError) and "busy" in str(err), (member, err)


def file_writer_reentry(tmp_path):
    w = k.AudioFileWriter(tmp_path / "w.wav", "wav", input_format=F32)
    x = np.zeros((2, 4), np.float32)
    members = {"write_pcm": lambda: w.write_pcm(x), "push": lambda: w.push(pcm_buf()), "finalize": w.finalize}
    return w, lambda hook: w.write_pcm(CallsInside(hook, x)), members


def parallel_writer_reentry(tmp_path):
    # A signal handler runs on the owner thread while push waits for a
    # writer that the full pipe holds up.
    pipe = HeldPipe(tmp_path)
    pw = parallel_writer_to(pipe)
    spare = k.AudioFileWriter(tmp_path / "spare.wav", "wav", input_format=F32)
    members = {
        "bind": lambda: pw.bind(spare),
        "push": lambda: pw.push(pcm_buf()),
        "finalize": pw.finalize,
        "len": lambda: pw.len,
    }

    def first_call(hook):
        def hook_then_release():
            hook()
            pipe.release()

        assert signal_inside(lambda: pw.push(k.NodeBuffer.pcm(BIG, F32)), lambda: is_busy(pw), hook_then_release)

    return pw, first_call, members


@pytest.mark.parametrize("case", [file_writer_reentry, parallel_writer_reentry], ids=["AudioFileWriter", "ParallelAudioWriter"])
def test_thread_bound_objects_refuse_reentry_on_their_own_thread(tmp_path, case):
    obj, first_call, members = case(tmp_path)
    assert set(members) == public_members(type(obj))
    errors = {}

    def hook():
        for name, call in members.items():
            try:
                call()
                errors[name] = None
            except RuntimeError as e:
                errors[name] = str(e)

    first_call(hook)
    busy = f"{type(obj).__name__} is busy: another call on this object is still running"
    assert errors == {name: busy for name in members}
    members["push"]()  # free again afterwards


# --- moved objects -----------------------------------------------------------


def test_every_use_of_a_moved_node_buffer_names_the_move(tmp_path):
    buf = pcm_buf()
    pipe = k.AsyncDynPipeline([k.make_identity_node("pcm")])
    pipe.push(buf)
    writer = k.AudioFileWriter(tmp_path / "m.wav", "wav")
    line = k.LineAudioWriter(k.AudioFileWriter(tmp_path / "l.wav", "wav", input_format=F32))
    parallel = k.ParallelAudioWriter([])
    uses = [
        lambda: buf.kind, buf.as_pcm, buf.as_pcm_with_layout, buf.as_packet, buf.pcm_info,
        lambda: pipe.push(buf), lambda: writer.push(buf), lambda: line.push(buf), lambda: parallel.push(buf),
    ]
    for use in uses:
        with pytest.raises(RuntimeError, match=f"^{NODE_BUFFER_MOVED}$"):
            use()


def test_a_taken_dyn_node_cannot_be_given_again_but_still_answers():
    node = k.make_identity_node("packet")
    k.AsyncDynPipeline([node])
    with pytest.raises(RuntimeError, match="^DynNode 已被移动（不可再次使用）$"):
        k.AsyncDynPipeline([node])
    assert (node.name, node.input_kind, node.output_kind) == ("identity", "packet", "packet")


# --- thread-bound classes ------------------------------------------------------


def test_thread_bound_classes_refuse_other_threads(tmp_path):
    wav = wav_file(tmp_path)
    reader = k.AudioFileReader(wav, "wav")
    writer = k.AudioFileWriter(tmp_path / "w.wav", "wav", input_format=F32)
    line = k.LineAudioWriter(k.AudioFileWriter(tmp_path / "l.wav", "wav", input_format=F32))
    parallel = k.ParallelAudioWriter([k.AudioFileWriter(tmp_path / "p.wav", "wav", input_format=F32)])
    spare = k.AudioFileWriter(tmp_path / "s.wav", "wav", input_format=F32)

    def pipeline_sink(name):
        return k.AsyncPipelineAudioSink(k.AudioFileWriter(tmp_path / name, "wav", input_format=F32),
                                        [k.make_identity_node("pcm")])

    sinks = {"AsyncPipelineAudioSink": pipeline_sink("sink.wav"),
             "AsyncParallelAudioSink": k.AsyncParallelAudioSink([object()])}
    handles = {"AsyncPipelineAudioSinkHandle": pipeline_sink("handle.wav").start(),
               "AsyncParallelAudioSinkHandle": k.AsyncParallelAudioSink([pipeline_sink("fanout.wav")]).start()}
    cases = {
        "AudioFileReader": {"next_frame": reader.next_frame, "pull": reader.pull, "seek": lambda: reader.seek(0),
                            "tell": reader.tell,
                            **{p: lambda p=p: getattr(reader, p)
                               for p in ("sample_rate", "channels", "frames", "duration")}},
        "AudioFileWriter": {
            "write_pcm": lambda: writer.write_pcm(np.zeros((2, 4), np.float32)),
            "push": lambda: writer.push(pcm_buf()),
            "finalize": writer.finalize,
        },
        "LineAudioWriter": {
            "add_processor": lambda: line.add_processor(k.Processor.gain(F32)),
            "push": lambda: line.push(pcm_buf()),
            "finalize": line.finalize,
        },
        "ParallelAudioWriter": {
            "bind": lambda: parallel.bind(spare),
            "push": lambda: parallel.push(pcm_buf()),
            "finalize": parallel.finalize,
            "len": lambda: parallel.len,
        },
        **{name: {"push": lambda b=b: b.push(pcm_buf()), "finalize": b.finalize, "start": b.start, "stop": b.stop}
           for name, b in sinks.items()},
        **{name: {"push": lambda h=h: h.push(pcm_buf()), "finalize": h.finalize} for name, h in handles.items()},
    }
    for cls_name, calls in cases.items():
        assert set(calls) == public_members(getattr(k, cls_name))
        for member, err in second_calls_elsewhere(calls).items():
            assert isinstance(err, RuntimeError), (member, err)
            assert str(err) == f"{cls_name} is bound to the thread that created it and cannot be used from another thread"
    assert reader.next_frame().shape == (2, 1024)  # still usable at home
    for w in (writer, line, parallel):
        w.push(pcm_buf())
        w.finalize()
    assert parallel.len == 1
    for h in handles.values():
        h.finalize()


def test_release_on_another_thread_is_reported_not_performed(tmp_path, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    holder = [
        k.AudioFileReader(wav_file(tmp_path), "wav"),
        k.AudioFileWriter(tmp_path / "x.wav", "wav"),
        k.LineAudioWriter(k.AudioFileWriter(tmp_path / "l.wav", "wav", input_format=F32)),
        k.ParallelAudioWriter([]),
        k.AsyncParallelAudioSink([object()]),
    ]
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join(30)
    assert sorted(r.split(" ")[0] for r in reported) == [
        "AsyncParallelAudioSink", "AudioFileReader", "AudioFileWriter", "LineAudioWriter", "ParallelAudioWriter"]
    assert all("released on another thread" in r for r in reported)


# --- interruptible waits -------------------------------------------------------

SIGINT_CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import pykestrune as k

    def say(line):  # one write per line: two threads print
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()

    class Slow:
        def push(self, buf):
            if buf is not None:
                say("sleeping")
                time.sleep(5)
        def pull(self):
            return None

    pipe = k.AsyncDynPipeline([k.make_python_node(Slow(), "pcm", "pcm")])
    pipe.push(k.NodeBuffer.pcm(np.zeros((1, 4), np.float32), k.AudioFormat(48000, 1, "f32")))
    for wait in (pipe.get, pipe.reset):
        say("waiting " + wait.__name__)
        try:
            wait()
            say("returned")
        except KeyboardInterrupt:
            say("interrupted")
    assert pipe.try_get() is None  # still usable, nothing was taken out
    pipe.flush()
    say("done")
    """
)


def read_line(proc, deadline):
    line = proc.stdout.readline()
    assert time.monotonic() < deadline, "child too slow"
    return line.strip()


def test_ctrl_c_interrupts_get_and_reset_and_the_child_exits():
    proc = python_child(SIGINT_CHILD, stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        lines = [read_line(proc, deadline), read_line(proc, deadline)]
        assert sorted(lines) == ["sleeping", "waiting get"]
        for name in ("get", "reset"):
            if name == "reset":
                assert read_line(proc, deadline) == "waiting reset"
            time.sleep(0.3)  # inside the wait, lock released
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            assert read_line(proc, deadline) == "interrupted"
            assert time.monotonic() - sent < 1.0
        assert read_line(proc, deadline) == "done"
        assert proc.wait(timeout=30) == 0  # exit may wait for the node's sleep to end
    finally:
        proc.kill()
        proc.wait()


def test_an_interrupted_parallel_write_goes_on_and_loses_nothing(tmp_path):
    pipe = HeldPipe(tmp_path)
    pw = parallel_writer_to(pipe)

    class Interrupted(Exception):
        pass

    def interrupt():
        raise Interrupted

    with pytest.raises(Interrupted):
        signal_inside(lambda: pw.push(k.NodeBuffer.pcm(BIG, F32)), lambda: is_busy(pw), interrupt)
    pipe.release()
    pw.push(pcm_buf(16))  # waits for the interrupted frame, then writes its own
    pw.finalize()  # a pipe cannot be rewound: the header keeps its "unknown" sizes
    del pw  # closes the pipe
    assert pipe.received() == 58 + BIG.nbytes + 16 * 8  # the float header (with its fact chunk) and every sample


# --- native work without the interpreter lock ---------------------------------

FIFO_READER_CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import pykestrune as k

    fifo, src = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    samples = []

    def read():
        r = k.AudioFileReader(fifo, "flac")
        while (f := r.next_frame()) is not None:
            samples.append(f.shape[1])

    t = threading.Thread(target=read)
    t.start()
    with open(fifo, "wb") as w:
        w.write(data[: len(data) // 3])
        w.flush()
        # The reader drains that and blocks in native code for more; this
        # thread only gets to run again if the reader released the lock.
        time.sleep(0.5)
        w.write(data[len(data) // 3 :])
    t.join()
    print(sum(samples))
    """
)

FIFO_WRITER_CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import pykestrune as k

    fifo = sys.argv[1]
    pcm = np.zeros((2, 1 << 20), np.float32)  # 8 MiB: far more than a pipe holds

    def write():
        w = k.AudioFileWriter(fifo, "wav", input_format=k.AudioFormat(48000, 2, "f32"), wav_output_format="f32le")
        w.write_pcm(pcm)
        try:
            w.finalize()  # cannot seek back on a pipe
        except RuntimeError:
            pass

    t = threading.Thread(target=write)
    t.start()
    with open(fifo, "rb") as r:
        time.sleep(0.5)  # the writer is blocked on the full pipe by now
        total = len(r.read())
    t.join()
    print(total)
    """
)


def test_file_io_releases_the_lock_while_it_blocks(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    src = tmp_path / "src.flac"
    w = k.AudioFileWriter(src, "flac", input_format=k.AudioFormat(48000, 2, "i16", planar=False))
    w.write_pcm((np.arange(2 * 48000, dtype=np.int16) % 1000).reshape(48000, 2))
    w.finalize()
    for script, args, expected in [
        (FIFO_READER_CHILD, [fifo, src], 48000),
        (FIFO_WRITER_CHILD, [fifo], (1 << 20) * 8),
    ]:
        out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        assert int(out.stdout) >= expected


def test_codecs_and_processors_give_the_same_results_from_a_thread_pool():
    rng = np.random.default_rng(3)
    inputs = [rng.integers(-20000, 20000, size=(9000, 2), dtype=np.int16) for _ in range(4)]
    fmt = k.AudioFormat(48000, 2, "i16", planar=False)

    def encode(pcm):
        e = k.Encoder("flac", k.FlacEncoderConfig(fmt, 4096))
        e.put_frame(pcm)
        out = []
        while (p := e.get_packet(force=True)) is not None:
            out.append(bytes(p.data))
        return out

    def decode(packets):
        d = k.Decoder("flac", k.FlacDecoderConfig(1 << 16))
        for p in packets:
            d.put_frame(p)
        return d.get_frame(force=True, layout="interleaved")

    def gain(pcm):
        p = k.Processor.gain(fmt, 0.5)
        p.put_frame(pcm)
        return p.get_frame()

    sequential = [(encode(x), gain(x)) for x in inputs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        pooled = list(pool.map(lambda x: (encode(x), gain(x)), inputs))
        decoded = list(pool.map(decode, [s[0] for s in sequential]))
    for (packets, halved), (p_packets, p_halved), x, back in zip(sequential, pooled, inputs, decoded):
        assert packets == p_packets
        np.testing.assert_array_equal(halved, p_halved)
        np.testing.assert_array_equal(back, x)


def test_a_daemon_thread_in_native_work_at_exit_does_not_crash(tmp_path):
    """A daemon thread whose native call returns while the interpreter is
    finalizing must not take the lock again (CPython would end the thread
    inside a C++ destructor, which aborts the process)."""
    script = textwrap.dedent(
        """
        import subprocess, sys, threading, time
        import pykestrune as k

        fifo = sys.argv[1]
        threading.Thread(target=k.AudioFileReader, args=(fifo, "wav"), daemon=True).start()
        time.sleep(0.2)  # the thread is blocked opening the pipe, lock released

        class SlowTeardown:
            def __del__(self, sleep=time.sleep):
                sleep(1.0)  # finalization is under way meanwhile

        keep = SlowTeardown()
        # Opens the pipe's other end in 0.5 s: mid-finalization.
        subprocess.Popen(["sh", "-c", f"sleep 0.5; : > {fifo}"])
        print("exiting")
        """
    )
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    out = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "exiting", "")
