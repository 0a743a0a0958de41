"""Value objects travel to other processes (pickle, every protocol) and copy
(copy.copy, copy.deepcopy) with their full state; objects holding native
state refuse with a TypeError that says to build them inside the task."""

import concurrent.futures
import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import pykestrune as k

F32 = k.AudioFormat(48000, 2, "f32")
I16_MONO = k.AudioFormat(16000, 1, "i16", planar=False, channel_layout_mask=0x4)
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def state(obj):
    """What a user can observe of a value object, recursively."""
    if isinstance(obj, k.AudioFormat | k.Packet) or type(obj).__name__.endswith("Config"):
        props = sorted(n for n in dir(type(obj)) if isinstance(getattr(type(obj), n), property))
        return type(obj).__name__, {n: state(getattr(obj, n)) for n in props}
    if isinstance(obj, k.NodeBuffer):
        if obj.kind == "packet":
            return "packet", state(obj.as_packet())
        fmt, pts, tb = obj.pcm_info()
        return "pcm", state(fmt), pts, tb, obj.as_pcm().dtype.str, obj.as_pcm().tolist()
    if callable(obj):  # a reducer: what it makes of fixed inputs
        inputs = [k.NodeBuffer.pcm(np.array([[0.25, -0.5]], np.float32), k.AudioFormat(8000, 1, "f32"))
                  for _ in range(2)]
        return type(obj).__name__, state(obj(inputs))
    return obj


def pcm_buffer():
    pcm = np.arange(-6, 6, dtype=np.int16).reshape(6, 2) * 1000
    return k.NodeBuffer.pcm(pcm, k.AudioFormat(44100, 2, "i16", planar=False), pts=-7,
                            time_base_num=1, time_base_den=44100)


VALUES = {
    "AudioFormat": lambda: F32,
    "AudioFormat interleaved mono": lambda: I16_MONO,
    "WavEncoderConfig": lambda: k.WavEncoderConfig(F32, chunk_samples=512),
    "Mp3EncoderConfig": lambda: k.Mp3EncoderConfig(I16_MONO, bitrate=64000),
    "Mp3EncoderConfig no bitrate": lambda: k.Mp3EncoderConfig(bitrate=None),
    "AacEncoderConfig": lambda: k.AacEncoderConfig(F32, chunk_samples=1024, bitrate=96000),
    "OpusEncoderConfig": lambda: k.OpusEncoderConfig(None, chunk_samples=480),
    "FlacEncoderConfig": lambda: k.FlacEncoderConfig(I16_MONO, chunk_samples=1152, compression_level=8),
    "WavDecoderConfig": lambda: k.WavDecoderConfig(I16_MONO, 256),
    "Mp3DecoderConfig": lambda: k.Mp3DecoderConfig(1152, packet_time_base_den=44100),
    "AacDecoderConfig": lambda: k.AacDecoderConfig(1024),
    "FlacDecoderConfig": lambda: k.FlacDecoderConfig(4096, 96000),
    "OpusDecoderConfig": lambda: k.OpusDecoderConfig(960, extradata=b"OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0"),
    "OpusDecoderConfig no extradata": lambda: k.OpusDecoderConfig(960),
    "IdentityNodeConfig": lambda: k.IdentityNodeConfig("Packet"),
    "ResampleNodeConfig": lambda: k.ResampleNodeConfig(None, I16_MONO, out_chunk_samples=160, pad_final=False),
    "GainNodeConfig": lambda: k.GainNodeConfig(F32, gain=-0.1),
    "CompressorNodeConfig": lambda: k.CompressorNodeConfig(None, sample_rate=22050.0, threshold_db=-30.5,
                                                           ratio=8.0, attack_time=0.002, master_gain_db=1.5),
    "Packet": lambda: k.Packet(bytes(range(256)), 1, 44100, pts=-1024, dts=-2048, duration=1152, flags=1),
    "Packet bare": lambda: k.Packet(b""),
    "NodeBuffer pcm": pcm_buffer,
    "NodeBuffer pcm planar": lambda: k.NodeBuffer.pcm(np.zeros((3, 0), np.float64), k.AudioFormat(8000, 3, "f64")),
    "NodeBuffer packet": lambda: k.NodeBuffer.packet(k.Packet(b"\x01\x02", 1, 1000, pts=5)),
    "ReduceSum": lambda: k.ReduceSum(weight=[0.5, 0.25]),
    "ReduceSum unweighted": lambda: k.ReduceSum(),
    "ReduceProduct": lambda: k.ReduceProduct(weight=[2.0, -1.0]),
    "ReduceMean": k.ReduceMean,
    "ReduceMax": k.ReduceMax,
    "ReduceMin": k.ReduceMin,
    "ReduceConcat": k.ReduceConcat,
}


