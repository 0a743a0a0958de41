/*
 * Builds the display text of Error values and compares them. When one error wraps another, a kind
 * prefix that the wrapped text already carries is not written twice.
 */
#include "base/error.hpp"

namespace kestrune {

namespace {

// `prefix` then `text`, unless `text` already starts with it.
std::string once(std::string_view prefix, std::string text) {
  // A Codec error whose wrapped text already starts with "codec error: " therefore shows that
  // prefix only once.
  if (text.starts_with(prefix)) return text;
  return std::string(prefix) + text;
}

std::string inner_text(const Error& e) { return e.inner ? e.inner->to_string() : e.message; }

}  // namespace

Error Error::context(std::string where, Error e) {
  where += e.to_string();
  Error c(e.kind, std::move(where), keep(std::move(e)));
  // A non-null, empty words makes to_string return message alone, which is the full text built
  // above, and lets is_context report true.
  c.words = "";
  return c;
}

std::string Error::to_string() const {
  if (words) return words + message;
  switch (kind) {
    case Kind::Again: return "again (EAGAIN): need to drive codec state machine";
    case Kind::Eof: return "end of stream (EOF)";
    case Kind::InvalidState: return "invalid state: " + message;
    case Kind::InvalidData: return "invalid data: " + message;
    case Kind::Unsupported: return "unsupported: " + message;
    case Kind::Other: return message;
    case Kind::Io:
      if (inner) return once("io error: ", inner_text(*this));
      return "io error: " + message + (path.empty() ? "" : ": '" + path + "'");
    case Kind::Format: return "format error: " + message;
    case Kind::Codec: return once("codec error: ", inner_text(*this));
  }
  return message;
}

bool operator==(const Error& a, const Error& b) {
  if (a.kind != b.kind) return false;
  // A context and a free text that read the same are the same error.
  if (a.words || b.words) return a.to_string() == b.to_string();
  if (a.message != b.message) return false;
  // Codec and Io errors also compare their wrapped errors, which must both be absent or equal;
  // other kinds are equal on kind and message alone.
  if (a.kind != Error::Kind::Codec && a.kind != Error::Kind::Io) return true;
  if (!a.inner || !b.inner) return !a.inner && !b.inner;
  return *a.inner == *b.inner;
}

}  // namespace kestrune
