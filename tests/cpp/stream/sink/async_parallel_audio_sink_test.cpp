// The fan-out sink: copies for every child, children at work at the same
// time, errors in list order, children that throw removed for good.
#include "stream/sink/async_parallel_audio_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/pipeline_test_util.hpp"
#include "runtime/oneshot.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace testing_util;
using Sink = AsyncParallelAudioSink<NodeBuffer>;

struct ChildLog {
  std::vector<std::int64_t> pushed;  // tags
  std::vector<const void*> planes;   // where each pushed frame's samples live
  int finalized = 0;
};

// A child that records what it gets and fails on request: with `error` at
// push number `fail_at` (after yielding `yields` times, so that a child
// later in the list can fail earlier in time), or by throwing.
class ScriptedChild final : public AsyncAudioSink<NodeBuffer> {
 public:
  struct Script {
    int fail_at = -1;
    std::string error = "child failed";
    int yields = 0;
    bool throws = false;
    std::optional<rt::OneshotSender<int>> signal;      // sent on the first push
    std::optional<rt::OneshotReceiver<int>> wait_for;  // awaited on the first push
  };
  ScriptedChild(std::shared_ptr<ChildLog> log, Script script) : log_(std::move(log)), script_(std::move(script)) {}

  const char* name() const override { return "scripted"; }
  rt::Task<RunnerStatus> push(NodeBuffer buf) override {
    const int n = static_cast<int>(log_->pushed.size());
    log_->pushed.push_back(tag_of(buf));
    if (buf.is_pcm()) log_->planes.push_back(buf.pcm().planes()[0].data());
    if (n == 0 && script_.signal) (void)std::exchange(script_.signal, std::nullopt)->send(1);
    if (n == 0 && script_.wait_for) (void)co_await std::exchange(script_.wait_for, std::nullopt)->recv_async();
    if (n == script_.fail_at) {
      for (int i = 0; i < script_.yields; ++i) co_await rt::yield_now();
      if (script_.throws) throw std::runtime_error("child blew up");
      co_return std::unexpected(RunnerError::from_codec(CodecError::other(script_.error)));
    }
    co_return RunnerStatus{};
  }
  rt::Task<RunnerStatus> finalize() override {
    ++log_->finalized;
    co_return RunnerStatus{};
  }

 private:
  std::shared_ptr<ChildLog> log_;
  Script script_;
};

struct Harness {
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create());
  std::vector<std::shared_ptr<ChildLog>> logs;
  std::vector<Sink::Child> children;

  ChildLog& add(ScriptedChild::Script script = {}) {
    logs.push_back(std::make_shared<ChildLog>());
    children.push_back(std::make_unique<ScriptedChild>(logs.back(), std::move(script)));
    return *logs.back();
  }
  Sink sink() { return Sink(std::exchange(children, {})); }
  RunnerStatus push(Sink& s, NodeBuffer b) { return runtime->block_on(s.push(std::move(b))); }
  RunnerStatus finalize(Sink& s) { return runtime->block_on(s.finalize()); }
};

std::string text(const RunnerStatus& r) { return r ? "ok" : r.error().to_string(); }

TEST(AsyncParallelAudioSink, EveryChildGetsItsOwnCopyOfEveryBuffer) {
  within(kDeadline, [] {
    Harness h;
    ChildLog& a = h.add();
    ChildLog& b = h.add();
    ChildLog& c = h.add();
    Sink s = h.sink();
    EXPECT_STREQ(s.name(), "async-parallel-audio-sink");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.push(s, pcm(i)).has_value());
    ASSERT_TRUE(h.finalize(s).has_value());
    for (ChildLog* log : {&a, &b, &c}) {
      EXPECT_EQ(log->pushed, (std::vector<std::int64_t>{0, 1, 2}));
      EXPECT_EQ(log->finalized, 1);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NE(a.planes[i], b.planes[i]);
      EXPECT_NE(b.planes[i], c.planes[i]);
      EXPECT_NE(a.planes[i], c.planes[i]);
    }
  });
}

TEST(AsyncParallelAudioSink, ChildrenWorkAtTheSameTime) {
  within(kDeadline, [] {
    // A waits on its first push for what B sends on its own: a sink that
    // ran its children one after the other would never finish.
    Harness h;
    auto [tx, rx] = rt::oneshot<int>();
    h.add({.wait_for = std::move(rx)});
    h.add({.signal = std::move(tx)});
    Sink s = h.sink();
    EXPECT_TRUE(h.push(s, pcm(0)).has_value());
  });
}

TEST(AsyncParallelAudioSink, TheFirstErrorInListOrderWinsAndEveryChildStays) {
  within(kDeadline, [] {
    Harness h;
    ChildLog& a = h.add({.fail_at = 1, .error = "X", .yields = 5});  // fails last in time
    ChildLog& b = h.add({.fail_at = 1, .error = "Y"});
    ChildLog& c = h.add();
    Sink s = h.sink();
    ASSERT_TRUE(h.push(s, pcm(0)).has_value());
    EXPECT_EQ(text(h.push(s, pcm(1))), "codec error: X");
    EXPECT_EQ(s.size(), 3u);
    EXPECT_TRUE(h.push(s, pcm(2)).has_value());
    EXPECT_TRUE(h.finalize(s).has_value());
    for (ChildLog* log : {&a, &b, &c}) {
      EXPECT_EQ(log->pushed.size(), 3u);
      EXPECT_EQ(log->finalized, 1);
    }
  });
}

TEST(AsyncParallelAudioSink, AChildThatThrowsIsReportedOnceAndRemoved) {
  within(kDeadline, [] {
    Harness h;
    ChildLog& a = h.add({.fail_at = 0, .throws = true});
    ChildLog& b = h.add({.fail_at = 0, .error = "later in the list"});
    Sink s = h.sink();
    EXPECT_EQ(text(h.push(s, pcm(0))), "invalid state: AsyncParallelAudioSink worker panicked");
    EXPECT_EQ(s.size(), 1u);
    EXPECT_TRUE(h.push(s, pcm(1)).has_value()) << "the remaining child succeeds";
    EXPECT_TRUE(h.finalize(s).has_value());
    EXPECT_EQ(a.pushed.size(), 1u);
    EXPECT_EQ(a.finalized, 0);
    EXPECT_EQ(b.pushed.size(), 2u);
    EXPECT_EQ(b.finalized, 1);
  });
}

TEST(AsyncParallelAudioSink, WithoutChildrenBuffersAreDroppedAndFinalizeIsOk) {
  within(kDeadline, [] {
    Harness h;
    Sink s = h.sink();
    EXPECT_TRUE(h.push(s, pcm(0)).has_value());
    EXPECT_TRUE(h.push(s, pkt(1)).has_value());
    EXPECT_TRUE(h.finalize(s).has_value());
  });
}

}  // namespace
}  // namespace kestrune
