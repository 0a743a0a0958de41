// Opus in Ogg through FFmpeg's Ogg demuxer/muxer; read with libopus itself
// for single-stream files (open_opus_stream_decoder), else with our FFmpeg
// Opus decoder; written at 48 kHz from packed samples with LibopusEncoder
// (libopus itself for mono and stereo, else our FFmpeg Opus encoder).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "io/file/muxed_file.hpp"
#include "io/io.hpp"

namespace kestrune {

// Returns exactly the samples the stream holds: the pre-skip is left out by
// the decoder and the end trim of the last page by the demuxed input.
class OpusOggReader final : public AudioReader {
 public:
  static IoResult<OpusOggReader> open(const AudioInput& input, InterruptCheck interrupted = {});
  IoResult<std::optional<AudioFrame>> next_frame() override { return input_.next_frame(*decoder_); }
  // Decodes from kSeekPreroll before the target, as Opus decoders must for
  // their state to converge: the samples match a full decode's closely,
  // not bit for bit. 80 ms is the least the format asks for; the error left
  // halves about every 20 ms, so three times that leaves it near 1e-4.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override { return input_.seek(*decoder_, frame, kSeekPreroll); }

  static constexpr std::uint64_t kSeekPreroll = 11520;  // 240 ms at 48 kHz

 private:
  OpusOggReader(ffmpeg_backend::DemuxedInput in, BoxedDecoder dec)
      : input_(std::move(in)), decoder_(std::move(dec)) {}
  ffmpeg_backend::DemuxedInput input_;
  BoxedDecoder decoder_;
};

// Nothing is created on disk before the first non-empty frame (or
// finalize(), which leaves the header pages of a stream of no samples).
// Takes packed U8, I16, I32 and F32 at 48 kHz, refusing other formats at
// create(); the encoder gets I16 (for U8 and I16) or
// F32 (for I32 and F32). PCM is re-chunked to the encoder's frame size; the
// last partial frame goes out short and the encoder pads it, recording the
// padding in the stream so that decoders return exactly the samples written.
class OpusOggWriter final : public ffmpeg_backend::MuxedFileWriter {
 public:
  static IoResult<OpusOggWriter> create(const AudioOutput& output, const OpusOggWriterConfig& config);

  static constexpr std::size_t kDefaultFrameSamples = 960;
  static constexpr std::uint32_t kDefaultBitRate = 96000;

 private:
  OpusOggWriter(AudioOutput output, const OpusOggWriterConfig& config)
      : MuxedFileWriter(std::move(output), "ogg", config.input_format), config_(config) {}
  IoStatus initialize(const AudioFormat& format) override;
  bool empty_stream_needs_a_packet() const override { return true; }

  OpusOggWriterConfig config_;
};

}  // namespace kestrune
