# Type information for the pykestrune extension module. tests/python/
# test_stub.py checks that every class, method and function here matches
# the module (names, parameters, defaults) and runs mypy's stubtest, so
# keep both in step. The docstrings here are what editors show on hover.
import os
from collections.abc import Sequence
from types import TracebackType
from typing import Any, Literal, NoReturn, Protocol, Self, TypeAlias, TypeVar, final, overload

import numpy as np
import numpy.typing as npt

__all__: list[str]

PcmArray: TypeAlias = npt.NDArray[Any]
"""PCM as NumPy: shape (channels, samples) planar, (samples, channels) interleaved."""
Path: TypeAlias = str | os.PathLike[str] | os.PathLike[bytes]
"""A file system path."""

class BinaryReadable(Protocol):
    """A binary file object to read from: read(n) (or readinto) and seek/tell."""

    def read(self, size: int = ..., /) -> bytes: ...
    def seek(self, offset: int, whence: int = ..., /) -> int: ...
    def tell(self) -> int: ...

class BinaryWritable(Protocol):
    """A binary file object to write to: write(); seek/tell when it can."""

    def write(self, data: bytes, /) -> int | None: ...

InputFile: TypeAlias = Path | bytes | bytearray | memoryview | BinaryReadable
"""What readers take: a path, the file's contents, or a seekable binary file object (read from where it stands; never closed by the library)."""
OutputFile: TypeAlias = Path | bytes | BinaryWritable
"""What writers take: a path (str, bytes, os.PathLike), or a binary file object (never closed by the library; writing it is not atomic)."""
Kind: TypeAlias = Literal["pcm", "packet"]
"""What a pipeline node takes or gives: PCM frames or encoded packets."""
State: TypeAlias = Literal["ready", "need_more", "empty"]
"""Where a codec's output queue stands (see `Encoder.state`, `Decoder.state`)."""
SampleType: TypeAlias = Literal["u8", "i16", "i32", "i64", "f32", "f64"]
"""Sample types: unsigned 8-bit, signed 16/32/64-bit integers, 32/64-bit floats (any case at run time)."""
Layout: TypeAlias = Literal["planar", "interleaved"]
"""Array layout: planar is (channels, samples), interleaved is (samples, channels)."""
Codec: TypeAlias = Literal["wav", "pcm", "mp3", "aac", "opus", "flac"]
"""Codec names of `Encoder`, `Decoder` and the codec node factories ("pcm" is "wav")."""
FileFormat: TypeAlias = Literal["wav", "mp3", "aac", "adts", "aac_adts", "flac", "opus", "opus_ogg", "ogg_opus"]
"""File formats: WAV, raw MP3, raw AAC in ADTS framing, FLAC, Opus in Ogg (with their aliases)."""
WavOutputFormat: TypeAlias = Literal["pcm16le", "f32le"]
"""Sample storage of a WAV file written by `AudioFileWriter`: 16-bit integer or 32-bit float."""
ProcessorKind: TypeAlias = Literal["identity", "resample", "gain", "compressor"]
"""Processor node kinds of `make_processor_node`, each with its config class."""
ResampleQuality: TypeAlias = Literal["default", "high"]
"""Filter quality of the FFmpeg resampler (case-insensitive)."""

# --- protocols of the Python objects the library calls (type checking only) ---

class PyNode(Protocol):
    """A Python pipeline node (make_python_node); flush() and reset() are optional."""

    def push(self, buf: NodeBuffer | None, /) -> object: ...
    def pull(self) -> NodeBuffer | None: ...

class PySink(Protocol):
    """A sink (make_tap_node, runners, sink builders)."""

    def push(self, buf: NodeBuffer, /) -> object: ...
    def finalize(self) -> object: ...

class PySource(Protocol):
    """A source: pull() gives the next buffer, None at the end."""

    def pull(self) -> NodeBuffer | None: ...

class Reducer(Protocol):
    """Joins the outputs of fork-join branches into one buffer."""

    def __call__(self, items: list[NodeBuffer], /) -> NodeBuffer: ...

# --- formats ---------------------------------------------------------------------

