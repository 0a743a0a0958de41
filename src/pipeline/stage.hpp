// Stages: the threads that run pipeline nodes. Everything that drives a
// chain of nodes on threads (AsyncDynPipeline and with it the fork-join
// branches, the pipeline sink) starts its stages here.
//
// A stage owns one node and runs on a thread of the current runtime's
// blocking pool for its whole life. It takes messages from its inlet
// channel in order, hands them to its node and passes what the node gives
// on to its outlet: the next stage's inlet, or, for the last stage, the
// owner's output channel or a writer. Buffers are moved, never copied.
//
// Channel capacity (`capacity`, per channel): `kUnbounded` (0), or a bound.
// A stage waits for room in a full outlet, so a slow stage or writer holds
// back every stage before it and finally the owner's sends (back-pressure:
// `rt::Sender::send` blocks a plain thread, `send_async` suspends a task).
//
// Two protocols, one starter each:
//
// * In band (`start_pipeline_stages`; AsyncDynPipeline): `PipelineMsg`
//   Data / Flush / Error / Reset in, `PipelineOutput` out (a buffer, or an
//   error; `Eof` closes each end of stream). Stages outlive a Flush: the
//   node is flushed, its outputs forwarded, then one end-of-stream marker.
//   Errors travel in order with the data; the first one any stage records
//   is kept in the error store. A failing intermediate stage sends Error
//   and Flush on and ends, so the chain ends from there down. When the
//   input sender is dropped, stage 1 ends without flushing its node and
//   every later node is flushed on the way out. A pull error while a flush
//   is drained is followed by the end of stream: every wait after a flush
//   ends. The last stage answers Reset on its one-shot `ack`.
//
// * Finish (`start_sink_stages`; the pipeline sink): `SinkMsg` Data /
//   Finish in; the last stage writes PCM frames to an `AudioWriter`. Finish
//   (or a closed inlet) flushes the node, forwards its outputs, passes
//   Finish on and ends the stage; the last stage then finalizes the writer.
//   A node failure is recorded in the error store (first wins) as
//   `CodecError::other` with the texts "node <name> push error: <e>",
//   "node <name> pull error: <e>", "node <name> flush pull error: <e>",
//   "next stage channel closed" and "AsyncPipelineAudioSink requires last
//   node output PCM" (a packet reached the writer); a failing middle stage
//   ends (after an Eof or error from `push` it passes Finish on before its
//   own flush, as the sink's contract has it), the last stage goes on. The
//   last stage's result (its join handle): Ok, or the writer's error (a
//   failed `write_frame` ends it at once, without finalizing). A node error
//   never changes that result: owners read the store.
//   A sink on it: check the kinds; `start_sink_stages(nodes, writer,
//   errors, max(capacity, 1))` inside its runtime; push = `co_await
//   input.send_async(SinkMsg::data(b))` (a failed send: the closed-queue
//   error, `errors->err_or(...)`); finalize = send `SinkMsg::finish()`, then
//   `co_await last.join()`; keep `stop_on_drop` as long as the sink lives.
//
// Common to both:
// * After a flush a stage re-pulls its node while it answers Again (a
//   fork-join node waits for its branches), pausing between tries, until
//   Eof or an error. The re-pulls end early, abandoning what the node still
//   holds, when nobody can use it any more: the outlet's receiver is gone;
//   in band, the stage's inlet has no sender left (the pipeline was
//   dropped); in a sink, the owner dropped its `stop_on_drop` guard.
// * A C++ exception escaping a node call ends that stage like an error:
//   "pipeline stage <name> failed: <what>" is recorded (in band: also sent
//   on as Error then Flush, or as an output item). In a sink's last stage
//   the exception fails the task instead (its join handle reports it).
// * Steps: a stage handles every message already waiting in its inlet in
//   one step of its node (`DynNode::begin_step`), leaving the step only to
//   wait (a full outlet, the pause between re-pulls, a writer call).
// * Stages are detached; each drops its node before its senders, and ends
//   once its inlet closes (or as above). The owner must drop its senders
//   before it destroys the runtime, which waits for the stage threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec_error.hpp"
#include "io/io.hpp"
#include "pipeline/node/dynamic_node_interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace kestrune {

