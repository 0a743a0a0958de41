// Processor contract: PCM frames in (borrowed), PCM frames out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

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
  virtual CodecStatus reset() = 0;
};

using BoxedProcessor = std::unique_ptr<AudioProcessor>;

}  // namespace kestrune
