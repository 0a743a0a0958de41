/*
 * Decodes a stream for Python callers. Encoded data comes in as raw bytes (`put_frame`) or as a
 * packet (`put_packet`) and goes to a codec backend chosen by the codec name and checked against a
 * config object of the matching class. Every decoded frame is converted to planar and pushed into
 * one `AudioFifo`, and the get methods pop it in chunks of `chunk_samples` samples per channel as
 * numpy arrays. For wav the FIFO is made in the constructor; for the other codecs it is made from
 * the first decoded frame, and `reset` drops it in both cases. `bind_decoder` registers the
 * picklable config classes, `Decoder` and `make_decoder_node`, which wraps the same backends in a
 * pipeline node.
 */
#include "python/codec/decoder.hpp"

#include <pybind11/stl.h>

#include <memory>

#include "codec/ffmpeg_codecs.hpp"
#include "codec/decoder/wav_decoder.hpp"
#include "pipeline/node/codec_node.hpp"
#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/pipeline/buffer.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace {

// Raised when `codec_from_str` rejects the name given to the `Decoder` constructor.
const char* const kCodecList = "codec 仅支持: wav/mp3/aac/opus/flac";


// The codec of `codec`, built from the matching configuration object (the
// caller has checked its class).
BoxedDecoder build_compressed(const std::string& codec, const OpusDecoderConfigPy* opus) {
  using namespace ffmpeg_backend;
  if (codec == "aac") return unwrap(AacDecoder::create());  // packets must carry ADTS headers
  if (codec == "mp3") return unwrap(Mp3Decoder::create());
  if (codec == "flac") return unwrap(FlacDecoder::create());
  // Reached for every name other than aac, mp3 and flac; wav is handled by the callers before
  // this. A null `opus` creates the decoder with no extradata.
  return unwrap(OpusDecoder::create(opus ? opus->extradata : std::nullopt));
}

// With a chunk of 0, `n >= chunk_samples_` in `take` would always hold and pop empty frames, so
// the config constructors refuse it.
void check_chunk(std::size_t chunk) {
  if (chunk == 0) throw py::value_error("chunk_samples must be greater than 0");
}

// The packet time base becomes {1, den}, so den must be positive.
void check_den(std::int32_t den) {
  if (den <= 0) throw py::value_error("packet_time_base_den must be greater than 0");
}

}  // namespace

Decoder::Decoder(const std::string& codec, py::handle config) {
  auto name = codec_from_str(codec);
  if (!name) throw py::value_error(kCodecList);
  codec_ = *name;
  // WAV packets are interleaved PCM bytes, so the configured output format must be interleaved.
  // The FIFO keeps the planar form of that format, because `drain` makes every frame planar and
  // compares its format with the FIFO's. For example, 44100 Hz gives a packet time base of {1,
  // 44100}.
  if (codec_ == "wav") {
    const auto& c = expect_instance<WavDecoderConfigPy>(config, "config");
    const CoreFormat f = to_core(c.output_format);
    if (f.is_planar())
      throw py::value_error("WAV/PCM decoder's output_format.planar must be False (packet is interleaved bytes)");
    decoder_ = std::make_unique<WavDecoder>(f);
    CoreFormat planar = f;
    planar.sample_format.planar = true;
    const auto rate = static_cast<std::int32_t>(f.sample_rate);
    fifo_.emplace(unwrap(AudioFifo::create(planar, 1, rate)));
    chunk_samples_ = c.chunk_samples;
    packet_time_base_ = {1, rate};
    return;
  }
  // Each codec requires its own config class, and a wrong one raises a TypeError naming "config".
  // `fifo_` stays empty until the first frame is decoded.
  const CompressedDecoderConfigFields* fields = nullptr;
  const OpusDecoderConfigPy* opus = nullptr;
  if (codec_ == "aac") fields = &expect_instance<AacDecoderConfigPy>(config, "config");
  if (codec_ == "mp3") fields = &expect_instance<Mp3DecoderConfigPy>(config, "config");
  if (codec_ == "flac") fields = &expect_instance<FlacDecoderConfigPy>(config, "config");
  if (codec_ == "opus") fields = opus = &expect_instance<OpusDecoderConfigPy>(config, "config");
  decoder_ = build_compressed(codec_, opus);
  chunk_samples_ = fields->chunk_samples;
  packet_time_base_ = {1, fields->packet_time_base_den};
}

