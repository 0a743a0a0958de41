// How every Python class and function is bound: one builder (`Class<T>`,
// `def_function`) that gives each callable its text signature, converts its
// arguments by one set of rules and applies the receiver rules of guards.hpp.
//
//   Class<DecoderPy>(m, "Decoder", "(codec, config)")
//       .init(&make_decoder, py::arg("codec"), py::arg("config"))
//       .method("get_frame", "($self, force=False, layout=\"planar\")", &DecoderPy::get_frame,
//               "doc", py::arg("force") = false, py::arg("layout") = "planar")
//       .property("codec", &DecoderPy::codec);
//
// Argument conversion (bodies take plain C++ types; the builder converts):
// - integers to the parameter's exact width: not an int, or negative for
//   an unsigned parameter → TypeError; too large or too small for the
//   width → OverflowError;
// - `bool`, `float`/`double`; `std::string` only from `str` (bytes are
//   refused); `FsPath` from str, bytes or os.PathLike; `Bytes` from any
//   bytes-like object or sequence of ints (not str);
// - `std::optional<X>`: None → nullopt, else as X;
// - `std::vector<X>` (X not a bound class): any sequence but str, each
//   element as X and named "arg[i]";
// - any other class type: an instance of that bound class (`expect_instance`);
// - `py::handle`/`py::object` parameters are passed through unconverted.
// Every TypeError/OverflowError names the argument. `None` given for an
// argument that has a default means the default. The text signature and
// the `py::arg` list must name the same parameters (checked at import).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/audio.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace py = pybind11;

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view s);

// Docstrings carry their text signature in CPython's internal form
// ("name(sig)\n--\n\ndoc"), which gives __text_signature__ and makes
// inspect.signature work on builtin functions, methods and classes.
std::string sig_doc(std::string_view name, std::string_view signature, std::string_view doc = "");

// Replaces every bound class's "$self" methods with descriptors that
// inspect.signature reads like CPython's own methods. Run once, after all
// classes of the module are bound.
void install_method_descriptors(py::module_& m);

// --- argument conversion ---------------------------------------------------

// A filesystem path (encoded with the file system encoding).
struct FsPath {
  std::string value;
};

// The type name of `obj` for messages ("int", "NoneType", ...).
std::string type_name(py::handle obj);
// TypeError("argument '<arg>' must be <expected>, not <type of got>").
[[noreturn]] void raise_arg_type(const char* arg, std::string_view expected, py::handle got);
// OverflowError("argument '<arg>' is out of range for <width>: <got>").
[[noreturn]] void raise_arg_overflow(const char* arg, std::string_view width, py::handle got);

// The bytes of a bytes-like object or of a sequence of ints 0..255 (a value
// outside raises ValueError); nullopt for str and anything else.
std::optional<Bytes> bytes_from(py::handle obj);
// A new Python bytes object holding `data`.
py::bytes bytes_object(const Bytes& data);

namespace detail {
// Converts `obj` (an int or an object with __index__) into [lo, hi].
std::int64_t signed_arg(py::handle obj, const char* arg, std::int64_t lo, std::int64_t hi, std::string_view width);
std::uint64_t unsigned_arg(py::handle obj, const char* arg, std::uint64_t hi, std::string_view width);
bool bool_arg(py::handle obj, const char* arg);
double float_arg(py::handle obj, const char* arg);
std::string str_arg(py::handle obj, const char* arg);
FsPath path_arg(py::handle obj, const char* arg);

template <class T>
std::string width_name() {
  return std::string(std::is_signed_v<T> ? "a signed " : "an unsigned ") + std::to_string(sizeof(T) * 8) +
         "-bit integer";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
}  // namespace detail

// `seq` as a sequence; a str (a sequence of characters, never meant) or a
// non-sequence raises TypeError("argument '<arg>' must be <expected>, ...").
py::sequence sequence_arg(py::handle seq, const char* arg, std::string_view expected);

// The instance of bound class T inside `obj`; TypeError naming `arg` and
// the class otherwise.
template <class T>
T& expect_instance(py::handle obj, const char* arg) {
  if (!py::isinstance<T>(obj)) raise_arg_type(arg, py_class_name<T>, obj);
  return obj.cast<T&>();
}

// Converts one argument by the rules above.
template <class T>
decltype(auto) from_python(py::handle obj, const char* arg) {
  using D = std::remove_cvref_t<T>;
  if constexpr (detail::is_optional<D>::value) {
    if (obj.is_none()) return D{};
    return D{from_python<typename D::value_type>(obj, arg)};
  } else if constexpr (std::is_same_v<D, bool>) {
    return detail::bool_arg(obj, arg);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<D>(detail::signed_arg(obj, arg, std::numeric_limits<D>::min(),
                                             std::numeric_limits<D>::max(), detail::width_name<D>()));
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<D>(detail::unsigned_arg(obj, arg, std::numeric_limits<D>::max(), detail::width_name<D>()));
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<D>(detail::float_arg(obj, arg));
  } else if constexpr (std::is_same_v<D, std::string>) {
    return detail::str_arg(obj, arg);
  } else if constexpr (std::is_same_v<D, FsPath>) {
    return detail::path_arg(obj, arg);
  } else if constexpr (std::is_same_v<D, Bytes>) {  // before the vectors: one copy, not an int per byte
    std::optional<Bytes> bytes = bytes_from(obj);
    if (!bytes) raise_arg_type(arg, "bytes-like", obj);
    Bytes out = std::move(*bytes);
    return out;  // by value (decltype(auto))
  } else if constexpr (detail::is_vector<D>::value) {
    const py::sequence items = sequence_arg(obj, arg, "a sequence");
    D out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string name = std::string(arg) + "[" + std::to_string(i) + "]";
      out.push_back(from_python<typename D::value_type>(items[i], name.c_str()));
    }
    return out;
  } else {
    return expect_instance<D>(obj, arg);
  }
}

