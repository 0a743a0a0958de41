/*
 * Tests AudioFrame allocation shapes, the error texts of `from_planes`, deep cloning, the
 * per-field text of `audio_format_diff` and the SampleFormat helpers. Every format is built
 * through `fmt`, so each case only spells out rate, sample format, channel count and an optional
 * layout mask.
 */
#include "base/audio.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Fills AudioFormat in its field order; the mask defaults to 0.
AudioFormat fmt(std::uint32_t rate, SampleFormat sf, std::uint16_t ch, std::uint64_t mask = 0) {
  return AudioFormat{rate, sf, ch, mask};
}

TEST(AudioFrame, NewAllocShapes) {
  // Interleaved I16 stereo with 10 samples gives one zero-filled plane of 10 × 2 channels × 2
  // bytes = 40. Asking for plane 1 gives an empty optional rather than failing.
  auto f = AudioFrame::new_alloc(fmt(48000, SampleFormat::I16(false), 2), 10);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->plane_count(), 1u);
  EXPECT_EQ(f->plane(0)->size(), 40u);
  const ByteSpan zeros = *f->plane(0);
  for (auto b : zeros) EXPECT_EQ(b, 0);
  EXPECT_FALSE(f->plane(1));

  // Planar gives one plane per channel, each 10 samples × 2 bytes = 20.
  auto p = AudioFrame::new_alloc(fmt(48000, SampleFormat::I16(true), 2), 10);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->plane_count(), 2u);
  EXPECT_EQ(p->plane(1)->size(), 20u);

  // Zero samples still gives one (empty) plane per channel, no pts and a time base of 1 over the
  // sample rate.
  auto z = AudioFrame::new_alloc(fmt(44100, SampleFormat::F32(true), 3), 0);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->plane_count(), 3u);
  EXPECT_TRUE(z->plane(2)->empty());
  EXPECT_FALSE(z->pts());
  EXPECT_EQ(z->time_base(), (TimeBase{1, 44100}));
}

TEST(AudioFrame, ValidationMessages) {
  struct Case {
    AudioFormat format;
    std::size_t n;
    TimeBase tb;
    std::vector<std::size_t> plane_sizes;
    const char* want;  // "" = success
  };
  // A zero or negative time-base numerator, and a negative pair, pass; only a zero denominator is
  // refused. F32 planar with 4 samples wants 4 × 4 = 16 bytes per plane, so 12 fails. Interleaved
  // I16 wants exactly one plane.
  const Case cases[] = {
      {fmt(0, SampleFormat::F32(true), 2), 4, {1, 1}, {16}, "invalid audio format: sample_rate must be > 0"},
      {fmt(8000, SampleFormat::F32(true), 0), 4, {1, 1}, {}, "invalid audio format: channels must be > 0"},
      {fmt(8000, SampleFormat::F32(true), 1), 4, {1, 0}, {16}, "invalid time_base: 1/0"},
      {fmt(8000, SampleFormat::F32(true), 1), 4, {0, 5}, {16}, ""},
      {fmt(8000, SampleFormat::F32(true), 1), 4, {-1, -5}, {16}, ""},
      {fmt(8000, SampleFormat::F32(true), 2), 4, {1, 8000}, {16, 12},
       "invalid plane size for plane 1: expected 16 bytes, got 12"},
      {fmt(8000, SampleFormat::I16(false), 2), 4, {1, 8000}, {16, 16}, "invalid plane count: expected 1, got 2"},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> planes;
    for (auto s : c.plane_sizes) planes.emplace_back(s, 7);
    auto r = AudioFrame::from_planes(c.format, c.n, c.tb.num, c.tb.den, 5, std::move(planes));
    if (*c.want == 0) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->pts(), 5);
      EXPECT_EQ(r->time_base(), c.tb);
      EXPECT_EQ(r->nb_samples(), c.n);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
}

// Writing 42 into the original leaves the clone at 0 and at another address, so the planes were
// copied; the pts is carried over.
TEST(AudioFrame, CloneIsDeep) {
  auto f = AudioFrame::new_alloc(fmt(8000, SampleFormat::U8(true), 1), 3);
  ASSERT_TRUE(f);
  f->set_pts(9);
  auto c = f->clone();
  f->planes()[0][0] = 42;
  EXPECT_EQ(c.plane(0)->data()[0], 0);
  EXPECT_NE(c.plane(0)->data(), f->plane(0)->data());
  EXPECT_EQ(c.pts(), 9);
}

// Differing fields are listed in field order, comma-separated, with the mask in hex; equal formats
// give an empty text, and the planar flag alone counts as a difference.
TEST(AudioFormatDiff, Texts) {
  const auto a = fmt(48000, SampleFormat::I16(true), 2, 0x3);
  const auto b = fmt(44100, SampleFormat::F32(true), 1, 0x4);
  EXPECT_EQ(audio_format_diff(a, b),
            "sample_rate: 48000 != 44100, sample_format: I16 { planar: true } != F32 { planar: true }, "
            "channels: 2 != 1, channel_layout_mask: 0x3 != 0x4");
  EXPECT_EQ(audio_format_diff(a, a), "");
  auto c = a;
  c.sample_format.planar = false;
  EXPECT_EQ(audio_format_diff(a, c), "sample_format: I16 { planar: true } != I16 { planar: false }");
  c = a;
  c.channel_layout_mask = 0x3f;
  EXPECT_EQ(audio_format_diff(a, c), "channel_layout_mask: 0x3 != 0x3f");
}

// U8 has order index 0 and F64 has index 5; I64 takes 8 bytes per sample.
TEST(SampleFormat, DebugTextAndIndex) {
  EXPECT_EQ(SampleFormat::F32(false).debug_text(), "F32 { planar: false }");
  EXPECT_EQ(SampleFormat::U8(true).order_index(), 0u);
  EXPECT_EQ(SampleFormat::F64(true).order_index(), 5u);
  EXPECT_EQ(SampleFormat::I64(true).bytes_per_sample(), 8u);
}

}  // namespace
}  // namespace kestrune