// A str is refused with the standard argument message before `bytes_from` is tried. Other packet
// fields keep their defaults, and the time base comes from the config.
void Decoder::put_frame(py::handle frame) {
  if (py::isinstance<py::str>(frame)) raise_arg_type("frame", "bytes", frame);
  auto data = bytes_from(frame);
  if (!data) throw py::type_error("frame 需要是 bytes");
  CodecPacket p;
  p.data = std::move(*data);
  p.time_base = packet_time_base_;
  decode(std::move(p));
}

void Decoder::put_packet(CodecPacket packet) { decode(std::move(packet)); }

// The codec work runs without the GIL. On any failure, frames still inside the decoder are pulled
// out and dropped, so the next packet does not start behind stale output; the error is then
// rethrown.
void Decoder::decode(CodecPacket packet) {
  without_gil([&] {
    try {
      unwrap(decoder_->send_packet(std::move(packet)));
      drain();
    } catch (...) {
      discard_pending();
      throw;
    }
  });
}

// Pulls frames until the decoder asks for more input; any other error, end of stream included, is
// raised through `map_codec_err`. The first frame fixes the FIFO's format and time base, and a
// later frame with a different format raises `runtime_error`.
void Decoder::drain() {
  for (;;) {
    auto frame = decoder_->receive_frame();
    if (!frame) {
      if (frame.error().is_again()) return;
      map_codec_err(frame.error());  // Eof included: this class never ends the decoder's input
    }
    AudioFrame planar = unwrap(ensure_planar_frame(std::move(*frame)));
    if (!fifo_) {
      const TimeBase tb = planar.time_base();
      fifo_.emplace(unwrap(AudioFifo::create(planar.format(), tb.num, tb.den)));
    } else if (planar.format() != fifo_->format()) {
      throw std::runtime_error("decoder's output format changed unexpectedly");
    }
    unwrap(fifo_->push_frame(planar));
  }
}

// Stops on "again" or end of stream. Decoded frames and other errors are discarded and the loop
// goes on, for at most 65536 pulls.
void Decoder::discard_pending() {
  // One packet yields a bounded number of frames; the cap only guards
  // against a decoder that would never say it needs more input.
  constexpr int kMaxFrames = 1 << 16;
  for (int i = 0; i < kMaxFrames; ++i) {
    auto frame = decoder_->receive_frame();
    if (!frame && (frame.error().is_again() || frame.error().is_eof())) return;
  }
}

// With a chunk of 1024: 2500 pending gives 1024; 300 pending with force gives 300; 300 pending
// without force warns and gives None; 0 pending gives None with no warning, even with force.
std::optional<AudioFrame> Decoder::take(bool force) {
  if (!fifo_) return std::nullopt;
  const std::size_t n = fifo_->available_samples();
  std::size_t want = 0;
  if (n >= chunk_samples_) {
    want = chunk_samples_;
  } else if (force && n > 0) {
    want = n;
  } else {
    if (n > 0)
      warnings_warn(
          "not enough samples: last frame is not full, default not return; if you want to return, please "
          "get_frame(force=True)");
    return std::nullopt;
  }
  auto popped = unwrap(fifo_->pop_frame(want));
  return popped;
}

// The layout is parsed before `take`, so a bad layout raises without using up any samples.
py::object Decoder::get_frame(bool force, const std::string& layout) {
  const bool planar = parse_layout(layout);
  auto frame = take(force);
  if (!frame) return py::none();
  return frame_to_numpy(*frame, planar);
}

