// Python runner classes: AsyncDynRunner (source -> nodes -> sink, run by
// AsyncAutoRunner on a runtime of its own), the Python callback source and
// the empty base class AudioSource.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "stream/source/audio_source.hpp"
#include "stream/source/reader_source.hpp"
#include "python/guards.hpp"
#include "python/stream/sink.hpp"
#include "stream/runner/async_auto_runner.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::python {

namespace py = pybind11;

// Any Python object with pull() as a source: pull() returns a NodeBuffer
// (taken out of the object) or None at the end. Runs on the thread that
// drives the runner and takes the interpreter lock for each call.
class PyCallbackSource final : public AudioSource<NodeBuffer> {
 public:
  explicit PyCallbackSource(py::object obj) : obj_(std::move(obj)) {}
  RunnerResult<std::optional<NodeBuffer>> pull() override;

 private:
  PyRef obj_;
};

using RunnerSource = SyncAudioSourceAdapter<NodeBuffer>;
using DynRunner = AsyncAutoRunner<AsyncDynPipeline, RunnerSource, AnyNodeBufferAsyncSink>;

// The Python AsyncDynRunner. Destruction (or interpreter exit) drops the
// runner's parts first, so that the pipeline's input closes, then waits for
// the stage threads with the interpreter lock released.
class AsyncDynRunnerPy final : public Exclusive, public ExitHook {
 public:
  // `source_signals`: the signal check of a file reader taken as the
  // source, whose Ctrl-C (seen while a read waited) run() raises.
  AsyncDynRunnerPy(std::unique_ptr<rt::Runtime> runtime, DynRunner runner,
                   std::shared_ptr<SignalCheck> source_signals = nullptr)
      : runtime_(std::move(runtime)), runner_(std::move(runner)), source_signals_(std::move(source_signals)) {}
  ~AsyncDynRunnerPy() override {
    unregister_exit_hook();
    close();
  }

  void run();
  void close_at_exit() override;
  // A thread waiting in run() stops the run and gets RuntimeError
  // "AsyncDynRunner is closed (the interpreter is exiting)".
  void release_waiters() override;

 private:
  void close();

  WaitRelease release_;
  bool ran_ = false;
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<DynRunner> runner_;
  std::shared_ptr<SignalCheck> source_signals_;
};

void bind_runner(py::module_& m);  // AudioSource, AsyncDynRunner

}  // namespace kestrune::python