// The instances of bound class T in the sequence `seq`, all checked before
// any is used: TypeError naming `arg` (or "arg[i]") otherwise.
template <class T>
std::vector<T*> instances_of(py::handle seq, const char* arg) {
  const py::sequence items = sequence_arg(seq, arg, std::string("a sequence of ") + py_class_name<T>);
  std::vector<T*> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = std::string(arg) + "[" + std::to_string(i) + "]";
    out.push_back(&expect_instance<T>(items[i], name.c_str()));
  }
  return out;
}

// Moves the content of `owner` out of its `slot` (see `Movable`): the
// slot's moved message (or `message`) when it is empty. Enters the owner's
// guard, so a call in progress on it is never robbed. With a Python object:
//     take_content(expect_instance<SomePy>(obj, "arg"), &SomePy::slot)
template <class C, class T>
T take_content(C& owner, Movable<T> C::*slot, const char* message = nullptr) {
  if constexpr (std::is_base_of_v<Exclusive, C>) {
    auto guard = enter_receiver(owner);
    return (owner.*slot).take(message);
  } else {
    return (owner.*slot).take(message);
  }
}

// --- the builder -------------------------------------------------------------

namespace detail {

// __reduce__ of the value classes (see Class::picklable).
py::object reduce_by_state(py::handle self);
// __reduce__ of every other class: TypeError saying that the object holds
// native state and is to be built inside the task (or process) using it.
[[noreturn]] void refuse_pickle(py::handle self);

// An argument that the builder converts itself (so that it can name it).
struct Deferred {
  py::handle obj;
};

template <class T>
inline constexpr bool is_pyobject_v = std::is_base_of_v<py::handle, std::remove_cvref_t<T>>;
template <class T>
using param_t = std::conditional_t<is_pyobject_v<T>, T, Deferred>;

template <class... A>
struct types {};

template <class M>
struct member_sig;
#define KESTRUNE_MEMBER_SIG(QUAL)                                   \
  template <class R, class C, class... A>                           \
  struct member_sig<R (C::*)(A...) QUAL> {                          \
    using ret = R;                                                  \
    using args = types<A...>;                                       \
  };
KESTRUNE_MEMBER_SIG()
KESTRUNE_MEMBER_SIG(const)
KESTRUNE_MEMBER_SIG(noexcept)
KESTRUNE_MEMBER_SIG(const noexcept)
#undef KESTRUNE_MEMBER_SIG

template <class F, class = void>
struct callable_sig {  // lambdas and other function objects
  using ret = typename member_sig<decltype(&F::operator())>::ret;
  using args = typename member_sig<decltype(&F::operator())>::args;
};
template <class R, class... A>
struct callable_sig<R (*)(A...)> {
  using ret = R;
  using args = types<A...>;
};
template <class F>
struct callable_sig<F, std::enable_if_t<std::is_member_function_pointer_v<F>>> {
  using ret = typename member_sig<F>::ret;
  using args = typename member_sig<F>::args;
};

// Names and defaults of a callable's Python parameters, in order.
struct ParamInfo {
  const char* name = "";
  py::object default_value;  // null when the argument is required
};

template <class... Extra>
auto param_infos(const Extra&... extra) {
  constexpr std::size_t n = (std::size_t{0} + ... + (std::is_base_of_v<py::arg, Extra> ? 1 : 0));
  std::array<ParamInfo, n> params{};
  std::size_t i = 0;
  [[maybe_unused]] auto add = [&](const auto& e) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (std::is_base_of_v<py::arg_v, E>) {
      params[i++] = ParamInfo{e.name, e.value};
    } else if constexpr (std::is_base_of_v<py::arg, E>) {
      params[i++] = ParamInfo{e.name, py::object()};
    }
  };
  (add(extra), ...);
  return params;
}

