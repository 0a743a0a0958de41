// The fork-join node: every input buffer goes (as a deep copy) into each of
// several branch pipelines; whenever every branch has an output waiting, the
// oldest output of each is joined by a reducer into one output buffer.
//
//            +--> branch 0 --> queue 0 --+
//   push --> +--> branch 1 --> queue 1 --+--> reduce --> out --> pull
//            +--> branch n --> queue n --+
//
// - Neither push nor pull waits for the branches: each (but the end-of-input
//   push) collects what the branches have delivered so far (`pump_all`) and
//   joins what it can.
//   After end of input, pull answers Again while the branches still work
//   (the stage driving the node keeps pulling) and Eof once a branch has
//   ended and no further join is possible.
// - Branches are AsyncDynPipelines of the runtime that runs this node; the
//   node talks to them only through their channels, and blocks only in
//   `reset`, on each branch's forced reset in turn.
// - A reset also drops whatever the branches delivered for the old stream
//   and this node has not collected yet, end-of-stream markers included, so
//   the next stream starts from clean channels.
//
// Name and kinds as a pipeline node are given by the wrapper that owns it.
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/codec_error.hpp"
#include "pipeline/fork_join/reduce.hpp"
#include "pipeline/async_dyn_pipeline.hpp"

namespace kestrune {

inline constexpr const char* kForkJoinResetOutsideRuntime =
    "async fork-join reset must run inside the runtime of its branch pipelines (on a pipeline stage thread)";

// Everything of the fork-join node except the reducer.
class ForkJoinBranches {
 public:
  // InvalidData for no branch or for branches whose input or output kinds
  // differ from the first's; the pipelines are dropped on failure.
  static CodecResult<ForkJoinBranches> create(std::vector<AsyncDynPipeline> pipelines);

  NodeKind input_kind() const { return input_kind_; }
  NodeKind output_kind() const { return output_kind_; }
  std::size_t branch_count() const { return pipelines_.size(); }

  // The checks of `push`, then a copy of the buffer into every branch, or
  // the end of input to every branch (nullopt).
  CodecStatus send(std::optional<NodeBuffer> buf);
  // Moves every output the branches have delivered into the branch queues.
  CodecStatus pump_all();
  // The front buffer of every queue, in branch order, when none is empty.
  std::optional<std::vector<NodeBuffer>> take_join_set();
  void emit(NodeBuffer joined) { out_.push_back(std::move(joined)); }
  std::optional<NodeBuffer> pop_joined();
  bool ended() const { return eof_; }
  // What pull answers when nothing is joined: Eof once a branch has ended
  // with an empty queue after end of input, Again otherwise.
  CodecError idle_answer();
  CodecStatus reset();

 private:
  ForkJoinBranches(std::vector<AsyncDynPipeline> pipelines, NodeKind in, NodeKind out);
  void discard_stale_outputs(AsyncDynPipeline& branch) const;

  std::vector<AsyncDynPipeline> pipelines_;
  std::vector<std::deque<NodeBuffer>> queues_;
  std::vector<bool> branch_eof_;
  std::deque<NodeBuffer> out_;
  NodeKind input_kind_;
  NodeKind output_kind_;
  bool flushed_ = false;
  bool eof_ = false;
  // Messages (buffers and ends of input) sent to each branch since the last
  // reset: a bound on the end-of-stream markers a branch can still owe.
  std::size_t sent_since_reset_ = 0;
};

template <Reduce R>
class AsyncForkJoinNode {
 public:
  static CodecResult<AsyncForkJoinNode> create(std::vector<AsyncDynPipeline> pipelines, R reducer) {
    auto branches = ForkJoinBranches::create(std::move(pipelines));
    if (!branches) return std::unexpected(branches.error());
    return AsyncForkJoinNode(std::move(*branches), std::move(reducer));
  }

  AsyncForkJoinNode(AsyncForkJoinNode&&) noexcept = default;
  AsyncForkJoinNode& operator=(AsyncForkJoinNode&&) noexcept = default;

  NodeKind input_kind() const { return branches_.input_kind(); }
  NodeKind output_kind() const { return branches_.output_kind(); }

  // nullopt is the end of input. A branch or reducer error is returned as is.
  // The end of input only reaches the branches: pipeline stages ignore what
  // an end-of-input push returns, so a join failing there would be lost.
  // The pull that always follows it collects and joins instead.
  CodecStatus push(std::optional<NodeBuffer> buf) {
    const bool end_of_input = !buf;
    if (auto sent = branches_.send(std::move(buf)); !sent || end_of_input) return sent;
    return collect();
  }

  CodecResult<NodeBuffer> pull() {
    if (auto joined = branches_.pop_joined()) return std::move(*joined);
    if (branches_.ended()) return std::unexpected(CodecError::eof());
    if (auto collected = collect(); !collected) return std::unexpected(collected.error());
    if (auto joined = branches_.pop_joined()) return std::move(*joined);
    return std::unexpected(branches_.idle_answer());
  }

  // Blocks on every branch's forced reset in turn; must run inside the
  // branches' runtime (a pipeline stage thread is).
  CodecStatus reset() { return branches_.reset(); }

  R& reducer() { return reducer_; }

 private:
  AsyncForkJoinNode(ForkJoinBranches branches, R reducer)
      : branches_(std::move(branches)), reducer_(std::move(reducer)) {}

  // pump_all, then join while every branch has an output. The buffers of a
  // failed join are lost with it.
  CodecStatus collect() {
    if (auto pumped = branches_.pump_all(); !pumped) return pumped;
    while (auto items = branches_.take_join_set()) {
      auto joined = reducer_.reduce(std::span<const NodeBuffer>(*items));
      if (!joined) return std::unexpected(joined.error());
      branches_.emit(std::move(*joined));
    }
    return {};
  }

  ForkJoinBranches branches_;
  R reducer_;
};

}  // namespace kestrune
