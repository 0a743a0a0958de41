// Sample-wise arithmetic over PCM buffers of the same shape: the engine of
// the sum, product, mean, max and min reducers.
//
// Every sample is taken to a double in [-1, 1) for integer types (floats
// as they are), combined in item order, and written back: integer results
// are clamped to [-1, 1], scaled, rounded half away from zero and so
// saturate; float results are not clipped. Whole planes are processed per
// sample type, so the per-sample work is a few inlined instructions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "base/codec_error.hpp"
#include "pipeline/node/node_interface.hpp"

namespace kestrune {

enum class PcmReduceOp { Sum, Product, Mean, Max, Min };

namespace pcm_reduce_detail {

// Full scale of an integer sample type (2^(bits-1)); U8 is offset by 128.
template <class T>
constexpr double full_scale() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return 128.0;
  else return -static_cast<double>(std::numeric_limits<T>::min());
}

template <class T>
constexpr double offset() {
  return std::is_same_v<T, std::uint8_t> ? 128.0 : 0.0;
}

}  // namespace pcm_reduce_detail

// U8: (x - 128) / 128; signed integers: x / 2^(bits-1); floats: x.
template <class T>
inline double pcm_sample_to_f64(T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(x);
  } else {
    // The scales are powers of two, so multiplying by the reciprocal is exact.
    constexpr double inv = 1.0 / pcm_reduce_detail::full_scale<T>();
    return (static_cast<double>(x) - pcm_reduce_detail::offset<T>()) * inv;
  }
}

// F32: narrowed, F64: as is (no clipping). Integers: NaN -> 0, otherwise
// clamp to [-1, 1], scale (U8 adds 128 before rounding), round half away
// from zero, clamp to the type's range.
template <class T>
inline T pcm_sample_from_f64(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (sizeof(T) <= 4) {
    // Selects only, no branch or library call, so that loops over planes
    // vectorise: the scaled value is clamped to the type's range first (its
    // bounds are whole numbers, so rounding cannot leave it), truncated
    // through a 32-bit integer, and moved one away from zero when the
    // dropped fraction is at least a half (exact: both are below 2^52).
    const bool nan = v != v;
    v = v < -1.0 ? -1.0 : v;
    v = v > 1.0 ? 1.0 : v;
    double s = v * pcm_reduce_detail::full_scale<T>() + pcm_reduce_detail::offset<T>();
    s = s < lo ? lo : s;
    s = s > hi ? hi : s;
    s = nan ? 0.0 : s;
    const double whole = static_cast<double>(static_cast<std::int32_t>(s));
    const double fraction = s - whole;
    double r = whole + (fraction >= 0.5 ? 1.0 : 0.0);
    r = r - (fraction <= -0.5 ? 1.0 : 0.0);
    return static_cast<T>(static_cast<std::int32_t>(r));
  } else {
    if (std::isnan(v)) return 0;
    v = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
    const double r = std::round(v * pcm_reduce_detail::full_scale<T>() + pcm_reduce_detail::offset<T>());
    // Compared as doubles: 2^63 (the double nearest the I64 maximum) must
    // saturate rather than overflow the conversion.
    if (r >= hi) return std::numeric_limits<T>::max();
    if (r <= lo) return std::numeric_limits<T>::min();
    return static_cast<T>(r);
  }
}

// False when a frame's planes were edited out of the shape its format and
// sample count give (reading them by index would overrun).
bool pcm_planes_match_format(const AudioFrame& frame);

// Every item against the first, in item order: the core audio format, then
// the sample count, then the time base must be equal. Precondition: all
// items are PCM.
CodecStatus pcm_validate_same(std::span<const NodeBuffer> items);

// The sum/product/mean/max/min reducer: one new PCM buffer with the common
// format, sample count and time base and the first item's pts. Weights
// (sum and product only) multiply each item's samples, one per item.
CodecResult<NodeBuffer> reduce_nodebuffer_pcm(std::span<const NodeBuffer> items, PcmReduceOp op,
                                              std::optional<std::span<const double>> weights = std::nullopt);

}  // namespace kestrune
