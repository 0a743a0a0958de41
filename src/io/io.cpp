/*
 * Names each file format for callers, and gives readers that do not override seek() a format
 * failure saying they cannot seek.
 */
#include "io/io.hpp"

namespace kestrune {

const char* audio_file_format_name(AudioFileFormat f) {
  switch (f) {
    case AudioFileFormat::AacAdts: return "aac_adts";
    case AudioFileFormat::Flac: return "flac";
    case AudioFileFormat::Mp3: return "mp3";
    case AudioFileFormat::OpusOgg: return "opus_ogg";
    case AudioFileFormat::Wav: return "wav";
  }
  // Reached only by a value outside the five enumerators.
  return "?";
}

IoResult<std::uint64_t> AudioReader::seek(std::uint64_t) { return io_format_failure("this reader cannot seek"); }

}  // namespace kestrune
