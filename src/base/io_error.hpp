// The error of file reading and writing. It wraps codec failures unchanged,
// so callers can tell an operating-system failure, a codec failure and a
// malformed file apart.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/codec_error.hpp"

namespace kestrune {

struct AudioIOError {
  enum class Kind { Io, Codec, Format };

  Kind kind = Kind::Io;
  std::string message;             // Io: OS description; Format: the message
  std::optional<CodecError> codec; // Codec

  static AudioIOError io(std::string description) { return {Kind::Io, std::move(description), {}}; }
  // From an errno value.
  static AudioIOError from_errno(int err);
  static AudioIOError short_read() { return io("failed to fill whole buffer"); }
  static AudioIOError short_write() { return io("failed to write whole buffer"); }
  static AudioIOError from_codec(CodecError e) { return {Kind::Codec, {}, std::move(e)}; }
  static AudioIOError format(const char* m) { return {Kind::Format, m, {}}; }

  std::string to_string() const;
};

template <class T>
using IoResult = std::expected<T, AudioIOError>;
using IoStatus = std::expected<void, AudioIOError>;

// Shorthands for the failure branch of an IoResult or IoStatus function.
inline std::unexpected<AudioIOError> io_codec_failure(CodecError e) {
  return std::unexpected(AudioIOError::from_codec(std::move(e)));
}
inline std::unexpected<AudioIOError> io_format_failure(const char* message) {
  return std::unexpected(AudioIOError::format(message));
}

// Wraps a codec failure as a file error.
inline IoStatus io_from_codec(CodecStatus s) {
  if (!s) return io_codec_failure(std::move(s.error()));
  return {};
}

}  // namespace kestrune
