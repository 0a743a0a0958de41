// Shared machinery of the processors that lock their input format and turn
// every frame into exactly one output frame of the same format: identity,
// gain and compressor. They differ only in what they do to the copied
// samples and in how they get ready for their first format.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/format_report.hpp"
#include "base/output_queue.hpp"
#include "codec/processor/processor_interface.hpp"

namespace kestrune {

// Checks the frame's planes against `format` (plane count, presence and
// byte size; all InvalidData).
CodecStatus check_planes(const AudioFrameView& frame, const AudioFormat& format);

class PcmCopyProcessor : public AudioProcessor {
 public:
  std::optional<AudioFormat> input_format() const override { return input_format_; }
  std::optional<AudioFormat> output_format() const override { return input_format_; }
  CodecStatus send_frame(const AudioFrameView* frame) override;
  // Takes the planes instead of copying them; results are the same.
  CodecStatus send_owned_frame(AudioFrame frame) override;
  CodecResult<AudioFrame> receive_frame() override;
  bool processes_into() const override { return true; }
  CodecStatus process_into(const AudioFrameView& frame, std::span<const std::span<std::uint8_t>> out) override;
  CodecStatus reset() override;

 protected:
  explicit PcmCopyProcessor(std::optional<AudioFormat> format)
      : input_format_(format), fixed_format_(format.has_value()) {}

  // "IdentityProcessor", ...: the component name in mismatch reports.
  virtual const char* component() const = 0;
  // A non-empty frame arrives while no format is locked; an error refuses
  // it and leaves the format unlocked.
  virtual CodecStatus prepare_format(const AudioFormat&) { return {}; }
  // Refuses a frame before any sample is copied (the planes passed the
  // size checks).
  virtual CodecStatus check_ready(const AudioFormat&) { return {}; }
  // Transforms, in place and in order, consecutive pieces of the frame:
  // `pieces` holds the same samples of every plane. A borrowed frame is
  // copied a cache-sized piece at a time and each piece is processed while
  // it is still in cache; an owned frame's planes come whole. Pieces of an
  // interleaved plane hold whole sample frames.
  virtual CodecStatus process_pieces(std::span<const std::span<std::uint8_t>> pieces, const AudioFormat& format) = 0;
  // Copies pieces `src` into `dst` (same sizes) and transforms them there,
  // with the results process_pieces gives; a processor that can transform
  // on the way does both in one pass. The default copies, then calls
  // process_pieces. Used by process_into.
  virtual CodecStatus process_copies(std::span<const ByteSpan> src, std::span<const std::span<std::uint8_t>> dst,
                                     const AudioFormat& format);
  // Extra reset work; `forget_format` is true when the format is unlocked.
  virtual void on_reset(bool /*forget_format*/) {}

  bool fixed_format() const { return fixed_format_; }

 private:
  // Both sends; `owned` (the same frame as `frame`) gives its planes away.
  CodecStatus accept(const AudioFrameView* frame, AudioFrame* owned);
  // Refuses any input after a flush, and while an output waits.
  CodecStatus check_accepting() const;
  // A non-empty frame's format (locking it if none is) and planes.
  CodecStatus admit(const AudioFrameView& frame);
  CodecResult<std::vector<Bytes>> copy_and_process(const AudioFrameView& frame);
  // Calls `piece_at(at, len)` for consecutive pieces of the frame's planes
  // (byte offset and length in every plane) with sources_ holding them.
  template <class Piece>
  CodecStatus for_each_piece(const AudioFrameView& frame, Piece piece_at);

  OutputQueue<AudioFrame> out_queue_;
  // One per plane, kept between frames: the piece being read, and where
  // it is processed.
  std::vector<ByteSpan> sources_;
  std::vector<std::span<std::uint8_t>> pieces_;
  std::optional<AudioFormat> input_format_;
  bool fixed_format_ = false;
};

}  // namespace kestrune
