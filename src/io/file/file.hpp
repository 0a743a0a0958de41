// Format-dispatching file reader and writer: each owns one concrete
// reader or writer of its format.
#pragma once

#include <string>

#include "io/file/byte_stream.hpp"
#include "io/file/output_target.hpp"
#include "io/io.hpp"

namespace kestrune {

class AudioFileReader final : public AudioReader {
 public:
  // chunk_samples only affects WAV. Directories are refused; devices and
  // pipes are read as streams, `interrupted` being asked while they wait or
  // run on (see InterruptCheck).
  static IoResult<AudioFileReader> open(const AudioInput& input, AudioFileFormat format,
                                        std::size_t chunk_samples, InterruptCheck interrupted = {});
  IoResult<std::optional<AudioFrame>> next_frame() override { return inner_->next_frame(); }
  // Sample-accurate in every format: WAV moves in the file; MP3 and AAC
  // restart decoding a few frames before the target (MP3 with its gapless
  // trims kept); FLAC and Ogg Opus seek in the container and decode
  // forward from there (Opus with 240 ms of pre-roll). A pipe or device
  // only moves forward, by reading.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override { return inner_->seek(frame); }
  void prefer_native_samples() override { inner_->prefer_native_samples(); }
  std::optional<std::uint64_t> length_hint() const override { return inner_->length_hint(); }

 private:
  explicit AudioFileReader(BoxedAudioReader inner) : inner_(std::move(inner)) {}
  BoxedAudioReader inner_;
};

// In the atomic mode (the default) the file appears under `path` only once
// finalize() succeeded; until then it is a hidden temporary file beside it
// (see OutputTarget), removed when the writer fails to create or finalize
// or is dropped without finalize(). Frames written after a successful
// finalize() go on into the finished file, as in the direct mode. An output
// that is not a path is always written in place.
class AudioFileWriter final : public AudioWriter {
 public:
  static IoResult<AudioFileWriter> create(const AudioOutput& output, const AudioFileWriterConfig& config,
                                          OutputMode mode = OutputMode::Atomic);
  IoStatus write_frame(const AudioFrameView& frame) override { return inner_->write_frame(frame); }
  IoStatus finalize() override;

 private:
  AudioFileWriter(OutputTarget target, BoxedAudioWriter inner)
      : target_(std::move(target)), inner_(std::move(inner)) {}
  // Declared first: the writer closes its file before the target discards it.
  OutputTarget target_;
  BoxedAudioWriter inner_;
};

}  // namespace kestrune
