"""Mutation fuzzing of the file readers and the decoders.

Run as a program (the test suite and `make fuzz` both do): it writes a small
valid file per format and a valid packet stream per decoder with the library
itself, then runs seeded mutants of them, each in a forked child process, and
prints one JSON summary on stdout. A child that dies (signal or non-zero
exit), runs past the time limit, or writes anything to its stdout or stderr
is counted against the library; so is an exception other than the
RuntimeError/ValueError the library raises for bad input, and an error text
that does not name its cause (a bare operating-system or FFmpeg text, or a
C++ library text).

Forking from this single-threaded driver keeps the per-mutant cost at a few
milliseconds, so hundreds of mutants per target fit in seconds.
"""
import argparse
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import struct
import sys
import tempfile
import time
import warnings

import numpy as np

import pykestrune as pk

READERS = ["wav", "mp3", "aac", "flac", "opus"]
DECODERS = ["wav", "mp3", "aac", "flac", "opus"]

# Texts that do not say what went wrong or where: FFmpeg's errno texts on
# their own, and messages of the C++ library.
BARE_TEXTS = re.compile(
    r"^(Operation not permitted|Invalid argument|Invalid data found when processing input|Input/output error|"
    r"Error number -?\d+ occurred|End of file|Resource temporarily unavailable|end of stream \(EOF\)|"
    r"again \(EAGAIN\): need to drive codec state machine|"
    r"codec again \(EAGAIN\)|codec eof \(EOF\))$"
    r"|vector::|basic_string|std::|bad_alloc|_M_|unordered_map|out_of_range|length_error")

CATEGORY = re.compile(r"^\w+: ((io|codec|format) error: )?")


def without_category(message):
    """The text after the exception type and the file error's category."""
    return CATEGORY.sub("", message, count=1)


INTERESTING_BYTES = [0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF]
INTERESTING_WORDS = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000, 44, 4096]


# ----------------------------------------------------------------- seeds

