"""File reading and writing speed against FFmpeg's own tool and the peers.

Reads a 10-minute stereo file in each format into NumPy arrays through
AudioFileReader, beside `ffmpeg -threads 1 -i FILE -f null -` and PyAV
decoding to NumPy on the same file; then writes each format from NumPy
through AudioFileWriter (and a float array through write() into 16-bit
FLAC), beside the ffmpeg command that encodes the same input, PyAV
encoding the same NumPy array, and soundfile and pedalboard where they
write the format. Prints the times and the ratios of this one run, each
write against the fastest peer.

Usage: .venv/bin/python bench/files_bench.py [--seconds 600] [--repeat 3]
       [--write-repeat 1] [--formats opus ...] [--writes-only]
The peers (PyAV, soundfile, pedalboard) come from the project's `bench`
extra, which scripts/setup.sh installs; a missing one's column is left out.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import pykestrune as pk
from _common import best_of, load_average, optional

RATE = 48000


def make_signal(seconds):
    n = seconds * RATE
    t = np.arange(n, dtype=np.float64) / RATE
    rng = np.random.default_rng(1)
    left = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(n)
    right = 0.3 * np.sin(2 * np.pi * 554.37 * t * (1 + 0.001 * np.sin(t))) + 0.05 * rng.standard_normal(n)
    return np.stack([left, right]).astype(np.float32)


# The reads: name, file name, reader format, ffmpeg arguments making it
# from the float WAV source.
FORMATS = [
    ("mp3", "src.mp3", "mp3", ["-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"]),
    ("aac", "src.aac", "aac_adts", ["-c:a", "aac", "-b:a", "128k", "-f", "adts"]),
    ("flac", "src.flac", "flac", ["-c:a", "flac", "-compression_level", "5"]),
    ("opus", "src.opus", "opus_ogg", ["-c:a", "libopus", "-b:a", "96k"]),
]

# The writes: name, file name, ffmpeg encode arguments (from the float WAV
# source), our writer format, its input, its options; PyAV's side
# (container, codec, PyAV sample format of the input, stream options);
# soundfile's subtype (None: it does not write the format); whether
# pedalboard writes it (16 bits).
WRITES = [
    ("wav f32>i16", "w.wav", ["-c:a", "pcm_s16le"], "wav", "f32", {"wav_output_format": "pcm16le"},
     ("wav", "pcm_s16le", "flt", {}), "PCM_16", True),
    ("mp3", "w.mp3", ["-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"], "mp3", "f32p", {"bitrate": 128000},
     ("mp3", "libmp3lame", "fltp", {"bit_rate": 128000}), None, False),
    ("aac", "w.aac", ["-c:a", "aac", "-b:a", "128k", "-f", "adts"], "aac_adts", "f32p", {"bitrate": 128000},
     ("adts", "aac", "fltp", {"bit_rate": 128000}), None, False),
    ("flac", "w.flac", ["-c:a", "flac", "-compression_level", "5"], "flac", "i16", {"compression_level": 5},
     ("flac", "flac", "s16", {"options": {"compression_level": "5"}}), "PCM_16", True),
    # A float array into 16-bit FLAC in one call (write(), subtype i16).
    ("flac f32>i16", "wf.flac", ["-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s16"], "flac", "f32",
     {"compression_level": 5}, ("flac", "flac", "flt", {"options": {"compression_level": "5"}}), "PCM_16", True),
    ("opus", "w.opus", ["-c:a", "libopus", "-b:a", "96k"], "opus_ogg", "f32", {"bitrate": 96000},
     ("ogg", "libopus", "flt", {"bit_rate": 96000}), None, False),
]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", *args], check=True)


def read_ours(path, fmt, chunk):
    r = pk.AudioFileReader(str(path), fmt, chunk_samples=chunk)
    frames = []
    while (f := r.next_frame()) is not None:
        frames.append(f)
    return sum(f.shape[1] for f in frames)


def read_pyav(av, path):
    frames = []
    with av.open(str(path)) as c:
        stream = c.streams.audio[0]
        stream.thread_type = "NONE"
        stream.thread_count = 1
        for frame in c.decode(stream):
            frames.append(frame.to_ndarray())
    return sum(f.shape[-1] for f in frames)


def writer_input(signal, kind):
    if kind == "f32p":
        return pk.AudioFormat(RATE, 2, "f32"), signal
    if kind == "f32":
        return pk.AudioFormat(RATE, 2, "f32", planar=False), np.ascontiguousarray(signal.T)
    return pk.AudioFormat(RATE, 2, "i16", planar=False), np.ascontiguousarray((signal.T * 32767).astype(np.int16))


def write_ours(path, fmt, af, pcm, opts, chunk=48000):
    if fmt == "flac" and af.sample_type == "f32":  # the whole float array in one call, stored as 16 bits
        pk.write(path, pcm, RATE, format=fmt, layout="planar" if af.planar else "interleaved", subtype="i16", **opts)
        return
    w = pk.AudioFileWriter(str(path), fmt, input_format=af, **opts)
    n = pcm.shape[1] if af.planar else pcm.shape[0]
    for i in range(0, n, chunk):
        w.write_pcm(pcm[:, i:i + chunk] if af.planar else pcm[i:i + chunk])
    w.finalize()


def write_pyav(av, path, pyav_side, pcm, chunk=48000):
    container, codec, sample_format, opts = pyav_side
    planar = sample_format.endswith("p")
    n = pcm.shape[1] if planar else pcm.shape[0]
    with av.open(str(path), "w", format=container) as c:
        stream = c.add_stream(codec, rate=RATE, layout="stereo")
        stream.thread_type = "NONE"
        stream.thread_count = 1
        for key, value in opts.items():
            setattr(stream, key, value)
        for i in range(0, n, chunk):
            part = pcm[:, i:i + chunk] if planar else pcm[i:i + chunk].reshape(1, -1)
            frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(part), format=sample_format, layout="stereo")
            frame.sample_rate = RATE
            frame.pts = i
            c.mux(stream.encode(frame))
        c.mux(stream.encode(None))


def write_pedalboard(pedalboard, path, planar_pcm):
    """The whole array in one call, 16 bits (FLAC at compression level 5)."""
    extra = {"quality": 5} if str(path).endswith(".flac") else {}
    with pedalboard.io.AudioFile(str(path), "w", RATE, planar_pcm.shape[0], bit_depth=16, **extra) as f:
        f.write(planar_pcm)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--repeat", type=int, default=3, help="best of N for reads (writes run once)")
    # FFmpeg's WAV demuxer (so ffmpeg and PyAV) works in 4096-sample packets;
    # the reader's default chunk is 1024. Both are measured.
    ap.add_argument("--wav-chunks", type=int, nargs="+", default=[1024, 4096], help="chunk_samples for WAV")
    ap.add_argument("--write-repeat", type=int, default=1, help="best of N for writes")
    ap.add_argument("--formats", nargs="+", choices=["wav"] + [f[0] for f in FORMATS],
                    help="time these formats only (wav: its write; flac: both FLAC writes)")
    ap.add_argument("--writes-only", action="store_true", help="leave the reads out")
    args = ap.parse_args()
    formats = [f for f in FORMATS if not args.formats or f[0] in args.formats]
    writes = [w for w in WRITES if not args.formats or w[0].split()[0] in args.formats]
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg not found")
    av, sf, pb = optional("av"), optional("soundfile"), optional("pedalboard")

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kestrune_bench_"))
    try:
        signal = make_signal(args.seconds)
        src = tmp / "src.wav"
        write_ours(src, "wav", pk.AudioFormat(RATE, 2, "f32"), signal, {})  # 16 bits
        src_float = tmp / "src_f32.wav"  # what ffmpeg starts from where we are given floats
        write_ours(src_float, "wav", pk.AudioFormat(RATE, 2, "f32"), signal, {"wav_output_format": "f32le"})
        for name, fname, _, enc in formats:
            ffmpeg("-i", str(src), *enc, "-y", str(tmp / fname))
        print(f"{args.seconds} s stereo {RATE} Hz; reads best of {args.repeat}, writes best of {args.write_repeat}; "
              f"ffmpeg single-threaded; PyAV {av.__version__ if av else 'missing'}; {load_average()}\n")

        print("read to NumPy   ours [s]  ffmpeg [s]  PyAV [s]  ours/ffmpeg  ours/PyAV")
        rows = [] if args.writes_only or args.formats else [(f"wav/{c}", "src.wav", "wav", c) for c in args.wav_chunks]
        rows += [] if args.writes_only else [(name, fname, fmt, 1024) for name, fname, fmt, *_ in formats]
        for name, fname, fmt, chunk in rows:
            path = tmp / fname
            t_ours = best_of(args.repeat, lambda: read_ours(path, fmt, chunk))
            t_ff = best_of(args.repeat, lambda: ffmpeg("-threads", "1", "-i", str(path), "-f", "null", "-"))
            if av:
                t_av = best_of(args.repeat, lambda: read_pyav(av, path))
                pyav = f"{t_av:9.3f} {t_ours / t_ff:12.2f}x {t_ours / t_av:9.2f}x"
            else:
                pyav = f"{'-':>9s} {t_ours / t_ff:12.2f}x {'-':>9s}"
            print(f"{name:14s} {t_ours:9.3f} {t_ff:11.3f} {pyav}")
            if name == "mp3":
                # Our MP3 reader decodes with FFmpeg's decoder named "mp3" (the
                # fixed-point one); ffmpeg and PyAV pick the float decoder by
                # default. The same decoder on both sides, for comparison:
                t_same = best_of(args.repeat, lambda: ffmpeg("-threads", "1", "-c:a", "mp3", "-i", str(path),
                                                             "-f", "null", "-"))
                print(f"  ffmpeg -c:a mp3 {'':>5s} {t_same:11.3f} {'':>9s} {t_ours / t_same:12.2f}x")

        print("\nwrite           ours [s]  ffmpeg [s]  PyAV [s]  soundfile [s]  pedalboard [s]  ours/best peer")
        reps = args.write_repeat
        for name, fname, enc, wfmt, kind, opts, pyav_side, sf_subtype, pb_writes in writes:
            af, pcm = writer_input(signal, kind)
            start = src_float if kind.startswith("f32") else src
            peers = {"ffmpeg": best_of(reps, lambda: ffmpeg("-threads", "1", "-i", str(start), *enc, "-y",
                                                             str(tmp / ("ff_" + fname))))}
            if av:
                peers["PyAV"] = best_of(reps, lambda: write_pyav(av, tmp / ("av_" + fname), pyav_side, pcm))
            if sf and sf_subtype:
                interleaved = pcm if not af.planar else np.ascontiguousarray(pcm.T)
                peers["soundfile"] = best_of(reps, lambda: sf.write(str(tmp / ("sf_" + fname)), interleaved, RATE,
                                                                    subtype=sf_subtype))
            if pb and pb_writes:
                planar = pcm if af.planar else np.ascontiguousarray(pcm.T)
                if planar.dtype == np.int16:
                    planar = planar.astype(np.float32) / 32768
                peers["pedalboard"] = best_of(reps, lambda: write_pedalboard(pb, tmp / ("pb_" + fname), planar))
            t_ours = best_of(reps, lambda: write_ours(tmp / ("ours_" + fname), wfmt, af, pcm, opts))
            cols = "".join(f"{peers[p]:{w}.3f}" if p in peers else f"{'-':>{w}s}"
                           for p, w in (("ffmpeg", 11), ("PyAV", 10), ("soundfile", 15), ("pedalboard", 16)))
            best = min(peers, key=peers.get)
            print(f"{name:14s} {t_ours:9.3f}{cols} {t_ours / peers[best]:9.2f}x {best}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
