"""Hostile and careless use: packets a decoder cannot use, error texts that
name their cause, special files and endless input, `with` blocks that end in
an exception, non-finite samples, and paths that look like URLs."""
import re

import numpy as np
import pytest

import pykestrune as pk


def tone(rate, channels, n, amp=0.4):
    t = np.arange(n) / rate
    return np.stack([amp * np.sin(2 * np.pi * (440 + 110 * c) * t) for c in range(channels)]).astype(np.float32)


def encode(codec, cfg, fmt, pcm):
    enc = pk.Encoder(codec, cfg)
    enc.put_frame(pcm, format=fmt)
    packets = []
    while (p := enc.get_packet(force=True)) is not None:
        packets.append(bytes(p.data))
    return packets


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
