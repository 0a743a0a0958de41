"""Files made by independent tools (sox, lame, flac, opusenc, ffmpeg) read
correctly, and files we write pass those tools' checks and decode to the
samples written. Fixtures are made at test time; the tools are installed by
scripts/setup.sh."""
import re
import shutil
import subprocess

import numpy as np
import pytest

import pykestrune as pk
from pcm_files import read_all, write_all


def needs(*tools):
    missing = [t for t in tools if not shutil.which(t)]
    return pytest.mark.skipif(bool(missing), reason=f"not installed: {', '.join(missing)}")


def run(*cmd, stdin=None):
    """The command's standard output; fails the test on a non-zero exit."""
    p = subprocess.run([str(c) for c in cmd], input=stdin, capture_output=True)
    assert p.returncode == 0, f"{cmd[0]} failed: {p.stderr.decode(errors='replace')}"
    return p.stdout


def as_unit(pcm):
    """Samples as fractions of full scale, float64."""
    if pcm.dtype == np.uint8:
        return (pcm.astype(np.float64) - 128) / 128
    if pcm.dtype.kind == "i":
        return pcm.astype(np.float64) / 2.0 ** (8 * pcm.dtype.itemsize - 1)
    return pcm.astype(np.float64)


def sox_f32(path, channels):
    """sox's own decode of a file, planar float32."""
    raw = run("sox", "-D", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-")  # -D: no dither
    return np.frombuffer(raw, np.float32).reshape(-1, channels).T


def tool_f32(raw, channels):
    return np.frombuffer(raw, np.float32).reshape(-1, channels).T


def mpg123_f32(path, channels):
    return tool_f32(run("mpg123", "-q", "-e", "f32", "-s", path), channels)


def opusdec_f32(path, channels):
    return tool_f32(run("opusdec", "--quiet", "--rate", "48000", "--float", path, "-"), channels)


def tone(n, rate, channels, amp=0.5):
    t = np.arange(n) / rate
    return np.stack([amp * np.sin(2 * np.pi * (440 + 110 * c) * t) for c in range(channels)])


def sox_tone(path, rate, channels, seconds, *encoding):
    run("sox", "-n", "-r", rate, "-c", channels, *encoding, path, "synth", seconds, "sine", "440", "vol", "0.5")


# ------------------------------------------------------------------ reading

def data_chunk(path, dtype):
    """The samples of a simple WAV file's data chunk, interleaved."""
    raw = path.read_bytes()
    at = raw.index(b"data") + 8
    size = int.from_bytes(raw[at - 4:at], "little")
    if dtype == "i24":
        b = np.frombuffer(raw[at:at + size], np.uint8).reshape(-1, 3).astype(np.int32)
        return (b[:, 0] << 8 | b[:, 1] << 16 | b[:, 2] << 24) >> 8
    return np.frombuffer(raw[at:at + size], dtype)


@needs("sox")
@pytest.mark.parametrize("encoding,channels,stored", [
    (("-e", "unsigned-integer", "-b", "8"), 1, np.uint8),
    (("-e", "signed-integer", "-b", "16"), 2, np.int16),
    (("-e", "signed-integer", "-b", "24"), 2, "i24"),   # extensible (more than 16 bits)
    (("-e", "signed-integer", "-b", "32"), 1, np.int32),
    (("-e", "signed-integer", "-b", "16"), 6, np.int16),  # extensible (more than two channels)
    (("-e", "floating-point", "-b", "32"), 2, np.float32),
    (("-e", "floating-point", "-b", "64"), 2, np.float64),
], ids=["u8", "i16", "i24", "i32", "i16x6", "f32", "f64"])
def test_sox_wav_encodings_read_exactly(tmp_path, encoding, channels, stored):
    path = tmp_path / "in.wav"
    sox_tone(path, 44100, channels, "0.2", *encoding)
    ours = read_all(path, "wav", chunk_samples=1000)
    assert ours.dtype == np.float32 and ours.shape == (channels, 8820)
    # Each stored sample as a fraction of full scale, rounded once to float.
    samples = data_chunk(path, stored).reshape(-1, channels).T
    if stored == "i24":
        want = samples / 2.0 ** 23
    else:
        want = as_unit(samples)
    np.testing.assert_array_equal(ours, want.astype(np.float32))
    # sox agrees, at the resolution of its own float output (24 bits).
    np.testing.assert_allclose(ours, sox_f32(path, channels), rtol=0, atol=2.0 ** -24)


@needs("ffmpeg")
def test_ffmpeg_float_wav_is_read_exactly(tmp_path):
    # ffmpeg stores float WAV with the extensible format code.
    path = tmp_path / "ext.wav"
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.1", "-ac", "2",
        "-c:a", "pcm_f32le", "-y", path)
    assert path.read_bytes()[20:22] == b"\xfe\xff"
    theirs = tool_f32(run("ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"), 2)
    np.testing.assert_array_equal(read_all(path, "wav"), theirs)


