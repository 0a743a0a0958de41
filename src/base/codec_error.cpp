/*
 * Turns a codec error into text. Again and Eof give fixed text without the message, the other
 * named kinds put a prefix before it, and Other gives the message bare.
 */
#include "base/codec_error.hpp"

namespace kestrune {

std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::Again: return "again (EAGAIN): need to drive codec state machine";
    case Kind::Eof: return "end of stream (EOF)";
    case Kind::InvalidState: return "invalid state: " + message;
    case Kind::InvalidData: return "invalid data: " + message;
    case Kind::Unsupported: return "unsupported: " + message;
    case Kind::Other: return message;
  }
  return message;
}

}  // namespace kestrune
