// Readers given what is not an audio file: directories, endless devices,
// inputs far smaller than their headers or chunk sizes claim, and reads
// that must stop when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "codec/codec_test_util.hpp"
#include "io/file/file.hpp"
#include "io/file/file_stream.hpp"
#include "io/file/flac_file.hpp"
#include "io/file/muxed_file.hpp"

namespace kestrune {
namespace {

using testutil::TempDir;

constexpr AudioFileFormat kAllFormats[] = {AudioFileFormat::Wav, AudioFileFormat::Mp3, AudioFileFormat::AacAdts,
                                           AudioFileFormat::Flac, AudioFileFormat::OpusOgg};

TEST(HostileInput, EveryReaderRefusesADirectoryWithTheSystemsText) {
  TempDir dir;
  for (AudioFileFormat f : kAllFormats) {
    SCOPED_TRACE(audio_file_format_name(f));
    auto r = AudioFileReader::open(dir.path.string(), f, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: Is a directory: '" + dir.path.string() + "'");
  }
}

TEST(HostileInput, PathWithNulIsRefusedNotCutShort) {
  // "x.wav\0.tail" would otherwise open or overwrite the file "x.wav".
  TempDir dir;
  const std::string victim = dir.file("x.wav");
  std::ofstream(victim, std::ios::binary) << "keep";
  const std::string path = victim + std::string(1, '\0') + ".tail";
  const AudioFormat planar{48000, SampleFormat::F32(true), 2, 0x3};
  const AudioFormat packed{48000, SampleFormat::F32(false), 2, 0x3};
  const std::pair<AudioFileFormat, AudioFileWriterConfig> writers[] = {
      {AudioFileFormat::Wav, WavWriterConfig{planar, WavSampleFormat::F32}},
      {AudioFileFormat::Mp3, Mp3WriterConfig{planar}},
      {AudioFileFormat::AacAdts, AacAdtsWriterConfig{planar, std::nullopt}},
      {AudioFileFormat::Flac, FlacWriterConfig{packed, std::nullopt}},
      {AudioFileFormat::OpusOgg, OpusOggWriterConfig{packed, std::nullopt}},
  };
  for (const auto& [format, config] : writers) {
    SCOPED_TRACE(audio_file_format_name(format));
    auto r = AudioFileReader::open(path, format, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "format error: path contains NUL");
    auto w = AudioFileWriter::create(path, config);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "format error: path contains NUL");
  }
  EXPECT_EQ(testutil::read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(HostileInput, WholeFileReadStopsAtItsLimit) {
  // An endless device fails once it passes the limit...
  auto endless = read_whole_file("/dev/zero", 0, {}, 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().to_string(),
            "format error: input exceeds the 1 MiB limit for files read whole (raw MP3 and AAC)");
  // ...a regular file over it is refused by its size, and one just at it is
  // read whole.
  TempDir dir;
  const std::string path = dir.file("big.mp3");
  std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
  auto over = read_whole_file(path, 0, {}, 4095);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "format error: input exceeds the 4095 bytes limit for files read whole (raw MP3 and AAC)");
  auto at = read_whole_file(path, 16, {}, 4096);
  ASSERT_TRUE(at) << at.error().to_string();
  EXPECT_EQ(at->size, 4096u);
  EXPECT_EQ(at->bytes.size(), 4096u + 16);
}

TEST(HostileInput, ScratchGrowsOnlyWithTheBytesThatArrive) {
  TempDir dir;
  const std::string path = dir.file("ten");
  std::ofstream(path, std::ios::binary) << "0123456789";
  auto in = InputFile::open(path);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->regular_size(), 10);
  Bytes scratch;
  auto r = in->read_into(scratch, std::size_t{1} << 34);  // 16 GiB asked for
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 10u);
  EXPECT_LE(scratch.size(), 64u * 1024);
  EXPECT_EQ(std::string(scratch.begin(), scratch.begin() + 10), "0123456789");
}

TEST(HostileInput, DemuxerGivesUpOnInputWithoutAudio) {
  // A FLAC header (its STREAMINFO marked as the last metadata block) and then
  // 70 MiB of zeros, which the demuxer scans for frames that never come.
  TempDir dir;
  const std::string path = dir.file("zeros.flac");
  {
    auto w = FlacWriter::create(dir.file("seed.flac"), {{44100, SampleFormat::I16(false), 1, 0x4}, std::nullopt});
    ASSERT_TRUE(w);
    auto frame = testutil::sine_frame({44100, SampleFormat::I16(false), 1, 0x4}, 4096);
    ASSERT_TRUE(w->write_frame(frame));
    ASSERT_TRUE(w->finalize());
    Bytes head = testutil::read_file(dir.file("seed.flac"));
    ASSERT_GE(head.size(), 42u);
    head.resize(42);  // "fLaC", block header, 34 bytes of STREAMINFO
    head[4] |= 0x80;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), 42);
    std::filesystem::resize_file(path, std::uintmax_t{70} << 20);  // sparse: no disk used
  }
  auto r = AudioFileReader::open(path, AudioFileFormat::Flac, 1024);
  ASSERT_TRUE(r) << r.error().to_string();
  auto f = r->next_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "format error: no audio packet within 64 MiB of input");
}

