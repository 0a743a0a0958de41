/*
 * Checks the dynamics compressor sample for sample against a plain per-sample copy of its
 * algorithm, for six sample types, planar and interleaved layouts, and several channel counts. It
 * also checks edge cases. `reference` and `test_signal` build the expected output, and
 * `check_against_reference` drives `CompressorProcessor` through `send_frame` and `drain` with
 * input split over two frames, so the envelope state carried between calls is exercised. Other
 * tests call `DynamicsCompressor` and `dynamics_gain_db` directly. They cover parameter validation
 * order, zero attack and release times, the soft and hard knee, clipping of integer output,
 * non-finite input, deferred format locking, reset, and rejection of inconsistent buffers.
 */
#include "dsp/compressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "codec/processor/pcm_test_util.hpp"
#include "codec/processor/compressor_processor.hpp"

namespace kestrune {
namespace {

using namespace kestrune::test;

// Only the sample rate is set; every other field keeps the `DynamicsParams` default, which several
// expected values below depend on.
DynamicsParams defaults(float rate = 48000.0f) {
  DynamicsParams p;
  p.sample_rate = rate;
  return p;
}

// The per-sample algorithm written out plainly, one call of each
// transcendental function per sample: the optimised kernel must match it
// bit for bit.
template <class T>
std::vector<T> reference(const DynamicsParams& p, const std::vector<T>& in) {
  // A zero time gives a coefficient of 0, so the envelope jumps straight to each sample's
  // magnitude. With the defaults checked later (0.01 s attack at 48 kHz), exp(-1/480) is about
  // 0.99792.
  const float attack = p.attack_time == 0.0f ? 0.0f : std::exp(-1.0f / (p.attack_time * p.sample_rate));
  const float release = p.release_time == 0.0f ? 0.0f : std::exp(-1.0f / (p.sample_rate * p.release_time));
  float env = 0.0f;
  std::vector<T> out;
  for (T s : in) {
    double xd = 0.0;
    float x = 0.0f;
    constexpr bool wide = std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>;
    // Integer and float inputs become a float in about [-1, 1), and the 64-bit types go through
    // double. For uint8 the offset of 128 is removed first, so 129 maps to 1/128.
    if constexpr (std::is_same_v<T, std::uint8_t>) x = (static_cast<float>(s) - 128.0f) * 0.0078125f;
    else if constexpr (std::is_same_v<T, std::int16_t>) x = static_cast<float>(s) * 3.0517578e-05f;
    else if constexpr (std::is_same_v<T, std::int32_t>) x = static_cast<float>(s) * 4.656612873077393e-10f;
    else if constexpr (std::is_same_v<T, std::int64_t>) xd = static_cast<double>(s) * (1.0 / 9223372036854775808.0);
    else if constexpr (std::is_same_v<T, float>) x = std::isfinite(s) ? s : 0.0f;
    else xd = std::isfinite(s) ? s : 0.0;
    // The envelope and gain are always computed in float, even for the wide types; only the final
    // scaling of the sample stays in double.
    const float a = wide ? static_cast<float>(std::fabs(xd)) : std::fabs(x);
    // The release coefficient applies when the envelope is above the new magnitude (falling), and
    // the attack coefficient applies otherwise.
    const float coef = env > a ? release : attack;
    env = (1.0f - coef) * a + coef * env;
    // The floor of 1e-12 keeps the log finite: silence gives 20*log10(1e-12) = -240 dB.
    const float level = 20.0f * log10f(std::max(env, 1e-12f));
    const float g = dynamics_gain_db(p, level);
    if constexpr (wide) {
      const double lin = std::pow(10.0, static_cast<double>(g + p.master_gain_db) * 0.05);
      if constexpr (std::is_same_v<T, double>) out.push_back(xd * lin);
      else {
        // Values at or beyond ±2^63 cannot be cast to int64, so they are saturated before
        // rounding, and NaN becomes 0.
        const double y = xd * lin * 9223372036854775808.0;
        if (std::isnan(y)) out.push_back(0);
        else if (y >= 9223372036854775808.0) out.push_back(std::numeric_limits<std::int64_t>::max());
        else if (y <= -9223372036854775808.0) out.push_back(std::numeric_limits<std::int64_t>::min());
        else out.push_back(static_cast<std::int64_t>(std::round(y)));
      }
    } else {
      const float lin = powf(10.0f, (g + p.master_gain_db) * 0.05f);
      if constexpr (std::is_same_v<T, float>) out.push_back(x * lin);
      else if constexpr (std::is_same_v<T, std::uint8_t>) {
        // Example at +20 dB (lin 10): input 129 gives x = 1/128, so y = 10 + 128 = 138. Input 200
        // gives 720 + 128, which clamps to 255.
        const double y = static_cast<double>(x * lin * 128.0f) + 128.0;
        out.push_back(std::isnan(y) ? 128 : y >= 255.0 ? 255 : y <= 0.0 ? 0 : static_cast<std::uint8_t>(std::round(y)));
      } else if constexpr (std::is_same_v<T, std::int16_t>) {
        const float y = x * lin * 32768.0f;
        // Example: 10000 at +20 dB gives 100000, which saturates to 32767. NaN, which can only
        // come from the gain, is written as 0.
        out.push_back(std::isnan(y) ? 0 : y >= 32767.0f ? 32767 : y <= -32768.0f ? -32768 : static_cast<std::int16_t>(std::round(y)));
      } else {
        const float y = x * lin * 2147483648.0f;
        // The float product is compared in double because 2147483647 is not representable in
        // float; comparing in float would round the limit up to 2^31.
        const double yd = y;
        out.push_back(std::isnan(y) ? 0 : yd >= 2147483647.0 ? 2147483647
                      : yd <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                             : static_cast<std::int32_t>(std::round(yd)));
      }
    }
  }
  return out;
}

// Bursts, silences, a steady tone and full-scale noise: every branch of the
// gain computer and both memo paths get traffic.
template <class T>
std::vector<T> test_signal(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The signal cycles through four 700-sample segments: silence, a 0.9 sine, full-scale noise,
    // and quiet noise at 0.003. With n = 2800 each segment appears once.
    const std::size_t seg = (i / 700) % 4;
    // The generator is drawn from only in the noise segments, so each seed gives one fixed signal
    // per length.
    double v = seg == 0 ? 0.0 : seg == 1 ? 0.9 * std::sin(i * 0.05) : seg == 2 ? u(rng) : 0.003 * u(rng);
    if constexpr (std::is_floating_point_v<T>) out[i] = static_cast<T>(v);
    else if constexpr (std::is_same_v<T, std::uint8_t>) out[i] = static_cast<T>(std::clamp(128.0 + 127.0 * v, 0.0, 255.0));
    else out[i] = static_cast<T>(v * static_cast<double>(std::numeric_limits<T>::max()));
  }
  return out;
}

// Runs three parameter sets on 2 and 5 channels, planar and interleaved, and demands byte equality
// with `reference` for every channel. Results are compared with `memcmp`, so a sign of zero or a
// NaN bit pattern that differs also fails.
template <class T>
void check_against_reference() {
  SCOPED_TRACE(sample_type_name(sample_type_of<T>()));
  std::vector<DynamicsParams> params(3, defaults(44100.0f));
  // The second set uses instant ballistics, a hard knee and +6 dB of master gain, so integer
  // outputs saturate.
  params[1].attack_time = 0.0f;
  params[1].release_time = 0.0f;
  params[1].knee_width_db = 0.0f;
  params[1].master_gain_db = 6.0f;
  // The third set is heavy 20:1 compression with a wide knee, and the expander is disabled by a
  // ratio of 1.
  params[2].ratio = 20.0f;
  params[2].expansion_ratio = 1.0f;
  params[2].threshold_db = -30.0f;
  params[2].knee_width_db = 12.0f;
  // Five channels: more than one group of channels worked side by side.
  for (std::size_t channels : {2u, 5u})
    for (const auto& p : params) {
      std::vector<std::vector<T>> in, want;
      for (std::size_t c = 0; c < channels; ++c) {
        // Each channel gets a different seed, so a kernel that mixed up channels would produce a
        // different output.
        in.push_back(test_signal<T>(2800, static_cast<unsigned>(c + 1)));
        want.push_back(reference(p, in.back()));
      }
      const auto rate = static_cast<std::uint32_t>(p.sample_rate);
      for (bool planar : {true, false}) {
        SCOPED_TRACE(std::to_string(channels) + (planar ? " planar" : " interleaved"));
        // The layout mask sets one bit per channel: 0x3 for 2 channels and 0x1F for 5.
        const AudioFormat f = format_of<T>(rate, static_cast<std::uint16_t>(channels), planar, (1u << channels) - 1);
        auto proc = *CompressorProcessor::create_with_format(f, p);
        // Two frames: the envelopes carry over between them.
        const std::size_t half = 1300;
        std::vector<AudioFrame> outs;
        // The split at 1300 falls inside the sine segment (samples 700 to 1399), so the envelope
        // is mid-tone when the second frame arrives.
        for (auto [lo, hi] : {std::pair<std::size_t, std::size_t>{0, half}, {half, in[0].size()}}) {
          std::vector<std::vector<T>> part;
          for (const auto& ch : in) part.emplace_back(ch.begin() + lo, ch.begin() + hi);
          const AudioFrame frame = make_frame<T>(f, part);
          ASSERT_TRUE(proc.send_frame(&frame));
          // Outputs are drained after each frame, so their order matches the input order for
          // `concat_channel`.
          for (auto& o : drain(proc)) outs.push_back(std::move(o));
        }
        for (std::size_t c = 0; c < channels; ++c) {
          const auto got = concat_channel<T>(outs, c);
          ASSERT_EQ(got.size(), want[c].size());
          for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::memcmp(&got[i], &want[c][i], sizeof(T)), 0) << "channel " << c << " sample " << i;
        }
      }
    }
}

