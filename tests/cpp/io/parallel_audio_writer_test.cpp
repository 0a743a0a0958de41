// The parallel writer: one frame to every writer at once, errors in list
// order, removal of writers whose call ends abnormally, and its workers.
#include "io/parallel_audio_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "codec/codec_test_util.hpp"
#include "codec/processor/identity_processor.hpp"
#include "io/file/file.hpp"
#include "io/line_audio_writer.hpp"
#include "io/writer_test_util.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testutil::recording;
using testutil::sine_frame;
using testutil::TempDir;
using testutil::WriterLog;
using testing_util::kDeadline;
using testing_util::within;

// The recording writers never check the format; it only shapes the test frames.
const AudioFormat kF32P48{48000, SampleFormat::F32(true), 2, 0x3};

std::vector<std::shared_ptr<WriterLog>> logs(std::size_t n) {
  std::vector<std::shared_ptr<WriterLog>> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::make_shared<WriterLog>());
  return v;
}

TEST(ParallelAudioWriter, ZeroWritersSucceed) {
  ParallelAudioWriter pw;
  EXPECT_EQ(pw.len(), 0u);
  // With no writers, both writes and finalize succeed at once.
  EXPECT_TRUE(pw.write_frame(sine_frame(kF32P48, 10)));
  EXPECT_TRUE(pw.finalize());
}

TEST(ParallelAudioWriter, EveryWriterGetsEveryCallOnItsOwnLongLivedThread) {
  auto l = logs(3);
  std::vector<BoxedAudioWriter> ws;
  ws.push_back(recording(l[0]));
  ws.push_back(recording(l[1]));
  ParallelAudioWriter pw(std::move(ws));
  // Writers given to the constructor and writers added later with push share one list, in that
  // order.
  pw.push(recording(l[2]));
  EXPECT_EQ(pw.len(), 3u);
  within(kDeadline, [&] {
    for (std::size_t n : {100, 200, 300}) ASSERT_TRUE(pw.write_frame(sine_frame(kF32P48, n)));
    ASSERT_TRUE(pw.finalize());
    // Finalize is forwarded to every writer each time, so the log shows two finalize events for
    // each one.
    ASSERT_TRUE(pw.finalize());        // forwarded again: each writer decides
    ASSERT_TRUE(pw.write_frame(sine_frame(kF32P48, 5)));  // so is a frame after it
  });
  for (auto& log : l) {
    EXPECT_EQ(log->events, (std::vector<std::string>{"frame", "frame", "frame", "finalize", "finalize", "frame"}));
    EXPECT_EQ(log->frame_sizes, (std::vector<std::size_t>{100, 200, 300, 5}));
    // One worker per writer for its whole life, never the caller's thread.
    for (auto id : log->threads) EXPECT_EQ(id, log->threads.front());
    EXPECT_NE(log->threads.front(), std::this_thread::get_id());
  }
  // Neighbouring writers have different threads, so calls to them can overlap.
  EXPECT_NE(l[0]->threads.front(), l[1]->threads.front());
  EXPECT_NE(l[1]->threads.front(), l[2]->threads.front());
}

TEST(ParallelAudioWriter, FirstErrorInListOrderAndEveryWriterStillWrites) {
  struct Case {
    const char* name;
    // Per writer index: whether that writer's writes fail.
    bool fails[3];
    const char* message;
  };
  const Case cases[] = {
      {"second fails", {false, true, false}, "format error: writer 1 failed"},
      {"first and third fail", {true, false, true}, "format error: writer 0 failed"},
      {"all fail", {true, true, true}, "format error: writer 0 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = logs(3);
    ParallelAudioWriter pw;
    for (std::size_t i = 0; i < 3; ++i) {
      auto w = recording(l[i]);
      // Earlier writers finish later: the order of the list decides, not time.
      w->delay(std::chrono::milliseconds(20 * (2 - i)));
      // Delays are 40, 20 and 0 ms for writers 0, 1 and 2, so the error that finishes first is
      // never the one reported when an earlier writer also failed.
      if (c.fails[i]) w->fail_writes("writer " + std::to_string(i) + " failed");
      pw.push(std::move(w));
    }
    within(kDeadline, [&] {
      // Two calls show that a failing writer keeps receiving frames and reports the same error
      // again.
      for (int k = 0; k < 2; ++k) {
        auto s = pw.write_frame(sine_frame(kF32P48, 10));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().to_string(), c.message);
      }
    });
    EXPECT_EQ(pw.len(), 3u);  // failing writers keep their place
    // Each writer got both frames whether it failed or not.
    for (auto& log : l) EXPECT_EQ(log->frame_sizes.size(), 2u);
  }
}

