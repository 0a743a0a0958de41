"""Errors that started in Python code keep it: the exception a callback
raised (node, tap sink, reducer, source, sink) is the `__cause__` of the
exception the library raises, whose type and message stay the library's;
Ctrl-C in a source is still KeyboardInterrupt; error prefixes appear once."""

import numpy as np
import pytest

import pykestrune as k

FMT = k.AudioFormat(48000, 2, "f32")


def pcm(n=64):
    return k.NodeBuffer.pcm(np.zeros((2, n), np.float32), FMT)


def pkt(i):
    return k.NodeBuffer.packet(k.Packet([i], pts=i))


class Node:
    """A pass-through Python node that raises `exc` from the method `where`."""

    def __init__(self, exc, where):
        self.exc, self.where, self.q = exc, where, []

    def _maybe(self, name):
        if name == self.where:
            raise self.exc

    def push(self, buf):
        self._maybe("push")
        if buf is not None:
            self.q.append(buf)

    def pull(self):
        self._maybe("pull")
        return self.q.pop(0) if self.q else None

    def reset(self):
        self._maybe("reset")
        self.q.clear()


class Sink(k.AudioSink):
    def __init__(self, exc, where="push"):
        super().__init__()
        self.exc, self.where = exc, where

    def push(self, buf):
        if self.where == "push":
            raise self.exc

    def finalize(self):
        if self.where == "finalize":
            raise self.exc


class Source(k.AudioSource):
    def __init__(self, n=3, exc=None):
        super().__init__()
        self.n, self.exc = n, exc

    def pull(self):
        if self.exc is not None:
            raise self.exc
        self.n -= 1
        return pkt(self.n) if self.n >= 0 else None


def raised_by(call):
    with pytest.raises(BaseException) as e:
        call()
    return e.value


def pipeline_get(nodes, buf, then=lambda p: p.get()):
    p = k.AsyncDynPipeline(nodes)
    p.push(buf)
    return raised_by(lambda: then(p))


def run(source, nodes, sink):
    return raised_by(k.AsyncDynRunner(source, nodes, sink).run)


def handle_until_refused(h):
    def go():
        for _ in range(1000):
            h.push(pcm())
        h.finalize()
    return raised_by(go)


def fork_join(exc):
    def reduce(items):
        raise exc
    node = k.make_async_fork_join_node([[k.make_identity_node("pcm")], [k.make_identity_node("pcm")]], reduce)

    def flush_then_get(p):
        p.flush()
        return p.get()
    return pipeline_get([node], pcm(), flush_then_get)


def pipeline_sink_with(node, tmp_path):
    writer = k.AudioFileWriter(tmp_path / "out.wav", "wav", input_format=FMT)
    return handle_until_refused(k.AsyncPipelineAudioSink(writer, [node]).start())


CASES = {
    "node push": lambda exc, _: pipeline_get([k.make_python_node(Node(exc, "push"), "packet", "packet")], pkt(0)),
    "node pull": lambda exc, _: pipeline_get([k.make_python_node(Node(exc, "pull"), "packet", "packet")], pkt(0)),
    "node reset": lambda exc, _: pipeline_get([k.make_python_node(Node(exc, "reset"), "packet", "packet")], pkt(0),
                                              lambda p: p.reset()),
    "tap sink push": lambda exc, _: pipeline_get([k.make_tap_node(Sink(exc), kind="packet")], pkt(0)),
    "reducer": lambda exc, _: fork_join(exc),
    "runner source": lambda exc, _: run(Source(exc=exc), [k.make_identity_node("packet")], Sink(None)),
    "runner sink push": lambda exc, _: run(Source(), [k.make_identity_node("packet")], Sink(exc)),
    "runner sink finalize": lambda exc, _: run(Source(), [k.make_identity_node("packet")], Sink(exc, "finalize")),
    "parallel sink child": lambda exc, _: handle_until_refused(k.AsyncParallelAudioSink([Sink(exc)]).start()),
    "pipeline sink node": lambda exc, tmp: pipeline_sink_with(k.make_python_node(Node(exc, "push"), "pcm", "pcm"), tmp),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", CASES)
def test_the_callbacks_exception_is_the_cause(case, tmp_path):
    exc = LookupError(f"boom in {case}")
    err = CASES[case](exc, tmp_path)
    assert type(err) is k.CodecError and isinstance(err, RuntimeError)
    assert f"LookupError: boom in {case}" in str(err)  # the message as before
    assert err.__cause__ is exc
    assert exc.__traceback__ is not None  # raised where the callback ran, traceback kept


@pytest.mark.timeout(60)
def test_errors_of_the_library_itself_have_no_cause():
    class NotABuffer:
        def push(self, buf):
            pass

        def pull(self):
            return 3

    err = pipeline_get([k.make_python_node(NotABuffer(), "packet", "packet")], pkt(0))
    assert type(err) is k.InvalidDataError and isinstance(err, ValueError) and err.__cause__ is None


@pytest.mark.timeout(60)
def test_keyboard_interrupt_in_a_source_ends_the_run_as_itself_in_a_node_as_a_failure():
    interrupt = KeyboardInterrupt()
    assert run(Source(exc=interrupt), [k.make_identity_node("packet")], Sink(None)) is interrupt
    # A node's exception is the node's failure, whatever its type (as before).
    interrupt = KeyboardInterrupt("in a node")
    err = run(Source(), [k.make_python_node(Node(interrupt, "push"), "packet", "packet")], Sink(None))
    assert type(err) is k.CodecError and str(err) == "KeyboardInterrupt: in a node"
    assert err.__cause__ is interrupt


@pytest.mark.timeout(60)
def test_a_full_disk_reads_io_error_once():
    writer = k.AudioFileWriter("/dev/full", "wav", input_format=FMT, wav_output_format="f32le")
    err = handle_until_refused(k.AsyncPipelineAudioSink(writer, [k.make_identity_node("pcm")]).start(handle_capacity=1))
    assert str(err) == "io error: No space left on device: '/dev/full'"