// One test covers every sample type; each call gets its own `SCOPED_TRACE` naming the type.
TEST(DynamicsCompressor, BitIdenticalToPlainAlgorithmForEveryTypeAndLayout) {
  check_against_reference<std::uint8_t>();
  check_against_reference<std::int16_t>();
  check_against_reference<std::int32_t>();
  check_against_reference<std::int64_t>();
  check_against_reference<float>();
  check_against_reference<double>();
}

// Levels packed around every edge of the static curve (the knee's ends, a
// hard threshold, the expander's threshold): with instant ballistics the
// envelope is the sample's magnitude, so each edge is crossed at steps of
// about 1e-6 in amplitude, where a shortcut that misjudges which side of
// an edge a level lies on would show.
TEST(DynamicsCompressor, BitIdenticalAtTheEdgesOfTheCurve) {
  // The third set moves the threshold to -239.5 dB, just above the -240 dB silence floor. Its
  // expander threshold of -300 dB lies below anything the envelope can reach.
  std::vector<DynamicsParams> params(3, defaults());
  params[1].knee_width_db = 0.0f;
  // With the threshold at -239.5 dB, the -240 dB floor edge in the loop below falls inside the
  // knee rather than below it.
  params[2].threshold_db = -239.5f;
  params[2].expansion_threshold_db = -300.0f;
  for (auto& p : params) {
    p.attack_time = 0.0f;
    p.release_time = 0.0f;
    std::vector<float> x;
    // Five edges are probed: the threshold, the two ends of the knee, the expander threshold, and
    // the -240 dB floor. For a zero-width knee the three knee edges coincide.
    for (float edge_db : {p.threshold_db, p.threshold_db - p.knee_width_db / 2, p.threshold_db + p.knee_width_db / 2,
                          p.expansion_threshold_db, -240.0f}) {
      const double edge = std::pow(10.0, edge_db / 20.0);
      // Each edge gets 801 samples at relative steps of 1e-6, and odd k flips the sign, so
      // magnitude detection on negative samples is exercised too.
      for (int k = -400; k <= 400; ++k) x.push_back(static_cast<float>(edge * (1.0 + k * 1e-6)) * (k % 2 ? -1 : 1));
    }
    const AudioFormat f = format_of<float>(48000, 1, true);
    auto proc = *CompressorProcessor::create_with_format(f, p);
    const AudioFrame frame = make_frame<float>(f, {x});
    ASSERT_TRUE(proc.send_frame(&frame));
    const auto got = concat_channel<float>(drain(proc), 0);
    const auto want = reference(p, x);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << "sample " << i << " x=" << x[i];
  }
}

