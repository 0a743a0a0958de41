// MP3, AAC ADTS, FLAC and Ogg Opus files: writer framing and re-chunking,
// reader edge cases, and robustness against damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "codec/codec_test_util.hpp"
#include "codec/ffmpeg_codecs.hpp"
#include "io/file/aac_file.hpp"
#include "io/file/file.hpp"
#include "io/file/flac_file.hpp"
#include "io/file/mp3_file.hpp"
#include "io/file/mp3_info_frame.hpp"
#include "io/file/opus_file.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testutil::sine_frame;
using testutil::TempDir;

const AudioFormat kF32P48{48000, SampleFormat::F32(true), 2, 0x3};
const AudioFormat kF32I48{48000, SampleFormat::F32(false), 2, 0x3};
const AudioFormat kI16I44{44100, SampleFormat::I16(false), 2, 0x3};

void write_bytes(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads to the end; returns total samples per channel, or the first error.
IoResult<std::size_t> read_all(AudioReader& r, std::vector<AudioFrame>* keep = nullptr) {
  std::size_t total = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto f = r.next_frame();
    if (!f) return std::unexpected(f.error());
    if (!*f) return total;
    total += (*f)->nb_samples();
    if (keep) keep->push_back(std::move(**f));
  }
  ADD_FAILURE() << "reader never reached its end";
  return total;
}

std::size_t decoded_samples(const std::string& path, AudioFileFormat fmt) {
  auto r = AudioFileReader::open(path, fmt, 1024);
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return 0;
  auto n = read_all(*r);
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? *n : 0;
}

template <class W>
void write_in_chunks(W& w, const AudioFormat& f, std::size_t total, std::size_t chunk) {
  for (std::size_t done = 0; done < total; done += chunk) {
    const std::size_t n = std::min(chunk, total - done);
    auto frame = sine_frame(f, n, 440.0, 0.5, done, static_cast<std::int64_t>(done));
    auto s = w.write_frame(frame);
    ASSERT_TRUE(s) << s.error().to_string();
  }
}

// ---------------------------------------------------------------- MP3 ------

TEST(Mp3File, WriterRechunksTo1152AndRefusesSecondFinalize) {
  TempDir dir;
  const auto path = dir.file("a.mp3");
  auto w = Mp3Writer::create(path, {kF32P48, 128000});
  ASSERT_TRUE(w);
  auto frame = sine_frame(kF32P48, 3000, 440.0, 0.5, 0, 0);
  ASSERT_TRUE(w->write_frame(frame));
  EXPECT_EQ(w->buffered_samples(), 3000u - 2 * 1152);  // two full frames went to the encoder
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(w->buffered_samples(), 0u);
  auto again = w->finalize();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "codec error: invalid state: already flushed");
  auto pcm = testutil::ffmpeg_decode_f32(path, 2);
  ASSERT_TRUE(pcm);
  EXPECT_GE(pcm->size() / 2, 3000u);
}

TEST(Mp3File, WriterFormatChecks) {
  TempDir dir;
  struct Case {
    AudioFormat configured, given;
    const char* message;
  };
  const AudioFormat i64p{48000, SampleFormat::I64(true), 2, 0x3};
  const AudioFormat mono{48000, SampleFormat::F32(true), 1, 0x4};
  const Case cases[] = {
      {kF32I48, kF32I48,
       "format error: MP3 writer expects planar samples (planar=true). Supported: i16p/i32p/f32p (s16p/s32p/fltp)."},
      {i64p, i64p, "format error: MP3 writer sample_type must be one of: i16/i32/f32 (planar)."},
      {kF32P48, mono, "format error: MP3 writer input AudioFormat mismatch"},
  };
  for (const auto& c : cases) {
    auto w = Mp3Writer::create(dir.file("x.mp3"), {c.configured, 128000});
    ASSERT_TRUE(w);
    auto s = w->write_frame(sine_frame(c.given, 100));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.message);
  }
  // A writer that never saw a frame leaves an empty file and finalizes.
  auto w = Mp3Writer::create(dir.file("empty.mp3"), {kF32P48, 128000});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(sine_frame(kF32P48, 0)));
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(fs::file_size(dir.file("empty.mp3")), 0u);
}

// The bytes of an MP3 file of `samples` of tone written by our writer.
Bytes written_mp3(const std::string& path, std::size_t samples) {
  auto w = Mp3Writer::create(path, {kF32P48, 128000});
  EXPECT_TRUE(w);
  if (!w) return {};
  write_in_chunks(*w, kF32P48, samples, 4800);
  EXPECT_TRUE(w->finalize());
  return testutil::read_file(path);
}

