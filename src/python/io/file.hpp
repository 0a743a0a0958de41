// Python AudioFileReader and AudioFileWriter. Consumers (composite writers,
// sink builders) take the file writer with
//     take_content(writer_obj, &AudioFileWriterPy::writer)
// which raises kFileWriterTaken when it is absent.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/file/file.hpp"
#include "io/io.hpp"
#include "python/base/errors.hpp"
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

// Runs a reader call without the lock. A signal handler that raised while
// it ran (Ctrl-C seen by the reader's interrupt check) wins over the error
// value the interruption caused.
template <class F>
auto read_interruptibly(SignalCheck& signals, F&& f) {
  auto r = without_gil(std::forward<F>(f));
  signals.raise_if_raised();
  return unwrap(std::move(r));
}

inline constexpr const char* kFileWriterTaken =
    "AudioFileWriter is not initialized or already taken by ParallelAudioWriter";
// What a reader or writer object raises once a runner or sink took it.
inline constexpr const char* kFileReaderMoved = "AudioFileReader is already taken (moved into a runner)";
inline constexpr const char* kFileWriterMoved = "AudioFileWriter is already taken (moved into a runner or sink)";
inline constexpr const char* kFileWriterNotPcm = "AudioFileWriter.push 仅支持 PCM（NodeBuffer kind=pcm）";

struct AudioFileReaderPy : ThreadBound {
  std::optional<AudioFileReader> reader;  // absent once closed by `with`
  std::optional<AudioInput> input;        // a path, contents or a file object
  AudioFileFormat format = AudioFileFormat::Wav;
  // The first frame, read ahead to learn the stream's format; given out
  // by the next read.
  std::optional<AudioFrame> ahead;
  std::optional<::kestrune::AudioFormat> stream_format;
  std::optional<std::optional<std::uint64_t>> total_frames;  // from the headers, once asked
  std::uint64_t position = 0;  // the sample frame the next read starts at
  bool taken = false;          // a runner took the reader
  // Asked by the reader (without the lock) while it waits or runs on, so
  // that Ctrl-C stops reading a silent pipe or an endless device.
  std::shared_ptr<SignalCheck> signals = std::make_shared<SignalCheck>();
};

struct AudioFileWriterPy : ThreadBound {
  // Absent before lazy creation and after being taken.
  Movable<AudioFileWriter> writer{kFileWriterTaken};
  std::optional<AudioOutput> output;  // a path or a file object
  // What messages call the output.
  const std::string& name() const { return output->name(); }
  AudioFileFormat format = AudioFileFormat::Wav;
  std::optional<std::string> wav_output_format;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::int32_t> compression_level;
  std::optional<::kestrune::AudioFormat> input_format;
  OutputMode mode = OutputMode::Atomic;  // atomic=False: Direct
  bool finalized = false;  // finalize() succeeded: no more PCM is taken
  bool warned_cast = false;  // the clipping cast of write_pcm was warned about
  bool closed = false;     // a `with` block ended: the file writer is released
  bool taken = false;      // a runner or sink took it (lazy creation included)
};

// A reader object's native contents, for a runner: its reader, the frame
// it read ahead (if any) and its signal check, which the runner asks after
// the run. The object is left taken (kFileReaderMoved). Lock held;
// ValueError when it is closed, RuntimeError when already taken.
struct ReaderContents {
  BoxedAudioReader reader;
  std::optional<AudioFrame> first;
  std::shared_ptr<SignalCheck> signals;
};
ReaderContents take_reader_contents(AudioFileReaderPy& self);

// A writer object's native contents, for a runner or sink: its file
// writer, or (created without `input_format` and not pushed to yet) what
// creates it from the first frame's format, with the options given. Either
// way each frame's format is checked against the writer's input format,
// as `push` does. The object is left taken (kFileWriterMoved). Lock held;
// ValueError when it is closed, RuntimeError when already taken or
// finalized.
BoxedAudioWriter take_writer_contents(AudioFileWriterPy& self);

void bind_file(py::module_& m);

}  // namespace kestrune::python
