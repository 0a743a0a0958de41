// Unaligned access to one native-endian sample inside a byte plane.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune {

template <class T>
inline T load_sample(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
inline void store_sample(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Sets every NaN and infinity among `count` samples of T at `p` to 0.
template <class T>
inline void zero_non_finite(std::uint8_t* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, p += sizeof(T))
    if (!std::isfinite(load_sample<T>(p))) store_sample<T>(p, T{0});
}

}  // namespace kestrune
