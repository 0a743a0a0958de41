/*
 * AacDecoder is the shared FFmpeg decoder with its codec fixed to "aac".
 */
#include "codec/decoder/aac_decoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegDecoderSpec kSpec{"aac(ffmpeg)", "aac", "FFmpeg AAC decoder not found"};
}  // namespace

AacDecoder::AacDecoder(OpenedDecoder opened, Bytes extradata)
    : FfmpegDecoder(kSpec, std::move(opened), std::move(extradata)) {}

CodecResult<std::unique_ptr<AacDecoder>> AacDecoder::create(std::optional<Bytes> audio_specific_config) {
  // Without a config the decoder opens with no extradata and keeps empty bytes for reset's
  // reopening.
  Bytes extradata = audio_specific_config.value_or(Bytes{});
  auto opened = open(kSpec, extradata);
  if (!opened) return std::unexpected(opened.error());
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<AacDecoder>(new AacDecoder(std::move(*opened), std::move(extradata)));
}

}  // namespace kestrune::ffmpeg_backend
