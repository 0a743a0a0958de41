// RIFF/WAVE files, read and written by our own code. The reader takes
// integer PCM in 1 to 4 bytes (also with fewer valid bits than that, the
// samples left-justified) and 32/64-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE, in RIFF, RF64 or BW64 files; the writer stores
// 16-, 24- or 32-bit integer or 32- or 64-bit float samples.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/audio.hpp"
#include "base/convert.hpp"

#include "io/file/file_stream.hpp"
#include "io/io.hpp"

namespace kestrune {

// Returns float32 planar frames of at most chunk_samples per channel.
// Sizes that other tools leave wrong are read the way other readers do: a
// data chunk whose size runs past the end of the file (written to a pipe),
// whose size is 0, or which is followed by more samples and nothing else
// (a writer that never finalized) is read up to the end of the file; the
// pad byte after an odd-sized chunk is skipped, never read as a sample.
// Encodings it does not take open, and the first read says what they are
// ("µ-law (format code 7) is not supported").
class WavReader final : public AudioReader {
 public:
  static IoResult<WavReader> open_with_config(const AudioInput& input, std::size_t chunk_samples,
                                              InterruptCheck interrupted = {});

  IoResult<std::optional<AudioFrame>> next_frame() override;
  // Moves within the data chunk; a pipe or device only forwards, by reading.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override;
  // Interleaved frames of the stored type (24-bit samples as the top bytes
  // of I32 ones, float as it is).
  void prefer_native_samples() override { native_ = true; }

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint16_t bits_per_sample() const { return bits_per_sample_; }
  // Samples per channel still to come, when the input's length is known.
  std::optional<std::uint64_t> frames() const;

 private:
  explicit WavReader(InputFile in) : input_(std::move(in)) {}

  // How samples are stored, or why this reader does not take them.
  struct Encoding {
    SampleType type;          // as loaded; 24-bit samples load as I32
    std::size_t bytes;        // per sample in the file
    unsigned unused_bits = 0; // low bits of each sample below the valid ones
  };
  std::expected<Encoding, std::string> encoding() const;

  InputFile input_;
  TimeBase time_base_{1, 1};
  std::int64_t next_pts_ = 0;
  std::size_t chunk_samples_ = 1;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t format_code_ = 0;   // WAVE_FORMAT_EXTENSIBLE resolved to its sub-format
  bool unknown_subformat_ = false;  // extensible with a sub-format GUID of another family
  std::uint16_t channels_ = 0;
  std::uint16_t block_align_ = 0;
  std::uint16_t bits_per_sample_ = 0;  // the container's
  std::uint16_t valid_bits_ = 0;       // of the sample inside it
  std::uint64_t channel_mask_ = 0;  // from WAVE_FORMAT_EXTENSIBLE, 0 otherwise
  std::uint64_t data_size_ = 0;     // bytes of samples to read
  std::uint64_t data_read_ = 0;
  std::uint64_t data_start_ = 0;  // file offset of the first sample (regular files)
  bool native_ = false;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> widened_;  // 24-bit samples as 32-bit
};

// Writes the header at the first non-empty frame (or at finalize() when the
// format is known and no sample came: a valid empty file) and patches its
// sizes in finalize(). 16-bit PCM of one or two channels has the classic
// 16-byte fmt chunk, of more channels WAVE_FORMAT_EXTENSIBLE (with a fact
// chunk); float has the 18-byte fmt chunk and a fact chunk.
// Frames written after finalize() are appended and a later finalize()
// patches the sizes again.
class WavWriter final : public AudioWriter {
 public:
  // Refuses a configured format whose sample rate or channel count the
  // header cannot hold.
  static IoResult<WavWriter> create(const AudioOutput& output, const WavWriterConfig& config);

  IoStatus write_frame(const AudioFrameView& frame) override;
  IoStatus finalize() override;

  // Appends interleaved samples of the output type and counts their bytes.
  IoStatus write_samples(ByteSpan interleaved);

 private:
  WavWriter(OutputFile out, const WavWriterConfig& config);
  IoStatus write_header();
  void count_bytes(std::size_t n);

  OutputFile output_;
  std::optional<std::uint32_t> sample_rate_;
  std::optional<std::uint16_t> channels_;
  std::uint64_t channel_mask_ = 0;
  WavWriterConfig config_;
  std::uint32_t data_bytes_ = 0;
  bool header_written_ = false;
  // Where the header keeps the sizes finalize() patches; 0 for none.
  std::size_t header_bytes_ = 0;
  std::size_t fact_at_ = 0;
  SampleConverter converter_;  // to the stored type
  Bytes packed_;               // 24-bit samples on their way out
};

}  // namespace kestrune
