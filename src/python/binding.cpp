/*
 * Shared helpers for the bindings. Argument converters turn Python objects into C++ values and
 * raise TypeError or OverflowError naming the argument; there are also byte and path conversions,
 * pickling support, and a check that a text signature lists the same parameters a function is
 * bound with. install_method_descriptors walks the classes of a finished module and wraps each
 * instance method whose text signature starts with "($self" in a custom descriptor, so inspect
 * shows self on the class and drops it on instances. Failures are reported by throwing, either a
 * pybind11 exception or error_already_set once a Python error is set.
 */
#include "python/binding.hpp"

#include <stdexcept>
#include <vector>

namespace kestrune::python {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Only ASCII A-Z change; other bytes, including UTF-8 sequences, pass through unchanged, so
  // comparisons against ASCII keywords stay exact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string sig_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  std::string out(name);
  out += signature;
  // The name(signature) line, a "--" line and a blank line form the header that CPython splits off
  // into __text_signature__, leaving the rest as __doc__.
  out += "\n--\n\n";
  out += doc;
  return out;
}

std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

void raise_arg_type(const char* arg, std::string_view expected, py::handle got) {
  throw py::type_error("argument '" + std::string(arg) + "' must be " + std::string(expected) + ", not " +
                       type_name(got));
}

py::sequence sequence_arg(py::handle seq, const char* arg, std::string_view expected) {
  // str is refused although it is a sequence, so a string is never taken as a sequence of
  // characters.
  if (py::isinstance<py::str>(seq) || !PySequence_Check(seq.ptr())) raise_arg_type(arg, expected, seq);
  return py::reinterpret_borrow<py::sequence>(seq);
}

void raise_arg_overflow(const char* arg, std::string_view width, py::handle got) {
  const std::string text = "argument '" + std::string(arg) + "' is out of range for " + std::string(width) +
                           ": " + py::repr(got).cast<std::string>();
  // The error is set through the C API and captured by error_already_set, so Python sees a plain
  // OverflowError with this text; the message shows the argument's original repr.
  PyErr_SetString(PyExc_OverflowError, text.c_str());
  throw py::error_already_set();
}

std::optional<Bytes> bytes_from(py::handle obj) {
  // Returns nullopt for objects that cannot be read as bytes, with str refused outright; the
  // caller chooses the error to raise.
  if (py::isinstance<py::str>(obj)) return std::nullopt;
  if (PyObject_CheckBuffer(obj.ptr())) {
    Py_buffer view;
    // Only a C-contiguous buffer is read and copied directly; for a non-contiguous one this call
    // fails, its error is cleared, and the object falls through to PyBytes_FromObject.
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
      const auto* p = static_cast<const std::uint8_t*>(view.buf);
      Bytes out(p, p + view.len);
      PyBuffer_Release(&view);
      return out;
    }
    PyErr_Clear();
  }
  // PyBytes_FromObject also accepts iterables of ints such as [1, 2, 255]. An int outside 0..255
  // raises ValueError, which propagates; every other failure is cleared and gives nullopt.
  py::object b = py::reinterpret_steal<py::object>(PyBytes_FromObject(obj.ptr()));
  if (!b) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();  // an int outside 0..255
    PyErr_Clear();
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
  return Bytes(p, p + PyBytes_GET_SIZE(b.ptr()));
}

py::bytes bytes_object(const Bytes& data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

namespace detail {

py::object reduce_by_state(py::handle self) {
  py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  // Unpickling calls copyreg.__newobj__(cls), which is cls.__new__(cls), and then hands the third
  // element, the result of __getstate__, to the new object as its state.
  return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)), self.attr("__getstate__")());
}

void refuse_pickle(py::handle self) {
  throw py::type_error("cannot pickle '" + type_name(self) +
                       "' object: it holds native state (open files, codecs, threads); build it inside the task "
                       "that uses it and pass what it is made from (paths, formats, configs) instead");
}

namespace {
py::object as_index(py::handle obj, const char* arg) {
  // Floats are refused before __index__ is consulted; anything with __index__ (int, bool, NumPy
  // integers) is accepted and converted to an exact int.
  if (PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) raise_arg_type(arg, "int", obj);
  py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!idx) throw py::error_already_set();
  return idx;
}
}  // namespace

