/*
 * Builds the Python Encoder and the encoder node from one of five configuration classes, and binds
 * those classes to Python. Encoder::put_frame locks an input format, either at construction or on
 * the first frame, and pushes PCM into a ChunkedEncoder FIFO. Nothing reaches the codec until
 * get_frame or get_packet. These encode whole frames into a packet queue without the interpreter
 * lock and hand back one packet per call. force=True also encodes the partial remainder. Once both
 * queue and FIFO are empty it flushes the codec, at most once until reset.
 */
#include "python/codec/encoder.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "codec/ffmpeg_codecs.hpp"
#include "codec/encoder/wav_encoder.hpp"
#include "pipeline/node/codec_node.hpp"
#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/pipeline/buffer.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace {

const char* const kCodecList = "codec 仅支持: wav/mp3/aac/opus/flac";

// Converts only a given format; an absent one stays absent, so the codec is built without an input
// format.
std::optional<CoreFormat> core_of(const std::optional<AudioFormat>& f) {
  if (!f) return std::nullopt;
  return to_core(*f);
}

// What build_encoder hands back: the codec, the configuration's input format (absent means the
// Encoder locks it on the first frame) and its chunk size.
struct Built {
  BoxedEncoder encoder;
  std::optional<AudioFormat> input_format;
  std::size_t chunk_samples = 0;
};

// Builds the codec from the matching configuration; a given input format
// opens the FFmpeg encoder now (its failure is raised). `chunked`: the
// encoder will be given frames of the configuration's chunk_samples (the
// Encoder class), not frames of any size (the encoder node).
Built build_encoder(const std::string& codec, py::handle config, bool chunked) {
  using namespace ffmpeg_backend;
  // Each branch takes config as the configuration class of its codec before reading any field.
  if (codec == "wav") {
    const auto& c = expect_instance<WavEncoderConfigPy>(config, "config");
    return {std::make_unique<WavEncoder>(core_of(c.input_format)), c.input_format, c.chunk_samples};
  }
  if (codec == "aac") {
    const auto& c = expect_instance<AacEncoderConfigPy>(config, "config");
    return {unwrap(AacEncoder::create({core_of(c.input_format), c.bitrate})), c.input_format, c.chunk_samples};
  }
  if (codec == "mp3") {
    const auto& c = expect_instance<Mp3EncoderConfigPy>(config, "config");
    return {unwrap(Mp3Encoder::create({core_of(c.input_format), c.bitrate})), c.input_format, c.chunk_samples};
  }
  if (codec == "flac") {
    const auto& c = expect_instance<FlacEncoderConfigPy>(config, "config");
    // The FFmpeg encoder is opened for the chunks it will be given: its own
    // choice of block size is smaller than 4096 at low rates.
    std::optional<std::size_t> block = chunked ? std::optional(c.chunk_samples) : std::nullopt;
    return {unwrap(FlacEncoder::create({core_of(c.input_format), c.compression_level, block})), c.input_format,
            c.chunk_samples};
  }
  // Any name not matched above is built as opus; both callers first pass the name through
  // codec_from_str and raise on names it rejects.
  const auto& c = expect_instance<OpusEncoderConfigPy>(config, "config");
  return {unwrap(OpusEncoder::create({core_of(c.input_format), c.bitrate})), c.input_format, c.chunk_samples};
}

}  // namespace

// Frames keep the pts given to put_frame (the FIFO carries them). They go
// to the encoder in the size it takes, which only chunk_samples matching
// the codec's frame (or a codec taking any size) makes equal to the chunk:
// frames of another size would be refused. A format the encoder refuses is
// reported when the first frame is sent.
ChunkedEncoder Encoder::new_input(const CoreFormat& f) {
  // Falls back to chunk_samples unless prepare accepts the format and the encoder names its own
  // frame size. For example, chunk_samples 1024 with an encoder preferring 1152 gives FIFO frames
  // of 1152.
  std::size_t frame = chunk_samples_;
  if (encoder_->prepare(f)) frame = encoder_->preferred_frame_samples().value_or(chunk_samples_);
  return unwrap(ChunkedEncoder::create(f, frame, ChunkedEncoder::Stamps::Carried));
}

