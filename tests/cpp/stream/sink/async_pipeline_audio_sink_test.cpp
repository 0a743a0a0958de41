// The staged pipeline sink: kind checks, order, back-pressure, the errors
// of nodes and writers as push and finalize report them, and the end of
// stream when the sink is dropped.
#include "stream/sink/async_pipeline_audio_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/decoder/wav_decoder.hpp"
#include "codec/encoder/wav_encoder.hpp"
#include "io/writer_test_util.hpp"
#include "pipeline/node/codec_node.hpp"
#include "pipeline/pipeline_test_util.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using testutil::RecordingWriter;
using testutil::WriterLog;
using Fault = FaultyPcmNode::Fault;

const AudioFormat kStereo{48000, SampleFormat::F32(true), 2, 3};

// A stereo F32 planar frame whose channel 0 counts from tag * 100.
NodeBuffer ramp(int tag, std::size_t samples = 16) {
  // Only plane 0 is filled, written byte by byte with memcpy at offset i * sizeof(float). So
  // sample 3 of ramp(2) is 203.
  auto frame = AudioFrame::new_alloc(kStereo, samples);
  EXPECT_TRUE(frame.has_value());
  for (std::size_t i = 0; i < samples; ++i) {
    const float v = static_cast<float>(tag * 100 + static_cast<int>(i));
    std::memcpy(frame->planes()[0].data() + i * sizeof v, &v, sizeof v);
  }
  return NodeBuffer(std::move(*frame));
}

// These are the values the writer should log after ramps 0..n-1 in order. For n = 2 and 16 samples
// that is 0..15 and then 100..115, matching what ramp puts in plane 0.
std::vector<float> ramps(int n, std::size_t samples = 16) {
  std::vector<float> v;
  for (int t = 0; t < n; ++t)
    for (std::size_t i = 0; i < samples; ++i) v.push_back(static_cast<float>(t * 100 + static_cast<int>(i)));
  return v;
}

// Factories return fresh boxed nodes, so that test cases can list them as plain function pointers.
// identity takes a kind so a case can build a mismatch.
BoxedDynNode identity(NodeKind k = NodeKind::Pcm) { return std::make_unique<IdentityNode>(k); }
BoxedDynNode wav_encoder() { return std::make_unique<BoxedEncoderNode>(std::make_unique<WavEncoder>()); }
// The decoder is built with SampleFormat::F32(false), while kStereo, used for every pushed frame,
// has F32(true).
BoxedDynNode wav_decoder() {
  return std::make_unique<BoxedDecoderNode>(
      std::make_unique<WavDecoder>(AudioFormat{48000, SampleFormat::F32(false), 2, 3}));
}
// The fault and its trigger count are passed unchanged to FaultyPcmNode.
BoxedDynNode faulty(Fault f, int at) { return std::make_unique<FaultyPcmNode>(f, at); }

// Owns a runtime and a sink built in it; drops the sink before the runtime
// (which waits for the stage threads).
struct Harness {
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create());
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  // The sink is optional so it can be created after the runtime has been entered, and reset on its
  // own before the runtime.
  std::optional<AsyncPipelineAudioSink> sink;

  ~Harness() { drop(); }
  RunnerStatus build(std::vector<BoxedDynNode> nodes, std::size_t capacity,
                     std::unique_ptr<RecordingWriter> writer = nullptr) {
    // The default writer records into the shared log. Tests can still read that log after the sink
    // and runtime are gone.
    if (!writer) writer = testutil::recording(log);
    // create runs while the runtime is entered. The stages it starts show up in
    // runtime->blocking_in_use(), which the kind test checks.
    auto ctx = runtime->enter();
    auto s = AsyncPipelineAudioSink::create(std::move(nodes), std::move(writer), capacity);
    // On failure the error is handed back and the sink stays empty.
    if (!s) return std::unexpected(s.error());
    sink.emplace(std::move(*s));
    return {};
  }
  // push and finalize block the test thread until the sink's operation completes on the runtime.
  RunnerStatus push(NodeBuffer b) { return runtime->block_on(sink->push(std::move(b))); }
  RunnerStatus finalize() { return runtime->block_on(sink->finalize()); }
  // Pushes ramps from `from` on until one fails; its error.
  RunnerError push_until_refused(int from = 0) {
    // The loop is capped at 200 pushes. If none is refused, the test fails and a default
    // RunnerError is returned.
    for (int i = from; i < from + 200; ++i) {
      auto r = push(ramp(i));
      if (!r) return r.error();
    }
    ADD_FAILURE() << "every push was accepted";
    return RunnerError{};
  }
  void drop() {
    // The destructor calls drop again after a test has called it; resetting members that are
    // already empty does nothing.
    sink.reset();
    runtime.reset();
  }
};

