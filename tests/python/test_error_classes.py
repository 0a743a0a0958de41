"""Errors are raised as classes by kind (exported from the module), each a
subclass of pykestrune.Error and of the built-in class the error has always
been (RuntimeError, or ValueError for invalid data), with the same messages;
they pickle, so engines can carry them between processes and retry by
class."""

import pickle

import numpy as np
import pytest

import pykestrune as pk

F32 = pk.AudioFormat(48000, 2, "f32")
KINDS = {
    "IoError": RuntimeError,
    "FormatError": RuntimeError,
    "CodecError": RuntimeError,
    "InvalidDataError": ValueError,
    "InvalidStateError": RuntimeError,
    "UnsupportedError": RuntimeError,
}


def test_the_classes_keep_the_built_in_bases():
    for name, builtin in KINDS.items():
        cls = getattr(pk, name)
        assert issubclass(cls, pk.Error) and issubclass(cls, builtin), name
        assert cls.__module__ == "pykestrune" and name not in pk.__all__
    assert issubclass(pk.Error, Exception) and "Error" not in pk.__all__


def python_node_raising():
    class Raises:
        def push(self, buf):
            raise KeyError("boom")

        def pull(self):
            raise BlockingIOError

    p = pk.AsyncDynPipeline([pk.make_python_node(Raises(), "pcm", "pcm")])
    p.push(pk.NodeBuffer.pcm(np.zeros((2, 4), np.float32), F32))
    return p.get()


def sink_node_refusing_data(tmp_path):
    # A native node of a pipeline sink refuses the data (invalid data); the
    # sink words it as its node's failure, which stays a codec failure.
    class OneBuffer(pk.AudioSource):
        def __init__(self):
            super().__init__()
            self.left = 1

        def pull(self):
            self.left -= 1
            return pk.NodeBuffer.pcm(np.zeros((2, 4), np.float32), F32) if self.left == 0 else None

    other = pk.AudioFormat(44100, 2, "f32")
    writer = pk.AudioFileWriter(str(tmp_path / "s.wav"), "wav", input_format=other)
    sink = pk.AsyncPipelineAudioSink(writer, [pk.make_processor_node("gain", pk.GainNodeConfig(other, 0.5))])
    pk.AsyncDynRunner(OneBuffer(), [pk.make_identity_node("pcm")], sink).run()


def failing_calls(tmp_path):
    junk = tmp_path / "junk.wav"
    junk.write_bytes(b"RIFX" + b"\0" * 40)
    gain = pk.Processor.gain(F32, 0.5)
    gain.put_frame(np.zeros((2, 4), np.float32))
    finalized = pk.AudioFileWriter(str(tmp_path / "f.mp3"), "mp3", input_format=F32)
    finalized.write_pcm(np.zeros((2, 2000), np.float32))
    finalized.finalize()
    return [
        # (call, class, message)
        (lambda: pk.AudioFileReader(str(tmp_path), "wav"), "IsADirectoryIoError", "^io error: Is a directory: "),
        (lambda: pk.AudioFileReader(str(junk), "wav"), "FormatError", "^format error: not RIFF$"),
        (lambda: gain.put_frame(np.zeros((2, 4), np.float32)), "CodecError", r"^codec again \(EAGAIN\)$"),
        (finalized.finalize, "InvalidStateError", "^codec error: invalid state: already flushed$"),
        (lambda: pk.make_processor_node("gain", pk.GainNodeConfig(gain=float("nan"))), "InvalidDataError",
         "^gain must be finite$"),
        (lambda: pk.ReduceXor()([pk.NodeBuffer.packet(pk.Packet(b"1")), pk.NodeBuffer.packet(pk.Packet(b"12"))]),
         "InvalidDataError", "^xor reduce requires same packet length$"),
        (python_node_raising, "CodecError", "KeyError: 'boom'"),
        (lambda: sink_node_refusing_data(tmp_path), "CodecError",
         "^node gain push error: invalid data: .*input AudioFormat mismatch$"),
    ]


def test_errors_are_raised_by_kind_with_their_messages(tmp_path):
    for call, name, message in failing_calls(tmp_path):
        with pytest.raises(getattr(pk, name), match=message) as info:
            call()
        assert type(info.value) is getattr(pk, name)
        again = pickle.loads(pickle.dumps(info.value))
        assert type(again) is type(info.value) and str(again) == str(info.value)