std::int64_t signed_arg(py::handle obj, const char* arg, std::int64_t lo, std::int64_t hi, std::string_view width) {
  py::object idx = as_index(obj, arg);
  int overflow = 0;
  // overflow is set when the value lies outside long long; v is then -1 with no error set, which
  // the next check tells apart from a real failure.
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Range errors show the original object: a value of 300 against the range -128..127 with width
  // "int8" raises OverflowError "... is out of range for int8: 300".
  if (overflow != 0 || v < lo || v > hi) raise_arg_overflow(arg, width, obj);
  return v;
}

std::uint64_t unsigned_arg(py::handle obj, const char* arg, std::uint64_t hi, std::string_view width) {
  py::object idx = as_index(obj, arg);
  int overflow = 0;
  const long long s = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Negative values, even those below long long's range, raise TypeError as the wrong kind of int
  // rather than OverflowError.
  if (overflow < 0 || (overflow == 0 && s < 0))
    throw py::type_error("argument '" + std::string(arg) + "' must be a non-negative int, not " +
                         py::repr(obj).cast<std::string>());
  std::uint64_t v = static_cast<std::uint64_t>(s);
  // Values above long long are read again as unsigned: 2**63 gives 9223372036854775808 and is then
  // checked against hi, while 2**64 fails to convert and becomes an OverflowError.
  if (overflow > 0) {
    v = PyLong_AsUnsignedLongLong(idx.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      raise_arg_overflow(arg, width, obj);
    }
  }
  if (v > hi) raise_arg_overflow(arg, width, obj);
  return v;
}

bool bool_arg(py::handle obj, const char* arg) {
  py::detail::make_caster<bool> c;
  // In convert mode the caster would read None as False, so None is refused first; other objects
  // the caster accepts, such as ints and numpy.bool_, pass.
  if (obj.is_none() || !c.load(obj, true)) raise_arg_type(arg, "bool", obj);
  return static_cast<bool>(c);
}

double float_arg(py::handle obj, const char* arg) {
  const double v = PyFloat_AsDouble(obj.ptr());
  // PyFloat_AsDouble accepts floats and objects with __float__ or __index__. Only its TypeError
  // becomes the argument message; other errors, such as OverflowError for an int too large for a
  // double, propagate unchanged.
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_type(arg, "float", obj);
  }
  return v;
}

std::string str_arg(py::handle obj, const char* arg) {
  if (!PyUnicode_Check(obj.ptr())) raise_arg_type(arg, "str", obj);
  Py_ssize_t n = 0;
  // The length is taken explicitly so embedded NUL characters survive; a str that cannot be
  // encoded as UTF-8 (lone surrogates) propagates its UnicodeEncodeError.
  const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

FsPath path_arg(py::handle obj, const char* arg) {
  // Follows os.fspath: str and bytes pass, an os.PathLike gives its __fspath__ result, and
  // anything else becomes a TypeError naming the argument.
  py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!path) {
    PyErr_Clear();
    raise_arg_type(arg, "str or os.PathLike", obj);
  }
  // A str is encoded with the filesystem encoding and its error handler; bytes are used as they
  // are.
  py::object encoded = PyUnicode_Check(path.ptr())
                           ? py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()))
                           : path;
  if (!encoded) throw py::error_already_set();
  std::string value(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  // A NUL byte would cut the path short in C APIs, so it raises ValueError instead.
  if (value.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return FsPath{std::move(value)};
}

void check_signature(std::string_view where, std::string_view signature, const ParamInfo* params, std::size_t n) {
  // Parameters between the outer parentheses, split at top-level commas.
  std::vector<std::string_view> written;
  // Example: "($self, path, rate=48000, /)" gives written = ["path", "rate=48000"]. self, $self, /
  // and * are dropped, and a comma inside a quoted default does not split.
  if (signature.size() >= 2) {
    std::string_view body = signature.substr(1, signature.size() - 2);
    std::size_t start = 0;
    char quote = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      // A virtual comma after the last character flushes the final parameter.
      const char c = i < body.size() ? body[i] : ',';
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ',') {
        std::string_view p = body.substr(start, i - start);
        while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
        while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
        if (!p.empty() && p != "$self" && p != "self" && p != "/" && p != "*") written.push_back(p);
        start = i + 1;
      }
    }
  }
  bool ok = written.size() == n;
  for (std::size_t i = 0; ok && i < n; ++i) {
    const std::size_t eq = written[i].find('=');
    std::string_view name = written[i].substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Each written parameter must match the bound one at the same index in name and in whether it
    // has a default; the default's text is not compared. Any mismatch, including a different
    // count, throws std::logic_error quoting where and the signature.
    ok = name == params[i].name && (eq != std::string_view::npos) == static_cast<bool>(params[i].default_value);
  }
  if (!ok)
    throw std::logic_error("the text signature " + std::string(where) + std::string(signature) +
                           " does not match the arguments it is bound with");
}

}  // namespace detail

}  // namespace kestrune::python