TEST(Mp3File, Id3TagsAreSkipped) {
  TempDir dir;
  const auto plain = dir.file("plain.mp3");
  const Bytes body = written_mp3(plain, 48000);
  // ID3v2 header declaring a 1000-byte tag body (syncsafe 0x07 0x68), so the
  // audio starts at byte 1010; the tag body is filled with sync-like bytes
  // that would decode as garbage if it were not skipped.
  Bytes tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x07, 0x68};
  tagged.insert(tagged.end(), 1000, 0xFF);
  tagged.insert(tagged.end(), body.begin(), body.end());
  Bytes v1 = {'T', 'A', 'G'};
  v1.resize(128, 'x');
  tagged.insert(tagged.end(), v1.begin(), v1.end());
  const auto tagged_path = dir.file("tagged.mp3");
  write_bytes(tagged_path, tagged);

  auto a = Mp3Reader::open(plain);
  auto b = Mp3Reader::open(tagged_path);
  ASSERT_TRUE(a && b);
  std::vector<AudioFrame> fa, fb;
  auto na = read_all(*a, &fa);
  auto nb = read_all(*b, &fb);
  ASSERT_TRUE(na && nb);
  EXPECT_GE(*na, 48000u);
  ASSERT_EQ(*na, *nb);
  for (std::size_t i = 0; i < fa.size(); ++i)
    EXPECT_EQ(*fa[i].plane(0)->data(), *fb[i].plane(0)->data()) << "frame " << i;
  EXPECT_EQ(std::memcmp(fa.back().plane(0)->data(), fb.back().plane(0)->data(), fa.back().plane(0)->size()), 0);

  // A tag whose size stops short of the first frame (padding it does not
  // count, with a lone frame header in it that no frame follows): the first
  // frame is found all the same.
  Bytes short_tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
  short_tag.insert(short_tag.end(), 20, 'T');
  short_tag.insert(short_tag.end(), {0x00, 0xFF, 0xFB, 0x90, 0x00, 0x00});
  short_tag.insert(short_tag.end(), 700, 0);
  short_tag.insert(short_tag.end(), body.begin(), body.end());
  write_bytes(dir.file("short_tag.mp3"), short_tag);
  auto c = Mp3Reader::open(dir.file("short_tag.mp3"));
  ASSERT_TRUE(c) << c.error().to_string();
  std::vector<AudioFrame> fc;
  auto nc = read_all(*c, &fc);
  ASSERT_TRUE(nc);
  ASSERT_EQ(*nc, *na);
  EXPECT_EQ(std::memcmp(fa[0].plane(0)->data(), fc[0].plane(0)->data(), fa[0].plane(0)->size()), 0);
}

TEST(Mp3File, InputsWithoutAnAudioFrameAreRefused) {
  TempDir dir;
  const Bytes mp3 = written_mp3(dir.file("good.mp3"), 4800);
  Bytes id3_only = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 100};
  id3_only.resize(110, 'x');
  Bytes riff = {'R', 'I', 'F', 'F'};
  riff.resize(4000, 0xFF);  // sync-like bytes, but no frame followed by a frame
  const Bytes cases[] = {
      id3_only,
      Bytes(mp3.begin(), mp3.begin() + 100),  // cut inside the Info frame
      Bytes(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(parse_mp3_frame_header(mp3)->length())),  // Info only
      Bytes(5000, 0),
      riff,
  };
  for (const auto& b : cases) {
    write_bytes(dir.file("x.mp3"), b);
    auto r = Mp3Reader::open(dir.file("x.mp3"));
    ASSERT_FALSE(r) << b.size();
    EXPECT_EQ(r.error().to_string(), "format error: no MP3 audio frame found");
  }
}

TEST(Mp3InfoFrame, MadeAndParsedBack) {
  EXPECT_EQ(mp3_tag_crc(0, ByteSpan(reinterpret_cast<const std::uint8_t*>("123456789"), 9)), 0xBB3D);
  // First audio frames of MPEG-1 stereo (48 kHz, 32 kbps: too small for the
  // tag, a larger bit rate is chosen), MPEG-2 mono and MPEG-2.5 stereo.
  const Bytes firsts[] = {{0xFF, 0xFB, 0x14, 0x44}, {0xFF, 0xF3, 0x54, 0xC4}, {0xFF, 0xE3, 0x18, 0x04}};
  const std::size_t spf[] = {1152, 576, 576};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto h = parse_mp3_frame_header(firsts[i]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->samples_per_frame, spf[i]);
    const Bytes placeholder = make_mp3_info_frame(*h, std::nullopt);
    auto p = parse_mp3_info_frame(placeholder);
    ASSERT_TRUE(p);  // an Info frame (not audio) that claims nothing
    EXPECT_FALSE(p->frames || p->encoder_delay || p->end_padding);

    Mp3StreamSummary sum{1234, 500000, 0x1234, 576, 1203};
    Bytes info = make_mp3_info_frame(*h, sum);
    EXPECT_EQ(info.size(), placeholder.size());  // patched in place
    p = parse_mp3_info_frame(info);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frames, 1234u);
    EXPECT_EQ(p->encoder_delay, 576u);
    EXPECT_EQ(p->end_padding, 1203u);
    EXPECT_EQ(p->samples_per_frame, spf[i]);
    // A tag whose checksum fails gives no delay or padding.
    info[h->info_offset() + 120 + 22] ^= 0x40;
    p = parse_mp3_info_frame(info);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frames, 1234u);
    EXPECT_FALSE(p->encoder_delay);
    // With the CRC bit set, the tag is found where LAME puts it (as without
    // CRC) and two bytes later, after the CRC.
    Bytes lame_crc = make_mp3_info_frame(*h, sum);
    lame_crc[1] &= 0xFE;
    Bytes after_crc = lame_crc;
    after_crc.insert(after_crc.begin() + 4, {0x12, 0x34});
    for (const Bytes* f : {&lame_crc, &after_crc}) {
      p = parse_mp3_info_frame(*f);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->frames, 1234u);
    }
  }
  EXPECT_FALSE(parse_mp3_info_frame(Bytes(200, 0)));  // not a frame
}

