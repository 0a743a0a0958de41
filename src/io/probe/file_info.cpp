/*
 * Fills an AudioFileInfo from each format's headers without decoding, and picks a format from a
 * file name or its first bytes. probe_audio_file dispatches on the format. WAV goes through
 * WavReader, and ADTS reads the whole file and walks every header. FLAC, MP3 and Opus share one
 * InputFile and read only a head, plus a tail for Opus, through read_at. When a frame count is
 * known, average_bitrate turns the file's byte count into bits per second. detect_audio_format
 * trusts the extension first and sniffs the first 4096 bytes only when the name tells nothing.
 */
#include "io/probe/file_info.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io/file/aac_file.hpp"
#include "io/file/file_stream.hpp"
#include "io/file/mp3_info_frame.hpp"
#include "io/file/wav_file.hpp"

namespace kestrune {

namespace {

// The most bytes read from the end of an Opus file when looking for its last page.
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::uint32_t kOpusRate = 48000;  // Opus decodes, and counts granules, at 48 kHz

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Builds the value from p[7] down, so p[0] ends as the lowest byte: little-endian.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// False when the magic would run past the end of d, so a short buffer never reads beyond its span.
bool starts_with(ByteSpan d, std::size_t at, const char* magic) {
  const std::size_t n = std::strlen(magic);
  return d.size() >= at + n && std::memcmp(d.data() + at, magic, n) == 0;
}

// Up to n bytes from `offset` (negative: from the end).
IoResult<Bytes> read_at(InputFile& in, std::int64_t offset, int whence, std::size_t n) {
  // The buffer is cut to what was actually read, so near the end of a file it holds fewer than n
  // bytes; callers check the size themselves.
  if (auto s = in.seek(offset, whence); !s) return std::unexpected(s.error());
  Bytes buf;
  auto got = in.read_into(buf, n);
  if (!got) return std::unexpected(got.error());
  buf.resize(*got);
  return buf;
}

std::optional<std::uint32_t> average_bitrate(std::uint64_t bytes, std::optional<std::uint64_t> frames,
                                             std::uint32_t rate) {
  // Unknown or zero frames, or a zero rate, give no bitrate instead of a division by zero.
  if (!frames || *frames == 0 || rate == 0) return std::nullopt;
  // Bits over seconds, rounded: 1,000,000 bytes and 480,000 frames at 48000 Hz is 10 s, giving
  // 800,000.
  return static_cast<std::uint32_t>(static_cast<double>(bytes) * 8.0 * rate / static_cast<double>(*frames) + 0.5);
}

IoResult<AudioFileInfo> probe_wav(const AudioInput& input) {
  auto r = WavReader::open_with_config(input, 1);
  if (!r) return std::unexpected(r.error());
  AudioFileInfo info;
  info.codec = "pcm";
  info.sample_rate = r->sample_rate();
  info.channels = r->channels();
  info.bits_per_sample = r->bits_per_sample();
  info.frames = r->frames();
  info.frames_exact = info.frames.has_value();
  // PCM's rate is fixed: 44100 Hz, 2 channels and 16 bits give 1,411,200, computed in 64 bits
  // before narrowing.
  info.bitrate = static_cast<std::uint32_t>(std::uint64_t{info.sample_rate} * info.channels * r->bits_per_sample());
  return info;
}

IoResult<AudioFileInfo> probe_flac(InputFile& in) {
  // 42 bytes are the 4-byte magic, the 4-byte block header and the 34-byte STREAMINFO body.
  auto head = read_at(in, 0, SEEK_SET, 42);
  if (!head) return std::unexpected(head.error());
  const Bytes& d = *head;
  // "fLaC", then the STREAMINFO block (type 0) comes first.
  if (d.size() < 42 || !starts_with(d, 0, "fLaC") || (d[4] & 0x7F) != 0)
    return io_format_failure("no FLAC STREAMINFO found");
  // s points at the STREAMINFO body, past the magic and the block header.
  const std::uint8_t* s = d.data() + 8;
  AudioFileInfo info;
  info.codec = "flac";
  // The rate is 20 bits across bytes 10 to 12: 0x0A, 0xC4, 0x42 give 40960 + 3136 + 4 = 44100.
  info.sample_rate = (std::uint32_t{s[10]} << 12) | (std::uint32_t{s[11]} << 4) | (s[12] >> 4);
  // Channels and bits per sample are stored minus one; with s[12] = 0x42 the channel field is 1,
  // so 2 channels.
  info.channels = static_cast<std::uint16_t>(((s[12] >> 1) & 0x07) + 1);
  info.bits_per_sample = static_cast<std::uint16_t>((((s[12] & 1) << 4) | (s[13] >> 4)) + 1);
  // The total is 36 bits: the low nibble of byte 13, then bytes 14 to 17.
  const std::uint64_t total = (std::uint64_t{s[13] & 0x0Fu} << 32) | be32(s + 14);
  if (total != 0) info.frames = total;  // 0: the encoder did not know
  info.frames_exact = info.frames.has_value();
  // The size is the whole file, metadata included, so the bitrate is slightly high.
  if (in.regular_size()) info.bitrate = average_bitrate(*in.regular_size(), info.frames, info.sample_rate);
  return info;
}

IoResult<AudioFileInfo> probe_mp3(InputFile& in) {
  auto head = read_at(in, 0, SEEK_SET, 10);
  if (!head) return std::unexpected(head.error());
  // From the end of an ID3v2 tag: the span the first frame is looked for in,
  // and room for the frame after it.
  const std::uint64_t base = id3v2_size(*head);
  // The first frame is searched for from the end of the tag, which id3v2_size computes from the
  // first 10 bytes.
  auto body = read_at(in, static_cast<std::int64_t>(base), SEEK_SET, kMp3SyncSearchBytes + 8192);
  if (!body) return std::unexpected(body.error());
  const ByteSpan data(*body);
  const auto pos = first_mp3_frame(data, 0);
  if (!pos) return io_format_failure("no MP3 audio frame found");
  const Mp3FrameHeader h = *whole_mp3_frame_at(data, *pos);
  AudioFileInfo info;
  info.codec = "mp3";
  info.sample_rate = h.sample_rate;
  info.channels = h.mono ? 1 : 2;
  const std::uint64_t file_size = in.regular_size().value_or(0);
  const std::uint64_t first_frame = base + *pos;
  // Bytes from the first frame to the end of the file; 0 when the size is unknown or the frame
  // lies past it.
  const std::uint64_t audio_bytes = file_size > first_frame ? file_size - first_frame : 0;
  if (auto tag = parse_mp3_info_frame(data.subspan(*pos, h.length())); tag && tag->frames) {
    // Example: 1000 frames of 1152 samples is 1,152,000; a delay of 576 and padding of 1000 cut
    // 1576, leaving 1,150,424.
    std::uint64_t total = std::uint64_t{*tag->frames} * tag->samples_per_frame;
    const std::uint64_t cut = std::uint64_t{tag->encoder_delay.value_or(0)} + tag->end_padding.value_or(0);
    // The reader trims the delay and padding only when the LAME tag gives both.
    if (tag->encoder_delay && tag->end_padding && total >= cut) total -= cut;
    info.frames = total;
    info.frames_exact = true;
    // The bitrate counts the untrimmed samples, because audio_bytes covers every stored frame.
    info.bitrate = average_bitrate(audio_bytes, total + cut, info.sample_rate);
    return info;
  }
  // No count: as if every frame had the first one's bit rate.
  const int kbps = h.bitrate_kbps();
  info.bitrate = static_cast<std::uint32_t>(kbps) * 1000;
  if (kbps > 0 && file_size > 0) {
    // Example: 1,600,000 bytes at 128 kbps is 100 s, so 4,410,000 frames at 44100 Hz.
    const double seconds = static_cast<double>(audio_bytes) * 8.0 / (kbps * 1000.0);
    info.frames = static_cast<std::uint64_t>(seconds * info.sample_rate + 0.5);
  }
  info.frames_exact = false;
  return info;
}

IoResult<AudioFileInfo> probe_opus(InputFile& in) {
  auto head = read_at(in, 0, SEEK_SET, 4096);
  if (!head) return std::unexpected(head.error());
  const Bytes& d = *head;
  if (!starts_with(d, 0, "OggS") || d.size() < 27) return io_format_failure("no Ogg page found");
  // A page header is 27 bytes followed by a segment table of d[26] entries; the first packet
  // starts after both.
  const std::size_t body = 27 + std::size_t{d[26]};
  if (!starts_with(d, body, "OpusHead") || d.size() < body + 19) return io_format_failure("no OpusHead found");
  const std::uint8_t* oh = d.data() + body;
  AudioFileInfo info;
  info.codec = "opus";
  info.sample_rate = kOpusRate;
  // OpusHead holds the channel count at byte 9 and a little-endian pre-skip at bytes 10 and 11.
  info.channels = oh[9];
  const std::uint16_t pre_skip = le16(oh + 10);

  // The granule position of the last page counts every sample, pre-skip included.
  const std::uint64_t size = in.regular_size().value_or(0);
  // An unknown size gives an empty tail, so frames stays unset and so does the bitrate.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes));
  auto tail = read_at(in, -static_cast<std::int64_t>(tail_len), SEEK_END, tail_len);
  if (!tail) return std::unexpected(tail.error());
  const Bytes& t = *tail;
  // Scans backward from the last offset where a 27-byte header fits, so the first valid page found
  // is the file's last one.
  for (std::size_t i = t.size() >= 27 ? t.size() - 27 + 1 : 0; i-- > 0;) {
    if (!starts_with(t, i, "OggS")) continue;
    const std::uint64_t granule = le64(t.data() + i + 6);
    if (granule == ~std::uint64_t{0}) continue;  // a page where no packet ends
    // Pre-skip samples are counted in the granule but never given out; the result is clamped at 0.
    info.frames = granule > pre_skip ? granule - pre_skip : 0;
    break;
  }
  info.frames_exact = info.frames.has_value();
  info.bitrate = average_bitrate(size, info.frames, info.sample_rate);
  return info;
}

IoResult<AudioFileInfo> probe_adts(const AudioInput& input) {
  // The length needs every ADTS header, so the whole file is read.
  auto file = read_whole_file(input);
  if (!file) return std::unexpected(file.error());
  const ByteSpan data(file->bytes.data(), file->size);
  auto h = find_next_adts(data, 0);
  if (!h) return io_format_failure("no ADTS header found");
  AudioFileInfo info;
  info.codec = "aac";
  info.sample_rate = adts_sample_rate(h->sf_index);
  info.channels = h->channel_config;
  std::uint64_t blocks = 0;
  // Each frame holds raw_blocks + 1 blocks; three frames with raw_blocks 0 give 3 × 1024 = 3072
  // frames.
  for (auto f = h; f; f = find_next_adts(data, f->offset + f->frame_len)) blocks += f->raw_blocks + 1u;
  info.frames = blocks * 1024;  // every raw data block decodes to 1024 samples
  info.frames_exact = true;
  info.bitrate = average_bitrate(file->size, info.frames, info.sample_rate);
  return info;
}

std::string lower_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // No extension when there is no dot or the last dot is in a directory name, as in "a.b/c".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  // Only ASCII letters are lowered, which is enough for the names compared below.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

IoResult<AudioFileInfo> probe_audio_file(const AudioInput& path, AudioFileFormat format) {
  // Stays the result when the format matches no branch.
  IoResult<AudioFileInfo> info = std::unexpected(AudioIOError::format("unknown format"));
  if (format == AudioFileFormat::Wav) {
    info = probe_wav(path);
  } else if (format == AudioFileFormat::AacAdts) {
    info = probe_adts(path);
  } else {
    auto in = InputFile::open(path);
    if (!in) return std::unexpected(in.error());
    if (format == AudioFileFormat::Flac) info = probe_flac(*in);
    if (format == AudioFileFormat::Mp3) info = probe_mp3(*in);
    if (format == AudioFileFormat::OpusOgg) info = probe_opus(*in);
  }
  // The format is set only on success.
  if (info) info->format = format;
  return info;
}

std::optional<AudioFileFormat> format_from_extension(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "wav" || ext == "wave") return AudioFileFormat::Wav;
  if (ext == "mp3") return AudioFileFormat::Mp3;
  if (ext == "aac" || ext == "adts") return AudioFileFormat::AacAdts;
  if (ext == "flac") return AudioFileFormat::Flac;
  if (ext == "opus" || ext == "ogg") return AudioFileFormat::OpusOgg;
  return std::nullopt;
}

std::optional<AudioFileFormat> sniff_audio_format(ByteSpan d) {
  if (starts_with(d, 0, "RIFF") && starts_with(d, 8, "WAVE")) return AudioFileFormat::Wav;
  if (starts_with(d, 0, "fLaC")) return AudioFileFormat::Flac;
  if (starts_with(d, 0, "OggS")) return AudioFileFormat::OpusOgg;
  if (starts_with(d, 0, "ID3")) return AudioFileFormat::Mp3;
  // Twelve sync bits plus layer bits 00 mark ADTS; the mask ignores the version and protection
  // bits, and MPEG Layer III headers carry layer 01.
  if (d.size() >= 2 && d[0] == 0xFF && (d[1] & 0xF6) == 0xF0) return AudioFileFormat::AacAdts;  // layer bits 00
  if (parse_mp3_frame_header(d)) return AudioFileFormat::Mp3;
  return std::nullopt;
}

IoResult<AudioFileFormat> detect_audio_format(const AudioInput& path) {
  // A known extension wins even when the contents would say otherwise; the file is opened only
  // when it gives nothing.
  if (auto f = format_from_extension(path.name())) return *f;
  auto in = InputFile::open(path);
  if (!in) return std::unexpected(in.error());
  Bytes head;
  auto got = in->read_into(head, 4096);
  if (!got) return std::unexpected(got.error());
  head.resize(*got);
  if (auto f = sniff_audio_format(head)) return *f;
  return io_format_failure("unknown audio format: neither the file name nor the contents tell");
}

}  // namespace kestrune
