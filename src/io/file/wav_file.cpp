#include "io/file/wav_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "base/convert.hpp"

namespace kestrune {

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
// Bytes 2..15 of the KSDATAFORMAT_SUBTYPE GUIDs; bytes 0..1 hold the code.
constexpr std::uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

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

std::uint64_t layout_for(std::uint16_t channels) { return channels == 1 ? 0x4 : channels == 2 ? 0x3 : 0; }

bool is_fourcc(const std::uint8_t* id) {
  return std::all_of(id, id + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// Whether a chunk header starts at `at`.
IoResult<bool> chunk_at(InputFile& in, std::uint64_t at, std::uint64_t file_size) {
  std::uint8_t head[8];
  if (auto s = in.seek(static_cast<std::int64_t>(at), SEEK_SET); !s) return std::unexpected(s.error());
  auto got = in.read_some(head, sizeof head);
  if (!got) return std::unexpected(got.error());
  if (*got < sizeof head || !is_fourcc(head)) return false;
  return at + 8 + le32(head + 4) <= file_size + 1;  // a missing last pad byte is common
}

// Whether the bytes after a data chunk's declared end are more samples:
// the RIFF size promises no more chunks, something other than the pad byte
// of an odd size follows, and neither a chunk (after the pad byte, or
// without it) nor a tag that some tools append raw follows.
IoResult<bool> samples_follow(InputFile& in, std::uint64_t riff_size, std::uint64_t data_end, bool odd,
                              std::uint64_t file_size) {
  if (riff_size != 0 && riff_size > data_end - 7) return false;  // data_end is past the 12-byte header
  if (data_end + (odd ? 1 : 0) >= file_size) return false;
  for (std::uint64_t at : {data_end, data_end + (odd ? 1 : 0)}) {
    auto chunk = chunk_at(in, at, file_size);
    if (!chunk) return std::unexpected(chunk.error());
    if (*chunk) return false;
  }
  std::uint8_t tag[3] = {};
  if (auto s = in.seek(static_cast<std::int64_t>(data_end), SEEK_SET); !s) return std::unexpected(s.error());
  auto got = in.read_some(tag, sizeof tag);
  if (!got) return std::unexpected(got.error());
  return !(*got == 3 && (std::memcmp(tag, "ID3", 3) == 0 || std::memcmp(tag, "TAG", 3) == 0));
}

// What refusals call the encodings other tools put in WAV files.
const char* encoding_name(std::uint16_t code) {
  switch (code) {
    case 0x0002: return "Microsoft ADPCM";
    case 0x0006: return "A-law";
    case 0x0007: return "µ-law";
    case 0x0011: return "IMA ADPCM";
    case 0x0031: return "GSM 6.10";
    case 0x0050: return "MPEG audio";
    case 0x0055: return "MPEG Layer III";
    case 0x00FF: return "AAC";
  }
  return nullptr;
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// RF64 and BW64 (files past 4 GiB) keep their true sizes in a "ds64"
// chunk; the 32-bit fields that cannot hold them say 0xFFFFFFFF.
struct Ds64 {
  std::uint64_t riff_size = 0, data_size = 0;
};

std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

}  // namespace

IoResult<WavReader> WavReader::open_with_config(const AudioInput& source, std::size_t chunk_samples,
                                                InterruptCheck interrupted) {
  auto in = InputFile::open(source, std::move(interrupted));
  if (!in) return std::unexpected(in.error());
  WavReader r(std::move(*in));
  InputFile& input = r.input_;
  std::uint8_t id[4], word[4];
  if (auto s = input.read_exact(id, 4); !s) return std::unexpected(s.error());
  const bool wide = std::memcmp(id, "RF64", 4) == 0 || std::memcmp(id, "BW64", 4) == 0;
  if (!wide && std::memcmp(id, "RIFF", 4) != 0) return io_format_failure("not RIFF");
  if (auto s = input.read_exact(word, 4); !s) return std::unexpected(s.error());
  std::uint64_t riff_size = le32(word);
  if (auto s = input.read_exact(id, 4); !s) return std::unexpected(s.error());
  if (std::memcmp(id, "WAVE", 4) != 0) return io_format_failure("not WAVE");
  // A pipe or device is read front to back: chunks are skipped by reading
  // past them, and the samples end where the input ends.
  const std::optional<std::int64_t> regular = input.regular_size();
  const auto file_size = static_cast<std::uint64_t>(regular.value_or(0));

  bool fmt_seen = false, data_seen = false;
  std::optional<Ds64> ds64;
  std::uint64_t data_start = 0, declared = 0;
  for (;;) {
    // Running out of chunk ids ends the scan; a torn size field is an error.
    auto got = input.read_some(id, 4);
    if (!got) return std::unexpected(got.error());
    if (*got != 4) break;
    if (auto s = input.read_exact(word, 4); !s) return std::unexpected(s.error());
    const std::uint32_t size = le32(word);
    const std::uint64_t pad = size & 1;  // chunks start at even offsets
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // The 16 basic bytes, and the extensible ones when present.
      std::uint8_t fmt[40] = {};
      const std::size_t want = std::clamp<std::size_t>(size, 16, sizeof fmt);
      if (auto s = input.read_exact(fmt, want); !s) return std::unexpected(s.error());
      r.format_code_ = le16(fmt);
      r.channels_ = le16(fmt + 2);
      r.sample_rate_ = le32(fmt + 4);
      r.block_align_ = le16(fmt + 12);
      r.bits_per_sample_ = le16(fmt + 14);
      r.valid_bits_ = r.bits_per_sample_;
      r.channel_mask_ = 0;
      r.unknown_subformat_ = false;
      if (r.format_code_ == kExtensible) {
        const bool known = want >= 40 && le16(fmt + 16) >= 22 && std::memcmp(fmt + 26, kSubtypeTail, 14) == 0;
        r.unknown_subformat_ = !known;
        if (known) {
          r.format_code_ = le16(fmt + 24);
          if (const std::uint16_t valid = le16(fmt + 18); valid != 0) r.valid_bits_ = valid;
          const std::uint32_t mask = le32(fmt + 20);
          if (mask != 0 && std::popcount(mask) == r.channels_) r.channel_mask_ = mask;
        }
      }
      fmt_seen = true;
      if (size + pad > want)
        if (auto s = input.skip(size + pad - want); !s) return std::unexpected(s.error());
    } else if (std::memcmp(id, "ds64", 4) == 0 && wide) {
      std::uint8_t sizes[16];
      if (size < sizeof sizes) return io_format_failure("ds64 chunk too short");
      if (auto s = input.read_exact(sizes, sizeof sizes); !s) return std::unexpected(s.error());
      ds64 = Ds64{le64(sizes), le64(sizes + 8)};
      if (auto s = input.skip(size + pad - sizeof sizes); !s) return std::unexpected(s.error());
    } else if (std::memcmp(id, "data", 4) == 0) {
      declared = size == kMaxU32 && ds64 ? ds64->data_size : size;
      data_seen = true;
      if (!regular) break;
      auto pos = input.tell();
      if (!pos) return std::unexpected(pos.error());
      data_start = static_cast<std::uint64_t>(*pos);
      // A size of 0 (never patched) or one past the end of the file: the
      // samples run to the end, nothing after them is a chunk.
      if (declared == 0 || declared >= file_size - std::min(data_start, file_size)) break;
      if (auto s = input.seek(static_cast<std::int64_t>(declared + (declared & 1)), SEEK_CUR); !s)
        return std::unexpected(s.error());
    } else {
      if (auto s = input.skip(std::uint64_t{size} + pad); !s) return std::unexpected(s.error());
    }
  }
  if (!fmt_seen) return io_format_failure("missing fmt chunk");
  if (!data_seen) return io_format_failure("missing data chunk");
  if (wide && riff_size == kMaxU32) riff_size = ds64 ? ds64->riff_size : 0;

  r.time_base_ = {1, static_cast<std::int32_t>(r.sample_rate_)};
  r.chunk_samples_ = chunk_samples == 0 ? 1 : chunk_samples;
  if (!regular) {
    // Unknown (0, or the largest size a writer to a pipe puts in): to the end.
    r.data_size_ = declared == 0 || declared == kMaxU32 ? std::numeric_limits<std::uint64_t>::max() : declared;
    return r;
  }
  const std::uint64_t available = file_size > data_start ? file_size - data_start : 0;
  r.data_size_ = std::min(declared, available);
  if (declared == 0) {
    r.data_size_ = available;
  } else if (declared < available) {
    auto more = samples_follow(input, riff_size, data_start + declared, (declared & 1) != 0, file_size);
    if (!more) return std::unexpected(more.error());
    if (*more) r.data_size_ = available;
  }
  if (auto s = input.seek(static_cast<std::int64_t>(data_start), SEEK_SET); !s) return std::unexpected(s.error());
  r.data_start_ = data_start;
  return r;
}

std::expected<WavReader::Encoding, std::string> WavReader::encoding() const {
  if (unknown_subformat_) return std::unexpected("WAVE_FORMAT_EXTENSIBLE with an unknown sub-format is not supported");
  std::size_t bytes = (bits_per_sample_ + 7u) / 8u;
  // A depth that is no whole number of bytes leaves the container to the
  // block alignment: 12-bit samples come in 2 bytes or in 3.
  if (bits_per_sample_ % 8 != 0 && channels_ != 0 && block_align_ % channels_ == 0)
    bytes = std::max<std::size_t>(bytes, std::min<std::size_t>(block_align_ / channels_, 4));
  if (format_code_ == kPcm) {
    // Fewer valid bits than the container holds: the sample sits in the
    // high bits, so the container's full scale is the sample's.
    if (valid_bits_ == 0 || bytes == 0 || bytes > 4 || valid_bits_ > 8 * bytes)
      return std::unexpected(std::to_string(valid_bits_) + "-bit PCM in " + bytes_text(bytes) + " is not supported");
    const unsigned unused = static_cast<unsigned>(8 * bytes - valid_bits_);
    const SampleType type = bytes == 1 ? SampleType::U8 : bytes == 2 ? SampleType::I16 : SampleType::I32;
    return Encoding{type, bytes, unused};
  }
  if (format_code_ == kFloat) {
    if (bits_per_sample_ == 32) return Encoding{SampleType::F32, 4};
    if (bits_per_sample_ == 64) return Encoding{SampleType::F64, 8};
    return std::unexpected(std::to_string(bits_per_sample_) + "-bit float is not supported");
  }
  const char* name = encoding_name(format_code_);
  return std::unexpected(std::string(name ? name : "WAV encoding") + " (format code " + std::to_string(format_code_) +
                         ") is not supported");
}

std::optional<std::uint64_t> WavReader::frames() const {
  const auto enc = encoding();
  if (!enc || channels_ == 0 || data_size_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return (data_size_ - data_read_) / (enc->bytes * channels_);
}

IoResult<std::optional<AudioFrame>> WavReader::next_frame() {
  if (data_read_ >= data_size_) return std::optional<AudioFrame>{};
  const auto enc = encoding();
  if (!enc) return io_format_failure(enc.error().c_str());
  if (channels_ == 0) return io_format_failure("failed to build AudioFrame");

  const std::size_t ch = channels_;
  const std::size_t frame_bytes = ch * enc->bytes;
  const std::uint64_t remaining = data_size_ - data_read_;
  if (remaining < frame_bytes) {  // a trailing partial sample frame is ignored
    data_read_ = data_size_;
    return std::optional<AudioFrame>{};
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining / frame_bytes, chunk_samples_));
  // The header's sizes and chunk_samples are not trusted for the
  // allocation: the buffer grows with the bytes that really arrive, and
  // the samples end early where the input does.
  auto got = input_.read_into(scratch_, want * frame_bytes);
  if (!got) return std::unexpected(got.error());
  const std::size_t n = *got / frame_bytes;
  data_read_ = *got < want * frame_bytes ? data_size_ : data_read_ + n * frame_bytes;
  if (n == 0) return std::optional<AudioFrame>{};

  if (enc->unused_bits > 0) {
    // Bits below the valid ones carry nothing: cleared, whatever the file
    // left there. Little-endian, so the low bits come first.
    const std::uint32_t keep = ~((std::uint32_t{1} << enc->unused_bits) - 1);
    for (std::size_t i = 0; i < n * ch; ++i) {
      std::uint8_t* s = scratch_.data() + i * enc->bytes;
      for (std::size_t b = 0; b < enc->bytes && 8 * b < enc->unused_bits; ++b)
        s[b] &= static_cast<std::uint8_t>(keep >> (8 * b));
    }
  }
  const std::uint8_t* samples = scratch_.data();
  if (enc->bytes == 3) {
    // 24-bit samples become the top three bytes of 32-bit ones: the same
    // fraction of full scale.
    widened_.resize(n * ch * 4);
    for (std::size_t i = 0; i < n * ch; ++i) {
      widened_[4 * i] = 0;
      std::memcpy(widened_.data() + 4 * i + 1, scratch_.data() + 3 * i, 3);
    }
    samples = widened_.data();
  }
  const std::uint64_t mask = channel_mask_ != 0 ? channel_mask_ : layout_for(channels_);
  SampleFormat out = SampleFormat::F32(true);
  std::vector<Bytes> planes;
  if (native_) {
    out = SampleFormat{enc->type, false};
    const std::size_t bytes = n * ch * bytes_per_sample(enc->type);
    planes.emplace_back(samples, samples + bytes);
  } else {
    planes = convert_interleaved(samples, enc->type, ch, n, out);
  }
  const AudioFormat fmt{sample_rate_, out, channels_, mask};
  auto frame = AudioFrame::from_planes(fmt, n, time_base_.num, time_base_.den, next_pts_, std::move(planes));
  if (!frame) return io_format_failure("failed to build AudioFrame");
  next_pts_ += static_cast<std::int64_t>(n);
  return std::optional<AudioFrame>(std::move(*frame));
}

IoResult<std::uint64_t> WavReader::seek(std::uint64_t frame) {
  const auto enc = encoding();
  if (!enc) return io_format_failure(enc.error().c_str());
  if (channels_ == 0) return io_format_failure("failed to build AudioFrame");
  const std::uint64_t frame_bytes = std::uint64_t{channels_} * enc->bytes;
  const auto here = static_cast<std::uint64_t>(next_pts_);
  if (!input_.regular_size()) {
    if (frame < here) return io_format_failure("cannot seek backwards in a pipe or device");
    // Forward by reading, to where the input ends at the latest.
    std::uint64_t left = (frame - here) * frame_bytes;
    const std::uint64_t step = std::max<std::uint64_t>(1, (1 << 20) / frame_bytes) * frame_bytes;
    while (left > 0 && data_read_ < data_size_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({left, data_size_ - data_read_, step}));
      auto got = input_.read_into(scratch_, want);
      if (!got) return std::unexpected(got.error());
      data_read_ = *got < want ? data_size_ : data_read_ + *got;
      left -= *got;
      next_pts_ += static_cast<std::int64_t>(*got / frame_bytes);
    }
    return static_cast<std::uint64_t>(next_pts_);
  }
  const std::uint64_t at = std::min(frame, data_size_ / frame_bytes);
  if (auto s = input_.seek(static_cast<std::int64_t>(data_start_ + at * frame_bytes), SEEK_SET); !s)
    return std::unexpected(s.error());
  data_read_ = at * frame_bytes;
  next_pts_ = static_cast<std::int64_t>(at);
  return at;
}

namespace {

// Why a WAV header cannot describe this format, or empty when it can.
std::string wav_layout_error(std::uint32_t rate, std::uint16_t channels, std::size_t sample_bytes) {
  const std::uint64_t block = std::uint64_t{channels} * sample_bytes;
  const std::string samples = std::to_string(8 * sample_bytes) + "-bit samples";
  if (block > 0xFFFF)
    return "a WAV header holds at most " + std::to_string(0xFFFF / sample_bytes) + " channels of " + samples;
  if (block != 0 && std::uint64_t{rate} * block > kMaxU32)
    return "sample rate " + std::to_string(rate) + " Hz is above " + std::to_string(kMaxU32 / block) +
           " Hz, the most a WAV header holds for " + std::to_string(channels) + " channels of " + samples +
           " (its byte rate field has 32 bits)";
  return {};
}

std::size_t output_sample_bytes(WavSampleFormat f) {
  switch (f) {
    case WavSampleFormat::Pcm16: return 2;
    case WavSampleFormat::Pcm24: return 3;
    case WavSampleFormat::Pcm32:
    case WavSampleFormat::F32: return 4;
    case WavSampleFormat::F64: return 8;
  }
  return 2;
}

bool is_float_output(WavSampleFormat f) { return f == WavSampleFormat::F32 || f == WavSampleFormat::F64; }

// What the samples are converted to before they are stored; 24-bit samples
// go through I32 (their top three bytes are kept).
SampleFormat stored_samples(WavSampleFormat f) {
  switch (f) {
    case WavSampleFormat::Pcm16: return SampleFormat::I16(false);
    case WavSampleFormat::Pcm24:
    case WavSampleFormat::Pcm32: return SampleFormat::I32(false);
    case WavSampleFormat::F32: return SampleFormat::F32(false);
    case WavSampleFormat::F64: return SampleFormat::F64(false);
  }
  return SampleFormat::I16(false);
}

}  // namespace

WavWriter::WavWriter(OutputFile out, const WavWriterConfig& config)
    : output_(std::move(out)), config_(config), converter_(stored_samples(config.output), FloatToInt::Symmetric) {
  if (config.input_format) {
    sample_rate_ = config.input_format->sample_rate;
    channels_ = config.input_format->channels;
    channel_mask_ = config.input_format->channel_layout_mask;
  }
}

IoResult<WavWriter> WavWriter::create(const AudioOutput& output, const WavWriterConfig& config) {
  if (config.input_format) {
    const std::string e = wav_layout_error(config.input_format->sample_rate, config.input_format->channels,
                                           output_sample_bytes(config.output));
    if (!e.empty()) return io_format_failure(e.c_str());
  }
  auto out = OutputFile::create(output);
  if (!out) return std::unexpected(out.error());
  return WavWriter(std::move(*out), config);
}

IoStatus WavWriter::write_header() {
  const bool is_float = is_float_output(config_.output);
  const std::uint16_t ch = *channels_;
  const std::uint16_t bytes = static_cast<std::uint16_t>(output_sample_bytes(config_.output));
  const std::uint16_t block_align = static_cast<std::uint16_t>(ch * bytes);
  // More than two channels of integer PCM want the extensible format (and
  // its channel mask). Float stays plain whatever the channel count, as sox
  // writes it: sox warns about every extensible float file it reads.
  const bool extensible = ch > 2 && !is_float;
  // fmt: 16 bytes for plain PCM, 18 (cbSize 0) for float, 40 extensible.
  const std::uint32_t fmt_size = extensible ? 40 : is_float ? 18 : 16;
  const bool fact = is_float || extensible;
  std::uint8_t h[80] = {};
  std::size_t at = 0;
  auto chunk = [&](const char* id, std::uint32_t size) {
    std::memcpy(h + at, id, 4);
    put32(h + at + 4, size);
    at += 8;
  };
  // Sizes are patched by finalize(); an output that cannot seek keeps the
  // streaming mark "unknown" (all bits set), which readers take as "up to
  // the end of the file".
  const std::uint32_t unknown = output_.seekable() ? 0 : kMaxU32;
  chunk("RIFF", unknown);
  std::memcpy(h + at, "WAVE", 4);
  at += 4;
  chunk("fmt ", fmt_size);
  const std::uint16_t code = is_float ? kFloat : kPcm;
  put16(h + at, extensible ? kExtensible : code);
  put16(h + at + 2, ch);
  put32(h + at + 4, *sample_rate_);
  put32(h + at + 8, *sample_rate_ * block_align);
  put16(h + at + 12, block_align);
  put16(h + at + 14, static_cast<std::uint16_t>(8 * bytes));
  if (extensible) {
    put16(h + at + 16, 22);
    put16(h + at + 18, static_cast<std::uint16_t>(8 * bytes));  // every bit valid
    const bool mask_fits = std::popcount(channel_mask_) == ch && channel_mask_ <= kMaxU32;
    put32(h + at + 20, mask_fits ? static_cast<std::uint32_t>(channel_mask_) : 0);
    put16(h + at + 24, code);
    std::memcpy(h + at + 26, kSubtypeTail, sizeof kSubtypeTail);
  }  // else cbSize 0 for float, absent for PCM
  at += fmt_size;
  if (fact) {
    chunk("fact", 4);
    fact_at_ = at;
    at += 4;  // sample frames, patched by finalize()
  }
  chunk("data", unknown);
  header_bytes_ = at;
  return output_.write_all(h, at);
}

void WavWriter::count_bytes(std::size_t n) {
  const std::uint64_t total = static_cast<std::uint64_t>(data_bytes_) + n;
  data_bytes_ = total > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(total);
}

IoStatus WavWriter::write_samples(ByteSpan interleaved) {
  if (auto s = output_.write_all(interleaved.data(), interleaved.size()); !s) return s;
  count_bytes(interleaved.size());
  return {};
}

IoStatus WavWriter::write_frame(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  if (f.channels == 0) return io_format_failure("channels=0");
  if (frame.nb_samples() == 0) return {};
  if (!sample_rate_) {
    const std::string e = wav_layout_error(f.sample_rate, f.channels, output_sample_bytes(config_.output));
    if (!e.empty()) return io_format_failure(e.c_str());
    sample_rate_ = f.sample_rate;
    channels_ = f.channels;
    channel_mask_ = f.channel_layout_mask;
  }
  if (f.sample_rate != *sample_rate_ || f.channels != *channels_)
    return io_format_failure("WAV writer expects fixed sample_rate/channels (no resample layer yet)");
  if (!header_written_) {
    if (auto s = write_header(); !s) return s;
    header_written_ = true;
  }
  const SampleType in = f.sample_format.type;
  // The two name-selected formats take I16 and F32 only; the others any type.
  const bool named = config_.output == WavSampleFormat::Pcm16 || config_.output == WavSampleFormat::F32;
  if (named && in != SampleType::I16 && in != SampleType::F32)
    return io_format_failure("WAV writer supports only I16/F32 input currently");
  auto whole = FrameWindow::over(frame);
  if (!whole) {
    const AudioError& e = whole.error();
    if (e.is_invalid_format()) return io_format_failure(e.message.c_str());  // a missing plane
    if (f.is_planar()) return io_format_failure("missing plane");
    return io_format_failure(in == SampleType::I16 ? "unexpected i16 interleaved plane size"
                                                   : "unexpected f32 interleaved plane size");
  }
  // Samples already in the stored type go out from the caller's memory.
  if (f.sample_format == converter_.target()) return write_samples(*whole->plane(0));
  // Others are converted piece by piece into one small buffer.
  for (std::size_t from = 0; from < whole->total_samples(); from += kConvertSamples) {
    whole->show(from, kConvertSamples);
    auto converted = converter_.convert(*whole);
    if (!converted) return io_format_failure(converted.error().message.c_str());
    const ByteSpan samples = *converted->plane(0);
    if (config_.output != WavSampleFormat::Pcm24) {
      if (auto s = write_samples(samples); !s) return s;
      continue;
    }
    // Little-endian I32: the top three bytes of each sample are bytes 1 to 3.
    packed_.resize(samples.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i + 4 <= samples.size(); i += 4, o += 3) std::memcpy(&packed_[o], &samples[i + 1], 3);
    if (auto s = write_samples(packed_); !s) return s;
  }
  return {};
}

IoStatus WavWriter::finalize() {
  if (!header_written_) {
    // No sample came: with a known format, an empty file that says so.
    if (!sample_rate_ || !channels_ || *channels_ == 0) return {};
    if (auto s = write_header(); !s) return s;
    header_written_ = true;
  }
  if (auto s = output_.flush(); !s) return s;
  if (!output_.seekable()) return {};  // the header keeps its "unknown" sizes
  const std::uint64_t riff_total =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(data_bytes_) + header_bytes_, kMaxU32);
  std::uint8_t word[4];
  put32(word, static_cast<std::uint32_t>(riff_total - 8));
  if (auto s = output_.write_at(4, word, 4); !s) return s;
  if (fact_at_ != 0) {
    put32(word, data_bytes_ / (*channels_ * static_cast<std::uint32_t>(output_sample_bytes(config_.output))));
    if (auto s = output_.write_at(static_cast<std::int64_t>(fact_at_), word, 4); !s) return s;
  }
  put32(word, data_bytes_);
  return output_.write_at(static_cast<std::int64_t>(header_bytes_ - 4), word, 4);
}

}  // namespace kestrune
