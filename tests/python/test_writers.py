"""LineAudioWriter (alias LineWriter) and ParallelAudioWriter from Python:
what they take from the objects given to them, what they write, and how
their errors surface. The thread, busy, moved-buffer and interrupt rules
are tested with the other classes in test_framing.py."""
import numpy as np
import pytest

import pykestrune as k
from pcm_files import read_all
from test_file import ffprobe, needs_ffmpeg, tone

F32 = k.AudioFormat(48000, 2, "f32")
I16_44K = k.AudioFormat(44100, 2, "i16", planar=False)
NOT_INITIALIZED = "writer not initialized"
FILE_WRITER_TAKEN = "AudioFileWriter is not initialized or already taken by ParallelAudioWriter"
PROCESSOR_TAKEN = "Processor is not initialized or already taken by LineAudioWriter"
PROCESSOR_MOVED = "Processor 已被 move（例如被 LineAudioWriter 使用），当前对象不可再用"
LINE_WRITER_TAKEN = "LineAudioWriter is already taken"
ONLY_WRITERS = "ParallelAudioWriter only supports AudioFileWriter / LineAudioWriter"


def wav(tmp_path, name):
    return k.AudioFileWriter(tmp_path / name, "wav", input_format=F32)


def push_all(writer, pcm, fmt=F32, chunk=1024):
    for i in range(0, pcm.shape[1], chunk):
        writer.push(k.NodeBuffer.pcm(pcm[:, i:i + chunk], fmt, pts=i))
    writer.finalize()


def has_no_file_writer(w):
    with pytest.raises(ValueError, match=f"^{NOT_INITIALIZED}$"):
        w.write_pcm(np.zeros((2, 4), np.float32))
    return True


def is_moved_processor(p):
    with pytest.raises(RuntimeError, match=f"^{PROCESSOR_MOVED}$"):
        p.put_frame(np.zeros((2, 4), np.float32))
    return p.output_format() is not None  # still answers


def test_line_writer_takes_its_file_writer_and_processors(tmp_path):
    w, p1, p2 = wav(tmp_path, "a.wav"), k.Processor.gain(F32, 0.5), k.Processor.identity(F32)
    k.LineAudioWriter(w, [p1, p2])
    assert has_no_file_writer(w) and is_moved_processor(p1) and is_moved_processor(p2)

    # The same Processor twice: the second take fails, the writer is lost too.
    w, p = wav(tmp_path, "b.wav"), k.Processor.gain(F32)
    with pytest.raises(RuntimeError, match=f"^{PROCESSOR_TAKEN}$"):
        k.LineAudioWriter(w, (p, p))
    assert has_no_file_writer(w) and is_moved_processor(p)

    # A taken or never-started AudioFileWriter.
    for spent in (w, k.AudioFileWriter(tmp_path / "lazy.wav", "wav")):
        with pytest.raises(RuntimeError, match=f"^{FILE_WRITER_TAKEN}$"):
            k.LineWriter(spent)


def test_line_writer_argument_types_are_checked_before_anything_is_taken(tmp_path):
    w, p = wav(tmp_path, "a.wav"), k.Processor.gain(F32)
    for args, arg in [
        ((w, "gain"), "processors"),
        ((w, [p, 1]), r"processors\[1\]"),
        ((w, p), "processors"),
        ((k.Processor.gain(F32), [p]), "writer"),
    ]:
        with pytest.raises(TypeError, match=f"argument '{arg}'"):
            k.LineAudioWriter(*args)
    p.put_frame(np.zeros((2, 4), np.float32))  # both still whole
    w.write_pcm(np.zeros((2, 4), np.float32))


def test_parallel_writer_takes_file_and_line_writers(tmp_path):
    lw = k.LineAudioWriter(wav(tmp_path, "line.wav"))
    pw = k.ParallelAudioWriter([lw])
    with pytest.raises(RuntimeError, match=f"^{LINE_WRITER_TAKEN}$"):
        lw.push(k.NodeBuffer.pcm(np.zeros((2, 4), np.float32), F32))
    p = k.Processor.gain(F32)
    with pytest.raises(RuntimeError, match=f"^{LINE_WRITER_TAKEN}$"):
        lw.add_processor(p)
    assert is_moved_processor(p)  # taken before the check, then dropped
    assert lw.finalize() is None
    with pytest.raises(RuntimeError, match=f"^{LINE_WRITER_TAKEN}$"):
        pw.bind(lw)

    # A non-writer in the list: the writers before it are taken and dropped.
    w = wav(tmp_path, "a.wav")
    with pytest.raises(ValueError, match=f"^{ONLY_WRITERS}$"):
        k.ParallelAudioWriter([w, "b.wav"])
    assert has_no_file_writer(w)

    for spent in (w, k.AudioFileWriter(tmp_path / "lazy.wav", "wav")):
        with pytest.raises(RuntimeError, match=f"^{FILE_WRITER_TAKEN}$"):
            pw.bind(spent)
    with pytest.raises(ValueError, match=f"^{ONLY_WRITERS}$"):
        pw.bind(k.Processor.gain(F32))
    for bad in ("ab", None, 3):
        with pytest.raises(TypeError, match="argument 'writers'"):
            k.ParallelAudioWriter(bad)
    assert pw.len == 1


