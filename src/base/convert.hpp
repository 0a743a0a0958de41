// Sample type and layout conversion, for writers whose file format or
// encoder stores other PCM than the caller gives. The rules, the same
// everywhere:
// - integers are fractions of their full scale: v / 2^(bits-1), unsigned
//   8-bit centred on 128;
// - integer to integer keeps the value's place in the full scale: widening
//   is exact (a shift left), narrowing keeps the top bits (a shift right);
// - integer to float is v / 2^(bits-1), rounded to the float's precision;
// - float to integer, by one of two rules (FloatToInt), rounds halves away
//   from zero;
// - float to float is the C++ conversion (64 to 32 bits rounds to nearest).
// The per-sample helpers below make no library call, so the loops over them
// vectorise (their clamps need convert.cpp built without trapping math).
#pragma once

#include <cstdint>
#include <vector>

#include "base/audio.hpp"
#include "base/frame_window.hpp"

namespace kestrune {

enum class FloatToInt {
  // x × 2^(bits-1), saturated to the type's range (NaN is 0): the inverse
  // of integer to float, so integer samples of up to `bits` bits that went
  // through float come back exactly (a 16-bit source written as 24 bits
  // keeps its low bits zero).
  PowerOfTwo,
  // x limited to [-1, 1] (NaN counts as -1) times 2^(bits-1) - 1: a
  // symmetric range, -32767..32767 for 16 bits (the 16-bit WAV file rule).
  Symmetric,
};

// One float sample as an unsigned 8-bit, 16-bit or 32-bit integer sample.
template <class D, FloatToInt Rule>
inline D float_to_int(double x) {
  static_assert(sizeof(D) <= 4, "64-bit targets take the library path");
  constexpr double kFull = static_cast<double>(std::uint64_t{1} << (sizeof(D) * 8 - 1));
  double y;
  if constexpr (Rule == FloatToInt::Symmetric) {
    x = x >= -1.0 ? x : -1.0;  // a NaN fails the test and becomes -1
    x = x <= 1.0 ? x : 1.0;
    y = x * (kFull - 1.0);
  } else {
    y = x == x ? x * kFull : 0.0;
    y = y <= kFull - 1.0 ? y : kFull - 1.0;
    y = y >= -kFull ? y : -kFull;
  }
  // y now fits 32 bits: truncate, then step away from zero on a half.
  const std::int32_t t = static_cast<std::int32_t>(y);
  const double frac = y - static_cast<double>(t);
  const std::int32_t r = t + static_cast<std::int32_t>(frac >= 0.5) - static_cast<std::int32_t>(frac <= -0.5);
  if constexpr (sizeof(D) == 1)
    return static_cast<D>(r + 128);  // unsigned 8-bit is centred on 128
  else
    return static_cast<D>(r);
}

// `format` with another sample type and layout; rate and channels kept.
inline AudioFormat with_sample_format(AudioFormat format, SampleFormat sample_format) {
  format.sample_format = sample_format;
  return format;
}

// A new frame holding `src`'s samples as `to`, with its pts and time base.
// Missing planes fail with InvalidFormat ("missing plane", "missing plane
// 0"), planes of the wrong length with InvalidPlaneSize.
AudioResult<AudioFrame> convert_samples(const AudioFrameView& src, SampleFormat to,
                                        FloatToInt rule = FloatToInt::Symmetric);

// `src`'s samples converted as `to` straight into `dst`: one pointer per
// channel for planar `to`, else one to the interleaved block; each has room
// for the frame's samples. No allocation: the whole-file read decodes into
// its result this way.
AudioResult<void> convert_samples_into(const AudioFrameView& src, SampleFormat to, std::uint8_t* const* dst,
                                 FloatToInt rule = FloatToInt::Symmetric);

// Converts frames into one buffer kept from call to call, for writers that
// store or encode other samples than they are given: no allocation once it
// has grown to the longest frame (give it pieces of a FrameWindow to bound
// that).
class SampleConverter {
 public:
  SampleConverter(SampleFormat to, FloatToInt rule) : to_(to), rule_(rule) {}
  SampleFormat target() const { return to_; }
  // `frame`'s samples as `to`, with its pts and time base; valid until the
  // next call. Fails as convert_samples does.
  AudioResult<FrameWindow> convert(const AudioFrameView& frame);

 private:
  SampleFormat to_;
  FloatToInt rule_;
  Bytes buffer_;  // the planes one after the other
};

// The planes of `n` interleaved samples of `channels` channels of type
// `from` (native byte order, as in a little-endian file on this machine),
// converted to `to`.
std::vector<Bytes> convert_interleaved(const std::uint8_t* samples, SampleType from, std::size_t channels,
                                       std::size_t n, SampleFormat to, FloatToInt rule = FloatToInt::Symmetric);

}  // namespace kestrune
