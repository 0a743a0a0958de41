/*
 * Implements the Python pipeline classes. PyCallbackNode turns node calls into Python method calls
 * made under the interpreter lock, and reads a None from pull() as "again" or "eof".
 * PyCallbackSink forwards push and finalize to Python through sink_call. AsyncDynPipelinePy sends
 * every call through live(), which raises once the pipeline is closed. Its blocking get() and
 * reset() wait through run_interruptibly with release_, so a close on another thread or
 * interpreter exit ends the wait. bind_pipeline installs the exit hooks before it registers the
 * classes and factories.
 */
#include "python/pipeline/pipeline.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/node/tap_node.hpp"
#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/pipeline/buffer.hpp"

namespace kestrune::python {

namespace {

// Drops a call's result; raises its exception.
void steal_result(PyObject* r) {
  // A null result means the call raised; error_already_set captures the pending exception.
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

template <class F>
RunnerStatus sink_call(F&& f) {
  // with_gil yields nothing when the lock cannot be taken, which is reported below as interpreter
  // shutdown. Exceptions are turned into RunnerErrors while the lock is still held.
  auto r = with_gil([&]() -> RunnerStatus {
    try {
      f();
      return {};
    } catch (py::error_already_set& e) {
      return std::unexpected(pyerr_to_runner_err(e));
    } catch (const std::exception& e) {
      return std::unexpected(RunnerError::from_codec(CodecError::other(e.what())));
    }
  });
  if (!r) return std::unexpected(RunnerError::from_codec(CodecError::other(kInterpreterShuttingDown)));
  return *r;
}

// PyUnicode_InternFromString returns a new reference, so it is stolen rather than borrowed. The
// names are built once per node instead of once per call.
py::object interned(const char* text) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text)); }

// A method call's outcome as a status: the return value is dropped, an
// exception becomes the error.
CodecStatus call_status(PyObject* result) {
  // A null result means a Python exception is pending, and it is converted into the codec error.
  if (!result) return std::unexpected(take_raised_codec_err());
  Py_DECREF(result);
  return {};
}

}  // namespace

PyCallbackNode::PyCallbackNode(std::string name, py::object obj, NodeKind input_kind, NodeKind output_kind)
    : name_(std::move(name)), obj_(std::move(obj)), push_name_(interned("push")), pull_name_(interned("pull")),
      flush_name_(interned("flush")), reset_name_(interned("reset")), input_kind_(input_kind),
      output_kind_(output_kind) {}

void PyCallbackNode::end_step() {
  // The lock is released only if begin_step actually acquired it. When that acquire fails, locked_
  // is false and each call in the step tries to take the lock for itself.
  if (locked_) thread_state_.release();
  locked_ = false;
}

CodecStatus PyCallbackNode::push(std::optional<NodeBuffer> buf) {
  // A buffer of the wrong kind is rejected before the lock is taken, and it is dropped.
  if (buf && buf->kind() != input_kind_)
    return std::unexpected(CodecError::invalid_data("Python node input kind mismatch"));
  return locked([&]() -> CodecStatus {
    PyObject* obj = obj_.get().ptr();
    if (buf) {
      // The buffer moves into a new Python NodeBuffer, so the Python object may keep it.
      py::object arg = make_node_buffer_object(std::move(*buf));
      return call_status(PyObject_CallMethodOneArg(obj, push_name_.get().ptr(), arg.ptr()));
    }
    // flushed_ is set before flush() runs, so pull() reports eof after end of input even if
    // flush() raises.
    flushed_ = true;
    PyObject* r = PyObject_CallMethodNoArgs(obj, flush_name_.get().ptr());
    // Only a missing method (AttributeError) falls back to push(None). A success or any other
    // exception is returned as is.
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return call_status(r);
    PyErr_Clear();  // no flush(): end of input is push(None)
    return call_status(PyObject_CallMethodOneArg(obj, push_name_.get().ptr(), Py_None));
  });
}

