// The Xing/Info frame at the start of an MP3 stream: an MPEG audio frame
// that holds no audio but the stream's frame and byte counts and, in its
// LAME tag, the encoder delay and end padding that gapless decoders trim.
// Read by the MP3 reader (so the frame is not decoded as audio and the
// padding is trimmed) and written by the MP3 writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/audio.hpp"

namespace kestrune {

// The fields of an MPEG audio Layer III frame header that matter here.
struct Mp3FrameHeader {
  int version = 1;             // 1 = MPEG-1, 2 = MPEG-2, 25 = MPEG-2.5
  bool crc = false;            // two CRC bytes follow the header
  bool padding = false;        // one more byte in this frame
  int bitrate_index = 0;       // 1..14
  int sample_rate_index = 0;   // 0..2
  std::uint32_t sample_rate = 0;
  bool mono = false;
  std::uint8_t mode_byte = 0;  // header byte 3: channel mode, flags, emphasis
  std::size_t samples_per_frame = 1152;  // 576 for MPEG-2 and 2.5

  // Offset of a Xing/Info header: after the header, CRC and side info.
  std::size_t info_offset() const;
  // Frame length in bytes with this bitrate index (no padding slot).
  std::size_t frame_bytes(int bitrate_idx) const;
  // This frame's length in bytes, its padding slot included.
  std::size_t length() const { return frame_bytes(bitrate_index) + (padding ? 1 : 0); }
  // Whether a frame with header `other` belongs to the same stream.
  bool same_stream(const Mp3FrameHeader& other) const {
    return version == other.version && sample_rate_index == other.sample_rate_index;
  }
  int bitrate_kbps() const;
};

// The length of an ID3v2 tag at the start of `data` (which needs its first
// 10 bytes), header included; 0 when there is none.
std::size_t id3v2_size(ByteSpan data);
// Where the audio starts: after an ID3v2 tag at the start of `data`
// (clamped to its length), else 0.
std::size_t id3v2_end(ByteSpan data);

// A Layer III frame header at the start of `frame`, if there is one.
std::optional<Mp3FrameHeader> parse_mp3_frame_header(ByteSpan frame);

// How far past the ID3v2 tag the first frame is looked for (taggers pad
// behind their tags, some without counting the padding in the tag's size).
constexpr std::size_t kMp3SyncSearchBytes = 64 * 1024;

// The header of a whole Layer III frame at `at`, when one is there.
std::optional<Mp3FrameHeader> whole_mp3_frame_at(ByteSpan data, std::size_t at);

// Where the stream's first frame starts: at `from` when a whole frame is
// there; else the first frame within kMp3SyncSearchBytes that is followed by
// another of the same stream, or that ends the input (alone, or before an
// ID3v1 tag), as a chance 0xFF byte in the padding is not.
std::optional<std::size_t> first_mp3_frame(ByteSpan data, std::size_t from);

struct Mp3InfoFrame {
  std::size_t samples_per_frame = 1152;
  std::optional<std::uint32_t> frames;  // audio frames after the Info frame
  // From a LAME tag whose checksum holds.
  std::optional<std::uint32_t> encoder_delay;
  std::optional<std::uint32_t> end_padding;
};

// The Xing/Info contents of `frame`, when it is such a frame (not audio).
std::optional<Mp3InfoFrame> parse_mp3_info_frame(ByteSpan frame);

// What the MP3 writer records about the stream it wrote.
struct Mp3StreamSummary {
  std::uint32_t frames = 0;        // audio frames
  std::uint64_t audio_bytes = 0;   // their bytes
  std::uint16_t audio_crc = 0;     // CRC-16 of those bytes
  std::uint32_t encoder_delay = 0;
  std::uint32_t end_padding = 0;
};

// An "Info" frame in the format of `first_audio_frame` (the stream's first
// frame), large enough for the counts and a LAME tag. Without a summary it
// is a placeholder that claims nothing; with one it carries the counts, a
// table of contents for constant bit rate, and the delay and padding.
std::vector<std::uint8_t> make_mp3_info_frame(const Mp3FrameHeader& first_audio_frame,
                                              const std::optional<Mp3StreamSummary>& summary);

// The CRC-16 MP3 tags use (polynomial 0x8005, bits reflected, start 0).
std::uint16_t mp3_tag_crc(std::uint16_t crc, ByteSpan bytes);

}  // namespace kestrune
