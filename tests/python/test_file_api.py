"""The one-call file functions: read() against the frame-by-frame reader
(whole files, ranges, conversions, mix-down, resampling), info() against
independent tools (soxi, metaflac, ffprobe), write() read back by ours and
by those tools. Fixtures are made at test time by sox, flac, lame, opusenc
and ffmpeg."""
import json
import re
import shutil
import subprocess

import numpy as np
import pytest

import pykestrune as pk
from pcm_files import read_all
from tool_files import MAKERS, make_files, run

RATE = 44100
SECONDS = 1.5


def needs(*tools):
    missing = [t for t in tools if not shutil.which(t)]
    return pytest.mark.skipif(bool(missing), reason=f"not installed: {', '.join(missing)}")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """One stereo file per format, made from a 16-bit WAV by sox."""
    return make_files(tmp_path_factory.mktemp("file_api"), RATE, SECONDS)


def as_unit(pcm):
    if pcm.dtype.kind == "i":
        return pcm.astype(np.float64) / 2.0 ** (8 * pcm.dtype.itemsize - 1)
    return pcm.astype(np.float64)


@pytest.mark.parametrize("ext", MAKERS)
def test_read_gives_what_the_frame_reader_gives(files, ext):
    path, fmt = files[ext]
    frames = read_all(path, fmt)
    native = frames.dtype
    for given in (str(path), path):
        pcm, rate = pk.read(given, dtype=native)
        assert rate == (48000 if ext == "opus" else RATE)
        assert pcm.dtype == native and pcm.flags.c_contiguous
        np.testing.assert_array_equal(pcm, frames)
    as_f32, _ = pk.read(path)
    assert as_f32.dtype == np.float32
    np.testing.assert_allclose(as_f32, as_unit(frames), atol=1e-7)


# How far a range or a seek may stray from the same samples of a full
# read: WAV, FLAC and MP3 are exact; Opus and AAC restart their decoder a
# little before the target and converge on the full decode. Each bound is
# far below what one sample of shift makes of these tones (about 0.05).
SEEK_TOLERANCE = {"wav": 0, "flac": 0, "mp3": 0, "opus": 1e-3, "aac": 1e-2}


@pytest.mark.parametrize("ext", MAKERS)
def test_ranges_are_sample_exact_slices_of_the_whole(files, ext):
    path, _ = files[ext]
    whole, _ = pk.read(path)
    n = whole.shape[1]
    for start, frames in [(0, 1), (1, 1000), (4095, 4097), (n // 2 + 7, 2000), (n - 10, None), (n - 10, 1000),
                          (n, None), (n + 5, 3), (100, 0)]:
        part, _ = pk.read(path, start=start, frames=frames)
        end = n if frames is None else start + frames
        np.testing.assert_allclose(part, whole[:, start:end], rtol=0, atol=SEEK_TOLERANCE[ext],
                                   err_msg=f"start={start} frames={frames}")
        assert part.shape[0] == 2


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def with_last_granule(data, scale):
    """The Ogg file `data` with its last page's granule position scaled, so
    that its header tells another length than the stream holds."""
    at = data.rindex(b"OggS")
    page = bytearray(data[at:])
    granule = int.from_bytes(page[6:14], "little")
    page[6:14] = int(granule * scale).to_bytes(8, "little")
    page[22:26] = bytes(4)
    page[22:26] = ogg_crc(page).to_bytes(4, "little")
    return data[:at] + bytes(page)


@needs("ffmpeg", "opusenc")
def test_long_opus_reads_give_the_samples_of_one_decode_from_the_start(tmp_path):
    # Whole reads of long Ogg Opus files (paths of regular files) decode the
    # second half on a second thread: the samples must be those the one
    # decode from the start gives (read from memory, one thread), for every
    # coding mode, output type and layout, and when the header claims a
    # length the stream does not have.
    wav = tmp_path / "src.wav"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=25:a=0.2:r=48000", "-f", "lavfi",
        "-i", "sine=f=330:d=25:r=48000", "-filter_complex", "amix=inputs=2", "-ac", "2", wav)
    made = {
        "celt": lambda dst: run("opusenc", "--quiet", "--bitrate", "96", wav, dst),
        "hybrid": lambda dst: run("opusenc", "--quiet", "--bitrate", "24", wav, dst),
        "silk-mono": lambda dst: run("ffmpeg", "-v", "error", "-y", "-i", wav, "-ac", "1", "-c:a", "libopus",
                                     "-application", "voip", "-b:a", "12k", dst),
    }
    for name, make in made.items():
        path = tmp_path / f"{name}.opus"
        make(path)
        data = path.read_bytes()
        variants = {"": data, "long-header": with_last_granule(data, 3.0),
                    "short-header": with_last_granule(data, 0.6)}
        for variant, content in variants.items():
            path.write_bytes(content)
            for kwargs in ({}, {"dtype": "int16", "layout": "interleaved"}):
                got, rate = pk.read(path, **kwargs)
                want, _ = pk.read(content, format="opus", **kwargs)
                assert rate == 48000
                assert got.shape == want.shape and got.shape[-1 if not kwargs else 0] > 20 * 48000, (name, variant)
                assert np.array_equal(got, want), (name, variant, kwargs)


