/*
 * Reads and writes RIFF/WAVE files by parsing and building the chunk bytes directly. The reader
 * scans the chunks once at open, keeps the fmt fields and the data chunk's offset and size, then
 * seeks back to the data. next_frame turns 16-bit PCM or 32-bit float data into planar float
 * frames of at most chunk_samples_ samples. The writer learns its rate and channel count from the
 * config or the first frame and writes a 44-byte header with zero size fields. It converts each
 * frame to packed I16 or F32 and patches the two size fields in finalize.
 */
#include "common/io/file/wav_file.hpp"

#include <cstring>
#include <limits>

#include "common/audio/convert.hpp"

namespace kestrune {

namespace {

// RIFF size fields are 32 bits wide, so every byte count is capped here.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// These are the WAV format codes for integer PCM and IEEE float.
constexpr std::uint16_t kPcm = 1, kFloat = 3;

// Channel masks: front centre for mono, front left and right for stereo, and 0 for any other
// count.
std::uint64_t layout_for(std::uint16_t channels) { return channels == 1 ? 0x4 : channels == 2 ? 0x3 : 0; }

// memcpy allows unaligned reads. The value comes back in host byte order.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

IoResult<WavReader> WavReader::open_with_config(const std::string& path, std::size_t chunk_samples) {
  auto in = InputFile::open(path);
  if (!in) return std::unexpected(in.error());
  WavReader r(std::move(*in));
  std::uint8_t id[4], word[4];
  if (auto s = r.input_.read_exact(id, 4); !s) return std::unexpected(s.error());
  if (std::memcmp(id, "RIFF", 4) != 0) return std::unexpected(AudioIOError::format("not RIFF"));
  // The RIFF size word is read but never used. The chunk scan runs to end of file instead.
  if (auto s = r.input_.read_exact(word, 4); !s) return std::unexpected(s.error());
  if (auto s = r.input_.read_exact(id, 4); !s) return std::unexpected(s.error());
  if (std::memcmp(id, "WAVE", 4) != 0) return std::unexpected(AudioIOError::format("not WAVE"));

  bool fmt_seen = false, data_seen = false;
  std::int64_t data_start = 0;
  for (;;) {
    // Running out of chunk ids ends the scan; a torn size field is an error.
    auto got = r.input_.read_some(id, 4);
    // A short read or a read error where a chunk id should be ends the scan quietly. Only a torn
    // size field after the id is an error.
    if (!got || *got != 4) break;
    if (auto s = r.input_.read_exact(word, 4); !s) return std::unexpected(s.error());
    const std::uint32_t size = le32(word);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      std::uint8_t fmt[16];
      if (auto s = r.input_.read_exact(fmt, 16); !s) return std::unexpected(s.error());
      r.format_code_ = le16(fmt);
      r.channels_ = le16(fmt + 2);
      r.sample_rate_ = le32(fmt + 4);
      r.bits_per_sample_ = le16(fmt + 14);
      fmt_seen = true;
      // A fmt chunk longer than 16 bytes has its extension skipped. Only the first 16 bytes are
      // parsed.
      if (size >= 17) {
        if (auto s = r.input_.seek(size - 16, SEEK_CUR); !s) return std::unexpected(s.error());
      }
    } else if (std::memcmp(id, "data", 4) == 0) {
      auto pos = r.input_.tell();
      if (!pos) return std::unexpected(pos.error());
      data_start = *pos;
      r.data_size_ = size;
      data_seen = true;
      // The data chunk is skipped as well, so chunks after it are still scanned. A later data
      // chunk would replace the recorded one.
      if (auto s = r.input_.seek(size, SEEK_CUR); !s) return std::unexpected(s.error());
    } else {
      // Chunks are padded to even length: a size of 5 skips 6 bytes.
      const std::int64_t skip = static_cast<std::int64_t>(size) + (size & 1);
      if (auto s = r.input_.seek(skip, SEEK_CUR); !s) return std::unexpected(s.error());
    }
  }
  if (!fmt_seen) return std::unexpected(AudioIOError::format("missing fmt chunk"));
  if (!data_seen) return std::unexpected(AudioIOError::format("missing data chunk"));
  // The read position is left at the first sample byte for next_frame.
  if (auto s = r.input_.seek(data_start, SEEK_SET); !s) return std::unexpected(s.error());
  // A time base of 1/sample_rate makes pts count samples.
  r.time_base_ = {1, static_cast<std::int32_t>(r.sample_rate_)};
  // A chunk size of 0 becomes 1, so every call makes progress.
  r.chunk_samples_ = chunk_samples == 0 ? 1 : chunk_samples;
  return r;
}

IoResult<std::optional<AudioFrame>> WavReader::next_frame() {
  if (data_read_ >= data_size_) return std::optional<AudioFrame>{};
  std::size_t bytes_per_sample = 0;
  // The format is validated here, not at open. A file with an unsupported format opens fine and
  // fails on its first read.
  if (format_code_ == 1 && bits_per_sample_ == 16) bytes_per_sample = 2;
  else if (format_code_ == 3 && bits_per_sample_ == 32) bytes_per_sample = 4;
  else return std::unexpected(AudioIOError::format("unsupported WAV format (only PCM16LE / Float32LE)"));
  if (channels_ == 0) return std::unexpected(AudioIOError::format("failed to build AudioFrame"));

  const std::size_t frame_bytes = channels_ * bytes_per_sample;
  const std::size_t remaining = data_size_ - data_read_;
  // A trailing partial sample block is dropped and the stream ends there.
  if (remaining < frame_bytes) {
    data_read_ = data_size_;
    return std::optional<AudioFrame>{};
  }
  // Example: stereo 16-bit gives frame_bytes 4. With 1000 bytes left and chunk_samples_ 1024, n is
  // 250 and 1000 bytes are read.
  const std::size_t n = std::min(remaining / frame_bytes, chunk_samples_);
  scratch_.resize(n * frame_bytes);
  if (auto s = input_.read_exact(scratch_.data(), scratch_.size()); !s) return std::unexpected(s.error());
  data_read_ += static_cast<std::uint32_t>(n * frame_bytes);

  const std::size_t ch = channels_;
  // The interleaved input is split into one float plane per channel.
  std::vector<Bytes> planes(ch, Bytes(n * sizeof(float)));
  const std::uint8_t* src = scratch_.data();
  for (std::size_t c = 0; c < ch; ++c) {
    auto* dst = reinterpret_cast<float*>(planes[c].data());
    if (bytes_per_sample == 2) {
      for (std::size_t s = 0; s < n; ++s)
        dst[s] = static_cast<float>(load<std::int16_t>(src + (s * ch + c) * 2)) * (1.0f / 32768.0f);
    } else {
      // Float samples are copied bit for bit.
      for (std::size_t s = 0; s < n; ++s) std::memcpy(dst + s, src + (s * ch + c) * 4, 4);
    }
  }
  const AudioFormat fmt{sample_rate_, SampleFormat::F32(true), channels_, layout_for(channels_)};
  auto frame = AudioFrame::from_planes(fmt, n, time_base_.num, time_base_.den, next_pts_, std::move(planes));
  if (!frame) return std::unexpected(AudioIOError::format("failed to build AudioFrame"));
  // The pts advances by the sample count, in step with the 1/sample_rate time base.
  next_pts_ += static_cast<std::int64_t>(n);
  return std::optional<AudioFrame>(std::move(*frame));
}

WavWriter::WavWriter(OutputFile out, const WavWriterConfig& config) : output_(std::move(out)), config_(config) {
  // A configured input format fixes the rate and channel count, and every frame must then match
  // them.
  if (config.input_format) {
    sample_rate_ = config.input_format->sample_rate;
    channels_ = config.input_format->channels;
  }
}

IoResult<WavWriter> WavWriter::create(const std::string& path, const WavWriterConfig& config) {
  // Unlike the Opus writer, this one opens the output file at creation.
  auto out = OutputFile::create(path);
  if (!out) return std::unexpected(out.error());
  return WavWriter(std::move(*out), config);
}

// The RIFF size at offset 4 and the data size at offset 40 stay zero until finalize patches them.
IoStatus WavWriter::write_header() {
  const bool is_float = config_.output == WavSampleFormat::F32;
  const std::uint16_t ch = *channels_;
  const std::uint16_t block_align = static_cast<std::uint16_t>(ch * (is_float ? 4 : 2));
  std::uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, is_float ? kFloat : kPcm);
  put16(h + 22, ch);
  put32(h + 24, *sample_rate_);
  // The byte rate is rate times block_align: 48000 × 4 = 192000 for stereo 16-bit.
  put32(h + 28, *sample_rate_ * block_align);
  put16(h + 32, block_align);
  put16(h + 34, is_float ? 32 : 16);
  std::memcpy(h + 36, "data", 4);
  return output_.write_all(h, sizeof h);
}