Encoder::Encoder(const std::string& codec, py::handle config) {
  auto name = codec_from_str(codec);
  // Unknown codec names raise before config is looked at.
  if (!name) throw py::value_error(kCodecList);
  codec_ = *name;
  // Checks the configuration class before anything is built.
  Built b = build_encoder(codec_, config, true);
  chunk_samples_ = b.chunk_samples;
  encoder_ = std::move(b.encoder);
  // A configured input format is locked now and format_fixed_ is set, so reset later keeps this
  // FIFO and format instead of unlocking them.
  if (b.input_format) {
    const CoreFormat f = to_core(*b.input_format);
    locked_format_ = f;
    locked_type_ = f.sample_format.type;
    input_.emplace(new_input(f));
    format_fixed_ = true;
  }
}

void Encoder::put_frame(py::handle pcm, std::optional<std::int64_t> pts, std::optional<AudioFormat> format) {
  CoreFormat f;
  // Without format, the locked one is reused, and raises if none was ever locked. With format, it
  // must equal the locked one, so one Encoder never mixes formats until reset unlocks it.
  if (!format) {
    if (!locked_format_) throw py::value_error("input_format=None 时，首次 put_frame 必须提供 format");
    if (!locked_type_) throw py::value_error("encoder not initialized (missing sample_type)");
    f = *locked_format_;
  } else {
    f = to_core(*format);
    if (locked_format_ && f != *locked_format_)
      throw py::value_error("format 与 Encoder 当前锁定的 input_format 不一致");
  }
  // The first frame of an Encoder without a fixed format locks its format here and opens the FIFO
  // and codec for it.
  if (!input_) {
    input_.emplace(new_input(f));
    locked_format_ = f;
    locked_type_ = f.sample_format.type;
  }
  // The FIFO copies what it keeps, so the array is lent, not copied.
  NdarrayFrame frame(pcm, *locked_format_);
  // A given pts travels with the samples through the FIFO; when omitted, no pts is set on the
  // frame.
  if (pts) frame.set_pts(*pts);
  if (!input_) throw std::runtime_error("fifo not initialized");
  unwrap(input_->push(frame));
}

std::optional<CodecPacket> Encoder::take(bool force) {
  // The warning is raised only when nothing can have been put yet: no locked format, none fixed at
  // construction, nothing queued and no force.
  if (!input_ && !force && !format_fixed_ && out_q_.empty())
    warnings_warn("Encoder constructed with input_format=None: first put_frame must provide format=AudioFormat(...)");
  // Encoding runs with the interpreter lock released, so encode_and_pop must not touch Python
  // objects.
  return without_gil([&] { return encode_and_pop(force); });
}

std::optional<CodecPacket> Encoder::encode_and_pop(bool force) {
  // New input is encoded only when the queue is empty. One call turns every whole FIFO frame into
  // packets, and later calls just pop them. For example, 2500 samples with frames of 1024 gives
  // two frames encoded and 452 samples left; force also encodes those 452.
  if (out_q_.empty() && input_) {
    unwrap(input_->encode_whole_frames(*encoder_, out_q_));
    if (force) unwrap(input_->encode_rest(*encoder_, out_q_));
  }
  // The codec's final flush runs only once both the queue and the FIFO are empty, and flushed_
  // stops it from running twice before reset. Later forced calls return queued packets or nullopt.
  if (force && out_q_.empty() && pending_samples() == 0 && !flushed_) {
    unwrap(ChunkedEncoder::finish(*encoder_, out_q_));
    flushed_ = true;
  }
  if (out_q_.empty()) return std::nullopt;
  CodecPacket front = std::move(out_q_.front());
  out_q_.pop_front();
  return front;
}

py::object Encoder::get_packet(bool force) {
  auto p = take(force);
  if (!p) return py::none();
  // get_packet keeps the packet's timing fields; get_frame returns only its bytes.
  return py::cast(PacketPy{std::move(*p)});
}

py::object Encoder::get_frame(bool force) {
  auto p = take(force);
  if (!p) {
    // This warning fires only when a partial chunk is stranded, that is 0 < pending <
    // chunk_samples; an empty FIFO returns None quietly.
    const std::size_t n = pending_samples();
    if (n > 0 && n < chunk_samples_)
      warnings_warn(
          "Not enough for one chunk: the last frame is incomplete and will not be returned by default; to "
          "return it, please call get_frame(force=True)");
    return py::none();
  }
  return bytes_object(p->data);
}

std::size_t Encoder::pending_samples() const { return input_ ? input_->buffered_samples() : 0; }