// Returns (array, pts, (time_base_num, time_base_den)), or None when `take` yields nothing.
py::object Decoder::get_frame_info(bool force, const std::string& layout) {
  const bool planar = parse_layout(layout);
  auto frame = take(force);
  if (!frame) return py::none();
  const TimeBase tb = frame->time_base();
  return py::make_tuple(frame_to_numpy(*frame, planar), py::cast(frame->pts()), py::make_tuple(tb.num, tb.den));
}

std::size_t Decoder::pending_samples() const { return fifo_ ? fifo_->available_samples() : 0; }

// "empty" when 0 samples are pending, "need_more" below one chunk, "ready" at one chunk or more.
const char* Decoder::state() const {
  const std::size_t n = pending_samples();
  if (n == 0) return "empty";
  return n < chunk_samples_ ? "need_more" : "ready";
}

// None for compressed codecs until the first frame is decoded, and for any codec after `reset`.
py::object Decoder::output_format() const {
  if (!fifo_) return py::none();
  return py::cast(audio_format_from_core(fifo_->format()));
}

// Samples not yet taken are lost with the FIFO. After a reset, wav also gets its next FIFO from
// the first decoded frame's format and time base.
void Decoder::reset() {
  without_gil([&] { unwrap(decoder_->reset()); });
  fifo_.reset();
}

namespace {

// Only the codec and, for wav and opus, the output format or extradata are read from the config;
// chunk_samples and packet_time_base_den are not used.
py::object make_decoder_node(const std::string& codec, py::handle config) {
  auto name = codec_from_str(codec);
  if (!name) throw py::value_error("codec only supports: wav, mp3, aac, opus, flac");
  BoxedDecoder dec;
  if (*name == "wav") {
    // No planar check here: such a node fails on multi-channel packets.
    dec = std::make_unique<WavDecoder>(to_core(expect_instance<WavDecoderConfigPy>(config, "config").output_format));
  } else if (*name == "opus") {
    dec = build_compressed(*name, &expect_instance<OpusDecoderConfigPy>(config, "config"));
  } else {
    dec = build_compressed(*name, nullptr);  // the configuration carries nothing these need
  }
  return make_dyn_node_object(std::make_unique<BoxedDecoderNode>(std::move(dec)));
}

// Shared by the MP3, AAC and FLAC config classes. The pickled state is the constructor's
// arguments, so copies pass `check_chunk` and `check_den` again.
template <class C>
void bind_compressed_config(py::module_& m, const char* name) {
  Class<C>(m, name, "(chunk_samples, packet_time_base_den=48000)")
      .init(
          [](std::size_t chunk, std::int32_t den) {
            check_chunk(chunk);
            check_den(den);
            C c;
            c.chunk_samples = chunk;
            c.packet_time_base_den = den;
            return c;
          },
          py::arg("chunk_samples"), py::arg("packet_time_base_den") = 48000)
      .property("chunk_samples", [](const C& c) { return c.chunk_samples; })
      .property("packet_time_base_den", [](const C& c) { return c.packet_time_base_den; })
      .picklable([](const C& c) { return py::make_tuple(c.chunk_samples, c.packet_time_base_den); });
}

// The stored extradata as a new bytes object, or None when none was given.
py::object opus_extradata(const OpusDecoderConfigPy& c) {
  if (!c.extradata) return py::none();
  return bytes_object(*c.extradata);
}

}  // namespace