TEST(ParallelAudioWriter, WriterWhoseCallThrowsIsRemoved) {
  struct Case {
    const char* name;
    bool first_fails;
    const char* message;
  };
  const Case cases[] = {
      {"nothing failed before it", false, "format error: ParallelAudioWriter worker panicked"},
      {"an earlier writer failed", true, "format error: writer 0 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = logs(3);
    ParallelAudioWriter pw;
    auto first = recording(l[0]);
    // A failing earlier writer outranks the thrower's message, and it fails the second frame as
    // well, so next is false in that case.
    if (c.first_fails) first->fail_writes("writer 0 failed", 0);
    pw.push(std::move(first));
    auto thrower = recording(l[1]);
    thrower->throw_on_write();
    pw.push(std::move(thrower));
    pw.push(recording(l[2]));

    within(kDeadline, [&] {
      auto s = pw.write_frame(sine_frame(kF32P48, 10));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.message);
      // The writer whose call threw is gone; the other two remain.
      EXPECT_EQ(pw.len(), 2u);
      auto next = pw.write_frame(sine_frame(kF32P48, 20));
      EXPECT_EQ(static_cast<bool>(next), !c.first_fails);
      EXPECT_TRUE(pw.finalize());
    });
    EXPECT_EQ(l[0]->frame_sizes, (std::vector<std::size_t>{10, 20}));
    EXPECT_EQ(l[1]->frame_sizes, (std::vector<std::size_t>{10}));
    // The removed writer receives neither the second frame nor finalize, while the others receive
    // both.
    EXPECT_EQ(l[1]->finalize_calls, 0);
    EXPECT_EQ(l[2]->frame_sizes, (std::vector<std::size_t>{10, 20}));
    EXPECT_EQ(l[2]->finalize_calls, 1);
  }
}

// Polls until the call in progress is collected.
IoStatus collect(ParallelAudioWriter& pw) {
  // poll returns an empty optional while the call is still running and the call's status once it
  // is collected.
  for (;;)
    if (auto r = pw.poll(5ms)) return *r;
}

TEST(ParallelAudioWriter, SplitCallsAreWaitedForInSlices) {
  within(kDeadline, [] {
    auto slow = logs(2);
    ParallelAudioWriter pw;
    auto w = recording(slow[0]);
    // Writer 0 sleeps for 300 ms, so a 1 ms poll cannot collect the call.
    w->delay(300ms);
    pw.push(std::move(w));
    pw.push(recording(slow[1]));
    ASSERT_TRUE(pw.begin_write_frame(sine_frame(kF32P48, 10)));  // the frame is owned by the writer now
    EXPECT_TRUE(pw.in_progress());
    EXPECT_FALSE(pw.poll(1ms).has_value()) << "the first writer is still sleeping";
    ParallelAudioWriter moved = std::move(pw);  // a call in progress moves along
    EXPECT_TRUE(collect(moved));
    EXPECT_FALSE(moved.in_progress());
    // With nothing in progress, poll answers at once with success.
    auto idle = moved.poll(1ms);
    ASSERT_TRUE(idle.has_value()) << "nothing in progress";
    EXPECT_TRUE(*idle);
    for (auto& log : slow) EXPECT_EQ(log->frame_sizes, (std::vector<std::size_t>{10}));
  });
}

TEST(ParallelAudioWriter, AnUncollectedErrorIsReportedByTheNextCall) {
  within(kDeadline, [] {
    auto log = std::make_shared<WriterLog>();
    ParallelAudioWriter pw;
    auto w = recording(log);
    // Only the first frame fails, as the later successful writes show; the 50 ms delay leaves the
    // call running while wait_idle is probed.
    w->fail_writes("frame 0 failed", 0, 1).delay(50ms);
    pw.push(std::move(w));
    ASSERT_TRUE(pw.begin_write_frame(sine_frame(kF32P48, 10)));
    EXPECT_FALSE(pw.wait_idle(1ms)) << "the writer is still sleeping";
    // wait_idle turns true once the workers are done, but it leaves the result uncollected.
    while (!pw.wait_idle(5ms)) {
    }
    EXPECT_TRUE(pw.in_progress()) << "waiting does not collect";
    // Nobody collects the first call: beginning the next one settles it.
    ASSERT_TRUE(pw.begin_write_frame(sine_frame(kF32P48, 20)));
    // The second begin settled the first call, and its error is the one collect reports next.
    EXPECT_EQ(collect(pw).error().to_string(), "format error: frame 0 failed");
    EXPECT_TRUE(pw.write_frame(sine_frame(kF32P48, 30)));
    EXPECT_EQ(log->frame_sizes, (std::vector<std::size_t>{10, 20, 30}));

    // Dropping the writer with a call in progress waits for it.
    auto dropped = std::make_shared<WriterLog>();
    {
      ParallelAudioWriter gone;
      auto s = recording(dropped);
      s->delay(50ms);
      gone.push(std::move(s));
      // The scope ends while finalize is running; the destructor waits for it, so finalize_calls
      // is 1 afterwards.
      ASSERT_TRUE(gone.begin_finalize());
    }
    EXPECT_EQ(dropped->finalize_calls, 1);
  });
}

