/*
 * Lets a Python callable act as a fork-join reducer, and exposes the built-in C++ reducers as
 * Python classes. PyReduceFn clones the branch outputs, takes the interpreter lock, calls the
 * callable with a list of new NodeBuffer objects and checks that it returns a NodeBuffer of the
 * expected kind. Each bound reducer class is callable: it takes the buffers out of their Python
 * objects and reduces them with the lock released. The weighted classes can be pickled with their
 * weights and the plain ones with no arguments.
 */
#include "python/pipeline/reducer.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <utility>
#include <vector>

#include "python/binding.hpp"
#include "python/module.hpp"
#include "python/base/errors.hpp"
#include "python/pipeline/buffer.hpp"
#include "python/pipeline/pipeline.hpp"

namespace kestrune::python {

PyReduceFn::PyReduceFn(py::object callable, NodeKind output_kind)
    : thread_state_(std::make_unique<KeptThreadState>()), callable_(std::move(callable)), output_kind_(output_kind) {}

CodecResult<NodeBuffer> PyReduceFn::reduce(std::span<const NodeBuffer> items) {
  // The items stay the fork-join node's: the callable may keep what it gets.
  std::vector<NodeBuffer> copies;
  copies.reserve(items.size());
  for (const NodeBuffer& item : items) copies.push_back(item.clone());
  // held is false, so the lock is always taken here, and the callable is not called once the
  // interpreter is finalizing.
  return call_python_locked(*thread_state_, false, [&]() -> CodecResult<NodeBuffer> {
    py::list list(copies.size());
    // Each clone moves into its own Python object, so the callable owns what it receives.
    for (std::size_t i = 0; i < copies.size(); ++i) list[i] = make_node_buffer_object(std::move(copies[i]));
    PyObject* raw = PyObject_CallOneArg(callable_.get().ptr(), list.ptr());
    if (!raw) return std::unexpected(take_raised_codec_err());
    const py::object r = py::reinterpret_steal<py::object>(raw);
    // Unlike a node's pull(), where None means "not yet", a reducer must always produce a buffer.
    if (r.is_none())
      return std::unexpected(CodecError::invalid_data("Python reduce() 必须返回 NodeBuffer（不可为 None）"));
    if (!py::isinstance<NodeBufferPy>(r))
      return std::unexpected(CodecError::invalid_data("Python reduce() 必须返回 NodeBuffer"));
    auto& holder = r.cast<NodeBufferPy&>();
    if (!holder.inner)
      return std::unexpected(CodecError::invalid_state("Python reduce() 返回的 NodeBuffer 已被移动（不可再次使用）"));
    // The kind is checked before the take, so on a mismatch the returned object keeps its buffer.
    if (holder.inner.get().kind() != output_kind_)
      return std::unexpected(
          CodecError::invalid_data("Python reduce() 返回的 NodeBuffer kind 与分支 output_kind 不匹配"));
    return take_content(holder, &NodeBufferPy::inner);
  });
}

namespace {

// A reducer class: the core reducer, never changed after construction, so
// one instance may serve several fork-join nodes at once.
template <class R>
struct ReducerPy : Shared {
  R reducer;
};

// reducer(items): every buffer is taken out of its object first (the
// objects stay moved whatever follows), then joined without the lock.
template <class R>
py::object call_reducer(ReducerPy<R>& self, py::handle items_arg) {
  // Every element is type-checked before any buffer is taken, so a bad element empties nothing.
  const std::vector<NodeBufferPy*> objs = instances_of<NodeBufferPy>(items_arg, "items");
  std::vector<NodeBuffer> items;
  items.reserve(objs.size());
  for (NodeBufferPy* o : objs) items.push_back(take_content(*o, &NodeBufferPy::inner));
  // The reduction runs without the lock, because the items are plain C++ buffers by now.
  CodecResult<NodeBuffer> joined = without_gil([&] {
    CodecResult<NodeBuffer> r = self.reducer.reduce(std::span<const NodeBuffer>(items));
    items.clear();  // the inputs' memory goes back without the lock too
    return r;
  });
  // unwrap raises the mapped error after the lock is held again.
  return make_node_buffer_object(unwrap(std::move(joined)));
}

template <class R>
Class<ReducerPy<R>> bind_reducer(py::module_& m, const char* name, const char* signature) {
  Class<ReducerPy<R>> cls(m, name, signature);
  cls.method("__call__", "($self, items)", &call_reducer<R>, "", py::arg("items"));
  return cls;
}

template <class R>
void bind_weighted(py::module_& m, const char* name) {
  // weight() is pickled as the single constructor argument, so the reducer is rebuilt with the
  // same weights, or None.
  bind_reducer<R>(m, name, "(weight=None)")
      .init([](std::optional<std::vector<double>> weight) { return ReducerPy<R>{{}, R(std::move(weight))}; },
            py::arg("weight") = py::none())
      .picklable([](const ReducerPy<R>& self) { return py::make_tuple(self.reducer.weight()); });
}

template <class R>
void bind_plain(py::module_& m, const char* name) {
  // An empty tuple makes unpickling call the no-argument constructor.
  bind_reducer<R>(m, name, "()").init([] { return ReducerPy<R>{}; }).picklable([](const ReducerPy<R>&) {
    return py::tuple();
  });
}

}  // namespace

void bind_reducers(py::module_& m) {
  bind_weighted<ReduceSum>(m, "ReduceSum");
  bind_weighted<ReduceProduct>(m, "ReduceProduct");
  bind_plain<ReduceMean>(m, "ReduceMean");
  bind_plain<ReduceMax>(m, "ReduceMax");
  bind_plain<ReduceMin>(m, "ReduceMin");
  bind_plain<ReduceConcat>(m, "ReduceConcat");
  bind_plain<ReduceXor>(m, "ReduceXor");
}

}  // namespace kestrune::python