@pytest.mark.parametrize("make", VALUES.values(), ids=VALUES.keys())
def test_value_objects_pickle_and_copy_with_their_state(make):
    original = make()
    expected = state(make())
    copies = [pickle.loads(pickle.dumps(original, protocol=p)) for p in PROTOCOLS]
    copies += [copy.copy(original), copy.deepcopy(original)]
    for c in copies:
        assert type(c) is type(original)
        assert c is not original
        assert state(c) == expected
    assert state(original) == expected  # pickling and copying leave the original as it was


def test_copies_are_independent():
    cfg = k.GainNodeConfig(F32, gain=2.0)
    dup = copy.deepcopy(cfg)
    dup.gain = 3.0
    assert cfg.gain == 2.0
    assert dup.format is not cfg.format
    buf = pcm_buffer()
    twin = copy.copy(buf)
    k.ReduceSum()([twin])  # moves twin's content out
    assert buf.as_pcm().shape == (2, 6)


def test_reducers_without_weights_and_xor_pickle():
    xor = pickle.loads(pickle.dumps(k.ReduceXor()))
    out = xor([k.NodeBuffer.packet(k.Packet([1, 2])), k.NodeBuffer.packet(k.Packet([3, 2]))])
    assert out.as_packet().data == [2, 0]


def test_a_moved_node_buffer_refuses_like_every_other_use():
    buf = pcm_buffer()
    k.ReduceConcat()([buf])
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(RuntimeError, match="NodeBuffer 已被移动"):
            attempt(buf)


def test_restoring_goes_through_the_constructor_checks():
    good = pickle.dumps(k.WavEncoderConfig(chunk_samples=7), protocol=0)
    bad = good.replace(b"I7\n", b"I0\n")
    assert bad != good
    with pytest.raises(ValueError, match="chunk_samples 必须 > 0"):
        pickle.loads(bad)


@pytest.fixture
def native_objects(tmp_path):
    wav = tmp_path / "in.wav"
    w = k.AudioFileWriter(str(wav), "wav", input_format=F32)
    w.write_pcm(np.zeros((2, 64), np.float32))
    w.finalize()
    return {
        "AudioFileReader": lambda: k.AudioFileReader(str(wav), "wav"),
        "AudioFileWriter": lambda: k.AudioFileWriter(str(tmp_path / "o.wav"), "wav"),
        "Encoder": lambda: k.Encoder("wav", k.WavEncoderConfig(F32)),
        "Decoder": lambda: k.Decoder("wav", k.WavDecoderConfig(k.AudioFormat(48000, 2, "f32", planar=False), 64)),
        "Processor": lambda: k.Processor.gain(F32, 0.5),
        "DynNode": lambda: k.make_identity_node("pcm"),
        "AsyncDynPipeline": lambda: k.AsyncDynPipeline([k.make_identity_node("pcm")]),
        "LineAudioWriter": lambda: k.LineAudioWriter(k.AudioFileWriter(str(tmp_path / "l.wav"), "wav", F32)),
        "AsyncPipelineAudioSink": lambda: k.AsyncPipelineAudioSink(
            k.AudioFileWriter(str(tmp_path / "s.wav"), "wav", F32), []),
    }


def test_objects_with_native_state_say_to_build_them_inside_the_task(native_objects):
    for name, make in native_objects.items():
        obj = make()
        for attempt in (lambda o: pickle.dumps(o, protocol=0), pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match=rf"cannot pickle '{name}' object: .* inside the task"):
                attempt(obj)


def scale_in_worker(buf, fmt, config):
    """Runs in another process: everything it gets was pickled."""
    proc = k.Processor.gain(fmt, config.gain)
    proc.put_frame(buf.as_pcm())
    return k.NodeBuffer.pcm(proc.get_frame(), fmt, pts=buf.pcm_info()[1]), config


def test_values_go_to_a_worker_process_and_back():
    fmt = k.AudioFormat(8000, 2, "f32")
    pcm = np.array([[0.5, -0.25, 0.125], [1.0, 0.0, -1.0]], np.float32)
    buf = k.NodeBuffer.pcm(pcm, fmt, pts=99)
    ctx = multiprocessing.get_context("spawn")  # a fresh interpreter: nothing inherited
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        out, config = pool.submit(scale_in_worker, buf, fmt, k.GainNodeConfig(fmt, 0.5)).result(timeout=120)
    assert out.pcm_info()[1] == 99
    np.testing.assert_array_equal(out.as_pcm(), pcm * 0.5)
    assert config.gain == 0.5 and state(config.format) == state(fmt)
