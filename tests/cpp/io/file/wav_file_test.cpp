/*
 * Tests the WAV reader and writer against files built byte by byte and against files the writer
 * produced. Bld appends little-endian RIFF fields, tags and fmt chunks, and riff() starts a
 * RIFF/WAVE header whose size field is 0; write_file puts the bytes in a directory that WavFiles
 * makes for each test and removes afterwards. The reading tests check frame sizes and pts, chunk
 * order, open and read errors, how each PCM and float encoding becomes planar F32, and which data
 * sizes are believed. read_samples gathers every channel's samples across frames of three. The
 * writing tests read the written bytes at fixed header offsets, then read the file back.
 */
#include "io/file/wav_file.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "io/file/file.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Each test's directory name combines the run's random seed with the test's name, so tests never
// share files.
class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrune_wav_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Each method appends to b and returns *this so calls chain. u16 and u32 write least significant
// byte first, as RIFF fields are stored.
struct Bld {
  Bytes b;
  Bld& tag(const char* t) { b.insert(b.end(), t, t + 4); return *this; }
  Bld& u16(std::uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); return *this; }
  Bld& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff); return *this; }
  Bld& raw(std::size_t n, std::uint8_t v = 0) { b.insert(b.end(), n, v); return *this; }
  // Byte rate and block alignment come from the other fields by integer division. fmt(1, 2, 8000,
  // 16) gives 32000 and 4; fmt(1, 2, 8000, 12) gives block alignment 2·12/8 = 3.
  Bld& fmt(std::uint16_t code, std::uint16_t ch, std::uint32_t rate, std::uint16_t bits) {
    return tag("fmt ").u32(16).u16(code).u16(ch).u32(rate).u32(rate * ch * bits / 8).u16(ch * bits / 8).u16(bits);
  }
  // WAVE_FORMAT_EXTENSIBLE with sub-format `code` (1 PCM, 3 float).
  // `valid`: valid bits per sample, 0 for all of the container's.
  Bld& extensible(std::uint16_t code, std::uint16_t ch, std::uint32_t rate, std::uint16_t bits, std::uint32_t mask,
                  std::uint16_t valid = 0) {
    // Chunk size 40 is the 16 basic bytes plus the 2-byte extension size plus 22. Those 22 bytes
    // are the valid bits (2), the channel mask (4) and the 16-byte sub-format, whose first two
    // bytes are code.
    tag("fmt ").u32(40).u16(0xFFFE).u16(ch).u32(rate).u32(rate * ch * bits / 8).u16(ch * bits / 8).u16(bits);
    u16(22).u16(valid != 0 ? valid : bits).u32(mask).u16(code);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The 14 fixed bytes complete the 16-byte sub-format after its two-byte code.
    b.insert(b.end(), tail, tail + 14);
    return *this;
  }
  Bld& bytes(std::initializer_list<std::uint8_t> v) { b.insert(b.end(), v); return *this; }
};

