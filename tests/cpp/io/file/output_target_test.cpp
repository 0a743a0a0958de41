// Atomic outputs: every file writer writes under a hidden temporary name
// and the file takes its target's name only at a successful finalize.
#include "io/file/output_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "codec/codec_test_util.hpp"
#include "io/file/file.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testutil::sine_frame;
using testutil::TempDir;

// Stereo at 48 kHz in the sample format each writer takes.
constexpr AudioFormat stereo(SampleFormat s) { return AudioFormat{48000, s, 2, 0x3}; }
// Planar float stereo at 48 kHz is both the config and the input for the WAV, MP3 and AAC cases;
// the FLAC and Opus cases build packed formats with stereo() instead.
const AudioFormat kF32P48 = stereo(SampleFormat::F32(true));

// Sorting makes the lists comparable as whole vectors, and because '.' sorts before letters, a
// hidden temporary name comes before the target's name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Opens in text mode and truncates, so the file holds exactly the given text.
void put_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// name is the target's file name and the source of the test's suffix; input is the format of the
// frames written, which must be one the config's writer accepts.
struct Case {
  const char* name;
  AudioFileWriterConfig config;
  AudioFormat input;
};

class AtomicWriters : public ::testing::TestWithParam<Case> {};

// The same for the writers that open their file themselves and those that
// write through the container library.
TEST_P(AtomicWriters, FileAppearsOnlyAtFinalizeAndAnOldTargetStaysUntilThen) {
  // The target already exists with "old" and mode 0640, so the test can see that the old file
  // survives until finalize and that its permissions carry over to the new file.
  TempDir dir;
  const std::string target = dir.file(GetParam().name);
  put_text(target, "old");
  ::chmod(target.c_str(), 0640);
  auto w = AudioFileWriter::create(target, GetParam().config);
  ASSERT_TRUE(w) << w.error().to_string();
  ASSERT_TRUE(w->write_frame(sine_frame(GetParam().input, 4800)));
  // After one frame the directory holds exactly the old target and one temporary file, named "." +
  // target name + "." … ".part".
  const auto during = names_in(dir.path);
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[1], GetParam().name);
  EXPECT_TRUE(during[0].starts_with("." + std::string(GetParam().name) + ".") && during[0].ends_with(".part"))
      << during[0];
  EXPECT_EQ(text_of(target), "old");

  // After finalize the temporary name is gone. A size above 100 bytes shows that the audio, not
  // "old", now holds the name.
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{GetParam().name});
  EXPECT_GT(fs::file_size(target), 100u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
}

// No target exists beforehand, so an empty directory means the temporary file was removed and
// nothing took the target's name.
TEST_P(AtomicWriters, DroppedOrFailedWritersLeaveNothing) {
  TempDir dir;
  const std::string target = dir.file(GetParam().name);
  {
    auto w = AudioFileWriter::create(target, GetParam().config);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_frame(sine_frame(GetParam().input, 4800)));
    // A frame in another format fails, the writer is then dropped.
    const AudioFormat other{8000, SampleFormat::F64(true), 1, 0x4};
    EXPECT_FALSE(w->write_frame(sine_frame(other, 100)));
  }
  EXPECT_TRUE(names_in(dir.path).empty());
}

// The suffix drops the leading "a." of the name, giving test names such as
// Formats/AtomicWriters.X/wav.
INSTANTIATE_TEST_SUITE_P(
    Formats, AtomicWriters,
    ::testing::Values(Case{"a.wav", WavWriterConfig{kF32P48, WavSampleFormat::Pcm16}, kF32P48},
                      Case{"a.mp3", Mp3WriterConfig{kF32P48, 128000}, kF32P48},
                      Case{"a.aac", AacAdtsWriterConfig{kF32P48, std::nullopt}, kF32P48},
                      Case{"a.flac", FlacWriterConfig{stereo(SampleFormat::I16(false)), std::nullopt},
                           stereo(SampleFormat::I16(false))},
                      Case{"a.opus", OpusOggWriterConfig{stereo(SampleFormat::F32(false)), std::nullopt},
                           stereo(SampleFormat::F32(false))}),
    [](const auto& info) { return std::string(info.param.name).substr(2); });

