// The single-stream Opus encoder against FFmpeg's libopus encoder, whose
// packets, timestamps and durations it must reproduce, and the fallback to
// FFmpeg's packets for streams of more channels.
#include <gtest/gtest.h>

#include <random>

#include "codec/codec_test_util.hpp"
#include "codec/encoder/libopus_encoder.hpp"

namespace kestrune {
namespace {

using namespace kestrune::testutil;

// Noise over a sine: both CELT's and the analysis' paths get work.
AudioFrame test_signal(const AudioFormat& f, std::size_t n) {
  AudioFrame frame = sine_frame(f, n, 330.0, 0.4);
  std::mt19937 rng(7);
  auto* p = frame.planes()[0].data();
  for (std::size_t i = 0; i < n * f.channels; ++i) {
    const int r = static_cast<int>(rng() % 2001) - 1000;
    if (f.sample_format.type == SampleType::F32)
      reinterpret_cast<float*>(p)[i] += static_cast<float>(r) * 1e-4f;
    else
      reinterpret_cast<std::int16_t*>(p)[i] = static_cast<std::int16_t>(reinterpret_cast<std::int16_t*>(p)[i] + r);
  }
  return frame;
}

// Sends `signal` in frames of 960 samples (the last one short) with
// sample-count timestamps from `pts0`, then the end of input, collecting
// every packet.
std::vector<CodecPacket> encode_all(AudioEncoder& enc, const AudioFrame& signal, std::int64_t pts0) {
  std::vector<CodecPacket> out;
  auto pull = [&] {
    for (;;) {
      auto p = enc.receive_packet();
      if (!p) {
        EXPECT_TRUE(p.error().is_again() || p.error().is_eof()) << p.error().to_string();
        return;
      }
      out.push_back(std::move(*p));
    }
  };
  const AudioFormat f = signal.format();
  const std::size_t bytes_per_sample = f.plane_bytes(1);
  for (std::size_t at = 0; at < signal.nb_samples(); at += 960) {
    const std::size_t n = std::min<std::size_t>(960, signal.nb_samples() - at);
    const ByteSpan all = *signal.plane(0);
    std::vector<Bytes> planes{Bytes(all.begin() + at * bytes_per_sample, all.begin() + (at + n) * bytes_per_sample)};
    auto frame = AudioFrame::from_planes(f, n, 1, 48000, pts0 + static_cast<std::int64_t>(at), std::move(planes));
    EXPECT_TRUE(frame);
    if (auto s = enc.send_frame(&*frame); !s) ADD_FAILURE() << s.error().to_string();
    pull();
  }
  if (auto s = enc.send_frame(nullptr); !s) ADD_FAILURE() << s.error().to_string();
  pull();
  return out;
}

TEST(LibopusEncoder, SamePacketsAsFfmpegsLibopusEncoder) {
  const AudioFormat stereo_f32{48000, SampleFormat::F32(false), 2, 0x3};
  const AudioFormat mono_i16{48000, SampleFormat::I16(false), 1, 0x4};
  struct Case {
    const char* name;
    AudioFormat format;
    std::size_t samples;
    std::uint32_t bitrate;
    std::int64_t pts0;
  } cases[] = {
      // A short last frame whose padding covers the delay: no extra packet.
      {"stereo, short end", stereo_f32, 960 * 40 + 500, 96000, 0},
      // Whole frames: one more packet carries the delayed end.
      {"stereo, whole frames", stereo_f32, 960 * 40, 64000, 0},
      // A short last frame too short to cover the delay, a later start.
      {"mono int16", mono_i16, 960 * 30 + 700, 24000, 4800},
      {"one sample", stereo_f32, 1, 96000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioFrame signal = test_signal(c.format, c.samples);
    auto ours = LibopusEncoder::create({std::nullopt, c.bitrate});
    ASSERT_TRUE(ours) << ours.error().to_string();
    auto theirs = ffmpeg_backend::OpusEncoder::create({std::nullopt, c.bitrate});
    ASSERT_TRUE(theirs) << theirs.error().to_string();
    const auto got = encode_all(**ours, signal, c.pts0);
    const auto want = encode_all(**theirs, signal, c.pts0);
    EXPECT_STREQ((*ours)->name(), "opus(libopus)");
    EXPECT_EQ((*ours)->initial_padding(), (*theirs)->initial_padding());
    ASSERT_EQ(got.size(), want.size());
    std::int64_t covered = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].pts, want[i].pts);
      EXPECT_EQ(got[i].dts, want[i].dts);
      EXPECT_EQ(got[i].duration, want[i].duration);
      EXPECT_EQ(got[i].time_base, want[i].time_base);
      EXPECT_TRUE(got[i].data == want[i].data) << "packet bytes differ";
      covered += got[i].duration.value_or(0);
    }
    // The durations add up to the input plus the pre-skip, to the sample.
    EXPECT_EQ(covered, static_cast<std::int64_t>(c.samples + (*ours)->initial_padding()));
  }
}

TEST(LibopusEncoder, MoreChannelsStayWithFfmpeg) {
  const AudioFormat six{48000, SampleFormat::F32(false), 6, 0x3f};
  auto ours = LibopusEncoder::create({six, 192000});
  ASSERT_TRUE(ours) << ours.error().to_string();
  const auto packets = encode_all(**ours, test_signal(six, 960 * 5), 0);
  EXPECT_STREQ((*ours)->name(), "opus(ffmpeg)");
  EXPECT_GE(packets.size(), 5u);
}

TEST(LibopusEncoder, RefusesWhatFfmpegsRefuses) {
  const AudioFormat stereo{48000, SampleFormat::F32(false), 2, 0x3};
  auto enc = LibopusEncoder::create({stereo, 96000});
  ASSERT_TRUE(enc);
  const AudioFrame big = test_signal(stereo, 961);
  EXPECT_FALSE((*enc)->send_frame(&big));
  const AudioFrame short_one = test_signal(stereo, 500);
  ASSERT_TRUE((*enc)->send_frame(&short_one));
  ASSERT_TRUE((*enc)->receive_packet());
  EXPECT_FALSE((*enc)->send_frame(&short_one)) << "a short frame may only be the last";
  const AudioFormat mono{48000, SampleFormat::F32(false), 1, 0x4};
  const AudioFrame other = test_signal(mono, 960);
  EXPECT_FALSE((*enc)->send_frame(&other));
  ASSERT_TRUE((*enc)->send_frame(nullptr));
  const AudioFrame late = test_signal(stereo, 960);
  EXPECT_FALSE((*enc)->send_frame(&late));
}

}  // namespace
}  // namespace kestrune