@pytest.mark.parametrize("ext", MAKERS)
def test_seek_and_tell(files, ext):
    path, fmt = files[ext]
    whole, _ = pk.read(path)
    n = whole.shape[1]

    def read_on(r, count):
        """`count` samples from where the reader is, as float."""
        got = []
        while sum(b.shape[1] for b in got) < count:
            b = r.next_frame()
            if b is None:
                break
            got.append(as_unit(b))
        return np.concatenate(got, axis=1)[:, :count] if got else np.zeros((2, 0))

    r = pk.AudioFileReader(path, fmt)
    assert r.tell() == 0
    first = r.next_frame()
    assert r.tell() == first.shape[1]  # tell after a partial read
    # Forward, backward, into the last frame; each lands exactly.
    for target in (n // 2 + 3, 4097, 1, n - 5):
        assert r.seek(target) == target
        assert r.tell() == target
        got = read_on(r, 1500)
        np.testing.assert_allclose(got, whole[:, target:target + 1500], rtol=0, atol=SEEK_TOLERANCE[ext],
                                   err_msg=f"seek({target})")
    # At or past the end: the reader is at the end, and stays usable.
    for target in (n, n + 1000):
        assert r.seek(target) == n and r.tell() == n
        assert r.next_frame() is None
    # Back to the start after the end: the whole stream again.
    assert r.seek(0) == 0
    np.testing.assert_allclose(read_on(r, n + 1), whole, rtol=0, atol=SEEK_TOLERANCE[ext])
    assert r.tell() == n
    with pytest.raises(ValueError, match="frame must be >= 0, -1 given"):
        r.seek(-1)
    assert r.tell() == n


def test_seek_in_a_pipe_goes_forward_only(files):
    path, _ = files["wav"]
    whole, _ = pk.read(path)
    with open(path, "rb") as src:
        p = subprocess.Popen(["cat"], stdin=src, stdout=subprocess.PIPE)
    try:
        with pk.AudioFileReader(f"/dev/fd/{p.stdout.fileno()}", "wav") as r:
            assert r.seek(1000) == 1000
            np.testing.assert_array_equal(r.next_frame(), whole[:, 1000:2024])
            with pytest.raises(RuntimeError, match="cannot seek backwards in a pipe"):
                r.seek(10)
    finally:
        p.kill()
        p.stdout.close()
        p.wait(timeout=10)


def test_dtype_layout_and_mix_down(files):
    path, _ = files["wav"]
    f32, _ = pk.read(path)
    i16, _ = pk.read(path, dtype="int16", layout="interleaved")
    assert i16.shape == f32.T.shape
    np.testing.assert_array_equal(i16.T.astype(np.float32) / 32768, f32)
    f64, _ = pk.read(path, dtype=np.float64)
    np.testing.assert_array_equal(f64, f32.astype(np.float64))
    mono, _ = pk.read(path, channels=1)
    assert mono.shape == (1, f32.shape[1])
    np.testing.assert_allclose(mono[0], f32.mean(axis=0), atol=1e-7)
    same, _ = pk.read(path, channels=2)
    np.testing.assert_array_equal(same, f32)


def test_resample_on_the_way_keeps_the_length_and_the_pitch(files):
    path, _ = files["flac"]
    pcm, rate = pk.read(path, resample_to=16000)
    assert rate == 16000
    assert abs(pcm.shape[1] - SECONDS * 16000) <= 2
    spectrum = np.abs(np.fft.rfft(pcm[0]))
    assert abs(np.argmax(spectrum) * rate / pcm.shape[1] - 440) < 2


@pytest.mark.parametrize("kwargs, error", [
    ({"dtype": "float16"}, "dtype float16"),
    ({"layout": "rows"}, "layout"),
    ({"channels": 3}, "channels=3 given"),
    ({"channels": 0}, "channels must be > 0"),
    ({"resample_to": 0}, "resample_to must be > 0"),
    ({"format": "ogg"}, "format"),
])
def test_read_refuses_bad_arguments(files, kwargs, error):
    with pytest.raises(ValueError, match=error):
        pk.read(files["wav"][0], **kwargs)


def test_format_comes_from_the_extension_else_the_contents(files, tmp_path):
    for ext, (path, fmt) in files.items():
        unnamed = tmp_path / f"{ext}.bin"
        shutil.copy(path, unnamed)
        np.testing.assert_array_equal(pk.read(unnamed)[0], pk.read(path)[0])
        assert pk.info(unnamed).format == fmt
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"no audio here" * 100)
    with pytest.raises(RuntimeError, match="unknown audio format"):
        pk.read(junk)
    with pytest.raises(RuntimeError, match="io error"):
        pk.info(tmp_path / "missing.wav")