// Readiness is judged on buffered samples as well as encoded packets. With chunk_samples 1024,
// 1024 pending samples read "ready" though nothing is encoded yet.
const char* Encoder::state() const {
  if (!out_q_.empty()) return "ready";
  const std::size_t n = pending_samples();
  if (n == 0) return "empty";
  return n < chunk_samples_ ? "need_more" : "ready";
}

void Encoder::reset() {
  // The codec is reset first, without the interpreter lock. A format fixed at construction keeps
  // its FIFO, only emptied. A format locked by a frame is dropped, so the next put_frame may bring
  // a different format.
  without_gil([&] { unwrap(encoder_->reset()); });
  if (format_fixed_) {
    input_->clear();  // emptied, same format
  } else {
    input_.reset();
    locked_format_.reset();
    locked_type_.reset();
  }
  // Queued packets are discarded and flushed_ is cleared, so the next stream gets its own final
  // codec flush.
  out_q_.clear();
  flushed_ = false;
}

namespace {

py::object make_encoder_node(const std::string& codec, py::handle config) {
  auto name = codec_from_str(codec);
  if (!name) throw py::value_error(kCodecList);
  // Built with chunked=false because the node takes frames of any size; the configuration's
  // chunk_samples is unused, and FLAC keeps its own block size.
  Built b = build_encoder(*name, config, false);
  return make_dyn_node_object(std::make_unique<BoxedEncoderNode>(std::move(b.encoder)));
}

void check_chunk(std::size_t chunk) {
  // Zero is refused for every codec; FLAC adds its own range check after this.
  if (chunk == 0) throw py::value_error("chunk_samples 必须 > 0");
}

// `bitrate=...`: omitted gives the default, None gives no bitrate.
std::optional<std::uint32_t> bitrate_arg(py::handle v, std::uint32_t dflt) {
  // Ellipsis is the binding default and marks an omitted argument. Mp3EncoderConfig() gets 128000,
  // while bitrate=None gets no bitrate.
  if (v.is(py::ellipsis())) return dflt;
  return from_python<std::optional<std::uint32_t>>(v, "bitrate");
}

// The five encoder configurations share input_format and chunk_samples;
// `option` is the third constructor argument where there is one.
template <class C, class... Option>
Class<C> bind_config(py::module_& m, const char* name, const char* signature, Option C::*... option) {
  Class<C> cls(m, name, signature);
  // Fields are read-only, and the pickle tuple lists input_format, chunk_samples, then the option,
  // the same order as the constructor's parameters.
  cls.readonly("input_format", &C::input_format).readonly("chunk_samples", &C::chunk_samples);
  cls.picklable([option...](const C& c) { return py::make_tuple(c.input_format, c.chunk_samples, c.*option...); });
  return cls;
}

}  // namespace

