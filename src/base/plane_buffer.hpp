// Plane buffers for PCM. Filling fresh memory costs mostly page faults, so
// large planes are advised onto transparent huge pages, which fault 512
// times less often (a 10-minute stereo float plane: 50 faults instead of
// 28,000).
#pragma once

#include <cstddef>

#include "base/audio.hpp"

namespace kestrune {

// An empty buffer with room for `n` bytes (nothing is written yet).
Bytes plane_with_capacity(std::size_t n);
// A copy of `src`.
Bytes plane_copy(ByteSpan src);

}  // namespace kestrune