void write_file(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
Bytes read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The RIFF size is left 0; the "sizes 0" case below shows the reader still finds every sample.
Bld riff() { Bld b; b.tag("RIFF").u32(0).tag("WAVE"); return b; }

// Reads until the reader returns no frame. A read error fails the test and ends the loop, so the
// sizes collected so far are returned.
std::vector<std::size_t> frame_sizes(WavReader& r, std::vector<std::int64_t>* pts = nullptr) {
  std::vector<std::size_t> sizes;
  for (;;) {
    auto f = r.next_frame();
    EXPECT_TRUE(f) << f.error().to_string();
    if (!f || !*f) break;
    sizes.push_back((*f)->nb_samples());
    if (pts) pts->push_back(*(*f)->pts());
  }
  return sizes;
}

// 2500 stereo 16-bit sample frames are 10000 bytes. Frames of 1024 split them as 1024, 1024, 452,
// and pts counts sample frames from 0.
TEST_F(WavFiles, ChunkedReadWithPts) {
  auto b = riff().fmt(1, 2, 8000, 16).tag("data").u32(2500 * 4).raw(2500 * 4, 1);
  write_file(path("a.wav"), b.b);
  auto r = WavReader::open_with_config(path("a.wav"), 1024);
  ASSERT_TRUE(r);
  std::vector<std::int64_t> pts;
  EXPECT_EQ(frame_sizes(*r, &pts), (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(pts, (std::vector<std::int64_t>{0, 1024, 2048}));
  // Past the end, next_frame keeps succeeding with an empty result rather than failing.
  auto again = r->next_frame();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(WavFiles, ChunkLayoutVariants) {
  // data before fmt; an odd LIST chunk (padded) before data; trailing partial sample frame.
  auto data_first = riff().tag("data").u32(8).raw(8).fmt(1, 2, 8000, 16);
  write_file(path("df.wav"), data_first.b);
  auto r1 = WavReader::open_with_config(path("df.wav"), 1024);
  ASSERT_TRUE(r1) << r1.error().to_string();
  EXPECT_EQ(frame_sizes(*r1), std::vector<std::size_t>{2});

  // The 3-byte LIST chunk is followed by one pad byte, raw(1), so the next chunk starts at an even
  // offset. The reader must skip it to find "data".
  auto odd_list = riff().fmt(1, 2, 8000, 16).tag("LIST").u32(3).raw(3).raw(1).tag("data").u32(10).raw(10);
  write_file(path("list.wav"), odd_list.b);
  auto r2 = WavReader::open_with_config(path("list.wav"), 1024);
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(frame_sizes(*r2), std::vector<std::size_t>{2});  // 10 bytes = 2 frames + 2 ignored

  // A frame size of 0 yields one sample frame per frame, here 1 and 1.
  auto one = WavReader::open_with_config(path("list.wav"), 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(frame_sizes(*one), (std::vector<std::size_t>{1, 1}));
}

TEST_F(WavFiles, OpenAndReadErrors) {
  struct Case {
    Bytes bytes;
    const char* open_error;  // nullptr: opens
    const char* read_error;  // nullptr: reads fine
  };
  const Case cases[] = {
      {Bld().tag("RIFX").u32(0).tag("WAVE").b, "format error: not RIFF", nullptr},
      {Bld().tag("RIFF").u32(0).tag("AVI ").b, "format error: not WAVE", nullptr},
      {Bytes{0x52, 0x49, 0x46}, "io error: failed to fill whole buffer", nullptr},
      {riff().tag("data").u32(4).raw(4).b, "format error: missing fmt chunk", nullptr},
      {riff().fmt(1, 1, 8000, 16).b, "format error: missing data chunk", nullptr},
      // Encodings this reader does not take open but do not read; the
      // refusal says what the file holds.
      {riff().fmt(2, 1, 8000, 4).tag("data").u32(4).raw(4).b, nullptr,
       "format error: Microsoft ADPCM (format code 2) is not supported"},
      {riff().fmt(3, 1, 8000, 16).tag("data").u32(4).raw(4).b, nullptr, "format error: 16-bit float is not supported"},
      {riff().fmt(1, 1, 8000, 40).tag("data").u32(5).raw(5).b, nullptr,
       "format error: 40-bit PCM in 5 bytes is not supported"},
      {riff().extensible(1, 1, 8000, 16, 0x4, 20).tag("data").u32(4).raw(4).b, nullptr,
       "format error: 20-bit PCM in 2 bytes is not supported"},
      {riff().extensible(0x0007, 1, 8000, 8, 0x4).tag("data").u32(4).raw(4).b, nullptr,
       "format error: µ-law (format code 7) is not supported"},
      {riff().fmt(0x1234, 1, 8000, 16).tag("data").u32(4).raw(4).b, nullptr,
       "format error: WAV encoding (format code 4660) is not supported"},
  };
  for (const auto& c : cases) {
    write_file(path("e.wav"), c.bytes);
    auto r = WavReader::open_with_config(path("e.wav"), 1024);
    if (c.open_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.open_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    auto f = r->next_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_string(), c.read_error);
  }
  // Only the "io error: " prefix is checked, as rfind(…, 0) == 0. The rest comes from the system.
  auto missing = AudioFileReader::open(path("nope.wav"), AudioFileFormat::Wav, 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("io error: ", 0), 0u);
}

// Every sample of a file, channel by channel, as the reader returns them.
std::vector<std::vector<float>> read_samples(const std::string& p, AudioFormat* format = nullptr) {
  // Frames of three force most files across several frames, and each channel's samples are
  // concatenated. Each plane is read as floats, as the reader's planar F32 output gives. *format
  // receives the last frame's format.
  auto r = WavReader::open_with_config(p, 3);
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::vector<float>> out;
  if (!r) return out;
  for (;;) {
    auto f = r->next_frame();
    EXPECT_TRUE(f) << f.error().to_string();
    if (!f || !*f) break;
    if (format) *format = (*f)->format();
    out.resize((*f)->channels());
    for (std::size_t c = 0; c < out.size(); ++c) {
      const auto* x = reinterpret_cast<const float*>((*f)->plane(c)->data());
      out[c].insert(out[c].end(), x, x + (*f)->nb_samples());
    }
  }
  return out;
}

TEST_F(WavFiles, EveryCommonEncodingReadsAsFloat) {
  // Two stereo samples per encoding: the extremes and a small value, as
  // fractions of full scale.
  struct Case {
    const char* name;
    Bld header;
    Bytes data;
    std::vector<float> left, right;
    std::uint64_t mask;
  };
  // k24 is one step of 24-bit PCM, 2^-23. big is the largest 32-bit value as a fraction, (2^31 −
  // 1)/2^31.
  const float k24 = 1.0f / 8388608.0f;
  const double big = 2147483647.0 / 2147483648.0;
  auto f32 = [](float a, float b, float c, float d) {
    Bytes out(16);
    const float v[] = {a, b, c, d};
    std::memcpy(out.data(), v, 16);
    return out;
  };
  auto f64 = [](double a, double b, double c, double d) {
    Bytes out(32);
    const double v[] = {a, b, c, d};
    std::memcpy(out.data(), v, 32);
    return out;
  };
  // Data is interleaved L R L R. For u8, 0x00 → −1, 0xFF → 127/128 (right), 0x80 → 0 (left) and
  // 0x81 → 1/128 (right). For i24, 00 00 80 is −2^23 → −1 and FF FF FF is −1 → −k24.
  const Case cases[] = {
      {"u8", riff().fmt(1, 2, 8000, 8), {0x00, 0xFF, 0x80, 0x81}, {-1.0f, 0.0f}, {127 / 128.0f, 1 / 128.0f}, 0x3},
      {"i16", riff().fmt(1, 2, 8000, 16), {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00},
       {-1.0f, 0.0f}, {32767 / 32768.0f, 1 / 32768.0f}, 0x3},
      {"i24", riff().fmt(1, 2, 8000, 24), {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00},
       {-1.0f, -k24}, {8388607 * k24, k24}, 0x3},
      {"i32", riff().fmt(1, 2, 8000, 32), {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 0, 0, 0, 0, 0, 0},
       {-1.0f, 256 / 2147483648.0f}, {static_cast<float>(big), 0.0f}, 0x3},
      {"f32", riff().fmt(3, 2, 8000, 32), f32(-1.5f, 0.25f, 1e-20f, -0.0f), {-1.5f, 1e-20f}, {0.25f, -0.0f}, 0x3},
      {"f64", riff().fmt(3, 2, 8000, 64), f64(0.1, -2.0, 1e-300, 0.5),
       {static_cast<float>(0.1), static_cast<float>(1e-300)}, {-2.0f, 0.5f}, 0x3},
      // WAVE_FORMAT_EXTENSIBLE, as most tools write above 16 bits or two
      // channels; its channel mask is kept.
      {"ext i24", riff().extensible(1, 2, 8000, 24, 0x3),
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}, {-1.0f, -k24}, {8388607 * k24, k24}, 0x3},
      {"ext f32 side", riff().extensible(3, 2, 8000, 32, 0x600), f32(-1.5f, 0.25f, 1e-20f, -0.0f),
       {-1.5f, 1e-20f}, {0.25f, -0.0f}, 0x600},
      // Fewer valid bits than the container: the sample sits in the high
      // bits (full scale is the container's); what the low bits hold is
      // cleared (0x13 -> 0x10).
      {"12 in 2", riff().fmt(1, 2, 8000, 12), {0x00, 0x80, 0xFF, 0x7F, 0x13, 0x00, 0xFF, 0xFF},
       {-1.0f, 16 / 32768.0f}, {32752 / 32768.0f, -16 / 32768.0f}, 0x3},
      {"ext 20 in 3", riff().extensible(1, 2, 8000, 24, 0x3, 20),
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x1F, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, {-1.0f, 16 * k24},
       {8388592 * k24, -16 * k24}, 0x3},
      // 12 bits whose block alignment says 3 bytes each.
      {"12 in 3", riff().tag("fmt ").u32(16).u16(1).u16(2).u32(8000).u32(48000).u16(6).u16(12),
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x1F, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, {-1.0f, 0.0f},
       {2047 / 2048.0f, -1 / 2048.0f}, 0x3},
      {"5 in 1", riff().fmt(1, 2, 8000, 5), {0x00, 0xFF, 0x87, 0x7F}, {-1.0f, 0.0f}, {120 / 128.0f, -8 / 128.0f}, 0x3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bld b = c.header;
    // Appends a data chunk whose size is exactly the case's bytes.
    b.tag("data").u32(static_cast<std::uint32_t>(c.data.size())).b.insert(b.b.end(), c.data.begin(), c.data.end());
    write_file(path("e.wav"), b.b);
    AudioFormat fmt;
    const auto got = read_samples(path("e.wav"), &fmt);
    ASSERT_EQ(got.size(), 2u);
    // Output is always planar F32 at the file's rate and channels, with the file's channel mask.
    // For "ext f32 side" that is 0x600, not 0x3.
    EXPECT_EQ(fmt, (AudioFormat{8000, SampleFormat::F32(true), 2, c.mask}));
    for (std::size_t i = 0; i < 2; ++i) {
      // Comparing bit patterns checks exact values and tells −0.0 from 0.0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0][i]), std::bit_cast<std::uint32_t>(c.left[i])) << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[1][i]), std::bit_cast<std::uint32_t>(c.right[i])) << i;
    }
  }
}

TEST_F(WavFiles, DataSizesOtherToolsLeaveWrong) {
  // 16-bit mono samples 1..N; what is read, by the data size field and what
  // follows the samples.
  auto samples = [](int n) {
    Bld b;
    for (int i = 1; i <= n; ++i) b.u16(static_cast<std::uint16_t>(i));
    return b.b;
  };
  // 36 is "WAVE" (4) + fmt chunk (24) + data header (8), so 36 + 2000 is the right RIFF size for
  // 2000 data bytes, which is 1000 samples.
  auto file = [&](std::uint32_t riff_size, std::uint32_t data_size, int n, const Bytes& after = {}) {
    Bld b;
    b.tag("RIFF").u32(riff_size).tag("WAVE").fmt(1, 1, 8000, 16).tag("data").u32(data_size);
    const Bytes s = samples(n);
    b.b.insert(b.b.end(), s.begin(), s.end());
    b.b.insert(b.b.end(), after.begin(), after.end());
    return b.b;
  };
  const Bytes list = Bld().tag("LIST").u32(4).tag("INFO").b;
  struct Case {
    const char* name;
    Bytes bytes;
    int expect;  // samples read: 1..expect
  };
  const Case cases[] = {
      // Written to a pipe: sizes were never known, the maximum stands in.
      {"sizes past the end", file(0xFFFFFFFF, 0xFFFFFFFF, 2500), 2500},
      {"data size past the end, odd byte", file(0, 100000, 1000, {0x07}), 1000},
      // A writer dropped without finalize: both sizes 0.
      {"sizes 0", file(0, 0, 3000), 3000},
      // A finalized writer that appended more samples afterwards.
      {"samples after the declared end", file(36 + 2000, 2000, 1500), 1500},
      // Declared sizes that are right stay in force.
      {"chunk after the data", file(0, 2000, 1000, list), 1000},
      {"ID3 tag appended", file(36 + 2000, 2000, 1000, Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}), 1000},
      {"RIFF size promises more", file(36 + 2000 + 40, 2000, 1020), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("s.wav"), c.bytes);
    const auto got = read_samples(path("s.wav"));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), static_cast<std::size_t>(c.expect));
    // Sample i is exactly i/32768, so any shift or dropped byte is caught.
    for (int i = 0; i < c.expect; ++i) ASSERT_EQ(got[0][i], static_cast<float>(i + 1) / 32768.0f) << i;
  }
  // An odd data chunk keeps its pad byte before the next chunk.
  Bld odd;
  // 8-bit 0x80, 0xC0, 0x40 are 0, 0.5 and −0.5. The 0x00 after them is the pad byte, which must
  // not become a fourth sample before the LIST chunk.
  odd.tag("RIFF").u32(0).tag("WAVE").fmt(1, 1, 8000, 8).tag("data").u32(3).bytes({0x80, 0xC0, 0x40, 0x00});
  odd.b.insert(odd.b.end(), list.begin(), list.end());
  write_file(path("o.wav"), odd.b);
  const auto got = read_samples(path("o.wav"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<float>{0.0f, 0.5f, -0.5f}));
  // The pad byte of an odd data chunk at the end of the file is not a sample.
  Bld last;
  // The RIFF size is 40 = "WAVE" 4 + fmt 24 + data header 8 + 3 samples + 1 pad, so the file ends
  // right after the pad byte.
  last.tag("RIFF").u32(4 + 24 + 8 + 4).tag("WAVE").fmt(1, 1, 8000, 8).tag("data").u32(3).bytes({0x80, 0xC0, 0x40, 0x00});
  write_file(path("p.wav"), last.b);
  EXPECT_EQ(read_samples(path("p.wav"))[0], (std::vector<float>{0.0f, 0.5f, -0.5f}));
}

TEST_F(WavFiles, Rf64AndBw64TakeTheirSizesFromDs64) {
  // Sizes that do not fit 32 bits say 0xFFFFFFFF; ds64 holds them. A chunk
  // after the samples shows the 64-bit data size is honoured.
  // A data size past the end of the file (2^64 - 1) reads to the end, as
  // in RIFF files.
  struct Case {
    const char* form;
    std::uint32_t data_low, data_high;
    std::size_t samples;
  };
  for (const Case& c : {Case{"RF64", 6, 0, 3}, Case{"BW64", 6, 0, 3}, Case{"RF64", 0xFFFFFFFF, 0xFFFFFFFF, 9}}) {
    SCOPED_TRACE(c.form);
    Bld b;
    // ds64 holds 28 bytes: 64-bit RIFF size, 64-bit data size, 64-bit sample count and a table
    // length of 0. 90 = 4 + 36 (ds64) + 24 (fmt) + 8 + 6 data bytes + 12 (LIST).
    b.tag(c.form).u32(0xFFFFFFFF).tag("WAVE").tag("ds64").u32(28).u32(4 + 36 + 24 + 8 + 6 + 12).u32(0);
    b.u32(c.data_low).u32(c.data_high).u32(3).u32(0).u32(0);  // sample count, table length
    // 0x4000, 0xC000 and 0x2000 are 0.5, −0.5 and 0.25. When data size is 6, the LIST after them
    // is not read. At 2^64 − 1, its 12 bytes also read as samples, giving 9.
    b.fmt(1, 1, 8000, 16).tag("data").u32(0xFFFFFFFF).u16(0x4000).u16(0xC000).u16(0x2000).tag("LIST").u32(4).tag("INFO");
    write_file(path("w.wav"), b.b);
    const auto got = read_samples(path("w.wav"))[0];
    ASSERT_EQ(got.size(), c.samples);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 3), (std::vector<float>{0.5f, -0.5f, 0.25f}));
  }
}

