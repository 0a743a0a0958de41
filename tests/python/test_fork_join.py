"""Fork-join from Python: the seven reducer classes, make_async_fork_join_node
and its lazily built branches inside AsyncDynPipeline, Python reduce
callables, reset and shutdown."""

import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pykestrune as k
from conftest import errors_on_threads

MOVED = "NodeBuffer 已被移动（不可再次使用）"
NODE_MOVED = "DynNode 已被移动（不可再次使用）"
F32 = k.AudioFormat(48000, 2, "f32")

INT_SCALE = {"u8": 128.0, "i16": 32768.0, "i32": 2.0**31, "i64": 2.0**63}


def pcm(arr, fmt=F32, pts=None, **kw):
    return k.NodeBuffer.pcm(np.asarray(arr), fmt, pts=pts, **kw)


def pkt(data, **kw):
    return k.NodeBuffer.packet(k.Packet(data, **kw))


def gain(g):
    return k.make_processor_node("gain", k.GainNodeConfig(gain=g))


# --- a NumPy model of the PCM reducers --------------------------------------


def to_f64(a, sample_type):
    if sample_type not in INT_SCALE:
        return a.astype(np.float64)
    offset = 128.0 if sample_type == "u8" else 0.0
    return (a.astype(np.float64) - offset) / INT_SCALE[sample_type]


def from_f64(v, sample_type, dtype):
    if sample_type not in INT_SCALE:
        return v.astype(dtype)
    offset = 128.0 if sample_type == "u8" else 0.0
    v = np.clip(v, -1.0, 1.0) * INT_SCALE[sample_type] + offset
    whole = np.trunc(v)  # half away from zero, exactly: v - trunc(v) has no rounding error
    r = whole + np.where(np.abs(v - whole) >= 0.5, np.sign(v), 0.0)
    info = np.iinfo(dtype)
    top = r >= float(info.max)  # as a double the I64 maximum is 2^63, which saturates
    out = np.clip(np.where(top, 0.0, r), info.min, info.max).astype(dtype)
    return np.where(top, info.max, out)


def model(op, arrays, sample_type, dtype, weight=None):
    xs = [to_f64(a, sample_type) * (1.0 if weight is None else w)
          for a, w in zip(arrays, weight or [None] * len(arrays))]
    if op == "sum" or op == "mean":
        acc = np.zeros_like(xs[0])
        for x in xs:
            acc = acc + x
        if op == "mean":
            acc = acc / len(xs)
    elif op == "product":
        acc = np.ones_like(xs[0])
        for x in xs:
            acc = acc * x
    else:
        acc = xs[0]
        for x in xs[1:]:
            acc = np.maximum(acc, x) if op == "max" else np.minimum(acc, x)
    return from_f64(acc, sample_type, dtype)


# --- reducer classes ----------------------------------------------------------


@pytest.mark.parametrize("planar", [True, False], ids=["planar", "interleaved"])
def test_pcm_reducers_match_the_numpy_model(sample_types, planar):
    from conftest import random_pcm

    ops = [("sum", k.ReduceSum, None), ("sum", k.ReduceSum, [0.5, -1.25, 2.0]), ("product", k.ReduceProduct, None),
           ("product", k.ReduceProduct, [3.0, 0.5, -1.0]), ("mean", k.ReduceMean, None),
           ("max", k.ReduceMax, None), ("min", k.ReduceMin, None)]
    layout = "planar" if planar else "interleaved"
    for sample_type, dtype in sample_types.items():
        fmt = k.AudioFormat(44100, 2, sample_type, planar)
        shape = (2, 33) if planar else (33, 2)
        arrays = [random_pcm(dtype, shape, seed=s) for s in range(3)]
        if sample_type not in INT_SCALE:
            arrays = [np.clip(a, -4.0, 4.0) for a in arrays]  # keep products finite
        for op, cls, weight in ops:
            reducer = cls(weight=weight) if weight is not None else cls()
            out = reducer([pcm(a, fmt, pts=7 + i) for i, a in enumerate(arrays)])
            got = out.as_pcm_with_layout(layout)
            assert got.dtype == dtype
            np.testing.assert_array_equal(got, model(op, arrays, sample_type, dtype, weight),
                                          err_msg=f"{sample_type} {op} {weight}")
            info = out.pcm_info()
            assert (info[0].sample_type, info[0].planar, info[1], info[2]) == (sample_type, planar, 7, (1, 44100))


