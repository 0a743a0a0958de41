#include "stream/sink/async_pipeline_audio_sink.hpp"

#include <string>
#include <utility>

namespace kestrune {

namespace {

constexpr const char* kChannelClosed = "async pipeline audio sink channel closed";

RunnerError codec_other(std::string text) { return RunnerError::from_codec(CodecError::other(std::move(text))); }

}  // namespace

RunnerResult<AsyncPipelineAudioSink> AsyncPipelineAudioSink::create(std::vector<BoxedDynNode> nodes,
                                                                    BoxedAudioWriter writer,
                                                                    std::size_t queue_capacity) {
  if (nodes.empty()) return std::unexpected(RunnerError::invalid_data("AsyncPipelineAudioSink requires at least 1 node"));
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    if (nodes[k]->output_kind() != nodes[k + 1]->input_kind())
      return std::unexpected(RunnerError::invalid_data("pipeline node kind mismatch"));
  }
  if (nodes.back()->output_kind() != NodeKind::Pcm)
    return std::unexpected(RunnerError::invalid_data("AsyncPipelineAudioSink requires last node output PCM"));

  const NodeKind input_kind = nodes.front()->input_kind();
  auto errors = std::make_shared<StageErrorStore>();
  auto stages = start_sink_stages(std::move(nodes), std::move(writer), errors, queue_capacity == 0 ? 1 : queue_capacity);
  if (!stages) return std::unexpected(RunnerError::from_codec(std::move(stages.error())));
  return AsyncPipelineAudioSink(std::move(*stages), std::move(errors), input_kind);
}

rt::Task<RunnerStatus> AsyncPipelineAudioSink::push(NodeBuffer buf) {
  if (finalized_)
    co_return std::unexpected(
        RunnerError::from_codec(CodecError::invalid_state("async pipeline audio sink already finalized")));
  if (buf.kind() != input_kind_)
    co_return std::unexpected(RunnerError::invalid_data("async pipeline audio sink input kind mismatch"));
  const bool sent = co_await send(PipelineMsg::data(std::move(buf)));
  if (sent) co_return RunnerStatus{};
  RunnerStatus closed = co_await outcome(Queue0::Closed);
  co_return closed;
}

rt::Task<RunnerStatus> AsyncPipelineAudioSink::finalize() {
  if (finalized_) co_return RunnerStatus{};
  finalized_ = true;
  const bool sent = co_await send(PipelineMsg::flush());
  input_.close();  // nothing follows the end of the stream
  RunnerStatus result = co_await outcome(sent ? Queue0::Finished : Queue0::Closed);
  co_return result;
}

rt::Task<bool> AsyncPipelineAudioSink::send(PipelineMsg msg) {
  // Each co_await on its own (see runtime/task.hpp).
  if (!input_.valid()) co_return false;
  auto sent = co_await input_.send_async(std::move(msg));
  co_return sent.has_value();
}

rt::Task<RunnerStatus> AsyncPipelineAudioSink::last_stage_result() {
  if (!last_result_) {
    if (!last_.valid()) {
      last_result_.emplace();
    } else {
      rt::JoinHandle<IoStatus> last = std::exchange(last_, {});
      rt::JoinResult<IoStatus> joined = co_await last.join();
      if (!joined) {
        last_result_.emplace(std::unexpected(codec_other("async pipeline audio sink join failed: " +
                                                          joined.error().to_string())));
      } else if (!*joined) {
        last_result_.emplace(std::unexpected(RunnerError::from_io(std::move(joined->error()))));
      } else {
        last_result_.emplace();
      }
    }
  }
  co_return *last_result_;
}

// Queue 0 closes once stage 0 has ended, and every stage ends soon after
// it: a failed node passes the end of the stream on, a failed writer ends the last stage
// at once (which closes the queues before it one by one). So the wait for
// the last stage is short, and it tells a writer failure (the real cause
// behind "next stage channel closed") from a node failure.
//
// After the end of the stream went through, a recorded node error fails `finalize` too:
// the last stage goes on after its node fails, and a middle stage may fail
// while the end of the stream is already on its way, so its own result can be Ok although
// buffers were lost.
rt::Task<RunnerStatus> AsyncPipelineAudioSink::outcome(Queue0 queue) {
  RunnerStatus last = co_await last_stage_result();
  if (!last) co_return last;
  if (std::optional<CodecError> recorded = errors_->recorded())
    co_return std::unexpected(RunnerError::from_codec(std::move(*recorded)));
  if (queue == Queue0::Closed) co_return std::unexpected(codec_other(kChannelClosed));
  co_return RunnerStatus{};
}

}  // namespace kestrune
