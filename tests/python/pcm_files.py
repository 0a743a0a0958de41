"""Writing a whole array through an AudioFileWriter and reading a whole file
back, for the file tests."""
import numpy as np

import pykestrune as pk


def write_all(writer, pcm, chunk=1000, planar=True):
    n = pcm.shape[1] if planar else pcm.shape[0]
    for i in range(0, n, chunk):
        writer.write_pcm(pcm[:, i:i + chunk] if planar else pcm[i:i + chunk])
    writer.finalize()


def read_all(path, fmt, layout="planar", **kw):
    r = pk.AudioFileReader(str(path), fmt, **kw)
    frames = []
    while (f := r.next_frame(layout)) is not None:
        frames.append(f)
    if not frames:
        return np.zeros((0, 0))
    return np.concatenate(frames, axis=1 if layout == "planar" else 0)
