// The line writer: frames through a processor chain into a final writer,
// the flush down the chain at finalize, and its finalized state.
#include "io/line_audio_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "codec/codec_test_util.hpp"
#include "codec/processor/gain_processor.hpp"
#include "codec/processor/identity_processor.hpp"
#include "codec/processor/resample_processor.hpp"
#include "io/file/file.hpp"
#include "io/writer_test_util.hpp"
#include "test_deadline.hpp"

namespace kestrune {
namespace {

using testutil::recording;
using testutil::sine_frame;
using testutil::TempDir;
using testutil::WriterLog;

// Every gain stage and the f32 WAV writer here are built for this format, so a frame in any other
// format is refused by the first stage.
const AudioFormat kF32P48{48000, SampleFormat::F32(true), 2, 0x3};
const AudioFormat kF32P44{44100, SampleFormat::F32(true), 2, 0x3};
// Target of the FLAC test: the resampler is asked to change both the rate and the sample type into
// this format.
const AudioFormat kI16I44{44100, SampleFormat::I16(false), 2, 0x3};

// Moves a successful factory result onto the heap so it can be held as a boxed writer or
// processor; a failure is recorded through EXPECT together with its error text.
template <class T>
std::unique_ptr<T> boxed(IoResult<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return std::make_unique<T>(std::move(*r));
}
// The same unwrapping for codec factories, whose results are CodecResult rather than IoResult.
template <class T>
std::unique_ptr<T> boxed(CodecResult<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return std::make_unique<T>(std::move(*r));
}

// A real WAV file writer that stores 32-bit floats, so samples read back can be compared with
// EXPECT_FLOAT_EQ to the samples that were sent.
std::unique_ptr<AudioWriter> f32_wav(const std::string& path) {
  return boxed(AudioFileWriter::create(path, WavWriterConfig{kF32P48, WavSampleFormat::F32}));
}

// Gain stages made here expect kF32P48 input and reject anything else with a format-mismatch
// error, as the error cases below rely on.
BoxedProcessor gain(double g) { return boxed(GainProcessor::create(kF32P48, g)); }

// Wraps a single stage in the vector form that the LineAudioWriter constructor takes.
std::vector<BoxedProcessor> chain_of(BoxedProcessor p) {
  std::vector<BoxedProcessor> v;
  v.push_back(std::move(p));
  return v;
}

// Channel 0 of a whole file, read back through our reader.
std::vector<float> read_channel0(const std::string& path, AudioFileFormat format) {
  // If the open fails, r is false, the loop is skipped and an empty vector comes back.
  auto r = AudioFileReader::open(path, format, 1024);
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<float> out;
  while (r) {
    auto f = r->next_frame();
    EXPECT_TRUE(f) << f.error().to_string();
    // r never changes inside the loop, so an error or an empty frame (end of stream) is the only
    // way out.
    if (!f || !*f) break;
    for (std::size_t i = 0; i < (*f)->nb_samples(); ++i)
      out.push_back(static_cast<float>(testutil::sample_at(**f, 0, i)));
  }
  return out;
}

// Passes frames through; the flush fails.
class FlushFails final : public AudioProcessor {
 public:
  const char* name() const override { return "flush-fails"; }
  std::optional<AudioFormat> input_format() const override { return inner_.input_format(); }
  std::optional<AudioFormat> output_format() const override { return inner_.output_format(); }
  // A null frame is the flush request sent at finalize; each real frame goes unchanged to the
  // identity stage, so only finalize fails.
  CodecStatus send_frame(const AudioFrameView* frame) override {
    if (!frame) return std::unexpected(CodecError::other("flush exploded"));
    return inner_.send_frame(frame);
  }
  CodecResult<AudioFrame> receive_frame() override { return inner_.receive_frame(); }
  CodecStatus reset() override { return inner_.reset(); }

