"""One short stereo file per format, made at test time from a sox tone by
independent tools (flac, lame, opusenc, ffmpeg), for the file tests."""
import shutil
import subprocess

import pytest

TOOLS = ("sox", "flac", "lame", "opusenc", "ffmpeg")


def run(*cmd):
    p = subprocess.run([str(c) for c in cmd], capture_output=True)
    assert p.returncode == 0, f"{cmd[0]} failed: {p.stderr.decode(errors='replace')}"
    return p.stdout.decode()


# extension -> (format name, how an independent tool makes it from a WAV)
MAKERS = {
    "wav": ("wav", lambda src, dst: shutil.copy(src, dst)),
    "flac": ("flac", lambda src, dst: run("flac", "-s", "-f", "-o", dst, src)),
    "mp3": ("mp3", lambda src, dst: run("lame", "--quiet", "-b", "128", src, dst)),
    "opus": ("opus_ogg", lambda src, dst: run("opusenc", "--quiet", src, dst)),
    "aac": ("aac_adts", lambda src, dst: run("ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "aac", "-f", "adts", dst)),
}


def make_files(d, rate, seconds):
    """{extension: (path, format name)} of tone.<ext> files in directory d
    (skips the test when a tool is missing)."""
    for tool in TOOLS:
        if not shutil.which(tool):
            pytest.skip(f"not installed: {tool}")
    src = d / "source.wav"
    run("sox", "-n", "-r", rate, "-c", 2, "-b", 16, src, "synth", seconds, "sine", 440, "sine", 660, "vol", 0.5)
    out = {}
    for ext, (fmt, make) in MAKERS.items():
        path = d / f"tone.{ext}"
        make(src, path)
        out[ext] = (path, fmt)
    return out
