// FFmpeg-backed decoders and encoders: round trips, interoperability with
// the ffmpeg tool, the shared state machine, and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "codec/codec_test_util.hpp"
#include "codec/ffmpeg_codecs.hpp"
#include "io/file/aac_file.hpp"

namespace kestrune::ffmpeg_backend {
namespace {

using K = CodecError::Kind;
using namespace kestrune::testutil;

// Sends the frame, collecting every packet until Again.
void encode_into(AudioEncoder& enc, const AudioFrameView* frame, std::vector<CodecPacket>& out) {
  // ASSERTs inside this void helper only return from it. Callers check HasFatalFailure afterwards
  // to stop the test.
  auto st = enc.send_frame(frame);
  ASSERT_TRUE(st) << st.error().to_string();
  for (;;) {
    auto p = enc.receive_packet();
    if (!p) {
      // Again is the normal end after a frame. Eof is accepted only after a nullptr frame, that
      // is, while draining.
      ASSERT_TRUE(p.error().is_again() || (p.error().is_eof() && !frame)) << p.error().to_string();
      return;
    }
    out.push_back(std::move(*p));
  }
}

// Cuts `n` samples of a sine into frames of `chunk`, encodes and drains.
std::vector<CodecPacket> encode_sine(AudioEncoder& enc, const AudioFormat& f, std::size_t n, std::size_t chunk) {
  std::vector<CodecPacket> out;
  // For example, n = 10000 with chunk = 4096 sends frames of 4096, 4096 and 1808 samples, then the
  // end of input.
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t len = std::min(chunk, n - at);
    // The start offset and the pts both equal the absolute sample offset, so the chunks form one
    // continuous sine timed in 1/sample-rate units.
    AudioFrame fr = sine_frame(f, len, 440.0, 0.5, at, static_cast<std::int64_t>(at));
    encode_into(enc, &fr, out);
    // Stops at the first fatal failure instead of sending further frames into an encoder in an
    // unknown state.
    if (testing::Test::HasFatalFailure()) return out;
  }
  // A nullptr frame drains the encoder and collects the packets it was still holding.
  encode_into(enc, nullptr, out);
  return out;
}

// One planar/packed sample run of channel c across decoded frames.
std::vector<double> channel(const Decoded& d, std::size_t c) {
  // Concatenates channel c across all frames, so sample indexes run over the whole decoded stream.
  std::vector<double> out;
  for (const auto& f : d.frames)
    for (std::size_t i = 0; i < f.nb_samples(); ++i) out.push_back(sample_at(f, c, i));
  return out;
}

// ---------------------------------------------------------------- FLAC

TEST(FlacCodec, SixteenBitRoundTripIsExact) {
  const AudioFormat f{44100, SampleFormat::I16(false), 2, 0x3};
  auto enc = FlacEncoder::create({f, 5});
  ASSERT_TRUE(enc) << enc.error().to_string();
  EXPECT_EQ((*enc)->name(), std::string("flac(ffmpeg)"));
  EXPECT_EQ((*enc)->preferred_frame_samples(), std::nullopt);
  // 10000 is not a multiple of 4096, so the encoder also sees a short last frame.
  auto packets = encode_sine(**enc, f, 10000, 4096);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(packets.empty());
  for (const auto& p : packets) {
    EXPECT_EQ(p.time_base, (TimeBase{1, 44100}));
    EXPECT_EQ(p.flags, 0u);
  }

  // The decoder gets the encoder's own configuration bytes, copied into a Bytes value.
  auto dec = FlacDecoder::create(Bytes((*enc)->extradata().begin(), (*enc)->extradata().end()));
  ASSERT_TRUE(dec);
  Decoded d = decode_all(**dec, packets);
  ASSERT_FALSE(d.error) << d.error->to_string();
  ASSERT_EQ(d.samples, 10000u);
  EXPECT_EQ((*dec)->output_format(), f);
  // The reference is built with the same start and phase. Equal 16-bit values give equal doubles
  // through sample_at, so exact comparison is meaningful.
  AudioFrame ref = sine_frame(f, 10000);
  for (std::size_t c = 0; c < 2; ++c) {
    auto got = channel(d, c);
    for (std::size_t i = 0; i < 10000; ++i) ASSERT_EQ(got[i], sample_at(ref, c, i)) << "c=" << c << " i=" << i;
  }

  // The same packets without STREAMINFO: FFmpeg reads the frame headers.
  auto bare = FlacDecoder::create();
  ASSERT_TRUE(bare);
  EXPECT_EQ(decode_all(**bare, packets).samples, 10000u);
}

TEST(FlacCodec, ThirtyTwoBitKeepsWhatTheEncoderStores) {
  // FFmpeg's FLAC encoder stores 32-bit input at 24 bits: the top 24 bits
  // come back exactly, the low byte is gone.
  const AudioFormat f{48000, SampleFormat::I32(false), 1, 0x4};
  auto enc = FlacEncoder::create({f, std::nullopt});
  ASSERT_TRUE(enc) << enc.error().to_string();
  std::mt19937 rng(7);
  AudioFrame fr = *AudioFrame::new_alloc(f, 3000);
  std::vector<std::int32_t> in(3000);
  // Raw generator output covers the full signed 32-bit range, including the low byte the encoder
  // drops.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int32_t>(rng());
  std::memcpy(fr.planes()[0].data(), in.data(), in.size() * 4);
  std::vector<CodecPacket> packets;
  encode_into(**enc, &fr, packets);
  encode_into(**enc, nullptr, packets);
  ASSERT_FALSE(HasFatalFailure());
  auto dec = FlacDecoder::create();
  Decoded d = decode_all(**dec, packets);
  ASSERT_FALSE(d.error);
  ASSERT_EQ(d.samples, in.size());
  EXPECT_EQ((*dec)->output_format()->sample_format, SampleFormat::I32(false));
  std::size_t k = 0;
  for (const auto& out : d.frames)
    for (std::size_t i = 0; i < out.nb_samples(); ++i, ++k) {
      std::int32_t v;
      std::memcpy(&v, out.plane(0)->data() + 4 * i, 4);
      // The expected value clears the low 8 bits, so for example 0x12345678 must decode as
      // 0x12345600.
      ASSERT_EQ(v, static_cast<std::int32_t>(static_cast<std::uint32_t>(in[k]) & 0xFFFFFF00u)) << k;
    }
}

// ---------------------------------------------------------------- lossy

struct LossyCase {
  const char* name;
  AudioFormat format;
  std::size_t chunk;
  std::function<CodecResult<BoxedEncoder>()> make_encoder;
  std::function<CodecResult<BoxedDecoder>(ByteSpan extradata)> make_decoder;
  const char* container;   // for the ffmpeg tool
  const char* codec_name;  // FFmpeg codec name for the container stream
};

// Wraps a concrete codec pointer in the boxed interface type and passes an error through
// unchanged, so tables can hold different codecs.
template <class T>
CodecResult<BoxedEncoder> boxed_enc(CodecResult<std::unique_ptr<T>> r) {
  if (!r) return std::unexpected(r.error());
  return BoxedEncoder(std::move(*r));
}
template <class T>
CodecResult<BoxedDecoder> boxed_dec(CodecResult<std::unique_ptr<T>> r) {
  if (!r) return std::unexpected(r.error());
  return BoxedDecoder(std::move(*r));
}

// Each chunk matches the codec's frame size at that rate, as NamesAndFrameSizes checks: AAC 1024,
// MP3 1152 (576 at 22050 Hz) and Opus 960. Both Opus cases run at 48000 Hz because the Opus
// encoder refuses other rates.
std::vector<LossyCase> lossy_cases() {
  return {
      {"aac", {44100, SampleFormat::F32(true), 2, 0x3}, 1024,
       [] { return boxed_enc(AacEncoder::create({})); },
       [](ByteSpan x) { return boxed_dec(AacDecoder::create(Bytes(x.begin(), x.end()))); }, "adts", "aac"},
      {"mp3", {44100, SampleFormat::F32(true), 2, 0x3}, 1152,
       [] { return boxed_enc(Mp3Encoder::create({std::nullopt, 128000})); },
       [](ByteSpan) { return boxed_dec(Mp3Decoder::create()); }, "mp3", "mp3"},
      {"mp3 i16 mono", {22050, SampleFormat::I16(true), 1, 0x4}, 576,
       [] { return boxed_enc(Mp3Encoder::create({})); },
       [](ByteSpan) { return boxed_dec(Mp3Decoder::create()); }, "mp3", "mp3"},
      {"opus", {48000, SampleFormat::F32(false), 2, 0x3}, 960,
       [] { return boxed_enc(OpusEncoder::create({std::nullopt, 96000})); },
       [](ByteSpan x) { return boxed_dec(OpusDecoder::create(Bytes(x.begin(), x.end()))); }, "ogg", "opus"},
      {"opus i16 mono", {48000, SampleFormat::I16(false), 1, 0x4}, 960,
       [] { return boxed_enc(OpusEncoder::create({})); },
       [](ByteSpan x) { return boxed_dec(OpusDecoder::create(Bytes(x.begin(), x.end()))); }, "ogg", "opus"},
  };
}

// extradata() belongs to FfmpegEncoder, not to AudioEncoder. The cast requires every encoder
// passed in to come from this backend.
ByteSpan extradata_of(AudioEncoder& e) { return static_cast<FfmpegEncoder&>(e).extradata(); }

// Our packets decode with our decoders and with the ffmpeg tool, at the
// right rate and channel count and roughly the right length and loudness.
TEST(LossyCodecs, RoundTripAndFfmpegToolDecodesOurPackets) {
  TempDir tmp;
  for (const LossyCase& c : lossy_cases()) {
    SCOPED_TRACE(c.name);
    // Using the sample rate as the sample count makes the signal exactly one second long at any
    // rate.
    const std::size_t n = c.format.sample_rate;  // one second
    auto enc = c.make_encoder();
    ASSERT_TRUE(enc) << enc.error().to_string();
    auto packets = encode_sine(**enc, c.format, n, c.chunk);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(packets.empty());
    // Read after encoding, since an encoder created without a format opens only when its first
    // frame arrives. Before that its extradata is empty, as NamesAndFrameSizes shows.
    const ByteSpan extra = extradata_of(**enc);
    for (const auto& p : packets) EXPECT_EQ(p.flags, 0u);
    // Packets are timed in 1/sample-rate units, the unit of the pts values encode_sine gives.
    EXPECT_EQ(packets.front().time_base.den, static_cast<std::int32_t>(c.format.sample_rate));

    auto dec = c.make_decoder(extra);
    ASSERT_TRUE(dec) << dec.error().to_string();
    Decoded d = decode_all(**dec, packets);
    ASSERT_FALSE(d.error) << d.error->to_string();
    const auto out = (*dec)->output_format();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sample_rate, c.format.sample_rate);
    EXPECT_EQ(out->channels, c.format.channels);
    EXPECT_EQ(out->channel_layout_mask, c.format.channel_layout_mask);
    // Encoder delay and padding add at most a few frames.
    EXPECT_GE(d.samples, n);
    // This allows up to four chunks of delay and padding, for example 44100 + 4 * 1024 = 48196
    // samples for AAC.
    EXPECT_LE(d.samples, n + 4 * c.chunk);
    // A 0.5-peak sine has an RMS of about 0.354 (measured past the delay).
    Decoded tail;
    // Keeps the middle half of the frames, skipping the start with its encoder delay and the end
    // with its padding. The frames are cloned because d keeps its own.
    for (std::size_t i = d.frames.size() / 4; i < 3 * d.frames.size() / 4; ++i)
      tail.frames.push_back(d.frames[i].clone());
    for (std::size_t ch = 0; ch < c.format.channels; ++ch) {
      auto s = channel(tail, ch);
      double acc = 0;
      for (double x : s) acc += x * x;
      // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.3536. The tolerance of 0.06
      // absorbs lossy coding error.
      EXPECT_NEAR(std::sqrt(acc / s.size()), 0.354, 0.06) << "channel " << ch;
    }

    const std::string path = tmp.file(std::string("ours_") + std::to_string(&c - &lossy_cases()[0]) + "." + c.container);
    ASSERT_TRUE(mux(path, c.container, c.codec_name, static_cast<int>(c.format.sample_rate), c.format.channels,
                    extra, packets));
    // The tool writes interleaved f32, so the sample count per channel is the value count divided
    // by channels.
    auto pcm = ffmpeg_decode_f32(path, c.format.channels);
    ASSERT_TRUE(pcm) << "ffmpeg could not decode " << path;
    const std::size_t got = pcm->size() / c.format.channels;
    // The tool's output may be up to one chunk shorter than the encoded length, unlike our own
    // decode, which must reach n.
    EXPECT_GE(got, n - c.chunk);
    EXPECT_LE(got, n + 4 * c.chunk);
  }
}

