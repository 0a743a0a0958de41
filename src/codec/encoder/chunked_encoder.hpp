// Re-chunks PCM into frames of one fixed size and drives an encoder with
// them: whole frames as soon as they fill up, the partial rest when asked,
// then the end of input and a bounded drain. Every file writer that encodes
// and the Python Encoder go through this one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "codec/encoder/encoder_interface.hpp"
#include "base/fifo.hpp"

namespace kestrune {

// Packets in the order the encoder produced them; the caller empties it.
using PacketQueue = std::deque<CodecPacket>;

class ChunkedEncoder {
 public:
  // Which pts the frames sent to the encoder carry.
  enum class Stamps {
    Carried,      // what the FIFO carries over from the frames pushed
    SampleCount,  // samples sent so far, in 1/sample rate (what muxers need)
  };

  // Fails only for a format the FIFO cannot take (sample rate 0).
  static AudioResult<ChunkedEncoder> create(const AudioFormat& format, std::size_t frame_samples, Stamps stamps);

  const AudioFormat& format() const { return fifo_.format(); }
  std::size_t frame_samples() const { return frame_samples_; }
  // Samples per channel waiting for a whole frame.
  std::size_t buffered_samples() const { return fifo_.available_samples(); }
  // Samples per channel sent to the encoder since creation or clear().
  std::uint64_t samples_sent() const { return sent_; }

  AudioResult<void> push(const AudioFrameView& frame) { return fifo_.push_frame(frame); }
  // Drops what is buffered; counting restarts at 0.
  void clear();

  // Sends every whole frame buffered, collecting the packets each yields
  // until the encoder wants more input.
  CodecStatus encode_whole_frames(AudioEncoder& encoder, PacketQueue& out);
  // Sends what is left as one short last frame (nothing when empty).
  CodecStatus encode_rest(AudioEncoder& encoder, PacketQueue& out);
  // Tells the encoder the input ended and collects packets until it is
  // drained. An encoder that keeps answering "again" after the end of input
  // (FFmpeg's never do) fails after a bounded number of tries instead of
  // looping for ever.
  static CodecStatus finish(AudioEncoder& encoder, PacketQueue& out);

 private:
  ChunkedEncoder(AudioFifo fifo, std::size_t frame_samples, Stamps stamps)
      : fifo_(std::move(fifo)), frame_samples_(frame_samples), stamps_(stamps) {}
  CodecStatus send(AudioEncoder& encoder, std::size_t n, const char* pop_failure, PacketQueue& out);

  AudioFifo fifo_;
  std::size_t frame_samples_;
  Stamps stamps_;
  std::uint64_t sent_ = 0;
};

}  // namespace kestrune
