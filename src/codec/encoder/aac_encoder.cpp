/*
 * AAC encoding through the shared FFmpeg encoder body, tuned by bit rate.
 */
#include "codec/encoder/aac_encoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegEncoderSpec kSpec{
    "aac(ffmpeg)", "AacEncoder", {"aac", nullptr}, "FFmpeg AAC encoder not found",
    "AacEncoder missing input_format", "ffmpeg frame plane is null", "ffmpeg frame data[0] is null",
    FfmpegEncoderSpec::Tuning::BitRate, false, 1024, true,
};
}  // namespace

// An unset bitrate leaves FFmpeg's own default in place.
AacEncoder::AacEncoder(const AacEncoderConfig& config)
    : FfmpegEncoder(kSpec,
                    config.bitrate ? std::optional<std::int64_t>(*config.bitrate) : std::nullopt,
                    config.input_format) {}

CodecResult<std::unique_ptr<AacEncoder>> AacEncoder::create(AacEncoderConfig config) {
  std::unique_ptr<AacEncoder> enc(new AacEncoder(config));
  // With a fixed input format the encoder opens here, so a missing or refusing FFmpeg encoder
  // fails creation rather than the first frame.
  if (auto st = enc->open_if_fixed(); !st) return std::unexpected(st.error());
  return enc;
}

}  // namespace kestrune::ffmpeg_backend
