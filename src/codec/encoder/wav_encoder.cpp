/*
 * Turns PCM frames into WAV payload packets without an external codec. send_frame checks one frame
 * and stores it, interleaved, as the single pending packet; receive_packet hands that packet out.
 * A null frame marks the end, after which receive_packet reports end of stream once nothing is
 * pending. The format locks at the first non-empty frame, and reset forgets it unless
 * format_fixed_ is set.
 */
#include "codec/encoder/wav_encoder.hpp"

#include <cstring>

#include "base/format_report.hpp"

namespace kestrune {

CodecStatus WavEncoder::send_frame(const AudioFrameView* frame) {
  if (flushed_) return std::unexpected(CodecError::invalid_state("already flushed"));
  // Holds one packet at a time: a frame sent before the previous packet is received gets again().
  if (pending_) return std::unexpected(CodecError::again());
  if (!frame) {
    flushed_ = true;
    return {};
  }
  const AudioFormat fmt = frame->format();
  const std::size_t n = frame->nb_samples();
  if (n == 0) return {};  // nothing to carry; does not lock the format
  if (!format_) format_ = fmt;
  if (fmt != *format_) {
    report_input_format_mismatch("WavEncoder", *format_, fmt);
    return std::unexpected(CodecError::invalid_data("input AudioFormat mismatch"));
  }

  const std::size_t bps = fmt.bytes_per_sample();
  const std::size_t channels = fmt.channels;
  Bytes payload;
  if (fmt.is_planar()) {
    // Read every plane up front so a short or missing plane is refused
    // before anything is read past its end.
    std::vector<const std::uint8_t*> src(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      auto plane = frame->plane(c);
      if (!plane) return std::unexpected(CodecError::invalid_data("missing plane"));
      // Each plane holds one channel, so 480 samples of 16-bit audio need exactly 960 bytes per
      // plane.
      if (plane->size() != n * bps) return std::unexpected(CodecError::invalid_data("unexpected plane size"));
      src[c] = plane->data();
    }
    payload.resize(n * channels * bps);
    std::uint8_t* out = payload.data();
    // Interleaves sample by sample, so stereo comes out as L0 R0 L1 R1.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < channels; ++c) {
        std::memcpy(out, src[c] + i * bps, bps);
        out += bps;
      }
  } else {
    auto plane = frame->plane(0);
    if (!plane) return std::unexpected(CodecError::invalid_data("missing plane 0"));
    // For example, 480 stereo 16-bit samples must arrive as exactly 1920 bytes.
    if (plane->size() != n * channels * bps)
      return std::unexpected(CodecError::invalid_data("unexpected interleaved plane size"));
    payload.assign(plane->begin(), plane->end());
  }

  CodecPacket pkt;
  pkt.pts = frame->pts();
  pkt.duration = static_cast<std::int64_t>(n);  // a sample count, not time-base units
  pkt.data = std::move(payload);
  pkt.time_base = frame->time_base();
  pending_.emplace(std::move(pkt));
  return {};
}

CodecResult<CodecPacket> WavEncoder::receive_packet() {
  if (pending_) {
    CodecPacket out = std::move(*pending_);
    pending_.reset();
    return out;
  }
  // Once the flush is done and the last packet is taken, the stream is over; before the flush,
  // more input is needed.
  if (flushed_) return std::unexpected(CodecError::eof());
  return std::unexpected(CodecError::again());
}

CodecStatus WavEncoder::reset() {
  pending_.reset();
  flushed_ = false;
  if (!format_fixed_) format_.reset();
  return {};
}

}  // namespace kestrune
