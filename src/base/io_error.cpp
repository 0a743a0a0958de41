/*
 * Out-of-line members of AudioIOError: an Io error from an errno value's text, and text for each
 * kind.
 */
#include "base/io_error.hpp"

#include <system_error>

namespace kestrune {

AudioIOError AudioIOError::from_errno(int err) { return io(std::generic_category().message(err)); }

std::string AudioIOError::to_string() const {
  switch (kind) {
    case Kind::Io: return "io error: " + message;
    // Codec errors carry no message of their own.
    case Kind::Codec: return "codec error: " + (codec ? codec->to_string() : std::string());
    case Kind::Format: return "format error: " + message;
  }
  return message;
}

}  // namespace kestrune
