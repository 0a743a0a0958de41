// Which decoded samples a reader returns: those of a window that starts
// `skip` samples in and, when the stream's length is known, holds
// `remaining` samples. Readers that trim encoder delay and padding keep one,
// and so do seeks that start decoding before their target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/audio.hpp"
#include "base/io_error.hpp"

namespace kestrune {

struct SampleWindow {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> remaining;

  bool exhausted() const { return remaining && *remaining == 0; }

  // Cuts `frame` to the window and moves the window past it; false when
  // nothing of the frame is left.
  bool trim(AudioFrame& frame) {
    const std::size_t n = frame.nb_samples();
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
    skip -= drop;
    std::size_t keep = n - drop;
    if (remaining) {
      keep = static_cast<std::size_t>(std::min<std::uint64_t>(keep, *remaining));
      *remaining -= keep;
    }
    if (keep != n) frame.keep_samples(drop, keep);
    return keep > 0;
  }
};

// Where the frames of a stream whose frames can be found without decoding
// (MP3, ADTS) start: their byte offsets, and the decoded sample each begins
// with.
struct FrameIndex {
  std::vector<std::size_t> offsets;
  std::vector<std::uint64_t> starts;
  std::uint64_t end = 0;  // samples decoded from all of them

  void add(std::size_t offset, std::uint64_t samples) {
    offsets.push_back(offset);
    starts.push_back(end);
    end += samples;
  }
  // The frame `preroll` frames before the one holding decoded sample `s`
  // (the first when there are fewer); offsets.size() for an empty index.
  std::size_t frame_before(std::uint64_t s, std::size_t preroll) const {
    if (starts.empty()) return 0;
    const auto holding = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), s) - starts.begin());
    const std::size_t k = holding == 0 ? 0 : holding - 1;
    return k > preroll ? k - preroll : 0;
  }
};

// After a seek restarted decoding before `target` with `window` set to cut
// the samples in between: decodes the first frame of the new position
// (kept in `ahead` for the next read) and returns where the stream now is,
// `target`, or its end when it ends before.
template <class Decode>
IoResult<std::uint64_t> settle_seek(std::uint64_t target, const SampleWindow& window,
                                    std::optional<AudioFrame>& ahead, Decode&& decode) {
  if (window.exhausted()) return target;  // the target is the stream's known end
  IoResult<std::optional<AudioFrame>> first = decode();
  if (!first) return std::unexpected(std::move(first.error()));
  ahead = std::move(*first);
  if (ahead) return target;
  return target - std::min(target, window.skip);  // the skip left is what the stream lacked
}

}  // namespace kestrune