void WavWriter::count_bytes(std::size_t n) {
  const std::uint64_t total = static_cast<std::uint64_t>(data_bytes_) + n;
  // The count saturates at kMaxU32 instead of wrapping.
  data_bytes_ = total > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(total);
}

IoStatus WavWriter::write_samples(ByteSpan interleaved) {
  if (auto s = output_.write_all(interleaved.data(), interleaved.size()); !s) return s;
  count_bytes(interleaved.size());
  return {};
}

IoStatus WavWriter::write_frame(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  // Zero channels is rejected even for an empty frame.
  if (f.channels == 0) return io_format_failure("channels=0");
  if (frame.nb_samples() == 0) return {};
  // The first frame with samples fixes whichever of rate and channels the config left open.
  if (!sample_rate_) sample_rate_ = f.sample_rate;
  if (!channels_) channels_ = f.channels;
  if (f.sample_rate != *sample_rate_ || f.channels != *channels_)
    return io_format_failure("WAV writer expects fixed sample_rate/channels (no resample layer yet)");
  // The header goes out once the format is fixed, before the sample type is checked.
  if (!header_written_) {
    if (auto s = write_header(); !s) return s;
    header_written_ = true;
  }
  const SampleType in = f.sample_format.type;
  if (in != SampleType::I16 && in != SampleType::F32)
    return io_format_failure("WAV writer supports only I16/F32 input currently");
  // The output is packed, so the converted frame holds every channel interleaved in plane 0.
  const SampleFormat out = config_.output == WavSampleFormat::F32 ? SampleFormat::F32(false) : SampleFormat::I16(false);
  auto converted = convert_samples(frame, out);
  if (!converted) {
    const AudioError& e = converted.error();
    if (e.kind == AudioError::Kind::InvalidFormat) return io_format_failure(e.message);  // a missing plane
    if (f.is_planar()) return io_format_failure("missing plane");
    return io_format_failure(in == SampleType::I16 ? "unexpected i16 interleaved plane size"
                                                   : "unexpected f32 interleaved plane size");
  }
  return write_samples(*converted->plane(0));
}

IoStatus WavWriter::finalize() {
  // If no samples were written, there is no header and nothing is patched.
  if (!header_written_) return {};
  // The flush comes first, so buffered samples reach the file before the header fields are
  // overwritten.
  if (auto s = output_.flush(); !s) return s;
  // Example: 192000 data bytes give 192044, and the RIFF size written is 192036. The cap keeps the
  // total within 32 bits.
  const std::uint64_t riff_total = std::min<std::uint64_t>(static_cast<std::uint64_t>(data_bytes_) + 44, kMaxU32);
  std::uint8_t word[4];
  put32(word, static_cast<std::uint32_t>(riff_total - 8));
  if (auto s = output_.write_at(4, word, 4); !s) return s;
  put32(word, data_bytes_);
  return output_.write_at(40, word, 4);
}

}  // namespace kestrune
