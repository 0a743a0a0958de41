// Linear gain on every sample, format unchanged.
#pragma once

#include "codec/processor/pcm_copy_processor.hpp"

namespace kestrune {

// Scales samples in place: integer types are rounded half away from zero and
// saturate, U8 is scaled around its midpoint 128, float types are not
// clipped, and a NaN product becomes the type's zero (128 for U8).
void apply_gain_inplace(std::span<std::uint8_t> bytes, SampleType type, double gain);
// The same from `src` into `dst` (same size; they may be the same bytes).
void apply_gain(ByteSpan src, std::span<std::uint8_t> dst, SampleType type, double gain);

class GainProcessor final : public PcmCopyProcessor {
 public:
  // InvalidData "gain must be finite" for NaN or infinite gains.
  static CodecResult<GainProcessor> create(std::optional<AudioFormat> format, double gain);

  const char* name() const override { return "gain"; }
  double gain() const { return gain_; }

 protected:
  const char* component() const override { return "GainProcessor"; }
  CodecStatus process_pieces(std::span<const std::span<std::uint8_t>> pieces, const AudioFormat& format) override {
    for (std::span<std::uint8_t> piece : pieces) apply_gain_inplace(piece, format.sample_format.type, gain_);
    return {};
  }
  // One pass: each sample is read from the source and written scaled.
  CodecStatus process_copies(std::span<const ByteSpan> src, std::span<const std::span<std::uint8_t>> dst,
                             const AudioFormat& format) override {
    for (std::size_t i = 0; i < src.size(); ++i) apply_gain(src[i], dst[i], format.sample_format.type, gain_);
    return {};
  }

 private:
  GainProcessor(std::optional<AudioFormat> format, double gain) : PcmCopyProcessor(format), gain_(gain) {}

  double gain_;
};

}  // namespace kestrune
