// The Python exception classes of the library's errors, one per kind,
// exported from the module beside the names of __all__. Each derives from
// `pykestrune.Error` and from the built-in class the error has always been
// raised as (RuntimeError, or ValueError for invalid data), with the same
// message, so handlers written for those keep working while callers and
// engines that retry can tell, say, an I/O failure from a malformed file by
// class. They pickle like built-in exceptions (class by name, message,
// `__cause__` left behind as pickle does).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace kestrune::python {

namespace py = pybind11;

enum class ErrorClass {
  Io,            // IoError: the operating system refused (open, read, write, rename)
  Format,        // FormatError: a file is not what its format says
  Codec,         // CodecError: a codec, container or Python callback failed
  InvalidData,   // InvalidDataError (ValueError): input data or arguments are wrong
  InvalidState,  // InvalidStateError: the call is not allowed now
  Unsupported,   // UnsupportedError: a needed facility is missing
};

// Thrown (without needing the interpreter lock) to raise the Python
// exception of its class with its message at the call boundary.
class ClassedError : public std::exception {
 public:
  ClassedError(ErrorClass cls, std::string message) : cls_(cls), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  ErrorClass error_class() const { return cls_; }

 private:
  ErrorClass cls_;
  std::string message_;
};

// The class object (borrowed; it lives as long as the process).
PyObject* error_class_object(ErrorClass cls);

// An IoError that is also the built-in OSError subclass of its errno
// (FileNotFoundIoError: FileNotFoundError for ENOENT, IsADirectoryIoError
// for EISDIR, PermissionIoError for EACCES and EPERM), with errno, strerror
// and filename (None when `path` is empty) set and `text` as its str().
// None (a null object) for other errno values. Caller holds the lock.
py::object os_io_error(int err, const std::string& strerror, const std::string& path, const std::string& text);

}  // namespace kestrune::python