// Files the ffmpeg tool made decode with our decoders (packets cut by
// libavformat; AAC keeps its ADTS headers, so no configuration is needed).
TEST(FfmpegDecoders, DecodeFilesMadeByTheFfmpegTool) {
  TempDir tmp;
  struct Case {
    const char* file;
    const char* args;
    int rate;
    int channels;
    // Only the FLAC case is exact and compared value by value with the tool's own decoding.
    bool exact;  // lossless: compare with ffmpeg's own decoding
  } cases[] = {
      {"a.aac", "-c:a aac -b:a 128k", 44100, 2, false},
      {"a.mp3", "-c:a libmp3lame -b:a 128k", 44100, 2, false},
      {"a.flac", "-c:a flac -sample_fmt s16", 44100, 2, true},
      {"a.opus", "-c:a libopus -b:a 96k", 48000, 2, false},
      {"m.mp3", "-c:a libmp3lame", 32000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = tmp.file(c.file);
    // The lavfi sine source makes one second of 440 Hz at the case's rate, downmixed or upmixed to
    // the case's channel count by -ac.
    ASSERT_EQ(run("ffmpeg -nostdin -y -v error -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                  ":duration=1 -ac " + std::to_string(c.channels) + " " + c.args + " " + path),
              0);
    Demuxed dm = demux(path);
    ASSERT_FALSE(dm.packets.empty());
    // Starts as an error so that a file extension matching no branch fails the ASSERT below.
    CodecResult<BoxedDecoder> dec = std::unexpected(CodecError::other("none"));
    const std::string ext = std::filesystem::path(c.file).extension().string();
    // AAC and MP3 are created without configuration bytes, while FLAC and Opus receive the
    // container's extradata.
    if (ext == ".aac") dec = boxed_dec(AacDecoder::create());
    if (ext == ".mp3") dec = boxed_dec(Mp3Decoder::create());
    if (ext == ".flac") dec = boxed_dec(FlacDecoder::create(dm.extradata));
    if (ext == ".opus") dec = boxed_dec(OpusDecoder::create(dm.extradata));
    ASSERT_TRUE(dec);
    // The time base is captured before the packets are moved into decode_all.
    const TimeBase tb = dm.packets.front().time_base;
    Decoded d = decode_all(**dec, std::move(dm.packets));
    ASSERT_FALSE(d.error) << d.error->to_string();
    ASSERT_FALSE(d.frames.empty());
    // Decoded frames carry the time base of the packets they came from, not 1/sample-rate.
    EXPECT_EQ(d.frames.front().time_base(), tb);
    const auto out = *(*dec)->output_format();
    EXPECT_EQ(out.sample_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.channel_layout_mask, c.channels == 1 ? 0x4u : 0x3u);
    // One second of samples, with room for 2048 fewer and 4096 more samples from codec delay,
    // priming and padding.
    EXPECT_GE(d.samples, static_cast<std::size_t>(c.rate) - 2048);
    EXPECT_LE(d.samples, static_cast<std::size_t>(c.rate) + 4096);
    if (c.exact) {
      auto ref = ffmpeg_decode_s16(path, c.channels);
      ASSERT_TRUE(ref);
      // The tool's interleaved s16 output holds samples * channels values, and for lossless FLAC
      // the lengths must agree exactly.
      ASSERT_EQ(ref->size(), d.samples * c.channels);
      std::size_t k = 0;
      for (const auto& f : d.frames) {
        // The interleaved s16 layout is what lets plane 0 be walked as the same flat sequence as
        // the tool's output.
        ASSERT_FALSE(f.is_planar());
        const auto* s = reinterpret_cast<const std::int16_t*>(f.plane(0)->data());
        for (std::size_t i = 0; i < f.nb_samples() * c.channels; ++i, ++k) ASSERT_EQ(s[i], (*ref)[k]) << k;
      }
    }
  }
}

TEST(FfmpegDecoders, ChannelLayouts) {
  TempDir tmp;
  // Six channels in FFmpeg's native order keep FFmpeg's mask (5.1).
  const std::string six = tmp.file("six.flac");
  ASSERT_EQ(run("ffmpeg -nostdin -y -v error -f lavfi -i sine=sample_rate=48000:duration=0.2 -ac 6 -c:a flac " + six), 0);
  Demuxed dm = demux(six);
  auto dec = *FlacDecoder::create(dm.extradata);
  Decoded d = decode_all(*dec, std::move(dm.packets));
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(dec->output_format()->channels, 6);
  EXPECT_EQ(dec->output_format()->channel_layout_mask, 0x60Fu);

  // Ten channels (Opus mapping family 255, layout of unspecified order):
  // libopus, the decoder used where FFmpeg has it, gives interleaved
  // samples, which decode; FFmpeg's own gives ten planes, more than the copy
  // handles: refused with a clear error.
  const std::string raw = tmp.file("ten.raw");
  const std::string ten = tmp.file("ten.opus");
  {
    std::mt19937 rng(5);
    std::ofstream out(raw, std::ios::binary);
    // 96000 random bytes read as s16le with 10 channels make 96000 / 2 / 10 = 4800 samples per
    // channel, which is 0.1 s at 48 kHz.
    for (int i = 0; i < 96000; ++i) out.put(static_cast<char>(rng()));
  }
  ASSERT_EQ(run("ffmpeg -nostdin -y -v error -f s16le -ar 48000 -ac 10 -i " + raw +
                " -c:a libopus -mapping_family 255 " + ten),
            0);
  dm = demux(ten);
  ASSERT_EQ(dm.channels, 10);
  auto opus = *OpusDecoder::create(dm.extradata);
  d = decode_all(*opus, std::move(dm.packets));
  if (d.error) {
    EXPECT_EQ(*d.error, CodecError::unsupported("planar frames with more than 8 channels are not supported"));
    // On the refusing path no frame may come out before the error.
    EXPECT_TRUE(d.frames.empty());
  } else {
    EXPECT_EQ(opus->output_format()->channels, 10);
    EXPECT_FALSE(opus->output_format()->is_planar());
    EXPECT_GE(d.samples, 4800u);  // 0.1 s, plus any pre-skip not trimmed here
    EXPECT_LE(d.samples, 4800u + 960u);
  }
}

TEST(FfmpegDecoders, EmptyPayloadIsIgnored) {
  for (auto& [label, make] : std::vector<std::pair<const char*, std::function<CodecResult<BoxedDecoder>()>>>{
           {"aac", [] { return boxed_dec(AacDecoder::create()); }},
           {"flac", [] { return boxed_dec(FlacDecoder::create()); }}}) {
    SCOPED_TRACE(label);
    auto dec = make();
    // A default packet has empty data, and only its time base is set. End of input is signalled by
    // nullopt, not by an empty packet.
    CodecPacket empty;
    empty.time_base = {1, 8000};
    ASSERT_TRUE((*dec)->send_packet(std::move(empty)));
    EXPECT_EQ((*dec)->receive_frame().error().kind, K::Again);  // not taken as end of input
  }
}

// ---------------------------------------------------------------- state

std::vector<std::pair<const char*, std::function<CodecResult<BoxedDecoder>()>>> all_decoders() {
  return {
      {"aac", [] { return boxed_dec(AacDecoder::create()); }},
      {"mp3", [] { return boxed_dec(Mp3Decoder::create()); }},
      {"flac", [] { return boxed_dec(FlacDecoder::create()); }},
      {"opus", [] { return boxed_dec(OpusDecoder::create()); }},
  };
}

TEST(FfmpegDecoders, NamesFlushAndReset) {
  // The names are listed in the same order as all_decoders returns them.
  const char* names[] = {"aac(ffmpeg)", "mp3(ffmpeg)", "flac(ffmpeg)", "opus(ffmpeg)"};
  std::size_t i = 0;
  for (auto& [label, make] : all_decoders()) {
    SCOPED_TRACE(label);
    auto dec = make();
    ASSERT_TRUE(dec) << dec.error().to_string();
    EXPECT_EQ((*dec)->name(), std::string(names[i++]));
    EXPECT_EQ((*dec)->output_format(), std::nullopt);
    EXPECT_EQ((*dec)->delay_samples(), 0u);
    EXPECT_EQ((*dec)->receive_frame().error().kind, K::Again);
    // A flush with nothing sent gives Eof at once, and Eof is repeated on every later receive.
    ASSERT_TRUE((*dec)->send_packet(std::nullopt));
    EXPECT_EQ((*dec)->receive_frame().error().kind, K::Eof);
    EXPECT_EQ((*dec)->receive_frame().error().kind, K::Eof);
    // After a flush, both a second flush and any packet are refused until reset.
    EXPECT_EQ((*dec)->send_packet(std::nullopt).error(), CodecError::invalid_state("already flushed"));
    EXPECT_EQ((*dec)->send_packet(CodecPacket{}).error(), CodecError::invalid_state("already flushed"));
    // reset is the only way back to accepting packets, as the Again after it shows.
    ASSERT_TRUE((*dec)->reset());
    EXPECT_EQ((*dec)->receive_frame().error().kind, K::Again);
  }
}

// Encodes a mono MP3 stream at 1/22050 for the packet tests below.
std::vector<CodecPacket> small_mp3(std::size_t n = 22050) {
  const AudioFormat f{22050, SampleFormat::I16(true), 1, 0x4};
  // A fixed format opens the encoder at creation. 576-sample chunks match the MP3 frame size at
  // 22050 Hz.
  auto enc = Mp3Encoder::create({f, std::nullopt});
  return encode_sine(**enc, f, n, 576);
}

TEST(FfmpegDecoders, FramesCarryTheLatestPacketTimeBaseAndResetRestarts) {
  auto packets = small_mp3();
  ASSERT_GT(packets.size(), 20u);
  auto dec = *Mp3Decoder::create();
  bool saw48 = false, saw44 = false;
  for (std::size_t i = 0; i < 20; ++i) {
    CodecPacket p = packets[i];
    // The first ten packets claim 1/48000 and the next ten 1/44100. Each frame must carry the time
    // base of the packet that produced it, whatever the stream's real rate.
    p.time_base = i < 10 ? TimeBase{1, 48000} : TimeBase{1, 44100};
    p.flags = 0xFFFF'FFFF;  // flags mean nothing to the decoder
    ASSERT_TRUE(dec->send_packet(std::move(p)));
    // Drains every frame this packet produced before the next packet is sent.
    for (auto f = dec->receive_frame(); f; f = dec->receive_frame()) {
      if (i < 10) {
        EXPECT_EQ(f->time_base(), (TimeBase{1, 48000}));
        saw48 = true;
      } else {
        EXPECT_EQ(f->time_base(), (TimeBase{1, 44100}));
        saw44 = true;
      }
    }
  }
  EXPECT_TRUE(saw48 && saw44);
  ASSERT_TRUE(dec->output_format());
  // Drain, reset, and decode a second stream with the same decoder.
  ASSERT_TRUE(dec->send_packet(std::nullopt));
  // Drains until the first error, which the next line expects to be Eof.
  while (dec->receive_frame()) {
  }
  EXPECT_EQ(dec->receive_frame().error().kind, K::Eof);
  ASSERT_TRUE(dec->reset());
  // reset also forgets the output format, which the next stream then sets afresh.
  EXPECT_EQ(dec->output_format(), std::nullopt);
  EXPECT_EQ(dec->receive_frame().error().kind, K::Again);
  Decoded d = decode_all(*dec, packets);
  EXPECT_FALSE(d.error);
  EXPECT_GE(d.samples, 22050u);
}

// Two encoded streams of different rates and channel counts, packed as the
// decoder takes them without configuration bytes (AAC behind ADTS headers).
struct TwoStreams {
  const char* label;
  std::function<CodecResult<BoxedDecoder>()> make_decoder;
  // a is the format of the first stream and b the format of the second stream. Each pair differs
  // in rate and channel count.
  AudioFormat a, b;
  std::vector<CodecPacket> first, second;
};

// Prepends to each packet an ADTS header built from the encoder's AudioSpecificConfig and the
// payload size, so the AAC decoder needs no extradata. Packets for which no header can be built
// are left unchanged.
std::vector<CodecPacket> with_adts_headers(AudioEncoder& enc, std::vector<CodecPacket> packets) {
  const ByteSpan asc = static_cast<FfmpegEncoder&>(enc).extradata();
  for (auto& p : packets) {
    auto h = adts_header_for(asc, p.data.size());
    if (!h) continue;
    p.data.insert(p.data.begin(), h->begin(), h->end());
  }
  return packets;
}

std::vector<TwoStreams> two_stream_cases() {
  std::vector<TwoStreams> out;
  {
    const AudioFormat a{44100, SampleFormat::F32(true), 2, 0x3}, b{32000, SampleFormat::F32(true), 1, 0x4};
    auto ea = *Mp3Encoder::create({a, std::nullopt});
    auto eb = *Mp3Encoder::create({b, 48000});
    // 11520 samples are exactly ten MP3 frames of 1152 samples.
    out.push_back({"mp3", [] { return boxed_dec(Mp3Decoder::create()); }, a, b, encode_sine(*ea, a, 11520, 1152),
                   encode_sine(*eb, b, 11520, 1152)});
  }
  {
    const AudioFormat a{44100, SampleFormat::I16(false), 2, 0x3}, b{48000, SampleFormat::I32(false), 1, 0x4};
    auto ea = *FlacEncoder::create({a, std::nullopt});
    auto eb = *FlacEncoder::create({b, std::nullopt});
    // 27648 samples are six chunks of 4608. The second stream uses I32, so the decoder must also
    // change its sample type after reset.
    out.push_back({"flac", [] { return boxed_dec(FlacDecoder::create()); }, a, b, encode_sine(*ea, a, 27648, 4608),
                   encode_sine(*eb, b, 27648, 4608)});
  }
  {
    const AudioFormat a{48000, SampleFormat::F32(true), 2, 0x3}, b{22050, SampleFormat::F32(true), 1, 0x4};
    auto ea = *AacEncoder::create({a, std::nullopt});
    auto eb = *AacEncoder::create({b, std::nullopt});
    // 10240 samples are ten AAC frames of 1024 samples.
    auto pa = encode_sine(*ea, a, 10240, 1024);
    auto pb = encode_sine(*eb, b, 10240, 1024);
    out.push_back({"aac", [] { return boxed_dec(AacDecoder::create()); }, a, b, with_adts_headers(*ea, std::move(pa)),
                   with_adts_headers(*eb, std::move(pb))});
  }
  return out;
}

// After reset the decoder takes a stream of other parameters as a fresh one
// would, and reports that stream's format (FFmpeg's own flush keeps the old
// stream's rate and parameters).
TEST(FfmpegDecoders, ResetTakesAStreamOfOtherParameters) {
  for (auto& c : two_stream_cases()) {
    SCOPED_TRACE(c.label);
    ASSERT_GT(c.first.size(), 4u);
    ASSERT_GT(c.second.size(), 4u);
    auto dec = c.make_decoder();
    ASSERT_TRUE(dec) << dec.error().to_string();
    // Only four packets and no flush, so the decoder still holds the first stream's state when
    // reset is called.
    Decoded one = decode_all(**dec, {c.first.begin(), c.first.begin() + 4}, false);  // left mid-stream
    ASSERT_FALSE(one.error) << one.error->to_string();
    ASSERT_FALSE(one.frames.empty());
    EXPECT_EQ(one.frames.front().sample_rate(), c.a.sample_rate);
    ASSERT_TRUE((*dec)->reset());
    Decoded two = decode_all(**dec, c.second);
    ASSERT_FALSE(two.error) << two.error->to_string();
    ASSERT_FALSE(two.frames.empty());
    for (const auto& f : two.frames) {
      EXPECT_EQ(f.sample_rate(), c.b.sample_rate);
      EXPECT_EQ(f.channels(), c.b.channels);
      // For the 32-bit FLAC stream the output must be I32 too, not the first stream's 16-bit type.
      if (c.b.sample_format.type == SampleType::I32) EXPECT_EQ(f.format().sample_format.type, SampleType::I32);
    }
    EXPECT_EQ((*dec)->output_format()->sample_rate, c.b.sample_rate);
    // 8192 is below the shortest second stream, the AAC one at 10240 samples, which leaves room
    // for delay trimming.
    EXPECT_GE(two.samples, 8192u);
  }
}

// Frames are labelled with the rate of the packet they come from, also the
// first one after the stream changed rate mid-way.
TEST(FfmpegDecoders, RateChangeMidStreamIsLabelledPerFrame) {
  auto cases = two_stream_cases();
  const TwoStreams& mp3 = cases.front();
  auto dec = *Mp3Decoder::create();
  std::vector<std::pair<const CodecPacket*, std::uint32_t>> order;
  // Packets 0 to 2 come from stream a, 3 to 5 from stream b, and 6 to 8 from a again. That gives
  // two rate switches, each of which must show on the first frame after it.
  for (int i = 0; i < 3; ++i) order.emplace_back(&mp3.first[i], mp3.a.sample_rate);
  for (int i = 3; i < 6; ++i) order.emplace_back(&mp3.second[i], mp3.b.sample_rate);
  for (int i = 6; i < 9; ++i) order.emplace_back(&mp3.first[i], mp3.a.sample_rate);
  int frames = 0;
  for (auto& [packet, rate] : order) {
    ASSERT_TRUE(dec->send_packet(*packet));
    for (auto f = dec->receive_frame(); f; f = dec->receive_frame()) {
      EXPECT_EQ(f->sample_rate(), rate) << "frame " << frames;
      ++frames;
    }
  }
  // Nine packets were sent, and at least eight frames must have come out.
  EXPECT_GE(frames, 8);
}

// Garbage, truncated packets and empty packets give errors or frames, never
// a crash, and FFmpeg says nothing on stderr.
TEST(FfmpegDecoders, HostileInputNeverCrashesAndStaysQuiet) {
  std::mt19937 rng(1234);
  auto mp3 = small_mp3(4410);
  // stderr is captured for the whole test and checked to be empty at the very end.
  testing::internal::CaptureStderr();
  for (auto& [label, make] : all_decoders()) {
    SCOPED_TRACE(label);
    // Each round uses a fresh decoder and different random data from the shared generator.
    for (int round = 0; round < 3; ++round) {
      auto dec = make();
      ASSERT_TRUE(dec);
      std::vector<CodecPacket> packets;
      for (int i = 0; i < 60; ++i) {
        CodecPacket p;
        // Payload sizes run from 0 to 2047 bytes.
        p.data.resize(rng() % 2048);
        for (auto& b : p.data) b = static_cast<std::uint8_t>(rng());
        // Some packets start with a plausible sync word.
        if (p.data.size() > 4 && i % 3 == 0) {
          p.data[0] = 0xFF;
          p.data[1] = static_cast<std::uint8_t>(0xF0 | (rng() & 0x0F));
        }
        p.time_base = {1, 48000};
        p.pts = i * 1024;
        packets.push_back(std::move(p));
      }
      packets.push_back(CodecPacket{});  // empty payload
      // Truncated real packets.
      for (std::size_t i = 0; i < 5 && i < mp3.size(); ++i) {
        CodecPacket p = mp3[i];
        p.data.resize(p.data.size() / 2);
        packets.push_back(std::move(p));
      }
      // The MP3 fragments also go to the AAC, FLAC and Opus decoders, so every decoder sees
      // foreign data.
      Decoded d = decode_all(**dec, std::move(packets));
      if (d.error) {
        // Only Other, InvalidData and Unsupported are accepted. A state error such as "already
        // flushed" fails the test.
        EXPECT_TRUE(d.error->kind == K::Other || d.error->kind == K::InvalidData ||
                    d.error->kind == K::Unsupported)
            << d.error->to_string();
        EXPECT_FALSE(d.error->message.empty());
      }
      // The decoder is still usable after garbage.
      ASSERT_TRUE((*dec)->reset());
      EXPECT_EQ((*dec)->receive_frame().error().kind, K::Again);
    }
  }
  // Corrupt configuration bytes are refused or tolerated, never a crash.
  for (int i = 0; i < 50; ++i) {
    // Configuration blocks of 0 to 39 random bytes.
    Bytes cfg(rng() % 40);
    for (auto& b : cfg) b = static_cast<std::uint8_t>(rng());
    auto a = AacDecoder::create(cfg);
    auto o = OpusDecoder::create(cfg);
    auto f = FlacDecoder::create(cfg);
    // The MP3 packets do not match these decoders' codecs. Only the absence of a crash and of
    // stderr output is checked.
    if (a) decode_all(**a, small_mp3(1200));
    if (o) decode_all(**o, small_mp3(1200));
    if (f) decode_all(**f, small_mp3(1200));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------- encoders

TEST(FfmpegEncoders, NamesAndFrameSizes) {
  // Without a format every encoder stays unopened until its first frame, which is why input_format
  // is empty below.
  auto aac = *AacEncoder::create({});
  auto mp3 = *Mp3Encoder::create({});
  auto flac = *FlacEncoder::create({});
  auto opus = *OpusEncoder::create({});
  EXPECT_EQ(aac->name(), std::string("aac(ffmpeg)"));
  EXPECT_EQ(mp3->name(), std::string("mp3(ffmpeg)"));
  EXPECT_EQ(flac->name(), std::string("flac(ffmpeg)"));
  EXPECT_EQ(opus->name(), std::string("opus(ffmpeg)"));
  EXPECT_EQ(aac->preferred_frame_samples(), 1024u);
  EXPECT_EQ(mp3->preferred_frame_samples(), 1152u);
  EXPECT_EQ(flac->preferred_frame_samples(), std::nullopt);
  EXPECT_EQ(opus->preferred_frame_samples(), 960u);
  // A flush before any frame needs no opened encoder, and the state cycle matches the decoders'.
  for (AudioEncoder* e : {static_cast<AudioEncoder*>(aac.get()), static_cast<AudioEncoder*>(mp3.get()),
                          static_cast<AudioEncoder*>(flac.get()), static_cast<AudioEncoder*>(opus.get())}) {
    EXPECT_EQ(e->input_format(), std::nullopt);
    EXPECT_EQ(e->lookahead_samples(), 0u);
    EXPECT_EQ(e->receive_packet().error().kind, K::Again);
    // End of input before any frame: Eof at once, then "already flushed".
    ASSERT_TRUE(e->send_frame(nullptr));
    EXPECT_EQ(e->receive_packet().error().kind, K::Eof);
    EXPECT_EQ(e->send_frame(nullptr).error(), CodecError::invalid_state("already flushed"));
  }
  // The lazy AAC encoder has not opened, so it has no AudioSpecificConfig yet.
  EXPECT_TRUE(aac->extradata().empty());
  EXPECT_FALSE(aac->is_initialized());

  // The opened Opus encoder reports FFmpeg's frame size.
  const AudioFormat f{48000, SampleFormat::F32(false), 2, 0x3};
  // A fixed format opens the encoder at creation, so extradata and the frame size are available
  // right away.
  auto opened = OpusEncoder::create({f, std::nullopt});
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE((*opened)->is_initialized());
  EXPECT_EQ((*opened)->preferred_frame_samples(), 960u);
  EXPECT_FALSE((*opened)->extradata().empty());  // OpusHead
  // MP3 frames hold 576 samples below 32 kHz; the opened encoder says so.
  auto mp3_22k = Mp3Encoder::create({AudioFormat{22050, SampleFormat::F32(true), 2, 0x3}, std::nullopt});
  ASSERT_TRUE(mp3_22k);
  EXPECT_EQ((*mp3_22k)->preferred_frame_samples(), 576u);
  auto aac_open = AacEncoder::create({AudioFormat{44100, SampleFormat::F32(true), 2, 0x3}, std::nullopt});
  ASSERT_TRUE(aac_open);
  // AudioSpecificConfig: AAC-LC (2), 44.1 kHz (index 4), stereo.
  ASSERT_GE((*aac_open)->extradata().size(), 2u);
  EXPECT_EQ((*aac_open)->extradata()[0], 0x12);
  EXPECT_EQ((*aac_open)->extradata()[1], 0x10);
}

TEST(FfmpegEncoders, OpusRefuses44100) {
  // The same message is expected from creation, from a lazy first frame and from
  // ensure_initialized.
  const char* msg = "Opus encoder requires 48kHz input (no resample layer yet)";
  const AudioFormat f{44100, SampleFormat::F32(false), 2, 0x3};
  auto fixed = OpusEncoder::create({f, std::nullopt});
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error(), CodecError::invalid_data(msg));

  auto lazy = *OpusEncoder::create({});
  AudioFrame fr = sine_frame(f, 960);
  EXPECT_EQ(lazy->send_frame(&fr).error(), CodecError::invalid_data(msg));
  // The format stays locked after the failed opening.
  EXPECT_EQ(lazy->input_format(), f);
  // Calling ensure_initialized again after the failure gives the same refusal; it does not fall
  // into another state.
  EXPECT_EQ(lazy->ensure_initialized(f).error(), CodecError::invalid_data(msg));
}

TEST(FfmpegEncoders, MismatchIsRefusedWithReport) {
  struct Case {
    const char* component;
    std::function<CodecResult<BoxedEncoder>(std::optional<AudioFormat>)> make;
    AudioFormat format;
    std::size_t chunk;
  } cases[] = {
      {"AacEncoder", [](auto f) { return boxed_enc(AacEncoder::create({f, std::nullopt})); },
       {44100, SampleFormat::F32(true), 2, 0x3}, 1024},
      {"Mp3Encoder", [](auto f) { return boxed_enc(Mp3Encoder::create({f, std::nullopt})); },
       {44100, SampleFormat::F32(true), 2, 0x3}, 1152},
      {"FlacEncoder", [](auto f) { return boxed_enc(FlacEncoder::create({f, std::nullopt})); },
       {44100, SampleFormat::I16(false), 2, 0x3}, 1000},
      {"OpusEncoder", [](auto f) { return boxed_enc(OpusEncoder::create({f, std::nullopt})); },
       {48000, SampleFormat::F32(false), 2, 0x3}, 960},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.component);
    for (bool fixed : {false, true}) {
      // Each encoder is tested once opened lazily and once created with the format fixed up front.
      auto enc = c.make(fixed ? std::optional<AudioFormat>(c.format) : std::nullopt);
      ASSERT_TRUE(enc) << enc.error().to_string();
      AudioFrame good = sine_frame(c.format, c.chunk, 440, 0.5, 0, 0);
      std::vector<CodecPacket> packets;
      encode_into(**enc, &good, packets);
      AudioFormat other = c.format;
      other.channel_layout_mask = 0x600;  // same channel count, other layout
      AudioFrame bad = sine_frame(other, c.chunk);
      // The mismatch report goes to stderr, so it is captured around this one call only.
      testing::internal::CaptureStderr();
      auto st = (*enc)->send_frame(&bad);
      const std::string report = testing::internal::GetCapturedStderr();
      EXPECT_EQ(st.error(), CodecError::invalid_data("input AudioFormat mismatch (no resample/convert layer yet)"));
      // The report names the component and lists each differing field, with the locked format's
      // value on the left.
      EXPECT_EQ(report, std::string(c.component) +
                            " input AudioFormat mismatch:\n  input_output_format_diffs: "
                            "channel_layout_mask: 0x3 != 0x600\n");
      // The refused frame had no effect: the stream continues.
      AudioFrame next = sine_frame(c.format, c.chunk, 440, 0.5, c.chunk, static_cast<std::int64_t>(c.chunk));
      // The next chunk continues the sine at offset chunk with matching pts, as if the bad frame
      // had never been sent.
      encode_into(**enc, &next, packets);
      encode_into(**enc, nullptr, packets);
      EXPECT_FALSE(packets.empty());
    }
  }
}

TEST(FfmpegEncoders, ResetStartsANewStream) {
  // Without a fixed format the next stream may use another format.
  auto enc = *Mp3Encoder::create({});
  const AudioFormat a{44100, SampleFormat::F32(true), 2, 0x3};
  const AudioFormat b{22050, SampleFormat::I16(true), 1, 0x4};
  auto first = encode_sine(*enc, a, 5000, 1152);
  ASSERT_FALSE(HasFatalFailure());
  // After the drain, end of input is refused until reset.
  EXPECT_EQ(enc->send_frame(nullptr).error(), CodecError::invalid_state("already flushed"));
  ASSERT_TRUE(enc->reset());
  // The lazily opened encoder forgets its format on reset, so format b is accepted for the next
  // stream.
  EXPECT_EQ(enc->input_format(), std::nullopt);
  EXPECT_EQ(enc->receive_packet().error().kind, K::Again);
  auto second = encode_sine(*enc, b, 5000, 576);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(second.empty());
  // The time base follows the new stream's rate, 1/22050.
  EXPECT_EQ(second.front().time_base, (TimeBase{1, 22050}));
  auto dec = *Mp3Decoder::create();
  Decoded d = decode_all(*dec, second);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(dec->output_format()->sample_rate, 22050u);
  EXPECT_EQ(dec->output_format()->channels, 1);

  // A fixed-format encoder drained with end of input encodes a second,
  // complete stream after reset (FFmpeg's encoders here cannot be flushed,
  // so the encoder is reopened with the same format).
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    BoxedEncoder fixed;
    AudioFormat f;
    std::size_t chunk;
    if (kind == 0) {
      f = {44100, SampleFormat::F32(true), 2, 0x3};
      chunk = 1024;
      fixed = std::move(*AacEncoder::create({f, std::nullopt}));
    } else if (kind == 1) {
      f = {48000, SampleFormat::F32(false), 2, 0x3};
      chunk = 960;
      fixed = std::move(*OpusEncoder::create({f, std::nullopt}));
    } else {
      f = {44100, SampleFormat::I16(false), 1, 0x4};
      chunk = 4096;
      fixed = std::move(*FlacEncoder::create({f, std::nullopt}));
    }
    // 20000 samples in chunk-sized frames with a short last one. Equal packet counts and first pts
    // show that the second stream starts from the same state.
    auto s1 = encode_sine(*fixed, f, 20000, chunk);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fixed->reset());
    // A fixed format survives reset, unlike the lazy case above.
    EXPECT_EQ(fixed->input_format(), f);
    auto s2 = encode_sine(*fixed, f, 20000, chunk);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(s1.size(), s2.size());
    ASSERT_FALSE(s2.empty());
    EXPECT_EQ(s2.front().pts, s1.front().pts);
  }
}

