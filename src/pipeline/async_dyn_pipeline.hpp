// The staged pipeline: every node runs on a blocking thread of its own
// (an in-band stage, see stage.hpp), connected by unbounded FIFO channels
// that carry data, end of input, errors and reset requests in band, in
// order.
//
//   owner --input--> [stage 1] --> ... --> [stage n] --output--> owner
//
// - `push_frame` / `flush` / `try_get_frame` never block; `get_frame` and
//   `reset` are awaited on the runtime's scheduler.
// - Channels are unbounded unless `create` is given a capacity. A bounded
//   pipeline holds at most that many items per channel: a full channel
//   holds back the stage before it and finally the producer, whose
//   awaitable sends (`push_frame_async`, `flush_async`) then suspend its
//   task until there is room (the plain `push_frame`/`flush` would block
//   the thread). Once the consumer is gone nothing waits for room any
//   more: the last stage drops what it would send, so the stages keep
//   taking input.
// - The first error any stage records is kept (`err_store`) and reported by
//   push/flush/reset once stage 1 has ended; errors also travel to the
//   consumer as output items, in order with the buffers.
// - Dropping the pipeline (its input) ends the stages from the first down:
//   every node except the first is flushed on the way out. The owner of the
//   runtime must drop the pipeline *before* it destroys the runtime (which
//   waits for the stage threads), and must not hold a lock the nodes need
//   (the Python interpreter lock) while it waits.
// - The tasks returned by `get_frame` and `reset` share the channels they
//   wait on: they may outlive the pipeline object (or be spawned and kept).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/codec_error.hpp"
#include "pipeline/node/dynamic_node_interface.hpp"
#include "pipeline/stage.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace kestrune {

inline constexpr const char* kPipelineInputClosed = "pipeline input channel is closed";

class AsyncPipelineProducer {
 public:
  virtual ~AsyncPipelineProducer() = default;
  virtual CodecStatus push_frame(NodeBuffer buf) = 0;
  virtual CodecStatus flush() = 0;
  // The same sends, suspending the task while a bounded input is full.
  virtual rt::Task<CodecStatus> push_frame_async(NodeBuffer buf) = 0;
  virtual rt::Task<CodecStatus> flush_async() = 0;
};

class AsyncPipelineConsumer {
 public:
  virtual ~AsyncPipelineConsumer() = default;
  virtual rt::Task<PipelineOutput> get_frame() = 0;
};

class AsyncPipeline {
 public:
  virtual ~AsyncPipeline() = default;
  virtual CodecStatus push_frame(NodeBuffer buf) = 0;
  virtual CodecStatus flush() = 0;
  // Again when nothing is ready; Eof once the last stage has ended.
  virtual PipelineOutput try_get_frame() = 0;
  // Waits for the next item; Eof (every time) once the last stage has ended.
  virtual rt::Task<PipelineOutput> get_frame() = 0;
};

class AsyncDynPipelineProducer final : public AsyncPipelineProducer {
 public:
  AsyncDynPipelineProducer(rt::Sender<PipelineMsg> input, std::shared_ptr<StageErrorStore> err)
      : input_(std::move(input)), err_store_(std::move(err)) {}
  CodecStatus push_frame(NodeBuffer buf) override;
  CodecStatus flush() override;
  rt::Task<CodecStatus> push_frame_async(NodeBuffer buf) override;
  rt::Task<CodecStatus> flush_async() override;

 private:
  rt::Sender<PipelineMsg> input_;
  std::shared_ptr<StageErrorStore> err_store_;
};

class AsyncDynPipelineConsumer final : public AsyncPipelineConsumer {
 public:
  explicit AsyncDynPipelineConsumer(rt::Receiver<PipelineOutput> output) : output_(std::move(output)) {}
  rt::Task<PipelineOutput> get_frame() override;

 private:
  rt::Receiver<PipelineOutput> output_;
};

class AsyncDynPipeline final : public AsyncPipeline {
 public:
  // Starts one stage per node on the blocking pool of the current runtime
  // (`rt::Runtime::current()`). Fails without starting anything on an empty
  // list, a kind mismatch between neighbours, outside a runtime, or when the
  // pool cannot give every stage a thread of its own. `capacity` bounds
  // every channel (kUnbounded: no bound).
  static CodecResult<AsyncDynPipeline> create(std::vector<BoxedDynNode> nodes, std::size_t capacity = kUnbounded);

  AsyncDynPipeline(AsyncDynPipeline&&) noexcept = default;
  AsyncDynPipeline& operator=(AsyncDynPipeline&&) noexcept = default;

  CodecStatus push_frame(NodeBuffer buf) override;
  CodecStatus flush() override;
  PipelineOutput try_get_frame() override;
  // The next item if one is waiting, unchanged (an Again or Eof error item
  // included); nullopt while the channel is empty and its sender alive.
  std::optional<PipelineOutput> try_take_item();
  rt::Task<PipelineOutput> get_frame() override;
  // In-band reset from the first stage to the last; completes once the last
  // node is reset. Without `force`, nodes first forward what they still hold.
  rt::Task<CodecStatus> reset(bool force);

  NodeKind input_kind() const { return input_kind_; }
  NodeKind output_kind() const { return output_kind_; }

  std::pair<AsyncDynPipelineProducer, AsyncDynPipelineConsumer> split() &&;

 private:
  AsyncDynPipeline(rt::Sender<PipelineMsg> input, rt::Receiver<PipelineOutput> output,
                   std::shared_ptr<StageErrorStore> err, NodeKind in, NodeKind out)
      : input_(std::move(input)), output_(std::move(output)), err_store_(std::move(err)), input_kind_(in),
        output_kind_(out) {}

  rt::Sender<PipelineMsg> input_;
  rt::Receiver<PipelineOutput> output_;
  std::shared_ptr<StageErrorStore> err_store_;
  NodeKind input_kind_;
  NodeKind output_kind_;
};

}  // namespace kestrune
