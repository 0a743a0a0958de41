"""Files given as paths, pathlib paths, bytes-like contents and binary file
objects: every function and class that takes a file reads and writes the
same audio whichever form it gets; outputs that cannot seek; file objects
that fail; operating-system refusals raised as both IoError and the
matching OSError. Fixtures are made at test time by sox, flac, lame,
opusenc and ffmpeg."""
import contextlib
import errno
import io
import os
import pathlib
import pickle
import shutil
import subprocess

import numpy as np
import pytest

import pykestrune as pk
from tool_files import MAKERS, make_files

RATE = 44100


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return make_files(tmp_path_factory.mktemp("file_objects"), RATE, 0.5)


# How a test hands a file in; an open file is closed by the test's stack.
GIVEN = {
    "str": lambda p, stack: str(p),
    "pathlib": lambda p, stack: pathlib.Path(p),
    "bytes": lambda p, stack: p.read_bytes(),
    "bytearray": lambda p, stack: bytearray(p.read_bytes()),
    "memoryview": lambda p, stack: memoryview(p.read_bytes()),
    "BytesIO": lambda p, stack: io.BytesIO(p.read_bytes()),
    "open file": lambda p, stack: stack.enter_context(open(p, "rb")),
}


@pytest.fixture
def stack():
    with contextlib.ExitStack() as s:
        yield s


def frames_of(reader):
    blocks = list(reader)
    return np.concatenate(blocks, axis=1)


@pytest.mark.parametrize("given", GIVEN)
@pytest.mark.parametrize("ext", MAKERS)
def test_every_input_form_reads_the_same_audio(files, ext, given, stack):
    path, fmt = files[ext]
    expected, rate = pk.read(path, format=fmt)

    pcm, r = pk.read(GIVEN[given](path, stack))  # the format from the name, else the contents
    assert r == rate
    np.testing.assert_array_equal(pcm, expected)

    part, _ = pk.read(GIVEN[given](path, stack), format=fmt, start=1000, frames=3000)
    np.testing.assert_array_equal(part, expected[:, 1000:4000])

    want = pk.info(path)
    got = pk.info(GIVEN[given](path, stack))
    assert (got.format, got.sample_rate, got.channels, got.frames) == (want.format, want.sample_rate,
                                                                      want.channels, want.frames)

    reader = pk.AudioFileReader(GIVEN[given](path, stack), fmt, chunk_samples=4096)
    assert reader.frames == want.frames  # headers probed while the reader is open
    blocks = frames_of(reader)  # in the decoder's own sample type
    np.testing.assert_array_equal(blocks, pk.read(path, format=fmt, dtype=blocks.dtype)[0])

    # Seeking goes through the file object too (AAC lands on a frame before
    # and decodes forward, so it is compared with the same seek in the path).
    reader, by_path = pk.AudioFileReader(GIVEN[given](path, stack), fmt), pk.AudioFileReader(path, fmt)
    assert reader.seek(5000) == by_path.seek(5000) == 5000
    np.testing.assert_array_equal(frames_of(reader), frames_of(by_path))


def test_reading_starts_where_the_file_object_stands(files):
    path, fmt = files["flac"]
    expected, _ = pk.read(path)
    f = io.BytesIO(b"\0" * 777 + path.read_bytes())
    f.seek(777)
    pcm, _ = pk.read(f)
    np.testing.assert_array_equal(pcm, expected)


def tone(channels=2, n=20000):
    t = np.arange(n) / 48000
    return np.stack([0.4 * np.sin(2 * np.pi * (300 + 100 * c) * t) for c in range(channels)]).astype(np.float32)


WRITE_FORMATS = ["wav", "flac", "mp3", "opus", "aac"]


