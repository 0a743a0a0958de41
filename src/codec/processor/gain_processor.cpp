/*
 * Implements the sample scaling that GainProcessor applies. apply_gain switches on the sample type
 * and hands each sample to a per-type helper that forms the product in double, turns a NaN product
 * into the type's zero and saturates integer results to the type's range. map_samples walks whole
 * samples with load_sample and store_sample, which lets the source and destination be the same
 * bytes; apply_gain_inplace relies on that. GainProcessor::create refuses non-finite gains before
 * any processor exists.
 */
#include "codec/processor/gain_processor.hpp"

#include "base/sample_io.hpp"
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrune {

namespace {

// The product is formed in double; std::round rounds half away from zero.
inline std::uint8_t gain_u8(std::uint8_t x, double gain) {
  // Example with gain 2: x=200 gives 72*2+128=272 and saturates to 255, while x=0 gives -128 and
  // clamps to 0. With gain 0.5, x=129 gives 128.5, which rounds to 129.
  const double v = (static_cast<double>(x) - 128.0) * gain + 128.0;
  if (std::isnan(v)) return 128;
  if (v >= 255.0) return 255;
  if (v <= 0.0) return 0;
  return static_cast<std::uint8_t>(std::round(v));
}

template <class T>
inline T gain_int(T x, double gain) {
  // For 16- and 32-bit types both limits are exact in double, so the comparisons bound the value
  // and the rounded result always fits T.
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double v = static_cast<double>(x) * gain;
  if (std::isnan(v)) return 0;
  if (v >= hi) return std::numeric_limits<T>::max();
  if (v <= lo) return std::numeric_limits<T>::min();
  return static_cast<T>(std::round(v));
}

inline std::int64_t gain_i64(std::int64_t x, double gain) {
  // 64-bit needs its own helper: max() converts to exactly 2^63 in double, and casting a double of
  // 2^63 to int64 is undefined, so the bounds are written as powers of two.
  constexpr double two63 = 9223372036854775808.0;
  // The largest double below 2^63; anything above it cannot be represented.
  constexpr double max_exact = 9223372036854774784.0;
  const double v = static_cast<double>(x) * gain;
  if (std::isnan(v)) return 0;
  if (v >= two63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -two63) return std::numeric_limits<std::int64_t>::min();
  const double r = std::round(v);
  if (r > max_exact) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

inline float gain_f32(float x, double gain) {
  const float v = static_cast<float>(static_cast<double>(x) * gain);
  return std::isnan(v) ? 0.0f : v;
}

inline double gain_f64(double x, double gain) {
  const double v = x * gain;
  return std::isnan(v) ? 0.0 : v;
}

template <class T, class F>
void map_samples(ByteSpan src, std::span<std::uint8_t> dst, F f) {
  // Trailing bytes that do not fill a whole sample are neither read nor written.
  const std::size_t n = src.size() / sizeof(T);
  const std::uint8_t* s = src.data();
  std::uint8_t* d = dst.data();
  // Each sample is loaded before its own slot is stored, so exactly aliased spans still give the
  // right result.
  for (std::size_t i = 0; i < n; ++i, s += sizeof(T), d += sizeof(T)) store_sample<T>(d, f(load_sample<T>(s)));
}

}  // namespace

void apply_gain_inplace(std::span<std::uint8_t> bytes, SampleType type, double gain) {
  apply_gain(bytes, bytes, type, gain);
}

void apply_gain(ByteSpan src, std::span<std::uint8_t> dst, SampleType type, double gain) {
  switch (type) {
    case SampleType::U8:
      // U8 samples are single bytes, so they are indexed directly.
      for (std::size_t i = 0; i < src.size(); ++i) dst[i] = gain_u8(src[i], gain);
      return;
    case SampleType::I16:
      return map_samples<std::int16_t>(src, dst, [gain](std::int16_t x) { return gain_int(x, gain); });
    case SampleType::I32:
      return map_samples<std::int32_t>(src, dst, [gain](std::int32_t x) { return gain_int(x, gain); });
    case SampleType::I64:
      return map_samples<std::int64_t>(src, dst, [gain](std::int64_t x) { return gain_i64(x, gain); });
    case SampleType::F32: {
      // The double product of two floats is exact, so when the gain is a
      // float the float product (rounded once) is the same value, at four
      // samples per instruction instead of two with conversions.
      const float g = static_cast<float>(gain);
      // Example: 0.5 is exact as a float and takes the float-only path, while 0.1 is not
      // (float(0.1) != 0.1) and keeps the double product.
      if (static_cast<double>(g) == gain)
        return map_samples<float>(src, dst, [g](float x) {
          const float v = x * g;
          return std::isnan(v) ? 0.0f : v;
        });
      return map_samples<float>(src, dst, [gain](float x) { return gain_f32(x, gain); });
    }
    case SampleType::F64:
      return map_samples<double>(src, dst, [gain](double x) { return gain_f64(x, gain); });
  }
}

CodecResult<GainProcessor> GainProcessor::create(std::optional<AudioFormat> format, double gain) {
  // A NaN or infinite gain never reaches a processor, so every GainProcessor holds a finite gain.
  if (!std::isfinite(gain)) return std::unexpected(CodecError::invalid_data("gain must be finite"));
  return GainProcessor(format, gain);
}

}  // namespace kestrune