inline constexpr std::size_t kUnbounded = 0;

// The in-band message between pipeline stages.
template <class T>
struct AsyncPipelineMsg {
  struct Data {
    T value;
  };
  struct Flush {};
  struct Error {
    CodecError error;
  };
  // Travels from the first stage to the last; the last answers on `ack`.
  struct Reset {
    bool force = false;
    std::optional<rt::OneshotSender<CodecStatus>> ack;
  };

  std::variant<Data, Flush, Error, Reset> value;

  static AsyncPipelineMsg data(T v) { return {Data{std::move(v)}}; }
  static AsyncPipelineMsg flush() { return {Flush{}}; }
  static AsyncPipelineMsg error(CodecError e) { return {Error{std::move(e)}}; }
  static AsyncPipelineMsg reset(bool force, std::optional<rt::OneshotSender<CodecStatus>> ack) {
    return {Reset{force, std::move(ack)}};
  }
};

using PipelineMsg = AsyncPipelineMsg<NodeBuffer>;
using PipelineOutput = CodecResult<NodeBuffer>;  // a buffer, or an error (Eof ends a stream)

// The message between the stages of a sink: a buffer, or the end of the
// stream (the receiving stage flushes its node, passes Finish on and ends).
struct SinkMsg {
  struct Data {
    NodeBuffer value;
  };
  struct Finish {};

  std::variant<Data, Finish> value;

  static SinkMsg data(NodeBuffer b) { return {Data{std::move(b)}}; }
  static SinkMsg finish() { return {Finish{}}; }
};

// The first error any stage recorded; never cleared. Shared by the owner
// and its stages; locked only inside these two calls, never across a node
// call.
class StageErrorStore {
 public:
  void store(const CodecError& e);
  // The recorded error, else `fallback` (the owner's "channel closed" text).
  CodecError err_or(CodecError fallback);
  std::optional<CodecError> recorded();

 private:
  std::mutex mu_;
  std::optional<CodecError> err_;
};

// Raises a flag shared with a group of sink stages when dropped.
class StageStopOnDrop {
 public:
  StageStopOnDrop() = default;
  explicit StageStopOnDrop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  StageStopOnDrop(StageStopOnDrop&&) noexcept = default;
  StageStopOnDrop& operator=(StageStopOnDrop&& o) noexcept {
    std::swap(flag_, o.flag_);
    return *this;
  }
  ~StageStopOnDrop() {
    if (flag_) flag_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct PipelineStages {
  rt::Sender<PipelineMsg> input;        // into stage 1
  rt::Receiver<PipelineOutput> output;  // out of the last stage
};

// Starts one in-band stage per node, in order, on the current runtime's
// blocking pool (call it inside the runtime: `runtime->enter()`, a pool
// thread, or a task): all of them, or none. Fails with InvalidData on an empty
// list, InvalidState outside a runtime, and InvalidState "pipeline of <n>
// nodes cannot start: <reason>" when the pool cannot give every stage a
// thread of its own. The caller has checked the nodes' kinds. On failure
// the nodes are dropped.
CodecResult<PipelineStages> start_pipeline_stages(std::vector<BoxedDynNode> nodes,
                                                  std::shared_ptr<StageErrorStore> errors,
                                                  std::size_t capacity = kUnbounded);

struct SinkStages {
  rt::Sender<SinkMsg> input;     // into stage 0
  rt::JoinHandle<IoStatus> last;  // the last stage's result, see above
  StageStopOnDrop stop_on_drop;  // the owner keeps it for as long as it cares
};

// Starts one finish-protocol stage per node, the last one writing to
// `writer`; all of them, or none (errors as `start_pipeline_stages`; on
// failure the nodes and the writer are dropped). The caller has checked the
// kinds (the last node must produce PCM). A sink passes capacity
// max(queue capacity, 1).
CodecResult<SinkStages> start_sink_stages(std::vector<BoxedDynNode> nodes, BoxedAudioWriter writer,
                                          std::shared_ptr<StageErrorStore> errors, std::size_t capacity);

}  // namespace kestrune