@final
class AudioFormat:
    """The format of PCM: sample rate, channels, sample type, layout and channel layout mask.

    Read-only once made; two objects compare by identity. A mask of 0 means
    "the usual one": front centre for mono, front left and right for stereo.
    """

    def __init__(
        self,
        sample_rate: int,
        channels: int,
        sample_type: SampleType,
        planar: bool | None = True,
        channel_layout_mask: int | None = 0,
    ) -> None:
        """Raises ValueError for a zero rate or channel count or an unknown sample type."""
    @property
    def sample_rate(self) -> int:
        """Samples per second."""
    @property
    def channels(self) -> int:
        """Number of channels."""
    @property
    def sample_type(self) -> str:
        """The sample type exactly as given to the constructor (case kept)."""
    @property
    def planar(self) -> bool:
        """True: one plane per channel, arrays (channels, samples); False: interleaved."""
    @property
    def channel_layout_mask(self) -> int:
        """The channel layout mask as given (0: chosen from the channel count)."""

# --- codecs ------------------------------------------------------------------------

@final
class WavEncoderConfig:
    """Options of the "wav" encoder: PCM in, interleaved little-endian PCM packets out."""

    def __init__(self, input_format: AudioFormat | None = None, chunk_samples: int | None = 1024) -> None: ...
    @property
    def input_format(self) -> AudioFormat | None:
        """The PCM format the encoder takes (None: given with the first frame)."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel in each packet."""

@final
class Mp3EncoderConfig:
    """Options of the "mp3" encoder."""

    def __init__(
        self, input_format: AudioFormat | None = None, chunk_samples: int | None = 1152, bitrate: int | None = ...
    ) -> None: ...
    @property
    def input_format(self) -> AudioFormat | None:
        """The PCM format the encoder takes (None: given with the first frame)."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel the encoder is fed at a time."""
    @property
    def bitrate(self) -> int | None:
        """Bits per second (None: the encoder's default)."""

@final
class AacEncoderConfig:
    """Options of the "aac" encoder (packets carry ADTS headers)."""

    def __init__(
        self, input_format: AudioFormat | None = None, chunk_samples: int | None = 1024, bitrate: int | None = None
    ) -> None: ...
    @property
    def input_format(self) -> AudioFormat | None:
        """The PCM format the encoder takes (None: given with the first frame)."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel the encoder is fed at a time."""
    @property
    def bitrate(self) -> int | None:
        """Bits per second (None: the encoder's default)."""

@final
class OpusEncoderConfig:
    """Options of the "opus" encoder."""

    def __init__(
        self, input_format: AudioFormat | None = None, chunk_samples: int | None = 960, bitrate: int | None = ...
    ) -> None: ...
    @property
    def input_format(self) -> AudioFormat | None:
        """The PCM format the encoder takes (None: given with the first frame)."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel the encoder is fed at a time."""
    @property
    def bitrate(self) -> int | None:
        """Bits per second (None: the encoder's default)."""

@final
class FlacEncoderConfig:
    """Options of the "flac" encoder."""

    def __init__(
        self,
        input_format: AudioFormat | None = None,
        chunk_samples: int | None = 4096,
        compression_level: int | None = None,
    ) -> None: ...
    @property
    def input_format(self) -> AudioFormat | None:
        """The PCM format the encoder takes (None: given with the first frame)."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel the encoder is fed at a time."""
    @property
    def compression_level(self) -> int | None:
        """FLAC compression level (None: the encoder's default)."""

EncoderConfig: TypeAlias = WavEncoderConfig | Mp3EncoderConfig | AacEncoderConfig | OpusEncoderConfig | FlacEncoderConfig
"""The options of one encoder."""

@final
class Encoder:
    """Encodes PCM into packets, re-chunked to the config's chunk_samples.

    Push PCM with put_frame, then take packets with get_packet (or get_frame
    for the bare bytes) until None.
    """

    def __init__(self, codec: Codec, config: EncoderConfig) -> None: ...
    def put_frame(
        self, pcm: npt.ArrayLike, pts: int | None = None, format: AudioFormat | None = None
    ) -> None:
        """Queues PCM in the input format's layout; output comes from get_frame/get_packet."""
    def reset(self) -> None:
        """Drops everything queued and starts a new stream."""
    def get_frame(self, force: bool | None = False) -> bytes | None:
        """The next encoded packet's bytes, or None; force=True also encodes a short last chunk."""
    def get_packet(self, force: bool | None = False) -> Packet | None:
        """The next encoded packet with its timing, or None; force=True also encodes a short last chunk."""
    def pending_samples(self) -> int:
        """Samples per channel queued and not yet encoded."""
    def state(self) -> State:
        """"ready" (a packet can be taken), "need_more" (a partial chunk queued) or "empty"."""
    @property
    def codec(self) -> str:
        """The canonical codec name."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel per encoded chunk."""

@final
class WavDecoderConfig:
    """Options of the "wav" decoder: the PCM format of the incoming packets."""

    def __init__(self, output_format: AudioFormat, chunk_samples: int) -> None: ...
    @property
    def output_format(self) -> AudioFormat:
        """The PCM format of the packets and of the frames given back."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel in each frame given back."""

