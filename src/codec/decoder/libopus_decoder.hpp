// Opus streams of one Opus stream (mono or stereo, channels in coded order)
// decoded by libopus' single-stream API: the Ogg Opus file reader's decoder.
// FFmpeg's libopus decoder goes through the multistream API, which asks the
// decoder its sample rate on every packet; builds of libopus with custom
// modes (Debian's) answer that by re-detecting the CPU, several CPUID
// instructions per packet, each a trap to the hypervisor in a virtual
// machine: most of the decoding time there. The samples, their timestamps
// and the pre-skip are those FFmpeg's libopus decoder gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/decoder/decoder_interface.hpp"

struct OpusDecoder;  // libopus' own

namespace kestrune {

// What an OpusHead tells a single-stream decoder.
struct OpusStreamHead {
  std::uint16_t channels = 2;
  std::uint16_t pre_skip = 0;  // samples at 48 kHz dropped at the start
  std::int16_t gain_q8 = 0;    // output gain in dB, Q7.8
};

// Reads `head` (an OpusHead as the Ogg demuxer delivers it; empty: FFmpeg's
// defaults, stereo without pre-skip) the way FFmpeg's libopus decoder does.
// Empty when the stream is not one Opus stream in coded order (more
// streams, channels reordered, duplicated or silent), or when the header is
// too short to say: those stay with FFmpeg's decoder.
std::optional<OpusStreamHead> single_opus_stream(ByteSpan head);

class LibopusDecoder final : public AudioDecoder {
 public:
  static CodecResult<std::unique_ptr<LibopusDecoder>> create(const OpusStreamHead& head);
  ~LibopusDecoder() override;

  const char* name() const override { return "opus(libopus)"; }
  std::optional<AudioFormat> output_format() const override { return output_format_; }
  // Decodes the packet at once. Again while the frame of the previous one
  // has not been received (the packet is dropped).
  CodecStatus send_packet(std::optional<CodecPacket> packet) override;
  CodecResult<AudioFrame> receive_frame() override;
  // Starts over as a fresh decoder: libopus' state cleared, the pre-skip
  // due again.
  CodecStatus reset() override;

 private:
  struct Free {
    void operator()(::OpusDecoder* d) const;
  };
  LibopusDecoder(std::unique_ptr<::OpusDecoder, Free> dec, const OpusStreamHead& head);

  std::unique_ptr<::OpusDecoder, Free> dec_;
  OpusStreamHead head_;
  std::vector<float> pcm_;  // one packet's samples at most, reused for every packet
  std::optional<AudioFrame> pending_;
  std::optional<AudioFormat> output_format_;
  std::size_t skip_ = 0;  // pre-skip samples still to drop
  bool flushed_ = false;
};

// The decoder for the Opus stream configured by `head`: LibopusDecoder when
// single_opus_stream() takes it, else FFmpeg's Opus decoder.
CodecResult<BoxedDecoder> open_opus_stream_decoder(ByteSpan head);

}  // namespace kestrune