def test_worked_examples():
    i16 = k.AudioFormat(48000, 1, "i16")
    u8 = k.AudioFormat(48000, 1, "u8")

    def twice(value, fmt, dtype):
        return [pcm(np.full((1, 4), value, dtype), fmt) for _ in range(2)]

    assert k.ReduceSum()(twice(20000, i16, np.int16)).as_pcm().tolist() == [[32767] * 4]  # saturates
    assert k.ReduceSum(weight=[0.5, 0.5])(twice(20000, i16, np.int16)).as_pcm().tolist() == [[20000] * 4]
    assert k.ReduceSum(weight=(0.5, 0.5))(twice(20000, i16, np.int16)).as_pcm().tolist() == [[20000] * 4]
    # -1 and 127/128 average to -1/256: -1/256 * 128 + 128 = 127.5, rounded away from zero.
    low_high = [pcm(np.zeros((1, 3), np.uint8), u8), pcm(np.full((1, 3), 255, np.uint8), u8)]
    assert k.ReduceMean()(low_high).as_pcm().tolist() == [[128] * 3]

    a = np.arange(960, dtype=np.int16).reshape(2, 480)
    b = np.arange(1920, dtype=np.int16).reshape(2, 960) * -1
    fmt = k.AudioFormat(48000, 2, "i16")
    out = k.ReduceConcat()([pcm(a, fmt, pts=480), pcm(b, fmt, pts=0)])
    assert out.pcm_info()[1] == 480
    np.testing.assert_array_equal(out.as_pcm(), np.concatenate([a, b], axis=1))
    inter = k.AudioFormat(48000, 2, "i16", False)
    out = k.ReduceConcat()([pcm(a.T, inter), pcm(b.T, inter)])
    np.testing.assert_array_equal(out.as_pcm_with_layout("interleaved"), np.concatenate([a.T, b.T]))

    joined = k.ReduceConcat()([pkt([1, 2], pts=5, flags=1, time_base_den=1000), pkt([3], time_base_den=1000)])
    p = joined.as_packet()
    assert (p.data, p.pts, p.dts, p.duration, p.flags, p.time_base_den) == ([1, 2, 3], None, None, None, 0, 1000)
    x = k.ReduceXor()([pkt([1, 2], pts=9), pkt([3, 2])]).as_packet()
    assert (x.data, x.pts, x.flags) == ([2, 0], None, 0)


def test_reducer_errors_name_their_cause_and_leave_items_moved():
    f32_44 = k.AudioFormat(44100, 2, "f32")
    z = np.zeros((2, 4), np.float32)
    cases = [
        (k.ReduceSum(weight=[1.0]), lambda: [pcm(z), pcm(z)], "weight length mismatch"),
        (k.ReduceMean(), lambda: [pcm(z), pcm(z, f32_44)], "PCM reduce requires same AudioFormat across branches"),
        (k.ReduceSum(), lambda: [pcm(z), pcm(np.zeros((2, 5), np.float32))],
         "PCM reduce requires same nb_samples across branches"),
        (k.ReduceMax(), lambda: [pcm(z), pcm(z, time_base_num=1, time_base_den=1000)],
         "PCM reduce requires same time_base across branches"),
        (k.ReduceMin(), lambda: [pcm(z), pkt([1])], "PCM reduce expects NodeBuffer(pcm)"),
        (k.ReduceConcat(), lambda: [pcm(z), pkt([1])], "concat reduce expects NodeBuffer(pcm)"),
        (k.ReduceConcat(), lambda: [pkt([1]), pcm(z)], "concat reduce expects NodeBuffer(packet)"),
        (k.ReduceConcat(), lambda: [pkt([1]), pkt([1], time_base_den=1000)],
         "concat reduce requires same packet time_base"),
        (k.ReduceConcat(), lambda: [pcm(z), pcm(z, f32_44)], "PCM concat requires same AudioFormat across branches"),
        (k.ReduceXor(), lambda: [pkt([1, 2]), pkt([1, 2, 3])], "xor reduce requires same packet length"),
        (k.ReduceXor(), lambda: [pkt([1]), pkt([1], time_base_den=1000)], "xor reduce requires same packet time_base"),
        (k.ReduceXor(), lambda: [pkt([1]), pcm(z)], "xor reduce expects NodeBuffer(packet)"),
    ] + [(cls(), list, f"{name} expects non-empty items")
         for cls, name in [(k.ReduceSum, "reduce_sum"), (k.ReduceProduct, "reduce_product"),
                           (k.ReduceMean, "reduce_mean"), (k.ReduceMax, "reduce_max"), (k.ReduceMin, "reduce_min"),
                           (k.ReduceConcat, "reduce_concat"), (k.ReduceXor, "reduce_xor")]]
    for reducer, make_items, message in cases:
        items = make_items()
        with pytest.raises(ValueError) as e:
            reducer(items)
        assert str(e.value) == message
        for item in items:
            with pytest.raises(RuntimeError, match=MOVED):
                item.kind


