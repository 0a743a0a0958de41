"""Hostile and careless use: packets a decoder cannot use, error texts that
name their cause, special files and endless input, `with` blocks that end in
an exception, non-finite samples, and paths that look like URLs."""
import re

import numpy as np
import pytest

import pykestrune as pk
from conftest import python_child
from fuzz_driver import encode_packets as encode


def tone(rate, channels, n, amp=0.4):
    t = np.arange(n) / rate
    return np.stack([amp * np.sin(2 * np.pi * (440 + 110 * c) * t) for c in range(channels)]).astype(np.float32)


@pytest.fixture(scope="module")
def mp3_streams():
    a = encode("mp3", pk.Mp3EncoderConfig(), pk.AudioFormat(44100, 2, "f32"), tone(44100, 2, 11520))
    b = encode("mp3", pk.Mp3EncoderConfig(bitrate=48000), pk.AudioFormat(32000, 1, "f32"), tone(32000, 1, 11520))
    return a, b


# ------------------------------------------------------------------ decoders

def test_packet_of_another_format_is_refused_and_the_next_valid_one_decodes(mp3_streams):
    a, b = mp3_streams
    dec = pk.Decoder("mp3", pk.Mp3DecoderConfig(1152))
    for p in a[:4]:
        dec.put_packet(pk.Packet(p))
    before = dec.pending_samples()
    assert before > 0
    # Three frames of another rate and channel count in one packet.
    with pytest.raises(RuntimeError, match=r"^decoder's output format changed unexpectedly$"):
        dec.put_packet(pk.Packet(b[3] + b[4] + b[5]))
    assert dec.pending_samples() == before
    for p in a[4:8]:
        dec.put_packet(pk.Packet(p))
    assert dec.pending_samples() == before + 4 * 1152
    fmt = dec.output_format()
    assert (fmt.sample_rate, fmt.channels) == (44100, 2)
    # After reset the other stream is a stream like any other.
    dec.reset()
    for p in b:
        dec.put_packet(pk.Packet(p))
    fmt = dec.output_format()
    assert (fmt.sample_rate, fmt.channels) == (32000, 1)
    assert dec.pending_samples() >= 11520


def test_flac_decoder_reset_takes_another_bit_depth_and_layout():
    def flac(rate, channels, sample_type, dtype):
        pcm = np.ascontiguousarray((tone(rate, channels, 9216).T * np.iinfo(dtype).max).astype(dtype))
        return encode("flac", pk.FlacEncoderConfig(), pk.AudioFormat(rate, channels, sample_type, planar=False), pcm)

    dec = pk.Decoder("flac", pk.FlacDecoderConfig(1024))
    for p in flac(44100, 2, "i16", np.int16)[:1]:
        dec.put_packet(pk.Packet(p))
    dec.reset()
    for p in flac(48000, 1, "i32", np.int32):
        dec.put_packet(pk.Packet(p))
    fmt = dec.output_format()
    assert (fmt.sample_rate, fmt.channels, fmt.sample_type) == (48000, 1, "i32")
    assert dec.pending_samples() == 9216


NAMED_DECODE_ERROR = re.compile(r"^(aac|mp3|flac|opus)\(ffmpeg\) could not decode( the packet)?: \S")


@pytest.mark.parametrize("codec,cfg", [
    ("aac", pk.AacDecoderConfig(1024)),
    ("mp3", pk.Mp3DecoderConfig(1024)),
    ("flac", pk.FlacDecoderConfig(1024)),
    ("opus", pk.OpusDecoderConfig(1024)),
])
def test_decode_errors_name_the_decoder_and_what_failed(codec, cfg, mp3_streams):
    rng = np.random.default_rng(5)
    dec = pk.Decoder(codec, cfg)
    messages = set()
    for i in range(200):
        data = bytearray(rng.integers(0, 256, int(rng.integers(1, 600)), dtype=np.uint8).tobytes())
        if i % 2 and len(data) > 8:  # a plausible sync word in front
            data[0:2] = b"\xff\xf1" if codec == "aac" else b"\xff\xf8"
        try:
            dec.put_packet(pk.Packet(bytes(data)))
        except (RuntimeError, ValueError) as e:
            messages.add(str(e))
    assert messages
    for m in messages:
        assert NAMED_DECODE_ERROR.match(m) or m == "decoder's output format changed unexpectedly", m
        assert "Operation not permitted" not in m and "Error number" not in m, m
    # Still a working decoder.
    if codec == "mp3":
        dec.reset()
        for p in mp3_streams[0][:4]:
            dec.put_packet(pk.Packet(p))
        assert dec.pending_samples() == 4 * 1152


# ------------------------------------------------------- special files, memory