// Raises (as ImportError at import) when the text signature does not name
// exactly the parameters of `params`, with the same defaults present.
void check_signature(std::string_view where, std::string_view signature, const ParamInfo* params, std::size_t n);

template <class A, class P>
decltype(auto) convert_param(P& p, const ParamInfo& param) {
  if constexpr (is_pyobject_v<A>) {
    return static_cast<A>(p);
  } else {
    py::handle obj = p.obj;
    if (obj.is_none() && param.default_value) obj = param.default_value;
    return from_python<A>(obj, param.name);
  }
}

template <class A, class P>
using converted_t = decltype(convert_param<A>(std::declval<P&>(), std::declval<const ParamInfo&>()));

// Converts the parameters left to right, then calls `f` with them.
template <class... A, class F, std::size_t N, class... P>
decltype(auto) call_converted(F&& f, const std::array<ParamInfo, N>& params, P&... ps) {
  static_assert(N == sizeof...(A), "one py::arg per parameter");
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    std::tuple<converted_t<A, P>...> args{convert_param<A>(ps, params[I])...};
    return std::apply(std::forward<F>(f), std::move(args));
  }(std::index_sequence_for<A...>{});
}

// A free callable (function, factory, static method) with converted
// parameters.
template <class F, class R, class... A, std::size_t N>
auto adapt_free(F f, types<A...>, std::array<ParamInfo, N> params) {
  return [f = std::move(f), params](param_t<A>... ps) -> R { return call_converted<A...>(f, params, ps...); };
}

// An instance method: receiver checks first, then the conversions.
template <class T, class F, class R, class Self, class... A, std::size_t N>
auto adapt_method(F f, types<Self, A...>, std::array<ParamInfo, N> params) {
  static_assert(std::is_same_v<std::remove_cvref_t<Self>, T>, "a method's first parameter is its receiver");
  return [f = std::move(f), params](T& self, param_t<A>... ps) -> R {
    auto guard = enter_receiver(self);
    return call_converted<A...>(
        [&](auto&&... a) -> R { return std::invoke(f, self, std::forward<decltype(a)>(a)...); }, params, ps...);
  };
}

template <class F>
using args_of = typename callable_sig<std::remove_cvref_t<F>>::args;
template <class F>
using ret_of = typename callable_sig<std::remove_cvref_t<F>>::ret;

template <class T>
using holder_t = std::conditional_t<std::is_base_of_v<ThreadBound, T>, ThreadBoundHolder<T>, std::unique_ptr<T>>;

template <class F, class... Extra>
auto free_function(F f, const Extra&... extra) {
  return adapt_free<F, ret_of<F>>(std::move(f), args_of<F>{}, param_infos(extra...));
}

}  // namespace detail

// Defines a module function: `signature` is "(a, b=1)", `args` its py::args.
template <class F, class... Args>
void def_function(py::module_& m, const char* name, const char* signature, F f, std::string_view doc,
                  const Args&... args) {
  const auto params = detail::param_infos(args...);
  detail::check_signature(name, signature, params.data(), params.size());
  m.def(name, detail::free_function(std::move(f), args...), sig_doc(name, signature, doc).c_str(), args...);
}

template <class T>
class Class : public py::class_<T, detail::holder_t<T>> {
  using Base = py::class_<T, detail::holder_t<T>>;

 public:
  // `signature` is the constructor's, e.g. "(codec, config)"; null for a
  // class without a constructor (calling it raises TypeError).
  Class(py::module_& m, const char* name, const char* signature, std::string_view doc = "")
      : Base(m, name, signature ? sig_doc(name, signature, doc).c_str() : std::string(doc).c_str()),
        name_(name),
        signature_(signature ? signature : "") {
    py_class_name<T> = name;
    set_reduce(&detail::refuse_pickle);
  }

  // Pickling, copy.copy and copy.deepcopy of a value class. `state(const T&)`
  // returns the arguments of the class's constructor as a tuple; the copy
  // is made by calling the class with them, so it passes the constructor's
  // checks. Without a constructor, `restore(py::tuple)` makes the T.
  // Objects travel as copyreg.__newobj__(cls) then __setstate__(state),
  // which every pickle protocol (0 to 5) can carry.
  template <class S>
  Class& picklable(S state) {
    return picklable(std::move(state), [](const py::tuple& args) {
      return py::type::of<T>()(*args).template cast<T>();
    });
  }
  template <class S, class R>
  Class& picklable(S state, R restore) {
    Base::def(py::pickle(getter([state = std::move(state)](const T& self) -> py::tuple { return state(self); }),
                         [restore = std::move(restore)](const py::tuple& args) -> T { return restore(args); }));
    set_reduce(&detail::reduce_by_state);
    return *this;
  }