TEST(FfmpegEncoders, BadFramesAndFormatsAreRefused) {
  // A layout mask naming more channels than the frames carry would size
  // FFmpeg's buffers wrongly; it is refused before any sample is copied.
  auto enc = *AacEncoder::create({});
  // The channel count and channel_layout_mask disagree. The refusal comes before the encoder
  // opens.
  const AudioFormat lying{44100, SampleFormat::F32(false), 2, 0x4};
  AudioFrame fr = sine_frame(lying, 1024);
  EXPECT_EQ(enc->send_frame(&fr).error(), CodecError::invalid_data("channel_layout_mask does not match channels"));

  // FFmpeg refuses to open with "Invalid argument"; the error names the
  // setting when the encoder lists what it takes, else the settings tried.
  struct Refusal {
    std::function<CodecResult<BoxedEncoder>(const AudioFormat&)> make;
    AudioFormat format;
    CodecError error;
  };
  auto flac_with = [](const AudioFormat& f) { return boxed_enc(FlacEncoder::create({f, std::nullopt})); };
  auto mp3_with = [](const AudioFormat& f) { return boxed_enc(Mp3Encoder::create({f, std::nullopt})); };
  // The first three errors name one setting from the encoder's accepted list. The last case, 9
  // channels, lists the whole combination tried.
  const Refusal refusals[] = {
      {flac_with, {44100, SampleFormat::F32(true), 2, 0x3},
       {K::Unsupported, "flac takes sample formats s16, s32; not fltp"}},
      {mp3_with, {96000, SampleFormat::F32(true), 2, 0x3},
       {K::Unsupported, "libmp3lame takes sample rates 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000; "
                        "not 96000"}},
      {mp3_with, {48000, SampleFormat::F32(true), 3, 0x7}, {K::Unsupported, "libmp3lame takes channel layouts mono, "
                                                                            "stereo; not 3.0"}},
      {flac_with, {48000, SampleFormat::I16(false), 9, 0},
       CodecError::other("flac refused 48000 Hz, 9 channels, s16: Invalid argument")},
  };
  for (const auto& r : refusals) {
    auto made = r.make(r.format);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), r.error) << made.error().to_string();
  }
  auto flac = *FlacEncoder::create({});
  AudioFrame pf = sine_frame(refusals[0].format, 100);
  EXPECT_EQ(flac->send_frame(&pf).error(), refusals[0].error);  // opened lazily: the same
  EXPECT_FALSE(flac->is_initialized());

  // A wrongly sized frame for a fixed-frame encoder: FFmpeg's refusal.
  auto mp3 = *Mp3Encoder::create({});
  const AudioFormat f{44100, SampleFormat::F32(true), 2, 0x3};
  // 5000 samples is far above MP3's 1152-sample frame. FFmpeg's refusal is passed on as Other.
  AudioFrame big = sine_frame(f, 5000);
  auto big_st = mp3->send_frame(&big);
  ASSERT_FALSE(big_st);
  EXPECT_EQ(big_st.error().kind, K::Other);

  // Zero-sample frames are accepted and neither open nor lock anything.
  AudioFrame empty = sine_frame(f, 0);
  auto opus = *OpusEncoder::create({});
  // This format is 44100 Hz, which Opus would refuse on opening (see OpusRefuses44100). Accepting
  // it shows that a zero-sample frame never triggers opening.
  ASSERT_TRUE(opus->send_frame(&empty));
  EXPECT_EQ(opus->input_format(), std::nullopt);
  EXPECT_FALSE(opus->is_initialized());
}