FORMATS = ["wav", "mp3", "aac", "flac", "opus"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_directories_and_sockets_are_refused_with_the_systems_text(tmp_path, fmt):
    import socket

    with pytest.raises(RuntimeError, match=f"^io error: Is a directory: '{re.escape(str(tmp_path))}'$"):
        pk.AudioFileReader(str(tmp_path), fmt)
    sock_path = tmp_path / "s"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(sock_path))
        with pytest.raises(RuntimeError, match=f"^io error: No such device or address: '{re.escape(str(sock_path))}'$"):
            pk.AudioFileReader(str(sock_path), fmt)


def test_endless_device_fails_at_the_documented_limit():
    # Raw MP3 and AAC are read whole: 1 GiB at most, then a clear error.
    with pytest.raises(RuntimeError, match=r"^format error: input exceeds the 1 GiB limit for files read whole "
                                           r"\(raw MP3 and AAC\)$"):
        pk.AudioFileReader("/dev/zero", "mp3")
    # The container readers look at the content first.
    with pytest.raises(RuntimeError, match=r"^format error: not a FLAC file$"):
        pk.AudioFileReader("/dev/zero", "flac")


CHILD_READ = """
import sys, pykestrune as pk
print("ready", flush=True)
try:
    r = pk.AudioFileReader(sys.argv[1] if len(sys.argv) > 1 else {path!r}, {fmt!r})
    while r.next_frame() is not None:
        pass
    print("ended")
except BaseException as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("case", ["pipe without writer", "pipe with a stalled writer", "endless device"])
def test_ctrl_c_stops_a_read_that_waits_or_runs_on(tmp_path, case):
    import os
    import signal
    import subprocess
    import sys
    import time

    fifo = tmp_path / "fifo"
    writer = None
    if case == "endless device":
        path, fmt = "/dev/zero", "mp3"
    else:
        os.mkfifo(fifo)
        path, fmt = str(fifo), "flac" if case == "pipe without writer" else "wav"
    child = python_child(CHILD_READ.format(path=path, fmt=fmt), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        if case == "pipe with a stalled writer":
            writer = os.open(fifo, os.O_WRONLY)
            os.write(writer, b"RIFF\x00\x00\x00\x00WAVE")  # and then nothing more
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if writer is not None:
            os.close(writer)
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.startswith("KeyboardInterrupt"), (out, err)
    assert err == ""


def test_chunk_size_beyond_the_file_allocates_only_what_the_file_holds(tmp_path):
    import subprocess
    import sys

    # 96 KB of samples whose header claims 4 GB, read with 2**30-sample chunks
    # by a process that may not map 1 GB more than it has.
    pcm = (tone(48000, 2, 24000).T * 32767).astype(np.int16).tobytes()
    header = (b"RIFF" + (0xFFFFFFFF).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
              (1).to_bytes(2, "little") + (2).to_bytes(2, "little") + (48000).to_bytes(4, "little") +
              (192000).to_bytes(4, "little") + (4).to_bytes(2, "little") + (16).to_bytes(2, "little") +
              b"data" + (0xFFFFFFFF).to_bytes(4, "little"))
    path = tmp_path / "claims-4gb.wav"
    path.write_bytes(header + pcm)
    code = f"""
import resource, pykestrune as pk
with open("/proc/self/statm") as f:
    vm = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + 2**30, vm + 2**30))
r = pk.AudioFileReader({str(path)!r}, "wav", chunk_samples=2**30)
n = 0
try:
    while (f := r.next_frame()) is not None:
        n += f.shape[1]
    print("read", n)
except RuntimeError as e:
    print("read", n, e)
