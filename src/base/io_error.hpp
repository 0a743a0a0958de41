// The error of file reading and writing: the one error value
// (base/error.hpp) with the kinds Io (an operating-system failure), Codec
// (a codec failure, wrapped whole) and Format (a malformed file), so callers
// can tell them apart.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "base/codec_error.hpp"

namespace kestrune {

struct AudioIOError : Error {
  AudioIOError() = default;
  AudioIOError(Kind k, std::string m, std::shared_ptr<const Error> in = {}) : Error(k, std::move(m), std::move(in)) {}

  static AudioIOError io(std::string description) { return {Kind::Io, std::move(description)}; }
  // From an errno value, kept beside its text.
  static AudioIOError from_errno(int err) {
    AudioIOError e = io(std::generic_category().message(err));
    e.os_errno = err;
    return e;
  }
  static AudioIOError short_read() { return io("failed to fill whole buffer"); }
  static AudioIOError short_write() { return io("failed to write whole buffer"); }
  static AudioIOError from_codec(CodecError e) { return {Kind::Codec, {}, keep(std::move(e))}; }
  static AudioIOError format(const char* m) { return {Kind::Format, m}; }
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