// A member whose preferred FFmpeg encoder is missing falls back to the next
// name (here FFmpeg's experimental native Opus encoder).
class FallbackOpus final : public FfmpegEncoder {
 public:
  static const FfmpegEncoderSpec& codec_info() {
    // Only the list of two encoder names matters here. The first name exists nowhere, so opening
    // must move on to the second.
    static const FfmpegEncoderSpec s{
        "opus(ffmpeg)", "OpusEncoder", {"no_such_encoder", "opus"}, "not found", "missing", "plane null",
        "data null", FfmpegEncoderSpec::Tuning::BitRate, true, 960};
    return s;
  }
  FallbackOpus() : FfmpegEncoder(codec_info(), 96000, std::nullopt) {}
};

TEST(FfmpegEncoders, FallsBackToTheSecondEncoderName) {
  FallbackOpus enc;
  const AudioFormat f{48000, SampleFormat::F32(true), 2, 0x3};  // the native encoder takes planar float
  // The encoder is opened explicitly here, since the frame size is known only after opening.
  ASSERT_TRUE(enc.ensure_initialized(f));
  // The native encoder works in other frame sizes than libopus; the caller
  // learns them from preferred_frame_samples().
  const std::size_t chunk = *enc.preferred_frame_samples();
  auto packets = encode_sine(enc, f, 9600, chunk);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(packets.empty());
  auto dec = *OpusDecoder::create(Bytes(enc.extradata().begin(), enc.extradata().end()));
  Decoded d = decode_all(*dec, packets);
  EXPECT_FALSE(d.error);
  // Allows one Opus frame, 960 samples, fewer than the 9600 encoded.
  EXPECT_GE(d.samples, 9600u - 960u);
}