 private:
  IdentityProcessor inner_;
};

// Refuses every input and never has output: a broken stage.
class Stuck final : public AudioProcessor {
 public:
  const char* name() const override { return "stuck"; }
  std::optional<AudioFormat> input_format() const override { return std::nullopt; }
  std::optional<AudioFormat> output_format() const override { return std::nullopt; }
  // Answering again on both sides means this stage takes no input and has nothing to drain, a
  // state the writer has to report instead of retrying forever.
  CodecStatus send_frame(const AudioFrameView*) override { return std::unexpected(CodecError::again()); }
  CodecResult<AudioFrame> receive_frame() override { return std::unexpected(CodecError::again()); }
  CodecStatus reset() override { return {}; }
};

TEST(LineAudioWriter, EmptyChainBehavesLikeTheWriter) {
  auto log = std::make_shared<WriterLog>();
  // With no processors, each frame goes straight to the recording writer with its size and samples
  // unchanged.
  LineAudioWriter lw(recording(log));
  auto a = sine_frame(kF32P48, 100);
  ASSERT_TRUE(lw.write_frame(a));
  ASSERT_TRUE(lw.write_frame(sine_frame(kF32P48, 50)));
  EXPECT_EQ(log->frame_sizes, (std::vector<std::size_t>{100, 50}));
  // log->samples holds channel 0 in write order, so index 7 is sample 7 of the first frame.
  EXPECT_FLOAT_EQ(log->samples[7], static_cast<float>(testutil::sample_at(a, 0, 7)));
  ASSERT_TRUE(lw.finalize());
  EXPECT_EQ(log->finalize_calls, 1);

  // The writer's own errors come back unchanged.
  auto failing = recording(std::make_shared<WriterLog>());
  // The recording writer reports this message as a format error, and LineAudioWriter passes it
  // through without wrapping it.
  failing->fail_writes("disk full");
  LineAudioWriter lf(std::move(failing));
  auto s = lf.write_frame(a);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "format error: disk full");
}

TEST(LineAudioWriter, FinalizedStateRefusesFramesAndDropsNewProcessors) {
  // Both variants run so the finalized checks are seen to hold whether or not a chain sits before
  // the writer.
  for (bool with_chain : {false, true}) {
    SCOPED_TRACE(with_chain ? "one processor" : "no processors");
    auto log = std::make_shared<WriterLog>();
    LineAudioWriter lw(recording(log), with_chain ? chain_of(gain(1.0)) : std::vector<BoxedProcessor>{});
    ASSERT_TRUE(lw.write_frame(sine_frame(kF32P48, 10)));
    ASSERT_TRUE(lw.finalize());
    ASSERT_TRUE(lw.finalize());  // a no-op: the writer is not finalized twice
    EXPECT_EQ(log->finalize_calls, 1);

    // Once finalized, a write is refused with a Format error before it reaches the chain or the
    // writer.
    auto s = lw.write_frame(sine_frame(kF32P48, 10));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, AudioIOError::Kind::Format);
    EXPECT_EQ(s.error().to_string(), "format error: LineAudioWriter already finalized");

    const std::size_t before = lw.processor_count();
    // A processor pushed after finalize is dropped silently and the count does not change.
    lw.push_processor(gain(2.0));
    EXPECT_EQ(lw.processor_count(), before);
    // Only the 10-sample frame from before finalize ever reached the writer.
    EXPECT_EQ(log->frame_sizes, (std::vector<std::size_t>{10}));
  }
}

TEST(LineAudioWriter, GainBeforeWavWritesOneFramePerFrame) {
  TempDir dir;
  const auto path = dir.file("g.wav");
  auto log = std::make_shared<WriterLog>();
  // Passing a second writer to recording logs each call and forwards it to the real WAV writer, so
  // both the log and the file can be checked.
  LineAudioWriter lw(recording(log, f32_wav(path)), chain_of(gain(0.5)));
  std::vector<float> expected;
  for (std::size_t k = 0; k < 3; ++k) {
    auto f = sine_frame(kF32P48, 1000, 440.0, 0.5, k * 1000);
    // Expected values come from each frame's own channel-0 samples times 0.5, so the check does
    // not depend on how sine_frame builds its tone.
    for (std::size_t i = 0; i < 1000; ++i) expected.push_back(0.5f * static_cast<float>(testutil::sample_at(f, 0, i)));
    ASSERT_TRUE(lw.write_frame(f));
    // Gain gives one output frame per input frame, so each write reaches the writer before
    // write_frame returns.
    EXPECT_EQ(log->frame_sizes.size(), k + 1);
  }
  ASSERT_TRUE(lw.finalize());
  EXPECT_EQ(log->events.back(), "finalize");
  EXPECT_EQ(log->frame_sizes, (std::vector<std::size_t>{1000, 1000, 1000}));

  const auto got = read_channel0(path, AudioFileFormat::Wav);
  ASSERT_EQ(got.size(), expected.size());
  // Every 97th of the 3000 samples is compared, which spreads the checks over all three frames.
  for (std::size_t i = 0; i < got.size(); i += 97) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
}