def test_reducer_argument_refusals():
    with pytest.raises(TypeError):
        k.ReduceSum(weight="12")
    with pytest.raises(TypeError):
        k.ReduceProduct(weight=[1.0, "x"])
    with pytest.raises(TypeError):
        k.ReduceMean(weight=[1.0])
    kept = pcm(np.zeros((2, 4), np.float32))
    with pytest.raises(TypeError):
        k.ReduceSum()([kept, "not a buffer"])
    assert kept.kind == "pcm"  # nothing was taken before the check
    first, second = pcm(np.zeros((2, 4), np.float32)), pcm(np.zeros((2, 4), np.float32))
    k.ReduceMean()([second])
    with pytest.raises(RuntimeError, match=MOVED):
        k.ReduceSum()([first, second])
    with pytest.raises(RuntimeError, match=MOVED):
        first.kind


def test_one_reducer_serves_several_threads_at_once():
    # A reducer never changes, so overlapping calls (each releases the lock
    # for its arithmetic) must all succeed rather than find it busy.
    reducer = k.ReduceSum()
    fmt = k.AudioFormat(48000, 2, "f64")
    big = np.full((2, 200_000), 0.25)

    def work():
        for _ in range(30):
            out = reducer([pcm(big, fmt), pcm(big, fmt)])
            assert out.as_pcm()[0, -1] == 0.5

    assert errors_on_threads(work) == []


# --- make_async_fork_join_node ------------------------------------------------


class Passing:
    """A pass-through Python node, optionally slow to take data or to end."""

    def __init__(self, delay=0.0, flush_delay=0.0):
        self.q = []
        self.delay = delay
        self.flush_delay = flush_delay

    def push(self, buf):
        time.sleep(self.delay)
        if buf is not None:
            self.q.append(buf)

    def flush(self):
        time.sleep(self.flush_delay)

    def pull(self):
        return self.q.pop(0) if self.q else None

    def reset(self):
        self.q.clear()