TEST(DynamicsCompressor, ParameterChecksInOrder) {
  // A channel count of 0 is refused before any field is looked at.
  EXPECT_EQ(DynamicsCompressor::create(defaults(), 0).error(), CodecError::invalid_data("channels=0"));
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  // A member pointer lets one loop set a single float field to a bad value while all the others
  // keep valid defaults.
  struct Case { float DynamicsParams::*field; float value; const char* msg; };
  const std::vector<Case> cases = {
      {&DynamicsParams::sample_rate, 0.0f, "sample_rate must be > 0"},
      {&DynamicsParams::sample_rate, nan, "sample_rate must be > 0"},
      {&DynamicsParams::threshold_db, inf, "threshold_db must be finite"},
      {&DynamicsParams::knee_width_db, -0.5f, "knee_width_db must be >= 0"},
      {&DynamicsParams::knee_width_db, inf, "knee_width_db must be >= 0"},
      {&DynamicsParams::ratio, 0.99f, "ratio must be >= 1"},
      {&DynamicsParams::expansion_ratio, nan, "expansion_ratio must be >= 1"},
      {&DynamicsParams::expansion_threshold_db, -inf, "expansion_threshold_db must be finite"},
      {&DynamicsParams::attack_time, -0.001f, "attack_time must be >= 0"},
      {&DynamicsParams::release_time, inf, "release_time must be >= 0"},
      {&DynamicsParams::master_gain_db, nan, "master_gain_db must be finite"},
  };
  for (const auto& c : cases) {
    DynamicsParams p = defaults();
    // Only one field is broken per case, so the message names the first (and only) failing check.
    p.*c.field = c.value;
    EXPECT_EQ(DynamicsCompressor::create(p, 2).error(), CodecError::invalid_data(c.msg)) << c.msg;
  }
  // Earlier fields are reported first; negative zero counts as zero.
  DynamicsParams p = defaults();
  p.ratio = 0.0f;
  p.master_gain_db = nan;
  // Both ratio and master gain are invalid here, and only the ratio error is returned, because
  // checks run in field order and stop at the first failure.
  EXPECT_EQ(DynamicsCompressor::create(p, 1).error(), CodecError::invalid_data("ratio must be >= 1"));
  p = defaults();
  p.knee_width_db = -0.0f;
  // -0.0 >= 0 is true in IEEE comparison, so a negatively signed zero width is accepted.
  EXPECT_TRUE(DynamicsCompressor::create(p, 1));
}

