// The writer sink: frames in order on the writer's own thread, refusals,
// writer errors as Io from push and finalize, and a drop without finalize
// that leaves the writer unfinished.
#include "stream/sink/async_writer_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "io/writer_test_util.hpp"
#include "runtime/runtime.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace testing_util;
using testutil::RecordingWriter;
using testutil::WriterLog;

const AudioFormat kStereo{48000, SampleFormat::F32(true), 2, 3};
// The writer sink is created with this text, and a non-PCM buffer is refused with exactly these
// words.
constexpr const char* kNotPcm = "this writer takes PCM only";

// A stereo frame of 16 samples, every one of them `tag`.
NodeBuffer frame(int tag) {
  auto f = AudioFrame::new_alloc(kStereo, 16);
  EXPECT_TRUE(f.has_value());
  // Every plane gets 16 copies of `tag`, so each frame adds 16 values equal to its tag to the log.
  for (auto& plane : f->planes()) {
    auto* samples = reinterpret_cast<float*>(plane.data());
    std::fill(samples, samples + 16, static_cast<float>(tag));
  }
  return NodeBuffer(std::move(*f));
}

// Owns a runtime and the sink built in it; drops the sink first.
struct Harness {
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create());
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  std::optional<AsyncWriterSink> sink;

  // By default the writer records into the harness log and the queue holds one frame.
  explicit Harness(std::unique_ptr<RecordingWriter> writer = nullptr, std::size_t capacity = 1) {
    if (!writer) writer = testutil::recording(log);
    auto ctx = runtime->enter();
    auto s = AsyncWriterSink::create(std::move(writer), capacity, kNotPcm);
    // A failed create is recorded as a test failure, and the sink is left empty.
    EXPECT_TRUE(s.has_value());
    if (s) sink.emplace(std::move(*s));
  }
  ~Harness() { drop(); }
  RunnerStatus push(NodeBuffer b) { return runtime->block_on(sink->push(std::move(b))); }
  RunnerStatus finalize() { return runtime->block_on(sink->finalize()); }
  void drop() {
    sink.reset();
    runtime.reset();
  }
};

TEST(AsyncWriterSink, FramesReachTheWriterInOrderOnAThreadOfItsOwnThenOneFinalize) {
  within(kDeadline, [] {
    Harness h;
    std::vector<float> expected;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(h.push(frame(i)).has_value());
      // The expected log gains 16 copies of i for each frame, matching frame(i).
      expected.insert(expected.end(), 16, static_cast<float>(i));
    }
    ASSERT_TRUE(h.finalize().has_value());
    ASSERT_TRUE(h.finalize().has_value()) << "a second finalize is Ok";
    EXPECT_EQ(h.log->samples, expected);
    EXPECT_EQ(h.log->finalize_calls, 1);
    ASSERT_FALSE(h.log->threads.empty());
    // The first write ran on a thread other than the test's, so writing happens off the caller.
    EXPECT_NE(h.log->threads.front(), std::this_thread::get_id());
    auto late = h.push(frame(99));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().to_string(), "codec error: invalid state: async writer sink already finalized");
  });
}

TEST(AsyncWriterSink, APacketIsRefusedInTheWritersWords) {
  within(kDeadline, [] {
    Harness h;
    // An empty CodecPacket is enough to test the kind check, since it is refused before any write.
    auto r = h.push(NodeBuffer(CodecPacket{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunnerError::Kind::InvalidData);
    EXPECT_EQ(r.error().message, kNotPcm);
    ASSERT_TRUE(h.finalize().has_value());
    EXPECT_TRUE(h.log->samples.empty());
  });
}

TEST(AsyncWriterSink, WriterFailuresReachPushAndFinalizeAsIo) {
  within(kDeadline, [] {
    struct Case {
      const char* name;
      void (*arm)(RecordingWriter&);
      bool push_refused;  // a failed write ends the thread: later pushes see it
      const char* text;
    };
    const Case cases[] = {
        {"write", [](RecordingWriter& w) { w.fail_writes("disk full", 2); }, true, "io error: format error: disk full"},
        {"finalize", [](RecordingWriter& w) { w.fail_finalize("no space left"); }, false, "io error: no space left"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case has its own log, because a writer passed to Harness records there and not into
      // the harness's log.
      auto log = std::make_shared<WriterLog>();
      auto writer = testutil::recording(log);
      c.arm(*writer);
      Harness h(std::move(writer));
      std::optional<RunnerError> refused;
      // Pushing stops at the first refusal, after at most 50 frames.
      for (int i = 0; i < 50 && !refused; ++i)
        if (auto r = h.push(frame(i)); !r) refused = r.error();
      EXPECT_EQ(refused.has_value(), c.push_refused);
      if (refused) EXPECT_EQ(refused->to_string(), c.text);
      auto finalized = h.finalize();
      ASSERT_FALSE(finalized.has_value());
      EXPECT_EQ(finalized.error().kind, RunnerError::Kind::Io);
      EXPECT_EQ(finalized.error().to_string(), c.text);
      // A failed write ends the writer's thread before finalize, so finalize reaches the writer
      // only in the finalize-failure case.
      EXPECT_EQ(log->finalize_calls, c.push_refused ? 0 : 1);
    }
  });
}

TEST(AsyncWriterSink, DroppedWithoutFinalizeTheWriterIsLeftUnfinished) {
  within(kDeadline, [] {
    // Capacity 8 lets all five pushes queue without waiting on the writer.
    Harness h(nullptr, 8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.push(frame(i)).has_value());
    h.drop();  // the runtime waits for the writer's thread
    // All 5 × 16 = 80 values are written. Unlike the pipeline sink, the drop does not finalize the
    // writer.
    EXPECT_EQ(h.log->samples.size(), 5u * 16);
    EXPECT_EQ(h.log->finalize_calls, 0);
  });
}

}  // namespace
}  // namespace kestrune
