// What a file holds (rate, channels, length, codec), learned from its
// headers without decoding it, and which format a file is in, from its
// name or its first bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/audio.hpp"
#include "io/file/byte_stream.hpp"
#include "io/io.hpp"

namespace kestrune {

struct AudioFileInfo {
  AudioFileFormat format = AudioFileFormat::Wav;
  const char* codec = "";               // "pcm", "mp3", "aac", "flac", "opus"
  std::uint32_t sample_rate = 0;        // of the PCM the reader gives
  std::uint16_t channels = 0;
  std::optional<std::uint64_t> frames;  // samples per channel the reader gives
  bool frames_exact = false;            // false: an estimate (MP3 without an Info frame)
  std::optional<std::uint32_t> bitrate;          // average bits per second of the stored audio
  std::optional<std::uint16_t> bits_per_sample;  // WAV and FLAC

  std::optional<double> duration() const {
    if (!frames || sample_rate == 0) return std::nullopt;
    return static_cast<double>(*frames) / sample_rate;
  }
};

// Reads headers only: the WAV header, FLAC STREAMINFO, the MP3 Info frame
// (else an estimate from the first frame's bit rate and the file's length),
// the first and last Ogg pages of Opus, the ADTS headers of AAC.
IoResult<AudioFileInfo> probe_audio_file(const AudioInput& input, AudioFileFormat format);

// By extension (ASCII case-insensitive): .wav/.wave, .mp3, .aac/.adts,
// .flac, .opus/.ogg.
std::optional<AudioFileFormat> format_from_extension(std::string_view path);

// By the first bytes of a file (a few kilobytes are plenty): RIFF/WAVE,
// fLaC, OggS, an ID3v2 tag or an MPEG Layer III header, an ADTS header.
std::optional<AudioFileFormat> sniff_audio_format(ByteSpan head);

// The format of a file: its extension (of the input's name), else its
// first bytes; a format error when neither tells.
IoResult<AudioFileFormat> detect_audio_format(const AudioInput& input);

}  // namespace kestrune