TEST(DynamicsCompressor, ZeroTimesMakeBallisticsInstant) {
  DynamicsParams p = defaults();
  p.attack_time = 0.0f;
  p.release_time = 0.0f;
  auto c = *DynamicsCompressor::create(p, 1);
  EXPECT_EQ(c.attack_coef(), 0.0f);
  EXPECT_EQ(c.release_coef(), 0.0f);
  // With both coefficients 0 the envelope equals the magnitude of the latest sample, whether it
  // rises (0.125 to 0.75) or falls (0.5 to 0.125).
  for (float x : {0.5f, 0.125f, 0.75f}) {
    Bytes b(4);
    std::memcpy(b.data(), &x, 4);
    // The buffer holds one F32 sample for a single-channel compressor at channel index 0.
    ASSERT_TRUE(c.process_samples_inplace(b, SampleType::F32, 1, 1, 0, true));
    EXPECT_EQ(c.envelopes()[0], x);
  }
  auto d = *DynamicsCompressor::create(defaults(), 1);
  // Exact equality is required, so the class must compute the coefficients with the same float
  // expression as `reference`.
  EXPECT_EQ(d.attack_coef(), std::exp(-1.0f / (0.01f * 48000.0f)));
  EXPECT_EQ(d.release_coef(), std::exp(-1.0f / (48000.0f * 0.1f)));
}

