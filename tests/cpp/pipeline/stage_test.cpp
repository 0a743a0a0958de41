// The stage engine below the pipelines: steps, and the recorded rules that
// the pipeline sink runs (bounded queues, a writer at the end).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pipeline/pipeline_test_util.hpp"
#include "pipeline/stage.hpp"
#include "pipeline/node/tap_node.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;

// --- steps -------------------------------------------------------------------

struct StepLog {
  std::atomic<bool> in_step{false};
  std::atomic<int> steps{0};
  std::atomic<int> calls_outside{0};
};

// A PCM identity node that logs its steps; its first push can be held until
// the test opens `gate`.
class StepProbeNode final : public DynNode {
 public:
  StepProbeNode(std::shared_ptr<StepLog> log, std::shared_future<void> gate = {})
      : log_(std::move(log)), gate_(std::move(gate)) {}
  const char* name() const override { return "step-probe"; }
  NodeKind input_kind() const override { return NodeKind::Pcm; }
  NodeKind output_kind() const override { return NodeKind::Pcm; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    note_call();
    if (gate_.valid()) std::exchange(gate_, {}).wait();
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override {
    note_call();
    return inner_.pull();
  }
  void begin_step() override {
    EXPECT_FALSE(log_->in_step.exchange(true)) << "steps nest";
    ++log_->steps;
  }
  void end_step() override { log_->in_step = false; }

 private:
  void note_call() {
    if (!log_->in_step) ++log_->calls_outside;
  }
  IdentityNode inner_{NodeKind::Pcm};
  std::shared_ptr<StepLog> log_;
  std::shared_future<void> gate_;
};

TEST(Stages, WaitingMessagesAreHandledInTheStepOfTheFirst) {
  within(kDeadline, [] {
    auto log = std::make_shared<StepLog>();
    std::promise<void> open;
    PipelineHarness h;
    ASSERT_TRUE(h.build(nodes(std::make_unique<StepProbeNode>(log, open.get_future().share()))).has_value());
    constexpr int kBuffers = 50;
    ASSERT_TRUE(h.p().push_frame(pcm(0)).has_value());
    while (log->steps == 0) std::this_thread::sleep_for(1ms);  // the stage holds buffer 0
    for (int i = 1; i < kBuffers; ++i) ASSERT_TRUE(h.p().push_frame(pcm(i)).has_value());
    ASSERT_TRUE(h.p().flush().has_value());
    open.set_value();
    for (int i = 0; i < kBuffers; ++i) expect_tag(h.get(), i);
    expect_err(h.get(), CodecError::eof());
    EXPECT_EQ(log->steps.load(), 1) << "every message waiting when the step began joins it";
    EXPECT_EQ(log->calls_outside.load(), 0);
  });
}

// A PCM identity node that counts its pushes; push number `hold_at` (from
// 1) waits for `gate`.
class HoldAtNode final : public DynNode {
 public:
  HoldAtNode(int hold_at, std::shared_future<void> gate, std::shared_ptr<std::atomic<int>> pushes)
      : hold_at_(hold_at), gate_(std::move(gate)), pushes_(std::move(pushes)) {}
  const char* name() const override { return "hold-at"; }
  NodeKind input_kind() const override { return NodeKind::Pcm; }
  NodeKind output_kind() const override { return NodeKind::Pcm; }
  CodecStatus push(std::optional<NodeBuffer> buf) override {
    if (++*pushes_ == hold_at_) gate_.wait();
    return inner_.push(std::move(buf));
  }
  CodecResult<NodeBuffer> pull() override { return inner_.pull(); }

 private:
  IdentityNode inner_{NodeKind::Pcm};
  int hold_at_;
  std::shared_future<void> gate_;
  std::shared_ptr<std::atomic<int>> pushes_;
};

// Bounded inlets wake a waiting sender only once half empty. A stage that
// blocks on its full outlet first wakes its inlet's senders: the owner
// below pushes from the thread that takes the outputs, and its last push
// must get in as soon as the stage has taken one buffer more (as it would
// at any capacity), or nobody ever empties the outlet.
TEST(Stages, StageBlockedOnItsOutletReleasesTheSenderWaitingForItsInlet) {
  within(kDeadline, [] {
    constexpr int kCapacity = 4;
    std::promise<void> open;
    auto pushes = std::make_shared<std::atomic<int>>(0);
    PipelineHarness h;
    ASSERT_TRUE(
        h.build(nodes(std::make_unique<HoldAtNode>(kCapacity, open.get_future().share(), pushes)), kCapacity)
            .has_value());
    // Buffers 0-2 reach the output and 3 is held in the node, one at a
    // time; 4-7 then fill the inlet, and the push of 8 waits for room.
    for (int i = 0; i < kCapacity; ++i) {
      ASSERT_TRUE(h.p().push_frame(pcm(i)).has_value());
      while (*pushes <= i) std::this_thread::sleep_for(1ms);
    }
    for (int i = kCapacity; i < 2 * kCapacity; ++i) ASSERT_TRUE(h.p().push_frame(pcm(i)).has_value());
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);  // the owner now waits for room
      open.set_value();  // the stage outputs 3, takes 4, then blocks on the full outlet
    });
    ASSERT_TRUE(h.p().push_frame(pcm(2 * kCapacity)).has_value());
    opener.join();
    for (int i = 0; i <= 2 * kCapacity; ++i) expect_tag(h.get(), i);
  });
}

