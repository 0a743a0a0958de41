// A view of consecutive samples of PCM that lies elsewhere (another frame,
// a buffer of converted samples), moved along it without copying: writers
// that are handed long frames convert and encode them piece by piece, so
// their buffers stay small and in cache whatever the frame's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/audio.hpp"

namespace kestrune {

// How many samples per channel such writers take at a time: a few encoder
// frames, well inside the caches.
inline constexpr std::size_t kConvertSamples = 16384;

class FrameWindow final : public AudioFrameView {
 public:
  // Over every sample of `frame`, whose planes must all be there and of
  // the length its format gives ("missing plane" / "missing plane 0",
  // InvalidPlaneSize otherwise, as the converters say). Shows them all.
  static AudioResult<FrameWindow> over(const AudioFrameView& frame);
  // Over `n` samples in `planes`, laid out as `format` says; shows them all.
  FrameWindow(const AudioFormat& format, std::size_t n, TimeBase time_base, std::optional<std::int64_t> pts,
              std::vector<ByteSpan> planes);

  // Shows samples [from, from + n) of the whole (clamped to it); the pts
  // moves along with `from`.
  void show(std::size_t from, std::size_t n);
  std::size_t total_samples() const { return total_; }

  AudioFormat format() const override { return format_; }
  std::size_t nb_samples() const override { return count_; }
  TimeBase time_base() const override { return time_base_; }
  std::optional<std::int64_t> pts() const override {
    if (!pts_) return std::nullopt;
    return *pts_ + static_cast<std::int64_t>(from_);
  }
  std::size_t plane_count() const override { return planes_.size(); }
  std::optional<ByteSpan> plane(std::size_t i) const override;

 private:
  AudioFormat format_;
  TimeBase time_base_;
  std::optional<std::int64_t> pts_;  // of the first sample of the whole
  std::vector<ByteSpan> planes_;     // the whole
  std::size_t total_ = 0;
  std::size_t from_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kestrune
