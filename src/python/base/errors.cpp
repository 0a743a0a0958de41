#include "python/base/errors.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "python/base/error_classes.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace {

// A Python exception as the cause of an error value. The reference may be
// released on any thread (PyRef takes the lock for it).
struct PyErrorCause final : ErrorCause {
  PyErrorCause(py::object exc, bool source_or_sink) : exception(std::move(exc)), from_source_or_sink(source_or_sink) {}
  PyRef exception;
  bool from_source_or_sink;  // raised in a source's or sink's method, not a node's or reducer's
};

const PyErrorCause* python_cause(const Error& e) { return dynamic_cast<const PyErrorCause*>(e.cause.get()); }

// The error that gives the class of one raised as RuntimeError: the
// original error down the chain (wrappers are passed: a runner's Io around
// a file error, a file's Codec around a codec error, a context's words
// around anything).
const Error& classed_node(const Error& e) { return e.origin(); }

// Its class. Invalid data stays a codec failure here, as its base class
// must stay RuntimeError.
ErrorClass runtime_class(const Error& e) {
  using K = Error::Kind;
  switch (classed_node(e).kind) {
    case K::Io: return ErrorClass::Io;
    case K::Format: return ErrorClass::Format;
    case K::InvalidState: return ErrorClass::InvalidState;
    case K::Unsupported: return ErrorClass::Unsupported;
    default: return ErrorClass::Codec;
  }
}

// Raises the class's exception with `text`, with the Python exception `e`
// came from as its `__cause__`. Caller holds the lock.
// An operating-system failure with a matching OSError subclass (a missing
// file, a directory, a refused permission) is raised as the class that is
// both (FileNotFoundIoError ...), with errno, strerror and filename set.
[[noreturn]] void raise_with_cause(ErrorClass cls, const std::string& text, const Error& e) {
  const PyErrorCause* cause = python_cause(e);
  py::object os_error;
  if (cls == ErrorClass::Io) {
    const Error& x = classed_node(e);
    if (x.os_errno != 0) os_error = os_io_error(x.os_errno, x.message, x.path, text);
  }
  if (!cause && !os_error) throw ClassedError(cls, text);
  if (!os_error) {
    PyErr_SetString(error_class_object(cls), text.c_str());
    os_error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
  }
  if (cause) PyException_SetCause(os_error.ptr(), Py_NewRef(cause->exception.get().ptr()));
  PyErr_SetRaisedException(os_error.release().ptr());
  throw py::error_already_set();
}

// The codec table; `e` has one of the codec kinds (else its display text).
// A context is a failure of the layer that words it, whatever it wraps: a
// RuntimeError, as a free-text error is.
[[noreturn]] void raise_codec(const Error& e) {
  using K = Error::Kind;
  if (e.is_context()) raise_with_cause(runtime_class(e), e.message, e);
  switch (e.kind) {
    case K::Again: raise_with_cause(ErrorClass::Codec, "codec again (EAGAIN)", e);
    case K::Eof: raise_with_cause(ErrorClass::Codec, "codec eof (EOF)", e);
    case K::InvalidData: raise_with_cause(ErrorClass::InvalidData, e.message, e);
    case K::InvalidState:
    case K::Unsupported:
    case K::Other: raise_with_cause(runtime_class(e), e.message, e);
    case K::Io:
    case K::Format:
    case K::Codec: break;
  }
  raise_display_text(e);
}

}  // namespace

void raise_display_text(const Error& e) { raise_with_cause(runtime_class(e), e.to_string(), e); }

void map_file_err(const AudioIOError& e) { raise_display_text(e); }

void map_audio_err(const AudioError& e) { throw ClassedError(ErrorClass::InvalidData, e.to_string()); }

void map_codec_err(const CodecError& e) { raise_codec(e); }

void map_runner_err(const RunnerError& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::Codec:
      if (e.inner) raise_codec(*e.inner);
      break;
    case K::Io:
      if (e.inner) raise_display_text(*e.inner);
      break;
    case K::InvalidData: raise_with_cause(ErrorClass::InvalidData, e.message, e);
    default: break;
  }
  raise_with_cause(runtime_class(e), e.message, e);
}

namespace {

// Appends str(o), or `fallback` when that fails. Steals `o`.
void append_str(std::string& text, PyObject* o, const char* fallback) {
  PyObject* s = o ? PyObject_Str(o) : nullptr;
  Py_XDECREF(o);
  Py_ssize_t size = 0;
  const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s, &size) : nullptr;
  if (utf8) {
    text.append(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    text += fallback;
  }
  Py_XDECREF(s);
}

// Other("TypeName: str(exc)") (the type's qualified name), with `exc` as
// its cause. Caller holds the lock.
CodecError failed_callback(PyObject* exc, bool source_or_sink) {
  std::string text;
  append_str(text, PyType_GetQualName(Py_TYPE(exc)), "<unknown>");
  text += ": ";
  append_str(text, Py_NewRef(exc), "<exception str() failed>");
  CodecError e = CodecError::other(std::move(text));
  e.cause = std::make_shared<const PyErrorCause>(py::reinterpret_borrow<py::object>(exc), source_or_sink);
  return e;
}

// The codec conversion of a raised exception; caller holds the lock.
CodecError codec_err_of(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_BlockingIOError)) return CodecError::again();
  if (PyErr_GivenExceptionMatches(exc, PyExc_EOFError)) return CodecError::eof();
  return failed_callback(exc, false);
}

RunnerError runner_err_of(PyObject* exc) { return RunnerError::from_codec(failed_callback(exc, true)); }

// Calls `convert` on the exception being raised and clears it.
template <class Convert>
auto take_raised(Convert&& convert) {
  PyObject* exc = PyErr_GetRaisedException();
  auto e = convert(exc);
  Py_DECREF(exc);
  return e;
}

}  // namespace

CodecError pyerr_to_codec_err(py::error_already_set& e) {
  py::gil_scoped_acquire gil;
  return codec_err_of(e.value().ptr());
}

CodecError take_raised_codec_err() {
  // The answers "nothing yet" and "the end" come per buffer: no exception
  // object is kept for them.
  if (PyErr_ExceptionMatches(PyExc_BlockingIOError)) {
    PyErr_Clear();
    return CodecError::again();
  }
  if (PyErr_ExceptionMatches(PyExc_EOFError)) {
    PyErr_Clear();
    return CodecError::eof();
  }
  return take_raised(codec_err_of);
}

RunnerError take_raised_runner_err() { return take_raised(runner_err_of); }

AudioIOError file_object_err(py::error_already_set& e) {
  CodecError c = failed_callback(e.value().ptr(), false);
  AudioIOError out = AudioIOError::io(std::move(c.message));
  out.cause = std::move(c.cause);
  return out;
}

RunnerError pyerr_to_runner_err(py::error_already_set& e) {
  py::gil_scoped_acquire gil;
  return runner_err_of(e.value().ptr());
}

void reraise_interrupt(const RunnerError& e) {
  const PyErrorCause* cause = python_cause(e);
  // Only straight from the callback: a tap node's sink is wrapped in the
  // node's words, and a node's own exception is the node's failure.
  const bool direct = e.kind == Error::Kind::Codec && e.inner && !e.inner->inner;
  if (!cause || !cause->from_source_or_sink || !direct) return;
  PyObject* exc = cause->exception.get().ptr();
  if (!PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) return;
  PyErr_SetRaisedException(Py_NewRef(exc));
  throw py::error_already_set();
}

}  // namespace kestrune::python
