"""Ray Data: audio files as datasets of PCM rows and back (the [ray] extra)."""

import shutil
import subprocess

import numpy as np
import pytest

import pykestrune
from conftest import needs_ray

pytestmark = [needs_ray, pytest.mark.timeout(300)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A stereo WAV of ours and an ADTS AAC file from ffmpeg."""
    root = tmp_path_factory.mktemp("ray-data")
    t = np.arange(22050 * 2) / 22050
    pykestrune.write(root / "tone.wav", (0.3 * np.stack([np.sin(2 * np.pi * 300 * t), np.cos(2 * np.pi * 500 * t)]))
                     .astype(np.float32), 22050)
    if shutil.which("ffmpeg"):
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=1.3",
                        "-ac", "2", "-c:a", "aac", str(root / "sine.aac")], check=True, timeout=60)
    return root


@pytest.mark.parametrize("name", ["tone.wav", "sine.aac"])
@pytest.mark.parametrize("options", [dict(chunk_seconds=0.25), dict(chunk_seconds=0.25, sample_rate=16000, channels=1),
                                     dict()])
def test_chunked_rows_join_back_into_the_whole_file_read(ray_local, files, name, options):
    import pykestrune.ray as kray

    if not (files / name).exists():
        pytest.skip("ffmpeg is not installed")
    rows = sorted(kray.read_audio(files / name, **options).take_all(), key=lambda r: r["start"])
    whole, rate = pykestrune.read(files / name, resample_to=options.get("sample_rate"),
                                  channels=options.get("channels"))
    assert {(r["path"], r["sample_rate"], r["channels"]) for r in rows} == {(str(files / name), rate, whole.shape[0])}
    assert [r["start"] for r in rows] == list(np.cumsum([0] + [r["pcm"].shape[1] for r in rows[:-1]]))
    assert len(rows) == (1 if "chunk_seconds" not in options else -(-whole.shape[1] // round(0.25 * rate)))
    assert np.array_equal(np.concatenate([r["pcm"] for r in rows], axis=1), whole)


def subtree(root):
    """A filesystem object over `root`: files on it are reached only through
    the filesystem's own file objects (its relative paths name nothing locally)."""
    from pyarrow import fs

    return fs.SubTreeFileSystem(str(root), fs.LocalFileSystem())


def test_files_on_a_filesystem_are_read_through_its_file_objects(ray_local, files, tmp_path):
    import pykestrune.ray as kray

    corpus = tmp_path / "corpus"
    corpus.mkdir()
    names = [n for n in ("tone.wav", "sine.aac") if (files / n).exists()]
    for name in names:
        shutil.copy(files / name, corpus / name)
    (corpus / "notes.txt").write_text("not audio")
    rows = kray.read_audio("corpus", filesystem=subtree(tmp_path), chunk_seconds=0.25, sample_rate=16000,
                           channels=1).take_all()
    assert {r["path"] for r in rows} == {f"corpus/{n}" for n in names}
    for name in names:
        mine = sorted((r for r in rows if r["path"] == f"corpus/{name}"), key=lambda r: r["start"])
        whole, rate = pykestrune.read(files / name, resample_to=16000, channels=1)
        assert [r["start"] for r in mine] == list(range(0, whole.shape[1], round(0.25 * rate)))
        assert np.array_equal(np.concatenate([r["pcm"] for r in mine], axis=1), whole)


@pytest.mark.parametrize("on_filesystem", [False, True])
@pytest.mark.parametrize("fmt", ["wav", "flac"])
def test_rows_are_written_back_one_file_each_with_final_headers(ray_local, files, tmp_path, on_filesystem, fmt):
    import pykestrune.ray as kray

    ds = kray.read_audio(files / "tone.wav", chunk_seconds=1.5)
    if on_filesystem:
        kray.write_audio(ds, "out/shards", filesystem=subtree(tmp_path), format=fmt)
    else:
        kray.write_audio(ds, tmp_path / "out" / "shards", format=fmt)
    out = tmp_path / "out" / "shards"
    rows = {r["start"]: r["pcm"] for r in ds.take_all()}
    assert sorted(p.name for p in out.iterdir()) == [f"tone.{fmt}", f"tone_33075.{fmt}"]
    for name, start in ((f"tone.{fmt}", 0), (f"tone_33075.{fmt}", 33075)):
        back, _ = pykestrune.read(out / name)
        assert pykestrune.info(out / name).frames == rows[start].shape[1]  # lengths in the headers
        np.testing.assert_allclose(back, rows[start], rtol=0, atol=0 if fmt == "wav" else 2**-22)


def test_missing_input_and_bad_chunk_are_refused_at_once(ray_local, files):
    import pykestrune.ray as kray

    with pytest.raises(FileNotFoundError):
        kray.read_audio(files / "missing.wav")
    with pytest.raises(FileNotFoundError):
        kray.read_audio("missing.wav", filesystem=subtree(files))
    with pytest.raises(ValueError):
        kray.read_audio(files / "tone.wav", chunk_seconds=0)


def test_files_of_one_name_in_different_folders_fail_the_write_instead_of_replacing_each_other(ray_local, files,
                                                                                               tmp_path):
    import pykestrune.ray as kray

    for speaker in ("speaker1", "speaker2"):
        (tmp_path / "corpus" / speaker).mkdir(parents=True)
        shutil.copy(files / "tone.wav", tmp_path / "corpus" / speaker / "001.wav")
    with pytest.raises(ValueError, match=r"1 output file\(s\) written more than once.*001\.flac from "
                                         r".*speaker1/001\.wav, .*speaker2/001\.wav"):
        kray.write_audio(kray.read_audio(tmp_path / "corpus"), tmp_path / "out")