"""
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    assert p.stdout.startswith("read "), p.stdout
    assert "MemoryError" not in p.stdout


# ------------------------------------------------------------------ with

def test_writer_with_block_finalizes_and_closes(tmp_path):
    path = tmp_path / "w.wav"
    with pk.AudioFileWriter(str(path), "wav", input_format=pk.AudioFormat(48000, 2, "f32")) as w:
        w.write_pcm(tone(48000, 2, 4800))
    assert len(path.read_bytes()) == 44 + 4800 * 4
    assert int.from_bytes(path.read_bytes()[40:44], "little") == 4800 * 4
    with pytest.raises(ValueError, match="^AudioFileWriter is closed$"):
        w.write_pcm(tone(48000, 2, 10))
    w.finalize()  # nothing left to complete


@pytest.mark.parametrize("fmt,name,af", [
    ("wav", "e.wav", pk.AudioFormat(48000, 2, "f32")),
    ("mp3", "e.mp3", pk.AudioFormat(48000, 2, "f32")),
    ("aac", "e.aac", pk.AudioFormat(48000, 2, "f32")),
    ("flac", "e.flac", pk.AudioFormat(48000, 2, "i16", planar=False)),
    ("opus", "e.opus", pk.AudioFormat(48000, 2, "f32", planar=False)),
])
def test_exception_in_a_with_block_keeps_what_was_written_and_propagates(tmp_path, fmt, name, af):
    pcm = tone(48000, 2, 9600)
    if af.sample_type == "i16":
        pcm = (pcm * 32767).astype(np.int16)
    if not af.planar:
        pcm = np.ascontiguousarray(pcm.T)
    path = tmp_path / name
    with pytest.raises(KeyError, match="boom"):
        with pk.AudioFileWriter(str(path), fmt, input_format=af) as w:
            w.write_pcm(pcm)
            raise KeyError("boom")
    r = pk.AudioFileReader(str(path), fmt)
    n = 0
    while (f := r.next_frame()) is not None:
        n += f.shape[1]
    assert n >= 9600 * 0.95


def test_with_block_and_finalize_failures(tmp_path):
    fmt = pk.AudioFormat(48000, 2, "f32")
    # A finalize() inside the block is not repeated on exit (MP3 refuses a
    # second one).
    with pk.AudioFileWriter(str(tmp_path / "a.mp3"), "mp3", input_format=fmt) as w:
        w.write_pcm(tone(48000, 2, 4000))
        w.finalize()
    # Writing after that is refused (the file is complete); the refusal
    # propagates out of the block, whose exit does not finalize again.
    with pytest.raises(RuntimeError, match="b.mp3 is finalized"):
        with pk.AudioFileWriter(str(tmp_path / "b.mp3"), "mp3", input_format=fmt) as w:
            w.write_pcm(tone(48000, 2, 4000))
            w.finalize()
            w.write_pcm(tone(48000, 2, 100))
    # The block's own exception goes on; the exit still completes the file.
    with pytest.raises(ZeroDivisionError):
        with pk.AudioFileWriter(str(tmp_path / "c.mp3"), "mp3", input_format=fmt) as w:
            w.write_pcm(tone(48000, 2, 4000))
            1 / 0
    assert pk.info(tmp_path / "c.mp3").frames_exact
    # A lazily created writer that never got a frame creates nothing.
    with pk.AudioFileWriter(str(tmp_path / "lazy.wav"), "wav"):
        pass
    assert not (tmp_path / "lazy.wav").exists()


def test_reader_with_block_closes(tmp_path):
    path = tmp_path / "r.wav"
    with pk.AudioFileWriter(str(path), "wav", input_format=pk.AudioFormat(48000, 1, "f32")) as w:
        w.write_pcm(tone(48000, 1, 100))
    with pk.AudioFileReader(str(path), "wav") as r:
        assert r.next_frame().shape == (1, 100)
    with pytest.raises(ValueError, match="^AudioFileReader is closed$"):
        r.next_frame()
    with pytest.raises(KeyError):
        with pk.AudioFileReader(str(path), "wav") as r2:
            raise KeyError("x")
    with pytest.raises(ValueError, match="^AudioFileReader is closed$"):
        r2.pull()


# ------------------------------------------------------- non-finite samples

CHILD_NON_FINITE = """
import json, sys, warnings
import numpy as np
import pykestrune as pk

warnings.simplefilter("ignore")
codec, path = sys.argv[1], sys.argv[2]
rate = 48000
t = np.arange(rate) / rate
good = np.stack([0.3 * np.sin(2 * np.pi * 440 * t)] * 2).astype(np.float32)
bad = good.copy()
bad[:, 1000:1100] = np.nan
bad[0, 2000], bad[1, 2001] = np.inf, -np.inf
fmt = pk.AudioFormat(rate, 2, "f32")
result = {}

w = pk.AudioFileWriter(path, codec, input_format=fmt)
errors = []
for block in (good[:, :4800], bad[:, :4800], good, good):
    try:
        w.write_pcm(block)
    except RuntimeError as e:
        errors.append(str(e))
w.finalize()
r = pk.AudioFileReader(path, codec)
frames = []
while (f := r.next_frame()) is not None:
    frames.append(f.astype(np.float64) / (32768 if f.dtype == np.int16 else 1))
y = np.concatenate(frames, axis=1)
result["writer"] = {"errors": errors, "samples": y.shape[1], "finite": bool(np.isfinite(y).all()),
                    "tail_rms": float(np.sqrt(np.mean(y[:, -24000:] ** 2)))}

enc = pk.Encoder("aac" if codec == "aac" else "mp3", pk.AacEncoderConfig() if codec == "aac" else pk.Mp3EncoderConfig())
errors, packets = [], 0
for block in (good[:, :4800], bad[:, :4800], good, good):
    try:
        enc.put_frame(block, format=fmt)
        while enc.get_packet() is not None:
            packets += 1
    except RuntimeError as e:
        errors.append(str(e))