TEST(Mp3File, ReadBackExactlyAsWrittenAndAligned) {
  // Below 32 kHz MP3 frames hold 576 samples; the writer follows the
  // encoder. Its Info frame makes our reader return exactly the samples
  // written, in place: the decoded tone lines up with the input.
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t n;
  };
  const Case cases[] = {{8000, 1, 3000}, {22050, 2, 1}, {22050, 2, 10000}, {32000, 1, 1152}, {48000, 2, 7000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.n);
    const AudioFormat f{c.rate, SampleFormat::F32(true), c.channels, c.channels == 1 ? 0x4u : 0x3u};
    const auto path = dir.file("x.mp3");
    auto w = Mp3Writer::create(path, {f, 64000});
    ASSERT_TRUE(w);
    auto in = sine_frame(f, c.n, 440.0, 0.5);
    ASSERT_TRUE(w->write_frame(in));
    EXPECT_EQ(w->frame_size(), c.rate < 32000 ? 576u : 1152u);
    ASSERT_TRUE(w->finalize());
    auto r = Mp3Reader::open(path);
    ASSERT_TRUE(r);
    std::vector<AudioFrame> frames;
    auto n = read_all(*r, &frames);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, c.n);
    if (c.n < 3000) continue;
    // Squared error against the input shifted by `lag`: least at lag 0.
    std::vector<double> out;
    for (auto& fr : frames)
      for (std::size_t i = 0; i < fr.nb_samples(); ++i) out.push_back(testutil::sample_at(fr, 0, i));
    auto error = [&](long lag) {
      double e = 0;
      for (std::size_t i = 600; i + 600 < c.n; ++i) {
        const double d = out[i] - testutil::sample_at(in, 0, static_cast<std::size_t>(static_cast<long>(i) + lag));
        e += d * d;
      }
      return e;
    };
    const double at_zero = error(0);
    for (long lag : {-576L, -529L, -100L, -1L, 1L, 100L, 529L, 576L}) EXPECT_LT(at_zero, error(lag)) << lag;
  }
}

// ---------------------------------------------------------------- ADTS -----

TEST(AdtsFraming, HeaderBytesFromAsc) {
  // AAC LC, 44100 Hz (index 4), stereo; payload 100 bytes -> frame length 107.
  const Bytes asc = {0x12, 0x10};
  auto h = adts_header_for(asc, 100);
  ASSERT_TRUE(h);
  const std::array<std::uint8_t, 7> want = {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
  EXPECT_EQ(*h, want);
  // 13-bit length field: 8184 + 7 = 8191 still fits, one more does not.
  EXPECT_TRUE(adts_header_for(asc, 8184));
  EXPECT_FALSE(adts_header_for(asc, 8185));
  for (const Bytes& bad : {Bytes{0x12}, Bytes{0x02, 0x10}, Bytes{0x17, 0x80}, Bytes{0x2A, 0x10}}) {
    auto r = adts_header_for(bad, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "format error: invalid ASC");
  }
}

TEST(AdtsFraming, ScannerSkipsGarbageAndReadsFields) {
  // Garbage, a sync word whose frame length is shorter than its header (not a
  // header), then a CRC-protected header: profile 1, index 3, channels 2,
  // length 300, two raw blocks.
  Bytes d = {0x00, 0x12, 0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC};
  const std::size_t at = d.size();
  const std::size_t len = 300;
  d.insert(d.end(), {0xFF, 0xF0, 0x4C, static_cast<std::uint8_t>(0x80 | ((len >> 11) & 3)),
                     static_cast<std::uint8_t>(len >> 3), static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F), 0xFD});
  auto h = find_next_adts(d, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->offset, at);
  EXPECT_EQ(h->header_len, 9u);
  EXPECT_EQ(h->frame_len, len);
  EXPECT_EQ(h->profile, 1);
  EXPECT_EQ(h->sf_index, 3);
  EXPECT_EQ(h->channel_config, 2);
  EXPECT_EQ(h->raw_blocks, 1);
  EXPECT_FALSE(find_next_adts(d, at + 1));
  EXPECT_FALSE(find_next_adts(ByteSpan(d.data(), at + 6), 0));  // a header needs 7 bytes
}

// Splits an ADTS file into frames by walking the length fields.
std::vector<std::pair<std::size_t, std::size_t>> adts_walk(const Bytes& b) {
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  std::size_t pos = 0;
  while (pos + 7 <= b.size()) {
    const std::size_t len = ((b[pos + 3] & 3u) << 11) | (b[pos + 4] << 3) | (b[pos + 5] >> 5);
    if (len < 7) break;
    frames.emplace_back(pos, len);
    pos += len;
  }
  EXPECT_EQ(pos, b.size()) << "frames do not tile the file";
  return frames;
}

TEST(AacAdtsFile, WriterRechunksTo1024AndFramesEveryPacket) {
  TempDir dir;
  const auto path = dir.file("a.aac");
  auto out = OutputFile::create(path);
  ASSERT_TRUE(out);
  AacAdtsWriter w(std::move(*out), {kF32P48, std::nullopt});
  ASSERT_TRUE(w.write_frame(sine_frame(kF32P48, 3000, 440.0, 0.5, 0, 0)));
  EXPECT_EQ(w.buffered_samples(), 3000u - 2 * 1024);
  ASSERT_TRUE(w.finalize());
  auto again = w.finalize();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "codec error: invalid state: already flushed");

  const Bytes file = testutil::read_file(path);
  const auto frames = adts_walk(file);
  // Three frames of input plus the encoder's 1024-sample priming delay.
  ASSERT_EQ(frames.size(), 4u);
  for (auto [pos, len] : frames) {
    EXPECT_EQ(file[pos], 0xFF);
    EXPECT_EQ(file[pos + 1], 0xF1);
    EXPECT_EQ(file[pos + 2], 0x4C);  // LC, 48000 Hz, channel configuration 2 (high bit 0)
    EXPECT_EQ(file[pos + 3] >> 6, 2);
    EXPECT_EQ(file[pos + 5] & 0x1F, 0x1F);
    EXPECT_EQ(file[pos + 6], 0xFC);
    EXPECT_GT(len, 7u);
  }
  // Each frame is one packet of the same encoder fed the same three chunks,
  // behind its 7-byte header.
  auto enc = ffmpeg_backend::AacEncoder::create({kF32P48, std::nullopt});
  ASSERT_TRUE(enc);
  std::vector<Bytes> packets;
  auto drain = [&] {
    for (auto p = (*enc)->receive_packet(); p; p = (*enc)->receive_packet()) packets.push_back(std::move(p->data));
  };
  for (std::size_t start : {0, 1024, 2048}) {
    const std::size_t n = std::min<std::size_t>(1024, 3000 - start);
    auto chunk = sine_frame(kF32P48, n, 440.0, 0.5, start, static_cast<std::int64_t>(start));
    ASSERT_TRUE((*enc)->send_frame(&chunk));
    drain();
  }
  ASSERT_TRUE((*enc)->send_frame(nullptr));
  drain();
  ASSERT_EQ(packets.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto [pos, len] = frames[i];
    ASSERT_EQ(packets[i].size() + 7, len);
    EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), file.begin() + static_cast<std::ptrdiff_t>(pos + 7)));
  }
}