TEST(DynamicsCompressor, SilenceStaysSilent) {
  // L = -240 dB, far below the expander threshold: g = -180 dB.
  EXPECT_EQ(dynamics_gain_db(defaults(), -240.0f), -180.0f);
  for (bool planar : {true, false}) {
    // For uint8, 128 is the midpoint and therefore digital silence. It must come back as 128, not
    // be shifted by rounding or clamping.
    auto u8 = *CompressorProcessor::create_with_format(format_of<std::uint8_t>(48000, 2, planar), defaults());
    const AudioFrame f = make_frame<std::uint8_t>(format_of<std::uint8_t>(48000, 2, planar),
                                                  {std::vector<std::uint8_t>(64, 128), std::vector<std::uint8_t>(64, 128)});
    ASSERT_TRUE(u8.send_frame(&f));
    EXPECT_EQ(concat_channel<std::uint8_t>(drain(u8), 1), std::vector<std::uint8_t>(64, 128));

    auto f32 = *CompressorProcessor::create_with_format(format_of<float>(48000, 1, planar), defaults());
    const AudioFrame z = make_frame<float>(format_of<float>(48000, 1, planar), {std::vector<float>(64, 0.0f)});
    ASSERT_TRUE(f32.send_frame(&z));
    EXPECT_EQ(concat_channel<float>(drain(f32), 0), std::vector<float>(64, 0.0f));
  }
}

TEST(DynamicsCompressor, SoftKneeMeetsItsNeighbours) {
  DynamicsParams p = defaults();
  p.expansion_ratio = 1.0f;  // the expander branch never applies
  const float T = p.threshold_db, W = p.knee_width_db, slope = 1.0f / p.ratio - 1.0f;
  // At the lower end of the knee the gain is exactly 0, and at the upper end it is exactly the
  // hard-knee value, half the knee width times `slope`.
  EXPECT_EQ(dynamics_gain_db(p, T - W / 2), 0.0f);
  EXPECT_EQ(dynamics_gain_db(p, T + W / 2), (W / 2) * slope);
  // Just outside the knee the neighbouring branches take over continuously.
  EXPECT_EQ(dynamics_gain_db(p, T - W / 2 - 0.01f), 0.0f);
  // Just above the knee only near equality is asked, since the branch there computes in float from
  // a different expression.
  EXPECT_NEAR(dynamics_gain_db(p, T + W / 2 + 0.01f), (W / 2 + 0.01f) * slope, 1e-5);
  EXPECT_NEAR(dynamics_gain_db(p, T - W / 2 + 0.01f), 0.0f, 1e-4);
  // The knee is monotonic and bends from slope 0 to `slope`.
  float prev = 1.0f;
  // Steps of 0.25 dB over the knee must never raise the gain; `prev` starts at 1 so the first step
  // always passes.
  for (float l = T - W / 2; l <= T + W / 2; l += 0.25f) {
    const float g = dynamics_gain_db(p, l);
    EXPECT_LE(g, prev);
    prev = g;
  }
  // Hard knee: nothing at or below the threshold.
  p.knee_width_db = 0.0f;
  // With a zero-width knee, a level exactly at the threshold is not compressed.
  EXPECT_EQ(dynamics_gain_db(p, T), 0.0f);
  EXPECT_EQ(dynamics_gain_db(p, T + 4.0f), 4.0f * slope);
  // Expander below its threshold.
  p.expansion_ratio = 3.0f;
  // Expected value with the default expander threshold and ratio 3: -70 dB input gives -20 dB of
  // gain.
  EXPECT_EQ(dynamics_gain_db(p, -70.0f), -20.0f);
}