// Resampler 48k -> 44.1k with a 1000-sample output chunker, then a gain
// stage: only whole chunks reach the writer while frames arrive, and the
// tail (padded or dropped) arrives at finalize through the second stage.
struct ChunkRun {
  // Number of chunks that reached the writer before finalize was called.
  std::size_t before_finalize = 0;
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
};

// Ten 480-sample frames at 48 kHz are 4800 input samples, ideally 4410 at 44.1 kHz: four whole
// 1000-sample chunks, then a 410-sample tail that is either padded with 590 zeros into a fifth
// chunk or dropped.
ChunkRun run_chunked(bool pad_final) {
  auto rs = boxed(ResampleProcessor::create(kF32P48, kF32P44));
  EXPECT_TRUE(rs->set_output_chunker(1000, pad_final));
  std::vector<BoxedProcessor> chain;
  chain.push_back(std::move(rs));
  // A second stage after the resampler means the tail has to be flushed through another processor
  // during finalize.
  chain.push_back(boxed(GainProcessor::create(kF32P44, 1.0)));
  ChunkRun run;
  LineAudioWriter lw(recording(run.log), std::move(chain));
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_TRUE(lw.write_frame(sine_frame(kF32P48, 480, 440.0, 0.5, k * 480)));
    // The first 480 input samples give about 441 output samples, fewer than one 1000-sample chunk,
    // so nothing can be written yet.
    if (k == 0) EXPECT_TRUE(run.log->frame_sizes.empty()) << "441 samples make no chunk yet";
  }
  run.before_finalize = run.log->frame_sizes.size();
  EXPECT_TRUE(lw.finalize());
  return run;
}

TEST(LineAudioWriter, ResamplerChunksReachTheWriterWholeAndTheTailAtFinalize) {
  const ChunkRun pad = run_chunked(true);
  const ChunkRun drop = run_chunked(false);
  for (const ChunkRun* run : {&pad, &drop}) {
    EXPECT_GE(run->before_finalize, 4u);
    // Every delivered frame is exactly 1000 samples, the padded tail included.
    for (std::size_t n : run->log->frame_sizes) EXPECT_EQ(n, 1000u);
    EXPECT_EQ(run->log->events.back(), "finalize");
    EXPECT_EQ(run->log->finalize_calls, 1);
  }
  // The same stream: the padded run has exactly one more chunk, delivered
  // during finalize, ending in the zeros that completed it.
  EXPECT_EQ(pad.log->frame_sizes.size(), drop.log->frame_sizes.size() + 1);
  // The padded run gains a frame during finalize, so the tail arrived through the flush rather
  // than with the last write.
  EXPECT_GT(pad.log->frame_sizes.size(), pad.before_finalize);
  EXPECT_EQ(pad.log->samples.back(), 0.0f);
  // samples.size() - 1001 is the last sample of the chunk before the padded one, which is still
  // signal, unlike the zeros at the very end.
  EXPECT_NE(pad.log->samples[pad.log->samples.size() - 1001], 0.0f);
}