CodecResult<NodeBuffer> PyCallbackNode::pull() {
  return locked([&]() -> CodecResult<NodeBuffer> {
    PyObject* raw = PyObject_CallMethodNoArgs(obj_.get().ptr(), pull_name_.get().ptr());
    if (!raw) return std::unexpected(take_raised_codec_err());
    py::object r = py::reinterpret_steal<py::object>(raw);
    // A None from pull() means "again" until end of input was pushed, and "eof" after it. For
    // example, push(None) followed by a None from pull() gives eof.
    if (r.is_none()) return std::unexpected(flushed_ ? CodecError::eof() : CodecError::again());
    if (!py::isinstance<NodeBufferPy>(r))
      return std::unexpected(CodecError::invalid_data("Python node.pull() 必须返回 NodeBuffer 或 None"));
    auto& holder = r.cast<NodeBufferPy&>();
    if (!holder.inner)
      return std::unexpected(
          CodecError::invalid_state("Python node.pull() 返回的 NodeBuffer 已被移动（不可再次使用）"));
    // The buffer leaves the Python object before its kind is checked, so on a mismatch the object
    // is left empty and the buffer is dropped.
    NodeBuffer out = take_content(holder, &NodeBufferPy::inner);
    if (out.kind() != output_kind_)
      return std::unexpected(CodecError::invalid_data("Python node output kind mismatch"));
    return out;
  });
}

CodecStatus PyCallbackNode::reset() {
  // Cleared before the Python call, so a failing reset() still restarts the eof tracking.
  flushed_ = false;
  return locked([&]() -> CodecStatus {
    PyObject* r = PyObject_CallMethodNoArgs(obj_.get().ptr(), reset_name_.get().ptr());
    if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();  // reset() is optional
      return {};
    }
    return call_status(r);
  });
}

RunnerStatus PyCallbackSink::push(NodeBuffer buf) {
  return sink_call([&] {
    py::object arg = make_node_buffer_object(std::move(buf));
    // The Python call's return value is dropped, and an exception it raises becomes the sink's
    // error through sink_call.
    steal_result(call_method_or_park(obj_.get().ptr(), "push", arg.ptr()));
  });
}

RunnerStatus PyCallbackSink::finalize() {
  return sink_call([&] { steal_result(call_method_or_park(obj_.get().ptr(), "finalize")); });
}

namespace {
constexpr const char* kPipelineClosed = "AsyncDynPipeline is closed";
constexpr const char* kPipelineClosedAtExit = "AsyncDynPipeline is closed (the interpreter is exiting)";
}  // namespace

AsyncDynPipeline& AsyncDynPipelinePy::live() {
  // After close_from_python the reason is "closed". Without a recorded reason, the pipeline can
  // only have been closed on the exit path.
  if (!pipeline_) throw std::runtime_error(release_.reason() ? release_.reason() : kPipelineClosedAtExit);
  return *pipeline_;
}

void AsyncDynPipelinePy::push(py::object buf) {
  // push(None) means end of input, the same as flush(), and no buffer object is touched.
  if (buf.is_none()) return unwrap(live().flush());
  // live() runs before take_content, so pushing into a closed pipeline leaves the caller's
  // NodeBuffer intact.
  AsyncDynPipeline& p = live();
  NodeBuffer b = take_content(expect_instance<NodeBufferPy>(buf, "buf"), &NodeBufferPy::inner);
  // The kind is checked after the take, so on a mismatch the Python object is already empty.
  if (b.kind() != input_kind_) throw py::value_error("NodeBuffer kind 与 pipeline input_kind 不匹配");
  unwrap(p.push_frame(std::move(b)));
}

void AsyncDynPipelinePy::flush() { unwrap(live().flush()); }

py::object AsyncDynPipelinePy::try_get() {
  auto r = live().try_get_frame();
  if (r) return make_node_buffer_object(std::move(*r));
  // try_get returns None both for "not yet" and for end of stream, and raises only on other
  // errors.
  if (r.error().is_again() || r.error().is_eof()) return py::none();
  // The mapped Python exception is raised here, so control never reaches the function's end.
  map_codec_err(r.error());
}