TEST(DynamicsCompressor, RatioOneIsPlainGainWithClipping) {
  DynamicsParams p = defaults();
  p.ratio = 1.0f;
  p.expansion_ratio = 1.0f;
  p.attack_time = 0.0f;
  // With both ratios at 1 the static curve is flat at 0 dB for every level, so only the master
  // gain changes the signal.
  for (float l : {-240.0f, -60.0f, -18.0f, 0.0f, 20.0f}) EXPECT_EQ(dynamics_gain_db(p, l), 0.0f);
  // 0 dB master gain: every type comes back unchanged.
  {
    const std::vector<std::int16_t> x = {0, 1000, -32768, 32767, -5};
    auto c = *CompressorProcessor::create_with_format(format_of<std::int16_t>(48000, 1, true), p);
    const AudioFrame f = make_frame<std::int16_t>(format_of<std::int16_t>(48000, 1, true), {x});
    ASSERT_TRUE(c.send_frame(&f));
    // At 0 dB the int16 extremes -32768 and 32767 must round-trip exactly, with no saturation off
    // by one.
    EXPECT_EQ(concat_channel<std::int16_t>(drain(c), 0), x);
  }
  // +20 dB: integer types saturate, floats do not clip.
  p.master_gain_db = 20.0f;
  {
    auto c = *CompressorProcessor::create_with_format(format_of<std::int16_t>(48000, 1, false), p);
    const AudioFrame f = make_frame<std::int16_t>(format_of<std::int16_t>(48000, 1, false), {{10000, -10000, 100}});
    ASSERT_TRUE(c.send_frame(&f));
    const auto got = concat_channel<std::int16_t>(drain(c), 0);
    EXPECT_EQ(got[0], 32767);
    EXPECT_EQ(got[1], -32768);
    // 100 at +20 dB gives about 1000; the tolerance of 1 allows for the power of ten computed in
    // float.
    EXPECT_NEAR(got[2], 1000, 1);
  }
  {
    auto c = *CompressorProcessor::create_with_format(format_of<std::uint8_t>(48000, 1, true), p);
    const AudioFrame f = make_frame<std::uint8_t>(format_of<std::uint8_t>(48000, 1, true), {{200, 50, 129}});
    ASSERT_TRUE(c.send_frame(&f));
    const auto got = concat_channel<std::uint8_t>(drain(c), 0);
    // Through the uint8 path: 200 and 50 saturate to 255 and 0, and 129 gives 138.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{255, 0, 138}));
  }
  {
    auto c = *CompressorProcessor::create_with_format(format_of<float>(48000, 1, true), p);
    const AudioFrame f = make_frame<float>(format_of<float>(48000, 1, true), {{0.5f}});
    ASSERT_TRUE(c.send_frame(&f));
    // Float output is not clamped: 0.5 at +20 dB gives about 5.0.
    EXPECT_NEAR(concat_channel<float>(drain(c), 0)[0], 5.0f, 1e-4);
  }
}