@final
class Mp3DecoderConfig:
    """Options of the "mp3" decoder."""

    def __init__(self, chunk_samples: int, packet_time_base_den: int | None = 48000) -> None: ...
    @property
    def chunk_samples(self) -> int:
        """Samples per channel in each frame given back."""
    @property
    def packet_time_base_den(self) -> int:
        """Denominator of the time base of the packets' timestamps."""

@final
class AacDecoderConfig:
    """Options of the "aac" decoder (packets carry ADTS headers)."""

    def __init__(self, chunk_samples: int, packet_time_base_den: int | None = 48000) -> None: ...
    @property
    def chunk_samples(self) -> int:
        """Samples per channel in each frame given back."""
    @property
    def packet_time_base_den(self) -> int:
        """Denominator of the time base of the packets' timestamps."""

@final
class OpusDecoderConfig:
    """Options of the "opus" decoder; extradata is an OpusHead."""

    def __init__(
        self, chunk_samples: int, packet_time_base_den: int | None = 48000, extradata: bytes | None = None
    ) -> None: ...
    @property
    def chunk_samples(self) -> int:
        """Samples per channel in each frame given back."""
    @property
    def packet_time_base_den(self) -> int:
        """Denominator of the time base of the packets' timestamps."""
    @property
    def extradata(self) -> bytes | None:
        """The OpusHead given, if any."""

@final
class FlacDecoderConfig:
    """Options of the "flac" decoder."""

    def __init__(self, chunk_samples: int, packet_time_base_den: int | None = 48000) -> None: ...
    @property
    def chunk_samples(self) -> int:
        """Samples per channel in each frame given back."""
    @property
    def packet_time_base_den(self) -> int:
        """Denominator of the time base of the packets' timestamps."""

DecoderConfig: TypeAlias = WavDecoderConfig | Mp3DecoderConfig | AacDecoderConfig | OpusDecoderConfig | FlacDecoderConfig
"""The options of one decoder."""

@final
class Decoder:
    """Decodes packets into PCM, re-chunked to the config's chunk_samples.

    Push packets with put_packet (or bare bytes with put_frame), then take
    PCM with get_frame until None.
    """

    def __init__(self, codec: Codec, config: DecoderConfig) -> None: ...
    def put_frame(self, frame: bytes | bytearray | memoryview) -> None:
        """Decodes one packet given as bytes."""
    def put_packet(self, pkt: Packet) -> None:
        """Decodes one packet with its timing."""
    def reset(self) -> None:
        """Drops everything queued and starts a new stream."""
    def get_frame(self, force: bool | None = False, layout: Layout | None = "planar") -> PcmArray | None:
        """The next chunk of PCM, or None; force=True also gives a short last chunk."""
    def get_frame_info(
        self, force: bool | None = False, layout: Layout | None = "planar"
    ) -> tuple[PcmArray, int | None, tuple[int, int]] | None:
        """Like get_frame, with the chunk's pts and time base (num, den)."""
    def pending_samples(self) -> int:
        """Samples per channel decoded and not yet taken."""
    def state(self) -> State:
        """"ready" (a chunk can be taken), "need_more" (a partial chunk) or "empty"."""
    def output_format(self) -> AudioFormat | None:
        """The format of the decoded PCM, once known."""
    @property
    def codec(self) -> str:
        """The canonical codec name."""
    @property
    def chunk_samples(self) -> int:
        """Samples per channel per chunk given back."""

# --- processors --------------------------------------------------------------