// Nodes are move-only and the case tables are const, so every Harness gets new nodes made from the
// makers in order.
std::vector<BoxedDynNode> chain(std::vector<BoxedDynNode (*)()> makers) {
  std::vector<BoxedDynNode> v;
  for (auto make : makers) v.push_back(make());
  return v;
}

TEST(AsyncPipelineAudioSink, BuildChecksTheKindsBeforeStartingAnything) {
  struct Case {
    std::vector<BoxedDynNode (*)()> nodes;
    std::string error;  // empty: builds
  };
  // The rejected chains are: no nodes; an encoder alone, which ends in packets; PCM into a stage
  // that takes packets; and encoder packets into a PCM identity. Encoder, decoder, identity is
  // valid.
  const Case cases[] = {
      {{}, "invalid data: AsyncPipelineAudioSink requires at least 1 node"},
      {{wav_encoder}, "invalid data: AsyncPipelineAudioSink requires last node output PCM"},
      {{[] { return identity(); }, [] { return identity(NodeKind::Packet); }},
       "invalid data: pipeline node kind mismatch"},
      {{wav_encoder, [] { return identity(); }}, "invalid data: pipeline node kind mismatch"},
      {{wav_encoder, wav_decoder, [] { return identity(); }}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Harness h;
    auto r = h.build(chain(c.nodes), 8);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_STREQ(h.sink->name(), "async-pipeline-audio-sink");
      EXPECT_EQ(h.sink->input_kind(), NodeKind::Pcm);
      // There is one blocking slot per node, so the valid three-node chain uses 3.
      EXPECT_EQ(h.runtime->blocking_in_use(), c.nodes.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(h.runtime->blocking_in_use(), 0u) << "no stage may start";
    }
  }
}

TEST(AsyncPipelineAudioSink, FramesReachTheWriterInOrderThroughAnyChain) {
  within(kDeadline, [] {
    const std::vector<std::vector<BoxedDynNode (*)()>> chains = {
        {[] { return identity(); }},
        {wav_encoder, wav_decoder, [] { return identity(); }},  // pcm→packet, packet→pcm, pcm→pcm
    };
    for (const auto& makers : chains) {
      // Each chain runs with capacity 0, 1 and 8, so ordering holds whatever the queue depth.
      for (std::size_t capacity : {0u, 1u, 8u}) {
        SCOPED_TRACE(testing::Message() << makers.size() << " nodes, capacity " << capacity);
        Harness h;
        ASSERT_TRUE(h.build(chain(makers), capacity).has_value());
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(h.push(ramp(i)).has_value());
        ASSERT_TRUE(h.finalize().has_value());
        // All 12 ramps must arrive whole and in push order, here 192 values.
        EXPECT_EQ(h.log->samples, ramps(12));
        EXPECT_EQ(h.log->finalize_calls, 1);

        // The repeated finalize succeeds without reaching the writer again, as the unchanged
        // finalize_calls below shows.
        EXPECT_TRUE(h.finalize().has_value()) << "a second finalize is Ok";
        // A push after finalize is refused with an invalid-state codec error rather than being
        // queued.
        auto late = h.push(ramp(12));
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().kind, RunnerError::Kind::Codec);
        EXPECT_EQ(*late.error().codec, CodecError::invalid_state("async pipeline audio sink already finalized"));
        EXPECT_EQ(h.log->finalize_calls, 1);
      }
    }
  });
}

