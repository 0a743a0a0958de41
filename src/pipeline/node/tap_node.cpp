/*
 * Implements IdentityNode, which queues each buffer of its own kind until pulled, and builds the
 * error for a tap sink failure. After a flush, every push fails as already flushed.
 */
#include "pipeline/node/tap_node.hpp"

namespace kestrune {

CodecStatus IdentityNode::push(std::optional<NodeBuffer> buf) {
  if (queue_.flushed()) return std::unexpected(CodecError::invalid_state("already flushed"));
  if (!buf) {
    queue_.mark_flushed();
    return {};
  }
  if (buf->kind() != kind_) return std::unexpected(CodecError::invalid_data("identity node buffer kind mismatch"));
  queue_.push(std::move(*buf));
  return {};
}

CodecResult<NodeBuffer> IdentityNode::pull() { return queue_.pop(); }

CodecStatus IdentityNode::reset() {
  queue_.reset();
  return {};
}

CodecError map_sink_err(const RunnerError& e) { return CodecError::context("tap node sink error: ", e); }

}  // namespace kestrune