// --- recorded rules (sinks) --------------------------------------------------

struct WriterLog {
  std::mutex mu;
  std::vector<std::int64_t> written;  // pts of the frames
  int finalized = 0;
  std::shared_ptr<StepLog> steps;     // when set: writes must come outside any step
};

class FakeWriter final : public AudioWriter {
 public:
  explicit FakeWriter(std::shared_ptr<WriterLog> log, int fail_at = -1, std::shared_future<void> gate = {})
      : log_(std::move(log)), fail_at_(fail_at), gate_(std::move(gate)) {}
  IoStatus write_frame(const AudioFrameView& f) override {
    if (log_->steps) EXPECT_FALSE(log_->steps->in_step.load()) << "writer called inside a step";
    if (gate_.valid()) gate_.wait();
    std::lock_guard lock(log_->mu);
    if (static_cast<int>(log_->written.size()) == fail_at_) return std::unexpected(AudioIOError::io("disk full"));
    log_->written.push_back(f.pts().value_or(-1));
    return {};
  }
  IoStatus finalize() override {
    std::lock_guard lock(log_->mu);
    ++log_->finalized;
    return {};
  }

 private:
  std::shared_ptr<WriterLog> log_;
  int fail_at_;
  std::shared_future<void> gate_;
};

// Owns a runtime and one group of sink stages; drops the stages' input
// before the runtime.
struct SinkHarness {
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create());
  std::shared_ptr<StageErrorStore> errors = std::make_shared<StageErrorStore>();
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  std::optional<SinkStages> stages;

  ~SinkHarness() {
    stages.reset();
    runtime.reset();
  }
  void start(std::vector<BoxedDynNode> ns, std::size_t capacity, int fail_write_at = -1,
             std::shared_future<void> gate = {}) {
    auto ctx = runtime->enter();
    auto s = start_sink_stages(std::move(ns), std::make_unique<FakeWriter>(log, fail_write_at, std::move(gate)),
                               errors, capacity);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    stages.emplace(std::move(*s));
  }
  bool send(NodeBuffer b) { return stages->input.send(PipelineMsg::data(std::move(b))).has_value(); }
  IoStatus finish() {
    (void)stages->input.send(PipelineMsg::flush());
    return result();
  }
  IoStatus result() {
    auto r = stages->last.wait();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : IoStatus{};
  }
  std::string recorded() { return errors->err_or(CodecError::other("")).message; }
  std::vector<std::int64_t> written() {
    std::lock_guard lock(log->mu);
    return log->written;
  }
};

std::vector<BoxedDynNode> identities(int n) {
  std::vector<BoxedDynNode> v;
  for (int i = 0; i < n; ++i) v.push_back(std::make_unique<IdentityNode>(NodeKind::Pcm));
  return v;
}

std::vector<std::int64_t> range(int n) {
  std::vector<std::int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(SinkStages, FramesReachTheWriterInOrderThenItIsFinalized) {
  within(kDeadline, [] {
    for (int n_nodes : {1, 3}) {
      for (std::size_t capacity : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << n_nodes << " nodes, capacity " << capacity);
        SinkHarness h;
        h.start(identities(n_nodes), capacity);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(h.send(pcm(i)));
        EXPECT_TRUE(h.finish().has_value());
        EXPECT_EQ(h.written(), range(20));
        EXPECT_EQ(h.log->finalized, 1);
        EXPECT_EQ(h.recorded(), "");
      }
    }
  });
}