// In Direct mode the target's own name exists after one frame, before any finalize, and no
// temporary file is made.
TEST(OutputTarget, DirectModeWritesTheTargetAtOnce) {
  TempDir dir;
  const std::string target = dir.file("d.wav");
  auto w = AudioFileWriter::create(target, WavWriterConfig{kF32P48, WavSampleFormat::Pcm16}, OutputMode::Direct);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(sine_frame(kF32P48, 480)));
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"d.wav"});
}

// Through a symlink the temporary file is made beside the real file, in the link's resolved
// directory. commit replaces real/x, the link stays a link and now reads "new", and no temporary
// file is left in real.
TEST(OutputTarget, ALinkStaysAndItsFileIsReplaced) {
  TempDir dir;
  fs::create_directory(dir.path / "real");
  put_text(dir.file("real/x"), "old");
  fs::create_symlink(dir.path / "real" / "x", dir.path / "link");
  auto t = OutputTarget::choose(dir.file("link"), OutputMode::Atomic);
  ASSERT_TRUE(t);
  EXPECT_EQ(fs::path(t->write_path()).parent_path(), fs::canonical(dir.path / "real"));
  put_text(t->write_path(), "new");
  ASSERT_TRUE(t->commit());
  EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
  EXPECT_EQ(text_of(dir.file("link")), "new");
  EXPECT_EQ(names_in(dir.path / "real"), std::vector<std::string>{"x"});
}

// Neither /dev/null nor a link to a missing file gets a temporary file: the target path is written
// directly, and commit succeeds with nothing to rename.
TEST(OutputTarget, WhatCannotBeReplacedIsWrittenInPlace) {
  TempDir dir;
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
  for (const std::string path : {std::string("/dev/null"), dir.file("dangling")}) {
    auto t = OutputTarget::choose(path, OutputMode::Atomic);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->is_temporary()) << path;
    EXPECT_EQ(t->write_path(), path);
    EXPECT_TRUE(t->commit());
  }
  // The length is given explicitly so the string keeps its NUL byte; choose must refuse it.
  EXPECT_FALSE(OutputTarget::choose(std::string("a\0b", 3), OutputMode::Atomic));
}

// After discard removes the partial file, commit fails. A target whose write path was never
// created commits successfully and leaves the directory empty.
TEST(OutputTarget, DiscardRemovesAndCommitThenFails) {
  TempDir dir;
  auto t = OutputTarget::choose(dir.file("t"), OutputMode::Atomic);
  ASSERT_TRUE(t);
  put_text(t->write_path(), "partial");
  t->discard();
  EXPECT_TRUE(names_in(dir.path).empty());
  EXPECT_FALSE(t->commit());
  // A writer that created no file (a container given no frames) commits
  // nothing and succeeds.
  auto empty = OutputTarget::choose(dir.file("e"), OutputMode::Atomic);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->commit());
  EXPECT_TRUE(names_in(dir.path).empty());
}

// The name gets a '.' prefix, the number as 16 zero-padded hex digits and ".part", in the target's
// own directory. For "d/x.wav" and 0xabc that gives "d/.x.wav.0000000000000abc.part".
TEST(OutputTarget, TemporaryNamesStayValidNamesBesideTheTarget) {
  EXPECT_EQ(temporary_name_for("d/x.wav", 0xabc), "d/.x.wav.0000000000000abc.part");
  EXPECT_EQ(temporary_name_for("x.wav", 1), ".x.wav.0000000000000001.part");
  // When the name is cut short, the cut falls before the é that straddles byte 200 rather than
  // inside it, so only the 199 'a's stay. The last check strips "/d/" and keeps the file name
  // within 255 bytes.
  std::string long_name(199, 'a');
  long_name += "\xC3\xA9\xC3\xA9";  // é twice: byte 200 is inside the first
  const std::string tmp = temporary_name_for("/d/" + long_name, 2);
  EXPECT_EQ(tmp, "/d/." + std::string(199, 'a') + ".0000000000000002.part");
  EXPECT_LE(tmp.size() - 3, 255u);
}

}  // namespace
}  // namespace kestrune