def ffprobe(path):
    out = run("ffprobe", "-v", "error", "-show_streams", "-of", "json", path)
    return json.loads(out)["streams"][0]


@needs("soxi", "metaflac", "ffprobe", "opusinfo")
def test_info_agrees_with_independent_tools(files):
    for ext, (path, fmt) in files.items():
        info = pk.info(path)
        pcm, rate = pk.read(path)
        assert (info.format, info.sample_rate, info.channels) == (fmt, rate, 2), ext
        assert info.frames_exact, ext
        assert info.frames == pcm.shape[1], ext  # what read() gives, sample for sample
        assert info.duration == pytest.approx(pcm.shape[1] / rate)
        assert info.bitrate and info.bitrate > 0
        probe = ffprobe(path)
        assert int(probe["channels"]) == 2
        if ext != "opus":
            assert int(probe["sample_rate"]) == info.sample_rate
    wav, flac = files["wav"][0], files["flac"][0]
    assert pk.info(wav).frames == int(run("soxi", "-s", wav))
    assert pk.info(wav).bits_per_sample == int(run("soxi", "-b", wav)) == 16
    assert pk.info(flac).frames == int(run("metaflac", "--show-total-samples", flac))
    assert pk.info(flac).bits_per_sample == int(run("metaflac", "--show-bps", flac))
    assert pk.info(files["mp3"][0]).codec == "mp3"
    # Opus: ffprobe counts the pre-skip that opusinfo reports, ours leaves it out.
    opus = files["opus"][0]
    pre_skip = int(re.search(r"Pre-skip: (\d+)", run("opusinfo", opus)).group(1))
    assert pk.info(opus).frames + pre_skip == int(ffprobe(opus)["duration_ts"])


@needs("ffmpeg")
def test_mp3_without_an_info_frame_is_an_estimate(files, tmp_path):
    bare = tmp_path / "bare.mp3"
    run("ffmpeg", "-v", "error", "-y", "-i", files["wav"][0], "-c:a", "libmp3lame", "-b:a", "128k",
        "-write_xing", "0", bare)
    info = pk.info(bare)
    assert not info.frames_exact
    assert info.bitrate == 128000
    assert info.frames == pytest.approx(pk.read(bare)[0].shape[1], rel=0.05)
    assert "estimated" in repr(info)


