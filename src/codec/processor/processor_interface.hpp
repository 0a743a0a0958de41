// Processor contract: PCM frames in (borrowed), PCM frames out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/codec_error.hpp"
#include "base/audio.hpp"

namespace kestrune {

class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  virtual const char* name() const = 0;
  virtual std::optional<AudioFormat> input_format() const = 0;
  virtual std::optional<AudioFormat> output_format() const = 0;
  virtual std::size_t delay_samples() const { return 0; }
  // The frame is only borrowed; nullptr is the end-of-input request (flush).
  virtual CodecStatus send_frame(const AudioFrameView* frame) = 0;
  // The same with a frame the caller gives away (pipeline nodes own their
  // buffers): a processor that would copy the samples may take them. The
  // default lends it to send_frame.
  virtual CodecStatus send_owned_frame(AudioFrame frame) { return send_frame(&frame); }
  virtual CodecResult<AudioFrame> receive_frame() = 0;
  // Processors that turn every frame at once into one frame of the same
  // format and size may write it into memory the caller owns (one span per
  // plane, each the size of the frame's plane) instead of queueing it, which
  // saves the caller a copy: process_into does what send_frame followed by
  // receive_frame would, with the same errors; an empty frame writes
  // nothing. The others answer false and refuse with Unsupported.
  virtual bool processes_into() const { return false; }
  virtual CodecStatus process_into(const AudioFrameView& /*frame*/, std::span<const std::span<std::uint8_t>> /*out*/) {
    return std::unexpected(CodecError::unsupported("this processor cannot write into caller memory"));
  }
  virtual CodecStatus reset() = 0;
};

using BoxedProcessor = std::unique_ptr<AudioProcessor>;

}  // namespace kestrune
