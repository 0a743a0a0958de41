#include "python/stream/sink.hpp"

#include <pybind11/stl.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/node/processor_node.hpp"
#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/pipeline/buffer.hpp"
#include "python/io/file.hpp"
#include "python/codec/processor.hpp"

namespace kestrune::python {

namespace {

constexpr const char* kPipelineSinkTaken = "AsyncPipelineAudioSink is already taken";
constexpr const char* kParallelSinkTaken = "AsyncParallelAudioSink is already taken";
constexpr const char* kSinksEmpty = "sinks 不能为空";
constexpr const char* kNotDirectlyDoc = "为了类型兼容（AudioSink），这里提供同名方法，但不支持直接调用。";
constexpr const char* kRuntimeInitFailed = "failed to initialise the async runtime: ";
// Frames waiting for a writer sink's thread: enough to keep it busy, and
// its feeder is woken once per half queue (8 frames).
constexpr std::size_t kWriterSinkCapacity = 16;

// --- the background thread ------------------------------------------------------

// The last error of a background thread, shared with its handle. A new
// error replaces the old one. An error may hold a Python exception, whose
// release takes the interpreter lock: it never happens under `mu_`, which
// the handle takes with the interpreter lock held.
class SinkErrorSlot {
 public:
  void put(Error e) {
    std::optional<Error> old(std::move(e));
    std::lock_guard lock(mu_);
    std::swap(error_, old);
  }
  std::optional<Error> get() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> error_;
};

// A handle's commands have the shape of the sink stages' messages: a
// buffer to push, or Flush (finalize).
using SinkCommand = PipelineMsg;

// Builds the sink, then runs the commands until Flush, an error, or the
// handle's end of the queue going away (the sink is then dropped without
// finalize, which still completes a pipeline sink's file). The sink goes
// before the command queue closes, and an error is in the slot before
// either: a handle that finds the queue closed finds the error too.
rt::Task<void> serve_commands(rt::Receiver<SinkCommand> commands, std::shared_ptr<SinkErrorSlot> slot,
                              SinkSpec plan) {
  RunnerResult<AnyNodeBufferAsyncSink> sink = build_sink(std::move(plan));
  if (!sink) {
    slot->put(std::move(sink.error()));
    co_return;
  }
  for (;;) {
    std::optional<SinkCommand> cmd = co_await commands.recv_async();
    if (!cmd) co_return;
    auto* data = std::get_if<PipelineMsg::Data>(&cmd->value);
    RunnerStatus r;
    if (data) {
      r = co_await sink->push(std::move(data->value));
    } else {
      r = co_await sink->finalize();
    }
    if (!r) slot->put(std::move(r.error()));
    if (!r || !data) co_return;
  }
}

// The body of a background thread: its own current-thread runtime, driven
// by this thread until the commands end; then the runtime goes, waiting for
// the sink's stage threads.
void run_sink_thread(rt::Receiver<SinkCommand> commands, std::shared_ptr<SinkErrorSlot> slot, SinkSpec plan) {
  auto runtime = rt::Runtime::create();
  if (!runtime) return slot->put(CodecError::other(kRuntimeInitFailed + runtime.error()));
  (*runtime)->block_on(serve_commands(std::move(commands), std::move(slot), std::move(plan)));
}

// --- handles ----------------------------------------------------------------------

// What both handle classes share; `name_` is the Python class name their
// messages start with.
class SinkHandle : public ThreadBound, public ExitHook {
 public:
  SinkHandle(const char* name, SinkSpec plan, std::size_t capacity) : name_(name) {
    auto [tx, rx] = rt::bounded_channel<SinkCommand>(capacity);  // a capacity of 0 behaves like 1
    auto [job, done] = rt::Runtime::joinable_job(
        [rx = std::move(rx), slot = slot_, plan = std::move(plan)]() mutable {
          run_sink_thread(std::move(rx), std::move(slot), std::move(plan));
        });
    try {
      thread_.emplace(std::move(job));
    } catch (const std::system_error&) {
      throw std::runtime_error("failed to spawn thread");
    }
    done_.emplace(std::move(done));
    tx_.emplace(std::move(tx));
  }
  ~SinkHandle() override {
    unregister_exit_hook();
    close_releasing_gil([this] { shut_down(); });
  }

