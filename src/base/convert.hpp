// Sample type and layout conversion, for writers whose file format or
// encoder stores other PCM than the caller gives. The rules, the same
// everywhere:
// - integers are fractions of their full scale: v / 2^(bits-1), unsigned
//   8-bit centred on 128;
// - integer to integer keeps the value's place in the full scale: widening
//   is exact (a shift left), narrowing keeps the top bits (a shift right);
// - integer to float is v / 2^(bits-1), rounded to the float's precision;
// - float to integer limits x to [-1, 1] (NaN counts as -1), multiplies by
//   2^(bits-1) - 1 and rounds halves away from zero, so the range is
//   symmetric (-32767..32767 for 16 bits);
// - float to float is the C++ conversion (64 to 32 bits rounds to nearest).
#pragma once

#include <cstdint>
#include <vector>

#include "base/audio.hpp"

namespace kestrune {

// `format` with another sample type and layout; rate and channels kept.
inline AudioFormat with_sample_format(AudioFormat format, SampleFormat sample_format) {
  format.sample_format = sample_format;
  return format;
}

// A new frame holding `src`'s samples as `to`, with its pts and time base.
// Missing planes fail with InvalidFormat ("missing plane", "missing plane
// 0"), planes of the wrong length with InvalidPlaneSize.
AudioResult<AudioFrame> convert_samples(const AudioFrameView& src, SampleFormat to);

// The planes of `n` interleaved samples of `channels` channels of type
// `from` (native byte order, as in a little-endian file on this machine),
// converted to `to`.
std::vector<Bytes> convert_interleaved(const std::uint8_t* samples, SampleType from, std::size_t channels,
                                       std::size_t n, SampleFormat to);

}  // namespace kestrune
