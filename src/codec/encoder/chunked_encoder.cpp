/*
 * Buffers pushed PCM in a FIFO, pops it in fixed-size frames, stamps each frame's pts when asked,
 * and hands it to an encoder, collecting every packet until the encoder answers again. finish()
 * then drains the encoder after the end of input.
 */
#include "codec/encoder/chunked_encoder.hpp"

namespace kestrune {

namespace {
// The number of consecutive again answers allowed after the end of input; each packet received
// resets the count.
constexpr int kMaxDrainRetries = 1000;
}  // namespace

AudioResult<ChunkedEncoder> ChunkedEncoder::create(const AudioFormat& format, std::size_t frame_samples,
                                                   Stamps stamps) {
  auto fifo = AudioFifo::create(format, 1, static_cast<std::int32_t>(format.sample_rate));
  if (!fifo) return std::unexpected(fifo.error());
  return ChunkedEncoder(std::move(*fifo), frame_samples, stamps);
}

void ChunkedEncoder::clear() {
  // Rebuilt with the same format and time base rather than drained.
  fifo_ = *AudioFifo::create(fifo_.format(), fifo_.time_base().num, fifo_.time_base().den);
  sent_ = 0;
}

CodecStatus ChunkedEncoder::send(AudioEncoder& encoder, std::size_t n, const char* pop_failure, PacketQueue& out) {
  auto popped = fifo_.pop_frame(n);
  if (!popped || !*popped) return std::unexpected(CodecError::invalid_data(pop_failure));
  AudioFrame& frame = **popped;
  // With 1024-sample frames the pts run 0, 1024, 2048. sent_ grows only after the encoder has
  // accepted the frame.
  if (stamps_ == Stamps::SampleCount) frame.set_pts(static_cast<std::int64_t>(sent_));
  if (auto st = encoder.send_frame(&frame); !st) return st;
  sent_ += n;
  for (;;) {
    auto p = encoder.receive_packet();
    if (!p) {
      if (p.error().is_again()) return {};
      return std::unexpected(std::move(p.error()));
    }
    out.push_back(std::move(*p));
  }
}

CodecStatus ChunkedEncoder::encode_whole_frames(AudioEncoder& encoder, PacketQueue& out) {
  // A frame size of 0 sends no whole frames and leaves everything to encode_rest(). With 2500
  // samples buffered and 1024 per frame, two frames are sent and 452 samples stay.
  while (frame_samples_ > 0 && fifo_.available_samples() >= frame_samples_)
    if (auto st = send(encoder, frame_samples_, "failed to pop frame from fifo", out); !st) return st;
  return {};
}

CodecStatus ChunkedEncoder::encode_rest(AudioEncoder& encoder, PacketQueue& out) {
  const std::size_t rest = fifo_.available_samples();
  if (rest == 0) return {};
  return send(encoder, rest, "failed to pop last frame from fifo", out);
}

CodecStatus ChunkedEncoder::finish(AudioEncoder& encoder, PacketQueue& out) {
  if (auto st = encoder.send_frame(nullptr); !st) return st;
  int retries = 0;
  for (;;) {
    auto p = encoder.receive_packet();
    if (p) {
      retries = 0;
      out.push_back(std::move(*p));
      continue;
    }
    if (p.error().is_eof()) return {};
    if (!p.error().is_again()) return std::unexpected(std::move(p.error()));
    if (++retries > kMaxDrainRetries) return std::unexpected(CodecError::other("encoder stalled after end of input"));
  }
}

}  // namespace kestrune
