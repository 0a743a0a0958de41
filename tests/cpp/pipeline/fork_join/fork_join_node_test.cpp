#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "codec/processor/gain_processor.hpp"
#include "codec/processor/pcm_test_util.hpp"
#include "pipeline/fork_join/fork_join_node.hpp"
#include "pipeline/pipeline_test_util.hpp"
#include "pipeline/node/processor_node.hpp"
#include "pipeline/node/tap_node.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing_util::expect_err;
using testing_util::expect_tag;
using testing_util::kDeadline;
using testing_util::nodes;
using testing_util::pcm;
using testing_util::pkt;
using testing_util::tag_of;
using testing_util::within;
using Clock = std::chrono::steady_clock;

// Shared between a test and a ProbeNode running on a stage thread: gates
// that hold the node's pushes or its end of input, and how many outputs the
// stage has certainly sent on (counted at the pull after the one that
// returned them).
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool data_gate_open = true;
  bool flush_gate_open = true;
  std::size_t delivered = 0;
  std::optional<std::int64_t> refuse;  // set before the branch starts

  void set_gates(bool data, bool flush) {
    std::lock_guard lock(mu);
    data_gate_open = data;
    flush_gate_open = flush;
    cv.notify_all();
  }
  // Bounded, so that a failed test cannot leave a stage thread stuck.
  void wait_gate(bool Probe::*gate) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kDeadline, [&] { return this->*gate; });
  }
  void wait_delivered(std::size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return delivered >= n; })) << "branch delivered " << delivered;
  }
};

class ProbeNode final : public DynNode {
 public:
  ProbeNode(std::shared_ptr<Probe> probe, NodeKind in = NodeKind::Packet, NodeKind out = NodeKind::Packet)
      : probe_(std::move(probe)), inner_(in), out_(out) {}
  const char* name() const override { return "probe"; }
  NodeKind input_kind() const override { return inner_.input_kind(); }
  NodeKind output_kind() const override { return out_; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    probe_->wait_gate(buf ? &Probe::data_gate_open : &Probe::flush_gate_open);
    if (buf && probe_->refuse == tag_of(*buf)) return std::unexpected(CodecError::invalid_data("branch refused"));
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override {
    {
      std::lock_guard lock(probe_->mu);
      probe_->delivered = handed_out_;
      probe_->cv.notify_all();
    }
    auto r = inner_.pull();
    if (r) ++handed_out_;
    return r;
  }
  CodecStatus reset() override { return inner_.reset(); }

 private:
  std::shared_ptr<Probe> probe_;
  IdentityNode inner_;
  NodeKind out_;
  std::size_t handed_out_ = 0;
};

std::unique_ptr<IdentityNode> ident(NodeKind k = NodeKind::Packet) { return std::make_unique<IdentityNode>(k); }
std::unique_ptr<ProbeNode> probe_node(std::shared_ptr<Probe> p) { return std::make_unique<ProbeNode>(std::move(p)); }

// Joins buffers that carry the same tag (the branches must stay in step)
// into a copy of the first; refuses the tag `refuse`.
struct TagJoin {
  std::optional<std::int64_t> refuse;
  CodecResult<NodeBuffer> reduce(std::span<const NodeBuffer> items) {
    const std::int64_t tag = tag_of(items.front());
    for (const auto& item : items)
      if (tag_of(item) != tag)
        return std::unexpected(CodecError::other("branches out of step: " + std::to_string(tag) + " joined with " +
                                                 std::to_string(tag_of(item))));
    if (refuse == tag) return std::unexpected(CodecError::invalid_data("reducer refused the join"));
    return items.front().clone();
  }
};
static_assert(Reduce<TagJoin>);
static_assert(Reduce<ReduceSum> && Reduce<ReduceConcat> && Reduce<ReduceXor>);

using Branches = std::vector<std::vector<BoxedDynNode>>;

template <class... V>
Branches branches(V... v) {
  Branches b;
  (b.push_back(std::move(v)), ...);
  return b;
}

CodecResult<std::vector<AsyncDynPipeline>> branch_pipelines(Branches lists) {
  std::vector<AsyncDynPipeline> out;
  for (auto& list : lists) {
    auto p = AsyncDynPipeline::create(std::move(list));
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// A runtime and one fork-join node whose branches run in it. The node goes
// first (closing the branch inputs ends their stages), then the runtime.
template <class R = TagJoin>
struct ForkJoinHarness {
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create());
  std::optional<AsyncForkJoinNode<R>> node;

  ~ForkJoinHarness() {
    node.reset();
    runtime.reset();
  }
  CodecStatus build(Branches lists, R reducer = {}) {
    auto ctx = runtime->enter();
    auto pipelines = branch_pipelines(std::move(lists));
    if (!pipelines) return std::unexpected(pipelines.error());
    auto n = AsyncForkJoinNode<R>::create(std::move(*pipelines), std::move(reducer));
    if (!n) return std::unexpected(n.error());
    node.emplace(std::move(*n));
    return {};
  }
  // The node's reset needs the runtime's context, as on a stage thread.
  CodecStatus reset() {
    auto ctx = runtime->enter();
    return node->reset();
  }
  // Pulls until the node answers something other than Again.
  PipelineOutput pull_ready() {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      auto r = node->pull();
      if (r || !r.error().is_again() || Clock::now() > deadline) return r;
      std::this_thread::sleep_for(200us);
    }
  }
  // Pulls every joined output up to the end of stream.
  std::vector<std::int64_t> drain_to_eof() {
    std::vector<std::int64_t> tags;
    for (;;) {
      auto r = pull_ready();
      if (!r) {
        EXPECT_EQ(r.error(), CodecError::eof()) << r.error().to_string();
        return tags;
      }
      tags.push_back(tag_of(*r));
    }
  }
};

std::vector<std::int64_t> iota_tags(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t t = from; t < to; ++t) v.push_back(t);
  return v;
}

