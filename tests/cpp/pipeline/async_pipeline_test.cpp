/*
 * Tests for AsyncDynPipeline, which runs each node of a chain as its own stage on one of the
 * runtime's blocking threads and passes buffers between stages in order. Frames go in through
 * push_frame, flush and reset, and come out through get_frame or try_get_frame; node errors and
 * end-of-stream markers come out as items in the same stream. Each test builds through
 * PipelineHarness and runs under a deadline, so a stage that never ends fails the test instead of
 * hanging it. Later tests split the pipeline into producer and consumer halves, drop it while
 * stages are busy, and move it while calls are still waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pipeline/async_dyn_pipeline.hpp"
#include "pipeline/pipeline_test_util.hpp"
#include "pipeline/node/tap_node.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing_util::expect_err;
using testing_util::SlowFlushNode;
using testing_util::expect_tag;
using testing_util::kDeadline;
using testing_util::nodes;
using testing_util::PipelineHarness;
using testing_util::pkt;
using testing_util::pcm;
using testing_util::tag_of;
using testing_util::within;

// Nodes default to Packet kind. A Pcm node given a packet reports the mismatch itself, as the
// last-stage test shows.
std::unique_ptr<IdentityNode> ident(NodeKind k = NodeKind::Packet) { return std::make_unique<IdentityNode>(k); }

// The error an identity node gives when pushed after a flush. Tests compare whole errors, so kind
// and message must both match.
const CodecError kFlushed = CodecError::invalid_state("already flushed");

TEST(AsyncDynPipeline, OneIdentityNodePassesBuffersThrough) {
  within(kDeadline, [] {
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(ident())).has_value());
    // With nothing produced yet, the non-blocking get answers Again instead of waiting.
    EXPECT_EQ(h.p().try_get_frame().error(), CodecError::again());
    ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());
    expect_tag(h.get(), 1);
    // The pipeline reports the kinds of its first and last nodes; with one Packet node both are
    // Packet.
    EXPECT_EQ(h.p().input_kind(), NodeKind::Packet);
    EXPECT_EQ(h.p().output_kind(), NodeKind::Packet);
  });
}

TEST(AsyncDynPipeline, FlushEmitsEverythingThenOneEofPerFlush) {
  within(kDeadline, [] {
    // Chains of 1, 2 and 4 stages must all keep the same order: the five tags first, then one Eof
    // for each of the two flushes.
    for (int n_nodes : {1, 2, 4}) {
      PipelineHarness h;
      std::vector<BoxedDynNode> ns;
      for (int i = 0; i < n_nodes; ++i) ns.push_back(ident());
      ASSERT_TRUE(h.build(std::move(ns)).has_value());
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.p().push_frame(pkt(i)).has_value());
      ASSERT_TRUE(h.p().flush().has_value());
      ASSERT_TRUE(h.p().flush().has_value());  // harmless: flush errors are ignored
      for (int i = 0; i < 5; ++i) expect_tag(h.get(), i);
      expect_err(h.get(), CodecError::eof());
      expect_err(h.get(), CodecError::eof());
      EXPECT_EQ(h.p().try_get_frame().error(), CodecError::again()) << "stages stay alive after a flush";
    }
  });
}

TEST(AsyncDynPipeline, GetAfterEofWaitsForMoreOrForTheEnd) {
  within(kDeadline, [] {
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(ident(), ident())).has_value());
    ASSERT_TRUE(h.p().flush().has_value());
    expect_err(h.get(), CodecError::eof());
    // split consumes the pipeline. The closer thread then owns the input half, and this thread can
    // block on get_frame from the output half.
    auto [producer, consumer] = std::move(h.p()).split();
    std::atomic<bool> dropping{false};
    std::thread closer([p = std::move(producer), &dropping]() mutable {
      std::this_thread::sleep_for(50ms);
      dropping = true;
      auto gone = std::move(p);  // dropping the input ends the stages
    });
    // Stage 2 flushes again on the closing Flush ("already flushed" is
    // ignored); then the last stage ends: Eof for good.
    expect_err(h.runtime->block_on(consumer.get_frame()), CodecError::eof());
    // The flag is set just before the drop. Seeing it true means the get waited through the 50 ms
    // sleep and did not end early.
    EXPECT_TRUE(dropping.load()) << "get_frame returned before the input was dropped";
    // Once the last stage has ended, every later get keeps answering Eof.
    expect_err(h.runtime->block_on(consumer.get_frame()), CodecError::eof());
    closer.join();
  });
}

TEST(AsyncDynPipeline, PushAfterFlushInTwoNodesEndsTheChainWithFirstError) {
  within(kDeadline, [] {
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(ident(), ident())).has_value());
    ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());
    ASSERT_TRUE(h.p().flush().has_value());
    expect_tag(h.get(), 1);
    expect_err(h.get(), CodecError::eof());
    // The push succeeds because stage 1 is still running. Its node then rejects the buffer with
    // kFlushed, and that error is forwarded downstream as an item.
    ASSERT_TRUE(h.p().push_frame(pkt(2)).has_value());  // stage 1 still alive when sent
    expect_err(h.get(), kFlushed);
    // These two Eofs follow the pattern of the closing case above: stage 2 flushes when stage 1
    // ends, then ends itself.
    expect_err(h.get(), CodecError::eof());
    expect_err(h.get(), CodecError::eof());
    // Stage 1 ends right after forwarding the error: from then on every
    // push, flush and reset reports the first recorded error.
    CodecStatus r;
    // Stage 1 ends on its own thread, so pushes may still succeed for a while. The loop retries
    // every 1 ms for up to 5 s until a push fails.
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((r = h.p().push_frame(pkt(3))) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kFlushed);
    EXPECT_EQ(h.p().flush().error(), kFlushed);
    // The harness's reset also reports the recorded first error, without reaching any node.
    EXPECT_EQ(h.reset(false).error(), kFlushed);
  });
}

// With a single node there is no later stage to end. The rejection is just the next output, and
// the stage stays alive.
TEST(AsyncDynPipeline, PushAfterFlushInOneNodeIsAnOutputItemAndKeepsRunning) {
  within(kDeadline, [] {
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(ident())).has_value());
    ASSERT_TRUE(h.p().flush().has_value());
    expect_err(h.get(), CodecError::eof());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(h.p().push_frame(pkt(i)).has_value());
      expect_err(h.get(), kFlushed);
    }
    // The reset clears the node's flushed state, so the next push passes through again.
    ASSERT_TRUE(h.reset(false).has_value());
    ASSERT_TRUE(h.p().push_frame(pkt(7)).has_value());
    expect_tag(h.get(), 7);
  });
}

// A push error in the last stage becomes the next output and does not end the stage, unlike an
// error in an intermediate stage.
TEST(AsyncDynPipeline, LastStagePushErrorIsNextItemAndPipelineGoesOn) {
  within(kDeadline, [] {
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(ident(NodeKind::Pcm))).has_value());
    ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());  // the node checks kinds, not the pipeline
    expect_err(h.get(), CodecError::invalid_data("identity node buffer kind mismatch"));
    ASSERT_TRUE(h.p().push_frame(pcm(2)).has_value());
    expect_tag(h.get(), 2);
  });
}

// Both build errors come from checks made before any stage starts, so no runtime thread is taken.
TEST(AsyncDynPipeline, ConstructionErrorsStartNoThread) {
  PipelineHarness h;
  EXPECT_EQ(h.build({}).error(), CodecError::invalid_data("pipeline requires at least 1 node"));
  EXPECT_EQ(h.build(nodes(ident(NodeKind::Pcm), ident(NodeKind::Packet))).error(),
            CodecError::invalid_data("pipeline node kind mismatch"));
  // Neither failed build left a blocking thread in use.
  EXPECT_EQ(h.runtime->blocking_in_use(), 0u);
  // Called without entering the runtime's context, which create requires.
  auto outside = AsyncDynPipeline::create(nodes(ident()));
  EXPECT_EQ(outside.error(), CodecError::invalid_state("AsyncDynPipeline must be created inside a runtime"));
}

TEST(AsyncDynPipeline, RefusesPipelinesBeyondTheThreadLimit) {
  within(kDeadline, [] {
    // Each node needs its own blocking thread, and the runtime here has only 4.
    PipelineHarness h({.max_blocking_threads = 4});
    auto five = h.build(nodes(ident(), ident(), ident(), ident(), ident()));
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(five.error().kind, CodecError::Kind::InvalidState);
    EXPECT_EQ(five.error().message,
              "pipeline of 5 nodes cannot start: needs 5 threads but only 4 of the runtime's 4 blocking threads are free");
    // This three-node pipeline holds 3 of the 4 threads while it lives, leaving 1 free for the
    // creates below.
    ASSERT_TRUE(h.build(nodes(ident(), ident(), ident())).has_value());
    // Entering the runtime lets create be called directly, outside the harness.
    auto ctx = h.runtime->enter();
    auto two = AsyncDynPipeline::create(nodes(ident(), ident()));
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message,
              "pipeline of 2 nodes cannot start: needs 2 threads but only 1 of the runtime's 4 blocking threads are free");
    // One node needs one thread, which is exactly the 1 still free, so this create succeeds and
    // works.
    auto one = AsyncDynPipeline::create(nodes(ident()));
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(one->push_frame(pkt(4)).has_value());
    expect_tag(h.runtime->block_on(one->get_frame()), 4);
  });
}

// Holds each output back for one pull: after a push, the drain that follows
// sees Again, so the output is still inside the node at the next reset.
class LaggingNode final : public DynNode {
 public:
  const char* name() const override { return "lagging"; }
  NodeKind input_kind() const override { return NodeKind::Packet; }
  NodeKind output_kind() const override { return NodeKind::Packet; }
  // A nullopt push is the flush marker. Data pushes are queued with a flag that holds the buffer
  // back for one pull.
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    if (!buf) {
      flushed_ = true;
      return {};
    }
    q_.push_back({std::move(*buf), true});
    return {};
  }
  // When the queue is empty, the answer is Eof after a flush and Again before it. Trace: push 1,
  // pull gives Again and clears the flag; push 2, pull gives 1, then the next pull gives Again for
  // 2.
  CodecResult<NodeBuffer> pull() override {
    if (q_.empty()) return std::unexpected(flushed_ ? CodecError::eof() : CodecError::again());
    // After a flush, held buffers come out at once, so a flush drains everything.
    if (q_.front().second && !flushed_) {
      q_.front().second = false;
      return std::unexpected(CodecError::again());
    }
    NodeBuffer b = std::move(q_.front().first);
    q_.pop_front();
    return b;
  }
  // A reset drops every buffer still held, so anything not yet pulled out is lost here.
  CodecStatus reset() override {
    q_.clear();
    flushed_ = false;
    return {};
  }

 private:
  std::deque<std::pair<NodeBuffer, bool>> q_;
  bool flushed_ = false;
};

TEST(AsyncDynPipeline, ResetForwardsHeldOutputsUnlessForced) {
  within(kDeadline, [] {
    for (int n_nodes : {1, 2}) {
      for (bool force : {false, true}) {
        SCOPED_TRACE(testing::Message() << n_nodes << " nodes, force=" << force);
        PipelineHarness h;
        std::vector<BoxedDynNode> ns;
        ns.push_back(std::make_unique<LaggingNode>());
        if (n_nodes == 2) ns.push_back(ident());
        ASSERT_TRUE(h.build(std::move(ns)).has_value());
        // Tag 1 is now held in the lagging node; the stage's drain saw Again.
        ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());
        ASSERT_TRUE(h.p().push_frame(pkt(2)).has_value());  // releases 1, holds 2
        expect_tag(h.get(), 1);
        ASSERT_TRUE(h.p().push_frame(pkt(3)).has_value());  // releases 2 into the output, holds 3
        // When this reset starts, tag 3 is still held inside the lagging node.
        ASSERT_TRUE(h.reset(force).has_value());
        expect_tag(h.get(), 2);  // already in the output channel: survives either reset
        // Only an unforced reset first drains the held 3 out and forwards it. A forced reset
        // discards it along with the node's state.
        if (!force) expect_tag(h.get(), 3);
        // Nothing else is left anywhere in the chain after the reset.
        EXPECT_EQ(h.p().try_get_frame().error(), CodecError::again());
        // The pipeline is still usable after either kind of reset: a flush still ends with one
        // Eof.
        ASSERT_TRUE(h.p().flush().has_value());
        expect_err(h.get(), CodecError::eof());
      }
    }
  });
}

TEST(AsyncDynPipeline, FlushedOutputsOfAnIntermediateNodePrecedeTheEndOfStream) {
  within(kDeadline, [] {
    PipelineHarness h;
    // Outputs that an intermediate node releases while draining its flush must reach the consumer
    // before the Eof the flush produces.
    ASSERT_TRUE(h.build(nodes(std::make_unique<SlowFlushNode>(5), ident())).has_value());
    ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());
    ASSERT_TRUE(h.p().push_frame(pkt(2)).has_value());
    ASSERT_TRUE(h.p().flush().has_value());
    expect_tag(h.get(), 1);
    expect_tag(h.get(), 2);
    expect_err(h.get(), CodecError::eof());
  });
}

// Fails on chosen operations; counts calls.
class FaultyNode final : public DynNode {
 public:
  // The default -1 never matches, because the counter starts at 0 and only grows.
  int fail_push_at = -1;  // index of the data push that fails
  bool fail_reset = false;
  bool throw_on_push = false;
  const char* name() const override { return "faulty"; }
  NodeKind input_kind() const override { return NodeKind::Packet; }
  NodeKind output_kind() const override { return NodeKind::Packet; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    // Flush markers bypass both fault switches and the push counter.
    if (!buf) return inner_.push(std::nullopt);
    if (throw_on_push) throw std::runtime_error("exploded");
    // Post-increment counts data pushes from 0. With fail_push_at = 1, the second data push (tag
    // 1) fails.
    if (pushes_++ == fail_push_at) return std::unexpected(CodecError::other("boom"));
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override { return inner_.pull(); }
  CodecStatus reset() override {
    if (fail_reset) return std::unexpected(CodecError::invalid_state("cannot reset"));
    return inner_.reset();
  }

 private:
  IdentityNode inner_{NodeKind::Packet};
  int pushes_ = 0;
};

TEST(AsyncDynPipeline, IntermediateFailureEndsChainFromThereDown) {
  within(kDeadline, [] {
    PipelineHarness h;
    auto faulty = std::make_unique<FaultyNode>();
    faulty->fail_push_at = 1;
    ASSERT_TRUE(h.build(nodes(ident(), std::move(faulty), ident())).has_value());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.p().push_frame(pkt(i)).has_value());
    // Tag 0 passed before the failure. Tags 2 and 3 are lost when stage 2 ends.
    expect_tag(h.get(), 0);
    expect_err(h.get(), CodecError::other("boom"));
    expect_err(h.get(), CodecError::eof());
    // Stage 1 keeps running; its sends now fail and buffers are dropped.
    EXPECT_TRUE(h.p().push_frame(pkt(9)).has_value());
    // The chain below stage 1 has ended, so the non-blocking get reports Eof rather than Again.
    EXPECT_EQ(h.p().try_get_frame().error(), CodecError::eof());
  });
}

TEST(AsyncDynPipeline, FailedResetAnswersWithTheRecordedError) {
  within(kDeadline, [] {
    PipelineHarness h;
    auto faulty = std::make_unique<FaultyNode>();
    faulty->fail_reset = true;
    ASSERT_TRUE(h.build(nodes(std::move(faulty), ident())).has_value());
    // A failed reset in the first of two stages comes back to the caller, goes downstream as an
    // item, and then ends the chain with Eof.
    EXPECT_EQ(h.reset(true).error(), CodecError::invalid_state("cannot reset"));
    expect_err(h.get(), CodecError::invalid_state("cannot reset"));
    expect_err(h.get(), CodecError::eof());

    PipelineHarness last;
    auto faulty_last = std::make_unique<FaultyNode>();
    faulty_last->fail_reset = true;
    ASSERT_TRUE(last.build(nodes(ident(), std::move(faulty_last))).has_value());
    // The same failure in the last stage is reported and emitted, but that stage keeps running.
    EXPECT_EQ(last.reset(false).error(), CodecError::invalid_state("cannot reset"));
    expect_err(last.get(), CodecError::invalid_state("cannot reset"));
    ASSERT_TRUE(last.p().push_frame(pkt(1)).has_value());  // the last stage keeps running
    expect_tag(last.get(), 1);
  });
}

TEST(AsyncDynPipeline, NodeExceptionBecomesAStageError) {
  within(kDeadline, [] {
    PipelineHarness h;
    auto faulty = std::make_unique<FaultyNode>();
    faulty->throw_on_push = true;
    ASSERT_TRUE(h.build(nodes(std::move(faulty), ident())).has_value());
    ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());
    // The exception thrown by the node is caught in its stage and reported as an Other error. The
    // message combines the node's name and the exception text.
    expect_err(h.get(), CodecError::other("pipeline stage faulty failed: exploded"));
    expect_err(h.get(), CodecError::eof());
  });
}

// The counters are shared pointers, so the test can still read them after the sink has been moved
// into the tap node.
struct CountingSink {
  std::shared_ptr<std::atomic<int>> pushes, finalizes;
  RunnerStatus push(NodeBuffer) {
    ++*pushes;
    return {};
  }
  RunnerStatus finalize() {
    ++*finalizes;
    return {};
  }
};

TEST(AsyncDynPipeline, DropFlushesEveryNodeButTheFirst) {
  within(kDeadline, [] {
    for (bool tap_first : {false, true}) {
      SCOPED_TRACE(tap_first ? "tap first" : "tap second");
      auto pushes = std::make_shared<std::atomic<int>>(0);
      auto finalizes = std::make_shared<std::atomic<int>>(0);
      auto tap = std::make_unique<TapNode<CountingSink>>(CountingSink{pushes, finalizes}, NodeKind::Packet);
      PipelineHarness h;
      if (tap_first) {
        ASSERT_TRUE(h.build(nodes(std::move(tap), ident())).has_value());
      } else {
        ASSERT_TRUE(h.build(nodes(ident(), std::move(tap))).has_value());
      }
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.p().push_frame(pkt(i)).has_value());
      // Shutdown drops the pipeline without a flush from the caller.
      h.shutdown();  // returns only once both stages ended
      EXPECT_EQ(pushes->load(), 3);
      // The expected counts show that the first node is never flushed by the drop. A later stage
      // is flushed when the stage before it ends, so only the second-position tap finalizes.
      EXPECT_EQ(finalizes->load(), tap_first ? 0 : 1);
    }
  });
}

TEST(AsyncDynPipeline, ManyBuffersFromTwoThreadsThroughFourStages) {
  within(std::chrono::milliseconds(60000), [] {
    // Two feeders send 20000 tags each from separate ranges, 0 upward and 1,000,000 upward.
    // Ordering can then be checked per feeder.
    constexpr int kPerThread = 20000;
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(ident(), std::make_unique<LaggingNode>(), ident(), ident())).has_value());
    auto [producer, consumer] = std::move(h.p()).split();
    auto shared = std::make_shared<AsyncDynPipelineProducer>(std::move(producer));
    std::mutex mu;  // producers are one owner: serialise their pushes
    auto feed = [&](int base) {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard lock(mu);
        ASSERT_TRUE(shared->push_frame(pkt(base + i)).has_value());
      }
    };
    std::thread a(feed, 0), b(feed, 1'000'000);
    // next[0] tracks the low range and next[1] the high one. The comparison t >= 1'000'000 picks
    // the index.
    std::vector<std::int64_t> next = {0, 1'000'000};
    int received = 0;
    auto consume = [&]() -> rt::Task<void> {
      while (received < 2 * kPerThread) {
        auto r = co_await consumer.get_frame();
        if (!r) {
          ADD_FAILURE() << r.error().to_string();
          co_return;
        }
        std::int64_t t = tag_of(*r);
        auto& n = next[t >= 1'000'000];
        EXPECT_EQ(t, n) << "lost or reordered";
        n = t + 1;
        ++received;
      }
    };
    // The flush waits until both feeders are done. Without it, the lagging node would keep its
    // last buffer and the consumer would never reach 40000.
    std::thread flusher([&] {
      a.join();
      b.join();
      std::lock_guard lock(mu);
      ASSERT_TRUE(shared->flush().has_value());  // releases the lagging node's last buffer
    });
    // The consumer coroutine runs on the runtime while the feeder threads push in parallel.
    h.runtime->block_on(consume());
    flusher.join();
    EXPECT_EQ(received, 2 * kPerThread);
    expect_err(h.runtime->block_on(consumer.get_frame()), CodecError::eof());
    // Dropping the last producer handle ends the stages before the harness is torn down.
    shared.reset();
  });
}

// Accepts everything and, once flushed, answers Again for ever (a node that
// breaks the contract, or a fork-join whose branches never finish).
class NeverEndingNode final : public DynNode {
 public:
  const char* name() const override { return "never-ending"; }
  NodeKind input_kind() const override { return NodeKind::Packet; }
  NodeKind output_kind() const override { return NodeKind::Packet; }
  // Every buffer and flush is swallowed, so pull never has anything to give.
  CodecStatus push(std::optional<NodeBuffer>) override { return {}; }
  CodecResult<NodeBuffer> pull() override { return std::unexpected(CodecError::again()); }
};

TEST(AsyncDynPipelineShutdown, DropReturnsWhileAFlushedNodeAnswersAgainForever) {
  within(kDeadline, [] {
    // The never-ending node is placed alone, before an identity node, and after one.
    for (int where : {0, 1, 2}) {  // alone, intermediate, last
      SCOPED_TRACE(testing::Message() << "case " << where);
      PipelineHarness h;
      std::vector<BoxedDynNode> ns;
      if (where == 2) ns.push_back(std::make_unique<IdentityNode>(NodeKind::Packet));
      ns.push_back(std::make_unique<NeverEndingNode>());
      if (where == 1) ns.push_back(std::make_unique<IdentityNode>(NodeKind::Packet));
      ASSERT_TRUE(h.build(std::move(ns)).has_value());
      ASSERT_TRUE(h.p().push_frame(pkt(1)).has_value());
      ASSERT_TRUE(h.p().flush().has_value());
      std::this_thread::sleep_for(20ms);  // the stage is now re-pulling
      // The flush never produces an Eof, because the node only answers Again.
      EXPECT_EQ(h.p().try_get_frame().error(), CodecError::again());
      // Shutdown must end every stage even though the flushed node never finishes draining.
      h.shutdown();  // returns once every stage ended
    }
  });
}

// Identity-like; the first pull after a flush fails once.
class FlushPullFailsOnce final : public DynNode {
 public:
  const char* name() const override { return "flush-pull-fails"; }
  NodeKind input_kind() const override { return NodeKind::Packet; }
  NodeKind output_kind() const override { return NodeKind::Packet; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    // Once any flush is seen, flushed_ stays true until the object is gone; there is no reset
    // override.
    flushed_ = flushed_ || !buf;
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override {
    // Only the first pull after a flush fails. Later pulls go to the identity node, which then
    // reports the flush's Eof.
    if (flushed_ && !failed_) {
      failed_ = true;
      return std::unexpected(CodecError::other("flush went wrong"));
    }
    return inner_.pull();
  }

 private:
  IdentityNode inner_{NodeKind::Packet};
  bool flushed_ = false;
  bool failed_ = false;
};

TEST(AsyncDynPipelineShutdown, PullErrorWhileDrainingAFlushIsFollowedByTheEnd) {
  within(kDeadline, [] {
    for (bool last : {true, false}) {
      SCOPED_TRACE(last ? "last node" : "intermediate node");
      PipelineHarness h;
      std::vector<BoxedDynNode> ns;
      ns.push_back(std::make_unique<FlushPullFailsOnce>());
      if (!last) ns.push_back(std::make_unique<IdentityNode>(NodeKind::Packet));
      ASSERT_TRUE(h.build(std::move(ns)).has_value());
      ASSERT_TRUE(h.p().flush().has_value());
      expect_err(h.get(), CodecError::other("flush went wrong"));
      // An error while draining a flush must still be followed by the end of stream, whether the
      // node is last or intermediate.
      expect_err(h.get(), CodecError::eof());  // never silence
    }
  });
}

TEST(AsyncDynPipelineShutdown, WaitingTasksShareTheChannelsNotThePipelineObject) {
  within(kDeadline, [] {
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(std::make_unique<IdentityNode>(NodeKind::Packet))).has_value());
    // A spawned get: the pipeline object it came from moves away before it runs.
    auto waiting = h.runtime->spawn(h.p().get_frame());
    AsyncDynPipeline moved = std::move(*h.pipeline);
    h.pipeline.reset();
    ASSERT_TRUE(moved.push_frame(pkt(5)).has_value());
    auto got = h.runtime->block_on(waiting.join());
    ASSERT_TRUE(got.has_value());
    expect_tag(*got, 5);
    // A reset request goes out when asked for; its answer arrives after the
    // pipeline object is gone.
    auto reset = std::make_optional(moved.reset(false));
    { AsyncDynPipeline gone = std::move(moved); }
    EXPECT_TRUE(h.runtime->block_on(std::move(*reset)).has_value());
  });
}

}  // namespace
}  // namespace kestrune
