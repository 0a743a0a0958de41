// The one error value of the library. Every layer reports failures with it:
// frames and the FIFO as `AudioError`, the FFmpeg resampler as
// `ResampleError`, codecs, processors, nodes and pipelines as `CodecError`,
// file reading and writing as `AudioIOError`, sinks, sources and the runner
// as `RunnerError` (thin names over `Error`, each with its own factories and
// Python mapping).
//
// A value has a kind, its own text, and what it came from:
// * `inner`: the error it wraps, kept whole. A file or runner error wraps a
//   codec error (`Codec`), a runner error wraps a file error (`Io`), and a
//   layer that puts its own words in front of an error (a stage naming its
//   node, a tap node naming its sink) makes a context (`Error::context`):
//   the wrapped error's kind, and a text that is those words and the wrapped
//   error's display text. Following `inner` gives the context chain, down to
//   the original error.
// * `cause`: what the failure started from outside the library (the Python
//   exception a callback raised). Opaque here; every wrapping layer carries
//   it outward, and all copies share it.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kestrune {

// What an upper layer attaches as the origin of an error. The last copy of
// an error releases it, on whatever thread that happens: implementations
// make their destructor safe there (and must not be released while a lock
// that their release may wait for is held).
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
};

struct Error {
  enum class Kind {
    // The push/pull state machine and the general failures.
    Again,         // no output now / input not taken now
    Eof,           // drained, nothing more will come
    InvalidState,  // call not allowed now
    InvalidData,   // input data or format is wrong
    Unsupported,   // a needed facility is missing
    Other,         // free text, shown as is
    // Files and runners.
    Io,      // an operating-system failure; in a runner error, a wrapped file error
    Format,  // a malformed file
    Codec,   // a wrapped codec error
  };

  Kind kind = Kind::Other;
  std::string message;                      // the kind's own text (Io: the OS description)
  std::shared_ptr<const Error> inner;       // the wrapped error (Codec, Io, context)
  std::shared_ptr<const ErrorCause> cause;  // where it started, outside the library
  // A layer's own wording of its kind: the display text is `words` then
  // `message` instead of the kind's prefix ("invalid audio format: " of the
  // frame model, "unsupported format: " of the resampler); empty when
  // `message` is the whole text already (a context). Null: the kind's prefix.
  const char* words = nullptr;
  // Io: the operating system's error number (0: none) and the file the
  // failure concerns (empty: none), named by the display text.
  int os_errno = 0;
  std::string path;

  Error() = default;
  Error(Kind k, std::string m, std::shared_ptr<const Error> in = {})
      : kind(k), message(std::move(m)), inner(std::move(in)), cause(inner ? inner->cause : nullptr) {}
  Error(Kind k, const char* w, std::string m) : kind(k), message(std::move(m)), words(w) {}

  // `e` seen from a layer that says where it happened: `e`'s kind, the
  // text `where` followed by the display text of `e`, and `e` kept whole
  // as the inner error (so its cause too). For failures, not Again or Eof.
  static Error context(std::string where, Error e);

  bool is_again() const { return kind == Kind::Again; }
  bool is_eof() const { return kind == Kind::Eof; }
  bool is_context() const { return inner && words; }

  // The display text; a prefix that the wrapped error's text already starts
  // with is not repeated ("io error: " around an operating-system error).
  std::string to_string() const;

  // The innermost error of the context chain (this one when it wraps none).
  const Error& origin() const { return inner ? inner->origin() : *this; }

  // Equal kinds and display texts, and equal wrapped errors for Codec and
  // Io. The cause is not compared.
  friend bool operator==(const Error& a, const Error& b);
};

// `e` kept whole, as the inner error of a wrapping layer.
inline std::shared_ptr<const Error> keep(Error e) { return std::make_shared<const Error>(std::move(e)); }

}  // namespace kestrune
