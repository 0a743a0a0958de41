/*
 * Implements the pipeline and its producer and consumer halves as thin wrappers over two runtime
 * channels: `create` checks the node chain and starts the stages, then every send goes into the
 * input sender and every receive comes from the output receiver. A refused send is explained by
 * the first error any stage recorded in the shared StageErrorStore, or by an input-closed
 * InvalidState when none was recorded. Each awaitable operation is split into a plain function
 * that does the immediate work and a coroutine that only awaits.
 */
#include "pipeline/async_dyn_pipeline.hpp"

#include "runtime/runtime.hpp"

namespace kestrune {

CodecResult<AsyncDynPipeline> AsyncDynPipeline::create(std::vector<BoxedDynNode> nodes, std::size_t capacity) {
  if (nodes.empty()) return std::unexpected(CodecError::invalid_data("pipeline requires at least 1 node"));
  // Neighbours must agree: node k's output kind is node k+1's input kind. With a single node the
  // loop never runs.
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    if (nodes[k]->output_kind() != nodes[k + 1]->input_kind())
      return std::unexpected(CodecError::invalid_data("pipeline node kind mismatch"));
  }
  if (!rt::Runtime::current())
    return std::unexpected(CodecError::invalid_state("AsyncDynPipeline must be created inside a runtime"));

  // Both kinds are read here because the nodes are moved into the stages on the next lines, after
  // which the vector cannot be queried.
  const NodeKind in_kind = nodes.front()->input_kind();
  const NodeKind out_kind = nodes.back()->output_kind();
  // One store is shared by the stages and by every sender wrapper, so a stage's failure can
  // explain a send that is refused later.
  auto err = std::make_shared<StageErrorStore>();
  auto stages = start_pipeline_stages(std::move(nodes), err, capacity);
  if (!stages) return std::unexpected(stages.error());
  return AsyncDynPipeline(std::move(stages->input), std::move(stages->output), std::move(err), in_kind, out_kind);
}

namespace {

using MsgTx = rt::Sender<PipelineMsg>;
using OutRx = rt::Receiver<PipelineOutput>;

// The message is consumed whether or not it is accepted; on refusal the caller gets the stored
// stage error in preference to the generic closed-input text.
CodecStatus send_or_closed(MsgTx& input, StageErrorStore& err, PipelineMsg msg) {
  if (!input.valid() || !input.send(std::move(msg)))
    return std::unexpected(err.err_or(CodecError::invalid_state(kPipelineInputClosed)));
  return {};
}

// Both parameters are taken by value, so the coroutine frame owns the pending send and keeps the
// error store alive for as long as the task exists.
rt::Task<CodecStatus> sent_or_closed(rt::Task<std::expected<void, rt::SendError<PipelineMsg>>> sending,
                                     std::shared_ptr<StageErrorStore> err) {
  // Awaited into a local: GCC 12 mis-compiles a co_await inside a condition.
  auto sent = co_await sending;
  if (!sent) co_return std::unexpected(err->err_or(CodecError::invalid_state(kPipelineInputClosed)));
  co_return CodecStatus{};
}

// Lets the invalid-sender path return the same task type without starting a send.
rt::Task<CodecStatus> ready(CodecStatus r) { co_return r; }

// Waits for room in a bounded input; the task shares the channel.
rt::Task<CodecStatus> send_async_or_closed(MsgTx& input, const std::shared_ptr<StageErrorStore>& err,
                                           PipelineMsg msg) {
  // Without a valid sender `send_async` cannot be called, so the answer is decided at once and
  // wrapped in a finished task.
  if (!input.valid()) return ready(std::unexpected(err->err_or(CodecError::invalid_state(kPipelineInputClosed))));
  return sent_or_closed(input.send_async(std::move(msg)), err);
}

// The tasks below own everything they wait on (their parameters live in
// their frames), so they stay valid when the pipeline object moves or goes.
rt::Task<PipelineOutput> eof_when_closed(rt::Task<std::optional<PipelineOutput>> received) {
  // A nullopt from the receive means no more items will come; it becomes an Eof error item.
  auto item = co_await received;
  if (!item) co_return std::unexpected(CodecError::eof());
  co_return std::move(*item);
}

rt::Task<PipelineOutput> ended_stream() { co_return std::unexpected(CodecError::eof()); }

rt::Task<PipelineOutput> receive_output(OutRx& output) {
  // Without a valid receiver the stream is over, so the task answers Eof without waiting.
  if (!output.valid()) return ended_stream();
  return eof_when_closed(output.recv_async());
}

rt::Task<CodecStatus> await_reset(CodecStatus sent, rt::OneshotReceiver<CodecStatus> ack,
                                  std::shared_ptr<StageErrorStore> err) {
  // If the reset request was never queued, its send error is the result and the acknowledgement is
  // not awaited.
  if (!sent) co_return sent;
  auto answer = co_await ack.recv_async();
  // An empty answer means the acknowledgement sender went away without replying; that is reported
  // like a closed input.
  if (!answer) co_return std::unexpected(err->err_or(CodecError::invalid_state(kPipelineInputClosed)));
  co_return std::move(*answer);
}

}  // namespace

