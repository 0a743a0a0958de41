/*
 * Views of PCM stored elsewhere: `over` checks a frame's planes and captures them whole, and show
 * picks the visible range, which plane and pts then reflect.
 */
#include "base/frame_window.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

AudioResult<FrameWindow> FrameWindow::over(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  const std::size_t n = frame.nb_samples();
  const std::size_t bytes = f.plane_bytes(n);
  std::vector<ByteSpan> planes(f.plane_count());
  for (std::size_t p = 0; p < planes.size(); ++p) {
    auto plane = frame.plane(p);
    if (!plane) return std::unexpected(AudioError::invalid_format(f.is_planar() ? "missing plane" : "missing plane 0"));
    if (plane->size() != bytes) return std::unexpected(AudioError::invalid_plane_size(p, bytes, plane->size()));
    planes[p] = *plane;
  }
  return FrameWindow(f, n, frame.time_base(), frame.pts(), std::move(planes));
}

FrameWindow::FrameWindow(const AudioFormat& format, std::size_t n, TimeBase time_base,
                         std::optional<std::int64_t> pts, std::vector<ByteSpan> planes)
    : format_(format), time_base_(time_base), pts_(pts), planes_(std::move(planes)), total_(n), count_(n) {}

// Clamped to the whole: with 100 samples, show(90, 20) gives 10 from 90, and show(150, 5) shows
// none.
void FrameWindow::show(std::size_t from, std::size_t n) {
  from_ = std::min(from, total_);
  count_ = std::min(n, total_ - from_);
}

std::optional<ByteSpan> FrameWindow::plane(std::size_t i) const {
  if (i >= planes_.size()) return std::nullopt;
  // Bytes per sample within one plane, covering every channel when interleaved.
  const std::size_t step = format_.plane_bytes(1);
  return planes_[i].subspan(from_ * step, count_ * step);
}

}  // namespace kestrune