TEST(AacAdtsFile, OtherLayoutsAndTypesAreConvertedForTheEncoder) {
  // FFmpeg's AAC encoder takes planar float only. Interleaved float and
  // 16-bit input convert exactly to it, so the files are byte for byte the
  // ones planar float input makes.
  TempDir dir;
  auto write = [&](const std::string& name, const AudioFormat& f) {
    auto w = AudioFileWriter::create(dir.file(name), AacAdtsWriterConfig{f, std::nullopt});
    EXPECT_TRUE(w);
    write_in_chunks(*w, f, 5000, 1500);
    EXPECT_TRUE(w->finalize());
    return testutil::read_file(dir.file(name));
  };
  const AudioFormat i16p{48000, SampleFormat::I16(true), 2, 0x3};
  const AudioFormat f32p_from_i16{48000, SampleFormat::F32(true), 2, 0x3};
  const Bytes planar = write("p.aac", kF32P48);
  EXPECT_GT(planar.size(), 100u);
  EXPECT_EQ(write("i.aac", kF32I48), planar);
  // sine_frame rounds to 16 bits for I16; the float file of the same values:
  auto w = AudioFileWriter::create(dir.file("f.aac"), AacAdtsWriterConfig{f32p_from_i16, std::nullopt});
  ASSERT_TRUE(w);
  for (std::size_t done = 0; done < 5000; done += 1500) {
    auto src = sine_frame(i16p, std::min<std::size_t>(1500, 5000 - done), 440.0, 0.5, done);
    std::vector<Bytes> planes;
    for (std::size_t c = 0; c < 2; ++c) {
      Bytes p(src.nb_samples() * 4);
      for (std::size_t i = 0; i < src.nb_samples(); ++i) {
        std::int16_t v;
        std::memcpy(&v, src.plane(c)->data() + 2 * i, 2);
        const float x = static_cast<float>(v) / 32768.0f;
        std::memcpy(p.data() + 4 * i, &x, 4);
      }
      planes.push_back(std::move(p));
    }
    auto f = AudioFrame::from_planes(f32p_from_i16, src.nb_samples(), 1, 48000, std::nullopt, std::move(planes));
    ASSERT_TRUE(f);
    ASSERT_TRUE(w->write_frame(*f));
  }
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(write("s.aac", i16p), testutil::read_file(dir.file("f.aac")));
}

class AdtsEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = AudioFileWriter::create(path_, AacAdtsWriterConfig{kF32P48, std::nullopt});
    ASSERT_TRUE(w);
    write_in_chunks(*w, kF32P48, 48000, 1000);
    ASSERT_TRUE(w->finalize());
    file_ = testutil::read_file(path_);
    frames_ = adts_walk(file_);
    ASSERT_GT(frames_.size(), 10u);
  }
  TempDir dir_;
  std::string path_ = dir_.file("base.aac");
  Bytes file_;
  std::vector<std::pair<std::size_t, std::size_t>> frames_;
};

TEST_F(AdtsEdges, LeadingGarbageIsSkipped) {
  Bytes g = file_;
  g.insert(g.begin(), 333, 0x5A);
  const auto p = dir_.file("garbage.aac");
  write_bytes(p, g);
  EXPECT_EQ(decoded_samples(p, AudioFileFormat::AacAdts), decoded_samples(path_, AudioFileFormat::AacAdts));
}

TEST_F(AdtsEdges, TruncatedLastFrameEndsCleanlyAfterThePreviousOne) {
  const auto [last, len] = frames_.back();
  Bytes cut(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(last + len / 2));
  const auto p = dir_.file("cut.aac");
  write_bytes(p, cut);
  Bytes whole_but_last(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(last));
  const auto q = dir_.file("nolast.aac");
  write_bytes(q, whole_but_last);
  const std::size_t n = decoded_samples(p, AudioFileFormat::AacAdts);
  EXPECT_GT(n, 40000u);
  EXPECT_EQ(n, decoded_samples(q, AudioFileFormat::AacAdts));
}

// The hint sizes read()'s one buffer: a frame per whole ADTS frame, never
// fewer samples than the reader then gives, a cut-off last frame not counted.
TEST_F(AdtsEdges, LengthHintCountsEveryWholeFrame) {
  const auto [last, len] = frames_.back();
  Bytes cut(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(last + len / 2));
  const auto p = dir_.file("cut.aac");
  write_bytes(p, cut);
  for (const auto& [path, whole] : {std::pair{path_, frames_.size()}, std::pair{p, frames_.size() - 1}}) {
    auto r = AudioFileReader::open(path, AudioFileFormat::AacAdts, 1024);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length_hint(), std::optional<std::uint64_t>(whole * 1024)) << path;
    EXPECT_GE(*r->length_hint(), decoded_samples(path, AudioFileFormat::AacAdts)) << path;
  }
}