TEST(ParallelAudioWriter, ThreeWavTargetsWriteIdenticalFiles) {
  TempDir dir;
  auto wav = [&](const char* name) {
    auto w = AudioFileWriter::create(dir.file(name), WavWriterConfig{kF32P48, WavSampleFormat::Pcm16});
    EXPECT_TRUE(w) << w.error().to_string();
    return std::make_unique<AudioFileWriter>(std::move(*w));
  };
  ParallelAudioWriter pw;
  pw.push(wav("a.wav"));
  pw.push(wav("b.wav"));
  // A line writer is a writer like any other target.
  std::vector<BoxedProcessor> chain;
  chain.push_back(std::make_unique<IdentityProcessor>());
  pw.push(std::make_unique<LineAudioWriter>(wav("c.wav"), std::move(chain)));
  within(kDeadline, [&] {
    for (std::size_t done = 0; done < 10000; done += 1024)
      ASSERT_TRUE(pw.write_frame(sine_frame(kF32P48, std::min<std::size_t>(1024, 10000 - done), 440.0, 0.5, done)));
    ASSERT_TRUE(pw.finalize());
  });
  const auto a = testutil::read_file(dir.file("a.wav"));
  // A 44-byte header plus 10000 frames × 2 channels × 2 bytes of Pcm16 makes 40044 bytes.
  EXPECT_EQ(a.size(), 44u + 10000u * 2 * 2);
  EXPECT_EQ(testutil::read_file(dir.file("b.wav")), a);
  // The identity chain leaves the samples unchanged, so the line writer's file matches byte for
  // byte.
  EXPECT_EQ(testutil::read_file(dir.file("c.wav")), a);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Runs in a child process whose address space is capped just above its
// current size, so no thread stack fits: the call reports an Io error,
// reaches no writer and keeps them all; once the cap is lifted the same
// writer works. Exit code 0 when every check held.
int start_failure_child() {
  auto l = logs(2);
  ParallelAudioWriter pw;
  pw.push(recording(l[0]));
  pw.push(recording(l[1]));
  auto frame = sine_frame(kF32P48, 10);

  long pages = 0;
  // The first field of /proc/self/statm is the total program size in pages.
  std::ifstream("/proc/self/statm") >> pages;
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit capped = old;
  // The cap is the current size plus 2 MiB (2u << 20 = 2097152 bytes), so no new thread stack can
  // be mapped.
  capped.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2u << 20);
  if (setrlimit(RLIMIT_AS, &capped) != 0) return 10;
  auto s = pw.write_frame(frame);
  // The limit is lifted before any check, so the retry below runs under the old limit.
  setrlimit(RLIMIT_AS, &old);

  // Each failed check returns its own code from 11 to 15, so the exit status shows which one
  // broke.
  if (s) return 11;
  if (s.error().kind != AudioIOError::Kind::Io) return 12;
  if (s.error().to_string().rfind("io error: cannot start a ParallelAudioWriter worker thread: ", 0) != 0) return 13;
  if (!l[0]->frame_sizes.empty() || !l[1]->frame_sizes.empty() || pw.len() != 2) return 14;
  // After the failed start, the same writer and the same frame succeed and reach both writers
  // once.
  if (!pw.write_frame(frame) || l[0]->frame_sizes.size() != 1 || l[1]->frame_sizes.size() != 1) return 15;
  return 0;
}

TEST(ParallelAudioWriterDeathTest, WorkerThatCannotStartIsAnIoError) {
  // The threadsafe style re-executes the test binary, so the child runs this body with no other
  // threads alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::_Exit ends the child without running destructors or atexit handlers, so the exit code is
  // the result of the checks alone.
  EXPECT_EXIT(std::_Exit(start_failure_child()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace kestrune