@needs("sox", "ffmpeg")
@pytest.mark.parametrize("tool", ["sox", "ffmpeg"])
def test_wav_written_to_a_pipe_reads_every_sample(tmp_path, tool):
    # Written to a pipe, the header sizes cannot be patched: both tools
    # leave sizes past the end of the file. Every sample is read anyway,
    # the last partial chunk included.
    if tool == "sox":
        raw = run("sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-t", "raw", "-", "synth", "0.3", "sine", "440",
                  "vol", "0.5")
        wav = run("sox", "-t", "raw", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", "-", "-t", "wav",
                  "-", stdin=raw)
    else:
        wav = run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.3", "-ac", "2",
                  "-f", "wav", "pipe:1")
    path = tmp_path / "pipe.wav"
    path.write_bytes(wav)
    assert int.from_bytes(wav[4:8], "little") + 8 > len(wav)  # sizes run past the end
    ours = read_all(path, "wav", chunk_samples=1024)
    assert ours.shape == (2, 14400)
    np.testing.assert_array_equal(ours, tool_f32(run("ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"), 2))


def test_wav_writer_dropped_without_finalize_loses_nothing(tmp_path):
    # A writer in place (atomic=False) dropped without finalize keeps zero
    # sizes (as designed): the file reads in full.
    pcm = tone(5000, 8000, 2).astype(np.float32)
    fmt = pk.AudioFormat(8000, 2, "f32")
    dropped = tmp_path / "dropped.wav"
    w = pk.AudioFileWriter(str(dropped), "wav", input_format=fmt, wav_output_format="f32le", atomic=False)
    for i in range(0, 5000, 1200):
        w.write_pcm(pcm[:, i:i + 1200])
    del w
    raw = dropped.read_bytes()
    at = raw.index(b"data") + 4
    assert raw[at:at + 4] == b"\0\0\0\0"
    np.testing.assert_array_equal(read_all(dropped, "wav"), pcm)


@needs("sox", "flac")
@pytest.mark.parametrize("bits", [16, 24])
def test_flac_tool_files_are_exact(tmp_path, bits):
    wav = tmp_path / "in.wav"
    sox_tone(wav, 48000, 2, "0.5", "-b", str(bits))
    run("flac", "--silent", "-f", "-o", tmp_path / "in.flac", wav)
    ours = read_all(tmp_path / "in.flac", "flac")
    assert ours.shape == (2, 24000)
    np.testing.assert_array_equal(as_unit(ours), read_all(wav, "wav").astype(np.float64))


@needs("sox", "flac")
@pytest.mark.parametrize("container, bits, dtype", [
    ("wav", 16, np.int16), ("wav", 24, np.int32), ("wav", 32, np.int32), ("flac", 16, np.int16),
    ("flac", 24, np.int32),
])
def test_integer_files_read_as_integers_exactly(tmp_path, container, bits, dtype):
    # Full-scale noise reaches both ends of the range, where a trip through
    # float (x 32767) would be off by one.
    path = tmp_path / f"noise.{container}"
    run("sox", "-n", "-r", "48000", "-c", "2", "-b", bits, path, "synth", "0.5", "whitenoise", "vol", "1.2")
    out_bits = 8 * np.dtype(dtype).itemsize
    raw = run("sox", "-D", path, "-t", "raw", "-e", "signed-integer", "-b", out_bits, "-")  # -D: no dither
    theirs = np.frombuffer(raw, dtype).reshape(-1, 2)
    assert theirs.min() == np.iinfo(dtype).min  # wider samples come left-justified
    ours, _ = pk.read(path, dtype=dtype, layout="interleaved")
    np.testing.assert_array_equal(ours, theirs)
    planar, _ = pk.read(path, dtype=dtype, start=1000, frames=5000)
    np.testing.assert_array_equal(planar, theirs[1000:6000].T)