TEST_F(AdtsEdges, FramesCarryPtsInSamples) {
  auto r = AacAdtsReader::open(path_);
  ASSERT_TRUE(r);
  std::vector<AudioFrame> frames;
  ASSERT_TRUE(read_all(*r, &frames));
  ASSERT_GT(frames.size(), 2u);
  EXPECT_EQ(frames[1].time_base(), (TimeBase{1, 48000}));
  EXPECT_EQ(*frames[2].pts() - *frames[1].pts(), 1024);
}

// ---------------------------------------------------------------- FLAC -----

TEST(FlacFile, EncoderFramesAndShortLastFrame) {
  TempDir dir;
  const auto path = dir.file("a.flac");
  auto w = FlacWriter::create(path, {kI16I44, std::nullopt});
  ASSERT_TRUE(w);
  std::vector<AudioFrame> sent;
  for (std::size_t done = 0; done < 10000; done += 2500) {
    sent.push_back(sine_frame(kI16I44, 2500, 440.0, 0.5, done));
    ASSERT_TRUE(w->write_frame(sent.back()));
  }
  EXPECT_EQ(w->frame_size(), 4608u);
  ASSERT_TRUE(w->finalize());

  auto d = testutil::demux(path);
  ASSERT_EQ(d.packets.size(), 3u);
  const std::int64_t durations[] = {4608, 4608, 784}, pts[] = {0, 4608, 9216};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.packets[i].duration.value_or(-1), durations[i]);
    EXPECT_EQ(d.packets[i].pts.value_or(-1), pts[i]);
  }
  // Lossless: every sample comes back.
  auto r = FlacReader::open(path);
  ASSERT_TRUE(r);
  std::vector<AudioFrame> got;
  ASSERT_TRUE(read_all(*r, &got));
  Bytes want, have;
  for (auto& f : sent) want.insert(want.end(), f.plane(0)->begin(), f.plane(0)->end());
  for (auto& f : got) {
    ASSERT_EQ(f.format(), kI16I44);
    have.insert(have.end(), f.plane(0)->begin(), f.plane(0)->end());
  }
  EXPECT_EQ(have, want);
}

// Writes one frame to a FLAC file and reads every frame back.
std::vector<AudioFrame> flac_round_trip(const std::string& path, const AudioFrame& frame,
                                        std::optional<std::int32_t> level = std::nullopt) {
  std::vector<AudioFrame> got;
  auto w = FlacWriter::create(path, {frame.format(), level});
  EXPECT_TRUE(w);
  if (!w) return got;
  EXPECT_TRUE(w->write_frame(frame));
  EXPECT_TRUE(w->finalize());
  auto r = FlacReader::open(path);
  EXPECT_TRUE(r);
  if (r) EXPECT_TRUE(read_all(*r, &got));
  return got;
}

TEST(FlacFile, ThirtyTwoBitSamplesKeepTheStoredBits) {
  // FFmpeg's FLAC encoder stores 32-bit input with 24 significant bits.
  TempDir dir;
  const AudioFormat f{48000, SampleFormat::I32(false), 2, 0x3};
  auto frame = sine_frame(f, 5000);
  auto* s = reinterpret_cast<std::int32_t*>(frame.planes()[0].data());
  for (std::size_t i = 0; i < 10000; ++i) s[i] &= ~0xFF;
  Bytes have;
  for (auto& g : flac_round_trip(dir.file("a.flac"), frame, 8))
    have.insert(have.end(), g.plane(0)->begin(), g.plane(0)->end());
  EXPECT_EQ(have, Bytes(frame.plane(0)->begin(), frame.plane(0)->end()));
}

TEST(FlacFile, LifecycleWithoutAndAfterFrames) {
  TempDir dir;
  const auto path = dir.file("empty.flac");
  auto w = FlacWriter::create(path, {kI16I44, std::nullopt});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(sine_frame(kI16I44, 0)));
  EXPECT_FALSE(fs::exists(path));  // only empty frames: nothing was created yet
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(decoded_samples(path, AudioFileFormat::Flac), 0u);  // a stream of no samples
  auto after = w->write_frame(sine_frame(kI16I44, 10));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "codec error: invalid state: already finalized");
  EXPECT_TRUE(w->finalize());

  auto m = FlacWriter::create(dir.file("m.flac"), {kI16I44, std::nullopt});
  ASSERT_TRUE(m);
  const AudioFormat other{48000, SampleFormat::I16(false), 2, 0x3};
  auto s = m->write_frame(sine_frame(other, 10));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "format error: FLAC writer input AudioFormat mismatch");
  EXPECT_FALSE(fs::exists(dir.file("m.flac")));
  // The writer stays usable: a frame of the configured format initialises it.
  ASSERT_TRUE(m->write_frame(sine_frame(kI16I44, 10)));
  ASSERT_TRUE(m->finalize());
  EXPECT_TRUE(m->finalize());  // no effect
  EXPECT_EQ(decoded_samples(dir.file("m.flac"), AudioFileFormat::Flac), 10u);
}

TEST(FlacFile, FloatInputIsStoredWith24Bits) {
  // FLAC holds integers: float samples become 32-bit ones (x * 2^31,
  // rounded, saturated), of which FFmpeg's encoder keeps the top 24 bits.
  TempDir dir;
  const AudioFormat f64p{44100, SampleFormat::F64(true), 2, 0x3};
  auto frame = sine_frame(f64p, 3000, 440.0, 0.9);
  std::size_t k = 0;
  for (auto& g : flac_round_trip(dir.file("f.flac"), frame)) {
    ASSERT_EQ(g.format().sample_format, SampleFormat::I32(false));
    const auto* s = reinterpret_cast<const std::int32_t*>(g.plane(0)->data());
    for (std::size_t i = 0; i < g.nb_samples(); ++i, ++k)
      for (std::size_t c = 0; c < 2; ++c) {
        const double x = testutil::sample_at(frame, c, k);
        const auto stored = std::min<std::int64_t>(static_cast<std::int64_t>(std::round(x * 2147483648.0)), 2147483647);
        ASSERT_EQ(s[2 * i + c], (stored >> 8) * 256) << k;
      }
  }
  EXPECT_EQ(k, 3000u);
}