TEST(SinkStages, BoundedQueuesHoldTheSenderBack) {
  within(kDeadline, [] {
    std::promise<void> open;
    SinkHarness h;
    h.log->steps = std::make_shared<StepLog>();
    std::vector<BoxedDynNode> ns;
    ns.push_back(std::make_unique<IdentityNode>(NodeKind::Pcm));
    ns.push_back(std::make_unique<StepProbeNode>(h.log->steps));
    h.start(std::move(ns), 1, -1, open.get_future().share());
    // The writer holds its first frame: at most a few frames fit in the
    // queues and stages before the sender is refused.
    int accepted = 0;
    for (int full_for_ms = 0; full_for_ms < 20 && accepted < 100;) {
      if (h.stages->input.try_send(PipelineMsg::data(pcm(accepted)))) {
        ++accepted;
        full_for_ms = 0;
      } else {
        ++full_for_ms;
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_LE(accepted, 6);
    open.set_value();
    for (int i = accepted; i < accepted + 10; ++i) ASSERT_TRUE(h.send(pcm(i)));  // blocking sends
    EXPECT_TRUE(h.finish().has_value());
    EXPECT_EQ(h.written(), range(accepted + 10));
    EXPECT_EQ(h.log->steps->calls_outside.load(), 0);
  });
}

TEST(SinkStages, NodeFailuresAreRecordedAndTheFileStillCompleted) {
  using F = FaultyPcmNode::Fault;
  struct Case {
    F fault;
    bool last;                   // the faulty node is the last one (else the first of two)
    std::string recorded;
    std::vector<std::int64_t> written;
  };
  const Case cases[] = {
      {F::PushError, false, "node faulty push error: boom", {0, 1}},
      {F::PushError, true, "node faulty push error: boom", {0, 1}},
      {F::PullError, false, "node faulty pull error: bad pull", {0, 1, 2}},  // the flush still gives 2
      {F::PullError, true, "node faulty pull error: bad pull", {0, 1, 2, 3, 4, 5}},  // the last stage goes on
      {F::Packet, true, "AsyncPipelineAudioSink requires last node output PCM", {0, 1, 3, 4, 5}},
      {F::Throw, false, "pipeline stage faulty failed: exploded", {0, 1}},
  };
  within(kDeadline, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.recorded + (c.last ? " (last)" : " (first)"));
      SinkHarness h;
      std::vector<BoxedDynNode> ns;
      if (c.last) ns.push_back(std::make_unique<IdentityNode>(NodeKind::Pcm));
      ns.push_back(std::make_unique<FaultyPcmNode>(c.fault, 2));
      if (!c.last) ns.push_back(std::make_unique<IdentityNode>(NodeKind::Pcm));
      h.start(std::move(ns), 8);
      // Sends to a stage that ended on its failure fail, once it is gone.
      for (int i = 0; i < 6; ++i) (void)h.send(pcm(i));
      EXPECT_TRUE(h.finish().has_value()) << "node errors do not change the writer's result";
      EXPECT_EQ(h.recorded(), c.recorded);
      EXPECT_EQ(h.written(), c.written);
      EXPECT_EQ(h.log->finalized, 1);
    }
  });
}

TEST(SinkStages, WriterErrorEndsTheLastStageAtOnce) {
  within(kDeadline, [] {
    SinkHarness h;
    h.start(identities(2), 8, /*fail_write_at=*/2);
    for (int i = 0; i < 5; ++i) (void)h.send(pcm(i));
    auto r = h.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "disk full");
    EXPECT_EQ(h.written(), range(2));
    EXPECT_EQ(h.log->finalized, 0);
  });
}

TEST(SinkStages, ClosedInputRunsTheEndOfStream) {
  within(kDeadline, [] {
    SinkHarness h;
    h.start(identities(2), 2);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.send(pcm(i)));
    h.stages->input.close();  // dropped without Finish
    EXPECT_TRUE(h.result().has_value());
    EXPECT_EQ(h.written(), range(4));
    EXPECT_EQ(h.log->finalized, 1);
  });
}

TEST(SinkStages, DroppingTheStopGuardEndsRePullsOfAFlushedNode) {
  within(kDeadline, [] {
    SinkHarness h;
    std::vector<BoxedDynNode> ns;
    ns.push_back(std::make_unique<FaultyPcmNode>(FaultyPcmNode::Fault::AgainAfterFlush));
    ns.push_back(std::make_unique<IdentityNode>(NodeKind::Pcm));
    h.start(std::move(ns), 8);
    ASSERT_TRUE(h.send(pcm(0)));
    ASSERT_TRUE(h.stages->input.send(PipelineMsg::flush()).has_value());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.stages->last.is_finished()) << "the flushed node is still re-pulled";
    { StageStopOnDrop gone = std::move(h.stages->stop_on_drop); }
    EXPECT_TRUE(h.result().has_value());
    EXPECT_EQ(h.written(), range(1));
    EXPECT_EQ(h.log->finalized, 1);
  });
}

TEST(SinkStages, ExceptionInTheLastStageFailsItsTask) {
  within(kDeadline, [] {
    SinkHarness h;
    h.start(nodes(std::make_unique<FaultyPcmNode>(FaultyPcmNode::Fault::Throw, 0)), 8);
    ASSERT_TRUE(h.send(pcm(0)));
    auto r = h.stages->last.wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "task panicked: exploded");
  });
}

TEST(SinkStages, StartRefusesWhatCannotRun) {
  SinkHarness h;
  auto ctx = h.runtime->enter();
  auto empty = start_sink_stages({}, std::make_unique<FakeWriter>(h.log), h.errors, 1);
  EXPECT_EQ(empty.error().kind, CodecError::Kind::InvalidData);
  rt::Runtime::Context outside(nullptr);
  auto no_runtime = start_sink_stages(identities(1), std::make_unique<FakeWriter>(h.log), h.errors, 1);
  EXPECT_EQ(no_runtime.error(), CodecError::invalid_state("pipeline stages must be started inside a runtime"));
}

}  // namespace
}  // namespace kestrune
