// The error of sinks, sources and the runner: the one error value
// (base/error.hpp) with the kinds Codec (a codec error, wrapped whole), Io
// (a file error, wrapped whole), InvalidData and InvalidState.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/codec_error.hpp"
#include "base/io_error.hpp"

namespace kestrune {

struct RunnerError : Error {
  // Read-only names for `inner` by kind, for callers that look inside:
  // `codec` is set for Codec, `io` for Io.
  std::shared_ptr<const Error> codec;
  std::shared_ptr<const Error> io;

  RunnerError() = default;
  RunnerError(Kind k, std::string m, std::shared_ptr<const Error> in = {})
      : Error(k, std::move(m), std::move(in)),
        codec(kind == Kind::Codec ? inner : nullptr),
        io(kind == Kind::Io ? inner : nullptr) {}

  static RunnerError from_codec(CodecError e) { return {Kind::Codec, {}, keep(std::move(e))}; }
  static RunnerError from_io(AudioIOError e) { return {Kind::Io, {}, keep(std::move(e))}; }
  static RunnerError invalid_data(const char* m) { return {Kind::InvalidData, m}; }
  static RunnerError invalid_state(const char* m) { return {Kind::InvalidState, m}; }
};

template <class T>
using RunnerResult = std::expected<T, RunnerError>;
using RunnerStatus = std::expected<void, RunnerError>;

}  // namespace kestrune