TEST(AsyncForkJoinNode, CreationChecksBranches) {
  within(kDeadline, [] {
    auto probe = std::make_shared<Probe>();
    struct Case {
      const char* what;
      Branches lists;
      const char* want;
    };
    Case cases[] = {
        {"no branch", {}, "async fork-join requires at least 1 pipeline"},
        {"input kinds", branches(nodes(ident()), nodes(ident(NodeKind::Pcm))),
         "async fork-join pipeline input kind mismatch"},
        {"output kinds",
         branches(nodes(ident()), nodes(std::make_unique<ProbeNode>(probe, NodeKind::Packet, NodeKind::Pcm))),
         "async fork-join pipeline output kind mismatch"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      ForkJoinHarness<> h;
      auto r = h.build(std::move(c.lists));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CodecError::invalid_data(c.want));
    }
  });
}

TEST(AsyncForkJoinNode, OneBranchPassesBuffersUnchangedAndInOrder) {
  within(kDeadline, [] {
    auto probe = std::make_shared<Probe>();
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(ident(NodeKind::Pcm), std::make_unique<ProbeNode>(probe, NodeKind::Pcm,
                                                                                         NodeKind::Pcm)))));
    EXPECT_EQ(h.node->input_kind(), NodeKind::Pcm);
    EXPECT_EQ(h.node->output_kind(), NodeKind::Pcm);
    EXPECT_EQ(h.node->pull().error(), CodecError::again());

    // A delivered output is handed out at the very next pull.
    NodeBuffer first = pcm(0, 16);
    std::memset(first.pcm().planes()[1].data(), 0x5a, first.pcm().planes()[1].size());
    ASSERT_TRUE(h.node->push(first.clone()));
    probe->wait_delivered(1);
    auto out = h.node->pull();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->pcm().pts(), 0);
    EXPECT_EQ(out->pcm().planes(), first.pcm().planes());
    EXPECT_EQ(out->pcm().format(), first.pcm().format());

    for (int t = 1; t < 50; ++t) ASSERT_TRUE(h.node->push(pcm(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(1, 50));
    EXPECT_EQ(h.node->pull().error(), CodecError::eof()) << "Eof for good";
  });
}

TEST(AsyncForkJoinNode, AfterEndOfInputAnswersAgainUntilLateJoinsThenEof) {
  within(kDeadline, [] {
    auto slow = std::make_shared<Probe>();
    slow->set_gates(false, true);  // the second branch is stuck in its first push
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(ident()), nodes(ident(), probe_node(slow)))));
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    ASSERT_TRUE(h.node->push(std::nullopt)) << "a repeated end of input before the end is allowed";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h.node->pull().error(), CodecError::again());

    slow->set_gates(true, true);
    EXPECT_EQ(h.drain_to_eof(), iota_tags(0, 3));
    EXPECT_EQ(h.node->pull().error(), CodecError::eof());
  });
}

