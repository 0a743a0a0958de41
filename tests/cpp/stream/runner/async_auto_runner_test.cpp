#include "stream/runner/async_auto_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pipeline/pipeline_test_util.hpp"
#include "pipeline/node/tap_node.hpp"
#include "stream/sink/audio_sink.hpp"
#include "stream/source/audio_source.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing_util::kDeadline;
using testing_util::pkt;
using testing_util::SlowFlushNode;
using testing_util::tag_of;
using testing_util::within;

// What the test source and sink saw, shared with the test body.
struct Log {
  std::atomic<int> pulls{0};  // pull calls, the final "end" included
  std::vector<std::int64_t> pushed;
  int finalized = 0;
  bool sink_dropped = false;
  std::size_t max_in_flight = 0;  // buffers pulled but not yet pushed into the sink
};

// A synchronous source: `n` packets tagged 0..n-1, then the end; fails (or
// throws) on the pull with index `fail_at`. It never waits, like every
// Python source.
class TestSource final : public AudioSource<NodeBuffer> {
 public:
  TestSource(std::shared_ptr<Log> log, int n, int fail_at = -1, bool throws = false,
             std::chrono::milliseconds delay_failure = {})
      : log_(std::move(log)), n_(n), fail_at_(fail_at), throws_(throws), delay_failure_(delay_failure) {}
  RunnerResult<std::optional<NodeBuffer>> pull() override {
    const int i = log_->pulls++;
    if (i == fail_at_) {
      std::this_thread::sleep_for(delay_failure_);
      if (throws_) throw std::runtime_error("source exploded");
      return std::unexpected(RunnerError::invalid_data("source broke"));
    }
    if (i >= n_) return std::optional<NodeBuffer>();
    return std::optional<NodeBuffer>(pkt(i));
  }

 private:
  std::shared_ptr<Log> log_;
  int n_, fail_at_;
  bool throws_;
  std::chrono::milliseconds delay_failure_;
};

// A synchronous sink recording what it got; fails (or throws) on the push
// with index `fail_at`; `delay` per push makes it the slowest part.
class TestSink final : public AudioSink<NodeBuffer> {
 public:
  explicit TestSink(std::shared_ptr<Log> log, int fail_at = -1, bool throws = false,
                    std::chrono::microseconds delay = {})
      : log_(std::move(log)), fail_at_(fail_at), throws_(throws), delay_(delay) {}
  ~TestSink() override { log_->sink_dropped = true; }
  const char* name() const override { return "test-sink"; }
  RunnerStatus push(NodeBuffer buf) override {
    const std::size_t in_flight = static_cast<std::size_t>(log_->pulls.load()) - log_->pushed.size();
    log_->max_in_flight = std::max(log_->max_in_flight, in_flight);
    if (static_cast<int>(log_->pushed.size()) == fail_at_) {
      if (throws_) throw std::runtime_error("sink exploded");
      return std::unexpected(RunnerError::invalid_state("sink broke"));
    }
    log_->pushed.push_back(tag_of(buf));
    if (delay_.count()) std::this_thread::sleep_for(delay_);
    return {};
  }
  RunnerStatus finalize() override {
    ++log_->finalized;
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
  int fail_at_;
  bool throws_;
  std::chrono::microseconds delay_;
};

using Source = SyncAudioSourceAdapter<NodeBuffer>;
using Sink = SyncAudioSinkAdapter<NodeBuffer>;
using Runner = AsyncAutoRunner<AsyncDynPipeline, Source, Sink>;

std::unique_ptr<IdentityNode> ident() { return std::make_unique<IdentityNode>(NodeKind::Packet); }

// Fails the data push with index `fail_at` ("boom").
class FailingNode final : public DynNode {
 public:
  explicit FailingNode(int fail_at) : fail_at_(fail_at) {}
  const char* name() const override { return "failing"; }
  NodeKind input_kind() const override { return NodeKind::Packet; }
  NodeKind output_kind() const override { return NodeKind::Packet; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    if (buf && pushes_++ == fail_at_) return std::unexpected(CodecError::other("boom"));
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override { return inner_.pull(); }

 private:
  IdentityNode inner_{NodeKind::Packet};
  int fail_at_;
  int pushes_ = 0;
};

// A runtime, a runner built in it, and the log of its source and sink.
struct RunnerHarness {
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create());
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::optional<Runner> runner;

  ~RunnerHarness() {
    runner.reset();
    runtime.reset();
  }