// Every channel must have as many samples as the first; each becomes its own plane of n·4 bytes.
// The mask is 0, and the result is dereferenced without a check.
AudioFrame f32_planar(std::uint32_t rate, std::vector<std::vector<float>> chans) {
  const auto n = chans[0].size();
  std::vector<Bytes> planes;
  for (auto& c : chans) {
    Bytes p(n * 4);
    std::memcpy(p.data(), c.data(), p.size());
    planes.push_back(std::move(p));
  }
  AudioFormat f{rate, SampleFormat::F32(true), static_cast<std::uint16_t>(chans.size()), 0};
  return *AudioFrame::from_planes(f, n, 1, rate, std::nullopt, std::move(planes));
}

TEST_F(WavFiles, FloatToPcm16Conversion) {
  // An empty config writes 16-bit PCM. 1.5 clips to 32767, −2.0 clips to −32767 (not −32768), 0.5
  // → 16384, and NaN is expected as −32767.
  auto w = WavWriter::create(path("c.wav"), {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(f32_planar(8000, {{1.5f, -2.0f, 0.5f, NAN}})));
  ASSERT_TRUE(w->finalize());
  Bytes b = read_file(path("c.wav"));
  // 4 mono 16-bit samples after the 44-byte header.
  ASSERT_EQ(b.size(), 44u + 8u);
  std::int16_t s[4];
  std::memcpy(s, b.data() + 44, 8);
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], -32767);
  EXPECT_EQ(s[2], 16384);
  EXPECT_EQ(s[3], -32767);
}