  void push(NodeBufferPy& buf) {
    raise_if_failed();
    NodeBuffer b = take_content(buf, &NodeBufferPy::inner);
    if (!tx_) throw std::runtime_error(std::string(name_) + " is closed");
    SinkCommand cmd = SinkCommand::data(std::move(b));
    bool sent;
    try {
      sent = send(cmd);
    } catch (...) {
      // Interrupted while the queue was full: nothing was accepted, so the
      // buffer goes back into its object for another try.
      buf.inner.put(std::move(std::get<PipelineMsg::Data>(cmd.value).value));
      throw;
    }
    if (!sent) {
      raise_if_failed();  // the thread ended on an error: that is the cause
      throw std::runtime_error(std::string(name_) + " channel closed");
    }
  }

  void finalize() {
    if (!tx_ && !thread_) return;
    raise_if_failed();
    if (tx_) {
      SinkCommand finish = SinkCommand::flush();
      (void)send(finish);  // a thread that has ended needs no Flush
      tx_.reset();
    }
    if (thread_) {
      wait_interruptibly([&](std::chrono::milliseconds slice) -> std::optional<bool> {
        if (!done_->wait_for(slice)) return std::nullopt;
        thread_->join();
        return true;
      });
      thread_.reset();
      const bool panicked = !done_->wait().has_value();
      if (panicked) throw std::runtime_error(std::string(name_) + " worker panicked");
    }
    raise_if_failed();
  }

  void close_at_exit() override {
    if (busy.busy()) return;  // a call is running on another thread; leave it be
    close_releasing_gil([this] { shut_down(); });
  }

 private:
  void raise_if_failed() {
    if (auto e = slot_->get()) raise_display_text(*e);
  }

  // Sends `cmd`, waiting for room with the lock released; false when the
  // thread has ended. When the wait is interrupted `cmd` is still the
  // caller's.
  bool send(SinkCommand& cmd) {
    auto r = tx_->try_send(std::move(cmd));
    if (r) return true;
    cmd = std::move(r.error().value);
    if (r.error().kind == rt::TrySendError<SinkCommand>::Kind::Closed) return false;
    return wait_interruptibly([&](std::chrono::milliseconds slice) -> std::optional<bool> {
      auto s = tx_->send_until(std::move(cmd), std::chrono::steady_clock::now() + slice);
      if (s) return true;
      cmd = std::move(s.error().value);
      if (s.error().kind == rt::TrySendError<SinkCommand>::Kind::Closed) return false;
      return std::nullopt;
    });
  }

  // Finalizes the sink and waits for the thread (lock not held): what
  // releasing a handle or leaving the interpreter does.
  void shut_down() {
    if (tx_) (void)tx_->send(SinkCommand::flush());
    tx_.reset();
    if (thread_) thread_->join();
    thread_.reset();
  }

  const char* name_;
  std::shared_ptr<SinkErrorSlot> slot_ = std::make_shared<SinkErrorSlot>();
  std::optional<rt::Sender<SinkCommand>> tx_;    // gone once finalized
  std::optional<std::thread> thread_;            // gone once joined
  std::optional<rt::JoinHandle<void>> done_;     // the thread's end (Panicked when it threw)
};

struct AsyncPipelineAudioSinkHandlePy final : SinkHandle {
  AsyncPipelineAudioSinkHandlePy(SinkSpec plan, std::size_t capacity)
      : SinkHandle("AsyncPipelineAudioSinkHandle", std::move(plan), capacity) {}
};

struct AsyncParallelAudioSinkHandlePy final : SinkHandle {
  AsyncParallelAudioSinkHandlePy(SinkSpec plan, std::size_t capacity)
      : SinkHandle("AsyncParallelAudioSinkHandle", std::move(plan), capacity) {}
};

// --- builders ---------------------------------------------------------------------

struct AsyncPipelineAudioSinkPy : ThreadBound {
  using Handle = AsyncPipelineAudioSinkHandlePy;
  Movable<AsyncPipelineAudioSinkParts> parts{kPipelineSinkTaken};
  std::size_t handle_capacity = 32;
  py::object handle;  // set by __enter__, cleared by stop()

