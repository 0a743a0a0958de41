"""Everyday use of the library, written as a user would: the type checkers
must accept it as it stands (tests/python/test_stub.py), and reject it once
a wrong option string is planted."""
import pathlib

import numpy as np
import numpy.typing as npt

import pykestrune as pk


def tone(rate: int, seconds: float) -> npt.NDArray[np.float32]:
    t = np.arange(int(rate * seconds)) / rate
    return np.stack([np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 660 * t)]).astype(np.float32)


def main(out: pathlib.Path) -> float:
    fmt = pk.AudioFormat(48000, 2, "f32")
    with pk.AudioFileWriter(out / "a.wav", "wav", input_format=fmt, wav_output_format="f32le") as w:
        w.write_pcm(tone(48000, 0.5))

    peak = 0.0
    with pk.AudioFileReader(out / "a.wav", "wav", chunk_samples=4096) as r:
        while (block := r.next_frame(layout="interleaved")) is not None:
            peak = max(peak, float(np.abs(block).max()))

    gain = pk.Processor.gain(fmt, 0.5)
    gain.put_frame(tone(48000, 0.1))
    out_pcm = gain.get_frame(layout="planar")
    assert out_pcm is not None

    pipe = pk.AsyncDynPipeline([pk.make_processor_node("gain", pk.GainNodeConfig(gain=0.5)),
                                pk.make_identity_node("pcm")])
    pipe.push(pk.NodeBuffer.pcm(tone(48000, 0.1), fmt))
    pipe.flush()
    while (buf := pipe.get()) is not None:
        assert buf.kind == "pcm"

    sink = pk.AsyncPipelineAudioSink(pk.AudioFileWriter(out / "b.mp3", "mp3", input_format=fmt, bitrate=128000),
                                     [pk.make_identity_node("pcm")])
    both = pk.AsyncParallelAudioSink([sink])
    pk.AsyncDynRunner(pk.AudioFileReader(out / "a.wav", "wav"), [pk.make_identity_node("pcm")], both).run()

    with pk.AsyncPipelineAudioSink(pk.AudioFileWriter(out / "c.flac", "flac", input_format=fmt,
                                                      compression_level=5), []) as handle:
        handle.push(pk.NodeBuffer.pcm(tone(48000, 0.1), fmt))

    line = pk.LineAudioWriter(pk.AudioFileWriter(out / "d.wav", "wav", input_format=fmt), [pk.Processor.identity()])
    line.push(pk.NodeBuffer.pcm(tone(48000, 0.1), fmt))
    line.finalize()

    pcm, rate = pk.read(out / "a.wav", dtype=np.int16, layout="interleaved")
    first: np.int16 = pcm[0, 0]
    floats, _ = pk.read(out / "a.wav", start=100, frames=1000)
    level: np.float32 = floats.max()
    pk.write(out / "e.wav", pcm, rate, subtype="f32")
    about = pk.info(out / "e.wav")
    return peak + float(first) + float(level) + (about.duration or 0.0)
