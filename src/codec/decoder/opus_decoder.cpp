#include "codec/decoder/opus_decoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegDecoderSpec kSpec{"opus(ffmpeg)", "opus", "FFmpeg Opus decoder not found"};
}  // namespace

OpusDecoder::OpusDecoder(CodecContextPtr ctx, Bytes extradata)
    : FfmpegDecoder(kSpec, std::move(ctx), std::move(extradata)) {}

CodecResult<std::unique_ptr<OpusDecoder>> OpusDecoder::create(std::optional<Bytes> opus_head) {
  Bytes extradata = opus_head.value_or(Bytes{});
  auto ctx = open(kSpec, extradata);
  if (!ctx) return std::unexpected(ctx.error());
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(*ctx), std::move(extradata)));
}

}  // namespace kestrune::ffmpeg_backend