@pytest.mark.parametrize("ext, dtype, kwargs, tol, bits", [
    ("wav", np.float32, {}, 0, 32),                        # floats stored as they are
    ("wav", np.float32, {"subtype": "i16"}, 1 / 32767, 16),
    ("wav", np.float64, {"subtype": "i24"}, 2.0 ** -23, 24),
    ("wav", np.int32, {"subtype": "i32"}, 0, 32),
    ("wav", np.float32, {"subtype": "f64"}, 0, 64),
    ("wav", np.int16, {"layout": "interleaved"}, 0, 16),
    ("flac", np.int16, {"compression_level": 8}, 0, 16),
    ("flac", np.float32, {"subtype": "i16"}, 1 / 32767, 16),
    ("flac", np.int32, {"subtype": "i24"}, 2.0 ** -23, 24),
    ("mp3", np.float32, {"bitrate": 192000}, None, None),
    ("aac", np.float32, {}, None, None),
    ("opus", np.float32, {}, None, None),
])
def test_write_then_read_back(tmp_path, ext, dtype, kwargs, tol, bits):
    rate = 48000
    t = np.arange(rate) / rate
    pcm = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.25 * np.sin(2 * np.pi * 880 * t)])
    data = pcm.astype(dtype)
    if np.dtype(dtype).kind == "i":
        full = 2.0 ** (8 * np.dtype(dtype).itemsize - 1)
        data = (pcm * (full - 1)).round().astype(dtype)
        pcm = data / full
    if dtype == np.float32:
        pcm = data.astype(np.float64)
    if kwargs.get("layout") == "interleaved":
        data = data.T.copy()
    path = tmp_path / f"out.{ext}"
    pk.write(path, data, rate, **kwargs)
    back, back_rate = pk.read(path, dtype=np.float64)
    assert back_rate == rate
    if tol is None:  # lossy: the level survives
        assert back.shape[0] == 2
        np.testing.assert_allclose(np.sqrt(np.mean(back[:, 5000:40000] ** 2, axis=1)),
                                   np.sqrt(np.mean(pcm[:, 5000:40000] ** 2, axis=1)), rtol=0.05)
        return
    np.testing.assert_allclose(back, pcm, rtol=0, atol=tol + 1e-9 if tol else 6e-8)
    if shutil.which("soxi"):  # what an independent tool says the file stores
        assert int(run("soxi", "-s", path)) == rate
        assert int(run("soxi", "-b", path)) == bits


def test_write_mono_from_one_dimension_and_refusals(tmp_path):
    pk.write(tmp_path / "mono.wav", np.zeros(100, np.float32), 8000)
    assert pk.read(tmp_path / "mono.wav")[0].shape == (1, 100)
    cases = [
        (dict(file=tmp_path / "x.xyz", data=np.zeros((1, 4), np.float32), sample_rate=8000), "format="),
        (dict(file=tmp_path / "x.wav", data=np.zeros((1, 4), np.float32), sample_rate=8000, subtype="i8"),
         "subtype i8"),
        (dict(file=tmp_path / "x.flac", data=np.zeros((1, 4), np.float32), sample_rate=8000, subtype="f32"),
         "subtype f32"),
        (dict(file=tmp_path / "x.mp3", data=np.zeros((1, 4), np.float32), sample_rate=8000, subtype="f32"),
         "subtype f32"),
        (dict(file=tmp_path / "x.wav", data=np.zeros((1, 4), np.float16), sample_rate=8000), "dtype float16"),
        (dict(file=tmp_path / "x.wav", data=np.zeros((1, 2, 3), np.float32), sample_rate=8000), "3 given"),
        (dict(file=tmp_path / "x.wav", data=np.zeros((1, 4), np.float32), sample_rate=0), "sample_rate"),
        (dict(file=tmp_path / "x.opus", data=np.zeros((1, 4), np.float32), sample_rate=44100), "48kHz"),
    ]
    for kwargs, error in cases:
        with pytest.raises(ValueError, match=error):
            pk.write(**kwargs)


@pytest.mark.parametrize("ext", MAKERS)
def test_reader_properties_and_iteration(files, ext):
    path, fmt = files[ext]
    whole, rate = pk.read(path, dtype=read_all(path, fmt).dtype)
    r = pk.AudioFileReader(path, fmt)
    # Asking for the format reads the first frame ahead; it is not lost.
    assert (r.sample_rate, r.channels) == (rate, 2)
    assert r.frames == whole.shape[1] == pk.info(path).frames
    assert r.duration == pytest.approx(whole.shape[1] / rate)
    blocks = list(r)
    assert all(b.ndim == 2 and b.shape[0] == 2 for b in blocks)
    np.testing.assert_array_equal(np.concatenate(blocks, axis=1), whole)
    assert r.next_frame() is None and list(r) == []


