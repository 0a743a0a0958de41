/*
 * Checks sample rates against a format's limits and runs the steps that EncodedStream's write and
 * finish templates drive. encode pushes each piece into the chunker, converting it first only when
 * the encoder's sample format differs, and encodes every whole frame into queue_. encode_end
 * encodes the remainder and drains the encoder into the same queue.
 */
#include "io/file/encoded_stream.hpp"

#include <algorithm>
#include <string>

namespace kestrune {

IoStatus check_sample_rate(std::uint32_t rate, std::uint32_t max, const char* format) {
  if (rate <= max) return {};
  const std::string m = std::string(format) + " stores sample rates up to " + std::to_string(max) + " Hz, not " +
                        std::to_string(rate) + " Hz";
  return io_format_failure(m.c_str());
}

IoStatus check_sample_rate(std::uint32_t rate, std::span<const std::uint32_t> stored, const char* format) {
  // A rate of 0 passes here, so EncodedStream::open reports it instead.
  if (rate == 0 || std::find(stored.begin(), stored.end(), rate) != stored.end()) return {};
  std::string m = std::string(format) + " stores only the sample rates ";
  for (std::size_t i = 0; i < stored.size(); ++i)
    m += (i == 0 ? "" : i + 1 == stored.size() ? " and " : ", ") + std::to_string(stored[i]);
  m += " Hz, not " + std::to_string(rate) + " Hz";
  return io_format_failure(m.c_str());
}

IoResult<EncodedStream> EncodedStream::start(const AudioFormat& input, const AudioFormat& encoder_format,
                                             std::unique_ptr<Encoder> encoder, std::size_t default_frame_samples) {
  // The encoder's own frame size takes precedence over the default.
  const std::size_t frame = encoder->codec_frame_size().value_or(default_frame_samples);
  // Muxers need timestamps; raw streams do not mind them.
  auto chunker = ChunkedEncoder::create(encoder_format, frame, ChunkedEncoder::Stamps::SampleCount);
  if (!chunker) return io_format_failure("failed to create AudioFifo");
  return EncodedStream(input, std::move(encoder), std::move(*chunker));
}

IoResult<FrameWindow> EncodedStream::checked_input(const AudioFrameView& frame) const {
  // Compares the whole format, so a frame differing only in sample rate or layout is refused as
  // well.
  if (frame.format() != input_) return io_format_failure("AudioFifo push failed (format mismatch?)");
  auto whole = FrameWindow::over(frame);
  if (!whole) return io_format_failure("AudioFifo push failed (format mismatch?)");
  return std::move(*whole);
}

IoStatus EncodedStream::encode(const AudioFrameView& piece) {
  // When the sample formats match, the piece is pushed as it is and converter_ is not used.
  if (input_.sample_format == chunker_.format().sample_format) {
    if (!chunker_.push(piece)) return io_format_failure("AudioFifo push failed (format mismatch?)");
  } else {
    auto converted = converter_.convert(piece);
    if (!converted || !chunker_.push(*converted)) return io_format_failure("AudioFifo push failed (format mismatch?)");
  }
  return io_from_codec(chunker_.encode_whole_frames(*encoder_, queue_));
}

IoStatus EncodedStream::encode_end() {
  // A failure while encoding the short rest returns before the encoder is told the input has
  // ended.
  if (auto st = chunker_.encode_rest(*encoder_, queue_); !st) return io_codec_failure(std::move(st.error()));
  return io_from_codec(ChunkedEncoder::finish(*encoder_, queue_));
}

}  // namespace kestrune
