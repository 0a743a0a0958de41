// The staged pipeline sink: a chain of nodes in front of a file writer,
// every node a stage on a blocking-pool thread of the current runtime,
// stages joined by bounded queues: a pipeline whose last consumer is the
// writer, under the recorded error rules of stage.hpp.
//
//   push --queue 0--> [stage 0] --queue--> ... --> [last stage] --> writer
//
// - Every queue holds at most max(queue capacity, 1) messages: a slow stage
//   or writer holds back every stage before it and finally `push` (which
//   suspends its task, never a thread).
// - `finalize` sends the end of the stream (Flush) down the chain and waits
//   for the last stage: it flushes its node, writes what comes out and
//   finalizes the writer.
// - Node failures are recorded (first message wins) and end the middle
//   stage that had them; the next `push` then finds queue 0 closed and
//   reports the recorded text, and so does `finalize` (also for a failure
//   of the last node, whose stage goes on).
// - A writer failure (a full disk) ends the last stage and, through the
//   closed queues, stage 0: `push` and `finalize` report the writer's `Io`
//   error, not "channel closed".
// - Dropping the sink without `finalize` closes queue 0: the stages still
//   run their end of stream, writer finalize included, unobserved. The
//   owner must drop the sink before it destroys the runtime.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "io/io.hpp"
#include "pipeline/node/dynamic_node_interface.hpp"
#include "pipeline/stage.hpp"
#include "stream/sink/audio_sink.hpp"
#include "base/runner_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace kestrune {

class AsyncPipelineAudioSink final : public AsyncAudioSink<NodeBuffer> {
 public:
  // Checks the kinds (at least one node, neighbours chain, the last node
  // gives PCM), then starts one stage per node on the current runtime's
  // blocking pool (call it inside a runtime). Nothing is started when a
  // check fails. A queue capacity of 0 behaves like 1.
  static RunnerResult<AsyncPipelineAudioSink> create(std::vector<BoxedDynNode> nodes, BoxedAudioWriter writer,
                                                     std::size_t queue_capacity);

  AsyncPipelineAudioSink(AsyncPipelineAudioSink&&) noexcept = default;
  AsyncPipelineAudioSink& operator=(AsyncPipelineAudioSink&&) noexcept = default;

  const char* name() const override { return "async-pipeline-audio-sink"; }
  // The returned tasks use this sink: keep it alive (and in place) until
  // they complete, as the sink contract has it.
  rt::Task<RunnerStatus> push(NodeBuffer buf) override;
  // Once; later calls are Ok at once.
  rt::Task<RunnerStatus> finalize() override;

  NodeKind input_kind() const { return input_kind_; }

 private:
  AsyncPipelineAudioSink(SinkStages stages, std::shared_ptr<StageErrorStore> errors, NodeKind input_kind)
      : input_(std::move(stages.input)), last_(std::move(stages.last)), stop_on_drop_(std::move(stages.stop_on_drop)),
        errors_(std::move(errors)), input_kind_(input_kind) {}

  enum class Queue0 { Finished, Closed };
  // Sends into queue 0, waiting for room; false once it is closed.
  rt::Task<bool> send(PipelineMsg msg);
  // What the last stage ended with, waited for once and kept.
  rt::Task<RunnerStatus> last_stage_result();
  // The result once the last stage has ended: its own failure (the writer's
  // Io error, or a join failure), else the first recorded node error, else
  // "async pipeline audio sink channel closed" when queue 0 was found
  // closed, else Ok.
  rt::Task<RunnerStatus> outcome(Queue0 queue);

  rt::Sender<PipelineMsg> input_;
  rt::JoinHandle<IoStatus> last_;
  std::optional<RunnerStatus> last_result_;
  StageStopOnDrop stop_on_drop_;
  std::shared_ptr<StageErrorStore> errors_;
  NodeKind input_kind_;
  bool finalized_ = false;
};

}  // namespace kestrune