void bind_decoder(py::module_& m) {
  Class<WavDecoderConfigPy>(m, "WavDecoderConfig", "(output_format, chunk_samples)")
      .init(
          [](const AudioFormat& output_format, std::size_t chunk) {
            check_chunk(chunk);
            return WavDecoderConfigPy{output_format, chunk};
          },
          py::arg("output_format"), py::arg("chunk_samples"))
      .readonly("output_format", &WavDecoderConfigPy::output_format)
      .readonly("chunk_samples", &WavDecoderConfigPy::chunk_samples)
      .picklable([](const WavDecoderConfigPy& c) { return py::make_tuple(c.output_format, c.chunk_samples); });
  bind_compressed_config<Mp3DecoderConfigPy>(m, "Mp3DecoderConfig");
  bind_compressed_config<AacDecoderConfigPy>(m, "AacDecoderConfig");
  // Adds optional extradata, where None becomes nullopt; the decoder is then created without it.
  Class<OpusDecoderConfigPy>(m, "OpusDecoderConfig", "(chunk_samples, packet_time_base_den=48000, extradata=None)")
      .init(
          [](std::size_t chunk, std::int32_t den, std::optional<Bytes> extradata) {
            check_chunk(chunk);
            check_den(den);
            OpusDecoderConfigPy c;
            c.chunk_samples = chunk;
            c.packet_time_base_den = den;
            c.extradata = std::move(extradata);
            return c;
          },
          py::arg("chunk_samples"), py::arg("packet_time_base_den") = 48000, py::arg("extradata") = py::none())
      .property("chunk_samples", [](const OpusDecoderConfigPy& c) { return c.chunk_samples; })
      .property("packet_time_base_den", [](const OpusDecoderConfigPy& c) { return c.packet_time_base_den; })
      .property("extradata", [](const OpusDecoderConfigPy& c) { return opus_extradata(c); })
      .picklable([](const OpusDecoderConfigPy& c) {
        return py::make_tuple(c.chunk_samples, c.packet_time_base_den, opus_extradata(c));
      });
  bind_compressed_config<FlacDecoderConfigPy>(m, "FlacDecoderConfig");

  // The config is taken as a plain object so that the constructor can check its class against the
  // codec. No `picklable` call is made, so pickling keeps the refusal installed by `Class`.
  Class<Decoder>(m, "Decoder", "(codec, config)")
      .init([](const std::string& codec, py::object config) { return new Decoder(codec, config); },
            py::arg("codec"), py::arg("config"))
      .method("put_frame", "($self, frame)", &Decoder::put_frame, "输入一个编码 frame（bytes）。", py::arg("frame"))
      .method(
          "put_packet", "($self, pkt)", [](Decoder& d, const PacketPy& pkt) { d.put_packet(pkt.packet); },
          "输入一个 packet（支持 pts/dts/duration/time_base/flags）。", py::arg("pkt"))
      .method("reset", "($self)", &Decoder::reset, "重置内部状态（清空缓存、回到初始态），可继续接收新的流。")
      .method("get_frame", "($self, force=False, layout=\"planar\")", &Decoder::get_frame,
              "取出一帧 PCM：numpy ndarray\n\n"
              "- 默认：如果 FIFO 剩余不够一个 chunk，则返回 None 并 warnings.warn\n"
              "- force=True：强制把最后不足一个 chunk 的残留也返回（作为最后一帧）",
              py::arg("force") = false, py::arg("layout") = "planar")
      .method("get_frame_info", "($self, force=False, layout=\"planar\")", &Decoder::get_frame_info,
              "取出一帧 PCM + 元信息：返回 (numpy, pts, (time_base_num,time_base_den))", py::arg("force") = false,
              py::arg("layout") = "planar")
      .method("pending_samples", "($self)", &Decoder::pending_samples, "当前输出 FIFO 内累计的 PCM 样本数（每声道）。")
      .method("state", "($self)", &Decoder::state,
              "当前状态：\n"
              "- \"ready\": FIFO 已攒够一个 chunk\n"
              "- \"need_more\": FIFO 有残留但不足一个 chunk\n"
              "- \"empty\": 还没解出任何 PCM 或已完全取空")
      .method("output_format", "($self)", &Decoder::output_format, "输出格式（若已知）。")
      .property("codec", &Decoder::codec)
      .property("chunk_samples", &Decoder::chunk_samples);

  // Returns the node object made by `make_dyn_node_object`.
  def_function(m, "make_decoder_node", "(codec, config)", &make_decoder_node,
               "创建一个 decoder 节点（Packet->PCM）。注意：此处的 config 里 `chunk_samples` "
               "会被忽略（由下游取帧决定）。",
               py::arg("codec"), py::arg("config"));
}

}  // namespace kestrune::python