// ---------------------------------------------------------------- Opus -----

TEST(OpusOggFile, PartialLastFrameKeepsTheExactLength) {
  // 1000 samples: one 960-sample frame, then a 40-sample one that the
  // encoder pads; the stream records the padding, so decoders return 1000.
  TempDir dir;
  const auto path = dir.file("a.opus");
  auto w = OpusOggWriter::create(path, {kF32I48, std::nullopt});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(sine_frame(kF32I48, 1000, 440.0, 0.5)));
  EXPECT_EQ(w->frame_size(), 960u);
  ASSERT_TRUE(w->finalize());
  EXPECT_EQ(decoded_samples(path, AudioFileFormat::OpusOgg), 1000u);
  auto pcm = testutil::ffmpeg_decode_f32(path, 2);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size() / 2, 1000u);
  double e = 0;
  for (std::size_t i = 200; i < 900; ++i) e += (*pcm)[2 * i] * (*pcm)[2 * i];
  EXPECT_GT(e / 700, 0.05);  // the tone
}

TEST(OpusOggFile, RefusesNon48kAndPlanarWhenCreated) {
  TempDir dir;
  struct Case {
    AudioFormat f;
    const char* message;
  };
  const Case cases[] = {
      {{44100, SampleFormat::F32(false), 2, 0x3}, "format error: Ogg Opus writer expects 48kHz input (resample before writing)"},
      {kF32P48, "format error: Ogg Opus writer expects packed/interleaved samples"},
      {{48000, SampleFormat::F64(false), 2, 0x3}, "format error: Opus Ogg writer supports only packed (interleaved) U8/I16/I32/F32"},
  };
  for (const auto& c : cases) {
    const auto path = dir.file("x.opus");
    auto w = OpusOggWriter::create(path, {c.f, std::nullopt});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), c.message);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(OpusOggFile, SecondFinalizeAndLateFrames) {
  TempDir dir;
  auto w = OpusOggWriter::create(dir.file("a.ogg"), {kF32I48, 64000});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_frame(sine_frame(kF32I48, 4800)));
  ASSERT_TRUE(w->finalize());
  EXPECT_TRUE(w->finalize());
  auto s = w->write_frame(sine_frame(kF32I48, 10));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "codec error: invalid state: already finalized");
  EXPECT_GE(decoded_samples(dir.file("a.ogg"), AudioFileFormat::OpusOgg), 4800u);
}

// ------------------------------------------------------ every writer -------

// One writer of each compressed format, with the PCM format it takes.
struct WriterCase {
  AudioFileFormat format;
  const char* name;
  AudioFileWriterConfig cfg;
  AudioFormat f;
};
const WriterCase kCompressedWriters[] = {
    {AudioFileFormat::Mp3, "t.mp3", Mp3WriterConfig{kF32P48, 128000}, kF32P48},
    {AudioFileFormat::AacAdts, "t.aac", AacAdtsWriterConfig{kF32P48, std::nullopt}, kF32P48},
    {AudioFileFormat::Flac, "t.flac", FlacWriterConfig{kI16I44, std::nullopt}, kI16I44},
    {AudioFileFormat::OpusOgg, "t.opus", OpusOggWriterConfig{kF32I48, std::nullopt}, kF32I48},
};

TEST(Writers, FinalizedWithoutSamplesLeaveFilesThatReadAsEmpty) {
  // WAV, FLAC and Ogg Opus files can say "no samples" (a header, STREAMINFO,
  // the header pages); raw MP3 and ADTS streams of no frame are empty files,
  // which their readers take as empty streams.
  TempDir dir;
  std::vector<WriterCase> cases(std::begin(kCompressedWriters), std::end(kCompressedWriters));
  cases.push_back({AudioFileFormat::Wav, "t.wav", WavWriterConfig{kF32P48, WavSampleFormat::F32}, kF32P48});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(c.name);
    auto w = AudioFileWriter::create(path, c.cfg);
    ASSERT_TRUE(w);
    auto s = w->finalize();
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(fs::exists(path));
    const bool raw_stream = c.format == AudioFileFormat::Mp3 || c.format == AudioFileFormat::AacAdts;
    EXPECT_EQ(fs::file_size(path) == 0, raw_stream);
    EXPECT_EQ(decoded_samples(path, c.format), 0u);
  }
}

