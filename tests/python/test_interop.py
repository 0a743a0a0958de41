"""Files made by independent tools (sox, lame, flac, opusenc, ffmpeg) read
correctly, and files we write pass those tools' checks and decode to the
samples written. Fixtures are made at test time; the tools are installed by
scripts/setup.sh."""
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
    # A writer dropped without finalize keeps zero sizes (as designed); one
    # that appended after finalize leaves sizes short of the samples. Both
    # files read in full.
    pcm = tone(5000, 8000, 2).astype(np.float32)
    fmt = pk.AudioFormat(8000, 2, "f32")
    dropped = tmp_path / "dropped.wav"
    w = pk.AudioFileWriter(str(dropped), "wav", input_format=fmt, wav_output_format="f32le")
    for i in range(0, 5000, 1200):
        w.write_pcm(pcm[:, i:i + 1200])
    del w
    assert dropped.read_bytes()[40:44] == b"\0\0\0\0"
    np.testing.assert_array_equal(read_all(dropped, "wav"), pcm)

    appended = tmp_path / "appended.wav"
    w = pk.AudioFileWriter(str(appended), "wav", input_format=fmt, wav_output_format="f32le")
    w.write_pcm(pcm[:, :3000])
    w.finalize()
    w.write_pcm(pcm[:, 3000:])
    del w
    np.testing.assert_array_equal(read_all(appended, "wav"), pcm)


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


def tool_decoded_length(tool, path, channels):
    if tool == "sox":
        return int(run("sox", "--i", "-s", path))
    if tool == "mpg123":
        run("mpg123", "-t", "-q", path)
        return mpg123_f32(path, channels).shape[1]
    if tool == "flac":
        run("flac", "-t", "--silent", path)
        decoded = path.with_suffix(".decoded.wav")
        run("flac", "-d", "--silent", "-f", "-o", decoded, path)
        return int(run("sox", "--i", "-s", decoded))
    if tool == "opusinfo":
        run("opusinfo", path)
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
