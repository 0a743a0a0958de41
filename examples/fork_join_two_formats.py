"""A fork-join node and a parallel sink in one runner.

Reads a generated stereo WAV file and sends every frame through two
branches at once: one halves it, the other passes it on unchanged; a
ReduceMean joins them (0.75 of the input). A parallel sink writes the
result as FLAC and MP3 at the same time, each writer in a pipeline sink
with a stage thread of its own. Files go to
a temporary directory (or the one given as the first argument, which is
kept).
"""
import pathlib
import time

import numpy as np

import pykestrune as pk
from out_dir import run_in_out_dir

RATE = 48000
SECONDS = 3.0


def level_db(path: pathlib.Path, fmt: "pk.FileFormat") -> float:
    """RMS of the whole file, in dB below full scale."""
    reader = pk.AudioFileReader(path, fmt)
    total, count = 0.0, 0
    while (pcm := reader.next_frame()) is not None:
        x = pcm.astype(np.float64)
        if pcm.dtype.kind in "iu":
            x /= -float(np.iinfo(pcm.dtype).min)
        total += float(np.sum(np.square(x)))
        count += x.size
    return float(10 * np.log10(total / count))


def run(out: pathlib.Path) -> None:
    planar = pk.AudioFormat(RATE, 2, "f32")
    t = np.arange(int(SECONDS * RATE)) / RATE
    tone = np.stack([0.8 * np.sin(2 * np.pi * 440 * t), 0.8 * np.sin(2 * np.pi * 550 * t)]).astype(np.float32)
    wav = out / "in.wav"
    writer = pk.AudioFileWriter(wav, "wav", input_format=planar, wav_output_format="f32le")
    writer.write_pcm(tone)
    writer.finalize()

    mix = pk.make_async_fork_join_node(
        [[pk.make_processor_node("gain", pk.GainNodeConfig(gain=0.5))],  # one list of nodes per branch
         [pk.make_identity_node("pcm")]],
        pk.ReduceMean())
    def to_file(name: str, fmt: "pk.FileFormat") -> pk.AsyncPipelineAudioSink:
        writer = pk.AudioFileWriter(out / name, fmt, input_format=planar)
        return pk.AsyncPipelineAudioSink(writer, [pk.make_identity_node("pcm")])

    both = pk.AsyncParallelAudioSink([to_file("out.flac", "flac"), to_file("out.mp3", "mp3")])
    start = time.perf_counter()
    pk.AsyncDynRunner(pk.AudioFileReader(wav, "wav"), [mix], both).run()
    elapsed = time.perf_counter() - start

    print(f"WAV -> fork-join (gain 0.5 | identity, mean) -> FLAC + MP3 in {elapsed * 1000:.0f} ms")
    files: list[tuple[pathlib.Path, "pk.FileFormat"]] = [(wav, "wav"), (out / "out.flac", "flac"),
                                                          (out / "out.mp3", "mp3")]
    for path, fmt in files:
        print(f"  {path.name:9s} {path.stat().st_size:8d} bytes  rms {level_db(path, fmt):6.2f} dBFS")
    print(f"  expected change {20 * np.log10(0.75):+.2f} dB")


if __name__ == "__main__":
    run_in_out_dir(run, "kestrune_fork_join_")