TEST(Writers, SampleRatesTheFormatCannotStoreAreRefusedWhenCreated) {
  TempDir dir;
  const auto at = [](std::uint32_t rate, SampleFormat s) { return AudioFormat{rate, s, 2, 0x3}; };
  const std::uint32_t huge = 2147483648u;
  struct Case {
    const char* name;
    AudioFileWriterConfig cfg;
    const char* message;
  };
  const Case cases[] = {
      {"x.flac", FlacWriterConfig{at(huge, SampleFormat::I16(false)), std::nullopt},
       "format error: FLAC stores sample rates up to 1048575 Hz, not 2147483648 Hz"},
      {"x.mp3", Mp3WriterConfig{at(huge, SampleFormat::F32(true)), 128000},
       "format error: MP3 stores only the sample rates 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and "
       "48000 Hz, not 2147483648 Hz"},
      {"y.mp3", Mp3WriterConfig{at(96000, SampleFormat::F32(true)), 128000},
       "format error: MP3 stores only the sample rates 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and "
       "48000 Hz, not 96000 Hz"},
      {"x.aac", AacAdtsWriterConfig{at(huge, SampleFormat::F32(true)), std::nullopt},
       "format error: ADTS stores only the sample rates 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, "
       "16000, 12000, 11025, 8000 and 7350 Hz, not 2147483648 Hz"},
      {"x.opus", OpusOggWriterConfig{at(huge, SampleFormat::F32(false)), std::nullopt},
       "format error: Ogg Opus writer expects 48kHz input (resample before writing)"},
      {"x.wav", WavWriterConfig{at(huge, SampleFormat::F32(true)), WavSampleFormat::F32},
       "format error: sample rate 2147483648 Hz is above 536870911 Hz, the most a WAV header holds for 2 channels "
       "of 32-bit samples (its byte rate field has 32 bits)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = AudioFileWriter::create(dir.file(c.name), c.cfg);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), c.message);
    EXPECT_FALSE(fs::exists(dir.file(c.name)));
  }
  // The largest FLAC rate is taken when created.
  EXPECT_TRUE(FlacWriter::create(dir.file("max.flac"), {at(1048575, SampleFormat::I16(false)), std::nullopt}));
}

// One second of 16-bit stereo at 44.1 kHz, in frames of 4608 samples.
void write_flac_second(const std::string& path) {
  auto w = FlacWriter::create(path, {kI16I44, std::nullopt});
  ASSERT_TRUE(w);
  write_in_chunks(*w, kI16I44, 44100, 4410);
  ASSERT_TRUE(w->finalize());
}

TEST(FlacFile, CutShortEndsWithTruncatedAfterEveryWholeFrame) {
  TempDir dir;
  const auto path = dir.file("t.flac");
  write_flac_second(path);
  std::vector<AudioFrame> whole;
  {
    auto r = FlacReader::open(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(read_all(*r, &whole), 44100u);
  }
  const Bytes b = testutil::read_file(path);
  // Cut inside the third frame, and exactly after the last whole one.
  for (std::size_t cut : {b.size() / 2, b.size() - 1}) {
    SCOPED_TRACE(cut);
    write_bytes(dir.file("cut.flac"), Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto r = FlacReader::open(dir.file("cut.flac"));
    ASSERT_TRUE(r);
    std::vector<AudioFrame> got;
    auto n = read_all(*r, &got);
    ASSERT_FALSE(n);
    std::size_t samples = 0;
    for (const auto& f : got) samples += f.nb_samples();
    EXPECT_EQ(n.error().to_string(),
              "format error: truncated FLAC file: the stream ends after " + std::to_string(samples) + " of 44100 samples");
    // The frames before the cut came, unchanged (all of them when only the
    // last is cut).
    ASSERT_GT(got.size(), 0u);
    if (cut == b.size() - 1) EXPECT_EQ(got.size(), whole.size() - 1);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::memcmp(got[i].plane(0)->data(), whole[i].plane(0)->data(), got[i].plane(0)->size()), 0) << i;
    auto after = r->next_frame();
    EXPECT_TRUE(after && !*after);  // then the end
  }
}

// Every sample from the reader's position on, as bytes.
Bytes rest_of(AudioReader& r) {
  Bytes out;
  std::vector<AudioFrame> frames;
  EXPECT_TRUE(read_all(r, &frames));
  for (const auto& f : frames) out.insert(out.end(), f.plane(0)->begin(), f.plane(0)->end());
  return out;
}

// The FLAC reader's two decoders on the same files: the same frames (format,
// length, timestamp, samples), and the same samples after every seek.
TEST(FlacFile, LibflacAndFfmpegDecodersAgree) {
  if (!FlacReader::libflac_built()) GTEST_SKIP() << "built without libFLAC";
  TempDir dir;
  const AudioFormat formats[] = {kI16I44, {48000, SampleFormat::I32(false), 1, 0x4},
                                 {8000, SampleFormat::I16(false), 6, 0x60F}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.channels);
    const auto path = dir.file("x.flac");
    {
      auto w = FlacWriter::create(path, {f, std::nullopt});
      ASSERT_TRUE(w);
      write_in_chunks(*w, f, 20000, 3000);
      ASSERT_TRUE(w->finalize());
    }
    auto lib = FlacReader::open_with(FlacReader::Decoding::Libflac, path);
    auto ff = FlacReader::open_with(FlacReader::Decoding::Ffmpeg, path);
    ASSERT_TRUE(lib && ff);
    std::vector<AudioFrame> a, b;
    ASSERT_EQ(read_all(*lib, &a).value_or(0), 20000u);
    ASSERT_EQ(read_all(*ff, &b).value_or(0), 20000u);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].format(), b[i].format()) << audio_format_diff(a[i].format(), b[i].format());
      EXPECT_EQ(a[i].pts(), b[i].pts());
      EXPECT_EQ(a[i].time_base(), b[i].time_base());
      EXPECT_TRUE(std::ranges::equal(*a[i].plane(0), *b[i].plane(0))) << i;
    }
    // Inside frames, at their edges, backwards, at and past the end.
    for (std::uint64_t target : {9000u, 0u, 4608u, 4607u, 1u, 19999u, 20000u, 25000u}) {
      SCOPED_TRACE(target);
      auto at_lib = lib->seek(target);
      auto at_ff = ff->seek(target);
      ASSERT_TRUE(at_lib && at_ff);
      EXPECT_EQ(*at_lib, std::min<std::uint64_t>(target, 20000));
      EXPECT_EQ(*at_lib, *at_ff);
      const Bytes rest = rest_of(*lib);
      EXPECT_EQ(rest.size(), (20000 - *at_lib) * f.channels * f.bytes_per_sample());
      EXPECT_TRUE(rest == rest_of(*ff));
    }
  }
}