TEST(AsyncForkJoinNode, PushRefusals) {
  within(kDeadline, [] {
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(ident()), nodes(ident()))));
    EXPECT_EQ(h.node->push(pcm(1)).error(), CodecError::invalid_data("async fork-join input kind mismatch"));
    ASSERT_TRUE(h.node->push(pkt(1)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.node->push(pkt(2)).error(), CodecError::invalid_state("async fork-join received data after flush"));
    EXPECT_EQ(h.node->push(pcm(2)).error(), CodecError::invalid_state("async fork-join received data after flush"))
        << "the flush is checked before the kind";
    EXPECT_EQ(h.drain_to_eof(), iota_tags(1, 2)) << "the refused buffer reached no branch";
    EXPECT_EQ(h.node->push(std::nullopt).error(), CodecError::invalid_state("async fork-join already eof"));
    EXPECT_EQ(h.node->push(pkt(3)).error(), CodecError::invalid_state("async fork-join already eof"));
  });
}

TEST(AsyncForkJoinNode, ResetStartsANewStream) {
  within(kDeadline, [] {
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(ident()), nodes(ident(), ident()), nodes(ident()))));
    for (int t = 0; t < 4; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(0, 4));

    ASSERT_TRUE(h.reset());
    EXPECT_EQ(h.node->pull().error(), CodecError::again()) << "open again, nothing left over";
    for (int t = 10; t < 14; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(10, 14));
  });
}

TEST(AsyncForkJoinNode, ResetOutsideTheRuntimeIsRefused) {
  within(kDeadline, [] {
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(ident()))));
    EXPECT_EQ(h.node->reset().error(), CodecError::invalid_state(kForkJoinResetOutsideRuntime));
  });
}

// A reducer error comes out of whichever call attempted the join, and the
// node goes on with the next join. An end of input never joins: a stage
// ignores what that push returns, so the error must wait for the pull.
TEST(AsyncForkJoinNode, ReducerErrorSurfacesFromThePushOrPullThatJoined) {
  within(kDeadline, [] {
    const CodecError refused = CodecError::invalid_data("reducer refused the join");
    enum class Via { Push, Pull, PullAfterEndOfInput };
    for (Via via : {Via::Push, Via::Pull, Via::PullAfterEndOfInput}) {
      SCOPED_TRACE(static_cast<int>(via));
      auto a = std::make_shared<Probe>();
      auto b = std::make_shared<Probe>();
      ForkJoinHarness<> h;
      ASSERT_TRUE(h.build(branches(nodes(probe_node(a)), nodes(probe_node(b))), TagJoin{1}));
      b->set_gates(false, true);  // no join can happen within this push
      ASSERT_TRUE(h.node->push(pkt(1)));
      b->set_gates(true, true);
      a->wait_delivered(1);
      b->wait_delivered(1);
      switch (via) {
        case Via::Push:
          EXPECT_EQ(h.node->push(pkt(2)).error(), refused) << "the buffer itself went out before the join";
          break;
        case Via::Pull:
          EXPECT_EQ(h.node->pull().error(), refused);
          ASSERT_TRUE(h.node->push(pkt(2)));
          break;
        case Via::PullAfterEndOfInput:
          ASSERT_TRUE(h.node->push(std::nullopt));
          EXPECT_EQ(h.node->pull().error(), refused);
          EXPECT_EQ(h.drain_to_eof(), iota_tags(0, 0));
          continue;
      }
      ASSERT_TRUE(h.node->push(std::nullopt));
      EXPECT_EQ(h.drain_to_eof(), iota_tags(2, 3));
    }
  });
}

TEST(AsyncForkJoinNode, BranchErrorSurfacesUnchanged) {
  within(kDeadline, [] {
    auto probe = std::make_shared<Probe>();
    probe->refuse = 1;
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(probe_node(probe)))));
    probe->set_gates(false, true);  // nothing reaches the branch's node before the pull
    ASSERT_TRUE(h.node->push(pkt(1)));
    ASSERT_TRUE(h.node->push(pkt(2)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    probe->set_gates(true, true);
    auto r = h.pull_ready();
    ASSERT_FALSE(r) << "got buffer " << tag_of(*r);
    EXPECT_EQ(r.error(), CodecError::invalid_data("branch refused"));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(2, 3)) << "the branch goes on after its failed push";
  });
}

// Two branches, the second slower: its end-of-stream marker arrives after
// the node has ended. A reset must not leave it behind, or the next stream
// would end at once with nothing joined.
TEST(AsyncForkJoinNode, ResetLeavesNoStaleEndOfStreamInASlowBranch) {
  within(kDeadline, [] {
    auto slow = std::make_shared<Probe>();
    slow->set_gates(true, false);  // the slow branch holds its end of input
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(ident()), nodes(probe_node(slow)))));
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(0, 3)) << "the fast branch ended the stream";

    slow->set_gates(true, true);  // the slow branch now sends its Eof
    ASSERT_TRUE(h.reset());       // ...which the reset waits for and drops
    for (int t = 10; t < 13; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(10, 13));
  });
}

