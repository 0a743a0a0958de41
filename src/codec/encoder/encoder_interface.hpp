// Encoder contract: PCM frames in (borrowed), packets out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/codec_error.hpp"
#include "codec/packet.hpp"
#include "base/audio.hpp"

namespace kestrune {

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual const char* name() const = 0;
  virtual std::optional<AudioFormat> input_format() const = 0;
  virtual std::optional<std::size_t> preferred_frame_samples() const = 0;
  // Takes the input format before the first frame, for encoders that only
  // know their frame size once they are opened with it (MP3 below 32 kHz
  // takes 576 samples, not 1152). The default has nothing to do.
  virtual CodecStatus prepare(const AudioFormat& /*format*/) { return {}; }
  virtual std::size_t lookahead_samples() const { return 0; }
  // The frame is only borrowed; nullptr is the end-of-input request.
  virtual CodecStatus send_frame(const AudioFrameView* frame) = 0;
  virtual CodecResult<CodecPacket> receive_packet() = 0;
  virtual CodecStatus reset() = 0;
};

using BoxedEncoder = std::unique_ptr<AudioEncoder>;

}  // namespace kestrune
