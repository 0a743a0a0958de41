#include "python/base/error_classes.hpp"

#include <array>

#include "python/module.hpp"

namespace kestrune::python {

namespace {

struct ClassInfo {
  const char* name;
  PyObject* builtin;
  const char* doc;
};

constexpr std::size_t kClasses = 6;

// In the order of ErrorClass.
std::array<ClassInfo, kClasses> class_infos() {
  return {{
      {"IoError", PyExc_RuntimeError, "The operating system refused an operation on a file."},
      {"FormatError", PyExc_RuntimeError, "A file is not what its format says."},
      {"CodecError", PyExc_RuntimeError, "A codec, container or Python callback failed."},
      {"InvalidDataError", PyExc_ValueError, "Input data or arguments are wrong."},
      {"InvalidStateError", PyExc_RuntimeError, "The call is not allowed in the object's state."},
      {"UnsupportedError", PyExc_RuntimeError, "A needed facility is missing."},
  }};
}

// Made at the first import; the module lives until the process ends.
PyObject* base_class = nullptr;
std::array<PyObject*, kClasses> classes{};

PyObject* new_class(const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("pykestrune.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (!cls) throw py::error_already_set();
  return cls;
}

}  // namespace

PyObject* error_class_object(ErrorClass cls) { return classes[static_cast<std::size_t>(cls)]; }

void bind_error_classes(py::module_& m) {
  const auto all = class_infos();
  if (!base_class) {
    base_class = new_class("Error", "Base class of the library's errors.", nullptr);
    for (std::size_t i = 0; i < kClasses; ++i)
      classes[i] = new_class(all[i].name, all[i].doc, py::make_tuple(py::handle(base_class),
                                                                     py::handle(all[i].builtin)).ptr());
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
}

}  // namespace kestrune::python