TEST(AsyncPipelineAudioSink, PushWaitsForRoomAndCapacityZeroActsAsOne) {
  within(kDeadline, [] {
    for (std::size_t capacity : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "capacity " << capacity);
      Harness h;
      std::promise<void> open;
      auto writer = testutil::recording(h.log);
      // The writer blocks in its first write until `open` is set, which keeps frame 0 out of the
      // queue.
      writer->hold_first_write(open.get_future().share());
      ASSERT_TRUE(h.build(nodes(identity()), capacity, std::move(writer)).has_value());
      // The writer holds frame 0; one more fits in the queue; the next push
      // must wait (a queue without bound would take them all).
      int accepted = 0;
      std::optional<rt::JoinHandle<RunnerStatus>> waiting;
      for (; accepted < 10; ++accepted) {
        // Each push is spawned and driven for up to 200 ms. A push still pending after that counts
        // as waiting for room.
        auto task = h.runtime->spawn(h.sink->push(ramp(accepted)));
        if (!h.runtime->drive_until(task, std::chrono::steady_clock::now() + 200ms)) {
          waiting.emplace(std::move(task));
          break;
        }
        ASSERT_TRUE(task.wait().has_value());
      }
      // Since capacity 0 passes the same bound as capacity 1, a zero capacity behaves as one.
      EXPECT_LE(accepted, 2);
      ASSERT_TRUE(waiting.has_value()) << "no push waited";
      // Releasing the writer frees queue space, so the waiting push must now finish.
      open.set_value();
      ASSERT_TRUE(h.runtime->drive_until(*waiting, std::chrono::steady_clock::now() + kDeadline));
      ASSERT_TRUE(waiting->wait().value().has_value());
      // Pushing resumes at accepted + 1, because ramp(accepted) was the push that waited. Ramps
      // 0..7 are then all sent once, in order.
      for (int i = accepted + 1; i < 8; ++i) ASSERT_TRUE(h.push(ramp(i)).has_value());
      ASSERT_TRUE(h.finalize().has_value());
      EXPECT_EQ(h.log->samples, ramps(8));
    }
  });
}

TEST(AsyncPipelineAudioSink, ABufferOfTheWrongKindIsRefusedAndNotSent) {
  within(kDeadline, [] {
    Harness h;
    ASSERT_TRUE(h.build(nodes(identity()), 8).has_value());
    // The packet is refused at the sink's entry. frame_sizes having one entry shows that only the
    // later ramp reached the writer.
    auto r = h.push(pkt(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "invalid data: async pipeline audio sink input kind mismatch");
    ASSERT_TRUE(h.push(ramp(0)).has_value());
    ASSERT_TRUE(h.finalize().has_value());
    EXPECT_EQ(h.log->frame_sizes.size(), 1u);
  });
}

TEST(AsyncPipelineAudioSink, NodeFailuresReachPushAndFinalizeAndTheWriterIsStillFinalized) {
  struct Case {
    const char* what;
    std::vector<BoxedDynNode> (*nodes)();
    bool push_refused;  // the failing stage ends, closing queue 0
    std::string error;
  };
  // Each faulty node fails on its trigger count of 2. With a capacity of 2 the refusal or recorded
  // error comes well inside the pushes made.
  const Case cases[] = {
      {"first of two fails in push", [] { return nodes(faulty(Fault::PushError, 2), identity()); }, true,
       "node faulty push error: boom"},
      {"the only node fails in push", [] { return nodes(faulty(Fault::PushError, 2)); }, true,
       "node faulty push error: boom"},
      // The last stage records a pull error and goes on; finalize reports it.
      {"the last node fails in pull", [] { return nodes(identity(), faulty(Fault::PullError, 2)); }, false,
       "node faulty pull error: bad pull"},
  };
  within(kDeadline, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Harness h;
      ASSERT_TRUE(h.build(c.nodes(), 2).has_value());
      if (c.push_refused) {
        // The failing node's own message comes back as an "other" codec error, not a
        // closed-channel error.
        RunnerError e = h.push_until_refused();
        EXPECT_EQ(e.kind, RunnerError::Kind::Codec);
        EXPECT_EQ(*e.codec, CodecError::other(c.error));
      } else {
        // A pull failure does not refuse pushes, so all six are accepted.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(h.push(ramp(i)).has_value());
      }
      // Finalize reports the same node error in both cases.
      auto r = h.finalize();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, RunnerError::Kind::Codec);
      EXPECT_EQ(*r.error().codec, CodecError::other(c.error));
      EXPECT_EQ(h.log->finalize_calls, 1) << "the file is completed all the same";
    }
  });
}

