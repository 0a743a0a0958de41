// Python pipeline classes: Node, AsyncDynPipeline, the node factories
// make_identity_node / make_python_node / make_tap_node, and the adapters
// that let Python objects act as a node (PyCallbackNode) or as a sink
// (PyCallbackSink). Both adapters run on library threads and take the
// interpreter lock for each call.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/async_dyn_pipeline.hpp"
#include "stream/sink/audio_sink.hpp"
#include "python/base/errors.hpp"
#include "python/guards.hpp"
#include "python/thread_state.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::python {

namespace py = pybind11;

inline constexpr const char* kInterpreterShuttingDown = "the Python interpreter is shutting down";

// Runs `call` (which returns a CodecResult/CodecStatus) holding the
// interpreter lock on a library thread: the lock is taken through `state`
// for the call unless `held` says the caller holds it already. C++
// exceptions of the binding layer become codec errors; once the
// interpreter is finalizing, `call` is not made.
template <class F>
auto call_python_locked(KeptThreadState& state, bool held, F&& call) -> decltype(call()) {
  using R = decltype(call());
  auto guarded = [&]() -> R {
    try {
      return call();
    } catch (py::error_already_set& e) {
      return std::unexpected(pyerr_to_codec_err(e));
    } catch (const std::exception& e) {
      return std::unexpected(CodecError::other(e.what()));
    }
  };
  if (held) return guarded();
  if (!state.acquire()) return std::unexpected(CodecError::other(kInterpreterShuttingDown));
  struct Release {
    KeptThreadState& state;
    ~Release() { state.release(); }
  } release{state};
  return guarded();
}

// Any Python object with push(buf) and pull(), and optionally flush() and
// reset(), as a pipeline node. A stage step holds the interpreter lock for
// all the calls it makes (a call outside a step takes it for itself); the
// methods are called through the C API, so the answers "nothing yet"
// (BlockingIOError) and "the end" (EOFError) cost no C++ exception.
class PyCallbackNode final : public DynNode {
 public:
  // Caller holds the lock.
  PyCallbackNode(std::string name, py::object obj, NodeKind input_kind, NodeKind output_kind);
  const char* name() const override { return name_.c_str(); }
  NodeKind input_kind() const override { return input_kind_; }
  NodeKind output_kind() const override { return output_kind_; }
  CodecStatus push(std::optional<NodeBuffer> buf) override;
  CodecResult<NodeBuffer> pull() override;
  CodecStatus reset() override;
  void begin_step() override { locked_ = thread_state_.acquire(); }
  void end_step() override;

 private:
  template <class F>
  auto locked(F&& call) -> decltype(call()) {
    return call_python_locked(thread_state_, locked_, std::forward<F>(call));
  }

  KeptThreadState thread_state_;  // first member: the references below go before it
  std::string name_;
  PyRef obj_;
  PyRef push_name_, pull_name_, flush_name_, reset_name_;  // interned method names
  NodeKind input_kind_;
  NodeKind output_kind_;
  bool flushed_ = false;
  bool locked_ = false;  // a step holds the lock
};

// Any Python object with push(buf) and finalize() as a sink ("py-callback-sink").
// The methods are looked up only when called.
class PyCallbackSink final : public AudioSink<NodeBuffer> {
 public:
  explicit PyCallbackSink(py::object obj) : obj_(std::move(obj)) {}
  const char* name() const override { return "py-callback-sink"; }
  RunnerStatus push(NodeBuffer buf) override;
  RunnerStatus finalize() override;

 private:
  PyRef obj_;
};

// The Python AsyncDynPipeline: its own runtime plus the staged pipeline.
// Closing it (close(), the end of a `with` block), destruction or
// interpreter exit closes the input first, then waits for the stage
// threads with the interpreter lock released.
class AsyncDynPipelinePy final : public Exclusive, public ExitHook {
 public:
  AsyncDynPipelinePy(std::unique_ptr<rt::Runtime> runtime, AsyncDynPipeline pipeline, NodeKind in, NodeKind out)
      : runtime_(std::move(runtime)), pipeline_(std::move(pipeline)), input_kind_(in), output_kind_(out) {}
  ~AsyncDynPipelinePy() override {
    unregister_exit_hook();
    close();
  }

  void push(py::object buf);
  void flush();
  py::object try_get();
  py::object get();
  void reset(bool force);
  NodeKind input_kind() const { return input_kind_; }
  NodeKind output_kind() const { return output_kind_; }

  // From any thread: a call waiting in get() or reset() on another thread
  // is released with RuntimeError "AsyncDynPipeline is closed"; once it has
  // left, the pipeline closes. Later calls raise the same error; closing
  // again does nothing.
  void close_from_python();

  void close_at_exit() override;
  // A thread waiting in get() or reset() gets RuntimeError "AsyncDynPipeline
  // is closed (the interpreter is exiting)".
  void release_waiters() override;

 private:
  AsyncDynPipeline& live();
  void close();

  WaitRelease release_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<AsyncDynPipeline> pipeline_;
  NodeKind input_kind_;
  NodeKind output_kind_;
};

// The nodes of a `nodes` argument, taken out of their objects in order;
// ValueError "nodes 不能为空" when there are none (nodes taken before a
// failing one are released).
std::vector<BoxedDynNode> take_node_list(py::handle nodes_arg);

// A new current-thread runtime; RuntimeError naming why it cannot be made.
std::unique_ptr<rt::Runtime> new_runtime();

void bind_pipeline(py::module_& m);

}  // namespace kestrune::python