TEST_F(WavFiles, HeaderSizesAndRoundTrip) {
  AudioFormat fmt{44100, SampleFormat::I16(false), 2, 0x3};
  auto w = AudioFileWriter::create(path("h.wav"), WavWriterConfig{fmt, WavSampleFormat::Pcm16});
  ASSERT_TRUE(w);
  // Packed I16 keeps all 2000 interleaved values in plane 0, two bytes each.
  auto frame = *AudioFrame::new_alloc(fmt, 1000);
  for (std::size_t i = 0; i < 2000; ++i) {
    const std::int16_t v = static_cast<std::int16_t>(i * 31 - 30000);
    std::memcpy(frame.planes()[0].data() + 2 * i, &v, 2);
  }
  ASSERT_TRUE(w->write_frame(frame));
  ASSERT_TRUE(w->finalize());
  Bytes b = read_file(path("h.wav"));
  // 44 + 1000 frames × 2 channels × 2 bytes = 4044. The RIFF size at offset 4 is 4044 − 8 = 4036,
  // the data size at 40 is 4000, and the byte rate at 28 is 44100·4.
  ASSERT_EQ(b.size(), 4044u);
  auto u32 = [&](std::size_t o) { std::uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  EXPECT_EQ(u32(4), 4036u);
  EXPECT_EQ(u32(40), 4000u);
  EXPECT_EQ(u32(28), 44100u * 4);

  auto r = AudioFileReader::open(path("h.wav"), AudioFileFormat::Wav, 4096);
  ASSERT_TRUE(r);
  auto got = r->next_frame();
  ASSERT_TRUE(got && *got);
  const AudioFrame& f = **got;
  EXPECT_EQ(f.format(), (AudioFormat{44100, SampleFormat::F32(true), 2, 0x3}));
  for (std::size_t i = 0; i < 2000; ++i) {
    float x;
    // The reader gives planar F32, so interleaved value i is in plane i % 2 at index i / 2.
    std::memcpy(&x, f.plane(i % 2)->data() + 4 * (i / 2), 4);
    EXPECT_EQ(x, static_cast<float>(static_cast<std::int16_t>(i * 31 - 30000)) / 32768.0f);
  }
}

TEST_F(WavFiles, FloatFilesAreBitExact) {
  // With no format configured, the first frame sets it; 22050 Hz stereo here.
  auto w = WavWriter::create(path("f.wav"), WavWriterConfig{std::nullopt, WavSampleFormat::F32});
  ASSERT_TRUE(w);
  std::vector<float> left = {0.1f, -0.7f, 3.5f, 1e-30f}, right = {-0.0f, 0.25f, -9.0f, 0.33f};
  ASSERT_TRUE(w->write_frame(f32_planar(22050, {left, right})));
  ASSERT_TRUE(w->finalize());
  auto r = WavReader::open_with_config(path("f.wav"), 16);
  ASSERT_TRUE(r);
  auto f = **r->next_frame();
  // Float output is compared as raw bytes, so −0.0 and 1e-30 must come back bit for bit.
  EXPECT_EQ(std::memcmp(f.plane(0)->data(), left.data(), 16), 0);
  EXPECT_EQ(std::memcmp(f.plane(1)->data(), right.data(), 16), 0);
}

TEST_F(WavFiles, WriterRules) {
  auto w = WavWriter::create(path("r.wav"), {});
  ASSERT_TRUE(w);
  // A frame of zero samples writes nothing. After finalize the file exists with 0 bytes: no header
  // yet.
  auto empty = *AudioFrame::new_alloc({8000, SampleFormat::F32(true), 1, 0}, 0);
  ASSERT_TRUE(w->write_frame(empty));
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(fs::file_size(path("r.wav")), 0u);

  // The writer keeps taking frames after finalize. The first real frame fixes 8000 Hz mono, so
  // 16000 Hz is refused.
  ASSERT_TRUE(w->write_frame(f32_planar(8000, {{0.5f}})));
  auto other_rate = w->write_frame(f32_planar(16000, {{0.5f}}));
  ASSERT_FALSE(other_rate);
  EXPECT_EQ(other_rate.error().to_string(),
            "format error: WAV writer expects fixed sample_rate/channels (no resample layer yet)");
  auto i16 = *AudioFrame::new_alloc({8000, SampleFormat::I16(true), 1, 0}, 3);
  // I16 at the same rate and channels is taken; U8 is refused.
  EXPECT_TRUE(w->write_frame(i16));
  auto u8 = *AudioFrame::new_alloc({8000, SampleFormat::U8(true), 1, 0}, 3);
  auto bad = w->write_frame(u8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "format error: WAV writer supports only I16/F32 input currently");
  ASSERT_TRUE(w->finalize());
  // 1 + 3 samples at 2 bytes make 8 data bytes after the 44-byte header.
  EXPECT_EQ(fs::file_size(path("r.wav")), 44u + 8u);
}

TEST_F(WavFiles, HeaderLayoutPerOutput) {
  // 16-bit PCM keeps the classic 44-byte header, and is extensible for more
  // than two channels; float has the 18-byte fmt chunk and a fact chunk.
  // Each file, written with 10 samples or none, reads back.
  struct Case {
    WavSampleFormat out;
    std::uint16_t channels;
    std::uint64_t mask;
    std::uint32_t fmt_size;
    std::uint16_t code;
    std::size_t header;
    std::uint32_t stored_mask;  // extensible only
  };
  // Header sizes are 44 = 12 RIFF + 24 fmt + 8 data; 58 = 12 + 26 (fmt of 18) + 12 fact + 8; 80 =
  // 12 + 48 (fmt of 40) + 12 fact + 8. Float with 6 channels keeps the 18-byte fmt and no mask.
  const Case cases[] = {
      {WavSampleFormat::Pcm16, 2, 0x3, 16, 1, 44, 0},
      {WavSampleFormat::F32, 1, 0x4, 18, 3, 58, 0},
      {WavSampleFormat::Pcm16, 6, 0x3F, 40, 0xFFFE, 80, 0x3F},
      {WavSampleFormat::Pcm16, 3, 0x1, 40, 0xFFFE, 80, 0},  // a mask that does not fit the channels is not stored
      {WavSampleFormat::F32, 6, 0x3F, 18, 3, 58, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t n : {std::size_t{10}, std::size_t{0}}) {
      SCOPED_TRACE(testing::Message() << c.channels << " channels, code " << c.code << ", " << n << " samples");
      const AudioFormat fmt{8000, SampleFormat::F32(true), c.channels, c.mask};
      auto w = WavWriter::create(path("l.wav"), WavWriterConfig{fmt, c.out});
      ASSERT_TRUE(w);
      std::vector<std::vector<float>> chans(c.channels, std::vector<float>(n, 0.25f));
      if (n > 0) ASSERT_TRUE(w->write_frame(f32_planar(8000, chans)));
      ASSERT_TRUE(w->finalize());
      const Bytes b = read_file(path("l.wav"));
      const std::size_t bytes = c.out == WavSampleFormat::F32 ? 4 : 2;
      ASSERT_EQ(b.size(), c.header + n * c.channels * bytes);
      auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8)); };
      auto u32 = [&](std::size_t o) { std::uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
      // The fmt size is at 16 and its code at 20. Counting from the header's end: data size is at
      // header − 4, "data" at header − 8, and the fact count at header − 12 follows its tag at
      // header − 20.
      EXPECT_EQ(u32(4), b.size() - 8);
      EXPECT_EQ(u32(16), c.fmt_size);
      EXPECT_EQ(u16(20), c.code);
      EXPECT_EQ(u32(c.header - 4), n * c.channels * bytes);
      EXPECT_EQ(std::memcmp(b.data() + c.header - 8, "data", 4), 0);
      if (c.header > 44) {  // fact: the sample frames
        EXPECT_EQ(std::memcmp(b.data() + c.header - 20, "fact", 4), 0);
        EXPECT_EQ(u32(c.header - 12), n);
      }
      if (c.code == 0xFFFE) {
        // In the extensible fmt, valid bits are at 38, the mask at 40 and the sub-format code at
        // 44.
        EXPECT_EQ(u16(38), 8 * bytes);  // valid bits
        EXPECT_EQ(u32(40), c.stored_mask);
        EXPECT_EQ(u16(44), c.out == WavSampleFormat::F32 ? 3 : 1);
      }
      const auto got = read_samples(path("l.wav"));
      // A file written with no samples reads back as no frames, so no channels at all.
      if (n == 0) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), c.channels);
      // 0.25 stored as 16-bit is 8192, which reads back as 8192/32768.
      EXPECT_EQ(got[c.channels - 1], std::vector<float>(n, c.out == WavSampleFormat::F32 ? 0.25f : 8192 / 32768.0f));
    }
  }
}