def test_factory_validation_order():
    def ident(kind="pcm"):
        return k.make_identity_node(kind)

    def to_packet():
        return k.make_python_node(Passing(), "pcm", "packet")

    cases = [
        (lambda a: ([], 3), ValueError, "pipelines 不能为空"),
        (lambda a: ([[a]], 3), ValueError, "reduce 必须是可调用对象（callable）"),
        (lambda a: ([[a], []], k.ReduceSum()), ValueError, "pipelines 中每个分支都必须至少包含 1 个 DynNode"),
        (lambda a: ([[a], [ident("packet")]], k.ReduceSum()), ValueError, "各分支 pipeline 的 input_kind 必须一致"),
        (lambda a: ([[a], [to_packet()]], k.ReduceSum()), ValueError, "各分支 pipeline 的 output_kind 必须一致"),
        (lambda a: ([[a], [to_packet(), ident()]], k.ReduceSum()), ValueError,
         "分支 pipeline 内相邻节点 kind 不匹配"),
        (lambda a: ([[a], [a]], k.ReduceSum()), RuntimeError, NODE_MOVED),
    ]
    for make_args, exc, message in cases:
        a = ident()
        pipelines, reduce = make_args(a)
        with pytest.raises(exc) as e:
            k.make_async_fork_join_node(pipelines, reduce)
        assert str(e.value) == message
        # The nodes of the first branch were taken only once every check
        # before them passed.
        taken = message not in ("pipelines 不能为空", "reduce 必须是可调用对象（callable）")
        if taken:
            with pytest.raises(RuntimeError, match=NODE_MOVED):
                k.AsyncDynPipeline([a])
        else:
            k.AsyncDynPipeline([a])  # untouched: still usable

    later = ident("packet")
    with pytest.raises(ValueError):
        k.make_async_fork_join_node([[ident()], [later]], k.ReduceSum())
    k.AsyncDynPipeline([later])  # the failing branch's node stays untouched
    with pytest.raises(TypeError):
        k.make_async_fork_join_node([ident()], k.ReduceSum())  # a branch must be a sequence
    with pytest.raises(TypeError):
        k.make_async_fork_join_node("pcm", k.ReduceSum())

    node = k.make_async_fork_join_node([[to_packet()], (ident(), to_packet())], lambda items: items[0])
    assert (node.name, node.input_kind, node.output_kind) == ("async-fork-join", "pcm", "packet")
    assert k.make_async_fork_join_node([[ident()]], k.ReduceSum(), name="mix").name == "mix"


def ramp_input(index, n=64):
    rng = np.random.default_rng(index)
    return (rng.standard_normal((2, n)) * 0.3).astype(np.float32)


def py_sum(items):
    fmt, pts, (num, den) = items[0].pcm_info()
    total = sum(b.as_pcm().astype(np.float64) for b in items)
    return k.NodeBuffer.pcm(total.astype(np.float32), fmt, pts=pts, time_base_num=num, time_base_den=den)


@pytest.mark.parametrize("reduce", [k.ReduceSum, lambda: py_sum], ids=["ReduceSum", "python-callable"])
@pytest.mark.parametrize("followed", [False, True], ids=["last-stage", "middle-stage"])
def test_three_branch_sum_inside_a_pipeline(reduce, followed):
    fj = k.make_async_fork_join_node([[gain(0.5)], [gain(0.25)], [k.make_identity_node("pcm")]], reduce())
    p = k.AsyncDynPipeline([fj] + ([k.make_identity_node("pcm")] if followed else []))
    count = 1000
    for i in range(count):
        p.push(pcm(ramp_input(i), pts=i * 64))
    p.flush()
    for i in range(count):
        out = p.get()
        assert out is not None, f"buffer {i} missing"
        assert out.pcm_info()[1] == i * 64
        np.testing.assert_array_equal(out.as_pcm(), (1.75 * ramp_input(i).astype(np.float64)).astype(np.float32),
                                      err_msg=f"buffer {i}")
    assert p.get() is None


def test_python_reduce_gets_copies_it_may_keep():
    kept = []

    def keep_first(items):
        assert [b.kind for b in items] == ["pcm", "pcm"]
        kept.extend(items)
        fmt, pts, _ = items[0].pcm_info()
        return k.NodeBuffer.pcm(items[0].as_pcm(), fmt, pts=pts)

    p = k.AsyncDynPipeline([k.make_async_fork_join_node([[k.make_identity_node("pcm")], [gain(0.5)]], keep_first)])
    for i in range(3):
        p.push(pcm(ramp_input(i), pts=i))
    p.flush()
    outs = []
    while (b := p.get()) is not None:
        outs.append(b.pcm_info()[1])
    assert outs == [0, 1, 2]
    assert len(kept) == 6
    for i in range(3):  # still readable after the node dropped its own buffers
        np.testing.assert_array_equal(kept[2 * i].as_pcm(), ramp_input(i))
        np.testing.assert_array_equal(kept[2 * i + 1].as_pcm(), ramp_input(i) * np.float32(0.5))


def moved_answer(items):
    b = items[0]
    k.ReduceMean()([b])
    return b


