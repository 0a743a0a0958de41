// File reading and writing: the reader and writer contracts, the file
// format names and the writer configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/audio.hpp"
#include "base/io_error.hpp"

namespace kestrune {

// Asked by the readers while they open or read: when a signal cuts a wait
// short and, now and then, while an input that may never end (a device, a
// pipe) is read. `true` stops the read with the "Interrupted system call"
// io error. The Python layer answers from its pending signals, so Ctrl-C
// stops reading /dev/zero or a silent pipe.
using InterruptCheck = std::function<bool()>;

// Every format reader. After end of stream (nullopt) it keeps reporting it.
class AudioReader {
 public:
  virtual ~AudioReader() = default;
  virtual IoResult<std::optional<AudioFrame>> next_frame() = 0;
  // Moves to sample frame `frame` of the stream (0 is its first sample, as
  // next_frame() returns them) and returns where the next frame now starts:
  // `frame`, or the stream's length when it ends before. A reader that
  // cannot seek says why.
  virtual IoResult<std::uint64_t> seek(std::uint64_t frame);
  // Lets frames come in the stream's own sample type and layout rather
  // than the reader's usual ones (the WAV reader's float32 planar), for
  // callers that convert them anyway: integer samples then reach them
  // exactly. The decoders' readers give their decoder's samples regardless.
  virtual void prefer_native_samples() {}
  // About how many sample frames the stream holds, where the reader knows
  // without decoding (to size a whole-file buffer; never less than the
  // samples it gives, or a buffer sized by it has to grow).
  virtual std::optional<std::uint64_t> length_hint() const { return std::nullopt; }
};

// Every PCM destination: files, line writers, parallel writers.
class AudioWriter {
 public:
  virtual ~AudioWriter() = default;
  virtual IoStatus write_frame(const AudioFrameView& frame) = 0;
  // Completes the output; owners call it once after the last frame.
  virtual IoStatus finalize() = 0;
};

using BoxedAudioReader = std::unique_ptr<AudioReader>;
using BoxedAudioWriter = std::unique_ptr<AudioWriter>;

enum class AudioFileFormat { AacAdts, Flac, Mp3, OpusOgg, Wav };

// "aac_adts", "flac", "mp3", "opus_ogg", "wav"
const char* audio_file_format_name(AudioFileFormat f);

// Pcm16 and F32 are the formats the writer's own name texts select; the
// others are chosen by the Python write() function's subtype.
enum class WavSampleFormat { Pcm16, F32, Pcm24, Pcm32, F64 };

struct AacAdtsWriterConfig {
  AudioFormat input_format;
  std::optional<std::uint32_t> bitrate;
};
struct FlacWriterConfig {
  AudioFormat input_format;
  std::optional<std::int32_t> compression_level;
  // 16 or 24 bits per stored sample; absent: 16 for U8 and I16 input, 24
  // for the others.
  std::optional<std::uint8_t> bits;
};
struct Mp3WriterConfig {
  AudioFormat input_format;
  std::uint32_t bitrate = 128000;
};
struct OpusOggWriterConfig {
  AudioFormat input_format;
  std::optional<std::uint32_t> bitrate;
};
struct WavWriterConfig {
  // Absent: sample rate and channels come from the first frame.
  std::optional<AudioFormat> input_format;
  WavSampleFormat output = WavSampleFormat::Pcm16;
};

using AudioFileWriterConfig =
    std::variant<AacAdtsWriterConfig, FlacWriterConfig, Mp3WriterConfig, OpusOggWriterConfig, WavWriterConfig>;

}  // namespace kestrune
