#include "python/base/errors.hpp"

#include <stdexcept>
#include <utility>

namespace kestrune::python {

void map_file_err(const AudioIOError& e) { throw std::runtime_error(e.to_string()); }

void map_audio_err(const AudioError& e) { throw py::value_error(e.to_string()); }

void map_codec_err(const CodecError& e) {
  using K = CodecError::Kind;
  switch (e.kind) {
    case K::Again: throw std::runtime_error("codec again (EAGAIN)");
    case K::Eof: throw std::runtime_error("codec eof (EOF)");
    case K::InvalidData: throw py::value_error(e.message);
    case K::InvalidState:
    case K::Unsupported:
    case K::Other: throw std::runtime_error(e.message);
  }
  throw std::runtime_error(e.message);
}

void map_runner_err(const RunnerError& e) {
  using K = RunnerError::Kind;
  switch (e.kind) {
    case K::Codec:
      if (e.codec) map_codec_err(*e.codec);
      break;
    case K::Io: throw std::runtime_error(e.io ? e.io->to_string() : std::string());
    case K::InvalidData: throw py::value_error(e.message);
    case K::InvalidState: break;
  }
  throw std::runtime_error(e.message);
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

// "TypeName: str(exc)" (the type's qualified name). Caller holds the lock.
std::string describe(PyObject* exc) {
  std::string text;
  append_str(text, PyType_GetQualName(Py_TYPE(exc)), "<unknown>");
  text += ": ";
  append_str(text, Py_NewRef(exc), "<exception str() failed>");
  return text;
}

}  // namespace

CodecError pyerr_to_codec_err(py::error_already_set& e) {
  py::gil_scoped_acquire gil;
  if (e.matches(PyExc_BlockingIOError)) return CodecError::again();
  if (e.matches(PyExc_EOFError)) return CodecError::eof();
  return CodecError::other(describe(e.value().ptr()));
}

CodecError take_raised_codec_err() {
  if (PyErr_ExceptionMatches(PyExc_BlockingIOError)) {
    PyErr_Clear();
    return CodecError::again();
  }
  if (PyErr_ExceptionMatches(PyExc_EOFError)) {
    PyErr_Clear();
    return CodecError::eof();
  }
  PyObject* exc = PyErr_GetRaisedException();
  CodecError e = CodecError::other(describe(exc));
  Py_DECREF(exc);
  return e;
}

namespace {

thread_local bool interrupt_in_callback = false;

// Caller holds the lock.
RunnerError runner_err_of(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) interrupt_in_callback = true;
  return RunnerError::from_codec(CodecError::other(describe(exc)));
}

}  // namespace

RunnerError take_raised_runner_err() {
  PyObject* exc = PyErr_GetRaisedException();
  RunnerError e = runner_err_of(exc);
  Py_DECREF(exc);
  return e;
}

RunnerError pyerr_to_runner_err(py::error_already_set& e) {
  py::gil_scoped_acquire gil;
  return runner_err_of(e.value().ptr());
}

bool take_interrupt_in_callback() { return std::exchange(interrupt_in_callback, false); }

}  // namespace kestrune::python
