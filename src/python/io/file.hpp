// Python AudioFileReader and AudioFileWriter. Consumers (composite writers,
// sink builders) take the file writer with
//     take_content(writer_obj, &AudioFileWriterPy::writer)
// which raises kFileWriterTaken when it is absent.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io/file/file.hpp"
#include "common/io/io.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace py = pybind11;

// "wav", "mp3", "aac"/"adts"/"aac_adts", "flac", "opus"/"opus_ogg"/"ogg_opus"
// (ASCII case-insensitive); else ValueError.
AudioFileFormat file_format_from_str(std::string_view text);

// The writer configuration for `format`, PCM of `input` and the options
// (those of other formats are ignored); ValueError on a rule violation.
AudioFileWriterConfig build_file_writer_cfg(AudioFileFormat format, const ::kestrune::AudioFormat& input,
                                            std::optional<std::uint32_t> bitrate,
                                            std::optional<std::int32_t> compression_level,
                                            const std::optional<std::string>& wav_output_format);

inline constexpr const char* kFileWriterTaken =
    "AudioFileWriter is not initialized or already taken by ParallelAudioWriter";

struct AudioFileReaderPy : ThreadBound {
  std::optional<AudioFileReader> reader;
};

struct AudioFileWriterPy : ThreadBound {
  // Absent before lazy creation and after being taken.
  Movable<AudioFileWriter> writer{kFileWriterTaken};
  std::string path;
  AudioFileFormat format = AudioFileFormat::Wav;
  std::optional<std::string> wav_output_format;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::int32_t> compression_level;
  std::optional<::kestrune::AudioFormat> input_format;
};

void bind_file(py::module_& m);

}  // namespace kestrune::python