namespace kestrune::python {

namespace {

// A method descriptor over a pybind11 function. pybind11 methods are
// builtin functions whose __self__ is an internal capsule, which makes
// inspect treat their "$self" parameter as already bound. This descriptor
// has no __self__, so inspect reads the text signature the way it reads
// CPython's own methods: (self, /, ...) on the class, (...) when bound.
struct MethodDescriptor {
  // PyObject_HEAD comes first, so a MethodDescriptor* and a PyObject* can be cast to each other.
  PyObject_HEAD
  PyObject* func;  // the pybind11 function (strong reference)
};

void method_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<MethodDescriptor*>(self);
  // The object is untracked before its reference is dropped, so the collector never visits a
  // half-cleared descriptor.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(d->func);
  Py_TYPE(self)->tp_free(self);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  // Reporting func lets the cycle collector free a descriptor that is caught in a reference cycle.
  Py_VISIT(reinterpret_cast<MethodDescriptor*>(self)->func);
  return 0;
}

PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Called directly, the arguments pass straight to the pybind11 function, so the caller supplies
  // self as the first positional argument.
  return PyObject_Call(reinterpret_cast<MethodDescriptor*>(self)->func, args, kwargs);
}

PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class (no instance, or None) returns the descriptor itself; access through
  // an instance returns a bound method that prepends that instance.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* forward_attr(PyObject* self, void* name) {
  // Each attribute is read from the wrapped function on every access; __qualname__ forwards
  // __name__, so it holds the bare name.
  return PyObject_GetAttrString(reinterpret_cast<MethodDescriptor*>(self)->func,
                                static_cast<const char*>(name));
}

PyGetSetDef method_getset[] = {
    {"__doc__", forward_attr, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__text_signature__", forward_attr, nullptr, nullptr, const_cast<char*>("__text_signature__")},
    {"__name__", forward_attr, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", forward_attr, nullptr, nullptr, const_cast<char*>("__name__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* method_descriptor_type() {
  // The type is created on first use and kept for the life of the process.
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
        {Py_tp_call, reinterpret_cast<void*>(method_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
        {Py_tp_getset, method_getset},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"pykestrune.method", sizeof(MethodDescriptor), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  }();
  if (!type) throw py::error_already_set();
  return type;
}

}  // namespace

void install_method_descriptors(py::module_& m) {
  PyTypeObject* descr_type = method_descriptor_type();
  // Only classes already in the module at call time are visited, so this has to run after every
  // class is bound; other module members are skipped.
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle cls = item.second;
    if (!PyType_Check(cls.ptr())) continue;
    py::dict members = cls.attr("__dict__").cast<py::dict>();
    for (auto member : members) {
      // Only instancemethod wrappers are replaced; static methods, properties and other attributes
      // are left alone.
      if (!PyInstanceMethod_Check(member.second.ptr())) continue;
      PyObject* func = PyInstanceMethod_GET_FUNCTION(member.second.ptr());
      py::object sig = py::getattr(func, "__text_signature__", py::none());
      // Functions with no text signature, or one not starting with "($self", keep pybind11's own
      // wrapper.
      if (sig.is_none() || !sig.cast<std::string>().starts_with("($self")) continue;
      auto* d = PyObject_GC_New(MethodDescriptor, descr_type);
      if (!d) throw py::error_already_set();
      // The descriptor takes its own reference to func, released in method_dealloc; once the
      // attribute is set, the class holds the lasting reference to the descriptor.
      d->func = Py_NewRef(func);
      PyObject_GC_Track(d);
      py::object descr = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d));
      if (PyObject_SetAttr(cls.ptr(), member.first.ptr(), descr.ptr()) != 0) throw py::error_already_set();
    }
  }
}

}  // namespace kestrune::python