class Unseekable(io.RawIOBase):
    """A pipe-like output: write only, no seek, no tell; takes at most 1000
    bytes per call, as a raw file may."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        n = min(len(b), 1000)
        self.data += bytes(b[:n])
        return n


@pytest.mark.parametrize("ext", WRITE_FORMATS)
def test_every_output_form_writes_the_same_audio(tmp_path, ext):
    data = tone()
    fmt = MAKERS[ext][0]
    pk.write(tmp_path / f"a.{ext}", data, 48000)
    expected, _ = pk.read(tmp_path / f"a.{ext}")

    buf = io.BytesIO()
    pk.write(buf, data, 48000, format=fmt)
    with open(tmp_path / f"b.{ext}", "wb") as f:
        pk.write(f, data, 48000)  # the format from the open file's name
    pk.write(str(tmp_path / f"c.{ext}"), data, 48000)
    for written in (buf.getvalue(), tmp_path / f"b.{ext}", tmp_path / f"c.{ext}"):
        pcm, _ = pk.read(written, format=fmt)
        np.testing.assert_array_equal(pcm, expected)

    # The writer class, given the input format at once or from the first push.
    interleaved = ext == "opus"
    af = pk.AudioFormat(48000, 2, "f32", planar=not interleaved)
    pcm_in = data.T.copy() if interleaved else data
    out = io.BytesIO()
    w = pk.AudioFileWriter(out, fmt, input_format=af, wav_output_format="f32le")
    w.write_pcm(pcm_in)
    w.finalize()
    got, _ = pk.read(out.getvalue(), format=fmt)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("ext", WRITE_FORMATS)
def test_an_output_that_cannot_seek(tmp_path, ext):
    """Streaming formats come out as through a path; WAV keeps the "unknown"
    sizes and reads to the end; FLAC has no length in its STREAMINFO; MP3
    keeps its placeholder Info frame, so no gapless trim."""
    data = tone()
    fmt = MAKERS[ext][0]
    pk.write(tmp_path / f"a.{ext}", data, 48000)
    expected, _ = pk.read(tmp_path / f"a.{ext}")
    sink = Unseekable()
    pk.write(sink, data, 48000, format=fmt)
    (tmp_path / f"piped.{ext}").write_bytes(sink.data)

    pcm, _ = pk.read(bytes(sink.data), format=fmt)
    if ext == "mp3":
        assert pcm.shape[1] > expected.shape[1]  # encoder delay and padding kept
    else:
        np.testing.assert_array_equal(pcm, expected)
    if ext == "wav":
        assert sink.data[4:8] == b"\xff\xff\xff\xff" and b"data\xff\xff\xff\xff" in sink.data
    if ext == "flac":
        assert pk.info(bytes(sink.data)).frames is None
    if shutil.which("ffmpeg"):  # an independent decoder takes it too
        p = subprocess.run(["ffmpeg", "-v", "error", "-i", str(tmp_path / f"piped.{ext}"), "-f", "f32le", "-"],
                           capture_output=True)
        assert p.returncode == 0 and len(p.stdout) >= 4 * data.size * 0.95, p.stderr


class Failing(io.BytesIO):
    def __init__(self, data=b"", fail_after=0):
        super().__init__(data)
        self.calls = 0
        self.fail_after = fail_after

    def _maybe_fail(self):
        self.calls += 1
        if self.calls > self.fail_after:
            raise OSError(errno.EIO, "the disk is on fire")

    def readinto(self, b):
        self._maybe_fail()
        return super().readinto(b)

    def write(self, b):
        self._maybe_fail()
        return super().write(b)


@pytest.mark.parametrize("ext", WRITE_FORMATS)
def test_a_file_object_that_raises_is_the_errors_cause(files, ext):
    fmt = MAKERS[ext][0]
    with pytest.raises(pk.IoError) as read_err:
        pk.read(Failing(b"x" * 100), format=fmt)
    with pytest.raises(pk.IoError) as write_err:
        pk.write(Failing(), tone(n=200000), 48000, format=fmt)
    for e in (read_err.value, write_err.value):
        assert isinstance(e, RuntimeError)
        assert isinstance(e.__cause__, OSError) and "the disk is on fire" in str(e.__cause__)
        assert str(e).startswith("io error: OSError: ") and "<Failing>" in str(e)


def test_refused_file_objects():
    with pytest.raises(TypeError, match="text file"):
        pk.read(io.StringIO("RIFF"))
    with pytest.raises(TypeError, match="binary file object"):
        pk.write(io.StringIO(), tone(), 48000, format="wav")
    with pytest.raises(ValueError, match="cannot seek"):
        pk.info(Unseekable())
    with pytest.raises(TypeError, match="argument 'file'"):
        pk.read(42)
    with pytest.raises(TypeError, match="argument 'path'"):
        pk.AudioFileWriter(bytearray(b"contents are no output"), "wav")


def test_the_file_object_is_left_open(files):
    path, _ = files["wav"]
    with open(path, "rb") as f:
        r = pk.AudioFileReader(f, "wav")
        list(r)
        del r
        assert not f.closed
    buf = io.BytesIO()
    pk.write(buf, tone(), 48000, format="wav")
    assert not buf.closed


def os_error_cases(tmp_path):
    missing = tmp_path / "missing.wav"
    folder = tmp_path / "folder.wav"
    folder.mkdir()
    locked = tmp_path / "locked.wav"
    pk.write(locked, tone(), 48000)
    locked.chmod(0)
    fmt = pk.AudioFormat(48000, 2, "f32")
    cases = [
        ("reader, missing", lambda: pk.AudioFileReader(missing, "wav"), FileNotFoundError, errno.ENOENT, missing),
        ("read, missing", lambda: pk.read(missing), FileNotFoundError, errno.ENOENT, missing),
        ("info, missing", lambda: pk.info(str(missing)), FileNotFoundError, errno.ENOENT, missing),
        ("writer, no directory", lambda: pk.AudioFileWriter(tmp_path / "no" / "x.wav", "wav", input_format=fmt),
         FileNotFoundError, errno.ENOENT, tmp_path / "no" / "x.wav"),
        ("reader, directory", lambda: pk.AudioFileReader(folder, "flac"), IsADirectoryError, errno.EISDIR, folder),
        ("read, directory", lambda: pk.read(folder), IsADirectoryError, errno.EISDIR, folder),
        ("write, directory", lambda: pk.write(folder, tone(), 48000, format="wav"), IsADirectoryError,
         errno.EISDIR, folder),
    ]
    if os.geteuid() != 0:  # root is never refused
        cases += [
            ("reader, no permission", lambda: pk.AudioFileReader(locked, "wav"), PermissionError, errno.EACCES,
             locked),
            ("info, no permission", lambda: pk.info(locked), PermissionError, errno.EACCES, locked),
        ]
    return cases


def test_operating_system_refusals_are_os_errors_too(tmp_path):
    for name, call, cls, code, filename in os_error_cases(tmp_path):
        with pytest.raises(cls) as info:
            call()
        e = info.value
        assert isinstance(e, pk.IoError) and isinstance(e, RuntimeError), name
        assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), str(filename)), name
        assert str(e) == f"io error: {os.strerror(code)}: '{filename}'", name
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is type(e), name
        assert (back.errno, back.filename, str(back)) == (e.errno, e.filename, str(e)), name