@needs("sox", "flac")
def test_16_bit_material_through_float_to_flac_is_exact_and_compact(tmp_path):
    # Float input is stored as 24-bit FLAC; 16-bit material scaled to float
    # by 2^-15 must keep its 8 low bits zero, so it round-trips exactly and
    # FLAC drops those bits (else the file grows by about 40 %).
    wav = tmp_path / "in.wav"
    run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "3", "sine", "440", "pinknoise", "vol", "0.5")
    run("flac", "--silent", "-8", "-f", "-o", tmp_path / "tool.flac", wav)
    unit = read_all(wav, "wav")  # float32, v / 32768
    assert unit.dtype == np.float32
    ours = tmp_path / "ours.flac"
    write(ours, "flac", pk.AudioFormat(44100, 2, "f32", planar=True), unit, compression_level=8)
    back = read_all(ours, "flac")
    np.testing.assert_array_equal(as_unit(back).astype(np.float32), unit)
    assert ours.stat().st_size <= 1.05 * (tmp_path / "tool.flac").stat().st_size


@needs("sox", "flac")
def test_32_bit_flac_is_read_or_refused_with_the_reason(tmp_path):
    wav = tmp_path / "in.wav"
    sox_tone(wav, 48000, 2, "0.5", "-b", "32")
    run("flac", "--silent", "-f", "-o", tmp_path / "in.flac", wav)
    try:
        ours = read_all(tmp_path / "in.flac", "flac")
    except RuntimeError as e:  # FFmpeg before 6 cannot decode it
        assert str(e) == ("codec error: unsupported: FLAC with more than 24 bits per sample needs FFmpeg 6 or newer "
                          "(the linked libavcodec cannot decode it)")
        return
    assert ours.shape == (2, 24000)  # never an empty stream
    # Against the stored integers: the WAV reader's float32 keeps only 24 bits.
    np.testing.assert_array_equal(as_unit(ours), as_unit(data_chunk(wav, np.int32).reshape(-1, 2).T))


@needs("sox", "lame", "mpg123")
@pytest.mark.parametrize("rate,channels,bitrate", [(44100, 2, 128), (48000, 1, 96), (22050, 2, 64), (8000, 1, 32)])
def test_lame_mp3_reads_as_mpg123_reads_it(tmp_path, rate, channels, bitrate):
    # The Info frame is not audio; its LAME tag's delay and padding are
    # trimmed: the same samples, in the same place, as mpg123 returns.
    wav = tmp_path / "in.wav"
    sox_tone(wav, rate, channels, "1.3", "-b", "16")
    mp3 = tmp_path / "in.mp3"
    run("lame", "--quiet", "-b", bitrate, "--resample", rate // 1000 if rate % 1000 == 0 else rate / 1000, wav, mp3)
    theirs = mpg123_f32(mp3, channels)
    ours = as_unit(read_all(mp3, "mp3"))
    assert ours.shape == theirs.shape
    assert theirs.shape[1] == round(1.3 * rate)
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-4)


@needs("sox", "opusenc", "opusdec")
@pytest.mark.parametrize("seconds,channels", [("0.02", 1), ("0.5", 2), ("1.001", 2)])
def test_opusenc_files_read_as_opusdec_reads_them(tmp_path, seconds, channels):
    wav = tmp_path / "in.wav"
    sox_tone(wav, 48000, channels, seconds, "-b", "16")
    opus = tmp_path / "in.opus"
    run("opusenc", "--quiet", wav, opus)
    theirs = opusdec_f32(opus, channels)
    ours = read_all(opus, "opus")
    assert theirs.shape[1] == round(float(seconds) * 48000)
    assert ours.shape == theirs.shape
    # libopus releases differ by a few 1e-5 (the module's may not be opusdec's).
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-4)


