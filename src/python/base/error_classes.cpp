#include "python/base/error_classes.hpp"

#include <array>
#include <cerrno>

#include <pybind11/eval.h>

#include "python/module.hpp"

namespace kestrune::python {

namespace {

struct ClassInfo {
  const char* name;
  PyObject* builtin;
  const char* doc;
};

constexpr std::size_t kClasses = 6;    // by kind, in the order of ErrorClass
constexpr std::size_t kOsClasses = 3;  // IoErrors that are also an OSError subclass

// The kinds first, then the OS classes (FileNotFound, IsADirectory,
// Permission: the order of os_io_error's errno mapping).
std::array<ClassInfo, kClasses + kOsClasses> class_infos() {
  return {{
      {"IoError", PyExc_RuntimeError, "The operating system refused an operation on a file."},
      {"FormatError", PyExc_RuntimeError, "A file is not what its format says."},
      {"CodecError", PyExc_RuntimeError, "A codec, container or Python callback failed."},
      {"InvalidDataError", PyExc_ValueError, "Input data or arguments are wrong."},
      {"InvalidStateError", PyExc_RuntimeError, "The call is not allowed in the object's state."},
      {"UnsupportedError", PyExc_RuntimeError, "A needed facility is missing."},
      {"FileNotFoundIoError", PyExc_FileNotFoundError, "A file that does not exist: an IoError and a FileNotFoundError."},
      {"IsADirectoryIoError", PyExc_IsADirectoryError, "A directory given as a file: an IoError and an IsADirectoryError."},
      {"PermissionIoError", PyExc_PermissionError, "Access refused: an IoError and a PermissionError."},
  }};
}

// Made at the first import; the module lives until the process ends.
PyObject* base_class = nullptr;
std::array<PyObject*, kClasses> classes{};

std::array<PyObject*, kOsClasses> os_classes{};

// OSError's own __init__ sets errno, strerror and filename from the
// arguments (RuntimeError's, first in the order of bases, would not); str()
// is the library's message, kept in the instance's dict so that pickling
// (OSError's reduce: class, arguments, dict) keeps it.
PyObject* new_os_class(const ClassInfo& info) {
  py::dict ns;
  py::exec(R"(
def __str__(self):
    return self.__dict__.get("message") or OSError.__str__(self)
)",
           ns);
  py::dict body;
  body["__init__"] = py::handle(PyExc_OSError).attr("__init__");
  body["__str__"] = ns["__str__"];
  body["__doc__"] = info.doc;
  body["__module__"] = "pykestrune";
  py::object bases = py::make_tuple(py::handle(classes[static_cast<std::size_t>(ErrorClass::Io)]),
                                    py::handle(info.builtin));
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(info.name, bases, body);
  return cls.release().ptr();
}

PyObject* new_class(const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("pykestrune.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (!cls) throw py::error_already_set();
  return cls;
}

}  // namespace

PyObject* error_class_object(ErrorClass cls) { return classes[static_cast<std::size_t>(cls)]; }

py::object os_io_error(int err, const std::string& strerror, const std::string& path, const std::string& text) {
  std::size_t which = 0;
  if (err == ENOENT) which = 0;
  else if (err == EISDIR) which = 1;
  else if (err == EACCES || err == EPERM) which = 2;
  else return py::object();
  py::object filename = path.empty() ? py::object(py::none()) : py::object(py::str(path));
  py::object e = py::handle(os_classes[which])(err, strerror, filename);
  e.attr("message") = text;
  return e;
}

void bind_error_classes(py::module_& m) {
  const auto all = class_infos();
  if (!base_class) {
    base_class = new_class("Error", "Base class of the library's errors.", nullptr);
    for (std::size_t i = 0; i < kClasses; ++i)
      classes[i] = new_class(all[i].name, all[i].doc, py::make_tuple(py::handle(base_class),
                                                                     py::handle(all[i].builtin)).ptr());
    for (std::size_t i = 0; i < kOsClasses; ++i) os_classes[i] = new_os_class(all[kClasses + i]);
    py::register_exception_translator([](std::exception_ptr p) {
      try {
        if (p) std::rethrow_exception(p);
      } catch (const ClassedError& e) {
        PyErr_SetString(error_class_object(e.error_class()), e.what());
      }
    });
  }
  m.attr("Error") = py::handle(base_class);
  for (std::size_t i = 0; i < kClasses; ++i) m.attr(all[i].name) = py::handle(classes[i]);
  for (std::size_t i = 0; i < kOsClasses; ++i) m.attr(all[kClasses + i].name) = py::handle(os_classes[i]);
}

}  // namespace kestrune::python
