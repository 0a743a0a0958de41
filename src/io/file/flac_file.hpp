// Native FLAC files through FFmpeg's FLAC demuxer/muxer and our FLAC
// decoder; written with our FLAC encoder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "io/file/muxed_file.hpp"
#include "io/io.hpp"

namespace kestrune {

// A stream the linked FFmpeg cannot decode (32 bits per sample before
// FFmpeg 6) is refused at open with the reason, never read as empty.
class FlacReader final : public AudioReader {
 public:
  static IoResult<FlacReader> open(const std::string& path, InterruptCheck interrupted = {});
  IoResult<std::optional<AudioFrame>> next_frame() override { return input_.next_frame(*decoder_); }

 private:
  FlacReader(ffmpeg_backend::DemuxedInput in, BoxedDecoder dec) : input_(std::move(in)), decoder_(std::move(dec)) {}
  ffmpeg_backend::DemuxedInput input_;
  BoxedDecoder decoder_;
};

// Nothing is created on disk before the first non-empty frame. Every sample
// type is taken in either layout: FLAC stores packed integers, 16 bits for
// U8 and I16 input and 24 bits (FFmpeg's limit) for the others, converted
// as convert.hpp says. PCM is re-chunked to the encoder's frame size; the
// last frame goes out short.
class FlacWriter final : public ffmpeg_backend::MuxedFileWriter {
 public:
  static IoResult<FlacWriter> create(const std::string& path, const FlacWriterConfig& config);

  static constexpr std::size_t kDefaultFrameSamples = 4096;

 private:
  FlacWriter(std::string path, const FlacWriterConfig& config)
      : MuxedFileWriter(std::move(path), "flac"), config_(config) {}
  IoStatus initialize(const AudioFrameView& frame) override;

  FlacWriterConfig config_;
};

}  // namespace kestrune
