// Inputs and outputs that are not paths: every format read from memory and
// written to a sink reads back as through a path; a sink that cannot seek;
// Io errors that name their file and keep the errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "codec/codec_test_util.hpp"
#include "io/file/byte_stream.hpp"
#include "io/file/file.hpp"
#include "io/file/file_stream.hpp"

namespace kestrune {
namespace {

using testutil::sine_frame;
using testutil::TempDir;

// Collects what is written; seekable or a pipe.
class MemorySink final : public ByteSink {
 public:
  // The buffer is shared with the test, so the written bytes stay readable after the writer and
  // sink are gone.
  MemorySink(std::shared_ptr<Bytes> out, bool seekable) : out_(std::move(out)), seekable_(seekable) {}
  IoStatus write(const void* src, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(src);
    // Writes always append, so the buffer grows in order.
    out_->insert(out_->end(), p, p + n);
    return {};
  }
  IoStatus flush() override { return {}; }
  bool seekable() const override { return seekable_; }
  IoStatus write_at(std::int64_t offset, const void* src, std::size_t n) override {
    // A sink created as non-seekable refuses positioned writes with ESPIPE, the errno a pipe
    // gives.
    if (!seekable_) return std::unexpected(AudioIOError::from_errno(ESPIPE));
    // Positioned writes overwrite bytes already written in place, so the buffer length is
    // unchanged.
    std::memcpy(out_->data() + offset, src, n);
    return {};
  }
  IoStatus close() override { return {}; }

 private:
  std::shared_ptr<Bytes> out_;
  bool seekable_;
};

AudioOutput memory_output(std::shared_ptr<Bytes> out, bool seekable) {
  // The creator captures the shared buffer, so every sink it makes writes into the same `Bytes`.
  return AudioOutput::from_creator("<memory>", [out, seekable]() -> IoResult<ByteSinkPtr> {
    return std::make_unique<MemorySink>(out, seekable);
  });
}

// The shared pointer is handed over along with the bytes.
AudioInput memory_input(std::shared_ptr<Bytes> bytes) { return AudioInput::from_memory("<memory>", *bytes, bytes); }

Bytes file_bytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The bytes of channel 0 of everything the reader gives.
Bytes decode(const AudioInput& in, AudioFileFormat f) {
  // The reader is opened with 1024 as its third argument. A failed open records a test failure and
  // returns an empty result.
  auto r = AudioFileReader::open(in, f, 1024);
  EXPECT_TRUE(r) << r.error().to_string();
  Bytes out;
  if (!r) return out;
  while (true) {
    auto frame = r->next_frame();
    EXPECT_TRUE(frame) << frame.error().to_string();
    // The loop stops on an error or on an empty frame, which ends the stream.
    if (!frame || !*frame) break;
    // Only plane 0 is collected, so the comparison covers the first channel.
    const ByteSpan plane = *(*frame)->plane(0);
    out.insert(out.end(), plane.begin(), plane.end());
  }
  return out;
}

struct Case {
  AudioFileFormat format;
  AudioFileWriterConfig config;
  const char* ext;
};

std::vector<Case> cases() {
  const AudioFormat planar{48000, SampleFormat::F32(true), 2, 0x3};
  const AudioFormat packed{48000, SampleFormat::F32(false), 2, 0x3};
  // Opus gets an interleaved input format; every other format here gets the planar one.
  return {
      {AudioFileFormat::Wav, WavWriterConfig{planar, WavSampleFormat::F32}, "wav"},
      {AudioFileFormat::Flac, FlacWriterConfig{planar, std::nullopt}, "flac"},
      {AudioFileFormat::Mp3, Mp3WriterConfig{planar, 128000}, "mp3"},
      {AudioFileFormat::AacAdts, AacAdtsWriterConfig{planar, std::nullopt}, "aac"},
      {AudioFileFormat::OpusOgg, OpusOggWriterConfig{packed, std::nullopt}, "opus"},
  };
}

void write_tone(const AudioOutput& out, const Case& c) {
  auto w = AudioFileWriter::create(out, c.config);
  ASSERT_TRUE(w) << w.error().to_string();
  // Wrapping in `std::optional` lets the same lambda read `input_format` for every config
  // alternative of the variant.
  const AudioFormat f = std::visit([](const auto& cfg) { return *std::optional<AudioFormat>(cfg.input_format); },
                                   c.config);
  // Ten frames of 1000 samples; the last argument advances by 1000 per frame, matching the frame
  // length.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->write_frame(sine_frame(f, 1000, 440.0, 0.5, static_cast<std::size_t>(i) * 1000)));
  ASSERT_TRUE(w->finalize());
}

TEST(ByteStreams, MemoryInputsAndSinkOutputsMatchPaths) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.ext);
    const std::string path = dir.file(std::string("tone.") + c.ext);
    // A path string is passed where an `AudioOutput` is expected, so the same helper writes both
    // to a file and to memory.
    write_tone(path, c);
    auto written = std::make_shared<Bytes>();
    write_tone(memory_output(written, true), c);
    const auto from_path = decode(path, c.format);
    // This lower bound stops two empty decodes from comparing equal.
    ASSERT_GT(from_path.size(), 9000u * 2);
    EXPECT_EQ(decode(memory_input(written), c.format), from_path);
    // The file's own bytes are also decoded from memory, so reading from memory is checked apart
    // from writing to a sink.
    EXPECT_EQ(decode(memory_input(std::make_shared<Bytes>(file_bytes(path))), c.format), from_path);
  }
}

