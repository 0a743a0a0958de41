// Conversions between the library's error values and Python exceptions.
// Subsystem errors only ever become ValueError or RuntimeError.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <type_traits>

#include "base/codec_error.hpp"
#include "base/audio.hpp"
#include "io/io.hpp"
#include "base/runner_error.hpp"

namespace kestrune::python {

namespace py = pybind11;

// Each raises the Python exception for the error (throws a pybind11
// exception that becomes it at the call boundary).
[[noreturn]] void map_file_err(const AudioIOError& e);
[[noreturn]] void map_audio_err(const AudioError& e);
[[noreturn]] void map_codec_err(const CodecError& e);
[[noreturn]] void map_runner_err(const RunnerError& e);

// For exceptions raised by Python callbacks that the library calls (nodes,
// reducers): BlockingIOError -> Again, EOFError -> Eof, else Other with
// "TypeName: str(exc)". Takes the interpreter lock itself.
CodecError pyerr_to_codec_err(py::error_already_set& e);
// The same for the exception being raised right now, through the C API
// (no C++ exception on the way; for callbacks called per buffer). Caller
// holds the lock and an exception is set; it is cleared.
CodecError take_raised_codec_err();
// For Python sources and sinks: always Codec(Other("TypeName: str(exc)")).
RunnerError pyerr_to_runner_err(py::error_already_set& e);
// The same for the exception being raised right now (C API; caller holds
// the lock and an exception is set; it is cleared).
RunnerError take_raised_runner_err();
// Whether one of the two conversions above met a KeyboardInterrupt on this
// thread since the last call (Ctrl-C landing inside a source's or sink's
// Python code on the thread that runs a runner); clears the mark.
bool take_interrupt_in_callback();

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
