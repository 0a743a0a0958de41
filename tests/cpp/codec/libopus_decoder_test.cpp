// The single-stream Opus decoder against FFmpeg's libopus decoder, whose
// samples, timestamps and pre-skip it must reproduce exactly, and the
// choice between the two by the stream's OpusHead.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/codec_test_util.hpp"
#include "codec/decoder/libopus_decoder.hpp"
#include "codec/ffmpeg_codecs.hpp"

namespace kestrune {
namespace {

using namespace kestrune::testutil;

// Checks, frame by frame, format, sample count, pts, time base and the raw plane bytes, so a
// decoder matches only if its output is identical. An ASSERT failure here returns only from this
// helper, so callers keep running after a mismatch is reported.
void expect_same_frames(const Decoded& got, const Decoded& want) {
  ASSERT_FALSE(want.error) << want.error->to_string();
  ASSERT_FALSE(got.error) << got.error->to_string();
  ASSERT_EQ(got.frames.size(), want.frames.size());
  for (std::size_t i = 0; i < got.frames.size(); ++i) {
    const AudioFrame& g = got.frames[i];
    const AudioFrame& w = want.frames[i];
    ASSERT_EQ(g.format(), w.format()) << "frame " << i;
    ASSERT_EQ(g.nb_samples(), w.nb_samples()) << "frame " << i;
    ASSERT_EQ(g.pts(), w.pts()) << "frame " << i;
    ASSERT_EQ(g.time_base(), w.time_base()) << "frame " << i;
    ASSERT_TRUE(g.planes() == w.planes()) << "samples differ in frame " << i;
  }
}

// Builds the FFmpeg-backed reference decoder from a copy of the head. A failure is recorded
// without aborting and yields nullptr, which each caller then asserts against.
std::unique_ptr<AudioDecoder> ffmpeg_opus(ByteSpan head) {
  auto d = ffmpeg_backend::OpusDecoder::create(Bytes(head.begin(), head.end()));
  EXPECT_TRUE(d) << d.error().to_string();
  return d ? std::move(*d) : nullptr;
}

TEST(LibopusDecoder, SameFramesAsFfmpegsLibopusDecoder) {
  TempDir tmp;
  const std::string noise = "-f lavfi -i anoisesrc=d=2:a=0.2:r=48000 -f lavfi -i sine=f=330:d=2:r=48000 "
                            "-filter_complex amix=inputs=2";
  struct Case {
    const char* name;
    std::string make;     // shell command writing the file (%s: its path)
    std::int16_t gain_q8;  // written into the OpusHead before decoding
  } cases[] = {
      {"celt.opus", "ffmpeg -nostdin -y -v error " + noise + " -ac 2 -c:a libopus -b:a 96k %s", 0},
      {"silk.opus", "ffmpeg -nostdin -y -v error " + noise + " -ac 1 -c:a libopus -application voip -b:a 12k %s", 0},
      {"hybrid.opus", "ffmpeg -nostdin -y -v error " + noise + " -ac 2 -c:a libopus -application voip -b:a 28k %s", 0},
      {"family1.opus", "ffmpeg -nostdin -y -v error " + noise + " -ac 2 -c:a libopus -mapping_family 1 %s", 0},
      {"gain.opus", "ffmpeg -nostdin -y -v error " + noise + " -ac 2 -c:a libopus -b:a 64k %s", -6 * 256},
      {"opusenc.opus", "ffmpeg -nostdin -y -v error " + noise + " -ac 2 -f wav %s.wav && opusenc --quiet --bitrate 24 "
                       "%s.wav %s", 0},
  };
  // Each case is encoded by an external command, then demuxed, optionally edited and decoded by
  // both decoders.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file(c.name);
    std::string cmd = c.make;
    // Replaces every "%s" with the path. The opusenc case has three, giving path.wav, path.wav and
    // path.
    for (std::size_t at; (at = cmd.find("%s")) != std::string::npos;) cmd.replace(at, 2, path);
    ASSERT_EQ(run(cmd), 0) << cmd;
    Demuxed dm = demux(path);
    // More than 50 packets leaves the slice from packet 40 onward with something to decode.
    ASSERT_GT(dm.packets.size(), 50u);
    // At least 19 bytes, so that the pre-skip (bytes 10–11) and gain (bytes 16–17) read below
    // exist.
    ASSERT_GE(dm.extradata.size(), 19u);
    if (c.gain_q8 != 0) {
      // Stores the gain little-endian. With -6 * 256 = -1536, byte 16 gets 0x00 and byte 17 gets
      // 0xfa.
      dm.extradata[16] = static_cast<std::uint8_t>(c.gain_q8 & 0xff);
      dm.extradata[17] = static_cast<std::uint8_t>((c.gain_q8 >> 8) & 0xff);
    }
    const auto head = single_opus_stream(dm.extradata);
    ASSERT_TRUE(head);
    // The pre-skip is read as a little-endian 16-bit value from bytes 10 and 11 of the head.
    EXPECT_EQ(head->pre_skip, dm.extradata[10] | (dm.extradata[11] << 8));
    EXPECT_EQ(head->gain_q8, c.gain_q8);

    auto ours = open_opus_stream_decoder(dm.extradata);
    ASSERT_TRUE(ours) << ours.error().to_string();
    // The name shows which backend open_opus_stream_decoder chose; these heads must pick the
    // libopus one.
    EXPECT_STREQ((*ours)->name(), "opus(libopus)");
    auto theirs = ffmpeg_opus(dm.extradata);
    ASSERT_TRUE(theirs);
    const Decoded want = decode_all(*theirs, dm.packets);
    expect_same_frames(decode_all(**ours, dm.packets), want);
    // Compared only after decoding, when both decoders have settled on an output format.
    EXPECT_EQ((*ours)->output_format(), theirs->output_format());

    // After a reset, a decode from the middle (as a seek does) matches a
    // fresh FFmpeg decoder's from there, the pre-skip dropped again.
    const std::vector<CodecPacket> rest(dm.packets.begin() + 40, dm.packets.end());
    ASSERT_TRUE((*ours)->reset());
    // After a reset no format is known until a frame comes out again.
    EXPECT_EQ((*ours)->output_format(), std::nullopt);
    auto fresh = ffmpeg_opus(dm.extradata);
    ASSERT_TRUE(fresh);
    expect_same_frames(decode_all(**ours, rest), decode_all(*fresh, rest));
  }
}

// An OpusHead of `channels` with mapping family 1 and the given table.
Bytes family1_head(std::uint8_t channels, std::uint8_t streams, std::uint8_t coupled, std::vector<std::uint8_t> map) {
  // Bytes 10 and 11 (0x38, 0x01) give a pre-skip of 0x0138 = 312, which the mono case checks
  // below. Byte 18 is the mapping family, followed by the stream count and the coupled count.
  Bytes h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, 0x38, 0x01, 0x80, 0xbb, 0, 0, 0, 0, 1,
             streams, coupled};
  for (const std::uint8_t m : map) h.push_back(m);
  return h;
}

Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(LibopusDecoder, HeadsOfMoreThanOneStreamOrAnotherOrderStayWithFfmpeg) {
  // Cutting to 19 bytes drops the stream count, the coupled count and the table, leaving a head of
  // one channel.
  Bytes mono = cut(family1_head(1, 1, 0, {0}), 19);
  mono[18] = 0;  // family 0: no table
  struct Case {
    const char* what;
    Bytes head;
    bool single;
  } cases[] = {
      {"no head: FFmpeg's defaults, stereo", {}, true},
      {"family 0, mono", mono, true},
      {"family 1, one coupled stream in order", family1_head(2, 1, 1, {0, 1}), true},
      {"family 1, channels swapped", family1_head(2, 1, 1, {1, 0}), false},
      {"family 1, one mono stream in both channels", family1_head(2, 1, 0, {0, 0}), false},
      {"family 1, a silent channel", family1_head(2, 1, 0, {0, 255}), false},
      {"family 1, two streams", family1_head(2, 2, 0, {0, 1}), false},
      {"family 1, 5.1", family1_head(6, 4, 2, {0, 4, 1, 2, 3, 5}), false},
      {"family 1 without its table", cut(family1_head(2, 1, 1, {0, 1}), 19), false},
      {"cut short", cut(mono, 12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a head whose single stream feeds the channels in order counts as one stream. Every
    // other head still opens, but through FFmpeg.
    EXPECT_EQ(single_opus_stream(c.head).has_value(), c.single);
    auto dec = open_opus_stream_decoder(c.head);
    // For the non-single heads the open result is not checked, except for the swapped head below.
    if (!c.single) continue;  // what FFmpeg's decoder makes of the rest is its own
    ASSERT_TRUE(dec) << dec.error().to_string();
    EXPECT_STREQ((*dec)->name(), "opus(libopus)");
  }
  // A valid head that single_opus_stream refuses still opens, falling back to the FFmpeg decoder.
  auto swapped = open_opus_stream_decoder(family1_head(2, 1, 1, {1, 0}));
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_STREQ((*swapped)->name(), "opus(ffmpeg)");
  const auto m = single_opus_stream(mono);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channels, 1);
  EXPECT_EQ(m->pre_skip, 312);
}

TEST(LibopusDecoder, StateMachineAndBrokenPackets) {
  TempDir tmp;
  const std::string path = tmp.file("a.opus");
  ASSERT_EQ(run("ffmpeg -nostdin -y -v error -f lavfi -i sine=d=0.5:r=48000 -c:a libopus " + path), 0);
  Demuxed dm = demux(path);
  ASSERT_GT(dm.packets.size(), 10u);
  auto made = open_opus_stream_decoder(dm.extradata);
  ASSERT_TRUE(made);
  AudioDecoder& dec = **made;
  // A receive before any packet has been sent reports Again rather than EOF or an error.
  EXPECT_EQ(dec.receive_frame().error(), CodecError::again());

  // An empty payload is no packet at all (libopus would conceal a loss).
  CodecPacket empty;
  empty.time_base = dm.packets[0].time_base;
  ASSERT_TRUE(dec.send_packet(empty));
  EXPECT_EQ(dec.receive_frame().error(), CodecError::again());

  // A second packet before the first one's frame is taken: Again.
  for (std::size_t i = 0; !dec.output_format(); ++i) {
    ASSERT_TRUE(dec.send_packet(dm.packets[i]));
    auto f = dec.receive_frame();
    if (!f) EXPECT_EQ(f.error(), CodecError::again());  // all pre-skip
  }
  ASSERT_TRUE(dec.send_packet(dm.packets[5]));
  // Only one decoded packet is held, so this send is refused until a receive takes the frame.
  EXPECT_EQ(dec.send_packet(dm.packets[6]).error(), CodecError::again());
  ASSERT_TRUE(dec.receive_frame());

  // A broken packet fails with libopus' reason; the next one decodes.
  CodecPacket bad = dm.packets[7];
  bad.data.assign({0x0b, 0xff, 0xff});  // a code-3 packet claiming 63 frames of nothing
  auto s = dec.send_packet(bad);
  ASSERT_FALSE(s);
  // The decode error surfaces from send_packet, and the decoder stays usable afterwards.
  EXPECT_EQ(s.error().kind, Error::Kind::Other);
  EXPECT_TRUE(s.error().message.starts_with("opus(libopus) could not decode the packet: ")) << s.error().message;
  ASSERT_TRUE(dec.send_packet(dm.packets[8]));
  // With the pre-skip used up, a whole packet comes out in full as 960 samples.
  EXPECT_EQ(dec.receive_frame()->nb_samples(), 960u);

  // A nullopt packet flushes the decoder. Once drained, receive reports EOF.
  ASSERT_TRUE(dec.send_packet(std::nullopt));
  EXPECT_EQ(dec.receive_frame().error(), CodecError::eof());
  // After a flush, sends are refused until reset() returns the decoder to its initial state.
  EXPECT_EQ(dec.send_packet(dm.packets[9]).error(), CodecError::invalid_state("already flushed"));
  ASSERT_TRUE(dec.reset());
  ASSERT_TRUE(dec.send_packet(dm.packets[9]));
}

}  // namespace
}  // namespace kestrune
