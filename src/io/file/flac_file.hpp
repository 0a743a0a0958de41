// Native FLAC files: read through libFLAC (libflac_reader.hpp) or FFmpeg's
// FLAC demuxer and our FLAC decoder; written with our FLAC encoder through
// FFmpeg's muxer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/file/muxed_file.hpp"
#include "io/io.hpp"

namespace kestrune {

// FLAC files decode through libFLAC when the build has it (libflac_built()),
// else through FFmpeg's demuxer and decoder; both give the same frames:
// interleaved integers, 16-bit for streams of up to 16 bits per sample and
// 32-bit above, the stored bits at the top. A file cut short returns every
// whole frame and then fails with "truncated FLAC file": its last frame
// does not decode once the input has run out, or fewer samples came than
// STREAMINFO declares.
class FlacReader final : public AudioReader {
 public:
  enum class Decoding { Libflac, Ffmpeg };
  static bool libflac_built();

  static IoResult<FlacReader> open(const AudioInput& input, InterruptCheck interrupted = {});
  // Through the one decoder named; Libflac fails as unsupported in a build
  // without it.
  static IoResult<FlacReader> open_with(Decoding decoding, const AudioInput& input, InterruptCheck interrupted = {});
  IoResult<std::optional<AudioFrame>> next_frame() override { return inner_->next_frame(); }
  // FLAC frames decode on their own: a seek gives exactly the samples of a
  // full decode from the target on.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override { return inner_->seek(frame); }

 private:
  explicit FlacReader(BoxedAudioReader inner) : inner_(std::move(inner)) {}
  BoxedAudioReader inner_;
};

// "truncated FLAC file: the stream ends after <returned> of <declared>
// samples" (declared 0: unknown, the cut went through a frame).
AudioIOError flac_truncated(std::uint64_t returned, std::uint64_t declared);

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
