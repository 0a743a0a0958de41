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
  return "?";
}

}  // namespace kestrune