TEST(DynamicsCompressor, NonFiniteFloatSamplesActAsSilence) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  for (bool planar : {true, false}) {
    const AudioFormat f = format_of<float>(48000, 1, planar);
    auto a = *CompressorProcessor::create_with_format(f, defaults());
    auto b = *CompressorProcessor::create_with_format(f, defaults());
    const AudioFrame bad = make_frame<float>(f, {{0.8f, nan, inf, -inf, 0.3f}});
    // Frame `b` replaces each non-finite value with 0. Identical output and identical final
    // envelopes show the bad samples were treated as silence both for gain and for envelope
    // tracking.
    const AudioFrame clean = make_frame<float>(f, {{0.8f, 0.0f, 0.0f, 0.0f, 0.3f}});
    ASSERT_TRUE(a.send_frame(&bad));
    ASSERT_TRUE(b.send_frame(&clean));
    const auto ga = concat_channel<float>(drain(a), 0), gb = concat_channel<float>(drain(b), 0);
    EXPECT_EQ(ga[1], 0.0f);
    EXPECT_EQ(ga[2], 0.0f);
    EXPECT_EQ(ga[3], 0.0f);
    EXPECT_EQ(ga, gb);
    EXPECT_EQ(a.compressor()->envelopes()[0], b.compressor()->envelopes()[0]);
  }
  // F64 too.
  const AudioFormat f = format_of<double>(48000, 1, true);
  auto c = *CompressorProcessor::create_with_format(f, defaults());
  const AudioFrame bad = make_frame<double>(f, {{std::nan(""), -std::numeric_limits<double>::infinity()}});
  ASSERT_TRUE(c.send_frame(&bad));
  EXPECT_EQ(concat_channel<double>(drain(c), 0), (std::vector<double>{0.0, 0.0}));
}

TEST(CompressorProcessor, SampleRateMatchAndDeferredValidation) {
  const AudioFormat f48 = format_of<float>(48000, 2, true);
  EXPECT_EQ(CompressorProcessor::create_with_format(f48, defaults(44100.0f)).error(),
            CodecError::invalid_data("DynamicsParams.sample_rate must match AudioFormat.sample_rate"));
  // A matching rate is accepted; the channel count and layout play no part in this check.
  EXPECT_TRUE(CompressorProcessor::create_with_format(format_of<float>(44100, 2, true), defaults(44100.0f)));

  // A deferred processor takes its format from the first frame it accepts instead of at creation.
  auto deferred = CompressorProcessor::create_deferred(defaults(44100.0f));
  const AudioFrame a = make_frame<float>(f48, {{0.1f}, {0.2f}});
  // Refused every time, and nothing is locked.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(deferred.send_frame(&a).error(),
              CodecError::invalid_data("DynamicsParams.sample_rate must match AudioFormat.sample_rate"));
    // A refused frame does not lock the format, so the next frame can still set it.
    EXPECT_FALSE(deferred.input_format());
  }
  const AudioFrame b = make_frame<float>(format_of<float>(44100, 1, false), {{0.1f}});
  ASSERT_TRUE(deferred.send_frame(&b));
  EXPECT_EQ(deferred.input_format(), format_of<float>(44100, 1, false));
  // The compressor is built for the channel count of the first accepted frame, which is 1 here,
  // not the 2 of the refused frame.
  EXPECT_EQ(deferred.compressor()->envelopes().size(), 1u);

  DynamicsParams bad = defaults(44100.0f);
  bad.ratio = 0.5f;
  auto broken = CompressorProcessor::create_deferred(bad);
  // Invalid parameters surface at the first `send_frame`, and again on every later call, since
  // nothing is built.
  EXPECT_EQ(broken.send_frame(&b).error(), CodecError::invalid_data("ratio must be >= 1"));
  EXPECT_EQ(broken.send_frame(&b).error(), CodecError::invalid_data("ratio must be >= 1"));

  // After reset a deferred processor takes a new stream in a new format.
  ASSERT_TRUE(deferred.reset());
  // After reset a deferred processor drops its compressor, so the next frame may have a new type
  // and channel count.
  EXPECT_FALSE(deferred.compressor());
  const AudioFrame c = make_frame<std::int16_t>(format_of<std::int16_t>(44100, 2, true), {{1}, {2}});
  ASSERT_TRUE(deferred.send_frame(&c));
}