def _pcm(rate, channels, n, planar=True, dtype=np.float32, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    x = np.stack([0.4 * np.sin(2 * np.pi * (330 + 110 * c) * t) for c in range(channels)])
    x = x + 0.05 * rng.standard_normal(x.shape)
    if dtype == np.int16:
        x = np.round(x * 32767).astype(np.int16)
    else:
        x = x.astype(dtype)
    return x if planar else np.ascontiguousarray(x.T)


def _write(path, fmt, af, pcm, **opts):
    w = pk.AudioFileWriter(path, fmt, input_format=af, **opts)
    w.write_pcm(pcm)
    w.finalize()
    with open(path, "rb") as f:
        return f.read()


def _id3v2(payload_len):
    size = bytes([(payload_len >> s) & 0x7F for s in (21, 14, 7, 0)])
    return b"ID3\x03\x00\x00" + size + b"\x00" * payload_len


def reader_seeds(tmp):
    """A few small valid files per reader format."""
    p = os.path.join(tmp, "seed")
    seeds = {}
    n = 12000
    seeds["wav"] = [
        _write(p + "a.wav", "wav", pk.AudioFormat(48000, 2, "f32"), _pcm(48000, 2, n)),
        _write(p + "b.wav", "wav", pk.AudioFormat(22050, 1, "f32"), _pcm(22050, 1, n // 2),
               wav_output_format="f32le"),
    ]
    # A LIST chunk of odd size before the data chunk.
    w = seeds["wav"][0]
    seeds["wav"].append(w[:36] + b"LIST" + struct.pack("<I", 5) + b"abcde\x00" + w[36:])
    mp3 = _write(p + ".mp3", "mp3", pk.AudioFormat(44100, 2, "f32"), _pcm(44100, 2, n))
    seeds["mp3"] = [mp3, _id3v2(40) + mp3,
                    _write(p + "m.mp3", "mp3", pk.AudioFormat(32000, 1, "f32"), _pcm(32000, 1, n // 2),
                           bitrate=48000)]
    seeds["aac"] = [_write(p + ".aac", "aac", pk.AudioFormat(48000, 2, "f32"), _pcm(48000, 2, n)),
                    _write(p + "m.aac", "aac", pk.AudioFormat(16000, 1, "f32"), _pcm(16000, 1, n // 3))]
    seeds["flac"] = [_write(p + ".flac", "flac", pk.AudioFormat(44100, 2, "i16", planar=False),
                            _pcm(44100, 2, n, planar=False, dtype=np.int16)),
                     _write(p + "m.flac", "flac", pk.AudioFormat(8000, 1, "i16", planar=False),
                            _pcm(8000, 1, 3000, planar=False, dtype=np.int16), compression_level=0)]
    seeds["opus"] = [_write(p + ".opus", "opus", pk.AudioFormat(48000, 2, "f32", planar=False),
                            _pcm(48000, 2, n, planar=False)),
                     _write(p + "m.opus", "opus", pk.AudioFormat(48000, 1, "i16", planar=False),
                            _pcm(48000, 1, n // 2, planar=False, dtype=np.int16), bitrate=16000)]
    return seeds


def encode_packets(codec, cfg, fmt, pcm):
    """Every packet the Encoder makes of `pcm`, as bytes."""
    enc = pk.Encoder(codec, cfg)
    enc.put_frame(pcm, format=fmt)
    out = []
    while (pkt := enc.get_packet(force=True)) is not None:
        out.append(bytes(pkt.data))
    return out


def _adts_frames(data):
    frames, i = [], 0
    while i + 7 <= len(data):
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        if data[i] != 0xFF or (data[i + 1] & 0xF0) != 0xF0 or length < 7:
            break
        frames.append(data[i:i + length])
        i += length
    return frames


def _opus_head(channels, rate=48000, preskip=312):
    return b"OpusHead" + struct.pack("<BBHIhB", 1, channels, preskip, rate, 0, 0)


def decoder_seeds(tmp, reader_files):
    """Packet streams per decoder: (config args, packets, alternative packets
    of another stream format to splice in)."""
    n = 12000
    s2 = pk.AudioFormat(48000, 2, "i16", planar=False)
    pcm16 = _pcm(48000, 2, n, planar=False, dtype=np.int16).tobytes()
    wav_packets = [pcm16[i:i + 4096] for i in range(0, len(pcm16), 4096)]
    mp3 = encode_packets("mp3", pk.Mp3EncoderConfig(bitrate=128000), pk.AudioFormat(44100, 2, "f32"),
                         _pcm(44100, 2, n))
    mp3_other = encode_packets("mp3", pk.Mp3EncoderConfig(bitrate=48000), pk.AudioFormat(32000, 1, "f32"),
                               _pcm(32000, 1, n // 2))
    aac = _adts_frames(reader_files["aac"][0])
    aac_other = _adts_frames(reader_files["aac"][1])
    flac = encode_packets("flac", pk.FlacEncoderConfig(), pk.AudioFormat(44100, 2, "i16", planar=False),
                          _pcm(44100, 2, n, planar=False, dtype=np.int16))
    flac_other = encode_packets("flac", pk.FlacEncoderConfig(), pk.AudioFormat(48000, 1, "i16", planar=False),
                                _pcm(48000, 1, 6000, planar=False, dtype=np.int16))
    opus = encode_packets("opus", pk.OpusEncoderConfig(), pk.AudioFormat(48000, 2, "f32", planar=False),
                          _pcm(48000, 2, n, planar=False))
    opus_other = encode_packets("opus", pk.OpusEncoderConfig(bitrate=16000),
                                pk.AudioFormat(48000, 1, "f32", planar=False), _pcm(48000, 1, n, planar=False))
    return {
        "wav": {"format": s2, "packets": wav_packets, "other": [bytes(range(256)) * 3]},
        "mp3": {"packets": mp3, "other": mp3_other},
        "aac": {"packets": aac, "other": aac_other},
        "flac": {"packets": flac, "other": flac_other},
        "opus": {"packets": opus, "other": opus_other, "extradata": _opus_head(2)},
    }


# ------------------------------------------------------------- mutations

def mutate_bytes(data, rng, max_ops=8):
    b = bytearray(data)
    for _ in range(rng.randint(1, max_ops)):
        op = rng.randrange(9)
        n = len(b)
        if n == 0:
            b += bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
            continue
        i = rng.randrange(n)
        if op == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[i] = rng.choice(INTERESTING_BYTES)
        elif op == 2:
            b[i] = rng.randrange(256)
        elif op == 3 and n >= 4:
            i = rng.randrange(n - 3)
            b[i:i + 4] = struct.pack("<I", rng.choice(INTERESTING_WORDS))
        elif op == 4:  # delete a block
            del b[i:i + rng.randint(1, max(1, n // 8))]
        elif op == 5:  # duplicate a block
            blk = b[i:i + rng.randint(1, max(1, n // 8))]
            j = rng.randrange(len(b) + 1)
            b[j:j] = blk
        elif op == 6:  # insert random bytes
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 32)))
        elif op == 7:  # truncate
            del b[rng.randrange(n):]
        else:  # overwrite a run with one value
            v = rng.choice(INTERESTING_BYTES)
            k = rng.randint(1, 64)
            b[i:i + k] = bytes([v]) * len(b[i:i + k])
    return bytes(b)


def mutate_stream(packets, other, rng):
    """A mutated packet list, with resets and forced takes mixed in (None =
    reset, "take" = a forced take)."""
    seq = list(packets)
    for _ in range(rng.randint(1, 6)):
        op = rng.randrange(10)
        n = len(seq)
        i = rng.randrange(n) if n else 0
        if n and op <= 2 and isinstance(seq[i], bytes):
            seq[i] = mutate_bytes(seq[i], rng, 4)
        elif n and op == 3:
            del seq[i]
        elif n and op == 4:
            seq.insert(i, seq[i])
        elif n >= 2 and op == 5:
            j = rng.randrange(n)
            seq[i], seq[j] = seq[j], seq[i]
        elif op == 6 and i + 1 < n and isinstance(seq[i], bytes) and isinstance(seq[i + 1], bytes):
            seq[i:i + 2] = [seq[i] + seq[i + 1]]
        elif op == 7 and other:
            seq[i:i] = rng.sample(other, min(len(other), rng.randint(1, 3)))
        elif op == 8:
            seq.insert(i, rng.choice([b"", bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))]))
        else:
            seq.insert(i, rng.choice([None, "take"]))
    return seq


# ---------------------------------------------------------------- targets

class Outcome:
    def __init__(self):
        self.messages = set()
        self.unexpected = []

    def error(self, e):
        self.messages.add(f"{type(e).__name__}: {e}")


def run_reader(fmt, path, rng, out):
    chunk = rng.choice([None, 0, 1, 1024, 2 ** 30])
    try:
        r = pk.AudioFileReader(path, fmt, chunk_samples=chunk)
    except (RuntimeError, ValueError) as e:
        out.error(e)
        return
    errors = 0
    for _ in range(100000):
        try:
            f = r.next_frame()
        except (RuntimeError, ValueError) as e:
            out.error(e)
            errors += 1
            if errors > 100:
                return
            continue
        if f is None:
            if r.next_frame() is not None:
                out.unexpected.append("a frame after the end of stream")
            return
    out.unexpected.append("reader never reached its end")


def run_decoder(codec, seed, packets, rng, out):
    chunk = rng.choice([1, 256, 1024, 4096])
    if codec == "wav":
        cfg = pk.WavDecoderConfig(seed["format"], chunk)
    elif codec == "opus":
        head = seed["extradata"]
        if rng.random() < 0.3:
            head = mutate_bytes(head, rng, 3)
        cfg = pk.OpusDecoderConfig(chunk, extradata=rng.choice([head, None]))
    else:
        cfg = {"mp3": pk.Mp3DecoderConfig, "aac": pk.AacDecoderConfig, "flac": pk.FlacDecoderConfig}[codec](chunk)
    try:
        dec = pk.Decoder(codec, cfg)
    except (RuntimeError, ValueError) as e:
        out.error(e)
        return
    for item in packets:
        try:
            if item is None:
                dec.reset()
            elif item == "take":
                while dec.get_frame(force=True) is not None:
                    pass
            else:
                dec.put_packet(pk.Packet(item, 1, 48000))
            dec.get_frame()
        except (RuntimeError, ValueError) as e:
            out.error(e)
    try:
        while dec.get_frame(force=True) is not None:
            pass
    except (RuntimeError, ValueError) as e:
        out.error(e)
    # Whatever came before, a reset decoder takes a valid stream again.
    if codec == "opus" and cfg.extradata not in (None, seed["extradata"]):
        return
    try:
        dec.reset()
        for item in seed["packets"][:6]:
            dec.put_packet(pk.Packet(item, 1, 48000))
        if dec.get_frame(force=True) is None:
            out.unexpected.append("no audio from a valid stream after reset()")
    except (RuntimeError, ValueError) as e:
        out.unexpected.append(f"a valid stream after reset() failed: {type(e).__name__}: {e}")


# ----------------------------------------------------------------- driver

def child_main(kind, target, data, seed_state, result_fd, memory_limit):
    if memory_limit:
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    rng = random.Random(seed_state)
    out = Outcome()
    try:
        if kind == "reader":
            run_reader(target, data, rng, out)
        else:
            run_decoder(target, data[0], data[1], rng, out)
    except BaseException as e:  # anything but the library's two error types
        out.unexpected.append(f"{type(e).__name__}: {e}")
    payload = json.dumps({"messages": sorted(out.messages), "unexpected": out.unexpected}).encode()
    os.write(result_fd, payload)
    os.close(result_fd)
    sys.stdout.flush()
    os._exit(0)


class Job:
    def __init__(self, pid, pidfd, target, index, out_path, result_path, deadline):
        self.pid, self.pidfd, self.target, self.index = pid, pidfd, target, index
        self.out_path, self.result_path, self.deadline = out_path, result_path, deadline


def spawn(kind, target, data, seed_state, index, tmp, timeout, memory_limit):
    out_path = os.path.join(tmp, f"out-{target}-{index}")
    result_path = os.path.join(tmp, f"res-{target}-{index}")
    out_fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    result_fd = os.open(result_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(out_fd, 1)
            os.dup2(out_fd, 2)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            child_main(kind, target, data, seed_state, result_fd, memory_limit)
        finally:
            os._exit(70)
    os.close(out_fd)
    os.close(result_fd)
    return Job(pid, os.pidfd_open(pid), target, index, out_path, result_path, time.monotonic() + timeout)


def collect(job, status, report, hung):
    t = report.setdefault(job.target, {"mutants": 0, "crashes": 0, "hangs": 0, "outputs": 0, "unexpected": 0,
                                       "messages": set(), "failures": []})
    t["mutants"] += 1
    with open(job.out_path, "rb") as f:
        printed = f.read()
    result = None
    try:
        with open(job.result_path, "rb") as f:
            raw = f.read()
        result = json.loads(raw) if raw else None
    except ValueError:
        result = None
    os.unlink(job.out_path)
    os.unlink(job.result_path)
    why = None
    if hung:
        t["hangs"] += 1
        why = "hang"
    elif not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0) or result is None:
        t["crashes"] += 1
        why = (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
               else f"exit {os.WEXITSTATUS(status)}" if os.WIFEXITED(status) else "no result")
    if printed:
        t["outputs"] += 1
        why = (why + "; " if why else "") + "output: " + printed[:300].decode(errors="replace")
    if result:
        t["messages"].update(result["messages"])
        if result["unexpected"]:
            t["unexpected"] += 1
            why = (why + "; " if why else "") + "; ".join(result["unexpected"])[:300]
    if why:
        t["failures"].append({"mutant": job.index, "why": why})


def print_progress(report, done, total, seconds):
    """One line on stderr: mutants run so far and what went wrong in them."""
    counts = {k: sum(t[k] for t in report.values()) for k in ("crashes", "hangs", "outputs", "unexpected")}
    print(f"fuzz: {done}/{total} mutants in {seconds:.0f} s; " + ", ".join(f"{k} {v}" for k, v in counts.items()),
          file=sys.stderr, flush=True)


def run_all(args):
    warnings.simplefilter("ignore", UserWarning)  # the decoders' documented "not enough samples" warnings
    tmp = tempfile.mkdtemp(prefix="kestrune-fuzz-")
    try:
        return fuzz_in(tmp, args)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def fuzz_in(tmp, args):
    files = reader_seeds(tmp)
    streams = decoder_seeds(tmp, files)
    work = []
    for fmt in args.readers:
        for i in range(args.mutants):
            work.append(("reader", fmt, i))
    for codec in args.decoders:
        for i in range(args.mutants):
            work.append(("decoder", codec, i))
    memory_limit = 0
    if not args.sanitized:
        with open("/proc/self/statm") as f:
            vsize = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        memory_limit = vsize + args.memory_mb * 2 ** 20
    report, running, pending = {}, [], list(reversed(work))
    started = time.monotonic()
    done, last_progress = 0, started
    while pending or running:
        while pending and len(running) < args.jobs:
            kind, target, index = pending.pop()
            rng = random.Random(f"{args.seed}:{kind}:{target}:{index}")
            name = f"{kind}:{target}"
            if kind == "reader":
                base = rng.choice(files[target])
                path = os.path.join(tmp, f"mutant-{target}-{index}")
                with open(path, "wb") as f:
                    f.write(mutate_bytes(base, rng))
                data = path
            else:
                seed = streams[target]
                data = (seed, mutate_stream(seed["packets"], seed["other"], rng))
            job = spawn(kind, target, data, rng.random(), index, tmp, args.timeout, memory_limit)
            job.target = name
            job.file = data if kind == "reader" else None
            running.append(job)
        timeout = max(0.0, min(j.deadline for j in running) - time.monotonic())
        ready, _, _ = select.select([j.pidfd for j in running], [], [], timeout)
        now = time.monotonic()
        for job in list(running):
            hung = False
            if job.pidfd not in ready:
                if now < job.deadline:
                    continue
                os.kill(job.pid, signal.SIGKILL)
                hung = True
            _, status = os.waitpid(job.pid, 0)
            os.close(job.pidfd)
            running.remove(job)
            collect(job, status, report, hung)
            if job.file:
                os.unlink(job.file)
            done += 1
            if args.progress and (now - last_progress >= args.progress or done == len(work)):
                last_progress = now
                print_progress(report, done, len(work), now - started)
    for name, t in report.items():
        bad = sorted(m for m in t["messages"] if BARE_TEXTS.search(without_category(m)))
        t["unnamed_causes"] = bad
        t["messages"] = sorted(t["messages"])
    return {"seconds": round(time.monotonic() - started, 1), "seed": args.seed, "targets": report}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mutants", type=int, default=200, help="mutants per reader format and per decoder")
    ap.add_argument("--seed", default="kestrune")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds one mutant may take")
    ap.add_argument("--memory-mb", type=int, default=1024, help="address space a child may add")
    ap.add_argument("--sanitized", action="store_true", help="the module runs under ASan (no address-space cap)")
    ap.add_argument("--readers", nargs="*", default=READERS)
    ap.add_argument("--decoders", nargs="*", default=DECODERS)
    ap.add_argument("--summary", action="store_true", help="print a human-readable summary instead of JSON")
    ap.add_argument("--progress", type=float, default=0, metavar="SECONDS",
                    help="print the running counts on stderr this often (0: never)")
    args = ap.parse_args()
    result = run_all(args)
    if args.summary:
        print(f"module {pk.__file__}, seed {result['seed']!r}")
        total = {"mutants": 0, "crashes": 0, "hangs": 0, "outputs": 0, "unexpected": 0, "unnamed_causes": 0}
        for name, t in sorted(result["targets"].items()):
            print(f"{name:14} mutants {t['mutants']:5}  crashes {t['crashes']}  hangs {t['hangs']}  "
                  f"outputs {t['outputs']}  unexpected {t['unexpected']}  unnamed causes {len(t['unnamed_causes'])}")
            for f in t["failures"][:5]:
                print(f"    mutant {f['mutant']}: {f['why']}")
            for m in t["unnamed_causes"][:5]:
                print(f"    message without its cause: {m}")
            for k in total:
                total[k] += len(t[k]) if k == "unnamed_causes" else t[k]
        print("total: " + ", ".join(f"{k} {v}" for k, v in total.items()) + f" in {result['seconds']} s")
        bad = total["crashes"] + total["hangs"] + total["outputs"] + total["unexpected"] + total["unnamed_causes"]
        sys.exit(1 if bad else 0)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
