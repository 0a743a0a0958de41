// A reader as a runner source: its frames become PCM buffers without
// leaving native code. Read errors keep their kind (`Io` around the
// reader's error, naming the file).
#pragma once

#include <optional>
#include <utility>

#include "io/io.hpp"
#include "pipeline/node/node_interface.hpp"
#include "stream/source/audio_source.hpp"

namespace kestrune {

class ReaderSource final : public AudioSource<NodeBuffer> {
 public:
  // `first`: a frame already read from `reader` (to learn the stream's
  // format), given out before the reader's next one.
  explicit ReaderSource(BoxedAudioReader reader, std::optional<AudioFrame> first = std::nullopt)
      : reader_(std::move(reader)), first_(std::move(first)) {}

  RunnerResult<std::optional<NodeBuffer>> pull() override {
    if (first_) return std::optional<NodeBuffer>(NodeBuffer(*std::exchange(first_, std::nullopt)));
    IoResult<std::optional<AudioFrame>> frame = reader_->next_frame();
    if (!frame) return std::unexpected(RunnerError::from_io(std::move(frame.error())));
    if (!*frame) return std::optional<NodeBuffer>();
    return std::optional<NodeBuffer>(NodeBuffer(std::move(**frame)));
  }

 private:
  BoxedAudioReader reader_;
  std::optional<AudioFrame> first_;
};

}  // namespace kestrune
