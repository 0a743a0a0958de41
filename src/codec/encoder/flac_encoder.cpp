/*
 * Builds the FLAC encoder on FfmpegEncoder. create() checks the optional block size, constructs
 * the encoder from this file's spec row, and opens the FFmpeg encoder at once only when an input
 * format was given.
 */
#include "codec/encoder/flac_encoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
// A spec row with no fixed frame size and no zeroing of non-finite samples. FfmpegEncoder keeps a
// reference to it, so it lives at namespace scope.
const FfmpegEncoderSpec kSpec{
    "flac(ffmpeg)", "FlacEncoder", {"flac", nullptr}, "FFmpeg FLAC encoder not found",
    "FlacEncoder missing input_format", "ffmpeg plane is null", "ffmpeg data[0] is null",
    FfmpegEncoderSpec::Tuning::CompressionLevel, false, std::nullopt,
};
}  // namespace

FlacEncoder::FlacEncoder(const FlacEncoderConfig& config)
    : FfmpegEncoder(kSpec,
                    config.compression_level ? std::optional<std::int64_t>(*config.compression_level) : std::nullopt,
                    config.input_format) {
  if (config.block_samples) request_frame_samples(*config.block_samples);
}

CodecResult<std::unique_ptr<FlacEncoder>> FlacEncoder::create(FlacEncoderConfig config) {
  // Refuses sizes outside FLAC's range before anything is built, so 8 or 70000 fails while 16 and
  // 4096 pass.
  if (config.block_samples && (*config.block_samples < kMinBlockSamples || *config.block_samples > kMaxBlockSamples))
    return std::unexpected(CodecError::invalid_data("FLAC block size must be between 16 and 65535 samples"));
  std::unique_ptr<FlacEncoder> enc(new FlacEncoder(config));
  if (auto st = enc->open_if_fixed(); !st) return std::unexpected(st.error());
  return enc;
}

}  // namespace kestrune::ffmpeg_backend
