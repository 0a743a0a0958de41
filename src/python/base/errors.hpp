// Conversions between the library's error values and Python exceptions.
// Subsystem errors only ever become ValueError or RuntimeError; an error
// that started as an exception raised in a Python callback (a node, tap
// sink, source, sink or reducer) keeps that exception as its cause, and the
// raised exception carries it as `__cause__`.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <type_traits>

#include "base/audio.hpp"
#include "base/codec_error.hpp"
#include "base/runner_error.hpp"
#include "io/io.hpp"

namespace kestrune::python {

namespace py = pybind11;

// Each raises the Python exception for the error (throws a pybind11
// exception that becomes it at the call boundary). Caller holds the lock.
[[noreturn]] void map_file_err(const AudioIOError& e);
[[noreturn]] void map_audio_err(const AudioError& e);
[[noreturn]] void map_codec_err(const CodecError& e);
[[noreturn]] void map_runner_err(const RunnerError& e);
// RuntimeError with the display text of `e` (sink handles, sink builds).
[[noreturn]] void raise_display_text(const Error& e);

// For exceptions raised by Python callbacks that the library calls (nodes,
// reducers): BlockingIOError -> Again, EOFError -> Eof, else Other with
// "TypeName: str(exc)" and the exception as its cause. Takes the
// interpreter lock itself.
CodecError pyerr_to_codec_err(py::error_already_set& e);
// The same for the exception being raised right now, through the C API
// (no C++ exception on the way; for callbacks called per buffer). Caller
// holds the lock and an exception is set; it is cleared.
CodecError take_raised_codec_err();
// For Python sources and sinks: always Codec(Other("TypeName: str(exc)")),
// the exception as its cause.
RunnerError pyerr_to_runner_err(py::error_already_set& e);
// The same for the exception being raised right now (C API; caller holds
// the lock and an exception is set; it is cleared).
RunnerError take_raised_runner_err();
// For an exception raised by a file object's method (read, seek, write):
// an Io error "TypeName: str(exc)" with the exception as its cause. Caller
// holds the lock.
AudioIOError file_object_err(py::error_already_set& e);
// Raises again, as itself, a KeyboardInterrupt that a source's or sink's
// Python code raised and `e` came from (Ctrl-C landing there ends a run
// like Ctrl-C anywhere else); otherwise returns. Caller holds the lock.
void reraise_interrupt(const RunnerError& e);

// The value of a result of any core error type, or the Python exception of
// its error (the conversion above that matches the error type).
template <class T, class E>
T unwrap(std::expected<T, E> r) {
  if (!r) {
    if constexpr (std::is_same_v<E, CodecError>) map_codec_err(r.error());
    else if constexpr (std::is_same_v<E, AudioError>) map_audio_err(r.error());
    else if constexpr (std::is_same_v<E, AudioIOError>) map_file_err(r.error());
    else if constexpr (std::is_same_v<E, RunnerError>) map_runner_err(r.error());
    else static_assert(sizeof(E) == 0, "no Python conversion for this error type");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace kestrune::python