@final
class Processor:
    """PCM to PCM processing: identity, gain, resample, compressor (made by the static methods)."""

    @staticmethod
    def identity(format: AudioFormat | None = None) -> Processor:
        """Passes PCM through; with a format, input in any other format is refused."""
    @staticmethod
    def gain(format: AudioFormat | None = None, gain: float | None = 1.0) -> Processor:
        """Multiplies every sample by `gain` (integers round and saturate)."""
    @staticmethod
    def resample(
        in_format: AudioFormat | None,
        out_format: AudioFormat,
        out_chunk_samples: int | None = None,
        pad_final: bool | None = True,
        quality: ResampleQuality | None = "default",
    ) -> Processor:
        """Converts rate, sample type and layout; optionally re-chunks the output.

        `quality`: "default" is libswresample's own filter (about 98 dB SNR, 48 -> 44.1 kHz);
        "high" a longer, steeper filter (about 140 dB) at a similar cost.
        """
    @staticmethod
    def compressor(
        format: AudioFormat | None,
        sample_rate: float,
        threshold_db: float,
        knee_width_db: float,
        ratio: float,
        expansion_ratio: float,
        expansion_threshold_db: float,
        attack_time: float,
        release_time: float,
        master_gain_db: float,
    ) -> Processor:
        """A soft-knee compressor with a downward expander (times in seconds, levels in dB)."""
    def put_frame(
        self, pcm: npt.ArrayLike, pts: int | None = None, format: AudioFormat | None = None
    ) -> None:
        """Processes one frame; `format` gives the input format when the processor has none yet."""
    def get_frame(self, force: bool | None = False, layout: Layout | None = "planar") -> PcmArray | None:
        """The next output frame, or None."""
    def flush(self) -> None:
        """Ends the input; keep calling get_frame until None."""
    def reset(self) -> None:
        """Drops everything queued and starts a new stream."""
    def output_format(self) -> AudioFormat | None:
        """The output format, once known."""
    @property
    def name(self) -> str:
        """The processor's name."""

@final
class IdentityNodeConfig:
    """Options of the "identity" processor node: the kind it passes on."""

    kind: Kind
    def __init__(self, kind: Kind) -> None: ...

@final
class ResampleNodeConfig:
    """Options of the "resample" processor node."""

    in_format: AudioFormat | None
    out_format: AudioFormat
    out_chunk_samples: int | None
    pad_final: bool
    quality: str
    def __init__(
        self,
        in_format: AudioFormat | None,
        out_format: AudioFormat,
        out_chunk_samples: int | None = None,
        pad_final: bool | None = True,
        quality: ResampleQuality | None = "default",
    ) -> None: ...

@final
class GainNodeConfig:
    """Options of the "gain" processor node."""

    format: AudioFormat | None
    gain: float
    def __init__(self, format: AudioFormat | None = None, gain: float | None = 1.0) -> None: ...

@final
class CompressorNodeConfig:
    """Options of the "compressor" processor node (times in seconds, levels in dB)."""

    format: AudioFormat | None
    sample_rate: float | None
    threshold_db: float
    knee_width_db: float
    ratio: float
    expansion_ratio: float
    expansion_threshold_db: float
    attack_time: float
    release_time: float
    master_gain_db: float
    def __init__(
        self,
        format: AudioFormat | None,
        sample_rate: float | None = None,
        threshold_db: float | None = ...,
        knee_width_db: float | None = 6.0,
        ratio: float | None = 4.0,
        expansion_ratio: float | None = 2.0,
        expansion_threshold_db: float | None = ...,
        attack_time: float | None = 0.01,
        release_time: float | None = 0.1,
        master_gain_db: float | None = 0.0,
    ) -> None: ...

NodeConfig: TypeAlias = IdentityNodeConfig | ResampleNodeConfig | GainNodeConfig | CompressorNodeConfig
"""The options of one processor node."""

# --- pipeline items and nodes ------------------------------------------------

@final
class Packet:
    """Encoded data with its timing (pts, dts, duration in time_base_num/time_base_den)."""

    def __init__(
        self,
        data: bytes | bytearray | memoryview | list[int],
        time_base_num: int | None = 1,
        time_base_den: int | None = 48000,
        pts: int | None = None,
        dts: int | None = None,
        duration: int | None = None,
        flags: int | None = 0,
    ) -> None: ...
    @property
    def data(self) -> list[int]:
        """The packet's bytes, as a list of ints."""
    @property
    def time_base_num(self) -> int:
        """Numerator of the time base."""
    @property
    def time_base_den(self) -> int:
        """Denominator of the time base."""
    @property
    def pts(self) -> int | None:
        """Presentation timestamp."""
    @property
    def dts(self) -> int | None:
        """Decoding timestamp."""
    @property
    def duration(self) -> int | None:
        """Duration in time base units."""
    @property
    def flags(self) -> int:
        """Packet flags (1: key frame)."""

@final
class NodeBuffer:
    """One pipeline item: a PCM frame or a packet. Handing it to the library empties it."""

    @staticmethod
    def pcm(
        pcm: npt.ArrayLike,
        format: AudioFormat,
        pts: int | None = None,
        time_base_num: int | None = None,
        time_base_den: int | None = None,
    ) -> NodeBuffer:
        """A PCM item: the array in `format`'s layout, copied."""
    @staticmethod
    def packet(pkt: Packet) -> NodeBuffer:
        """A packet item (the packet is copied)."""
    @property
    def kind(self) -> Kind:
        """"pcm" or "packet"."""
    def as_pcm(self) -> PcmArray | None:
        """A copy of the PCM, planar (None for a packet)."""
    def as_pcm_with_layout(self, layout: Layout | None = "planar") -> PcmArray | None:
        """A copy of the PCM in the given layout (None for a packet)."""
    def as_packet(self) -> Packet | None:
        """A copy of the packet (None for PCM)."""
    def pcm_info(self) -> tuple[AudioFormat, int | None, tuple[int, int]] | None:
        """(format, pts, (time_base_num, time_base_den)) of a PCM item, else None."""