def ogg_packets(path):
    """The packets of a single-stream Ogg file, in order (headers included)."""
    data, pos, packets, partial = path.read_bytes(), 0, [], b""
    while pos < len(data):
        assert data[pos:pos + 4] == b"OggS"
        count = data[pos + 26]
        body = pos + 27 + count
        for size in data[pos + 27:pos + 27 + count]:
            partial += data[body:body + size]
            body += size
            if size < 255:
                packets.append(partial)
                partial = b""
        pos = body
    return packets


@needs("espeak-ng", "sox", "opusenc", "opusdec")
def test_hybrid_opus_speech_decodes_as_opusdec_decodes_it(tmp_path):
    # Speech at 24 kbit/s is coded in hybrid mode (SILK below 8 kHz, CELT
    # above), where FFmpeg's own Opus decoder strays from the reference one
    # by far more than rounding; the module decodes with libopus.
    speech = tmp_path / "speech.wav"
    run("espeak-ng", "-w", tmp_path / "raw.wav", "Every packet of this stream counts, so the buffers stay full.")
    run("sox", tmp_path / "raw.wav", "-r", "48000", speech)
    opus = tmp_path / "speech.opus"
    run("opusenc", "--quiet", "--bitrate", "24", speech, opus)
    audio_packets = ogg_packets(opus)[2:]  # after OpusHead and OpusTags
    hybrid = [p for p in audio_packets if 12 <= p[0] >> 3 <= 15]  # TOC configurations 12-15
    assert len(hybrid) > len(audio_packets) // 2
    theirs = opusdec_f32(opus, 1).astype(np.float64)
    ours = read_all(opus, "opus").astype(np.float64)
    assert ours.shape == theirs.shape
    snr_db = 10 * np.log10(np.sum(theirs**2) / max(np.sum((ours - theirs) ** 2), 1e-30))
    assert snr_db >= 60, f"{snr_db:.1f} dB"


@needs("ffmpeg")
def test_ffmpeg_adts_reads_as_ffmpeg_reads_it(tmp_path):
    aac = tmp_path / "in.aac"
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.7", "-ac", "2", "-c:a", "aac",
        "-f", "adts", "-y", aac)
    theirs = tool_f32(run("ffmpeg", "-v", "error", "-i", aac, "-f", "f32le", "-"), 2)
    ours = read_all(aac, "aac")
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-6)


# ------------------------------------------- files other tools leave unusual

def lame_mp3(tmp_path, *opts):
    """Half a second of stereo 44.1 kHz tone encoded by lame."""
    wav = tmp_path / "in.wav"
    sox_tone(wav, 44100, 2, "0.5", "-b", "16")
    mp3 = tmp_path / "lame.mp3"
    run("lame", "--quiet", *opts, wav, mp3)
    return mp3


@needs("sox", "lame", "mpg123")
@pytest.mark.parametrize("case", ["tag short of the first frame", "Info frame with CRC"])
def test_mp3_first_frame_is_found_where_mpg123_finds_it(tmp_path, case):
    mp3 = lame_mp3(tmp_path, *(["-p"] if case == "Info frame with CRC" else []))
    if case == "Info frame with CRC":
        assert mp3.read_bytes()[1] & 1 == 0  # protection bit: a CRC follows every header, the Info frame's too
    else:
        # An ID3v2 tag declaring 20 bytes, then padding it does not count,
        # with a lone frame header in it that no frame follows.
        tag = b"ID3\x03\x00\x00\x00\x00\x00\x14" + b"T" * 20 + b"\0\xff\xfb\x90\0" + bytes(700)
        mp3.write_bytes(tag + mp3.read_bytes())
    theirs = mpg123_f32(mp3, 2)
    assert theirs.shape[1] == 22050
    ours = as_unit(read_all(mp3, "mp3"))
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-4)


