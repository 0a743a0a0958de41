/*
 * Tests the reducers that join one buffer from each fork-join branch: the scalar conversions
 * between each PCM sample type and double, then sum, product, mean, max, min, concat and xor over
 * PCM frames and packets. Small helpers build frames and packets, and each test feeds item lists
 * to a reducer's reduce or to reduce_nodebuffer_pcm and checks either the joined buffer or the
 * exact InvalidData text. The validation tests pin down the order in which checks run, so a list
 * that breaks several rules reports only the first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codec/processor/pcm_test_util.hpp"
#include "pipeline/fork_join/reduce.hpp"

namespace kestrune {
namespace {

using namespace kestrune::test;

// Builds a frame whose channel count comes from the outer vector's size; planar picks the layout
// and pts stays unset unless given.
template <class T>
NodeBuffer pcm_of(const std::vector<std::vector<T>>& channels, bool planar = true, std::uint32_t rate = 48000,
                  std::optional<std::int64_t> pts = std::nullopt) {
  auto f = format_of<T>(rate, static_cast<std::uint16_t>(channels.size()), planar);
  return NodeBuffer(make_frame<T>(f, channels, pts));
}

NodeBuffer packet_of(Bytes data, TimeBase tb = {1, 1000}) {
  CodecPacket p;
  p.data = std::move(data);
  p.time_base = tb;
  // Every field is set to a non-default value so that tests can see which ones concat and xor
  // clear in their output.
  p.pts = 7;
  p.dts = 6;
  p.duration = 3;
  p.flags = 1;
  return NodeBuffer(std::move(p));
}

template <class... B>
std::vector<NodeBuffer> items(B... b) {
  // The fold expression moves each argument in, keeping call order as item order.
  std::vector<NodeBuffer> v;
  (v.push_back(std::move(b)), ...);
  return v;
}

void expect_invalid_data(const CodecResult<NodeBuffer>& r, const char* text) {
  // An ASSERT inside a helper returns only from the helper, so the calling test goes on with its
  // next check.
  ASSERT_FALSE(r.has_value()) << "expected: " << text;
  EXPECT_EQ(r.error(), CodecError::invalid_data(text));
}

TEST(PcmSampleConversion, IntegersScaleRoundHalfAwayAndSaturate) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();

  // U8 maps [-1, 1) to [0, 256) with a scale of 128 and an offset of 128, rounds, then saturates;
  // NaN gives 0.
  struct U8Case { double v; std::uint8_t want; };
  // -1/256 * 128 + 128 = 127.5: the offset is added before rounding.
  for (auto c : {U8Case{-1.0 / 256, 128}, U8Case{1.0, 255}, U8Case{-1.0, 0}, U8Case{5.0, 255}, U8Case{-5.0, 0},
                 U8Case{0.0, 128}, U8Case{nan, 0}, U8Case{-0.5, 64}, U8Case{0.5 / 128, 129},
                 U8Case{-1.5 / 128, 127}})
    EXPECT_EQ(pcm_sample_from_f64<std::uint8_t>(c.v), c.want) << c.v;

  struct I16Case { double v; std::int16_t want; };
  // The scale is 32768, so 1.0 gives 32768 and saturates to 32767, while -1.0 is exactly -32768;
  // -2.5 rounds half away from zero to -3.
  for (auto c : {I16Case{1.0, 32767}, I16Case{-1.0, -32768}, I16Case{2.0, 32767}, I16Case{0.5 / 32768, 1},
                 I16Case{-0.5 / 32768, -1}, I16Case{0.49 / 32768, 0}, I16Case{nan, 0}, I16Case{0.5, 16384},
                 I16Case{-2.5 / 32768, -3}, I16Case{32766.5 / 32768, 32767}, I16Case{-32767.5 / 32768, -32768}})
    EXPECT_EQ(pcm_sample_from_f64<std::int16_t>(c.v), c.want) << c.v;

  struct I32Case { double v; std::int32_t want; };
  // The scale is 2^31; -1.5 rounds to -2, and the halves just inside the range round out to the
  // limits.
  for (auto c : {I32Case{1.0, i32max}, I32Case{-1.0, i32min}, I32Case{-1.5 / 2147483648.0, -2}, I32Case{nan, 0},
                 I32Case{2147483646.5 / 2147483648.0, i32max}, I32Case{-2147483647.5 / 2147483648.0, i32min}})
    EXPECT_EQ(pcm_sample_from_f64<std::int32_t>(c.v), c.want) << c.v;

  struct I64Case { double v; std::int64_t want; };
  // The scale is 2^63, so 0.25 gives exactly 2^61.
  for (auto c : {I64Case{1.0, i64max}, I64Case{-1.0, i64min}, I64Case{3.0, i64max}, I64Case{0.25, std::int64_t{1} << 61},
                 I64Case{nan, 0}})
    EXPECT_EQ(pcm_sample_from_f64<std::int64_t>(c.v), c.want) << c.v;

  // The inverse subtracts the U8 offset of 128 and divides by 128, so 0 maps to -1.0 and 255 to
  // 127/128.
  EXPECT_EQ(pcm_sample_to_f64<std::uint8_t>(0), -1.0);
  EXPECT_EQ(pcm_sample_to_f64<std::uint8_t>(255), 127.0 / 128);
  EXPECT_EQ(pcm_sample_to_f64<std::int16_t>(-32768), -1.0);
  EXPECT_EQ(pcm_sample_to_f64<std::int32_t>(1 << 30), 0.5);
  EXPECT_EQ(pcm_sample_to_f64<std::int64_t>(i64min), -1.0);
  EXPECT_EQ(pcm_sample_to_f64<std::int64_t>(i64max), 1.0);  // the nearest double
}

TEST(PcmSampleConversion, FloatsAreNotClipped) {
  // Float types pass through with no scale and no clamp, so values past 1.0 and NaN survive.
  EXPECT_EQ(pcm_sample_from_f64<float>(2.5), 2.5f);
  EXPECT_EQ(pcm_sample_from_f64<double>(-7.25), -7.25);
  EXPECT_TRUE(std::isnan(pcm_sample_from_f64<float>(std::nan(""))));
  EXPECT_EQ(pcm_sample_to_f64<float>(-3.5f), -3.5);
}

// The worked examples: saturation, weights, U8 mean rounding, concat, xor.
TEST(Reducers, WorkedExamples) {
  auto two_i16 = [] { return items(pcm_of<std::int16_t>({{20000}}), pcm_of<std::int16_t>({{20000}})); };
  // 20000 + 20000 = 40000 overflows int16 and saturates to 32767 instead of wrapping.
  auto sum = ReduceSum().reduce(two_i16());
  ASSERT_TRUE(sum) << sum.error().to_string();
  EXPECT_EQ(channels_of<std::int16_t>(sum->pcm())[0][0], 32767);

  // Each item is scaled by its weight: 0.5 * 20000 + 0.5 * 20000 = 20000.
  auto weighted = ReduceSum(std::vector<double>{0.5, 0.5}).reduce(two_i16());
  ASSERT_TRUE(weighted);
  EXPECT_EQ(channels_of<std::int16_t>(weighted->pcm())[0][0], 20000);

  // One weight for two items is refused.
  expect_invalid_data(ReduceSum(std::vector<double>{1.0}).reduce(two_i16()), "weight length mismatch");

  // The items read as -1.0 and 127/128; their mean is -1/256, which converts to 127.5 and rounds
  // half away to 128.
  auto mean = ReduceMean().reduce(items(pcm_of<std::uint8_t>({{0}}), pcm_of<std::uint8_t>({{255}})));
  ASSERT_TRUE(mean);
  EXPECT_EQ(channels_of<std::uint8_t>(mean->pcm())[0][0], 128);

  // A sample rate difference alone makes the formats differ.
  expect_invalid_data(ReduceMean().reduce(items(pcm_of<float>({{0.f}}, true, 48000), pcm_of<float>({{0.f}}, true, 44100))),
                      "PCM reduce requires same AudioFormat across branches");

  std::vector<std::vector<std::int16_t>> a(2, std::vector<std::int16_t>(480)), b(2, std::vector<std::int16_t>(960));
  for (std::size_t i = 0; i < 480; ++i) a[0][i] = static_cast<std::int16_t>(i), a[1][i] = static_cast<std::int16_t>(-i);
  for (std::size_t i = 0; i < 960; ++i) b[0][i] = static_cast<std::int16_t>(1000 + i), b[1][i] = 7;
  // Concat must splice the same way for planar and interleaved frames.
  for (bool planar : {true, false}) {
    auto cat = ReduceConcat().reduce(items(pcm_of(a, planar, 48000, 10), pcm_of(b, planar, 48000, 490)));
    ASSERT_TRUE(cat) << cat.error().to_string();
    EXPECT_EQ(cat->pcm().nb_samples(), 1440u);
    // The result keeps the first item's pts; the second item's pts is not used.
    EXPECT_EQ(cat->pcm().pts(), 10);
    auto ch = channels_of<std::int16_t>(cat->pcm());
    EXPECT_EQ(ch[0][479], 479);
    // Sample 480 is the first sample of the second frame, so the frames are joined end to end per
    // channel.
    EXPECT_EQ(ch[0][480], 1000);
    EXPECT_EQ(ch[1][479], -479);
    EXPECT_EQ(ch[1][1439], 7);
  }

  // Bytes xor position by position: 1 ^ 3 = 2 and 2 ^ 2 = 0.
  auto x = ReduceXor().reduce(items(packet_of({1, 2}), packet_of({3, 2})));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->packet().data, (Bytes{2, 0}));
  expect_invalid_data(ReduceXor().reduce(items(packet_of({1, 2}), packet_of({1, 2, 3}))),
                      "xor reduce requires same packet length");
}

// An empty list is refused by each reducer with an error that names the reducer.
TEST(Reducers, EmptyItemsNameTheReducer) {
  const std::vector<NodeBuffer> none;
  expect_invalid_data(ReduceSum().reduce(none), "reduce_sum expects non-empty items");
  expect_invalid_data(ReduceProduct().reduce(none), "reduce_product expects non-empty items");
  expect_invalid_data(ReduceMean().reduce(none), "reduce_mean expects non-empty items");
  expect_invalid_data(ReduceMax().reduce(none), "reduce_max expects non-empty items");
  expect_invalid_data(ReduceMin().reduce(none), "reduce_min expects non-empty items");
  expect_invalid_data(ReduceConcat().reduce(none), "reduce_concat expects non-empty items");
  expect_invalid_data(ReduceXor().reduce(none), "reduce_xor expects non-empty items");
}

// The checks run in a fixed order, so a case that breaks several rules
// reports the first one.
TEST(Reducers, PcmValidationOrder) {
  // Three weights for two items, so any case that reached the weight count check would fail there.
  const std::vector<double> w3{1, 1, 1};
  struct Case {
    const char* what;
    std::vector<NodeBuffer> items;
    PcmReduceOp op;
    std::optional<std::span<const double>> weights;
    const char* want;
  };
  // Frames of two float channels, planar, with zero samples; only count, rate, time base and
  // layout mask vary.
  auto frame = [](std::size_t n, std::uint32_t rate, TimeBase tb, std::uint64_t mask = 0) {
    auto f = format_of<float>(rate, 2, true, mask);
    return NodeBuffer(make_frame<float>(f, {std::vector<float>(n), std::vector<float>(n)}, std::nullopt, tb));
  };
  const TimeBase tb{1, 48000}, other_tb{1, 1000};
  std::vector<Case> cases;
  // The third item is a packet and the first two differ in rate, yet the kind error wins, so every
  // item's kind is checked before any format.
  cases.push_back({"packet before any format check", items(frame(4, 48000, tb), frame(4, 44100, tb), packet_of({1})),
                   PcmReduceOp::Sum, std::nullopt, "PCM reduce expects NodeBuffer(pcm)"});
  // Max with weights is refused even though the counts and formats also differ.
  cases.push_back({"weights refused before shape checks", items(frame(4, 48000, tb), frame(5, 44100, tb)),
                   PcmReduceOp::Max, w3, "max reduce does not support weight"});
  cases.push_back({"mean refuses weights", items(frame(4, 48000, tb)), PcmReduceOp::Mean, w3,
                   "mean reduce does not support weight"});
  cases.push_back({"min refuses weights", items(frame(4, 48000, tb)), PcmReduceOp::Min, w3,
                   "min reduce does not support weight"});
  // Format, count and time base all differ; only the format is reported.
  cases.push_back({"format before count", items(frame(4, 48000, tb), frame(5, 44100, other_tb)), PcmReduceOp::Sum,
                   std::nullopt, "PCM reduce requires same AudioFormat across branches"});
  cases.push_back({"layout mask is part of the format", items(frame(4, 48000, tb), frame(4, 48000, tb, 0x60)),
                   PcmReduceOp::Min, std::nullopt, "PCM reduce requires same AudioFormat across branches"});
  cases.push_back({"count before time base", items(frame(4, 48000, tb), frame(5, 48000, other_tb)), PcmReduceOp::Mean,
                   std::nullopt, "PCM reduce requires same nb_samples across branches"});
  cases.push_back({"time base", items(frame(4, 48000, tb), frame(4, 48000, other_tb)), PcmReduceOp::Product,
                   std::nullopt, "PCM reduce requires same time_base across branches"});
  // The format mismatch comes before the three weights versus two items mismatch.
  cases.push_back({"shape before weight count", items(frame(4, 48000, tb), frame(4, 44100, tb)), PcmReduceOp::Sum,
                   std::span<const double>(w3), "PCM reduce requires same AudioFormat across branches"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_invalid_data(reduce_nodebuffer_pcm(c.items, c.op, c.weights), c.want);
  }
}

TEST(Reducers, FramesEditedOutOfShapeAreRefusedNotOverrun) {
  auto a = pcm_of<std::int16_t>({{1, 2, 3}, {4, 5, 6}});
  auto b = pcm_of<std::int16_t>({{1, 2, 3}, {4, 5, 6}});
  // Plane 1 is cut short; the reducer must notice the size and refuse the frame rather than read
  // past the plane's end.
  b.pcm().planes()[1].resize(2);
  auto r = ReduceSum().reduce(items(std::move(a), std::move(b)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidData);
}

TEST(Reducers, ConcatAndXorRules) {
  const TimeBase ms{1, 1000}, us{1, 1000000};
  // An empty packet adds no bytes, and the first packet's time base is kept.
  auto cat = ReduceConcat().reduce(items(packet_of({1, 2}), packet_of({}), packet_of({3})));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->packet().data, (Bytes{1, 2, 3}));
  EXPECT_EQ(cat->packet().time_base, ms);
  // packet_of set pts, dts and duration, so all three being empty shows that concat clears them.
  EXPECT_FALSE(cat->packet().pts || cat->packet().dts || cat->packet().duration);
  EXPECT_EQ(cat->packet().flags, 0u);

  // Xor over three: 0xf0 ^ 0x0f ^ 0xff = 0x00 and 1 ^ 1 ^ 1 = 1.
  auto x = ReduceXor().reduce(items(packet_of({0xf0, 1}), packet_of({0x0f, 1}), packet_of({0xff, 1})));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->packet().data, (Bytes{0x00, 1}));
  EXPECT_FALSE(x->packet().pts || x->packet().dts || x->packet().duration);
  EXPECT_EQ(x->packet().flags, 0u);

  // The first item's kind decides what every later item must be, so the same pair in the other
  // order gives the other message.
  expect_invalid_data(ReduceConcat().reduce(items(pcm_of<float>({{1.f}}), packet_of({1}))),
                      "concat reduce expects NodeBuffer(pcm)");
  expect_invalid_data(ReduceConcat().reduce(items(packet_of({1}), pcm_of<float>({{1.f}}))),
                      "concat reduce expects NodeBuffer(packet)");
  expect_invalid_data(ReduceConcat().reduce(items(packet_of({1}), packet_of({1}, us))),
                      "concat reduce requires same packet time_base");
  expect_invalid_data(ReduceConcat().reduce(items(pcm_of<float>({{1.f}}), pcm_of<float>({{1.f}, {2.f}}))),
                      "PCM concat requires same AudioFormat across branches");
  // Same format and sample count, so only the changed time base can trigger the refusal.
  auto other_tb = pcm_of<float>({{1.f}});
  other_tb.pcm().set_time_base(us);
  expect_invalid_data(ReduceConcat().reduce(items(pcm_of<float>({{1.f}}), std::move(other_tb))),
                      "PCM concat requires same time_base across branches");
  expect_invalid_data(ReduceXor().reduce(items(packet_of({1}), pcm_of<float>({{1.f}}))),
                      "xor reduce expects NodeBuffer(packet)");
  expect_invalid_data(ReduceXor().reduce(items(packet_of({1}), packet_of({1}, us))),
                      "xor reduce requires same packet time_base");
}

// Every op, every sample type, both layouts: three items whose samples are
// exact in every type, channels apart so that a mixed-up plane or
// interleaving shows.
template <class T>
class PcmReduceAllTypes : public ::testing::Test {};
using SampleTypes = ::testing::Types<std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double>;
// Each sample type in the list runs the whole typed test once.
TYPED_TEST_SUITE(PcmReduceAllTypes, SampleTypes);

TYPED_TEST(PcmReduceAllTypes, EveryOpInBothLayouts) {
  using T = TypeParam;
  // values[item][channel], as doubles in [-1, 1); 3 samples per channel,
  // sample i holding value * (i + 1) / 4 so positions differ too.
  const double values[3][2] = {{0.5, -0.25}, {-0.5, 0.75}, {0.25, 0.5}};
  // For example, item 0, channel 0, sample 2 holds 0.5 * 3 / 4 = 0.375; the largest magnitude is
  // 0.75 * 3 / 4 = 0.5625, so no input saturates.
  auto sample = [&](std::size_t item, std::size_t ch, std::size_t i) { return values[item][ch] * double(i + 1) / 4; };
  // Unequal weights, so a weight applied to the wrong item changes the result.
  const double weights[3] = {2.0, 1.0, 0.5};

  // Weights are tried only with sum and product, the ops that accept them.
  struct Op { PcmReduceOp op; bool weighted; };
  for (bool planar : {true, false}) {
    for (Op o : {Op{PcmReduceOp::Sum, false}, Op{PcmReduceOp::Sum, true}, Op{PcmReduceOp::Product, false},
                 Op{PcmReduceOp::Product, true}, Op{PcmReduceOp::Mean, false}, Op{PcmReduceOp::Max, false},
                 Op{PcmReduceOp::Min, false}}) {
      SCOPED_TRACE(::testing::Message() << "planar=" << planar << " op=" << int(o.op) << " weighted=" << o.weighted);
      std::vector<NodeBuffer> in;
      for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::vector<T>> chans(2, std::vector<T>(3));
        for (std::size_t c = 0; c < 2; ++c)
          for (std::size_t i = 0; i < 3; ++i) chans[c][i] = pcm_sample_from_f64<T>(sample(k, c, i));
        in.push_back(pcm_of<T>(chans, planar, 48000, std::int64_t(100 + k)));
      }
      // An empty optional means unweighted, as opposed to a span of weights.
      std::optional<std::span<const double>> w;
      if (o.weighted) w = std::span<const double>(weights);
      auto r = reduce_nodebuffer_pcm(in, o.op, w);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->pcm().format(), in[0].pcm().format());
      EXPECT_EQ(r->pcm().time_base(), in[0].pcm().time_base());
      EXPECT_EQ(r->pcm().pts(), 100);
      auto got = channels_of<T>(r->pcm());
      for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < 3; ++i) {
          // Read back what the items really hold (U8 cannot hold every value).
          double acc = o.op == PcmReduceOp::Product ? 1.0 : 0.0;
          double hi = -1e300, lo = 1e300;
          for (std::size_t k = 0; k < 3; ++k) {
            // Each value is read back from the stored sample and weighted before the op, so the
            // expected result is built the same way the reducer should build it.
            const double x = pcm_sample_to_f64(channels_of<T>(in[k].pcm())[c][i]) * (o.weighted ? weights[k] : 1.0);
            acc = o.op == PcmReduceOp::Product ? acc * x : acc + x;
            hi = std::max(hi, x);
            lo = std::min(lo, x);
          }
          double want = acc;
          if (o.op == PcmReduceOp::Mean) want = acc / 3;
          if (o.op == PcmReduceOp::Max) want = hi;
          if (o.op == PcmReduceOp::Min) want = lo;
          // The double result is converted with the same rounding and saturation as the reducer,
          // so the comparison is exact in every sample type.
          EXPECT_EQ(got[c][i], pcm_sample_from_f64<T>(want)) << "channel " << c << " sample " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
