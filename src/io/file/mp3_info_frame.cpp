/*
 * Reads and builds the pieces of an MP3 stream that sit around the audio. parse_mp3_frame_header
 * decodes a 4-byte Layer III header, whole_mp3_frame_at checks that the frame fits in the data,
 * and first_mp3_frame scans for a frame confirmed by what follows it. parse_mp3_info_frame reads
 * the Xing/Info fields and takes the LAME delay and padding only when the tag's CRC matches.
 * make_mp3_info_frame builds that frame, either empty as a placeholder or filled from a
 * Mp3StreamSummary. The same CRC-16 covers both the audio bytes and the tag.
 */
#include "io/file/mp3_info_frame.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/version.h>
}

namespace kestrune {

namespace {

// Rows are MPEG-1, MPEG-2 and MPEG-2.5 (see version_row); columns are the header's sample-rate
// index, with 3 rejected.
constexpr std::uint32_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
// Indexed by the header's bit-rate index 0..14; index 0 (free format) and 15 are rejected by
// parse_mp3_frame_header.
constexpr int kKbpsMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kKbpsMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Xing flags: frame count, byte count, table of contents, quality.
constexpr std::uint32_t kFramesFlag = 1, kBytesFlag = 2, kTocFlag = 4, kQualityFlag = 8;
// 124 bytes: "Xing"/"Info" and flags (8), frame count (4), byte count (4), table of contents
// (100), quality (4).
constexpr std::size_t kXingFields = 8 + 4 + 4 + 100 + 4;  // id, flags and all four fields
constexpr std::size_t kLameTag = 36;
constexpr std::size_t kLameCrcAt = 34;  // within the LAME tag, covering every byte before it

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

int version_row(int version) { return version == 1 ? 0 : version == 2 ? 1 : 2; }

// Byte-wise table for the reflected polynomial 0xA001; mp3_tag_crc uses it.
std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

}  // namespace

// Pass the previous result to continue over further bytes; start from 0 for a fresh CRC.
std::uint16_t mp3_tag_crc(std::uint16_t crc, ByteSpan bytes) {
  static const std::array<std::uint16_t, 256> table = make_crc_table();
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
  return crc;
}

std::size_t Mp3FrameHeader::info_offset() const {
  // Example: MPEG-1 stereo gives 4 + 32 = 36; MPEG-2 mono gives 4 + 9 = 13; two more when the CRC
  // is present.
  const std::size_t side = version == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  return 4 + (crc ? 2 : 0) + side;
}

std::size_t Mp3FrameHeader::frame_bytes(int bitrate_idx) const {
  // No padding byte is counted. Example: MPEG-1 at 128 kbps and 44100 Hz gives 144000 * 128 /
  // 44100 = 417 bytes.
  const int kbps = (version == 1 ? kKbpsMpeg1 : kKbpsMpeg2)[bitrate_idx];
  const std::size_t per = version == 1 ? 144000 : 72000;
  return per * static_cast<std::size_t>(kbps) / sample_rate;
}

int Mp3FrameHeader::bitrate_kbps() const { return (version == 1 ? kKbpsMpeg1 : kKbpsMpeg2)[bitrate_index]; }

// 10-byte ID3v2 header: "ID3", version (2), flags (1), syncsafe size (4).
std::size_t id3v2_size(ByteSpan d) {
  // Returns 0 when there is no tag. The size takes 7 bits from each of four bytes, e.g. 00 00 02
  // 01 gives (2 << 7) | 1 = 257, plus the 10-byte header, 267.
  if (d.size() < 10 || d[0] != 'I' || d[1] != 'D' || d[2] != '3') return 0;
  return 10 + ((static_cast<std::size_t>(d[6] & 0x7F) << 21) | (static_cast<std::size_t>(d[7] & 0x7F) << 14) |
               (static_cast<std::size_t>(d[8] & 0x7F) << 7) | (d[9] & 0x7F));
}

std::size_t id3v2_end(ByteSpan d) { return std::min(d.size(), id3v2_size(d)); }

std::optional<Mp3FrameHeader> whole_mp3_frame_at(ByteSpan data, std::size_t at) {
  if (at >= data.size()) return std::nullopt;
  auto h = parse_mp3_frame_header(data.subspan(at));
  if (!h || h->length() < 4 || h->length() > data.size() - at) return std::nullopt;
  return h;
}

std::optional<std::size_t> first_mp3_frame(ByteSpan data, std::size_t from) {
  // A whole frame exactly at `from` is taken without confirmation. Elsewhere, only 0xFF bytes
  // within kMp3SyncSearchBytes are tried, and a candidate counts only if it ends the data, is
  // followed by "TAG", or is followed by a whole frame of the same stream.
  if (whole_mp3_frame_at(data, from)) return from;
  const std::size_t end = std::min(data.size(), from + kMp3SyncSearchBytes);
  for (std::size_t at = from + 1; at < end; ++at) {
    if (data[at] != 0xFF) continue;
    const auto h = whole_mp3_frame_at(data, at);
    if (!h) continue;
    const std::size_t next = at + h->length();
    const ByteSpan rest = data.subspan(next);
    if (rest.empty() || (rest.size() >= 3 && std::memcmp(rest.data(), "TAG", 3) == 0)) return at;
    if (const auto n = whole_mp3_frame_at(data, next); n && n->same_stream(*h)) return at;
  }
  return std::nullopt;
}

std::optional<Mp3FrameHeader> parse_mp3_frame_header(ByteSpan f) {
  if (f.size() < 4 || f[0] != 0xFF || (f[1] & 0xE0) != 0xE0) return std::nullopt;
  // Version bits 3, 2 and 0 mean MPEG-1, 2 and 2.5; layer bits 01 mean Layer III.
  const int version_bits = (f[1] >> 3) & 3;
  if (version_bits == 1 || ((f[1] >> 1) & 3) != 1) return std::nullopt;  // reserved version; not Layer III
  Mp3FrameHeader h;
  h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
  // The protection bit is inverted: 0 means a 16-bit CRC follows the header.
  h.crc = (f[1] & 1) == 0;
  h.padding = ((f[2] >> 1) & 1) != 0;
  h.bitrate_index = f[2] >> 4;
  h.sample_rate_index = (f[2] >> 2) & 3;
  if (h.bitrate_index == 0 || h.bitrate_index == 15 || h.sample_rate_index == 3) return std::nullopt;
  h.sample_rate = kRates[version_row(h.version)][h.sample_rate_index];
  h.mode_byte = f[3];
  // Channel mode 3 is single channel.
  h.mono = (f[3] >> 6) == 3;
  h.samples_per_frame = h.version == 1 ? 1152 : 576;
  return h;
}

std::optional<Mp3InfoFrame> parse_mp3_info_frame(ByteSpan f) {
  const auto h = parse_mp3_frame_header(f);
  if (!h) return std::nullopt;
  // Needs eight bytes: the four-byte id and the four-byte flags.
  const auto tag_at = [&](std::size_t at) {
    return at + 8 <= f.size() && (std::memcmp(f.data() + at, "Xing", 4) == 0 || std::memcmp(f.data() + at, "Info", 4) == 0);
  };
  // With the CRC bit set, encoders put the tag after the two CRC bytes or,
  // as LAME does, where it would be without them.
  std::size_t p = h->info_offset();
  if (!tag_at(p)) {
    // The offset is at least 15 here, so `p - 2` cannot underflow.
    if (!h->crc || !tag_at(p - 2)) return std::nullopt;
    p -= 2;
  }
  Mp3InfoFrame info;
  info.samples_per_frame = h->samples_per_frame;
  const std::uint32_t flags = be32(f.data() + p + 4);
  p += 8;
  const std::size_t fields[] = {4, 4, 100, 4};
  const std::uint32_t bits[] = {kFramesFlag, kBytesFlag, kTocFlag, kQualityFlag};
  for (int i = 0; i < 4; ++i) {
    if (!(flags & bits[i])) continue;
    // A frame that ends inside a flagged field returns what was read so far, with no delay or
    // padding.
    if (p + fields[i] > f.size()) return info;
    if (bits[i] == kFramesFlag) info.frames = be32(f.data() + p);
    p += fields[i];
  }
  // The LAME tag's checksum covers the whole frame up to it, so a frame
  // whose bytes after the Xing fields are something else is not misread.
  if (p + kLameTag > f.size()) return info;
  const std::uint8_t* tag = f.data() + p;
  const std::uint16_t stored = static_cast<std::uint16_t>((tag[kLameCrcAt] << 8) | tag[kLameCrcAt + 1]);
  // The CRC runs from the frame's first byte up to the LAME tag's byte 33.
  if (mp3_tag_crc(0, f.first(p + kLameCrcAt)) != stored) return info;
  // Two 12-bit values across three bytes. Example: 24 03 E8 gives delay 0x240 = 576 and padding
  // 0x3E8 = 1000.
  info.encoder_delay = (std::uint32_t{tag[21]} << 4) | (tag[22] >> 4);
  info.end_padding = (std::uint32_t{tag[22] & 0x0Fu} << 8) | tag[23];
  return info;
}

std::vector<std::uint8_t> make_mp3_info_frame(const Mp3FrameHeader& first,
                                              const std::optional<Mp3StreamSummary>& summary) {
  Mp3FrameHeader h = first;
  // The built frame carries no CRC, so the Info tag sits right after the side info.
  h.crc = false;
  const std::size_t off = h.info_offset();
  // The smallest bit rate (from the stream's own) whose frame holds it all.
  int idx = first.bitrate_index;
  while (idx < 14 && h.frame_bytes(idx) < off + kXingFields + kLameTag) ++idx;
  std::vector<std::uint8_t> f(h.frame_bytes(idx), 0);
  const int version_bits = h.version == 1 ? 3 : h.version == 2 ? 2 : 0;
  f[0] = 0xFF;
  f[1] = static_cast<std::uint8_t>(0xE0 | (version_bits << 3) | (1 << 1) | 1);  // Layer III, no CRC
  f[2] = static_cast<std::uint8_t>((idx << 4) | (h.sample_rate_index << 2));
  // The mask clears bits 4 and 5, the mode extension.
  f[3] = static_cast<std::uint8_t>(h.mode_byte & 0xCF);  // no mode extension
  std::memcpy(f.data() + off, "Info", 4);  // "Info": constant bit rate
  // The placeholder is all zeros after the id, so its flags claim no fields.
  if (!summary) return f;                  // flags 0: nothing claimed yet

  // The byte count includes the Info frame itself as well as the audio.
  const std::uint64_t total_bytes = f.size() + summary->audio_bytes;
  const auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  std::uint8_t* x = f.data() + off;
  put_be32(x + 4, kFramesFlag | kBytesFlag | kTocFlag | kQualityFlag);
  put_be32(x + 8, summary->frames);
  put_be32(x + 12, clamp32(total_bytes));
  // Linear table of contents, e.g. entry 50 is 50 * 256 / 100 = 128.
  for (int i = 0; i < 100; ++i) x[16 + i] = static_cast<std::uint8_t>(std::min(255, i * 256 / 100));
  std::uint8_t* tag = x + kXingFields;
  // The encoder string: the library that ran the encoder, as FFmpeg's own
  // MP3 muxer writes it.
  const char ident[] = LIBAVCODEC_IDENT;
  // At most nine bytes of the identifier are copied; the rest stay zero.
  std::memcpy(tag, ident, std::min<std::size_t>(9, sizeof ident - 1));
  tag[9] = 0x01;  // tag revision 0, constant bit rate
  tag[20] = static_cast<std::uint8_t>(std::min(255, first.bitrate_kbps()));
  const std::uint32_t delay = std::min<std::uint32_t>(summary->encoder_delay, 0xFFF);
  const std::uint32_t padding = std::min<std::uint32_t>(summary->end_padding, 0xFFF);
  tag[21] = static_cast<std::uint8_t>(delay >> 4);
  // Packs the same 12-bit layout that parse_mp3_info_frame reads back.
  tag[22] = static_cast<std::uint8_t>(((delay & 0xF) << 4) | (padding >> 8));
  tag[23] = static_cast<std::uint8_t>(padding);
  put_be32(tag + 28, clamp32(total_bytes));
  put_be16(tag + 32, summary->audio_crc);
  // Computed last, over the same span the parser checks: the frame start through tag byte 33, with
  // every field above already written.
  put_be16(tag + kLameCrcAt, mp3_tag_crc(0, ByteSpan(f.data(), off + kXingFields + kLameCrcAt)));
  return f;
}

}  // namespace kestrune
