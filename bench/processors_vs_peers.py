"""Processors against the fastest peer for each job, side by side in one run:
gain through `Processor` against a NumPy multiply, the compressor against
pedalboard's, and the resampler (48 -> 44.1 kHz, in 1024- and 4096-sample
frames, default and high quality) against soxr's HQ setting. The
resamplers' SNR is measured on tones across the passband against the exact
tones at the output rate: each tone's amplitude and phase are fitted (the
passband's gain and delay are not noise), and the power left over, away from
both ends, is the noise. Peers missing from the environment (the `bench`
extra, scripts/setup.sh) are left out with a note.

Usage: .venv/bin/python bench/processors_vs_peers.py [--seconds 600] [--repeat 5]
"""
import argparse
import sys
import time

import numpy as np

import pykestrune as pk
from _common import load_average, swinging_tone

RATE = 48000
OUT_RATE = 44100


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        print(f"{name} not installed (the bench extra, scripts/setup.sh): left out", file=sys.stderr)
        return None


def best_of(repeat, fn):
    best, result = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, result


def through(proc, data, frame):
    out = []
    for i in range(0, data.shape[1], frame):
        proc.put_frame(data[:, i:i + frame])
        while (o := proc.get_frame()) is not None:
            out.append(o)
    proc.flush()
    while (o := proc.get_frame()) is not None:
        out.append(o)
    if len(out) == 1:
        return out[0]  # NumPy's own result is one array too: no extra copy
    return np.concatenate(out, axis=1) if out else np.zeros((data.shape[0], 0), np.float32)


TONES = (997.0, 6001.0, 15013.0, 19997.0)


def tone_mix(seconds, rate):
    """Mono float32: tones across the passband of a 48 -> 44.1 kHz resampler."""
    t = np.arange(int(seconds * rate)) / rate
    return sum(0.2 * np.sin(2 * np.pi * f * t + i) for i, f in enumerate(TONES)).astype(np.float32)


def snr_db(got, rate):
    """Output power against the residual of a least-squares fit of the exact
    tones (sine and cosine of each frequency) at `rate`, without the first and
    last tenth."""
    y = got.astype(np.float64)
    body = slice(y.size // 10, y.size - y.size // 10)
    t = np.arange(y.size)[body] / rate
    basis = np.column_stack([g(2 * np.pi * f * t) for f in TONES for g in (np.sin, np.cos)])
    fit = basis @ np.linalg.lstsq(basis, y[body], rcond=None)[0]
    return 10 * np.log10(np.sum(fit ** 2) / np.sum((y[body] - fit) ** 2))


def row(job, ours, peer_name, peer):
    ratio = f"{ours / peer:6.2f}x" if peer else "     -"
    peer_txt = f"{peer:9.3f}" if peer else f"{'-':>9s}"
    print(f"{job:34s} {ours:9.3f} {peer_name:>12s} {peer_txt} {ratio}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=600.0)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    data = swinging_tone(args.seconds, RATE)
    fmt = pk.AudioFormat(RATE, 2, "f32")
    print(f"{args.seconds:g} s stereo float32 at {RATE} Hz, best of {args.repeat}; {load_average()}")
    print(f"{'job':34s} {'ours [s]':>9s} {'peer':>12s} {'peer [s]':>9s} {'ratio':>7s}")

    # Gain 0.5 over the whole array in one call, as NumPy does it.
    t_ours, _ = best_of(args.repeat, lambda: through(pk.Processor.gain(fmt, 0.5), data, data.shape[1]))
    t_np, _ = best_of(args.repeat, lambda: data * np.float32(0.5))
    row("gain 0.5, one call", t_ours, "NumPy", t_np)

    params = dict(threshold_db=-18.0, knee_width_db=0.0, ratio=4.0, expansion_ratio=1.0,
                  expansion_threshold_db=-60.0, attack_time=0.01, release_time=0.1, master_gain_db=0.0)
    t_ours, _ = best_of(args.repeat, lambda: through(pk.Processor.compressor(fmt, float(RATE), **params), data, 4096))
    pedalboard = optional("pedalboard")
    t_pb = None
    if pedalboard:
        comp = pedalboard.Compressor(threshold_db=-18.0, ratio=4.0, attack_ms=10.0, release_ms=100.0)
        t_pb, _ = best_of(args.repeat, lambda: comp.process(data, RATE, reset=True))
    row("compressor, 4096-sample frames", t_ours, "pedalboard", t_pb)

    out_fmt = pk.AudioFormat(OUT_RATE, 2, "f32")
    soxr = optional("soxr")
    t_sx = None
    if soxr:
        t_sx, _ = best_of(args.repeat, lambda: soxr.resample(data.T, RATE, OUT_RATE, quality="HQ"))
    for quality in ("default", "high"):
        for frame in (1024, 4096):
            t_ours, _ = best_of(args.repeat, lambda: through(pk.Processor.resample(fmt, out_fmt, quality=quality),
                                                             data, frame))
            row(f"resample 48->44.1k {quality}, {frame}", t_ours, "soxr HQ", t_sx)

    tones = tone_mix(10.0, RATE)
    mono_in, mono_out = pk.AudioFormat(RATE, 1, "f32"), pk.AudioFormat(OUT_RATE, 1, "f32")
    snrs = [f"{q} {snr_db(through(pk.Processor.resample(mono_in, mono_out, quality=q), tones[None, :], 4096)[0], OUT_RATE):.1f} dB"
            for q in ("default", "high")]
    if soxr:
        snrs += [f"soxr {q} {snr_db(soxr.resample(tones, RATE, OUT_RATE, quality=q), OUT_RATE):.1f} dB" for q in ("HQ", "VHQ")]
    print("  SNR, tones " + "/".join(f"{f:g}" for f in TONES) + " Hz against the exact tones: " + ", ".join(snrs))
    print(load_average())


if __name__ == "__main__":
    main()
