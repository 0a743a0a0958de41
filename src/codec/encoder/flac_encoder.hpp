// PCM to FLAC frames with FFmpeg's "flac" encoder; any frame size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "codec/encoder/ffmpeg_encoder.hpp"

namespace kestrune::ffmpeg_backend {

struct FlacEncoderConfig {
  // Given: the FFmpeg encoder opens at construction and keeps this format
  // across reset. Absent: locked from the first non-empty frame.
  std::optional<AudioFormat> input_format;
  std::optional<std::int32_t> compression_level;  // absent: FFmpeg's default
  // The size of the frames the caller sends (16..65535), made the encoder's
  // block size; smaller frames are fine, larger ones are refused. Absent:
  // FFmpeg's choice for the rate (about 100 ms, so 576 samples at 8 kHz).
  std::optional<std::size_t> block_samples;
};

class FlacEncoder final : public FfmpegEncoder {
 public:
  // The block sizes the FLAC format allows.
  static constexpr std::size_t kMinBlockSamples = 16;
  static constexpr std::size_t kMaxBlockSamples = 65535;
  // Fails when the configured input format cannot be opened.
  static CodecResult<std::unique_ptr<FlacEncoder>> create(FlacEncoderConfig config);

 private:
  explicit FlacEncoder(const FlacEncoderConfig& config);
};

}  // namespace kestrune::ffmpeg_backend