@final
class DynNode:
    """A pipeline node made by one of the make_*_node functions; handing it to a pipeline empties it."""

    @property
    def name(self) -> str:
        """The node's name."""
    @property
    def input_kind(self) -> Kind:
        """What the node takes."""
    @property
    def output_kind(self) -> Kind:
        """What the node gives."""

class Node:
    """Optional base class for Python pipeline nodes (see make_python_node)."""

    def __init__(self) -> None: ...

@final
class AsyncDynPipeline:
    """Nodes run concurrently, one thread each; push items in, get results out in order."""

    def __init__(self, nodes: list[DynNode] | tuple[DynNode, ...]) -> None: ...
    @property
    def input_kind(self) -> Kind:
        """What the first node takes."""
    @property
    def output_kind(self) -> Kind:
        """What the last node gives."""
    def push(self, buf: NodeBuffer | None = None) -> None:
        """Sends one item in; None ends the input (like flush)."""
    def flush(self) -> None:
        """Ends the input; get() then returns the rest and None at the end."""
    def try_get(self) -> NodeBuffer | None:
        """The next output if one is ready, else None (does not wait)."""
    def get(self) -> NodeBuffer | None:
        """Waits for the next output; None at the end of the stream."""
    def reset(self, force: bool | None = False) -> None:
        """Resets every node so the pipeline takes a new stream; force drops queued items."""
    def close(self) -> None:
        """Ends the pipeline, from any thread: a get() or reset() waiting on another thread raises RuntimeError."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Closes the pipeline; an exception raised in the block goes on."""

# --- runner --------------------------------------------------------------------

class AudioSource:
    """Optional base class for Python sources (objects with pull())."""

    def __init__(self) -> None: ...

@final
class AsyncDynRunner:
    """Pulls a source through a list of nodes into a sink until the source ends.

    An AudioFileReader source and an AudioFileWriter, LineAudioWriter or
    ParallelAudioWriter sink are taken whole (spent afterwards): their frames
    never pass through Python, and their errors keep their class."""

    def __init__(
        self, source: PySource, nodes: list[DynNode] | tuple[DynNode, ...], sink: AnySink
    ) -> None: ...
    def run(self) -> None:
        """Runs to the end (other Python threads keep running); raises the first error."""

# --- reducers (callables joining fork-join branches; any Reducer will do) -----

@final
class ReduceSum:
    """Sample-wise sum of the branches' PCM, each optionally weighted."""

    def __init__(self, weight: Sequence[float] | None = None) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

@final
class ReduceProduct:
    """Sample-wise product of the branches' PCM, each optionally weighted."""

    def __init__(self, weight: Sequence[float] | None = None) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

@final
class ReduceMean:
    """Sample-wise mean of the branches' PCM."""

    def __init__(self) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

@final
class ReduceMax:
    """Sample-wise maximum of the branches' PCM."""

    def __init__(self) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

@final
class ReduceMin:
    """Sample-wise minimum of the branches' PCM."""

    def __init__(self) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

@final
class ReduceConcat:
    """Joins the branches' PCM one after the other along the sample axis."""

    def __init__(self) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

@final
class ReduceXor:
    """Byte-wise exclusive or of the branches' PCM."""

    def __init__(self) -> None: ...
    def __call__(self, items: Sequence[NodeBuffer]) -> NodeBuffer:
        """Joins one item from each branch."""

# --- files -------------------------------------------------------------------