TEST(ByteStreams, AnOutputThatCannotSeek) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.ext);
    auto seekable = std::make_shared<Bytes>();
    auto piped = std::make_shared<Bytes>();
    write_tone(memory_output(seekable, true), c);
    write_tone(memory_output(piped, false), c);
    const auto expected = decode(memory_input(seekable), c.format);
    const auto got = decode(memory_input(piped), c.format);
    if (c.format == AudioFileFormat::Mp3) {
      EXPECT_GT(got.size(), expected.size());  // no Info frame values: delay and padding stay
    } else {
      EXPECT_EQ(got, expected);
    }
    if (c.format == AudioFileFormat::Wav) {  // sizes say "unknown"
      // Four bytes at offset 4 must hold the unknown-size value in the piped output, and must not
      // in the seekable one.
      EXPECT_EQ(std::memcmp(piped->data() + 4, "\xff\xff\xff\xff", 4), 0);
      EXPECT_NE(std::memcmp(seekable->data() + 4, "\xff\xff\xff\xff", 4), 0);
    }
  }
}

TEST(ByteStreams, IoErrorsNameTheFileAndKeepTheErrno) {
  TempDir dir;
  const std::string missing = dir.file("missing.wav");
  auto r = AudioFileReader::open(missing, AudioFileFormat::Wav, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno, ENOENT);
  EXPECT_EQ(r.error().path, missing);
  EXPECT_EQ(r.error().to_string(), "io error: No such file or directory: '" + missing + "'");

  const std::string nowhere = dir.file("no/such/dir/x.flac");
  auto w = AudioFileWriter::create(nowhere, cases()[0].config, OutputMode::Direct);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_errno, ENOENT);
  EXPECT_EQ(w.error().path, nowhere);

  // The temporary file of an atomic write is named as its target.
  const std::string sub = dir.file("sub");
  std::filesystem::create_directory(sub);
  const std::string target = sub + "/x.wav";
  // The directory is made read-and-execute only, so a file cannot be created in it.
  std::filesystem::permissions(sub, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto atomic = AudioFileWriter::create(target, cases()[0].config);
  // Permissions are restored before any assertion, so the temporary directory can be removed even
  // if a check fails.
  std::filesystem::permissions(sub, std::filesystem::perms::owner_all);
  if (!atomic) {  // refused unless running as root
    EXPECT_EQ(atomic.error().os_errno, EACCES);
    EXPECT_EQ(atomic.error().path, target);
  }
}

}  // namespace
}  // namespace kestrune