// The writer's own error, not "channel closed", whatever the number of
// stages between push and the writer.
TEST(AsyncPipelineAudioSink, WriterFailuresReachPushAndFinalizeAsIo) {
  within(kDeadline, [] {
    for (int n_nodes : {1, 3}) {
      SCOPED_TRACE(testing::Message() << n_nodes << " nodes");
      Harness h;
      auto writer = testutil::recording(h.log);
      writer->fail_writes("disk full", 2);
      std::vector<BoxedDynNode> ns;
      for (int i = 0; i < n_nodes; ++i) ns.push_back(identity());
      // A capacity of 1 makes the write failure reach push after only a few frames.
      ASSERT_TRUE(h.build(std::move(ns), 1, std::move(writer)).has_value());
      RunnerError pushed = h.push_until_refused();
      // The writer's failure comes back layered as an io error wrapping a format error.
      EXPECT_EQ(pushed.to_string(), "io error: format error: disk full");
      auto finalized = h.finalize();
      ASSERT_FALSE(finalized.has_value());
      EXPECT_EQ(finalized.error().to_string(), "io error: format error: disk full");
      EXPECT_EQ(h.log->finalize_calls, 0) << "a failed write ends the last stage at once";
    }
    Harness h;
    auto writer = testutil::recording(h.log);
    // Here writes succeed, and only the writer's finalize fails. Its message is reported as Io by
    // the sink's finalize.
    writer->fail_finalize("no space left");
    ASSERT_TRUE(h.build(nodes(identity(), identity()), 8, std::move(writer)).has_value());
    ASSERT_TRUE(h.push(ramp(0)).has_value());
    auto r = h.finalize();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunnerError::Kind::Io);
    EXPECT_EQ(r.error().io->message, "no space left");
  });
}

TEST(AsyncPipelineAudioSink, ALastStageThatThrowsIsAJoinFailure) {
  within(kDeadline, [] {
    Harness h;
    ASSERT_TRUE(h.build(nodes(faulty(Fault::Throw, 0)), 8).has_value());
    (void)h.push(ramp(0));
    auto r = h.finalize();
    ASSERT_FALSE(r.has_value());
    // The throw surfaces only at finalize, as a join failure wrapping "task panicked: exploded".
    EXPECT_EQ(r.error().to_string(), "codec error: async pipeline audio sink join failed: task panicked: exploded");
  });
}

TEST(AsyncPipelineAudioSink, DroppedWithoutFinalizeTheStagesStillCompleteTheWriter) {
  within(kDeadline, [] {
    Harness h;
    // Capacity 1 with five pushes means frames are still queued when the sink is dropped.
    ASSERT_TRUE(h.build(nodes(identity(), identity()), 1).has_value());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.push(ramp(i)).has_value());
    h.drop();  // the runtime waits for the stages
    // Every pushed ramp is written and the writer is finalized once, even though the sink's
    // finalize was never called.
    EXPECT_EQ(h.log->samples, ramps(5));
    EXPECT_EQ(h.log->finalize_calls, 1);
  });
}

}  // namespace
}  // namespace kestrune
