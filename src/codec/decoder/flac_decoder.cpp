#include "codec/decoder/flac_decoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegDecoderSpec kSpec{"flac(ffmpeg)", "flac", "FFmpeg FLAC decoder not found"};
}  // namespace

FlacDecoder::FlacDecoder(CodecContextPtr ctx, Bytes extradata)
    : FfmpegDecoder(kSpec, std::move(ctx), std::move(extradata)) {}

CodecResult<std::unique_ptr<FlacDecoder>> FlacDecoder::create(std::optional<Bytes> streaminfo) {
  Bytes extradata = streaminfo.value_or(Bytes{});
  auto ctx = open(kSpec, extradata);
  if (!ctx) return std::unexpected(ctx.error());
  return std::unique_ptr<FlacDecoder>(new FlacDecoder(std::move(*ctx), std::move(extradata)));
}

}  // namespace kestrune::ffmpeg_backend