  // `factory` returns a T (or T*) from the converted arguments.
  template <class F, class... Args>
  Class& init(F factory, const Args&... args) {
    const std::string with_self = "(self" + std::string(signature_.size() > 2 ? ", " : "") +
                                  signature_.substr(1);
    const auto params = detail::param_infos(args...);
    detail::check_signature(name_, signature_, params.data(), params.size());
    Base::def(py::init(detail::free_function(std::move(factory), args...)), sig_doc("__init__", with_self).c_str(),
              args...);
    return *this;
  }

  // An instance method taking exclusive access to its receiver (and, for
  // thread-bound classes, checking the thread); `signature` starts "($self".
  template <class F, class... Args>
  Class& method(const char* name, const char* signature, F f, std::string_view doc, const Args&... args) {
    const auto params = detail::param_infos(args...);
    detail::check_signature(qualified(name), signature, params.data(), params.size());
    using Sig = detail::callable_sig<std::remove_cvref_t<F>>;
    Base::def(name, method_body<Sig>(std::move(f), params), sig_doc(name, signature, doc).c_str(), args...);
    return *this;
  }

  template <class F, class... Args>
  Class& static_method(const char* name, const char* signature, F f, std::string_view doc, const Args&... args) {
    const auto params = detail::param_infos(args...);
    detail::check_signature(qualified(name), signature, params.data(), params.size());
    Base::def_static(name, detail::free_function(std::move(f), args...), sig_doc(name, signature, doc).c_str(),
                     args...);
    return *this;
  }

  // Read-only attribute; `get` takes `const T&` (or is a member pointer).
  template <class G>
  Class& property(const char* name, G get) {
    Base::def_property_readonly(name, getter(std::move(get)));
    return *this;
  }

  // Read-only attribute whose getter works on the receiver (reads ahead,
  // fills a cache): `get` takes `T&`, with the receiver rules of a method.
  template <class G>
  Class& working_property(const char* name, G get) {
    Base::def_property_readonly(name, [get = std::move(get)](T& self) {
      auto guard = enter_receiver(self);
      return std::invoke(get, self);
    });
    return *this;
  }

  // Read-write attribute of a plain record: the setter converts the value
  // as an argument of the field's type.
  template <class V>
  Class& field(const char* name, V T::*member) {
    Base::def_property(
        name, [member](const T& self) -> V { return self.*member; },
        [member, name](T& self, py::handle value) { self.*member = from_python<V>(value, name); });
    return *this;
  }

  // Read-only attribute of a plain record.
  template <class V>
  Class& readonly(const char* name, V T::*member) {
    Base::def_property_readonly(name, [member](const T& self) -> V { return self.*member; });
    return *this;
  }

 private:
  std::string qualified(const char* name) const { return std::string(name_) + "." + name; }

  // Replaces (never overloads) the class's __reduce__.
  template <class F>
  void set_reduce(F f) {
    py::detail::add_class_method(*this, "__reduce__", py::cpp_function(f, py::name("__reduce__"), py::is_method(*this)));
  }

  template <class Sig, class F, std::size_t N>
  static auto method_body(F f, std::array<detail::ParamInfo, N> params) {
    if constexpr (std::is_member_function_pointer_v<F>) {
      return prepend_self<T&, typename Sig::ret>(std::move(f), typename Sig::args{}, params);
    } else {
      return detail::adapt_method<T, F, typename Sig::ret>(std::move(f), typename Sig::args{}, params);
    }
  }
  template <class Self, class R, class F, class... A, std::size_t N>
  static auto prepend_self(F f, detail::types<A...>, std::array<detail::ParamInfo, N> params) {
    return detail::adapt_method<T, F, R>(std::move(f), detail::types<Self, A...>{}, params);
  }

  template <class G>
  static auto getter(G get) {
    return [get = std::move(get)](T& self) {
      if constexpr (std::is_base_of_v<Exclusive, T>) {
        auto guard = enter_receiver(self);
        return std::invoke(get, std::as_const(self));
      } else {
        return std::invoke(get, std::as_const(self));
      }
    };
  }

  const char* name_;
  std::string signature_;
};

}  // namespace kestrune::python

namespace pybind11::detail {

// Accepts any object: the builder converts (and names) it.
template <>
struct type_caster<kestrune::python::detail::Deferred> {
  PYBIND11_TYPE_CASTER(kestrune::python::detail::Deferred, const_name("object"));
  bool load(handle src, bool) {
    value.obj = src;
    return true;
  }
  static handle cast(const kestrune::python::detail::Deferred& d, return_value_policy, handle) {
    return d.obj.inc_ref();
  }
};

}  // namespace pybind11::detail