TEST(FlacFile, DamagedFrameIsNamedAndTheFramesAfterItRead) {
  if (!FlacReader::libflac_built()) GTEST_SKIP() << "built without libFLAC";
  TempDir dir;
  const auto path = dir.file("d.flac");
  write_flac_second(path);
  Bytes b = testutil::read_file(path);
  b[b.size() / 2] ^= 0x55;  // inside a middle frame
  write_bytes(path, b);
  auto r = FlacReader::open_with(FlacReader::Decoding::Libflac, path);
  ASSERT_TRUE(r);
  std::vector<std::string> errors;
  std::size_t samples = 0;
  for (int guard = 0; guard < 100; ++guard) {
    auto f = r->next_frame();
    if (!f) {
      errors.push_back(f.error().to_string());
      continue;
    }
    if (!*f) break;
    samples += (*f)->nb_samples();
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("format error: damaged FLAC file: ")) << errors[0];
  EXPECT_EQ(samples, 44100u - 4608u);  // one frame lost, then on to the end (not taken for a cut)
}

// ---------------------------------------------------------- robustness -----

// Every reader on damaged input: open fails with an error, or reading gives
// frames and errors and finally ends; never a crash or an endless stream.
TEST(DamagedInput, EveryReaderFailsCleanly) {
  TempDir dir;
  struct Source {
    AudioFileFormat format;
    std::string path;
  };
  std::vector<Source> good;
  {
    const std::string wav = dir.file("g.wav"), mp3 = dir.file("g.mp3"), aac = dir.file("g.aac"),
                      flac = dir.file("g.flac"), opus = dir.file("g.opus");
    auto ww = AudioFileWriter::create(wav, WavWriterConfig{kF32P48, WavSampleFormat::Pcm16});
    auto wm = AudioFileWriter::create(mp3, Mp3WriterConfig{kF32P48, 128000});
    auto wa = AudioFileWriter::create(aac, AacAdtsWriterConfig{kF32P48, std::nullopt});
    auto wf = AudioFileWriter::create(flac, FlacWriterConfig{kI16I44, std::nullopt});
    auto wo = AudioFileWriter::create(opus, OpusOggWriterConfig{kF32I48, std::nullopt});
    ASSERT_TRUE(ww && wm && wa && wf && wo);
    write_in_chunks(*ww, kF32P48, 24000, 4000);
    write_in_chunks(*wm, kF32P48, 24000, 4000);
    write_in_chunks(*wa, kF32P48, 24000, 4000);
    write_in_chunks(*wf, kI16I44, 24000, 4000);
    write_in_chunks(*wo, kF32I48, 24000, 4000);
    for (auto* w : {&*ww, &*wm, &*wa, &*wf, &*wo}) ASSERT_TRUE(w->finalize());
    good = {{AudioFileFormat::Wav, wav},
            {AudioFileFormat::Mp3, mp3},
            {AudioFileFormat::AacAdts, aac},
            {AudioFileFormat::Flac, flac},
            {AudioFileFormat::OpusOgg, opus}};
  }
  std::mt19937 rng(1234);
  Bytes random(20000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  write_bytes(dir.file("random.bin"), random);
  write_bytes(dir.file("empty.bin"), {});

  std::vector<std::string> inputs = {dir.file("random.bin"), dir.file("empty.bin"), dir.file("missing.bin")};
  for (const auto& g : good) {
    const Bytes b = testutil::read_file(g.path);
    const std::string stem = dir.file(std::string("d_") + audio_file_format_name(g.format));
    for (std::size_t cut : {std::size_t(10), std::size_t(100), b.size() / 2, b.size() - 1}) {
      write_bytes(stem + "_cut" + std::to_string(cut), Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)));
      inputs.push_back(stem + "_cut" + std::to_string(cut));
    }
    Bytes garbage(random.begin(), random.begin() + 777);
    garbage.insert(garbage.end(), b.begin(), b.end());
    write_bytes(stem + "_garbage", garbage);
    inputs.push_back(stem + "_garbage");
    Bytes flipped = b;
    for (std::size_t i = 64; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
    write_bytes(stem + "_flipped", flipped);
    inputs.push_back(stem + "_flipped");
    inputs.push_back(g.path);  // every well-formed file, opened as every other format
  }
  for (const auto& g : good) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(audio_file_format_name(g.format)) + " <- " + in);
      auto r = AudioFileReader::open(in, g.format, 1024);
      if (!r) {
        const std::string t = r.error().to_string();
        EXPECT_TRUE(t.starts_with("io error: ") || t.starts_with("format error: ") || t.starts_with("codec error: "))
            << t;
        continue;
      }
      bool ended = false;
      for (int i = 0; i < 100000 && !ended; ++i) {
        auto f = r->next_frame();
        if (f && !*f) ended = true;
        if (!f && f.error().kind == AudioIOError::Kind::Io) break;  // torn WAV data: nothing more to read
      }
      if (ended) {
        auto f = r->next_frame();
        EXPECT_TRUE(f && !*f) << "end of stream is sticky";
      }
    }
  }
}

TEST(DamagedInput, TruncatedFilesKeepTheirDecodablePrefix) {
  TempDir dir;
  for (const auto& c : kCompressedWriters) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(c.name);
    auto w = AudioFileWriter::create(path, c.cfg);
    ASSERT_TRUE(w);
    write_in_chunks(*w, c.f, 96000, 4800);
    ASSERT_TRUE(w->finalize());
    Bytes b = testutil::read_file(path);
    b.resize(b.size() / 2);
    const auto half = dir.file(std::string("half_") + c.name);
    write_bytes(half, b);
    auto r = AudioFileReader::open(half, c.format, 1024);
    ASSERT_TRUE(r) << r.error().to_string();
    std::size_t n = 0;
    for (int i = 0; i < 100000; ++i) {
      auto f = r->next_frame();
      if (f && !*f) break;
      if (f) n += (**f).nb_samples();
    }
    EXPECT_GT(n, 96000u * 4 / 10);
  }
}

}  // namespace
}  // namespace kestrune