@final
class AudioFileReader:
    """Reads a file frame by frame; also a source for AsyncDynRunner.

    chunk_samples sets the frame length of WAV files (other formats give the
    decoder's frames). Usable in a `with` block, which closes the file.
    `path` may also be the file's contents (bytes, bytearray, memoryview) or
    a seekable binary file object.
    """

    def __init__(self, path: InputFile, format: FileFormat, chunk_samples: int | None = None) -> None: ...
    def next_frame(self, layout: Layout | None = "planar") -> PcmArray | None:
        """The next frame as a new array, None at the end of the file."""
    def pull(self) -> NodeBuffer | None:
        """The next frame as a PCM NodeBuffer with its pts, None at the end of the file."""
    def seek(self, frame: int) -> int:
        """Moves to sample frame `frame` (0 is the first) and returns where the next read starts.

        That is `frame`, or the length of the stream when it ends before (the
        reader is then at the end). Sample-accurate in every format: WAV, FLAC
        and MP3 (gapless trims kept) give exactly the samples of a full read;
        Ogg Opus and AAC restart their decoder a little before the target (Opus
        240 ms, AAC two frames) and match a full read closely, not bit for bit.
        A pipe only moves forward. ValueError for a negative frame.
        """
    def tell(self) -> int:
        """The sample frame the next read starts at."""
    @property
    def sample_rate(self) -> int:
        """Samples per second of the PCM this reader gives (reads the first frame ahead if needed)."""
    @property
    def channels(self) -> int:
        """Channels of the PCM this reader gives (reads the first frame ahead if needed)."""
    @property
    def frames(self) -> int | None:
        """Samples per channel of the whole file, from its headers; None when they do not tell."""
    @property
    def duration(self) -> float | None:
        """frames / sample_rate in seconds; None when frames is unknown."""
    def __iter__(self) -> Self:
        """Iterates over the file's frames as planar arrays (`for block in reader`)."""
    def __next__(self) -> PcmArray:
        """The next frame, planar; StopIteration at the end of the file."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Closes the file; an exception raised in the block goes on."""

@final
class AudioFileWriter:
    """Writes a file; also a sink for AsyncDynRunner and the composite writers.

    Without input_format the file is created from the first push(). Options
    of other formats are ignored. With atomic=True (the default) the file is
    written under a hidden temporary name beside `path` (".<name>.<random>.part")
    and renamed to `path` by a successful finalize() (leaving a `with` block
    finalizes, also when the block raised); dropping the writer unfinalized
    or a failed finalize() removes it. atomic=False writes `path` itself
    from the start. `path` may also be a binary file object, always written
    in place; when it cannot seek, WAV sizes stay "unknown" (0xFFFFFFFF),
    a FLAC header keeps no length and an MP3 no gapless Info values.
    """

    def __init__(
        self,
        path: OutputFile,
        format: FileFormat,
        input_format: AudioFormat | None = None,
        bitrate: int | None = None,
        compression_level: int | None = None,
        wav_output_format: WavOutputFormat | None = None,
        atomic: bool | None = True,
    ) -> None: ...
    def write_pcm(self, pcm: npt.ArrayLike) -> None:
        """Writes one block of PCM in the input format's layout (needs input_format)."""
    def push(self, buf: NodeBuffer) -> None:
        """Writes one PCM item (the buffer is emptied)."""
    def finalize(self) -> None:
        """Completes the file (flushes the encoder, writes trailers or sizes)."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Finalizes (unless done already) and closes; an exception raised in the block goes on."""

# --- sinks -------------------------------------------------------------------

class AudioSink:
    """Optional base class for Python sinks (objects with push() and finalize())."""

    def __init__(self) -> None: ...

SinkNode: TypeAlias = DynNode | Processor
"""A node of a pipeline sink."""
AnySink: TypeAlias = PySink | AsyncPipelineAudioSink | AsyncParallelAudioSink
"""What a runner, a tap node or a parallel sink can deliver to."""

@final
class AsyncPipelineAudioSink:
    """Nodes then a writer, each on a thread of its own; give it to a runner or start() it."""

    def __init__(
        self,
        writer: AudioFileWriter,
        nodes: list[SinkNode] | tuple[SinkNode, ...],
        queue_capacity: int | None = 8,
        handle_capacity: int | None = 32,
    ) -> None: ...
    def push(self, _buf: object) -> NoReturn:
        """Always raises: push through a runner or the handle of start()."""
    def finalize(self) -> NoReturn:
        """Always raises: finalize through a runner or the handle of start()."""
    def start(self, handle_capacity: int | None = 32) -> AsyncPipelineAudioSinkHandle:
        """Runs the sink on a background thread; returns the handle to push into."""
    def stop(self) -> None:
        """Finalizes the started handle and waits for the background thread."""
    def __enter__(self) -> AsyncPipelineAudioSinkHandle:
        """Starts the sink and gives its handle."""
    def __exit__(self, _exc_type: object = None, _exc: object = None, _tb: object = None) -> None:
        """Stops the sink; an exception raised in the block goes on."""