// Runs the command through the shell with stderr discarded and returns its stdout; if popen fails,
// the result is an empty string.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(LineAudioWriter, ResampledFlacOpensInFfprobe) {
  TempDir dir;
  const auto path = dir.file("r.flac");
  // FLAC takes packed integers: the resampler converts the sample type too.
  LineAudioWriter lw(boxed(AudioFileWriter::create(path, FlacWriterConfig{kI16I44, std::nullopt})),
                     chain_of(boxed(ResampleProcessor::create(kF32P48, kI16I44))));
  // 48000 input samples in 1024-sample frames: 46 full frames and a final one of 896, one second
  // of audio at 48 kHz.
  for (std::size_t done = 0; done < 48000; done += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, 48000 - done);
    auto s = lw.write_frame(sine_frame(kF32P48, n, 440.0, 0.5, done));
    ASSERT_TRUE(s) << s.error().to_string();
  }
  auto s = lw.finalize();
  ASSERT_TRUE(s) << s.error().to_string();
  const std::string probe = capture("ffprobe -v error -show_entries stream=sample_rate,channels:format=duration "
                                    "-of default=noprint_wrappers=1 '" + path + "'");
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  // duration= is 9 characters, so at + 9 is where the number starts; one second of input should
  // give one second of output, within 10 ms.
  const auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), 1.0, 0.01) << probe;
}

TEST(LineAudioWriter, ProcessorFailureAtFinalizeStillCompletesTheFile) {
  TempDir dir;
  const auto path = dir.file("f.wav");
  LineAudioWriter lw(f32_wav(path), chain_of(std::make_unique<FlushFails>()));
  ASSERT_TRUE(lw.write_frame(sine_frame(kF32P48, 500)));
  ASSERT_TRUE(lw.write_frame(sine_frame(kF32P48, 500, 440.0, 0.5, 500)));

  // finalize sends the null flush frame, FlushFails errors, and the error comes back with kind
  // Codec, yet the WAV writer is still finalized.
  auto s = lw.finalize();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, AudioIOError::Kind::Codec);
  EXPECT_EQ(s.error().to_string(), "codec error: flush exploded");
  // The WAV header was completed: every sample written stays readable.
  EXPECT_EQ(read_channel0(path, AudioFileFormat::Wav).size(), 1000u);

  // A second finalize succeeds because the writer is already finalized, even though the first one
  // returned an error.
  EXPECT_TRUE(lw.finalize());
  EXPECT_EQ(lw.write_frame(sine_frame(kF32P48, 10)).error().to_string(),
            "format error: LineAudioWriter already finalized");
}

TEST(LineAudioWriter, ErrorsStopTheWriteAndKeepTheirCause) {
  struct Case {
    const char* name;
    // Built fresh for each case, because the processors are single-use, move-only boxes.
    std::function<std::vector<BoxedProcessor>()> chain;
    bool writer_fails;
    AudioFrame frame;
    const char* message;
    // How many frames the recording writer saw before the error stopped the write.
    std::size_t frames_written;
  };
  auto gain_then_stuck = [] {
    std::vector<BoxedProcessor> v;
    v.push_back(gain(1.0));
    v.push_back(std::make_unique<Stuck>());
    return v;
  };
  // A one-channel frame does not match the gain stage's two-channel input format, so it is refused
  // at the first stage.
  const AudioFormat mono{48000, SampleFormat::F32(true), 1, 0x4};
  Case cases[] = {
      {"stage refuses the format", [] { return chain_of(gain(1.0)); }, false, sine_frame(mono, 10),
       "codec error: invalid data: GainProcessor input AudioFormat mismatch", 0},
      {"final writer fails", [] { return chain_of(gain(1.0)); }, true, sine_frame(kF32P48, 10),
       "format error: disk full", 1},
      {"stage refuses input with nothing to drain", gain_then_stuck, false, sine_frame(kF32P48, 10),
       "codec error: invalid state: stuck refused input with no output to drain", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<WriterLog>();
    auto w = recording(log);
    if (c.writer_fails) w->fail_writes("disk full");
    LineAudioWriter lw(std::move(w), c.chain());
    // The deadline guards the stuck case: a writer that retried an again answer forever would hang
    // here instead of returning an error.
    testing_util::within(testing_util::kDeadline, [&] {
      auto s = lw.write_frame(c.frame);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.message);
    });
    // A stage error stops the frame before the writer, whereas a writer failure comes after the
    // frame was logged.
    EXPECT_EQ(log->frame_sizes.size(), c.frames_written);
  }
}

}  // namespace
}  // namespace kestrune