TEST(HostileInput, ContainerIsCheckedByContentNotByName) {
  TempDir dir;
  // FLAC bytes named .ogg, Ogg bytes named .flac, zeros under both names.
  {
    auto w = FlacWriter::create(dir.file("a.flac"), {{44100, SampleFormat::I16(false), 1, 0x4}, std::nullopt});
    auto frame = testutil::sine_frame({44100, SampleFormat::I16(false), 1, 0x4}, 4096);
    ASSERT_TRUE(w && w->write_frame(frame) && w->finalize());
    std::filesystem::rename(dir.file("a.flac"), dir.file("flac-bytes.ogg"));
  }
  auto as_flac = AudioFileReader::open(dir.file("flac-bytes.ogg"), AudioFileFormat::Flac, 1024);
  ASSERT_TRUE(as_flac) << as_flac.error().to_string();
  EXPECT_TRUE(as_flac->next_frame());
  auto as_ogg = AudioFileReader::open(dir.file("flac-bytes.ogg"), AudioFileFormat::OpusOgg, 1024);
  ASSERT_FALSE(as_ogg);
  EXPECT_EQ(as_ogg.error().to_string(), "format error: not an Ogg file");
  for (const char* name : {"zeros.flac", "zeros.ogg"}) {
    std::ofstream(dir.file(name), std::ios::binary) << std::string(100, '\0');
    auto z = AudioFileReader::open(dir.file(name), AudioFileFormat::Flac, 1024);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().to_string(), "format error: not a FLAC file");
  }
}

TEST(HostileInput, InterruptCheckStopsEndlessReads) {
  // Each answer takes as long as the readers wait between two questions,
  // so every read asks.
  int asked = 0;
  InterruptCheck stop_on_third = [&asked] {
    std::this_thread::sleep_for(InputFile::kInterruptPollInterval);
    return ++asked >= 3;
  };
  for (AudioFileFormat f : {AudioFileFormat::Mp3, AudioFileFormat::AacAdts, AudioFileFormat::Flac}) {
    SCOPED_TRACE(audio_file_format_name(f));
    asked = 0;
    if (f == AudioFileFormat::Flac && FlacReader::libflac_built()) {
      // The libFLAC reader looks for "fLaC" in the first four bytes: no
      // endless read to stop (the one read of them may ask once).
      auto r = AudioFileReader::open("/dev/zero", f, 1024, stop_on_third);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "format error: not a FLAC file");
      EXPECT_LE(asked, 1);
      continue;
    }
    auto r = AudioFileReader::open("/dev/zero", f, 1024, stop_on_third);
    IoResult<std::optional<AudioFrame>> frame = std::optional<AudioFrame>{};
    if (r) frame = r->next_frame();
    const AudioIOError& e = r ? frame.error() : r.error();
    ASSERT_TRUE(!r || !frame);
    EXPECT_EQ(e.to_string(), "io error: Interrupted system call: '/dev/zero'");
    EXPECT_EQ(asked, 3);
  }
  // Regular files are finite: they are not asked about.
  TempDir dir;
  const std::string path = dir.file("a.aac");
  std::ofstream(path, std::ios::binary) << std::string(100, '\0');
  asked = 0;
  auto r = AudioFileReader::open(path, AudioFileFormat::AacAdts, 1024, stop_on_third);
  EXPECT_EQ(r.error().to_string(), "format error: no ADTS header found");
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace kestrune