@final
class AsyncPipelineAudioSinkHandle:
    """Pushes into a started pipeline sink; a full queue makes push() wait."""

    def push(self, buf: NodeBuffer) -> None:
        """Sends one item (the buffer is emptied)."""
    def finalize(self) -> None:
        """Ends the stream, waits for the sink to finish and raises its first error."""

@final
class AsyncParallelAudioSink:
    """Delivers every item to several sinks at once; give it to a runner or start() it."""

    def __init__(self, sinks: list[AnySink] | tuple[AnySink, ...], handle_capacity: int | None = 32) -> None: ...
    def push(self, _buf: object) -> NoReturn:
        """Always raises: push through a runner or the handle of start()."""
    def finalize(self) -> NoReturn:
        """Always raises: finalize through a runner or the handle of start()."""
    def start(self, handle_capacity: int | None = 32) -> AsyncParallelAudioSinkHandle:
        """Runs the sink on a background thread; returns the handle to push into."""
    def stop(self) -> None:
        """Finalizes the started handle and waits for the background thread."""
    def __enter__(self) -> AsyncParallelAudioSinkHandle:
        """Starts the sink and gives its handle."""
    def __exit__(self, _exc_type: object = None, _exc: object = None, _tb: object = None) -> None:
        """Stops the sink; an exception raised in the block goes on."""

@final
class AsyncParallelAudioSinkHandle:
    """Pushes into a started parallel sink; a full queue makes push() wait."""

    def push(self, buf: NodeBuffer) -> None:
        """Sends one item (the buffer is emptied)."""
    def finalize(self) -> None:
        """Ends the stream, waits for the sinks to finish and raises the first error."""

# --- composite writers -------------------------------------------------------

@final
class ParallelAudioWriter:
    """Writes every pushed frame to all bound writers at once (they are moved in)."""

    def __init__(
        self, writers: list[AudioFileWriter | LineAudioWriter] | tuple[AudioFileWriter | LineAudioWriter, ...]
    ) -> None: ...
    def bind(self, writer: AudioFileWriter | LineAudioWriter) -> None:
        """Adds one more writer (moved in)."""
    @property
    def len(self) -> int:
        """Number of bound writers."""
    def push(self, buf: NodeBuffer) -> None:
        """Writes one PCM item to every writer (the buffer is emptied)."""
    def finalize(self) -> None:
        """Completes every writer."""

@final
class LineAudioWriter:
    """Processors in front of a file writer (both are moved in)."""

    def __init__(
        self, writer: AudioFileWriter, processors: list[Processor] | tuple[Processor, ...] | None = None
    ) -> None: ...
    def add_processor(self, p: Processor) -> None:
        """Appends one processor to the chain (moved in)."""
    def push(self, buf: NodeBuffer) -> None:
        """Sends one PCM item through the chain into the writer (the buffer is emptied)."""
    def finalize(self) -> None:
        """Flushes the chain and completes the writer."""

LineWriter = LineAudioWriter

# --- errors --------------------------------------------------------------------
# Raised by kind (module attributes, not in __all__); each is also the
# built-in class the error always was, with the same message.

class Error(Exception):
    """Base class of the library's errors."""

class IoError(Error, RuntimeError):
    """The operating system refused an operation on a file."""

class FormatError(Error, RuntimeError):
    """A file is not what its format says."""

class CodecError(Error, RuntimeError):
    """A codec, container or Python callback failed."""

class InvalidDataError(Error, ValueError):
    """Input data or arguments are wrong."""

class InvalidStateError(Error, RuntimeError):
    """The call is not allowed in the object's state."""

class UnsupportedError(Error, RuntimeError):
    """A needed facility is missing."""

class FileNotFoundIoError(IoError, FileNotFoundError):
    """A file that does not exist: an IoError and a FileNotFoundError (errno, strerror, filename set)."""

class IsADirectoryIoError(IoError, IsADirectoryError):
    """A directory given as a file: an IoError and an IsADirectoryError (errno, strerror, filename set)."""

class PermissionIoError(IoError, PermissionError):
    """Access refused: an IoError and a PermissionError (errno, strerror, filename set)."""

# --- node factories --------------------------------------------------------

def make_identity_node(kind: Kind) -> DynNode:
    """A node that passes items of `kind` on unchanged."""
def make_processor_node(kind: ProcessorKind, config: NodeConfig) -> DynNode:
    """A processor as a PCM node; `config` is the config class of `kind`."""
def make_encoder_node(codec: Codec, config: EncoderConfig) -> DynNode:
    """An encoder as a node: PCM in, packets out."""
def make_decoder_node(codec: Codec, config: DecoderConfig) -> DynNode:
    """A decoder as a node: packets in, PCM out."""