// Mid-stream: outputs the fast branch delivered before a reset must not be
// joined with the new stream's outputs of the slow one.
TEST(AsyncForkJoinNode, ResetLeavesNoStaleOutputsInAnyBranch) {
  within(kDeadline, [] {
    auto fast = std::make_shared<Probe>();
    auto slow = std::make_shared<Probe>();
    slow->set_gates(false, true);
    ForkJoinHarness<> h;
    ASSERT_TRUE(h.build(branches(nodes(probe_node(fast)), nodes(probe_node(slow)))));
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    fast->wait_delivered(2);
    EXPECT_EQ(h.node->pull().error(), CodecError::again()) << "collected a part of the fast branch's outputs";
    slow->set_gates(true, true);
    ASSERT_TRUE(h.reset());

    for (int t = 10; t < 14; ++t) ASSERT_TRUE(h.node->push(pkt(t)));
    ASSERT_TRUE(h.node->push(std::nullopt));
    EXPECT_EQ(h.drain_to_eof(), iota_tags(10, 14));
  });
}

// The node inside a pipeline: three branches (gain 0.5, gain 0.25,
// identity) summed, as the pipeline's middle and last stage. Every sample
// must come out as exactly 1.75 times the input, in order, and after a
// reset of the pipeline a second stream as well.
class ForkJoinPipelineNode final : public DynNode {
 public:
  explicit ForkJoinPipelineNode(AsyncForkJoinNode<ReduceSum> node) : node_(std::move(node)) {}
  const char* name() const override { return "async-fork-join"; }
  NodeKind input_kind() const override { return node_.input_kind(); }
  NodeKind output_kind() const override { return node_.output_kind(); }
  CodecStatus push(std::optional<NodeBuffer> buf) override { return node_.push(std::move(buf)); }
  CodecResult<NodeBuffer> pull() override { return node_.pull(); }
  CodecStatus reset() override { return node_.reset(); }

 private:
  AsyncForkJoinNode<ReduceSum> node_;
};

std::unique_ptr<DynNode> gain_node(double g) {
  return std::make_unique<ProcessorNode<GainProcessor>>(std::move(*GainProcessor::create(std::nullopt, g)));
}

NodeBuffer ramp(std::int64_t index) {
  constexpr std::size_t n = 64;
  std::vector<std::vector<float>> ch(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    ch[0][i] = static_cast<float>((index * 7 + static_cast<std::int64_t>(i)) % 512) / 1024.0f;
    ch[1][i] = -ch[0][i] / 2;
  }
  return NodeBuffer(test::make_frame<float>(test::format_of<float>(48000, 2, true), ch, index * n));
}

TEST(AsyncForkJoinNode, ThreeBranchSumInsideAPipeline) {
  within(std::chrono::milliseconds(60000), [] {
    for (bool last : {true, false}) {
      SCOPED_TRACE(last ? "last stage" : "middle stage");
      testing_util::PipelineHarness h;
      {
        auto ctx = h.runtime->enter();
        auto ps = branch_pipelines(branches(nodes(gain_node(0.5)), nodes(gain_node(0.25)), nodes(ident(NodeKind::Pcm))));
        ASSERT_TRUE(ps);
        auto fj = AsyncForkJoinNode<ReduceSum>::create(std::move(*ps), ReduceSum());
        ASSERT_TRUE(fj);
        std::vector<BoxedDynNode> outer;
        outer.push_back(std::make_unique<ForkJoinPipelineNode>(std::move(*fj)));
        if (!last) outer.push_back(ident(NodeKind::Pcm));
        ASSERT_TRUE(h.build(std::move(outer)));
      }
      for (std::int64_t round = 0; round < 2; ++round) {
        const std::int64_t count = round == 0 ? 1000 : 20;
        for (std::int64_t k = 0; k < count; ++k) ASSERT_TRUE(h.p().push_frame(ramp(k)));
        ASSERT_TRUE(h.p().flush());
        for (std::int64_t k = 0; k < count; ++k) {
          auto r = h.get();
          ASSERT_TRUE(r) << "buffer " << k << ": " << r.error().to_string();
          ASSERT_EQ(r->pcm().pts(), k * 64);
          auto want = test::channels_of<float>(ramp(k).pcm());
          for (auto& c : want)
            for (auto& x : c) x = static_cast<float>(1.75 * x);
          ASSERT_EQ(test::channels_of<float>(r->pcm()), want) << "buffer " << k;
        }
        expect_err(h.get(), CodecError::eof());
        ASSERT_TRUE(h.reset(false));
      }
    }
  });
}

}  // namespace
}  // namespace kestrune
