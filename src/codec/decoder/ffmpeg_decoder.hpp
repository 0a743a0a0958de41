// Shared body of the FFmpeg-backed decoders (AAC, MP3, FLAC, Opus). The
// members only choose the FFmpeg decoder, their label and their messages:
// their rows are in codec/ffmpeg_codecs.hpp.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "codec/decoder/decoder_interface.hpp"
#include "base/ffmpeg_util.hpp"

namespace kestrune::ffmpeg_backend {

struct FfmpegDecoderSpec {
  const char* label;            // name(): "aac(ffmpeg)", ...
  const char* ffmpeg_names[2];  // avcodec_find_decoder_by_name, in order; the second may be null
  const char* not_found;        // Unsupported text when FFmpeg lacks the decoder
};

// An opened FFmpeg decoder with the frame and packet it reuses for every call.
struct OpenedDecoder {
  CodecContextPtr ctx;
  FramePtr frame;
  PacketPtr packet;
};

class FfmpegDecoder : public AudioDecoder {
 public:
  const char* name() const override { return spec_.label; }
  std::optional<AudioFormat> output_format() const override { return output_format_; }
  CodecStatus send_packet(std::optional<CodecPacket> packet) override;
  CodecResult<AudioFrame> receive_frame() override;
  // Starts over as a fresh decoder with the construction's configuration
  // bytes: FFmpeg's own flush keeps what it learnt of the old stream (its
  // sample rate, its parameters), so a new stream of another format would
  // be mislabelled or refused.
  CodecStatus reset() override;

 protected:
  // Opens the decoder; `extradata`, when non-empty, becomes the context's
  // configuration bytes (AudioSpecificConfig, OpusHead, STREAMINFO).
  static CodecResult<OpenedDecoder> open(const FfmpegDecoderSpec& codec_info, ByteSpan extradata);
  // `extradata` as given to open(), kept to reopen in reset().
  FfmpegDecoder(const FfmpegDecoderSpec& codec_info, OpenedDecoder opened, Bytes extradata = {});

 private:
  static CodecResult<CodecContextPtr> open_context(const FfmpegDecoderSpec& codec_info, ByteSpan extradata);

  const FfmpegDecoderSpec& spec_;
  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  Bytes extradata_;
  std::optional<AudioFormat> output_format_;
  TimeBase packet_time_base_;
  bool flushed_ = false;
  bool used_ = false;  // FFmpeg has seen a packet or the end of input since opening
};

// The decoder of one row of the codec table. `config`, when given and not
// empty, becomes FFmpeg's configuration bytes.
template <const FfmpegDecoderSpec& Row>
class FfmpegDecoderOf final : public FfmpegDecoder {
 public:
  static CodecResult<std::unique_ptr<FfmpegDecoderOf>> create(std::optional<Bytes> config = std::nullopt) {
    Bytes extradata = config.value_or(Bytes{});
    auto opened = open(Row, extradata);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<FfmpegDecoderOf>(new FfmpegDecoderOf(std::move(*opened), std::move(extradata)));
  }

 private:
  FfmpegDecoderOf(OpenedDecoder opened, Bytes extradata) : FfmpegDecoder(Row, std::move(opened), std::move(extradata)) {}
};

}  // namespace kestrune::ffmpeg_backend