@needs("sox", "lame")
def test_inputs_without_an_mp3_audio_frame_are_refused(tmp_path):
    tagged = lame_mp3(tmp_path, "--tt", "title", "--add-id3v2").read_bytes()
    assert tagged[:3] == b"ID3"
    tag_end = 10 + sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(tagged[6:10]))
    plain = lame_mp3(tmp_path).read_bytes()
    cases = {
        "ID3 tag alone": tagged[:tag_end],
        "cut inside the Info frame": plain[:200],
        "a WAV file": (tmp_path / "in.wav").read_bytes(),
        "text": b"not audio at all\n" * 50,
        "zeros": bytes(5000),
    }
    for name, data in cases.items():
        path = tmp_path / "x.mp3"
        path.write_bytes(data)
        with pytest.raises(RuntimeError, match="^format error: no MP3 audio frame found$"):
            pk.AudioFileReader(str(path), "mp3")
    # An empty input is an empty stream.
    (tmp_path / "empty.mp3").write_bytes(b"")
    assert pk.AudioFileReader(str(tmp_path / "empty.mp3"), "mp3").next_frame() is None


@needs("sox")
def test_odd_8_bit_wav_reads_as_many_samples_as_sox_says(tmp_path):
    path = tmp_path / "odd.wav"
    sox_tone(path, 8000, 1, "0.1251", "-e", "unsigned-integer", "-b", "8")
    n = int(run("sox", "--i", "-s", path))
    assert n % 2 == 1 and len(path.read_bytes()) % 2 == 0  # sox wrote the pad byte
    ours = read_all(path, "wav")
    assert ours.shape == (1, n)
    np.testing.assert_array_equal(ours, sox_f32(path, 1))


# sox encoding, channels, header patch {offset: bits}, stored type, valid bits
VALID_BITS = [
    (("-e", "signed-integer", "-b", "16"), 1, {34: 12}, np.int16, 12),     # format code 1, 12 bits in 2 bytes
    (("-e", "unsigned-integer", "-b", "8"), 1, {34: 5}, np.uint8, 5),      # 5 bits in 1 byte
    (("-e", "signed-integer", "-b", "24"), 2, {38: 20}, "i24", 20),        # extensible, 20 valid of 24
    (("-e", "signed-integer", "-b", "32"), 2, {38: 24}, np.int32, 24),     # extensible, 24 valid of 32
]


@needs("sox")
@pytest.mark.parametrize("encoding,channels,patch,stored,valid", VALID_BITS, ids=["12in2", "5in1", "20in3", "24in4"])
def test_wav_with_fewer_valid_bits_than_its_container_reads_at_full_scale(tmp_path, encoding, channels, patch, stored,
                                                                          valid):
    path = tmp_path / "in.wav"
    sox_tone(path, 44100, channels, "0.1", *encoding)
    raw = bytearray(path.read_bytes())
    assert raw[20:22] == (b"\xfe\xff" if 38 in patch else b"\x01\x00")
    for at, bits in patch.items():
        raw[at:at + 2] = bits.to_bytes(2, "little")
    path.write_bytes(raw)
    samples = data_chunk(path, stored).reshape(-1, channels).T
    container = 24 if stored == "i24" else 8 * np.dtype(stored).itemsize
    if stored == "i24":
        want = (samples & ~((1 << (24 - valid)) - 1)) / 2.0 ** 23
    else:
        unused = (1 << (container - valid)) - 1
        want = as_unit((samples & ~np.array(unused, samples.dtype)).astype(samples.dtype))
    ours = read_all(path, "wav")
    assert ours.shape == samples.shape
    np.testing.assert_array_equal(ours, want.astype(np.float32))


@needs("ffmpeg")
@pytest.mark.parametrize("form", [b"RF64", b"BW64"])
def test_rf64_and_bw64_read_as_ffmpeg_reads_them(tmp_path, form):
    path = tmp_path / "in.wav"
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.3", "-ac", "2",
        "-c:a", "pcm_s16le", "-rf64", "always", "-y", path)
    theirs = tool_f32(run("ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"), 2)
    raw = path.read_bytes()
    assert raw[:4] == b"RF64" and raw[12:16] == b"ds64"
    path.write_bytes(form + raw[4:])  # BW64 has the same layout
    np.testing.assert_array_equal(read_all(path, "wav"), theirs)