py::object AsyncDynPipelinePy::get() {
  AsyncDynPipeline& p = live();
  // An item already there needs no wait. An Again error item (a reset
  // that failed with BlockingIOError) is an error to raise, not "empty".
  std::optional<PipelineOutput> ready = p.try_take_item();
  // Only a real wait goes through run_interruptibly, which lets close(), interpreter exit or
  // signals end a get() blocked on another thread.
  PipelineOutput r = ready ? std::move(*ready) : run_interruptibly(*runtime_, p.get_frame(), &release_);
  if (r) return make_node_buffer_object(std::move(*r));
  // Unlike try_get, an Again error here is raised, because it comes from a stored error item.
  if (r.error().is_eof()) return py::none();
  map_codec_err(r.error());
}

void AsyncDynPipelinePy::reset(bool force) {
  // reset can wait for stages to reach a boundary, so it also waits interruptibly.
  unwrap(run_interruptibly(*runtime_, live().reset(force), &release_));
}

void AsyncDynPipelinePy::release_waiters() { release_.release(kPipelineClosedAtExit); }

void AsyncDynPipelinePy::close_from_python() {
  // Waiters are released first, so the loop below does not spin waiting for a get() that would
  // never return.
  release_.release(kPipelineClosed);
  // A released get() or reset() leaves within one signal-check slice; the
  // busy flag changes only with the lock held, so it is read with it held.
  while (busy.busy()) {
    // The sleep runs with the interpreter lock released, so the released thread can take the lock
    // to finish its call. check_signals keeps Ctrl-C working during the wait.
    without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    check_signals();
  }
  close();
}

void AsyncDynPipelinePy::close_at_exit() {
  // At exit nothing waits, because close_at_exit runs after release_waiters and a still-running
  // call is left alone.
  if (busy.busy()) return;  // a call is running on another thread; leave it be
  close();
}

void AsyncDynPipelinePy::close() { close_parts_then_runtime(pipeline_, runtime_); }

std::vector<BoxedDynNode> take_node_list(py::handle nodes_arg) {
  const std::vector<DynNodePy*> objs = instances_of<DynNodePy>(nodes_arg, "nodes");
  if (objs.empty()) throw py::value_error("nodes 不能为空");
  std::vector<BoxedDynNode> nodes;
  for (DynNodePy* o : objs) nodes.push_back(take_content(*o, &DynNodePy::node));  // taken nodes are released on failure
  return nodes;
}

std::unique_ptr<rt::Runtime> new_runtime() {
  auto runtime = rt::Runtime::create();
  // The runtime's error is a string that is appended to the message.
  if (!runtime) throw std::runtime_error("failed to initialise the async runtime: " + runtime.error());
  return std::move(*runtime);
}

namespace {

NodeKind kind_or_raise(const std::string& text, const char* message) {
  auto k = parse_node_kind(text);
  if (!k) throw py::value_error(message);
  return *k;
}

std::unique_ptr<AsyncDynPipelinePy> make_pipeline(py::handle nodes_arg) {
  std::vector<BoxedDynNode> nodes = take_node_list(nodes_arg);
  std::unique_ptr<rt::Runtime> runtime = new_runtime();
  // The runtime is entered only while the pipeline is created, so the pipeline's stages belong to
  // this runtime. The context ends when the lambda returns.
  auto pipeline = [&] {
    auto ctx = runtime->enter();
    return AsyncDynPipeline::create(std::move(nodes));
  }();
  // map_codec_err raises here. The nodes were already moved into create, so their Python objects
  // stay empty.
  if (!pipeline) map_codec_err(pipeline.error());
  const NodeKind in = pipeline->input_kind(), out = pipeline->output_kind();
  // The pipeline's end kinds are read from the built pipeline, so push can check input and the
  // properties can report them.
  return std::make_unique<AsyncDynPipelinePy>(std::move(runtime), std::move(*pipeline), in, out);
}

}  // namespace

// The empty base class Python nodes may derive from.
struct NodeBase {};

