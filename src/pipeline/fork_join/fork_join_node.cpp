#include "pipeline/fork_join/fork_join_node.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"

namespace kestrune {

CodecResult<ForkJoinBranches> ForkJoinBranches::create(std::vector<AsyncDynPipeline> pipelines) {
  if (pipelines.empty())
    return std::unexpected(CodecError::invalid_data("async fork-join requires at least 1 pipeline"));
  const NodeKind in = pipelines.front().input_kind();
  const NodeKind out = pipelines.front().output_kind();
  for (const auto& p : pipelines) {
    if (p.input_kind() != in)
      return std::unexpected(CodecError::invalid_data("async fork-join pipeline input kind mismatch"));
    if (p.output_kind() != out)
      return std::unexpected(CodecError::invalid_data("async fork-join pipeline output kind mismatch"));
  }
  return ForkJoinBranches(std::move(pipelines), in, out);
}

ForkJoinBranches::ForkJoinBranches(std::vector<AsyncDynPipeline> pipelines, NodeKind in, NodeKind out)
    : pipelines_(std::move(pipelines)), queues_(pipelines_.size()), branch_eof_(pipelines_.size(), false),
      input_kind_(in), output_kind_(out) {}

CodecStatus ForkJoinBranches::send(std::optional<NodeBuffer> buf) {
  if (eof_) return std::unexpected(CodecError::invalid_state("async fork-join already eof"));
  if (flushed_ && buf) return std::unexpected(CodecError::invalid_state("async fork-join received data after flush"));
  if (!buf) {
    flushed_ = true;
    ++sent_since_reset_;
    for (auto& p : pipelines_)
      if (auto r = p.flush(); !r) return r;
    return {};
  }
  if (buf->kind() != input_kind_) return std::unexpected(CodecError::invalid_data("async fork-join input kind mismatch"));
  ++sent_since_reset_;
  // Every branch but the last gets a deep copy; the last takes the buffer
  // itself, which nobody else sees.
  const std::size_t last = pipelines_.size() - 1;
  for (std::size_t i = 0; i < last; ++i)
    if (auto r = pipelines_[i].push_frame(buf->clone()); !r) return r;
  return pipelines_[last].push_frame(std::move(*buf));
}

CodecStatus ForkJoinBranches::pump_all() {
  for (std::size_t i = 0; i < pipelines_.size(); ++i) {
    while (!branch_eof_[i]) {
      auto r = pipelines_[i].try_get_frame();
      if (r) {
        queues_[i].push_back(std::move(*r));
        continue;
      }
      if (r.error().is_again()) break;
      if (r.error().is_eof()) {
        branch_eof_[i] = true;
        break;
      }
      return std::unexpected(r.error());
    }
  }
  return {};
}

std::optional<std::vector<NodeBuffer>> ForkJoinBranches::take_join_set() {
  if (std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.empty(); })) return std::nullopt;
  std::vector<NodeBuffer> items;
  items.reserve(queues_.size());
  for (auto& q : queues_) {
    items.push_back(std::move(q.front()));
    q.pop_front();
  }
  return items;
}

std::optional<NodeBuffer> ForkJoinBranches::pop_joined() {
  if (out_.empty()) return std::nullopt;
  NodeBuffer b = std::move(out_.front());
  out_.pop_front();
  return b;
}

CodecError ForkJoinBranches::idle_answer() {
  for (std::size_t i = 0; i < pipelines_.size(); ++i) {
    if (branch_eof_[i] && queues_[i].empty()) {
      if (!flushed_) return CodecError::again();
      eof_ = true;
      return CodecError::eof();
    }
  }
  return CodecError::again();
}

CodecStatus ForkJoinBranches::reset() {
  if (!rt::Runtime::current()) return std::unexpected(CodecError::invalid_state(kForkJoinResetOutsideRuntime));
  for (auto& p : pipelines_) {
    if (auto r = rt::block_on(p.reset(true)); !r) return r;
    discard_stale_outputs(p);
  }
  for (auto& q : queues_) q.clear();
  out_.clear();
  std::fill(branch_eof_.begin(), branch_eof_.end(), false);
  flushed_ = false;
  eof_ = false;
  sent_since_reset_ = 0;
  return {};
}

// Once the forced reset is acknowledged, everything the branch will ever
// deliver for the old stream is already in its output channel (its last
// stage sends before it answers), and nothing new is in flight (this node is
// the branch's only producer, and it sends nothing meanwhile). Left there,
// an old output would be joined with a new one, and an old end-of-stream
// marker would end the next stream before anything was joined.
void ForkJoinBranches::discard_stale_outputs(AsyncDynPipeline& branch) const {
  // A branch owes at most one end-of-stream marker per message sent since
  // the last reset; more Eof answers mean its output has closed for good.
  std::size_t eofs = 0;
  for (;;) {
    auto r = branch.try_get_frame();
    if (r) continue;
    if (r.error().is_again()) return;
    if (r.error().is_eof() && ++eofs > sent_since_reset_) return;
  }
}

}  // namespace kestrune
