// AsyncAutoRunner: source -> pipeline -> sink, as two tasks on the runtime.
//
//   input task:  pull the source, push each buffer into the pipeline; at the
//                end of the source flush it (once) and end.
//   output task: take the pipeline's outputs and push them into the sink;
//                at the first end of stream finalize the sink and end.
//
// Error precedence: the input task's result is looked at first. A source
// error or a refused pipeline input wins: the output task is cancelled, so
// the sink is dropped without being finalized (and is gone by the time
// `execute` returns). Only when the input side succeeded does the output
// side's result count: an error item from the pipeline, or the sink's push
// or finalize error. A node or sink failure therefore reaches the caller
// after the source was read to its end (unless the pipeline input fails
// first).
//
// Memory: a source that never waits (every synchronous source) would push
// the whole input into an unbounded pipeline before the output task runs
// again. Give the runner a pipeline made with a capacity
// (`AsyncDynPipeline::create(nodes, kRunnerPipelineCapacity)`): every
// channel between the input task and the output task is then bounded, the
// input task suspends while the pipeline is full, and the buffers in flight
// stay bounded whatever the length of the input. The bound holds back
// nothing but the producer: a node may keep any number of inputs before it
// answers (nothing waits on a node's output count), and once the output
// task has ended (its consumer is gone) the stages drop what they would
// send, so the input side still reads the source to its end.
//
// The input task's producer is kept (not dropped) until the output task is
// done: see `input_task`.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "pipeline/async_dyn_pipeline.hpp"
#include "stream/runner/async_runner_interface.hpp"
#include "base/runner_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kestrune {

inline constexpr const char* kRunnerSourceTaken = "runner already executed (source taken)";
inline constexpr const char* kRunnerPipelineTaken = "runner already executed (pipeline taken)";
inline constexpr const char* kRunnerSinkTaken = "runner already executed (sink taken)";
inline constexpr const char* kRunnerInputJoinFailed = "input task join failed";
inline constexpr const char* kRunnerOutputJoinFailed = "output task join failed";

// Items per channel of a runner's pipeline: enough to keep every stage
// busy, small enough that the memory held does not depend on the input.
inline constexpr std::size_t kRunnerPipelineCapacity = 16;

namespace runner_detail {

// A part held by value, or through an owning pointer.
template <class T>
decltype(auto) part(T& x) {
  if constexpr (requires { typename T::element_type; }) {
    return (*x);
  } else {
    return (x);
  }
}

template <class T>
T take(std::optional<T>& slot) {
  T out = std::move(*slot);
  slot.reset();
  return out;
}

}  // namespace runner_detail

// What the runner needs of its parts (held by value or by owning pointer).
template <class S>
concept RunnerSource = requires(S& s) {
  { runner_detail::part(s).pull() } -> std::same_as<rt::Task<RunnerResult<std::optional<NodeBuffer>>>>;
};
template <class K>
concept RunnerSink = requires(K& k, NodeBuffer b) {
  { runner_detail::part(k).push(std::move(b)) } -> std::same_as<rt::Task<RunnerStatus>>;
  { runner_detail::part(k).finalize() } -> std::same_as<rt::Task<RunnerStatus>>;
};
template <class P>
concept RunnerPipeline = requires(P p, NodeBuffer b) {
  std::move(p).split();
  { std::move(p).split().first.push_frame_async(std::move(b)) } -> std::same_as<rt::Task<CodecStatus>>;
  { std::move(p).split().first.flush_async() } -> std::same_as<rt::Task<CodecStatus>>;
  { std::move(p).split().second.get_frame() } -> std::same_as<rt::Task<PipelineOutput>>;
};

template <RunnerPipeline P, RunnerSource S, RunnerSink K>
class AsyncAutoRunner final : public AsyncRunner {
 public:
  AsyncAutoRunner(P pipeline, S source, K sink)
      : sink_(std::move(sink)), source_(std::move(source)), pipeline_(std::move(pipeline)) {}