@needs("sox")
@pytest.mark.parametrize("encoding,holds", [
    ("u-law", "µ-law (format code 7)"), ("a-law", "A-law (format code 6)"),
    ("ms-adpcm", "Microsoft ADPCM (format code 2)"), ("ima-adpcm", "IMA ADPCM (format code 17)"),
])
def test_wav_refusals_say_what_the_file_holds(tmp_path, encoding, holds):
    path = tmp_path / "in.wav"
    sox_tone(path, 8000, 1, "0.1", "-e", encoding)
    r = pk.AudioFileReader(str(path), "wav")
    with pytest.raises(RuntimeError, match=f"^format error: {re.escape(holds)} is not supported$"):
        r.next_frame()


@needs("sox", "flac")
def test_flac_cut_short_returns_every_whole_frame_then_says_it_is_truncated(tmp_path):
    wav = tmp_path / "in.wav"
    sox_tone(wav, 44100, 2, "1", "-b", "16")
    flac = tmp_path / "in.flac"
    run("flac", "--silent", "-f", "-o", flac, wav)
    # flac's own analysis: where each frame starts and how long it is.
    frames = [dict(kv.split("=") for kv in line.split("\t") if "=" in kv)
              for line in run("flac", "-a", "-c", "--silent", flac).decode().splitlines() if line.startswith("frame=")]
    whole = read_all(flac, "flac")
    raw = flac.read_bytes()
    for k in (3, len(frames) - 1):  # cut inside a middle frame, and inside the last
        cut = int(frames[k]["offset"]) + int(frames[k]["bits"]) // 16
        before = sum(int(f["blocksize"]) for f in frames[:k])
        path = tmp_path / "cut.flac"
        path.write_bytes(raw[:cut])
        r = pk.AudioFileReader(str(path), "flac")
        got = []
        with pytest.raises(RuntimeError, match=f"^format error: truncated FLAC file: the stream ends after {before} "
                                               f"of 44100 samples$"):
            while (f := r.next_frame()) is not None:
                got.append(f)
        np.testing.assert_array_equal(np.concatenate(got, axis=1), whole[:, :before])
        assert r.next_frame() is None


# ------------------------------------------------------------------ writing

def write(path, fmt, af, pcm, **opts):
    write_all(pk.AudioFileWriter(str(path), fmt, input_format=af, **opts), pcm, chunk=1500, planar=af.planar)


# format, file name, rate, sample type, planar, options, tool check, exact decoded length
WRITTEN = [
    ("wav", "o.wav", 44100, "i16", False, {}, "sox", True),
    ("wav", "f.wav", 48000, "f32", True, {"wav_output_format": "f32le"}, "sox", True),
    ("mp3", "a.mp3", 22050, "f32", True, {"bitrate": 64000}, "mpg123", True),
    ("mp3", "b.mp3", 48000, "i16", True, {}, "mpg123", True),
    ("flac", "a.flac", 44100, "i16", False, {}, "flac", True),
    ("flac", "b.flac", 96000, "f64", True, {"compression_level": 8}, "flac", True),
    ("opus_ogg", "a.opus", 48000, "f32", False, {}, "opusinfo", True),
    ("opus_ogg", "b.opus", 48000, "i32", False, {"bitrate": 64000}, "opusinfo", True),
    # Raw AAC has no way to record its length: whole frames of 1024 decode,
    # after the encoder's 1024 samples of priming.
    ("aac_adts", "a.aac", 48000, "i16", False, {}, "ffmpeg", False),
]


def typed(unit, sample_type):
    """Float samples in [-1, 1] as the given sample type, full scale."""
    if sample_type in ("f32", "f64"):
        return unit.astype(np.float32 if sample_type == "f32" else np.float64)
    if sample_type == "u8":
        return (np.round(unit * 127) + 128).astype(np.uint8)
    bits = {"i16": 16, "i32": 32, "i64": 64}[sample_type]
    return np.round(unit * (2.0 ** (bits - 1) - 1)).astype({16: np.int16, 32: np.int32, 64: np.int64}[bits])