CodecStatus AsyncDynPipeline::push_frame(NodeBuffer buf) {
  return send_or_closed(input_, *err_store_, PipelineMsg::data(std::move(buf)));
}

CodecStatus AsyncDynPipeline::flush() { return send_or_closed(input_, *err_store_, PipelineMsg::flush()); }

PipelineOutput AsyncDynPipeline::try_get_frame() {
  std::optional<PipelineOutput> item = try_take_item();
  if (!item) return std::unexpected(CodecError::again());
  return std::move(*item);
}

std::optional<PipelineOutput> AsyncDynPipeline::try_take_item() {
  // Without a valid receiver nothing more can arrive, so this yields an Eof item rather than
  // nullopt.
  if (!output_.valid()) return PipelineOutput(std::unexpected(CodecError::eof()));
  auto r = output_.try_recv();
  if (r) return std::move(*r);
  // Empty is the only failure that means "try again later"; every other TryRecvError is turned
  // into a final Eof item.
  if (r.error() == rt::TryRecvError::Empty) return std::nullopt;
  return PipelineOutput(std::unexpected(CodecError::eof()));
}

rt::Task<PipelineOutput> AsyncDynPipeline::get_frame() { return receive_output(output_); }

// The request is sent now, in order with the pushes made before this call;
// the task only waits for the answer.
rt::Task<CodecStatus> AsyncDynPipeline::reset(bool force) {
  // The acknowledgement sender travels in band with the reset message, so the last stage can
  // answer after the data sent before it.
  auto [ack_tx, ack_rx] = rt::oneshot<CodecStatus>();
  auto sent = send_or_closed(input_, *err_store_, PipelineMsg::reset(force, std::move(ack_tx)));
  // `err_store_` is copied into the task, so the task keeps the store alive even if this pipeline
  // object is moved or destroyed.
  return await_reset(std::move(sent), std::move(ack_rx), err_store_);
}

// Callable only on an rvalue: both channels and the error store are moved out, so the object has
// nothing left to send on or receive from.
std::pair<AsyncDynPipelineProducer, AsyncDynPipelineConsumer> AsyncDynPipeline::split() && {
  return {AsyncDynPipelineProducer(std::move(input_), std::move(err_store_)),
          AsyncDynPipelineConsumer(std::move(output_))};
}

CodecStatus AsyncDynPipelineProducer::push_frame(NodeBuffer buf) {
  return send_or_closed(input_, *err_store_, PipelineMsg::data(std::move(buf)));
}

CodecStatus AsyncDynPipelineProducer::flush() { return send_or_closed(input_, *err_store_, PipelineMsg::flush()); }

// Unlike `push_frame`, the returned task suspends while a bounded input is full instead of
// blocking the thread.
rt::Task<CodecStatus> AsyncDynPipelineProducer::push_frame_async(NodeBuffer buf) {
  return send_async_or_closed(input_, err_store_, PipelineMsg::data(std::move(buf)));
}

rt::Task<CodecStatus> AsyncDynPipelineProducer::flush_async() {
  return send_async_or_closed(input_, err_store_, PipelineMsg::flush());
}

rt::Task<PipelineOutput> AsyncDynPipelineConsumer::get_frame() { return receive_output(output_); }

}  // namespace kestrune
