// The part every encoding file writer (MP3, AAC ADTS, FLAC, Ogg Opus)
// shares once its first frame arrived: the input format it locked, the
// conversion to the sample format its encoder takes, the encoder, and the
// re-chunking to the encoder's frame size. Packets leave through the
// writer's own sink (raw bytes, ADTS frames, a muxer), in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <utility>

#include "codec/encoder/chunked_encoder.hpp"
#include "codec/encoder/ffmpeg_encoder.hpp"
#include "base/convert.hpp"
#include "base/frame_window.hpp"
#include "base/io_error.hpp"

namespace kestrune {

// Adapts a member encoder's create() result to EncodedStream::open.
template <class E>
IoResult<std::unique_ptr<ffmpeg_backend::FfmpegEncoder>> opened_encoder(CodecResult<std::unique_ptr<E>> r) {
  if (!r) return io_codec_failure(std::move(r.error()));
  return std::unique_ptr<ffmpeg_backend::FfmpegEncoder>(std::move(*r));
}

// Refuse at create() a sample rate the file format cannot store, naming
// the limit: above `max`, or outside `stored`. A rate of 0 is left to the
// first frame ("failed to create AudioFifo").
IoStatus check_sample_rate(std::uint32_t rate, std::uint32_t max, const char* format);
IoStatus check_sample_rate(std::uint32_t rate, std::span<const std::uint32_t> stored, const char* format);

class EncodedStream {
 public:
  using Encoder = ffmpeg_backend::FfmpegEncoder;

  // Locks `input`; the encoder is opened by `open_encoder(encoder_format)`
  // (the input format with `encoder_samples` as its sample format) and
  // takes frames of its own frame size, or `default_frame_samples` when it
  // reports none.
  template <class Open>
  static IoResult<EncodedStream> open(const AudioFormat& input, SampleFormat encoder_samples,
                                      std::size_t default_frame_samples, Open&& open_encoder) {
    if (input.sample_rate == 0) return io_format_failure("failed to create AudioFifo");
    const AudioFormat encoder_format = with_sample_format(input, encoder_samples);
    IoResult<std::unique_ptr<Encoder>> encoder = std::forward<Open>(open_encoder)(encoder_format);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return start(input, encoder_format, std::move(*encoder), default_frame_samples);
  }

  Encoder& encoder() { return *encoder_; }
  const AudioFormat& input_format() const { return input_; }
  std::size_t frame_samples() const { return chunker_.frame_samples(); }
  std::size_t buffered_samples() const { return chunker_.buffered_samples(); }
  std::uint64_t samples_encoded() const { return chunker_.samples_sent(); }

  // Buffers `frame` (which must be in the input format), encodes every
  // whole frame, and hands the packets to `sink` (PacketSink: IoStatus
  // (const CodecPacket&)). Packets made before a failure are still handed
  // over; the first failure is returned.
  template <class Sink>
  IoStatus write(const AudioFrameView& frame, Sink&& sink) {
    auto whole = checked_input(frame);
    if (!whole) return std::unexpected(std::move(whole.error()));
    // Piece by piece, each one's packets handed over before the next: a
    // long frame buffers no more than a short one.
    for (std::size_t from = 0; from < whole->total_samples(); from += kConvertSamples) {
      whole->show(from, kConvertSamples);
      if (IoStatus st = deliver(encode(*whole), sink); !st) return st;
    }
    return {};
  }
  // Encodes the short rest, ends the input, drains the encoder.
  template <class Sink>
  IoStatus finish(Sink&& sink) {
    return deliver(encode_end(), sink);
  }

 private:
  EncodedStream(const AudioFormat& input, std::unique_ptr<Encoder> encoder, ChunkedEncoder chunker)
      : input_(input), encoder_(std::move(encoder)), chunker_(std::move(chunker)),
        // Powers of two: integer material that went through float (16 bits
        // sent to a 24-bit FLAC stream) comes back with its low bits zero.
        converter_(chunker_.format().sample_format, FloatToInt::PowerOfTwo) {}
  static IoResult<EncodedStream> start(const AudioFormat& input, const AudioFormat& encoder_format,
                                       std::unique_ptr<Encoder> encoder, std::size_t default_frame_samples);
  // The whole of `frame`, which must be in the input format.
  IoResult<FrameWindow> checked_input(const AudioFrameView& frame) const;
  IoStatus encode(const AudioFrameView& piece);
  IoStatus encode_end();

  template <class Sink>
  IoStatus deliver(IoStatus encoded, Sink& sink) {
    IoStatus delivered;
    for (; !queue_.empty(); queue_.pop_front())
      if (delivered) delivered = sink(queue_.front());
    if (!delivered) return delivered;
    return encoded;
  }

  AudioFormat input_;
  std::unique_ptr<Encoder> encoder_;
  ChunkedEncoder chunker_;
  SampleConverter converter_;  // to the encoder's samples, when they differ
  PacketQueue queue_;
};

}  // namespace kestrune
