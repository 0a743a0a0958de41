#include "python/stream/runner.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/io/file.hpp"
#include "python/pipeline/buffer.hpp"
#include "python/pipeline/pipeline.hpp"

namespace kestrune::python {

namespace {

constexpr const char* kRunnerClosedAtExit = "AsyncDynRunner is closed (the interpreter is exiting)";
constexpr const char* kNotABuffer = "Python source.pull() 必须返回 NodeBuffer 或 None";

using Pulled = RunnerResult<std::optional<NodeBuffer>>;

// The answer of one pull() call. Caller holds the lock.
Pulled take_pulled(PyObject* raw) {
  if (!raw) return std::unexpected(take_raised_runner_err());
  py::object r = py::reinterpret_steal<py::object>(raw);
  if (r.is_none()) return std::optional<NodeBuffer>();
  if (!py::isinstance<NodeBufferPy>(r)) return std::unexpected(RunnerError::invalid_data(kNotABuffer));
  auto& holder = r.cast<NodeBufferPy&>();
  if (!holder.inner) {
    // Reported as the RuntimeError a moved buffer raises, as if raised in pull().
    PyErr_SetString(PyExc_RuntimeError, kNodeBufferMoved);
    return std::unexpected(take_raised_runner_err());
  }
  return std::optional<NodeBuffer>(take_content(holder, &NodeBufferPy::inner));
}

}  // namespace

RunnerResult<std::optional<NodeBuffer>> PyCallbackSource::pull() {
  auto r = with_gil([&]() -> Pulled {
    try {
      return take_pulled(call_method_or_park(obj_.get().ptr(), "pull"));
    } catch (py::error_already_set& e) {
      return std::unexpected(pyerr_to_runner_err(e));
    } catch (const std::exception& e) {
      return std::unexpected(RunnerError::from_codec(CodecError::other(e.what())));
    }
  });
  if (!r) return std::unexpected(RunnerError::from_codec(CodecError::other(kInterpreterShuttingDown)));
  return std::move(*r);
}

void AsyncDynRunnerPy::run() {
  if (!runner_) throw std::runtime_error(ran_ ? kRunnerSourceTaken : kRunnerClosedAtExit);
  ran_ = true;
  // However the run ends (its result, an error, Ctrl-C), its threads are
  // done before run() returns or raises: the runtime goes, dropping what a
  // cancelled run still held (the input stops; a dropped pipeline sink
  // completes its file with what reached its writer) and waiting for the
  // stage threads without the lock. Released at interpreter exit, the run
  // is left to the exit hook instead, on the exiting thread (this one may
  // be a daemon thread that finalization is about to stop).
  struct CloseWhenDone {
    AsyncDynRunnerPy& self;
    ~CloseWhenDone() {
      if (!self.release_.reason()) self.close();
    }
  } close_when_done{*this};
  RunnerStatus r = run_interruptibly(*runtime_, runner_->execute(), &release_);
  if (source_signals_) source_signals_->raise_if_raised();  // the read it cut short failed for it
  // Ctrl-C inside the source's or a sink's Python code ends the run like
  // Ctrl-C anywhere else: as KeyboardInterrupt, not as a failed callback.
  if (!r) reraise_interrupt(r.error());
  unwrap(std::move(r));
}

void AsyncDynRunnerPy::close_at_exit() {
  if (busy.busy()) return;  // run() is going on another thread; leave it be
  close();
}

void AsyncDynRunnerPy::release_waiters() { release_.release(kRunnerClosedAtExit); }

void AsyncDynRunnerPy::close() { close_parts_then_runtime(runner_, runtime_); }

namespace {

// Owns a runtime until the runner takes it; releases it safely when a
// later construction step fails.
struct RuntimeOwner {
  std::unique_ptr<rt::Runtime> runtime;
  ~RuntimeOwner() { release_runtime(std::move(runtime)); }
};

// A file reader object gives its native reader (no Python call per frame);
// any other object is a Python callback source.
RunnerSource take_source(py::object source, std::shared_ptr<SignalCheck>& signals) {
  if (!py::isinstance<AudioFileReaderPy>(source))
    return RunnerSource(std::make_unique<PyCallbackSource>(std::move(source)));
  ReaderContents taken = take_reader_contents(source.cast<AudioFileReaderPy&>());
  signals = std::move(taken.signals);
  return RunnerSource(std::make_unique<ReaderSource>(std::move(taken.reader), std::move(taken.first)));
}

std::unique_ptr<AsyncDynRunnerPy> make_runner(py::object source, py::handle nodes_arg, py::object sink) {
  std::shared_ptr<SignalCheck> signals;
  RunnerSource src = take_source(std::move(source), signals);
  std::vector<BoxedDynNode> nodes = take_node_list(nodes_arg);
  RuntimeOwner owner{new_runtime()};
  std::optional<AsyncDynPipeline> pipeline;
  {
    auto ctx = owner.runtime->enter();
    auto p = AsyncDynPipeline::create(std::move(nodes), kRunnerPipelineCapacity);
    if (!p) map_codec_err(p.error());
    pipeline.emplace(std::move(*p));
  }
  // A failure from here on drops the pipeline (closing its input), then the
  // runtime (waiting for the stages without the lock).
  // Builders and writer objects are taken and built inside the runner's
  // runtime; any other object is a Python callback sink.
  AnyNodeBufferAsyncSink converted = make_any_sink(sink, *owner.runtime);
  DynRunner runner(std::move(*pipeline), std::move(src), std::move(converted));
  pipeline.reset();
  return std::make_unique<AsyncDynRunnerPy>(std::move(owner.runtime), std::move(runner), std::move(signals));
}

}  // namespace

// The empty base class Python sources may derive from.
struct AudioSourceBase {};

void bind_runner(py::module_& m) {
  install_exit_hooks();

  Class<AudioSourceBase>(m, "AudioSource", "()", "仅用于类型提示/继承的空基类").init([] { return AudioSourceBase{}; });

  Class<AsyncDynRunnerPy>(m, "AsyncDynRunner", "(source, nodes, sink)",
                          "Python 侧 AsyncDynRunner（动态节点列表 + Python Source/Sink）。")
      .init(&make_runner, py::arg("source"), py::arg("nodes"), py::arg("sink"))
      .method("run", "($self)", &AsyncDynRunnerPy::run, "同步阻塞执行到完成（释放 GIL）。");
}

}  // namespace kestrune::python
