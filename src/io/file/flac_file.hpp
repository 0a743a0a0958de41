// Native FLAC files through FFmpeg's FLAC demuxer/muxer and our FLAC
// decoder; written with our FLAC encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/file/muxed_file.hpp"
#include "io/io.hpp"

namespace kestrune {

// A stream the linked FFmpeg cannot decode (32 bits per sample before
// FFmpeg 6) is refused at open with the reason, never read as empty. A file
// cut short returns every whole frame and then fails with "truncated FLAC
// file": its last frame does not decode once the input has run out, or
// fewer samples came than STREAMINFO declares.
class FlacReader final : public AudioReader {
 public:
  static IoResult<FlacReader> open(const AudioInput& input, InterruptCheck interrupted = {});
  IoResult<std::optional<AudioFrame>> next_frame() override;
  // FLAC frames decode on their own: the container's seek and a cut of the
  // frame holding the target give exactly the samples of a full decode.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override;

 private:
  FlacReader(ffmpeg_backend::DemuxedInput in, BoxedDecoder dec, std::uint64_t declared)
      : input_(std::move(in)), decoder_(std::move(dec)), declared_(declared) {}
  AudioIOError truncated() const;

  ffmpeg_backend::DemuxedInput input_;
  BoxedDecoder decoder_;
  std::uint64_t declared_ = 0;  // samples per channel in STREAMINFO; 0: unknown
  std::uint64_t returned_ = 0;
  bool ended_ = false;
};

// Nothing is created on disk before the first non-empty frame (or
// finalize(), which leaves a stream of no samples). Sample rates above
// 1048575 Hz (STREAMINFO's 20 bits) are refused at create(). Every sample
// type is taken in either layout: FLAC stores packed integers, 16 bits for
// U8 and I16 input and 24 bits (FFmpeg's limit) for the others, converted
// as convert.hpp says. PCM is re-chunked to the encoder's frame size; the
// last frame goes out short.
class FlacWriter final : public ffmpeg_backend::MuxedFileWriter {
 public:
  static IoResult<FlacWriter> create(const AudioOutput& output, const FlacWriterConfig& config);

  static constexpr std::size_t kDefaultFrameSamples = 4096;
  static constexpr std::uint32_t kMaxSampleRate = (1u << 20) - 1;

 private:
  FlacWriter(AudioOutput output, const FlacWriterConfig& config)
      : MuxedFileWriter(std::move(output), "flac", config.input_format), config_(config) {}
  IoStatus initialize(const AudioFormat& format) override;

  FlacWriterConfig config_;
};

}  // namespace kestrune
