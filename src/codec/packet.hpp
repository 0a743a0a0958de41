// One encoded access unit.
#pragma once

#include <cstdint>
#include <optional>

#include "base/audio.hpp"

namespace kestrune {

// pts, dts and duration may each be absent; time_base defaults to 1/1, so producers set their own.
struct CodecPacket {
  std::optional<std::int64_t> pts;
  std::optional<std::int64_t> dts;
  std::optional<std::int64_t> duration;
  Bytes data;
  TimeBase time_base{1, 1};
  std::uint32_t flags = 0;
};

}  // namespace kestrune
