/*
 * Tests the PCM copy processors (IdentityProcessor and GainProcessor, with CompressorProcessor
 * added for process_into) and the apply_gain_inplace sample table that GainProcessor relies on.
 * Single-sample cases pin rounding, saturation and NaN handling for each sample type. Processor
 * cases drive the send_frame/receive_frame protocol: one output waits until it is received, a null
 * frame flushes, and reset reopens input. The first non-empty frame locks the input format unless
 * the format was fixed at construction; a mismatch comes back as an error value and is also
 * written to stderr, which the tests capture. process_into is checked to write exactly the queue's
 * bytes into caller buffers under the same send rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec/processor/compressor_processor.hpp"
#include "codec/processor/gain_processor.hpp"
#include "codec/processor/identity_processor.hpp"
#include "pcm_test_util.hpp"

namespace kestrune {
namespace {

using namespace kestrune::test;

// One sample through the gain table.
template <class T>
T gain_one(T x, double gain) {
  // Puts the value into a buffer holding exactly one sample, applies the gain in place and reads
  // it back, so each case tests the per-sample conversion with no frame or processor involved.
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &x, sizeof(T));
  apply_gain_inplace(b, sample_type_of<T>(), gain);
  T y;
  std::memcpy(&y, b.data(), sizeof(T));
  return y;
}

TEST(GainTable, IntegerTypesRoundHalfAwayAndSaturate) {
  // U8 scales the distance from 128: 127 * 1.5 -> 126.5 -> 127 (away from
  // zero), 255 * -1 -> 1.
  struct U8Case { std::uint8_t x; double g; std::uint8_t want; };
  // Cases sit on the rounding and clamping edges. 200 is 72 above the centre; doubling gives 144
  // above it, 272 in all, which clamps to 255. 1 at gain 2 gives 128 - 254 and clamps to 0. 129 *
  // 1.5 is 129.5, which rounds up to 130. Gain 0 sends any input to the centre, 128.
  for (auto c : {U8Case{128, 2.0, 128}, U8Case{200, 2.0, 255}, U8Case{0, 0.5, 64}, U8Case{1, 2.0, 0},
                 U8Case{129, 1.5, 130}, U8Case{127, 1.5, 127}, U8Case{255, -1.0, 1}, U8Case{60, 0.0, 128}})
    EXPECT_EQ(gain_one(c.x, c.g), c.want) << int(c.x) << " * " << c.g;

  struct I16Case { std::int16_t x; double g; std::int16_t want; };
  // -3 * 0.5 = -1.5 and 5 * -0.5 = -2.5 round away from zero to -2 and -3. -32768 * -1 = 32768 is
  // out of range and saturates to 32767, so negating the minimum does not wrap.
  for (auto c : {I16Case{20000, 2.0, 32767}, I16Case{-3, 0.5, -2}, I16Case{3, 0.5, 2}, I16Case{-20000, 2.0, -32768},
                 I16Case{-32768, -1.0, 32767}, I16Case{5, -0.5, -3}, I16Case{100, 0.0, 0}})
    EXPECT_EQ(gain_one(c.x, c.g), c.want) << c.x << " * " << c.g;

  struct I32Case { std::int32_t x; double g; std::int32_t want; };
  // Doubling 2^30 gives 2^31, which clamps to the int32 maximum. Doubling -2^30 lands exactly on
  // the minimum. -5 * 0.5 = -2.5 rounds to -3.
  for (auto c : {I32Case{1 << 30, 2.0, 2147483647}, I32Case{-(1 << 30), 2.0, -2147483647 - 1},
                 I32Case{-5, 0.5, -3}, I32Case{2147483647, 1.0, 2147483647}, I32Case{-2147483647 - 1, -1.0, 2147483647}})
    EXPECT_EQ(gain_one(c.x, c.g), c.want) << c.x << " * " << c.g;

  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  struct I64Case { std::int64_t x; double g; std::int64_t want; };
  // i64max becomes 2^63 when converted to double, which is past the range. The gain-1 case
  // therefore shows the product saturating back to i64max rather than overflowing. 7 * 0.5 = 3.5
  // rounds to 4, and -7 * 0.5 rounds to -4.
  for (auto c : {I64Case{std::int64_t{1} << 62, 2.0, i64max}, I64Case{-(std::int64_t{1} << 62), 2.0, i64min},
                 I64Case{7, 0.5, 4}, I64Case{-7, 0.5, -4}, I64Case{i64max, 1.0, i64max},
                 // 2^63 - 1024 is the largest double below 2^63: exact.
                 I64Case{9223372036854774784, 1.0, 9223372036854774784}, I64Case{i64min, -1.0, i64max}})
    EXPECT_EQ(gain_one(c.x, c.g), c.want) << c.x << " * " << c.g;
}

TEST(GainTable, FloatTypesDoNotClipAndZeroNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(gain_one(1.5f, 2.0), 3.0f);
  // Float types are never clamped: 3e38 * 10 exceeds the float range and becomes infinity.
  EXPECT_EQ(gain_one(3e38f, 10.0), inf);
  // A NaN input comes out as 0 instead of propagating into later stages.
  EXPECT_EQ(gain_one(std::nanf(""), 1.0), 0.0f);
  EXPECT_EQ(gain_one(inf, 0.0), 0.0f);  // inf * 0 is NaN
  EXPECT_EQ(gain_one(-inf, 2.0), -inf);
  // The product is formed in double and narrowed once.
  EXPECT_EQ(gain_one(0.1f, 3.0), static_cast<float>(static_cast<double>(0.1f) * 3.0));
  // The double rows repeat the float rules at double range: an exact product, overflow to
  // infinity, and NaN to zero.
  EXPECT_EQ(gain_one(2.0, 0.25), 0.5);
  EXPECT_EQ(gain_one(1e308, 10.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(gain_one(std::nan(""), 2.0), 0.0);
}

// F32 takes a float-only path when the gain is itself a float; both paths
// must give the double product narrowed once.
TEST(GainTable, FloatPathsAgreeWithTheDoubleProduct) {
  struct Case { float x; double g; };
  // Each expected value is the double product narrowed to float. The first case is picked so that
  // multiplying in float would round differently, so it separates the two paths.
  for (auto c : {Case{0.028422242030501366f, 0.5381433132192782},  // no float gain: float math would differ
                 Case{0.1f, 3.0}, Case{1e-40f, 0.5}, Case{-7.25f, -0.125}, Case{3e38f, 2.0}}) {
    const float want = static_cast<float>(static_cast<double>(c.x) * c.g);
    EXPECT_EQ(gain_one(c.x, c.g), want) << c.x << " * " << c.g;
  }
  // Guards the first case: if float arithmetic ever matched the narrowed double product for it,
  // the loop above would no longer tell the two paths apart.
  EXPECT_NE(0.028422242030501366f * static_cast<float>(0.5381433132192782),
            static_cast<float>(static_cast<double>(0.028422242030501366f) * 0.5381433132192782))
      << "the first case no longer tells the paths apart";
}

TEST(GainProcessor, RejectsNonFiniteGain) {
  for (double g : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The format is left unset, so the refusal comes from the gain value alone.
    auto p = GainProcessor::create(std::nullopt, g);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), CodecError::invalid_data("gain must be finite"));
  }
}

// Every sample type in both layouts: identity copies bytes, gain 2 doubles
// (around 128 for U8) with each sample landing in its own channel.
template <class T>
void check_type_both_layouts() {
  // U8 samples are offset by 128, so the same small signed values serve every type. doubled holds
  // v(2x), which for U8 means twice the distance from 128; for example, 125 (v(-3)) becomes 122.
  const bool is_u8 = std::is_same_v<T, std::uint8_t>;
  auto v = [&](int x) { return static_cast<T>(is_u8 ? 128 + x : x); };
  const std::vector<std::vector<T>> in = {{v(1), v(2), v(-3)}, {v(10), v(-20), v(30)}};
  const std::vector<std::vector<T>> doubled = {{v(2), v(4), v(-6)}, {v(20), v(-40), v(60)}};
  // Each layout builds its own format and frame. The pts 960 and time base {1, 48000} must pass
  // through both processors unchanged.
  for (bool planar : {true, false}) {
    SCOPED_TRACE(std::string(sample_type_name(sample_type_of<T>())) + (planar ? " planar" : " interleaved"));
    const AudioFormat f = format_of<T>(48000, 2, planar);
    const AudioFrame frame = make_frame<T>(f, in, 960, {1, 48000});

    IdentityProcessor id;
    ASSERT_TRUE(id.send_frame(&frame));
    auto out = id.receive_frame();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format(), f);
    EXPECT_EQ(out->pts(), 960);
    EXPECT_EQ(out->time_base(), (TimeBase{1, 48000}));
    // Identity must return byte-identical planes, not just equal sample values.
    EXPECT_EQ(out->planes(), frame.planes());

    // Gain is created with the format fixed to f. channels_of reads each channel back separately,
    // so a layout mix-up would show as samples in the wrong channel.
    auto gain = *GainProcessor::create(f, 2.0);
    ASSERT_TRUE(gain.send_frame(&frame));
    auto g = gain.receive_frame();
    ASSERT_TRUE(g);
    EXPECT_EQ(channels_of<T>(*g), doubled);
    EXPECT_EQ(g->pts(), 960);
  }
}

// Runs the layout check once for each of the six sample types.
TEST(PcmCopyProcessors, EverySampleTypeInBothLayouts) {
  check_type_both_layouts<std::uint8_t>();
  check_type_both_layouts<std::int16_t>();
  check_type_both_layouts<std::int32_t>();
  check_type_both_layouts<std::int64_t>();
  check_type_both_layouts<float>();
  check_type_both_layouts<double>();
}

// Pipeline nodes give their frames away; taking the samples instead of
// copying them changes nothing a caller can see.
TEST(PcmCopyProcessors, OwnedFramesGiveTheSameResults) {
  const AudioFormat f = format_of<std::int16_t>(48000, 2, false);
  const AudioFrame frame = make_frame<std::int16_t>(f, {{100, -7}, {3, 30000}}, 42, {1, 48000});
  // Two processors with the same gain: one reads the frame through a pointer, the other is handed
  // a clone it may keep. Their outputs must match byte for byte.
  auto borrowed = *GainProcessor::create(std::nullopt, 1.5);
  auto owned = *GainProcessor::create(std::nullopt, 1.5);
  ASSERT_TRUE(borrowed.send_frame(&frame));
  ASSERT_TRUE(owned.send_owned_frame(frame.clone()));
  auto a = borrowed.receive_frame();
  auto b = owned.receive_frame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->planes(), a->planes());
  EXPECT_EQ(b->pts(), 42);
  EXPECT_EQ(b->time_base(), (TimeBase{1, 48000}));
  // -7 * 1.5 = -10.5 rounds to -11, 3 * 1.5 = 4.5 rounds to 5, and 30000 * 1.5 = 45000 saturates
  // to 32767.
  EXPECT_EQ(channels_of<std::int16_t>(*b), (std::vector<std::vector<std::int16_t>>{{150, -11}, {5, 32767}}));

  // The first frame locked the owned processor to 48000 Hz, so a 44100 Hz frame is refused. The
  // mismatch report goes to stderr and is captured here so it stays out of the test output.
  testing::internal::CaptureStderr();
  auto refused = owned.send_owned_frame(make_frame<std::int16_t>(format_of<std::int16_t>(44100, 2, false), {{1}, {1}}));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.error(), CodecError::invalid_data("GainProcessor input AudioFormat mismatch"));
  // The refused frame leaves nothing queued.
  EXPECT_EQ(owned.receive_frame().error(), CodecError::again());
}

TEST(PcmCopyProcessors, SendReceiveStateMachine) {
  const AudioFormat f = format_of<std::int16_t>(48000, 1, true);
  const AudioFrame a = make_frame<std::int16_t>(f, {{1, 2}});
  IdentityProcessor p;
  // Nothing has been sent yet, so receive reports again, not eof.
  EXPECT_EQ(p.receive_frame().error(), CodecError::again());
  ASSERT_TRUE(p.send_frame(&a));
  // Output pending: the caller must receive first.
  EXPECT_EQ(p.send_frame(&a).error(), CodecError::again());
  // Even a flush is refused while an output is pending.
  EXPECT_EQ(p.send_frame(nullptr).error(), CodecError::again());
  ASSERT_TRUE(p.receive_frame());
  EXPECT_EQ(p.receive_frame().error(), CodecError::again());
  ASSERT_TRUE(p.send_frame(&a));
  ASSERT_TRUE(p.receive_frame());
  // A flush with no pending output succeeds. After it, every receive reports eof, and every send
  // (frame or flush) is invalid_state until reset.
  ASSERT_TRUE(p.send_frame(nullptr));
  EXPECT_EQ(p.receive_frame().error(), CodecError::eof());
  EXPECT_EQ(p.receive_frame().error(), CodecError::eof());
  EXPECT_EQ(p.send_frame(&a).error(), CodecError::invalid_state("already flushed"));
  EXPECT_EQ(p.send_frame(nullptr).error(), CodecError::invalid_state("already flushed"));
  // Reset clears the flushed state, so a frame is accepted again.
  ASSERT_TRUE(p.reset());
  ASSERT_TRUE(p.send_frame(&a));
}

TEST(PcmCopyProcessors, FlushAfterLastFrameDrainsThenEof) {
  const AudioFormat f = format_of<float>(48000, 1, true);
  const AudioFrame a = make_frame<float>(f, {{0.5f}});
  auto p = *GainProcessor::create(std::nullopt, 0.5);
  ASSERT_TRUE(p.send_frame(&a));
  auto out = p.receive_frame();
  ASSERT_TRUE(out);
  // 0.5 * 0.5 = 0.25. The output is received before the flush, so the flush finds nothing left and
  // the next receive goes straight to eof.
  EXPECT_EQ(channels_of<float>(*out)[0][0], 0.25f);
  ASSERT_TRUE(p.send_frame(nullptr));
  EXPECT_EQ(p.receive_frame().error(), CodecError::eof());
}

TEST(PcmCopyProcessors, ZeroSampleFrameDoesNotLockFormat) {
  const AudioFormat f1 = format_of<std::int16_t>(48000, 2, true);
  const AudioFormat f2 = format_of<float>(44100, 1, false);
  const AudioFrame empty = make_frame<std::int16_t>(f1, {{}, {}});
  const AudioFrame other = make_frame<float>(f2, {{0.25f, 0.5f}});
  IdentityProcessor p;
  // A zero-sample frame is accepted but produces no output and leaves the input format unset. The
  // next frame, with a different type, rate and channel count, is the one that locks the format.
  ASSERT_TRUE(p.send_frame(&empty));
  EXPECT_EQ(p.receive_frame().error(), CodecError::again());
  EXPECT_FALSE(p.input_format());
  ASSERT_TRUE(p.send_frame(&other));
  EXPECT_EQ(p.input_format(), f2);
  EXPECT_EQ(p.output_format(), f2);
}

TEST(PcmCopyProcessors, FormatLockingAcrossReset) {
  const AudioFormat f1 = format_of<std::int16_t>(48000, 1, true);
  const AudioFormat f2 = format_of<std::int16_t>(44100, 1, true);
  const AudioFrame a = make_frame<std::int16_t>(f1, {{1}});
  const AudioFrame b = make_frame<std::int16_t>(f2, {{1}});

  // Without a fixed format, reset forgets the locked one.
  auto deferred = *GainProcessor::create(std::nullopt, 1.0);
  // This send locks 48000 Hz. drain receives the output so the next send is checked for format
  // rather than refused with again.
  ASSERT_TRUE(deferred.send_frame(&a));
  drain(deferred);
  testing::internal::CaptureStderr();
  auto bad = deferred.send_frame(&b);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CodecError::invalid_data("GainProcessor input AudioFormat mismatch"));
  // The stderr report lists each differing field (here only sample_rate), written as locked value
  // != offered value.
  EXPECT_EQ(err, "GainProcessor input AudioFormat mismatch:\n  input_output_format_diffs: sample_rate: 48000 != 44100\n");
  // After reset the deferred processor accepts 44100 Hz and locks it, and the gain given at
  // creation is kept.
  ASSERT_TRUE(deferred.reset());
  EXPECT_FALSE(deferred.input_format());
  ASSERT_TRUE(deferred.send_frame(&b));
  EXPECT_EQ(deferred.input_format(), f2);
  EXPECT_EQ(deferred.gain(), 1.0);

  // A fixed format survives reset.
  IdentityProcessor fixed(f1);
  ASSERT_TRUE(fixed.reset());
  testing::internal::CaptureStderr();
  auto r = fixed.send_frame(&b);
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), CodecError::invalid_data("IdentityProcessor input AudioFormat mismatch"));
  // rfind at position 0 checks only the prefix of the report, not the diff list that follows.
  EXPECT_EQ(err2.rfind("IdentityProcessor input AudioFormat mismatch:\n  input_output_format_diffs: ", 0), 0u);
  // The rejected frame queued nothing.
  EXPECT_EQ(fixed.receive_frame().error(), CodecError::again());
  // The fixed processor still accepts frames in its own format after the refusal.
  ASSERT_TRUE(fixed.send_frame(&a));
}

TEST(PcmCopyProcessors, MalformedViewsAreRefused) {
  const AudioFormat f = format_of<std::int16_t>(48000, 2, true);
  struct Case { const char* what; std::size_t count; std::vector<std::optional<Bytes>> planes; const char* msg; };
  const Bytes good(4), short_plane(2);
  // Each case breaks one thing in a two-channel planar I16 view of two samples, where each plane
  // must hold 2 * 2 = 4 bytes: a reported plane count of 1, a second plane that is absent, or a
  // second plane of only 2 bytes.
  const std::vector<Case> cases = {
      {"plane count", 1, {good}, "unexpected plane_count for input AudioFormat"},
      {"missing", 2, {good, std::nullopt}, "missing plane in AudioFrameView"},
      {"size", 2, {good, short_plane}, "unexpected plane byte size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeView v;
    v.fmt = f;
    v.n = 2;
    v.planes = c.planes;
    v.reported_plane_count = c.count;
    IdentityProcessor p;
    EXPECT_EQ(p.send_frame(&v).error(), CodecError::invalid_data(c.msg));
    // Each refused view leaves the queue empty.
    EXPECT_EQ(p.receive_frame().error(), CodecError::again());
  }
}

// A slow swell under a tone, in the type's range: loud and quiet stretches
// for the compressor, rounding work for the integer gains.
template <class T>
std::vector<T> swell(std::size_t n, double phase) {
  // Values stay within ±0.95 of full scale. For integer types this keeps every sample below the
  // maximum; U8 is centred at 128 with a swing of 127.
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first factor is the tone and the second, about 19 times slower, is the swell. The phase
    // shifts both, so the two channels and the two frames all differ.
    const double x = 0.95 * std::sin(i * 0.013 + phase) * std::sin(i * 0.0007 + phase);
    if constexpr (std::is_floating_point_v<T>) v[i] = static_cast<T>(x);
    else if constexpr (std::is_same_v<T, std::uint8_t>) v[i] = static_cast<T>(128.0 + 127.0 * x);
    else v[i] = static_cast<T>(x * static_cast<double>(std::numeric_limits<T>::max()));
  }
  return v;
}

// Writing into caller memory gives the bytes the queue gives, frame after
// frame (the compressor's envelopes run on across calls), with planes
// longer than one cache-sized piece.
template <class T>
void check_process_into_matches_queue() {
  using Make = std::function<BoxedProcessor(const AudioFormat&)>;
  // Each maker builds a fresh processor. Gain 0.7 leaves the format deferred, while gain -2 and
  // the compressor fix it to f, so both locking paths reach process_into.
  const std::vector<std::pair<const char*, Make>> makers = {
      {"gain 0.7", [](const AudioFormat&) { return std::make_unique<GainProcessor>(*GainProcessor::create(std::nullopt, 0.7)); }},
      {"gain -2", [](const AudioFormat& f) { return std::make_unique<GainProcessor>(*GainProcessor::create(f, -2.0)); }},
      {"compressor", [](const AudioFormat& f) {
         DynamicsParams p;
         p.attack_time = 0.001f;
         return std::make_unique<CompressorProcessor>(*CompressorProcessor::create_with_format(f, p));
       }},
  };
  for (const auto& [what, make] : makers)
    for (bool planar : {true, false}) {
      SCOPED_TRACE(std::string(sample_type_name(sample_type_of<T>())) + " " + what + (planar ? " planar" : " interleaved"));
      const AudioFormat f = format_of<T>(48000, 2, planar);
      // queued uses send and receive, direct uses process_into. Both see the same frames in the
      // same order, so any state carried between calls must evolve identically.
      BoxedProcessor queued = make(f), direct = make(f);
      ASSERT_TRUE(direct->processes_into());
      // Two frames per processor, so the second call depends on state left by the first.
      for (double phase : {0.0, 1.0}) {
        const AudioFrame frame = make_frame<T>(f, {swell<T>(9000, phase), swell<T>(9000, phase + 2.0)});
        ASSERT_TRUE(queued->send_frame(&frame));
        auto want = queued->receive_frame();
        ASSERT_TRUE(want);
        // Output planes are pre-filled with a non-zero byte, so any byte that process_into fails
        // to write shows up as a mismatch.
        std::vector<Bytes> got(f.plane_count(), Bytes(f.plane_bytes(frame.nb_samples()), 0xA5));
        std::vector<std::span<std::uint8_t>> out(got.begin(), got.end());
        ASSERT_TRUE(direct->process_into(frame, out));
        EXPECT_EQ(got, want->planes());
        // process_into hands its result back only through the spans, never through the queue.
        EXPECT_EQ(direct->receive_frame().error(), CodecError::again()) << "nothing is queued";
      }
    }
}

TEST(PcmCopyProcessors, ProcessIntoMatchesTheQueueForEveryTypeAndLayout) {
  // Instantiates the check for all six sample types.
  for_each_sample_type([]<class T>() { check_process_into_matches_queue<T>(); });
}

TEST(PcmCopyProcessors, ProcessIntoKeepsTheSendRules) {
  const AudioFormat f = format_of<std::int16_t>(48000, 2, true);
  const AudioFrame a = make_frame<std::int16_t>(f, {{1, 2}, {3, 4}});
  Bytes p0(4), p1(4), wrong(2);
  const std::vector<std::span<std::uint8_t>> out = {p0, p1};

  // Output sizes that do not fit the frame are refused before the format
  // is locked.
  IdentityProcessor p;
  // Bad output spans are refused before any format is locked, as input_format confirms below.
  EXPECT_EQ(p.process_into(a, std::vector<std::span<std::uint8_t>>{p0}).error(),
            CodecError::invalid_data("output plane count does not match the frame's"));
  EXPECT_EQ(p.process_into(a, std::vector<std::span<std::uint8_t>>{p0, wrong}).error(),
            CodecError::invalid_data("output plane size does not match the frame's"));
  EXPECT_FALSE(p.input_format());

  // An empty frame writes nothing and locks nothing.
  const AudioFrame empty = make_frame<std::int16_t>(f, {{}, {}});
  // An empty frame with no output spans succeeds.
  ASSERT_TRUE(p.process_into(empty, {}));
  EXPECT_FALSE(p.input_format());

  // An output waiting in the queue comes first; after a flush nothing goes in.
  ASSERT_TRUE(p.send_frame(&a));
  // A frame queued by send_frame blocks process_into with again until it is received, just as it
  // blocks a second send.
  EXPECT_EQ(p.process_into(a, out).error(), CodecError::again());
  ASSERT_TRUE(p.receive_frame());
  ASSERT_TRUE(p.process_into(a, out));
  // Identity through process_into copies the input planes into the caller's buffers.
  EXPECT_EQ(p0, a.planes()[0]);
  EXPECT_EQ(p1, a.planes()[1]);
  ASSERT_TRUE(p.send_frame(nullptr));
  // After a flush, process_into is refused like any other input.
  EXPECT_EQ(p.process_into(a, out).error(), CodecError::invalid_state("already flushed"));

  // A frame of another format is refused as send_frame refuses it.
  IdentityProcessor fixed(format_of<float>(48000, 2, true));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fixed.process_into(a, out).error(), CodecError::invalid_data("IdentityProcessor input AudioFormat mismatch"));
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kestrune