  SinkSpec take_spec() { return SinkSpec{parts.take()}; }
};

struct AsyncParallelAudioSinkPy : ThreadBound {
  using Handle = AsyncParallelAudioSinkHandlePy;
  Movable<std::vector<py::object>> sinks{kParallelSinkTaken};
  std::size_t handle_capacity = 32;
  py::object handle;

  SinkSpec take_spec();
};

std::vector<SinkSpec> take_specs(const std::vector<py::object>& objs) {
  std::vector<SinkSpec> specs;
  specs.reserve(objs.size());
  for (const py::object& o : objs) specs.push_back(take_sink_spec(o));
  return specs;
}

SinkSpec AsyncParallelAudioSinkPy::take_spec() {
  std::vector<SinkSpec> specs = take_specs(sinks.take());
  if (specs.empty()) throw py::value_error(kSinksEmpty);
  return SinkSpec{std::move(specs)};
}

BoxedDynNode take_node(py::handle obj, const std::string& arg) {
  if (py::isinstance<DynNodePy>(obj)) return take_content(obj.cast<DynNodePy&>(), &DynNodePy::node);
  if (py::isinstance<ProcessorPy>(obj)) return std::make_unique<BoxedProcessorNode>(take_processor(obj, arg.c_str()));
  throw py::value_error("nodes 仅支持 DynNode 或 Processor（Encoder/Decoder 请使用 make_encoder_node/make_decoder_node）");
}

AsyncPipelineAudioSinkPy* new_pipeline_sink(AudioFileWriterPy& writer, py::handle nodes, std::size_t queue_capacity,
                                            std::size_t handle_capacity) {
  AsyncPipelineAudioSinkParts parts;
  parts.writer = std::make_unique<AudioFileWriter>(take_content(writer, &AudioFileWriterPy::writer));
  const py::sequence items = sequence_arg(nodes, "nodes", "a sequence of DynNode or Processor");
  for (std::size_t i = 0; i < items.size(); ++i)
    parts.nodes.push_back(take_node(items[i], "nodes[" + std::to_string(i) + "]"));
  parts.queue_capacity = queue_capacity;
  auto sink = std::make_unique<AsyncPipelineAudioSinkPy>();
  sink->parts.put(std::move(parts));
  sink->handle_capacity = handle_capacity;
  return sink.release();
}

AsyncParallelAudioSinkPy* new_parallel_sink(py::handle sinks, std::size_t handle_capacity) {
  std::vector<py::object> items;
  for (py::handle item : sequence_arg(sinks, "sinks", "a list of sinks"))
    items.push_back(py::reinterpret_borrow<py::object>(item));
  if (items.empty()) throw py::value_error(kSinksEmpty);
  auto sink = std::make_unique<AsyncParallelAudioSinkPy>();
  sink->sinks.put(std::move(items));
  sink->handle_capacity = handle_capacity;
  return sink.release();
}

// The start procedure: the builder's content goes to a new background
// thread; the new handle is returned.
template <class B>
py::object start(B& self, std::size_t handle_capacity) {
  auto handle = std::make_unique<typename B::Handle>(self.take_spec(), handle_capacity);
  return py::cast(handle.release(), py::return_value_policy::take_ownership);
}

template <class B>
void stop(B& self) {
  py::object handle = std::exchange(self.handle, py::object());
  if (handle) handle.attr("finalize")();
}

template <class B>
py::object enter_block(B& self) {
  if (!self.handle) self.handle = start(self, self.handle_capacity);
  return self.handle;
}

template <class B>
void leave_block(B& self, py::object, py::object, py::object) {
  stop(self);  // returning None: an exception raised inside the block goes on
}

template <class B>
void bind_builder(Class<B>& cls) {
  cls.method("start", "($self, handle_capacity=32)", &start<B>,
             "启动一个可直接调用 push/finalize 的 handle，由后台线程运行异步运行时来驱动。\n\n"
             "- handle_capacity：handle 输入队列的容量（至少为 1）。越大吞吐越高，但延迟与内存占用也越大；"
             "队列满时 push() 会阻塞（背压）。",
             py::arg("handle_capacity") = 32)
      .method("stop", "($self)", &stop<B>, "stop(): 关闭内部 handle（等价 finalize + join）。")
      .method("__enter__", "($self)", &enter_block<B>, "支持 `with`：进入时自动 start，返回 handle。")
      .method("__exit__", "($self, _exc_type=None, _exc=None, _tb=None)", &leave_block<B>,
              "支持 `with`：退出时自动 stop（不吞异常）。", py::arg("_exc_type") = py::none(),
              py::arg("_exc") = py::none(), py::arg("_tb") = py::none());
}

template <class H>
void bind_handle(py::module_& m, const char* name, const char* doc, const char* push_doc) {
  Class<H>(m, name, nullptr, doc)
      .method("push", "($self, buf)", &H::push, push_doc, py::arg("buf"))
      .method("finalize", "($self)", &H::finalize, "");
}

// The empty base class Python sinks may derive from.
struct AudioSinkBase {};

// A builder inside another one's list: taken with its own receiver rules
// (its thread, not busy).
template <class B>
SinkSpec take_builder_spec(B& builder) {
  auto guard = enter_receiver(builder);
  return builder.take_spec();
}

}  // namespace

SinkSpec take_sink_spec(py::handle obj) {
  if (py::isinstance<AsyncPipelineAudioSinkPy>(obj)) return take_builder_spec(obj.cast<AsyncPipelineAudioSinkPy&>());
  if (py::isinstance<AsyncParallelAudioSinkPy>(obj)) return take_builder_spec(obj.cast<AsyncParallelAudioSinkPy&>());
  if (std::optional<NativeWriter> w = take_native_writer(obj)) return SinkSpec{std::move(*w)};
  return SinkSpec{PyCallbackSink(py::reinterpret_borrow<py::object>(obj))};
}

RunnerResult<AnyNodeBufferAsyncSink> build_sink(SinkSpec plan) {
  using Any = AnyNodeBufferAsyncSink;
  if (auto* parts = std::get_if<AsyncPipelineAudioSinkParts>(&plan.value)) {
    auto sink = AsyncPipelineAudioSink::create(std::move(parts->nodes), std::move(parts->writer), parts->queue_capacity);
    if (!sink) return std::unexpected(std::move(sink.error()));
    return Any(std::move(*sink));
  }
  if (auto* list = std::get_if<std::vector<SinkSpec>>(&plan.value)) {
    std::vector<Any::Parallel::Child> children;
    children.reserve(list->size());
    for (SinkSpec& child : *list) {
      auto built = build_sink(std::move(child));
      if (!built) return std::unexpected(std::move(built.error()));
      children.push_back(std::make_unique<Any>(std::move(*built)));
    }
    return Any(Any::Parallel(std::move(children)));
  }
  if (auto* w = std::get_if<NativeWriter>(&plan.value)) {
    auto sink = AsyncWriterSink::create(std::move(w->writer), kWriterSinkCapacity, w->not_pcm);
    if (!sink) return std::unexpected(std::move(sink.error()));
    return Any(std::move(*sink));
  }
  auto& py_sink = std::get<PyCallbackSink>(plan.value);
  return Any(Any::Python(std::make_unique<PyCallbackSink>(std::move(py_sink))));
}

AnyNodeBufferAsyncSink make_any_sink(py::handle obj, rt::Runtime& runtime) {
  SinkSpec plan = take_sink_spec(obj);
  auto ctx = runtime.enter();
  auto sink = build_sink(std::move(plan));
  if (!sink) raise_display_text(sink.error());
  return std::move(*sink);
}

void bind_sinks(py::module_& m) {
  install_exit_hooks();

  Class<AudioSinkBase>(m, "AudioSink", "()", "仅用于类型提示/继承的空基类").init([] { return AudioSinkBase{}; });

  Class<AsyncPipelineAudioSinkPy> pipeline(
      m, "AsyncPipelineAudioSink", "(writer, nodes, queue_capacity=8, handle_capacity=32)",
      "Python 侧的 AsyncPipelineAudioSink 构建器：若干 processor（PCM->PCM）节点后接一个 writer，"
      "每个 processor 作为一个并行 stage 运行在运行时的 blocking 线程池上。\n\n"
      "该对象本身不能 push/finalize；它用于作为 sink 传入 `AsyncDynRunner`（会被 move 进 runner 的运行时）。");
  pipeline
      .init(&new_pipeline_sink, py::arg("writer"), py::arg("nodes"), py::arg("queue_capacity") = 8,
            py::arg("handle_capacity") = 32)
      .method(
          "push", "($self, _buf)",
          [](AsyncPipelineAudioSinkPy&, py::object) {
            throw std::runtime_error(
                "AsyncPipelineAudioSink cannot be pushed directly；please pass it to AsyncDynRunner as a sink");
          },
          kNotDirectlyDoc, py::arg("_buf"))
      .method(
          "finalize", "($self)",
          [](AsyncPipelineAudioSinkPy&) {
            throw std::runtime_error(
                "AsyncPipelineAudioSink cannot be finalized directly；please pass it to AsyncDynRunner as a sink");
          },
          kNotDirectlyDoc);
  bind_builder(pipeline);
  bind_handle<AsyncPipelineAudioSinkHandlePy>(
      m, "AsyncPipelineAudioSinkHandle",
      "可直接调用 push/finalize 的 handle：由后台线程与异步运行时驱动真正的 AsyncPipelineAudioSink。",
      "push(buf: NodeBuffer)");

  Class<AsyncParallelAudioSinkPy> parallel(
      m, "AsyncParallelAudioSink", "(sinks, handle_capacity=32)",
      "Python 侧的 AsyncParallelAudioSink 构建器：把多个 sink 作为运行时的任务并发运行（fan-out）。\n\n"
      "该对象本身不能 push/finalize；它用于作为 sink 传入 `AsyncDynRunner`。");
  parallel.init(&new_parallel_sink, py::arg("sinks"), py::arg("handle_capacity") = 32)
      .method(
          "push", "($self, _buf)",
          [](AsyncParallelAudioSinkPy&, py::object) {
            throw std::runtime_error("AsyncParallelAudioSink 不能直接 push；请把它作为 sink 传入 AsyncDynRunner");
          },
          "", py::arg("_buf"))
      .method(
          "finalize", "($self)",
          [](AsyncParallelAudioSinkPy&) {
            throw std::runtime_error("AsyncParallelAudioSink 不能直接 finalize；请把它作为 sink 传入 AsyncDynRunner");
          },
          "");
  bind_builder(parallel);
  bind_handle<AsyncParallelAudioSinkHandlePy>(
      m, "AsyncParallelAudioSinkHandle",
      "可直接调用 push/finalize 的 handle：由后台线程与异步运行时驱动真正的 AsyncParallelAudioSink。", "");
}

}  // namespace kestrune::python
