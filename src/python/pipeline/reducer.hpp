// Python reducers: the seven reducer classes (ReduceSum ... ReduceXor) over
// the core arithmetic, and PyReduceFn, which lets any Python callable join
// the branches of a fork-join node.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <span>

#include "pipeline/fork_join/reduce.hpp"
#include "python/guards.hpp"
#include "python/thread_state.hpp"

namespace kestrune::python {

namespace py = pybind11;

// The fork-join reducer over a Python callable `reduce(items) -> NodeBuffer`,
// called on the fork-join node's stage thread with the interpreter lock
// taken for the call. The callable gets a new list of new NodeBuffer
// objects holding deep copies of the items (made before the lock is
// taken); its answer must be a NodeBuffer, not moved, of the branches'
// output kind, and is taken out of the object it came in.
class PyReduceFn {
 public:
  // Caller holds the lock.
  PyReduceFn(py::object callable, NodeKind output_kind);
  CodecResult<NodeBuffer> reduce(std::span<const NodeBuffer> items);

 private:
  std::unique_ptr<KeptThreadState> thread_state_;  // first: the reference below goes before it
  PyRef callable_;
  NodeKind output_kind_;
};
static_assert(Reduce<PyReduceFn>);

}  // namespace kestrune::python