  void build(std::vector<BoxedDynNode> nodes, std::unique_ptr<TestSource> source, std::unique_ptr<TestSink> sink,
             std::size_t capacity = kRunnerPipelineCapacity) {
    auto ctx = runtime->enter();
    auto pipeline = AsyncDynPipeline::create(std::move(nodes), capacity);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().to_string();
    runner.emplace(std::move(*pipeline), Source(std::move(source)), Sink(std::move(sink)));
  }
  // Source of n packets and a plain sink.
  void build(std::vector<BoxedDynNode> nodes, int n, std::size_t capacity = kRunnerPipelineCapacity) {
    build(std::move(nodes), std::make_unique<TestSource>(log, n), std::make_unique<TestSink>(log), capacity);
  }
  RunnerStatus execute() { return runtime->block_on(runner->execute()); }
};

std::vector<std::int64_t> iota_tags(int n) {
  std::vector<std::int64_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

void expect_error(const RunnerStatus& r, const std::string& display) {
  ASSERT_FALSE(r.has_value()) << "expected " << display;
  EXPECT_EQ(r.error().to_string(), display);
}

TEST(AsyncAutoRunner, DeliversEveryBufferInOrderThenFinalizesOnce) {
  within(kDeadline, [] {
    struct Case {
      int n_nodes;
      std::size_t capacity;
      int n;
    };
    for (Case c : {Case{1, kRunnerPipelineCapacity, 500}, Case{3, kRunnerPipelineCapacity, 500},
                   Case{2, 1, 200}, Case{2, kUnbounded, 300}, Case{1, kRunnerPipelineCapacity, 0}}) {
      SCOPED_TRACE(testing::Message() << c.n_nodes << " nodes, capacity " << c.capacity << ", " << c.n << " buffers");
      RunnerHarness h;
      std::vector<BoxedDynNode> ns;
      for (int i = 0; i < c.n_nodes; ++i) ns.push_back(ident());
      h.build(std::move(ns), c.n, c.capacity);
      ASSERT_TRUE(h.execute().has_value());
      EXPECT_EQ(h.log->pushed, iota_tags(c.n));  // an empty source: no push at all
      EXPECT_EQ(h.log->finalized, 1);
      EXPECT_EQ(h.log->pulls, c.n + 1) << "the source is not pulled after its end";
    }
  });
}

TEST(AsyncAutoRunner, ExecutesOnce) {
  within(kDeadline, [] {
    RunnerHarness h;
    std::vector<BoxedDynNode> ns;
    ns.push_back(ident());
    h.build(std::move(ns), 3);
    ASSERT_TRUE(h.execute().has_value());
    expect_error(h.execute(), "invalid state: runner already executed (source taken)");
    expect_error(h.execute(), "invalid state: runner already executed (source taken)");
    EXPECT_EQ(h.log->finalized, 1);
  });
}

// The input side's failure wins: the sink never hears of the stream's end
// and is gone before execute returns. The slow cases give the stages time
// to pass on what they hold and see their input close while the output task
// is still pushing: a closed input must not reach the sink as the end.
TEST(AsyncAutoRunner, SourceFailureCancelsTheOutputSideWithoutFinalizing) {
  within(kDeadline, [] {
    struct Case {
      std::size_t capacity;
      std::chrono::milliseconds delay;
    };
    for (Case c : {Case{kRunnerPipelineCapacity, 0ms}, Case{kUnbounded, 0ms}, Case{kRunnerPipelineCapacity, 5ms},
                   Case{kUnbounded, 5ms}}) {
      for (int repeat = 0; repeat < (c.delay.count() ? 5 : 1); ++repeat) {
        RunnerHarness h;
        std::vector<BoxedDynNode> ns;
        ns.push_back(ident());
        h.build(std::move(ns), std::make_unique<TestSource>(h.log, 10, /*fail_at=*/2, false, c.delay),
                std::make_unique<TestSink>(h.log, -1, false, c.delay), c.capacity);
        expect_error(h.execute(), "invalid data: source broke");
        EXPECT_EQ(h.log->pulls, 3);
        EXPECT_EQ(h.log->finalized, 0);
        EXPECT_TRUE(h.log->sink_dropped);
      }
    }
  });
}

// Once the output side has ended, the bound must not hold the input side:
// the source is still read to its end, then the sink's error is returned.
TEST(AsyncAutoRunner, SinkFailureIsReportedAfterTheSourceIsDrained) {
  within(kDeadline, [] {
    for (int fail_at : {0, 5}) {
      RunnerHarness h;
      std::vector<BoxedDynNode> ns;
      ns.push_back(ident());
      ns.push_back(ident());
      const int n = 40 * static_cast<int>(kRunnerPipelineCapacity);
      h.build(std::move(ns), std::make_unique<TestSource>(h.log, n), std::make_unique<TestSink>(h.log, fail_at));
      expect_error(h.execute(), "invalid state: sink broke");
      EXPECT_EQ(h.log->pulls, n + 1);
      EXPECT_EQ(h.log->pushed, iota_tags(fail_at));
      EXPECT_EQ(h.log->finalized, 0);
    }
  });
}

// A node failing on the second buffer: as the last node its stage goes on
// (the source is read to its end and the error comes from the output
// side); as the first of two its stage ends and the next push reports the
// same error from the input side.
TEST(AsyncAutoRunner, NodeFailureOnTheSecondBufferIsTheResult) {
  within(kDeadline, [] {
    for (bool failing_first : {false, true}) {
      SCOPED_TRACE(failing_first ? "failing node first" : "failing node last");
      RunnerHarness h;
      std::vector<BoxedDynNode> ns;
      if (!failing_first) ns.push_back(ident());
      ns.push_back(std::make_unique<FailingNode>(1));
      if (failing_first) ns.push_back(ident());
      const int n = 200;
      h.build(std::move(ns), n);
      expect_error(h.execute(), "codec error: boom");
      if (failing_first) {
        // The input side's error cancels the output side, which may not
        // have handed on the first buffer yet.
        EXPECT_LE(h.log->pushed.size(), 1u);
        if (!h.log->pushed.empty()) EXPECT_EQ(h.log->pushed, iota_tags(1));
      } else {
        EXPECT_EQ(h.log->pushed, iota_tags(1));
        EXPECT_EQ(h.log->pulls, n + 1);
      }
      EXPECT_EQ(h.log->finalized, 0);
    }
  });
}

// The fault this bound mends: a source that never waits used to be read
// whole into the pipeline before the sink saw its first buffer.
TEST(AsyncAutoRunner, BuffersInFlightStayBoundedWithASlowSink) {
  within(kDeadline, [] {
    const int n_nodes = 2;
    const int n = 3000;
    RunnerHarness h;
    std::vector<BoxedDynNode> ns;
    for (int i = 0; i < n_nodes; ++i) ns.push_back(ident());
    h.build(std::move(ns), std::make_unique<TestSource>(h.log, n),
            std::make_unique<TestSink>(h.log, -1, false, std::chrono::microseconds(20)));
    ASSERT_TRUE(h.execute().has_value());
    EXPECT_EQ(h.log->pushed, iota_tags(n));
    // One full channel in front of every stage and the output, one item in
    // the hands of every stage and of each task.
    const std::size_t bound = (n_nodes + 1) * kRunnerPipelineCapacity + n_nodes + 2;
    EXPECT_LE(h.log->max_in_flight, bound);
  });
}

// The bound counts channel items, not a node's inputs: a node may keep
// far more inputs than the bound before it answers. A node that still
// answers Again after the flush (waiting for work of its own, like a
// fork-join node) is waited for: the source's end does not abandon it.
TEST(AsyncAutoRunner, ANodeHoldingManyInputsDoesNotStallTheBound) {
  within(kDeadline, [] {
    for (int again_after_flush : {0, 5}) {
      for (bool last : {false, true}) {
        SCOPED_TRACE(testing::Message() << again_after_flush << " Again answers, holding node last: " << last);
        RunnerHarness h;
        std::vector<BoxedDynNode> ns;
        ns.push_back(ident());
        ns.push_back(std::make_unique<SlowFlushNode>(again_after_flush));
        if (!last) ns.push_back(ident());
        const int n = 20 * static_cast<int>(kRunnerPipelineCapacity);
        h.build(std::move(ns), n);
        ASSERT_TRUE(h.execute().has_value());
        EXPECT_EQ(h.log->pushed, iota_tags(n));
        EXPECT_EQ(h.log->finalized, 1);
      }
    }
  });
}

TEST(AsyncAutoRunner, TasksThatDoNotCompleteAreReportedWithTheirSide) {
  within(kDeadline, [] {
    {
      RunnerHarness h;
      std::vector<BoxedDynNode> ns;
      ns.push_back(ident());
      h.build(std::move(ns), std::make_unique<TestSource>(h.log, 10, 3, /*throws=*/true),
              std::make_unique<TestSink>(h.log));
      expect_error(h.execute(), "invalid state: input task join failed");
    }
    {
      RunnerHarness h;
      std::vector<BoxedDynNode> ns;
      ns.push_back(ident());
      h.build(std::move(ns), std::make_unique<TestSource>(h.log, 10),
              std::make_unique<TestSink>(h.log, 2, /*throws=*/true));
      expect_error(h.execute(), "invalid state: output task join failed");
      EXPECT_EQ(h.log->pulls, 11);
    }
  });
}

}  // namespace
}  // namespace kestrune