  // Executes once: every later call fails with the source-taken error.
  rt::Task<RunnerStatus> execute() override {
    if (!source_) co_return invalid_state(kRunnerSourceTaken);
    S source = runner_detail::take(source_);
    if (!pipeline_) co_return invalid_state(kRunnerPipelineTaken);
    P pipeline = runner_detail::take(pipeline_);
    if (!sink_) co_return invalid_state(kRunnerSinkTaken);
    K sink = runner_detail::take(sink_);

    auto [producer, consumer] = std::move(pipeline).split();
    rt::JoinHandle<RunnerStatus> output = rt::spawn(output_task(std::move(consumer), std::move(sink)));
    auto held_input = std::make_shared<std::optional<Producer>>();
    rt::JoinHandle<RunnerStatus> input = rt::spawn(input_task(std::move(source), std::move(producer), held_input));
    AbortIfAbandoned guard{input, output};  // execute itself cancelled: so are both tasks

    rt::JoinResult<RunnerStatus> in = co_await input.join();
    if (!in) {
      output = {};  // left running on its own
      co_return invalid_state(kRunnerInputJoinFailed);
    }
    if (!*in) {
      output.abort();
      (void)co_await output.join();  // the sink is dropped before the error is returned
      held_input->reset();
      co_return std::move(*in);
    }
    rt::JoinResult<RunnerStatus> out = co_await output.join();
    held_input->reset();
    if (!out) co_return invalid_state(kRunnerOutputJoinFailed);
    co_return std::move(*out);
  }

 private:
  using Producer = decltype(std::declval<P>().split().first);
  using Consumer = decltype(std::declval<P>().split().second);

  static RunnerStatus invalid_state(const char* m) { return std::unexpected(RunnerError::invalid_state(m)); }
  static RunnerStatus codec(CodecError e) { return std::unexpected(RunnerError::from_codec(std::move(e))); }

  struct AbortIfAbandoned {
    rt::JoinHandle<RunnerStatus>& input;
    rt::JoinHandle<RunnerStatus>& output;
    ~AbortIfAbandoned() {
      for (auto* h : {&input, &output})
        if (h->valid() && !h->is_finished()) h->abort();
    }
  };

  // The producer is handed to `held` instead of being dropped when the
  // input task ends: `execute` drops it once the output task is gone. A
  // pipeline whose input has no sender left counts as abandoned: after a
  // flush its stages stop waiting for what a node still holds (a fork-join
  // node's branches), and after a failure of the input side the closed
  // input would end the stream, which the output task would take for the
  // real end and finalize the sink before `execute` gets to cancel it.
  static rt::Task<RunnerStatus> input_task(S source, Producer producer,
                                           std::shared_ptr<std::optional<Producer>> held) {
    RunnerStatus fed = co_await feed(source, producer);
    held->emplace(std::move(producer));
    co_return fed;
  }

  static rt::Task<RunnerStatus> feed(S& source, Producer& producer) {
    for (;;) {
      RunnerResult<std::optional<NodeBuffer>> pulled = co_await runner_detail::part(source).pull();
      if (!pulled) co_return std::unexpected(std::move(pulled.error()));
      if (!*pulled) {
        CodecStatus flushed = co_await producer.flush_async();
        if (!flushed) co_return codec(std::move(flushed.error()));
        co_return RunnerStatus{};
      }
      CodecStatus pushed = co_await producer.push_frame_async(std::move(**pulled));
      if (!pushed) co_return codec(std::move(pushed.error()));
    }
  }

  static rt::Task<RunnerStatus> output_task(Consumer consumer, K sink) {
    for (;;) {
      PipelineOutput item = co_await consumer.get_frame();
      if (item) {
        RunnerStatus pushed = co_await runner_detail::part(sink).push(std::move(*item));
        if (!pushed) co_return pushed;
        continue;
      }
      if (item.error().is_again()) continue;
      if (item.error().is_eof()) {
        RunnerStatus finalized = co_await runner_detail::part(sink).finalize();
        co_return finalized;
      }
      co_return codec(std::move(item.error()));  // the sink is dropped without finalize
    }
  }

  std::optional<K> sink_;
  std::optional<S> source_;
  std::optional<P> pipeline_;
};

}  // namespace kestrune
