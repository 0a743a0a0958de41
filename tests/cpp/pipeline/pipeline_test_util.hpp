// Small helpers shared by the node and pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/async_dyn_pipeline.hpp"
#include "pipeline/node/tap_node.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::testing_util {

// A packet buffer identified by its pts.
inline NodeBuffer pkt(std::int64_t tag) {
  CodecPacket p;
  p.pts = tag;
  p.data = {static_cast<std::uint8_t>(tag & 0xff)};
  return NodeBuffer(std::move(p));
}

inline NodeBuffer pcm(std::int64_t tag, std::size_t samples = 8) {
  AudioFormat f{48000, SampleFormat::F32(true), 2, 3};
  auto frame = AudioFrame::new_alloc(f, samples);
  EXPECT_TRUE(frame.has_value());
  frame->set_pts(tag);
  return NodeBuffer(std::move(*frame));
}

// A PCM identity node that misbehaves on request, at its push number `at`
// (counting from 0).
class FaultyPcmNode final : public DynNode {
 public:
  enum class Fault { None, PushError, PullError, Throw, Packet, AgainAfterFlush };
  FaultyPcmNode(Fault fault, int at = 0) : fault_(fault), at_(at) {}
  const char* name() const override { return "faulty"; }
  NodeKind input_kind() const override { return NodeKind::Pcm; }
  NodeKind output_kind() const override { return NodeKind::Pcm; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    if (!buf) flushed_ = true;
    if (buf && pushes_++ == at_) {
      if (fault_ == Fault::PushError) return std::unexpected(CodecError::other("boom"));
      if (fault_ == Fault::Throw) throw std::runtime_error("exploded");
      if (fault_ == Fault::Packet) {
        packet_next_ = true;  // in place of this buffer
        return {};
      }
      if (fault_ == Fault::PullError) pull_fails_ = true;
    }
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override {
    if (std::exchange(pull_fails_, false)) return std::unexpected(CodecError::other("bad pull"));
    if (std::exchange(packet_next_, false)) return pkt(99);
    if (flushed_ && fault_ == Fault::AgainAfterFlush) return std::unexpected(CodecError::again());
    return inner_.pull();
  }

 private:
  IdentityNode inner_{NodeKind::Pcm};
  Fault fault_;
  int at_;
  int pushes_ = 0;
  bool flushed_ = false;
  bool pull_fails_ = false;
  bool packet_next_ = false;
};

inline std::int64_t tag_of(const NodeBuffer& b) {
  return b.is_pcm() ? b.pcm().pts().value_or(-1) : b.packet().pts.value_or(-1);
}

// Owns a runtime and a pipeline built in it; drops the pipeline first (its
// stages end once its input closes), then the runtime (which waits for them).
struct PipelineHarness {
  std::unique_ptr<rt::Runtime> runtime;
  std::optional<AsyncDynPipeline> pipeline;

  explicit PipelineHarness(rt::RuntimeOptions o = {}) : runtime(std::move(*rt::Runtime::create(o))) {}
  ~PipelineHarness() { shutdown(); }

  CodecStatus build(std::vector<BoxedDynNode> nodes, std::size_t capacity = kUnbounded) {
    auto ctx = runtime->enter();
    auto p = AsyncDynPipeline::create(std::move(nodes), capacity);
    if (!p) return std::unexpected(p.error());
    pipeline.emplace(std::move(*p));
    return {};
  }
  AsyncDynPipeline& p() { return *pipeline; }
  PipelineOutput get() { return runtime->block_on(pipeline->get_frame()); }
  CodecStatus reset(bool force) { return runtime->block_on(pipeline->reset(force)); }
  void shutdown() {
    pipeline.reset();
    runtime.reset();
  }
};

template <class... N>
std::vector<BoxedDynNode> nodes(std::unique_ptr<N>... n) {
  std::vector<BoxedDynNode> v;
  (v.push_back(std::move(n)), ...);
  return v;
}

inline void expect_tag(const PipelineOutput& r, std::int64_t tag) {
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(tag_of(*r), tag);
}

inline void expect_err(const PipelineOutput& r, const CodecError& e) {
  ASSERT_FALSE(r.has_value()) << "expected an error, got buffer " << tag_of(*r);
  EXPECT_EQ(r.error(), e) << r.error().to_string();
}

// Holds everything until flushed, then answers Again `again_after_flush`
// times before giving its outputs, like a node waiting for work of its own
// (with 0: like a node whose outputs are far longer than its inputs).
class SlowFlushNode final : public DynNode {
 public:
  explicit SlowFlushNode(int again_after_flush) : not_yet_(again_after_flush) {}
  const char* name() const override { return "slow-flush"; }
  NodeKind input_kind() const override { return NodeKind::Packet; }
  NodeKind output_kind() const override { return NodeKind::Packet; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    if (buf) q_.push_back(std::move(*buf));
    else flushed_ = true;
    return {};
  }
  CodecResult<NodeBuffer> pull() override {
    if (!flushed_ || not_yet_-- > 0) return std::unexpected(CodecError::again());
    if (q_.empty()) return std::unexpected(CodecError::eof());
    NodeBuffer b = std::move(q_.front());
    q_.pop_front();
    return b;
  }

 private:
  std::deque<NodeBuffer> q_;
  bool flushed_ = false;
  int not_yet_;
};

}  // namespace kestrune::testing_util