@pytest.mark.parametrize("reduce, exc, message", [
    (lambda items: None, ValueError, "Python reduce() 必须返回 NodeBuffer（不可为 None）"),
    (lambda items: 3, ValueError, "Python reduce() 必须返回 NodeBuffer"),
    (moved_answer, RuntimeError, "Python reduce() 返回的 NodeBuffer 已被移动（不可再次使用）"),
    (lambda items: pkt([1]), ValueError, "Python reduce() 返回的 NodeBuffer kind 与分支 output_kind 不匹配"),
    (lambda items: 1 / 0, RuntimeError, "ZeroDivisionError: division by zero"),
], ids=["none", "not-a-buffer", "moved", "wrong-kind", "raises"])
def test_python_reduce_answer_is_checked(reduce, exc, message):
    p = k.AsyncDynPipeline([k.make_async_fork_join_node([[k.make_identity_node("pcm")], [gain(0.5)]], reduce)])
    for _ in range(2):  # the error is one output; after a reset the pipeline goes on
        p.push(pcm(ramp_input(0)))
        p.flush()  # joins made after the push reach the output on the flush's drain
        with pytest.raises(exc) as e:
            p.get()
        assert str(e.value) == message
        assert p.get() is None  # the failed join ends the stream
        p.reset()


def test_reset_starts_a_clean_stream_with_a_slow_branch():
    # The node ends once the fast branch has ended and everything is joined,
    # while the slow branch's end of stream is still on its way: after a
    # reset that late marker must not end the next stream.
    fj = k.make_async_fork_join_node([[k.make_python_node(Passing(flush_delay=0.05), "pcm", "pcm")],
                                      [k.make_identity_node("pcm")]], k.ReduceConcat())
    p = k.AsyncDynPipeline([fj])
    for stream in range(3):
        for i in range(4):
            p.push(pcm(ramp_input(i, n=8), pts=100 * stream + i))
        p.flush()
        got = []
        while (b := p.get()) is not None:
            assert b.pcm_info()[0].channels == 2 and b.as_pcm().shape == (2, 16)
            got.append(b.pcm_info()[1])
        assert got == [100 * stream + i for i in range(4)]
        p.reset()


def test_nested_fork_join_initialises_on_a_branch_stage():
    inner = k.make_async_fork_join_node([[gain(0.5)], [k.make_identity_node("pcm")]], k.ReduceSum())
    outer = k.make_async_fork_join_node([[inner], [gain(0.25)]], k.ReduceSum())
    p = k.AsyncDynPipeline([outer])
    for i in range(50):
        p.push(pcm(ramp_input(i), pts=i))
    p.flush()
    for i in range(50):
        out = p.get()
        x = ramp_input(i).astype(np.float64)
        inner_sum = (1.5 * x).astype(np.float32).astype(np.float64)  # the inner join writes float32
        np.testing.assert_array_equal(out.as_pcm(), (inner_sum + 0.25 * x).astype(np.float32))
    assert p.get() is None


def test_dropping_a_pipeline_with_busy_branches_returns():
    for first in (True, False):
        fj = k.make_async_fork_join_node([[k.make_python_node(Passing(delay=0.001), "pcm", "pcm")],
                                          [k.make_python_node(Passing(), "pcm", "pcm")]], py_sum)
        p = k.AsyncDynPipeline([fj] if first else [k.make_identity_node("pcm"), fj])
        for i in range(30):
            p.push(pcm(ramp_input(i)))
        del p  # the branches end with the pipeline (pytest-timeout guards a hang)


def test_interpreter_exit_with_a_live_fork_join_pipeline():
    body = """
        import numpy as np, pykestrune as k
        class Slow:
            def __init__(self): self.q = []
            def push(self, b):
                if b is not None: self.q.append(b)
            def pull(self): return self.q.pop(0) if self.q else None
        def red(items): return items[0]
        fj = k.make_async_fork_join_node([[k.make_python_node(Slow(), "pcm", "pcm")], [k.make_identity_node("pcm")]],
                                         red)
        p = k.AsyncDynPipeline([k.make_identity_node("pcm"), fj])
        for i in range(20):
            p.push(k.NodeBuffer.pcm(np.zeros((2, 8), np.float32), k.AudioFormat(48000, 2, "f32")))
        print("done")
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip(), out.stderr) == (0, "done", "")
