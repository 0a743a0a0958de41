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
// A sender waiting for room in a bounded channel is woken once the queue
// has drained to half (one wake-up per half queue, not per buffer), or as
// soon as the receiving stage itself blocks.
//
// One stage loop for every owner, parameterised by its outlet and by the
// owner's error rules (`start_pipeline_stages`, `start_sink_stages`). The
// messages are `PipelineMsg` Data / Flush / Error / Reset in every chain;
// the last stage sends to the owner's output channel (a pipeline) or to an
// `AudioWriter` (a sink).
//
// * In band (AsyncDynPipeline): `PipelineOutput` out (a buffer, or an
//   error; `Eof` closes each end of stream). Stages outlive a Flush: the
//   node is flushed, its outputs forwarded, then one end-of-stream marker.
//   Errors travel in order with the data; the first one any stage records
//   is kept in the error store. A failing intermediate stage sends Error
//   and Flush on and ends, so the chain ends from there down; the last
//   stage reports its node's errors as output items and goes on. When the
//   input sender is dropped, stage 1 ends without flushing its node and
//   every later node is flushed on the way out. A pull error while a flush
//   is drained is followed by the end of stream: every wait after a flush
//   ends. The last stage answers Reset on its one-shot `ack`.
//
// * Recorded (the pipeline sink): one stream. Data / Flush in (Flush is
//   the sink's finish); the last stage writes PCM frames to the writer.
//   Flush, a closed inlet, or a node failure ends the stream at that
//   stage: its node is flushed, its outputs forwarded, Flush passed on, and
//   the stage ends; the last stage then finalizes the writer. Node errors
//   are recorded in the error store (first wins), never sent, as contexts
//   of the node's error (its kind kept) with the texts "node <name> push
//   error: <e>", "node <name> pull error: <e>", "node <name> flush pull
//   error: <e>" (the last stage's flush), and as `CodecError::other` with
//   "next stage channel closed" and
//   "AsyncPipelineAudioSink requires last node output PCM" (a packet
//   reached the writer); a pull error of the last node is recorded and the
//   stage goes on. The last stage's result (its join handle): Ok, or the
//   writer's error (a failed `write_frame` ends it at once, without
//   finalizing). A node error never changes that result: owners read the
//   store.
//   A sink on it: check the kinds; `start_sink_stages(nodes, writer,
//   errors, max(capacity, 1))` inside its runtime; push = `co_await
//   input.send_async(PipelineMsg::data(b))` (a failed send: the
//   closed-queue error, `errors->err_or(...)`); finalize = send
//   `PipelineMsg::flush()`, close the input, then `co_await last.join()`;
//   keep `stop_on_drop` as long as the sink lives.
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
  rt::Sender<PipelineMsg> input;  // into stage 0: Data, then one Flush
  rt::JoinHandle<IoStatus> last;  // the last stage's result, see above
  StageStopOnDrop stop_on_drop;  // the owner keeps it for as long as it cares
};

// Starts one recorded-rules stage per node, the last one writing to
// `writer`; all of them, or none (errors as `start_pipeline_stages`; on
// failure the nodes and the writer are dropped). The caller has checked the
// kinds (the last node must produce PCM). A sink passes capacity
// max(queue capacity, 1).
CodecResult<SinkStages> start_sink_stages(std::vector<BoxedDynNode> nodes, BoxedAudioWriter writer,
                                          std::shared_ptr<StageErrorStore> errors, std::size_t capacity);

}  // namespace kestrune