@needs("sox", "flac")
def test_reader_frames_unknown_when_the_headers_do_not_tell(files, tmp_path):
    # flac writing to a pipe from input of unknown length cannot go back to
    # fill in the length.
    piped = tmp_path / "piped.flac"
    raw = subprocess.run(["sox", str(files["wav"][0]), "-t", "raw", "-"], capture_output=True, check=True).stdout
    flac = subprocess.run(["flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
                           "--bps=16", f"--sample-rate={RATE}", "-c", "-"], input=raw, capture_output=True, check=True)
    piped.write_bytes(flac.stdout)
    r = pk.AudioFileReader(piped, "flac")
    assert r.frames is None and r.duration is None
    assert r.sample_rate == RATE
    assert sum(b.shape[1] for b in r) == int(RATE * SECONDS)
    assert not pk.info(piped).frames_exact


@pytest.mark.parametrize("sample_type, data, hint", [
    ("f32", (np.ones((2, 100)) * 16000).astype(np.int16), "pcm / 32768"),
    ("f32", np.full((2, 100), 200, np.uint8), "(pcm - 128) / 128"),
    ("i16", np.full((2, 100), 0.5, np.float32), "(pcm * 32767).round()"),
])
def test_clipping_cast_warns_once_and_keeps_the_cast(tmp_path, sample_type, data, hint):
    path = tmp_path / "cast.wav"
    w = pk.AudioFileWriter(path, "wav", input_format=pk.AudioFormat(8000, 2, sample_type),
                           wav_output_format="f32le")
    with pytest.warns(UserWarning) as caught:
        w.write_pcm(data)
        w.write_pcm(data)
    assert len(caught) == 1
    text = str(caught[0].message)
    assert str(path) in text and hint in text and data.dtype.name in text
    w.finalize()
    cast = data.astype({"f32": np.float32, "i16": np.int16}[sample_type])  # by value, as before
    expected = cast / 32768 if sample_type == "i16" else cast
    np.testing.assert_allclose(pk.read(path)[0], np.concatenate([expected, expected], axis=1), atol=1e-7)


def test_no_warning_when_nothing_would_clip(tmp_path, recwarn):
    w = pk.AudioFileWriter(tmp_path / "ok.wav", "wav", input_format=pk.AudioFormat(8000, 1, "f32"))
    w.write_pcm(np.zeros((1, 10), np.int16))              # integers within [-1, 1]
    w.write_pcm(np.full((1, 10), 0.5, np.float64))        # float for float
    w2 = pk.AudioFileWriter(tmp_path / "ok2.wav", "wav", input_format=pk.AudioFormat(8000, 1, "i16"))
    w2.write_pcm(np.full((1, 10), 1000.0))                # floats holding integer samples
    assert not [w for w in recwarn if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("fmt, af", [
    ("wav", pk.AudioFormat(48000, 2, "f32")),
    ("mp3", pk.AudioFormat(48000, 2, "f32")),
    ("aac", pk.AudioFormat(48000, 2, "f32")),
    ("flac", pk.AudioFormat(48000, 2, "i16")),
    ("opus", pk.AudioFormat(48000, 2, "f32", planar=False)),
])
def test_writing_after_finalize_is_refused_and_the_file_untouched(tmp_path, fmt, af):
    path = tmp_path / f"done.{fmt}"
    pcm = np.zeros((2, 4800) if af.planar else (4800, 2), {"f32": np.float32, "i16": np.int16}[af.sample_type])
    w = pk.AudioFileWriter(path, fmt, input_format=af)
    w.write_pcm(pcm)
    w.finalize()
    before = path.read_bytes()
    for attempt in (lambda: w.write_pcm(pcm), lambda: w.push(pk.NodeBuffer.pcm(pcm, af))):
        with pytest.raises(RuntimeError, match=f"^{re.escape(str(path))} is finalized"):
            attempt()
    del w
    assert path.read_bytes() == before
