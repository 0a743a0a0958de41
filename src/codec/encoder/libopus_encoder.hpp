// The Ogg Opus writer's encoder: Opus streams of one Opus stream (mono or
// stereo) encoded by libopus' single-stream API. FFmpeg's libopus encoder
// goes through the multistream API, which in builds of libopus with custom
// modes (Debian's) re-detects the CPU on every packet: several CPUID
// instructions, each a trap to the hypervisor in a virtual machine.
//
// The FFmpeg encoder is still opened, once: its context describes the
// stream to the muxer (the OpusHead, the pre-skip, the frame size) and
// settles the settings (bit rate, application, complexity), which the
// single-stream encoder then takes over. Packets, their timestamps and
// durations are those FFmpeg's libopus encoder gives for frames of its frame
// size with consecutive timestamps (the last frame may be short): what the
// file writer sends. More channels, and
// FFmpeg builds without libopus, keep FFmpeg's encoder for the packets too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/ffmpeg_codecs.hpp"

struct OpusEncoder;  // libopus' own

namespace kestrune {

class LibopusEncoder final : public ffmpeg_backend::FfmpegEncoder {
 public:
  static CodecResult<std::unique_ptr<LibopusEncoder>> create(const ffmpeg_backend::OpusEncoderConfig& config);
  ~LibopusEncoder() override;

  // "opus(libopus)" once the single-stream encoder took the stream.
  const char* name() const override;
  CodecStatus send_frame(const AudioFrameView* frame) override;
  CodecResult<CodecPacket> receive_packet() override;
  CodecStatus reset() override;

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const;
  };
  explicit LibopusEncoder(const ffmpeg_backend::EncoderOptions& options);
  // Once the FFmpeg encoder is open: whether the single-stream encoder
  // takes the stream, opening it with the FFmpeg encoder's settings.
  CodecResult<bool> single_stream();
  // Encodes one frame of `samples` (at most the frame size; the rest is
  // silence) into pending_, counting `samples` as input.
  CodecStatus encode(const std::uint8_t* samples, std::size_t n);

  std::unique_ptr<::OpusEncoder, Free> enc_;
  std::optional<bool> single_;  // decided at the first frame after opening
  std::vector<std::uint8_t> pcm_;  // one frame, interleaved: float or int16
  std::vector<std::uint8_t> out_;  // one packet's bytes at most
  std::optional<CodecPacket> pending_;
  std::size_t frame_samples_ = 0;
  std::size_t channels_ = 0;
  std::size_t sample_bytes_ = 0;  // of one sample of one channel
  bool float_input_ = false;
  std::int64_t lookahead_ = 0;  // the pre-skip
  std::int64_t first_pts_ = 0;
  std::uint64_t samples_in_ = 0;
  std::uint64_t packets_out_ = 0;
  bool short_sent_ = false;  // the frame sent last was short: the last one
  bool flushed_ = false;
};

}  // namespace kestrune
