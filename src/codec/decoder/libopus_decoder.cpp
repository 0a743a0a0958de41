/*
 * Decodes Opus with libopus' single-stream API when the OpusHead describes one mono or stereo
 * stream in coded order, and hands any other header to FFmpeg's Opus decoder. send_packet()
 * decodes each packet at once into a reused buffer, trims what remains of the pre-skip and holds
 * at most one frame for receive_frame(). reset() restores the pre-skip and clears libopus' state.
 */
#include "codec/decoder/libopus_decoder.hpp"

#include <opus.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "codec/ffmpeg_codecs.hpp"

namespace kestrune {

namespace {

// The decoder always runs at 48 kHz, the rate the OpusHead's pre-skip is counted in, so skipped
// samples need no conversion.
constexpr std::uint32_t kOpusRate = 48000;
constexpr int kMaxPacketSamples = 5760;  // 120 ms at 48 kHz, the longest packet
// OpusHead: "OpusHead", version, channels, pre-skip (LE 16), input rate (LE
// 32), output gain (LE 16, signed), mapping family; then, where the family
// has one, the stream count, the coupled count and one mapping byte per
// channel.
constexpr std::size_t kHeadSize = 19;

// Reads a little-endian 16-bit value: the bytes 0x38, 0x01 at `at` give 0x0138 = 312. The caller
// checks that the span holds at + 2 bytes.
std::uint16_t le16(ByteSpan b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Turns either decoder's result into the common boxed type, so both branches of
// open_opus_stream_decoder() return the same type.
template <class D>
CodecResult<BoxedDecoder> boxed(CodecResult<std::unique_ptr<D>> dec) {
  if (!dec) return std::unexpected(std::move(dec.error()));
  return BoxedDecoder(std::move(*dec));
}

}  // namespace

std::optional<OpusStreamHead> single_opus_stream(ByteSpan head) {
  if (head.empty()) return OpusStreamHead{};
  if (head.size() < kHeadSize) return std::nullopt;
  OpusStreamHead out;
  out.channels = head[9];
  out.pre_skip = le16(head, 10);
  out.gain_q8 = static_cast<std::int16_t>(le16(head, 16));
  if (out.channels < 1 || out.channels > 2) return std::nullopt;
  // FFmpeg reads a mapping table wherever one fits, whatever the family
  // says; without one (family 0) the stream is one stream in coded order.
  if (head.size() < kHeadSize + 2 + out.channels) return head[18] == 0 ? std::optional(out) : std::nullopt;
  // With a table, a stereo stream must read streams 1, coupled 1, mapping 0 1, and a mono one
  // streams 1, coupled 0, mapping 0.
  const std::size_t streams = head[kHeadSize];
  const std::size_t coupled = head[kHeadSize + 1];
  if (streams != 1 || coupled != out.channels - 1u) return std::nullopt;
  for (std::size_t c = 0; c < out.channels; ++c)
    if (head[kHeadSize + 2 + c] != c) return std::nullopt;
  return out;
}

void LibopusDecoder::Free::operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }

CodecResult<std::unique_ptr<LibopusDecoder>> LibopusDecoder::create(const OpusStreamHead& head) {
  int r = OPUS_OK;
  // The unique_ptr frees the libopus decoder on every early return below.
  std::unique_ptr<::OpusDecoder, Free> dec(opus_decoder_create(kOpusRate, head.channels, &r));
  if (!dec || r != OPUS_OK)
    return std::unexpected(CodecError::other(std::string("could not open the opus(libopus) decoder: ") + opus_strerror(r)));
  // Zero gain is libopus' default, so the control call is made only for a non-zero gain.
  if (head.gain_q8 != 0) {
    if (r = opus_decoder_ctl(dec.get(), OPUS_SET_GAIN(head.gain_q8)); r != OPUS_OK)
      return std::unexpected(CodecError::other(std::string("opus(libopus) refused the output gain: ") + opus_strerror(r)));
  }
  return std::unique_ptr<LibopusDecoder>(new LibopusDecoder(std::move(dec), head));
}

// pcm_ holds the longest packet, interleaved: 11520 floats for stereo. skip_ starts at the full
// pre-skip.
LibopusDecoder::LibopusDecoder(std::unique_ptr<::OpusDecoder, Free> dec, const OpusStreamHead& head)
    : dec_(std::move(dec)), head_(head), pcm_(static_cast<std::size_t>(kMaxPacketSamples) * head.channels),
      skip_(head.pre_skip) {}

LibopusDecoder::~LibopusDecoder() = default;

CodecStatus LibopusDecoder::send_packet(std::optional<CodecPacket> packet) {
  if (flushed_) return std::unexpected(CodecError::invalid_state("already flushed"));
  // The end of input only marks the decoder flushed: each packet is decoded at once, so nothing is
  // left to drain.
  if (!packet) {
    flushed_ = true;
    return {};
  }
  if (pending_) return std::unexpected(CodecError::again());
  // An empty payload carries no audio; libopus would take it for a lost
  // packet and conceal it.
  if (packet->data.empty()) return {};
  // opus_decode_float takes the length as opus_int32, so a larger payload is refused rather than
  // truncated.
  if (packet->data.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
    return std::unexpected(CodecError::invalid_data("packet too large"));
  const int n = opus_decode_float(dec_.get(), packet->data.data(), static_cast<opus_int32>(packet->data.size()),
                                  pcm_.data(), kMaxPacketSamples, 0);
  if (n < 0)
    return std::unexpected(CodecError::other(std::string("opus(libopus) could not decode the packet: ") + opus_strerror(n)));
  const auto decoded = static_cast<std::size_t>(n);
  // With a pre-skip of 312, a 960-sample packet drops 312 and keeps 648. With a pre-skip of 3840,
  // four 960-sample packets are dropped whole and yield no frame.
  const std::size_t drop = std::min(skip_, decoded);
  skip_ -= drop;
  if (drop == decoded) return {};
  // The output is interleaved float at 48 kHz, the layout opus_decode_float writes into pcm_.
  const AudioFormat format{kOpusRate, SampleFormat::F32(false), head_.channels, head_.channels == 1 ? 0x4u : 0x3u};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm_.data());
  std::vector<Bytes> planes;
  planes.emplace_back(bytes, bytes + format.plane_bytes(decoded));
  auto frame = AudioFrame::from_planes(format, decoded, packet->time_base.num, packet->time_base.den, packet->pts,
                                       std::move(planes));
  if (!frame) return std::unexpected(CodecError::invalid_data("failed to build AudioFrame"));
  // The frame that ends the pre-skip: its timestamp moves on with its start.
  if (drop > 0) frame->keep_samples(drop, decoded - drop);
  pending_ = std::move(*frame);
  return {};
}

CodecResult<AudioFrame> LibopusDecoder::receive_frame() {
  if (!pending_) return std::unexpected(flushed_ ? CodecError::eof() : CodecError::again());
  // The output format becomes known only once a frame is handed out.
  output_format_ = pending_->format();
  return std::exchange(pending_, std::nullopt).value();
}

CodecStatus LibopusDecoder::reset() {
  pending_.reset();
  output_format_.reset();
  flushed_ = false;
  skip_ = head_.pre_skip;
  if (const int r = opus_decoder_ctl(dec_.get(), OPUS_RESET_STATE); r != OPUS_OK)
    return std::unexpected(CodecError::other(std::string("opus(libopus) could not reset: ") + opus_strerror(r)));
  return {};
}

CodecResult<BoxedDecoder> open_opus_stream_decoder(ByteSpan head) {
  if (const auto single = single_opus_stream(head)) return boxed(LibopusDecoder::create(*single));
  // Every header single_opus_stream() rejects, including a too-short one, goes to FFmpeg's decoder
  // with a copy of the full header.
  return boxed(ffmpeg_backend::OpusDecoder::create(Bytes(head.begin(), head.end())));
}

}  // namespace kestrune