def check_without_warning(*cmd):
    """Runs a tool's check of a file: it must pass and warn about nothing."""
    p = subprocess.run([str(c) for c in cmd], capture_output=True)
    said = (p.stdout + p.stderr).decode(errors="replace")
    assert p.returncode == 0 and "warn" not in said.lower(), f"{cmd[0]}: {said}"
    return p.stdout


def tool_decoded_length(tool, path, channels):
    if tool == "sox":
        check_without_warning("sox", "--i", path)
        return int(run("sox", "--i", "-s", path))
    if tool == "mpg123":
        check_without_warning("mpg123", "-t", "-q", path)
        return mpg123_f32(path, channels).shape[1]
    if tool == "flac":
        check_without_warning("flac", "-t", "--silent", path)
        decoded = path.with_suffix(".decoded.wav")
        run("flac", "-d", "--silent", "-f", "-o", decoded, path)
        return int(run("sox", "--i", "-s", decoded))
    if tool == "opusinfo":
        check_without_warning("opusinfo", path)
        return opusdec_f32(path, channels).shape[1]
    return len(run("ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "f32le", "-")) // (4 * channels)


@needs("sox", "mpg123", "flac", "opusinfo", "opusdec", "ffmpeg")
@pytest.mark.parametrize("fmt,name,rate,sample_type,planar,opts,tool,exact", WRITTEN, ids=[c[1] for c in WRITTEN])
def test_written_files_pass_the_tools_and_decode_to_their_length(tmp_path, fmt, name, rate, sample_type, planar, opts,
                                                                  tool, exact):
    n = int(1.37 * rate)
    unit = tone(n, rate, 2)
    pcm = typed(unit, sample_type)
    path = tmp_path / name
    write(path, fmt, pk.AudioFormat(rate, 2, sample_type, planar=planar), pcm if planar else pcm.T.copy(), **opts)
    length = tool_decoded_length(tool, path, 2)
    if exact:
        assert length == n
    else:
        assert n + 1024 <= length <= n + 2048 + 1023


# Where the design fixes a refusal for a sample type or layout, its message.
REFUSED = {
    ("wav", "u8"): "WAV writer supports only I16/F32", ("wav", "i32"): "WAV writer supports only I16/F32",
    ("wav", "i64"): "WAV writer supports only I16/F32", ("wav", "f64"): "WAV writer supports only I16/F32",
    ("mp3", "interleaved"): "MP3 writer expects planar samples",
    ("mp3", "u8"): "MP3 writer sample_type must be one of", ("mp3", "i64"): "MP3 writer sample_type must be one of",
    ("mp3", "f64"): "MP3 writer sample_type must be one of",
    ("opus_ogg", "planar"): "opus_ogg writer 需要 interleaved samples",
    ("opus_ogg", "i64"): "Opus Ogg writer supports only packed", ("opus_ogg", "f64"): "Opus Ogg writer supports only packed",
}

# How close the decoded signal must come to the input (as fractions of full
# scale): exact formats by their stored precision, lossy ones by the error
# energy relative to the signal's (after the codec's fixed delay).
EXACT_TOLERANCE = {
    ("wav", "i16"): 0.0, ("wav", "f32"): 2.0 ** -15,  # 16-bit file: one step
    ("flac", "u8"): 0.0, ("flac", "i16"): 0.0,
    ("flac", "i32"): 2.0 ** -23, ("flac", "i64"): 2.0 ** -23, ("flac", "f32"): 2.0 ** -23, ("flac", "f64"): 2.0 ** -23,
}
LOSSY_DELAY = {"mp3": 0, "opus_ogg": 0, "aac_adts": 1024}


@pytest.mark.parametrize("layout", ["planar", "interleaved"])
@pytest.mark.parametrize("sample_type", ["u8", "i16", "i32", "i64", "f32", "f64"])
@pytest.mark.parametrize("fmt", ["wav", "mp3", "aac_adts", "flac", "opus_ogg"])
def test_every_writer_takes_every_sample_type_unless_refused(tmp_path, fmt, sample_type, layout):
    rate, n = 48000, 9600
    planar = layout == "planar"
    unit = tone(n, rate, 2)
    pcm = typed(unit, sample_type)
    af = pk.AudioFormat(rate, 2, sample_type, planar=planar)
    path = tmp_path / {"opus_ogg": "x.opus", "aac_adts": "x.aac"}.get(fmt, f"x.{fmt}")
    refusal = REFUSED.get((fmt, layout)) or REFUSED.get((fmt, sample_type))  # the layout is checked first
    if refusal:
        with pytest.raises((RuntimeError, ValueError), match=refusal):
            write(path, fmt, af, pcm if planar else pcm.T.copy())
        return
    write(path, fmt, af, pcm if planar else pcm.T.copy())
    # The input as the writer saw it (after its own rounding to the type).
    sent = as_unit(pcm)
    got = as_unit(read_all(path, fmt))
    if fmt in ("wav", "flac"):
        assert got.shape == sent.shape
        np.testing.assert_allclose(got, sent, rtol=0, atol=EXACT_TOLERANCE[(fmt, sample_type)] + 1e-12)
        return
    delay = LOSSY_DELAY[fmt]
    if fmt != "aac_adts":
        assert got.shape == sent.shape  # exact lengths
    body = slice(2000, n - 2000)
    err = got[:, delay:delay + n][:, body] - sent[:, body]
    snr = 10 * np.log10(np.sum(sent[:, body] ** 2) / np.sum(err ** 2))
    # FFmpeg's own AAC encoder does worst on two pure tones: about 16 dB.
    assert snr > 12, f"{snr:.1f} dB"


@needs("sox")
@pytest.mark.parametrize("channels,output", [(1, "f32le"), (2, "f32le"), (6, "f32le"), (2, "pcm16le"), (6, "pcm16le")])
def test_written_wav_headers_pass_sox_without_a_warning(tmp_path, channels, output):
    # Float needs the fmt chunk's size field and a fact chunk; more than two
    # channels the extensible format.
    n = 1001
    unit = tone(n, 48000, channels).astype(np.float32)
    path = tmp_path / "o.wav"
    write(path, "wav", pk.AudioFormat(48000, channels, "f32"), unit, wav_output_format=output)
    check_without_warning("sox", "--i", path)
    assert int(run("sox", "--i", "-s", path)) == n
    # sox agrees, at the resolution of its own float output (24 bits).
    np.testing.assert_allclose(read_all(path, "wav"), sox_f32(path, channels), rtol=0, atol=2.0 ** -24)


# format, file name, input format, the tool's check of an empty file
EMPTY = [
    ("wav", "e.wav", pk.AudioFormat(44100, 2, "f32"), ["sox", "--i"]),
    ("flac", "e.flac", pk.AudioFormat(44100, 2, "i16", planar=False), ["flac", "-t", "--silent"]),
    ("opus_ogg", "e.opus", pk.AudioFormat(48000, 2, "f32", planar=False), ["opusinfo"]),
    ("mp3", "e.mp3", pk.AudioFormat(44100, 2, "f32"), None),
    ("aac_adts", "e.aac", pk.AudioFormat(44100, 2, "f32"), None),
]


@needs("sox", "flac", "opusinfo")
@pytest.mark.parametrize("fmt,name,af,check", EMPTY, ids=[c[1] for c in EMPTY])
def test_writer_finalized_without_samples_leaves_a_valid_empty_file(tmp_path, fmt, name, af, check):
    # Raw MP3 and ADTS streams of no frame are empty files; the others say
    # "no samples" in their headers. Ours read each as an empty stream.
    path = tmp_path / name
    pk.AudioFileWriter(str(path), fmt, input_format=af).finalize()
    if check is None:
        assert path.stat().st_size == 0
    elif fmt == "flac":
        # FLAC's sample count 0 is also its "unknown": flac passes the file
        # but says it cannot check the count.
        p = subprocess.run([*check, str(path)], capture_output=True)
        assert p.returncode == 0 and p.stderr.decode().endswith("since it was unset in the STREAMINFO\n"), p.stderr
    else:
        check_without_warning(*check, path)
    if fmt == "wav":
        assert int(run("sox", "--i", "-s", path)) == 0
    assert pk.AudioFileReader(str(path), fmt).next_frame() is None
