// Python sinks: the builders AsyncPipelineAudioSink and AsyncParallelAudioSink,
// their handles, the empty base class AudioSink, and the sink sum type that
// runners drive (AnyNodeBufferAsyncSink).
//
// A builder only collects what a sink is made of. It is either given to a
// runner, or started (`start`, `with`): a background thread then owns a
// current-thread runtime, builds the real sink in it and runs the commands
// that the handle sends through a bounded queue (a full queue blocks the
// handle's `push`: back-pressure). The handle waits with the interpreter
// lock released, since the thread, its stages and Python sinks take it.
//
// For a runner: turn its `sink` argument into a sink of its own runtime with
//     AnyNodeBufferAsyncSink sink = make_any_sink(sink_obj, *runtime);
// (lock held; builders are emptied, "... is already taken" when they were;
// a sink that cannot be built raises RuntimeError with the RunnerError
// text). The two steps apart: `take_sink_spec` (lock held, takes the
// objects' content) and `build_sink` (inside the runtime, no lock needed).
// Drive its `push`/`finalize` as tasks of that runtime; drop the sink before
// the runtime, and destroy the runtime with the lock released: it waits for
// the pipeline stages, whose Python nodes take the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "io/io.hpp"
#include "pipeline/node/dynamic_node_interface.hpp"
#include "stream/sink/async_parallel_audio_sink.hpp"
#include "stream/sink/async_pipeline_audio_sink.hpp"
#include "stream/sink/async_writer_sink.hpp"
#include "stream/sink/audio_sink.hpp"
#include "python/io/writer.hpp"
#include "python/pipeline/pipeline.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::python {

namespace py = pybind11;

// Any sink a Python `sink` argument stands for; forwards to the variant.
class AnyNodeBufferAsyncSink final : public AsyncAudioSink<NodeBuffer> {
 public:
  using Python = SyncAudioSinkAdapter<NodeBuffer>;  // over a PyCallbackSink
  using Pipeline = AsyncPipelineAudioSink;
  using Parallel = AsyncParallelAudioSink<NodeBuffer>;
  using Writer = AsyncWriterSink;  // a writer object's native writer
  using Variant = std::variant<Python, Pipeline, Parallel, Writer>;

  explicit AnyNodeBufferAsyncSink(Variant sink) : sink_(std::move(sink)) {}

  // "py-callback-sink", "async-pipeline-audio-sink", "async-parallel-audio-sink",
  // "async-writer-sink"
  const char* name() const override {
    return std::visit([](const auto& s) { return s.name(); }, sink_);
  }
  rt::Task<RunnerStatus> push(NodeBuffer buf) override {
    return std::visit([&](auto& s) { return s.push(std::move(buf)); }, sink_);
  }
  rt::Task<RunnerStatus> finalize() override {
    return std::visit([](auto& s) { return s.finalize(); }, sink_);
  }

  Variant& variant() { return sink_; }

 private:
  Variant sink_;
};

// What a pipeline-sink builder holds until it is started or given to a runner.
struct AsyncPipelineAudioSinkParts {
  std::vector<BoxedDynNode> nodes;
  BoxedAudioWriter writer;
  std::size_t queue_capacity = 8;
};

// One sink described on the Python thread, built later inside a runtime:
// a pipeline sink, a fan-out of further specs, a writer object's native
// writer (written on a thread of its own), or a Python object.
struct SinkSpec {
  std::variant<AsyncPipelineAudioSinkParts, std::vector<SinkSpec>, NativeWriter, PyCallbackSink> value;
};

// Lock held. A pipeline builder gives its parts, a parallel builder the
// specs of its list (recursively, in order), an AudioFileWriter,
// LineAudioWriter or ParallelAudioWriter its native writer (so no buffer
// goes through Python on its way), any other object itself as a Python
// sink. Builders are emptied; RuntimeError "AsyncPipelineAudioSink is
// already taken" / "AsyncParallelAudioSink is already taken" when they were
// (what was taken before the failure stays taken).
SinkSpec take_sink_spec(py::handle obj);

// Builds the sink inside the current runtime (stages start on its pool);
// children of a fan-out in order, the first failure stops. No lock needed.
RunnerResult<AnyNodeBufferAsyncSink> build_sink(SinkSpec plan);

// Both steps for a runner: lock held; the sink is built inside `runtime`;
// RuntimeError with the RunnerError's text when it cannot be.
AnyNodeBufferAsyncSink make_any_sink(py::handle obj, rt::Runtime& runtime);

void bind_sinks(py::module_& m);

}  // namespace kestrune::python
