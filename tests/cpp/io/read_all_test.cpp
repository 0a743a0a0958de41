// Whole reads of long Ogg Opus files, whose second half decodes on a thread
// of its own: the block must hold the samples of one decode from the start
// (a read from memory, on one thread), whatever length the header claimed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec/codec_test_util.hpp"
#include "io/read_all.hpp"

namespace kestrune {
namespace {

using testutil::TempDir;

bool same_block(const PcmBlock& a, const PcmBlock& b) {
  if (a.format != b.format || a.frames != b.frames) return false;
  const std::size_t bytes = a.format.plane_bytes(a.frames) * a.format.plane_count();
  return std::memcmp(a.data.get(), b.data.get(), bytes) == 0;
}

// 24 s of stereo noise in Ogg Opus, made by ffmpeg.
std::string long_opus(const TempDir& tmp) {
  const std::string path = tmp.file("long.opus");
  EXPECT_EQ(testutil::run("ffmpeg -nostdin -y -v error -f lavfi -i anoisesrc=d=24:a=0.2:r=48000 -ac 2 "
                          "-c:a libopus -b:a 64k " + path),
            0);
  return path;
}

TEST(ReadAll, SplitOpusReadsGiveTheSamplesOfOneDecode) {
  TempDir tmp;
  const std::string path = long_opus(tmp);
  auto bytes = std::make_shared<Bytes>(testutil::read_file(path));
  const AudioInput memory = AudioInput::from_memory("<memory>", *bytes, bytes);
  for (const SampleFormat out : {SampleFormat::F32(true), SampleFormat::I16(false)}) {
    ReadRequest request;
    request.output = out;
    auto want = read_all(memory, AudioFileFormat::OpusOgg, request, std::nullopt);
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_GT(want->frames, 23u * 48000);
    // The header's length, one far too long (the first half runs out before
    // the middle) and one too short (the second half does not fit: the
    // first reads on).
    for (const std::uint64_t expected : {std::uint64_t{want->frames}, std::uint64_t{want->frames} * 3,
                                         std::uint64_t{want->frames} * 6 / 10}) {
      SCOPED_TRACE(expected);
      auto got = read_all(path, AudioFileFormat::OpusOgg, request, expected);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(same_block(*got, *want));
    }
  }
}

TEST(ReadAll, InterruptedSplitReadStopsBothHalves) {
  TempDir tmp;
  const std::string path = long_opus(tmp);
  auto got = read_all(path, AudioFileFormat::OpusOgg, ReadRequest{}, 24 * 48000, [] { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_errno, EINTR);
}

}  // namespace
}  // namespace kestrune