void bind_pipeline(py::module_& m) {
  // The exit hooks are installed before any pipeline can be created, so each pipeline can register
  // for interpreter exit.
  install_exit_hooks();

  Class<NodeBase>(m, "Node", "()", "python 侧的 Node 基类").init([] { return NodeBase{}; });

  Class<AsyncDynPipelinePy>(m, "AsyncDynPipeline", "(nodes)", "Python 侧 AsyncDynPipeline（动态节点列表）。")
      .init(&make_pipeline, py::arg("nodes"))
      .property("input_kind", [](const AsyncDynPipelinePy& p) { return node_kind_name(p.input_kind()); })
      .property("output_kind", [](const AsyncDynPipelinePy& p) { return node_kind_name(p.output_kind()); })
      .method("push", "($self, buf=None)", &AsyncDynPipelinePy::push, "推入一帧输入。", py::arg("buf") = py::none())
      .method("flush", "($self)", &AsyncDynPipelinePy::flush, "")
      .method("try_get", "($self)", &AsyncDynPipelinePy::try_get, "")
      .method("get", "($self)", &AsyncDynPipelinePy::get, "阻塞等待一个输出（直到拿到一帧或 EOF）。")
      .method("reset", "($self, force=False)", &AsyncDynPipelinePy::reset,
              "reset：从起点向终点 reset，直到完成。\n\n"
              "- force=false：不强制打断正在处理的 flow（等它处理到边界后再 reset）\n"
              "- force=true：强制 reset（丢弃内部缓存/残留）",
              py::arg("force") = false)
      .method("__enter__", "($self)",
              [](AsyncDynPipelinePy& self) { return py::cast(&self, py::return_value_policy::reference); }, "")
      // These two take no exclusive access: they end a pipeline that another
      // thread's get() or reset() is waiting on.
      .def("close", &AsyncDynPipelinePy::close_from_python,
           sig_doc("close", "($self)", "关闭 pipeline（任意线程）：另一线程中等待的 get()/reset() 以 RuntimeError 结束。").c_str())
      .def(
          "__exit__", [](AsyncDynPipelinePy& self, py::handle, py::handle, py::handle) { self.close_from_python(); },
          sig_doc("__exit__", "($self, exc_type, exc_value, traceback)", "关闭 pipeline；不吞掉 with 块中的异常。").c_str(),
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));

  def_function(
      m, "make_identity_node", "(kind)",
      [](const std::string& kind) {
        // An unknown kind string raises ValueError before any node is made.
        return make_dyn_node_object(std::make_unique<IdentityNode>(kind_or_raise(kind, "kind 仅支持: pcm/packet")));
      },
      "", py::arg("kind"));

  def_function(
      m, "make_python_node", "(obj, input_kind, output_kind, name=...)",
      [](py::object obj, const std::string& input_kind, const std::string& output_kind, const std::string& name) {
        NodeKind in = kind_or_raise(input_kind, "input_kind 仅支持: pcm/packet");
        NodeKind out = kind_or_raise(output_kind, "output_kind 仅支持: pcm/packet");
        // Both kinds are parsed before obj is wrapped. The interned method names are built here
        // while the caller holds the lock, as the constructor requires.
        return make_dyn_node_object(std::make_unique<PyCallbackNode>(name, std::move(obj), in, out));
      },
      "创建一个 Python 自定义节点（DynNode），可用于 `AsyncDynPipeline`/`AsyncDynRunner` 的 nodes 列表。",
      py::arg("obj"), py::arg("input_kind"), py::arg("output_kind"), py::arg("name") = "py-node");

  def_function(
      m, "make_tap_node", "(sink, kind=\"pcm\")",
      [](py::object sink, const std::string& kind) {
        NodeKind k = kind_or_raise(kind, "kind 仅支持: pcm/packet");
        // The tap forwards its input downstream and gives a copy to the Python sink, with one kind
        // used for both its input and output.
        return make_dyn_node_object(std::make_unique<TapNode<PyCallbackSink>>(PyCallbackSink(std::move(sink)), k));
      },
      "创建一个 Tap 节点（tee）：把输入 **透传给下游** 的同时，**复制一份** 交给一个 Python sink 处理。\n\n"
      "- `sink`：需要实现 `push(buf: NodeBuffer)` + `finalize()` 的对象（与 Runner 的 sink 约定一致）\n"
      "- `kind`：tap 的输入/输出 kind（必须与相邻节点匹配），仅支持 \"pcm\"/\"packet\"",
      py::arg("sink"), py::arg("kind") = "pcm");
}

}  // namespace kestrune::python