def test_len_counts_bound_writers_and_zero_writers_accept_everything(tmp_path):
    pw = k.ParallelAudioWriter([])
    assert pw.len == 0
    pw.push(k.NodeBuffer.pcm(np.zeros((2, 4), np.float32), F32))
    pw.finalize()
    pw.bind(wav(tmp_path, "a.wav"))
    pw.bind(k.LineAudioWriter(wav(tmp_path, "b.wav")))
    assert pw.len == 2


@pytest.mark.parametrize("cls", ["LineAudioWriter", "ParallelAudioWriter"])
def test_push_refuses_packets_and_consumes_them(tmp_path, cls):
    writer = k.LineAudioWriter(wav(tmp_path, "a.wav")) if cls == "LineAudioWriter" else k.ParallelAudioWriter([])
    buf = k.NodeBuffer.packet(k.Packet(b"\x01\x02"))
    with pytest.raises(ValueError, match=f"^{cls}.push 仅支持 PCM（NodeBuffer kind=pcm）$"):
        writer.push(buf)
    with pytest.raises(RuntimeError, match="已被移动"):
        buf.kind


def test_three_wav_targets_write_identical_files(tmp_path):
    # The third goes through a line writer without processors.
    pw = k.ParallelAudioWriter([wav(tmp_path, "a.wav"), wav(tmp_path, "b.wav")])
    pw.bind(k.LineAudioWriter(wav(tmp_path, "c.wav")))
    pcm = tone(10000)
    push_all(pw, pcm)
    a = (tmp_path / "a.wav").read_bytes()
    assert len(a) == 44 + 10000 * 2 * 2
    assert (tmp_path / "b.wav").read_bytes() == a
    assert (tmp_path / "c.wav").read_bytes() == a
    np.testing.assert_allclose(read_all(tmp_path / "a.wav", "wav"), pcm, atol=1 / 32768)


@needs_ffmpeg
def test_line_writer_resamples_then_scales_into_flac(tmp_path):
    path = tmp_path / "out.flac"
    lw = k.LineAudioWriter(k.AudioFileWriter(path, "flac", input_format=I16_44K),
                           [k.Processor.resample(F32, I16_44K)])
    lw.add_processor(k.Processor.gain(I16_44K, 0.5))
    push_all(lw, tone(2 * 48000, amp=0.5))
    lw.finalize()  # a second finalize does nothing
    codec, rate, channels, duration = ffprobe(path)
    assert (codec, rate, channels) == ("flac", 44100, 2)
    assert duration == pytest.approx(2.0, abs=0.002)
    peak = np.abs(read_all(path, "flac")[:, 4410:-4410]).max() / 32768
    assert peak == pytest.approx(0.25, abs=0.01)  # the gain ran after the resampler


def test_writer_errors_surface_as_runtime_errors_and_keep_the_writer(tmp_path, capfd):
    finalized = "format error: LineAudioWriter already finalized"
    pcm = np.zeros((2, 4), np.float32)

    lw = k.LineAudioWriter(wav(tmp_path, "a.wav"))
    lw.finalize()
    pw = k.ParallelAudioWriter([k.LineAudioWriter(wav(tmp_path, "b.wav")), wav(tmp_path, "c.wav")])
    pw.finalize()
    mono_gain = k.LineAudioWriter(wav(tmp_path, "d.wav"), [k.Processor.gain(k.AudioFormat(48000, 1, "f32"))])
    cases = [(lw, f"^{finalized}$"), (pw, f"^{finalized}$"), (mono_gain, "^codec error: ")]
    for writer, message in cases:
        for _ in range(2):  # the writer stays usable: the same error again
            with pytest.raises(RuntimeError, match=message):
                writer.push(k.NodeBuffer.pcm(pcm, F32))
    assert pw.len == 2
    assert "input AudioFormat mismatch" in capfd.readouterr().err
