/*
 * Adapts an AudioProcessor to the node contract. Push turns a flush into send_frame(nullptr),
 * refuses packets, and moves PCM frames into the processor. Pull wraps each received frame in a
 * NodeBuffer. Name and reset forward to the processor.
 */
#include "pipeline/node/processor_node.hpp"

namespace kestrune {

namespace processor_node_detail {

CodecStatus push(AudioProcessor& p, std::optional<NodeBuffer> buf) {
  if (!buf) return p.send_frame(nullptr);
  if (!buf->is_pcm()) return std::unexpected(CodecError::invalid_data("processor expects PCM input"));
  // The buffer is the node's to give: the processor may take its samples.
  return p.send_owned_frame(std::move(buf->pcm()));
}

CodecResult<NodeBuffer> pull(AudioProcessor& p) {
  auto frame = p.receive_frame();
  // The processor's error is passed on unchanged, so the stage loop sees the same error kind it
  // reported.
  if (!frame) return std::unexpected(std::move(frame.error()));
  return NodeBuffer(std::move(*frame));
}

}  // namespace processor_node_detail

const char* BoxedProcessorNode::name() const { return processor_->name(); }
CodecStatus BoxedProcessorNode::push(std::optional<NodeBuffer> buf) {
  return processor_node_detail::push(*processor_, std::move(buf));
}
CodecResult<NodeBuffer> BoxedProcessorNode::pull() { return processor_node_detail::pull(*processor_); }
CodecStatus BoxedProcessorNode::reset() { return processor_->reset(); }

}  // namespace kestrune
