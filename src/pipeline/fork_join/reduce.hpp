// The reducer contract of the fork-join node and the seven built-in
// reducers.
//
// A reducer combines one item per branch (in branch order, never empty when
// the fork-join node calls it) into one new buffer. The items are borrowed:
// they stay the caller's, and a reducer that needs to keep one copies it.
//
//   ReduceSum / ReduceProduct (optional weights), ReduceMean, ReduceMax,
//   ReduceMin   sample-wise over PCM of one shape (see pcm_reduce)
//   ReduceConcat  PCM along the time axis, or packet payloads, in item order
//   ReduceXor     byte-wise exclusive or of equally long packet payloads
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <vector>

#include "base/codec_error.hpp"
#include "pipeline/fork_join/pcm_reduce.hpp"
#include "pipeline/node/node_interface.hpp"

namespace kestrune {

template <class R>
concept Reduce = requires(R& r, std::span<const NodeBuffer> items) {
  { r.reduce(items) } -> std::same_as<CodecResult<NodeBuffer>>;
};

// Sum or product with optional per-item weights.
template <PcmReduceOp Op>
class WeightedPcmReduce {
 public:
  explicit WeightedPcmReduce(std::optional<std::vector<double>> weight = std::nullopt) : weight_(std::move(weight)) {}
  CodecResult<NodeBuffer> reduce(std::span<const NodeBuffer> items) const {
    if (!weight_) return reduce_nodebuffer_pcm(items, Op);
    return reduce_nodebuffer_pcm(items, Op, std::span<const double>(*weight_));
  }
  const std::optional<std::vector<double>>& weight() const { return weight_; }

 private:
  std::optional<std::vector<double>> weight_;
};

template <PcmReduceOp Op>
class PlainPcmReduce {
 public:
  CodecResult<NodeBuffer> reduce(std::span<const NodeBuffer> items) const { return reduce_nodebuffer_pcm(items, Op); }
};

using ReduceSum = WeightedPcmReduce<PcmReduceOp::Sum>;
using ReduceProduct = WeightedPcmReduce<PcmReduceOp::Product>;
using ReduceMean = PlainPcmReduce<PcmReduceOp::Mean>;
using ReduceMax = PlainPcmReduce<PcmReduceOp::Max>;
using ReduceMin = PlainPcmReduce<PcmReduceOp::Min>;

// The first item decides: PCM items (same format and time base, any sample
// counts) are joined along the time axis; packet payloads are appended.
CodecResult<NodeBuffer> reduce_concat(std::span<const NodeBuffer> items);
// Packets of one time base and one payload length.
CodecResult<NodeBuffer> reduce_xor(std::span<const NodeBuffer> items);

class ReduceConcat {
 public:
  CodecResult<NodeBuffer> reduce(std::span<const NodeBuffer> items) const { return reduce_concat(items); }
};

class ReduceXor {
 public:
  CodecResult<NodeBuffer> reduce(std::span<const NodeBuffer> items) const { return reduce_xor(items); }
};

}  // namespace kestrune
