"""The road of one request, on a generated signal.

Writes a few seconds of a stereo 48 kHz test tone as a WAV file, then runs
an AsyncDynRunner that reads it with an AudioFileReader, halves it with a
gain node on a stage thread and hands it to a pipeline sink (an identity
node and an MP3 writer). Reads the MP3 back and
prints both files' durations, levels and sizes and the run's real-time
factor. Files go to a temporary directory (or the one given as the first
argument, which is kept).
"""
import pathlib
import time
from typing import Any

import numpy as np
import numpy.typing as npt

import pykestrune as pk
from out_dir import run_in_out_dir

Pcm = npt.NDArray[Any]

RATE = 48000
SECONDS = 5.0
GAIN = 0.5


def tone(seconds: float = SECONDS, rate: int = RATE) -> Pcm:
    t = np.arange(int(seconds * rate)) / rate
    left = 0.8 * np.sin(2 * np.pi * 440 * t)
    right = 0.6 * np.sin(2 * np.pi * 660 * t)
    return np.stack([left, right]).astype(np.float32)


def read(path: pathlib.Path, fmt: "pk.FileFormat") -> tuple[Pcm, pk.AudioFormat]:
    """All frames of a file as one planar float array, with the file's format."""
    reader = pk.AudioFileReader(path, fmt)
    frames: list[Pcm] = []
    info: pk.AudioFormat | None = None
    while (buf := reader.pull()) is not None:
        pcm_info, pcm = buf.pcm_info(), buf.as_pcm()
        assert pcm_info is not None and pcm is not None  # the reader gives PCM
        info = info or pcm_info[0]
        frames.append(pcm)
    assert info is not None, f"{path} holds no audio"
    pcm = np.concatenate(frames, axis=1).astype(np.float64)
    if info.sample_type != "f32":
        pcm /= -float(np.iinfo(frames[0].dtype).min)
    return pcm, info


def level_db(pcm: Pcm) -> str:
    rms = np.sqrt(np.mean(np.square(pcm), axis=1))
    return "/".join(f"{20 * np.log10(r):6.2f}" for r in rms)


def report(label: str, path: pathlib.Path, pcm: Pcm, info: pk.AudioFormat) -> None:
    print(f"  {label:6s} {path.name:8s} {path.stat().st_size:9d} bytes  {pcm.shape[1] / info.sample_rate:6.3f} s  "
          f"{info.sample_rate} Hz x {info.channels} ch {info.sample_type}  rms L/R dBFS {level_db(pcm)}")


def run(out: pathlib.Path) -> None:
    wav, mp3 = out / "in.wav", out / "out.mp3"
    planar = pk.AudioFormat(RATE, 2, "f32")
    writer = pk.AudioFileWriter(wav, "wav", input_format=planar, wav_output_format="f32le")
    writer.write_pcm(tone())
    writer.finalize()

    # Source -> [gain 0.5] -> pipeline sink [identity] -> MP3 writer: the
    # reader gives 32-bit float planar frames, which is what the MP3 writer
    # is told to expect. The sink runs its node and the writer on a stage
    # thread of its own.
    runner = pk.AsyncDynRunner(
        pk.AudioFileReader(wav, "wav"),
        [pk.make_processor_node("gain", pk.GainNodeConfig(gain=GAIN))],
        pk.AsyncPipelineAudioSink(pk.AudioFileWriter(mp3, "mp3", input_format=planar),
                                  [pk.make_processor_node("identity", pk.IdentityNodeConfig("pcm"))]),
    )
    start = time.perf_counter()
    runner.run()
    elapsed = time.perf_counter() - start

    print(f"WAV -> gain {GAIN} -> MP3 through AsyncDynRunner:")
    pcm_in, info_in = read(wav, "wav")
    pcm_out, info_out = read(mp3, "mp3")
    report("input", wav, pcm_in, info_in)
    report("output", mp3, pcm_out, info_out)
    print(f"  level change {20 * np.log10(GAIN):+.2f} dB expected; "
          f"run {elapsed * 1000:.1f} ms, real-time factor {elapsed / SECONDS:.4f} "
          f"({SECONDS / elapsed:.0f}x faster than real time)")


if __name__ == "__main__":
    run_in_out_dir(run, "kestrune_demo_")