// Builds, uses and drops every codec many times; under AddressSanitizer
// (make sanitize) any leaked FFmpeg object fails this test.
TEST(FfmpegCodecs, RepeatedUseLeaksNothing) {
  const AudioFormat fl{44100, SampleFormat::F32(true), 2, 0x3};
  const AudioFormat op{48000, SampleFormat::F32(false), 2, 0x3};
  const AudioFormat i16{44100, SampleFormat::I16(false), 2, 0x3};
  // Repetition makes any per-use leak large enough for the sanitizer to report reliably.
  for (int i = 0; i < 25; ++i) {
    auto aac = *AacEncoder::create({fl, std::nullopt});
    auto p1 = encode_sine(*aac, fl, 3000, 1024);
    auto mp3 = *Mp3Encoder::create({});
    auto p2 = encode_sine(*mp3, fl, 3000, 1152);
    auto opus = *OpusEncoder::create({op, std::nullopt});
    auto p3 = encode_sine(*opus, op, 3000, 960);
    auto flac = *FlacEncoder::create({});
    auto p4 = encode_sine(*flac, i16, 3000, 1000);
    ASSERT_FALSE(HasFatalFailure());
    // The decode results are discarded; only the creation and teardown of each decoder matter
    // here.
    decode_all(**AacDecoder::create(Bytes(aac->extradata().begin(), aac->extradata().end())), p1);
    decode_all(**Mp3Decoder::create(), p2);
    decode_all(**OpusDecoder::create(), p3);
    decode_all(**FlacDecoder::create(), p4);
    // Dropped mid-stream, with frames and packets still queued inside FFmpeg.
    auto half = *AacEncoder::create({fl, std::nullopt});
    AudioFrame fr = sine_frame(fl, 1024);
    // Two frames are sent without receiving, so packets stay queued inside the encoder when it is
    // destroyed.
    ASSERT_TRUE(half->send_frame(&fr));
    ASSERT_TRUE(half->send_frame(&fr));
    auto dec = *Mp3Decoder::create();
    // One packet is sent and no frame is received, so the decoder is destroyed holding input.
    ASSERT_TRUE(dec->send_packet(p2.at(0)));
    ASSERT_TRUE(mp3->reset());  // not fixed: frees the context
  }
}

}  // namespace
}  // namespace kestrune::ffmpeg_backend