def make_python_node(obj: PyNode, input_kind: Kind, output_kind: Kind, name: str | None = ...) -> DynNode:
    """A Python object with push(buf) and pull() as a node."""
def make_tap_node(sink: PySink, kind: Kind | None = "pcm") -> DynNode:
    """Passes items on and gives a copy of each to `sink`."""
def make_async_fork_join_node(
    pipelines: Sequence[Sequence[DynNode]], reduce: Reducer, name: str | None = ...
) -> DynNode:
    """Sends a copy of every item through each branch pipeline and joins the results with `reduce`."""

# --- one-call file functions (beside __all__) ------------------------------

@final
class AudioInfo:
    """What info() learned about a file from its headers, without decoding it."""

    @property
    def format(self) -> Literal["wav", "mp3", "aac_adts", "flac", "opus_ogg"]:
        """The canonical file format name."""
    @property
    def codec(self) -> Literal["pcm", "mp3", "aac", "flac", "opus"]:
        """The codec of the stored audio."""
    @property
    def sample_rate(self) -> int:
        """Samples per second of the PCM a reader gives (48000 for Opus)."""
    @property
    def channels(self) -> int:
        """Number of channels."""
    @property
    def frames(self) -> int | None:
        """Samples per channel a reader gives (None when the headers do not tell)."""
    @property
    def frames_exact(self) -> bool:
        """False when frames is an estimate (an MP3 without an Info frame)."""
    @property
    def duration(self) -> float | None:
        """frames / sample_rate, in seconds."""
    @property
    def bitrate(self) -> int | None:
        """Average bits per second of the stored audio."""
    @property
    def bits_per_sample(self) -> int | None:
        """Bits per stored sample (WAV and FLAC), else None."""

_Scalar = TypeVar("_Scalar", bound=np.generic)

@overload
def read(
    file: InputFile, *, format: FileFormat | None = None, dtype: Literal["float32"] = "float32", layout: Layout = "planar",
    start: int = 0, frames: int | None = None, resample_to: int | None = None, channels: int | None = None,
) -> tuple[npt.NDArray[np.float32], int]: ...
@overload
def read(
    file: InputFile, *, format: FileFormat | None = None, dtype: type[_Scalar], layout: Layout = "planar",
    start: int = 0, frames: int | None = None, resample_to: int | None = None, channels: int | None = None,
) -> tuple[npt.NDArray[_Scalar], int]: ...
@overload
def read(
    file: InputFile, *, format: FileFormat | None = None, dtype: npt.DTypeLike = "float32", layout: Layout = "planar",
    start: int = 0, frames: int | None = None, resample_to: int | None = None, channels: int | None = None,
) -> tuple[PcmArray, int]:
    """Reads a whole file, or `frames` sample frames from `start`, into one array: (array, sample_rate).

    format=None takes the format from the extension, else from the contents.
    dtype (float32, float64, int16, int32, int64, uint8, as a name or a
    NumPy type) converts at full scale (int16 32767 is 1.0); integer files
    read as integers give their samples exactly. resample_to
    resamples on the way; channels=1 mixes down to the mean of the channels.
    start and frames count samples of the file, before resampling; a start
    past 0 seeks (see AudioFileReader.seek) rather than decoding from the
    beginning. The array is planar (channels, samples) unless layout="interleaved".
    file may be a path, the file's contents or a seekable binary file object.
    """

def info(file: InputFile) -> AudioInfo:
    """Format, codec, rate, channels, length and bit rate of a file, from its headers only."""

def write(
    file: OutputFile,
    data: npt.ArrayLike,
    sample_rate: int,
    *,
    format: FileFormat | None = None,
    layout: Layout = "planar",
    subtype: Literal["i16", "i24", "i32", "f32", "f64"] | None = None,
    bitrate: int | None = None,
    compression_level: int | None = None,
) -> None:
    """Writes an array to a file in one call.

    data is (channels, samples) for layout="planar", (samples, channels) for
    "interleaved", or 1-D for one channel; its dtype is the sample type the
    file's encoder is given. format=None takes it from the extension.
    subtype chooses the stored samples: for WAV "i16", "i24", "i32", "f32"
    or "f64" (default: the data's own width: 16 bits for 8- and 16-bit
    integers, 32 for wider ones, floats as they are); for FLAC "i16" or
    "i24" (default: 16 bits for 8- and 16-bit data, else 24). MP3, AAC and
    Opus take none.
    bitrate applies to MP3, AAC and Opus, compression_level to FLAC.
    file may be a path or a binary file object (see AudioFileWriter for one
    that cannot seek).
    """