result["encoder"] = {"errors": errors, "packets": packets}
print(json.dumps(result))
"""


@pytest.mark.parametrize("codec", ["mp3", "aac"])
def test_non_finite_samples_are_encoded_as_silence_and_never_poison_later_writes(tmp_path, codec):
    import json
    import subprocess
    import sys

    # In a child process: the MP3 encoder used to abort the whole process.
    p = subprocess.run([sys.executable, "-c", CHILD_NON_FINITE, codec, str(tmp_path / f"nan.{codec}")],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stderr == "", p.stderr[-2000:]
    result = json.loads(p.stdout)
    writer, encoder = result["writer"], result["encoder"]
    assert writer["errors"] == [] and encoder["errors"] == []
    assert writer["samples"] >= 4800 * 2 + 48000 * 2
    assert writer["finite"]
    assert writer["tail_rms"] == pytest.approx(0.3 / np.sqrt(2), rel=0.1)
    assert encoder["packets"] >= (4800 * 2 + 48000 * 2) // 1152 - 4


# -------------------------------------------------------- paths are paths

CONTAINERS = [
    ("flac", pk.AudioFormat(48000, 2, "i16", planar=False), b"fLaC"),
    ("opus", pk.AudioFormat(48000, 2, "f32", planar=False), b"OggS"),
]


def write_small(path, fmt, af):
    pcm = tone(48000, 2, 4800).T
    pcm = np.ascontiguousarray((pcm * 32767).astype(np.int16) if af.sample_type == "i16" else pcm)
    with pk.AudioFileWriter(str(path), fmt, input_format=af) as w:
        w.write_pcm(pcm)


def samples_in(path, fmt):
    r = pk.AudioFileReader(str(path), fmt)
    n = 0
    while (f := r.next_frame()) is not None:
        n += f.shape[1]
    return n


@pytest.mark.parametrize("fmt,af,magic", CONTAINERS, ids=[c[0] for c in CONTAINERS])
def test_names_that_look_like_urls_are_ordinary_file_names(tmp_path, monkeypatch, fmt, af, magic):
    monkeypatch.chdir(tmp_path)
    write_small(tmp_path / "real", fmt, af)
    # Protocol names given to a reader are files that do not exist: not the
    # process's stdin, not another file, not a slice of one.
    for name in ["pipe:0", "file:real", "subfile,,start,0,end,4096,,:real"]:
        with pytest.raises(RuntimeError, match=f"^io error: No such file or directory: '{re.escape(name)}'$"):
            pk.AudioFileReader(name, fmt)
    # Given to a writer, they are the names of the files it creates.
    for name in ["pipe:1", "file:out", "subfile,,start,0,end,4096,,:real"]:
        write_small(name, fmt, af)
        assert (tmp_path / name).read_bytes()[:4] == magic
        assert samples_in(name, fmt) >= 4800
    assert samples_in("real", fmt) >= 4800  # untouched


@pytest.mark.parametrize("fmt,af,magic", CONTAINERS, ids=[c[0] for c in CONTAINERS])
def test_container_follows_the_format_name_not_the_extension(tmp_path, fmt, af, magic):
    for name in ["out.wav", "out.mka", "out.mp3", f"out.{fmt}.tmp", "no_extension"]:
        path = tmp_path / name
        write_small(path, fmt, af)
        assert path.read_bytes()[:4] == magic, name
        assert samples_in(path, fmt) >= 4800
    # The reader looks at the content too: FLAC bytes are not an Ogg file
    # whatever they are called.
    other = "opus" if fmt == "flac" else "flac"
    with pytest.raises(RuntimeError, match="^format error: not (a FLAC|an Ogg) file$"):
        pk.AudioFileReader(str(tmp_path / "out.wav"), other)


@pytest.mark.skipif(not __import__("shutil").which("ffprobe"), reason="ffprobe not installed")
def test_flac_named_wav_is_flac_to_ffprobe(tmp_path):
    import subprocess

    path = tmp_path / "out.wav"
    write_small(path, "flac", CONTAINERS[0][1])
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=format_name",
                          "-of", "csv=p=0", str(path)], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["flac", "flac"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_path_with_nul_is_refused_not_cut_short(tmp_path, fmt):
    # "x.wav\0.tail" would otherwise open or overwrite the file "x.wav".
    victim = tmp_path / "x.wav"
    victim.write_bytes(b"keep")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        pk.AudioFileReader(str(victim) + "\0.tail", fmt)
    af = pk.AudioFormat(48000, 2, "f32", planar=fmt not in ("flac", "opus"))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        pk.AudioFileWriter(str(victim) + "\0.tail", fmt, input_format=af).write_pcm(
            np.zeros((2, 10) if af.planar else (10, 2), np.float32))
    assert victim.read_bytes() == b"keep"