TEST_F(WavFiles, SampleRatesTheHeaderCannotHoldAreRefused) {
  // The byte rate field has 32 bits: 2^31 Hz in stereo 16-bit would wrap.
  const AudioFormat big{2147483648u, SampleFormat::F32(true), 2, 0x3};
  auto w = WavWriter::create(path("big.wav"), WavWriterConfig{big, WavSampleFormat::Pcm16});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(),
            "format error: sample rate 2147483648 Hz is above 1073741823 Hz, the most a WAV header holds for 2 "
            "channels of 16-bit samples (its byte rate field has 32 bits)");
  // The refused create leaves no file.
  EXPECT_FALSE(fs::exists(path("big.wav")));
  // Without a configured format, the first frame is refused the same way.
  auto lazy = WavWriter::create(path("lazy.wav"), WavWriterConfig{std::nullopt, WavSampleFormat::F32});
  ASSERT_TRUE(lazy);
  // For F32 stereo the limit is ⌊(2^32 − 1)/8⌋ = 536870911 Hz, found only when the first frame
  // fixes the format.
  auto s = lazy->write_frame(f32_planar(2000000000u, {{0.5f}, {0.5f}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "format error: sample rate 2000000000 Hz is above 536870911 Hz, the most a WAV header holds for 2 "
            "channels of 32-bit samples (its byte rate field has 32 bits)");
  // The largest rate that fits is taken.
  EXPECT_TRUE(WavWriter::create(path("max.wav"), WavWriterConfig{AudioFormat{1073741823u, SampleFormat::F32(true), 2, 0x3},
                                                                  WavSampleFormat::Pcm16}));
}

TEST_F(WavFiles, FramesAfterFinalizeAppendAndRepatch) {
  // Two finalizes with a frame between: the second sample frame is appended and the header's data
  // size is rewritten.
  auto w = WavWriter::create(path("x.wav"), {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(f32_planar(8000, {{0.25f, 0.5f}})));
  ASSERT_TRUE(w->finalize());
  ASSERT_TRUE(w->write_frame(f32_planar(8000, {{-0.25f}})));
  ASSERT_TRUE(w->finalize());
  Bytes b = read_file(path("x.wav"));
  // 0.25, 0.5 and −0.25 become 8192, 16384 and −8192, and the data size at offset 40 covers all
  // three, 6 bytes.
  ASSERT_EQ(b.size(), 44u + 6u);
  std::int16_t s[3];
  std::memcpy(s, b.data() + 44, 6);
  EXPECT_EQ(s[0], 8192);
  EXPECT_EQ(s[1], 16384);
  EXPECT_EQ(s[2], -8192);
  std::uint32_t data_size;
  std::memcpy(&data_size, b.data() + 40, 4);
  EXPECT_EQ(data_size, 6u);
}

}  // namespace
}  // namespace kestrune
