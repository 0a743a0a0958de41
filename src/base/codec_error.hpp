// The general error of codecs, processors, nodes and pipelines: the one
// error value (base/error.hpp) with the kinds Again, Eof, InvalidState,
// InvalidData, Unsupported and Other (a context keeps the kind it wraps,
// whichever that is).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace kestrune {

struct CodecError : Error {
  CodecError() = default;
  CodecError(Kind k, std::string m, std::shared_ptr<const Error> in = {}) : Error(k, std::move(m), std::move(in)) {}
  explicit CodecError(Error e) : Error(std::move(e)) {}

  static CodecError again() { return {Kind::Again, {}}; }
  static CodecError eof() { return {Kind::Eof, {}}; }
  static CodecError invalid_state(const char* m) { return {Kind::InvalidState, m}; }
  static CodecError invalid_data(const char* m) { return {Kind::InvalidData, m}; }
  static CodecError unsupported(const char* m) { return {Kind::Unsupported, m}; }
  static CodecError other(std::string m) { return {Kind::Other, std::move(m)}; }
  // `e` seen from a layer that names where it happened (`Error::context`).
  static CodecError context(std::string where, Error e) { return CodecError(Error::context(std::move(where), std::move(e))); }
};

template <class T>
using CodecResult = std::expected<T, CodecError>;
// Ok-or-error.
using CodecStatus = std::expected<void, CodecError>;

}  // namespace kestrune