TEST(CompressorProcessor, ResetRestartsEnvelopes) {
  const AudioFormat f = format_of<float>(48000, 1, true);
  std::vector<float> loud(256, 0.9f);
  const AudioFrame frame = make_frame<float>(f, {loud});
  auto fresh_output = [&] {
    auto p = *CompressorProcessor::create_with_format(f, defaults());
    EXPECT_TRUE(p.send_frame(&frame));
    return concat_channel<float>(drain(p), 0);
  };
  auto p = *CompressorProcessor::create_with_format(f, defaults());
  ASSERT_TRUE(p.send_frame(&frame));
  const auto first = concat_channel<float>(drain(p), 0);
  ASSERT_TRUE(p.send_frame(&frame));
  const auto carried = concat_channel<float>(drain(p), 0);
  // The second pass starts from the envelope the first pass left, so the same input gives
  // different output.
  EXPECT_NE(first, carried);  // the envelope carried over
  ASSERT_TRUE(p.reset());
  EXPECT_EQ(p.input_format(), f);
  // Reset keeps the locked format but returns each envelope to 0, making later output equal that
  // of a new processor.
  EXPECT_EQ(p.compressor()->envelopes()[0], 0.0f);
  ASSERT_TRUE(p.send_frame(&frame));
  EXPECT_EQ(concat_channel<float>(drain(p), 0), fresh_output());
  EXPECT_EQ(first, fresh_output());

  // The mismatch also writes a diff of the formats to stderr. The expected text lists the channel
  // count and the layout mask of each side.
  testing::internal::CaptureStderr();
  const AudioFrame other = make_frame<float>(format_of<float>(48000, 2, true), {{0.1f}, {0.1f}});
  EXPECT_EQ(p.send_frame(&other).error(), CodecError::invalid_data("CompressorProcessor input AudioFormat mismatch"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CompressorProcessor input AudioFormat mismatch:\n  input_output_format_diffs: channels: 1 != 2, "
            "channel_layout_mask: 0x4 != 0x3\n");
}

TEST(DynamicsCompressor, RefusesInconsistentBuffers) {
  auto c = *DynamicsCompressor::create(defaults(), 2);
  Bytes b(6);
  // Two channels are configured, so index 2 is out of range.
  EXPECT_EQ(c.process_samples_inplace(b, SampleType::I16, 3, 1, 2, true).error(),
            CodecError::invalid_data("channel_index out of range"));
  Bytes odd(5);
  // A 5-byte buffer cannot hold whole two-byte I16 samples.
  EXPECT_EQ(c.process_samples_inplace(odd, SampleType::I16, 2, 1, 0, true).error(),
            CodecError::invalid_data("buffer size is not aligned to sample size"));
  // The call names 3 channels while the compressor has 2.
  EXPECT_EQ(c.process_samples_inplace(b, SampleType::I16, 1, 3, 0, false).error(),
            CodecError::invalid_data("channels mismatch"));
  // The 6-byte buffer holds 3 I16 samples, which does not split evenly over 2 interleaved
  // channels.
  EXPECT_EQ(c.process_samples_inplace(b, SampleType::I16, 1, 2, 0, false).error(),
            CodecError::invalid_data("interleaved buffer size mismatch"));

  Bytes b2(6);
  const std::vector<std::span<std::uint8_t>> one = {b}, two = {b, b2}, ragged = {b, odd};
  // One plane is given to a two-channel compressor.
  EXPECT_EQ(c.process_planes_inplace(one, SampleType::I16, 3).error(), CodecError::invalid_data("channels mismatch"));
  EXPECT_EQ(c.process_planes_inplace(ragged, SampleType::I16, 2).error(),
            CodecError::invalid_data("buffer size is not aligned to sample size"));
  // A count of 4 does not agree with 6-byte planes (3 two-byte samples) and is reported with the
  // alignment message; 3 is accepted.
  EXPECT_EQ(c.process_planes_inplace(two, SampleType::I16, 4).error(),
            CodecError::invalid_data("buffer size is not aligned to sample size"));
  ASSERT_TRUE(c.process_planes_inplace(two, SampleType::I16, 3));
}

}  // namespace
}  // namespace kestrune