void bind_encoder(py::module_& m) {
  bind_config<WavEncoderConfigPy>(m, "WavEncoderConfig", "(input_format=None, chunk_samples=1024)")
      .init(
          [](std::optional<AudioFormat> f, std::size_t chunk) {
            check_chunk(chunk);
            return WavEncoderConfigPy{std::move(f), chunk};
          },
          py::arg("input_format") = py::none(), py::arg("chunk_samples") = 1024);

  bind_config<Mp3EncoderConfigPy>(m, "Mp3EncoderConfig", "(input_format=None, chunk_samples=1152, bitrate=...)",
                                    &Mp3EncoderConfigPy::bitrate)
      .init(
          [](std::optional<AudioFormat> f, std::size_t chunk, py::object bitrate) {
            check_chunk(chunk);
            return Mp3EncoderConfigPy{std::move(f), chunk, bitrate_arg(bitrate, 128000)};
          },
          py::arg("input_format") = py::none(), py::arg("chunk_samples") = 1152, py::arg("bitrate") = py::ellipsis())
      .readonly("bitrate", &Mp3EncoderConfigPy::bitrate);

  // AAC's bitrate defaults to None, not Ellipsis, so omitting it and passing None both give no
  // bitrate.
  bind_config<AacEncoderConfigPy>(m, "AacEncoderConfig", "(input_format=None, chunk_samples=1024, bitrate=None)",
                                    &AacEncoderConfigPy::bitrate)
      .init(
          [](std::optional<AudioFormat> f, std::size_t chunk, std::optional<std::uint32_t> bitrate) {
            check_chunk(chunk);
            return AacEncoderConfigPy{std::move(f), chunk, bitrate};
          },
          py::arg("input_format") = py::none(), py::arg("chunk_samples") = 1024, py::arg("bitrate") = py::none())
      .readonly("bitrate", &AacEncoderConfigPy::bitrate);

  bind_config<OpusEncoderConfigPy>(m, "OpusEncoderConfig", "(input_format=None, chunk_samples=960, bitrate=...)",
                                     &OpusEncoderConfigPy::bitrate)
      .init(
          [](std::optional<AudioFormat> f, std::size_t chunk, py::object bitrate) {
            check_chunk(chunk);
            return OpusEncoderConfigPy{std::move(f), chunk, bitrate_arg(bitrate, 96000)};
          },
          py::arg("input_format") = py::none(), py::arg("chunk_samples") = 960, py::arg("bitrate") = py::ellipsis())
      .readonly("bitrate", &OpusEncoderConfigPy::bitrate);

  bind_config<FlacEncoderConfigPy>(m, "FlacEncoderConfig",
                                   "(input_format=None, chunk_samples=4096, compression_level=None)",
                                   &FlacEncoderConfigPy::compression_level)
      .init(
          [](std::optional<AudioFormat> f, std::size_t chunk, std::optional<std::int32_t> level) {
            using ffmpeg_backend::FlacEncoderConfig;
            check_chunk(chunk);
            // FLAC also bounds the chunk to the allowed block sizes, because the Encoder opens the
            // FLAC encoder with chunk_samples as its block size.
            if (chunk < FlacEncoderConfig::kMinBlockSamples || chunk > FlacEncoderConfig::kMaxBlockSamples)
              throw py::value_error("FLAC chunk_samples must be between 16 and 65535 (the block sizes FLAC allows), not " +
                                    std::to_string(chunk));
            return FlacEncoderConfigPy{std::move(f), chunk, level};
          },
          py::arg("input_format") = py::none(), py::arg("chunk_samples") = 4096,
          py::arg("compression_level") = py::none())
      .readonly("compression_level", &FlacEncoderConfigPy::compression_level);

  // The Encoder is created with new and returned to pybind11, which takes ownership of the
  // pointer.
  Class<Encoder>(m, "Encoder", "(codec, config)")
      .init([](const std::string& codec, py::object config) { return new Encoder(codec, config); },
            py::arg("codec"), py::arg("config"))
      .method("put_frame", "($self, pcm, pts=None, format=None)", &Encoder::put_frame,
              "输入一段 PCM：\n"
              "- input_format.planar=True  => numpy shape=(channels, samples)\n"
              "- input_format.planar=False => numpy shape=(samples, channels)\n\n"
              "注意：这里不会立刻保证产生输出；需要 get_frame() 去取。",
              py::arg("pcm"), py::arg("pts") = py::none(), py::arg("format") = py::none())
      .method("reset", "($self)", &Encoder::reset, "重置内部状态（清空缓存、回到初始态），可继续接收新的流。")
      .method("get_frame", "($self, force=False)", &Encoder::get_frame,
              "取出一个编码后的 frame（bytes）。\n\n"
              "- 默认：如果 FIFO 剩余不够一个 chunk，则返回 None 并 warnings.warn\n"
              "- force=True：强制把最后不足一个 chunk 的残留也作为最后一帧输出（如果 codec 支持可变帧长）",
              py::arg("force") = false)
      .method("get_packet", "($self, force=False)", &Encoder::get_packet,
              "取出一个编码后的 packet（带 time_base/pts/dts/duration/flags）。", py::arg("force") = false)
      .method("pending_samples", "($self)", &Encoder::pending_samples,
              "当前 FIFO 内累计的 PCM 样本数（每声道）。\n\n"
              "- 0：已空\n"
              "- 0 < x < chunk_samples：最后一个 chunk 未满\n"
              "- x >= chunk_samples：至少可产出一帧（配合 get_frame()）")
      .method("state", "($self)", &Encoder::state,
              "当前状态：\n"
              "- \"ready\": 有可取的编码帧（out_q 非空）或 FIFO 已攒够一个 chunk\n"
              "- \"need_more\": FIFO 有残留但不足一个 chunk\n"
              "- \"empty\": out_q 为空且 FIFO 也为空")
      .property("codec", &Encoder::codec)
      .property("chunk_samples", &Encoder::chunk_samples);

  def_function(m, "make_encoder_node", "(codec, config)", &make_encoder_node,
               "创建一个 encoder 节点（PCM->Packet）。注意：此处的 config 里 `chunk_samples` "
               "会被忽略（由上游分帧决定）。",
               py::arg("codec"), py::arg("config"));
}

}  // namespace kestrune::python
