#include "python/io/file.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>

#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/base/format.hpp"
#include "python/pipeline/buffer.hpp"

namespace kestrune::python {

namespace {

using CoreAudioFormat = ::kestrune::AudioFormat;

void create_writer(AudioFileWriterPy& self, const CoreAudioFormat& input) {
  const AudioFileWriterConfig cfg =
      build_file_writer_cfg(self.format, input, self.bitrate, self.compression_level, self.wav_output_format);
  self.writer.put(unwrap(without_gil([&] { return AudioFileWriter::create(self.path, cfg, self.mode); })));
  self.input_format = input;
}

// Runs a reader call without the lock. A signal handler that raised while
// it ran (Ctrl-C seen by the reader's interrupt check) wins over the error
// value the interruption caused.
template <class F>
auto read_interruptibly(SignalCheck& signals, F&& f) {
  auto r = without_gil(std::forward<F>(f));
  signals.raise_if_raised();
  return unwrap(std::move(r));
}

AudioFileReaderPy* new_reader(const FsPath& path, const std::string& format, std::optional<std::size_t> chunk_samples) {
  const AudioFileFormat f = file_format_from_str(format);
  std::size_t chunk = chunk_samples.value_or(1024);
  if (chunk == 0) chunk = 1;
  auto r = std::make_unique<AudioFileReaderPy>();
  InterruptCheck interrupted = [signals = r->signals] { return signals->poll(); };
  r->reader.emplace(read_interruptibly(*r->signals, [&] {
    return AudioFileReader::open(path.value, f, chunk, std::move(interrupted));
  }));
  return r.release();
}

AudioFileWriterPy* new_writer(const FsPath& path, const std::string& format,
                              const std::optional<AudioFormat>& input_format, std::optional<std::uint32_t> bitrate,
                              std::optional<std::int32_t> compression_level,
                              std::optional<std::string> wav_output_format, bool atomic) {
  auto w = std::make_unique<AudioFileWriterPy>();
  w->mode = atomic ? OutputMode::Atomic : OutputMode::Direct;
  w->path = path.value;
  w->format = file_format_from_str(format);
  w->bitrate = bitrate;
  w->compression_level = compression_level;
  w->wav_output_format = std::move(wav_output_format);
  if (input_format) create_writer(*w, to_core(*input_format));
  return w.release();
}

std::optional<AudioFrame> read_next(AudioFileReaderPy& self) {
  if (!self.reader) throw py::value_error("AudioFileReader is closed");
  return read_interruptibly(*self.signals, [&] { return self.reader->next_frame(); });
}

void check_open(const AudioFileWriterPy& self) {
  if (self.closed) throw py::value_error("AudioFileWriter is closed");
}

void write(AudioFileWriterPy& self, const AudioFrame& frame) {
  AudioFileWriter& w = self.writer.get();
  self.finalized = false;
  unwrap(without_gil([&] { return w.write_frame(frame); }));
}

void write_pcm(AudioFileWriterPy& self, py::handle pcm) {
  check_open(self);
  if (!self.input_format)
    throw py::value_error(
        "input_format=None 时无法从裸 numpy 推断 sample_rate/format；请在构造时提供 input_format，或改用 "
        "push(NodeBuffer) 让首帧自动推断");
  AudioFrame frame = numpy_to_frame(pcm, *self.input_format);
  if (!self.writer) throw py::value_error("writer not initialized");
  write(self, frame);
}

void push(AudioFileWriterPy& self, NodeBufferPy& buf) {
  check_open(self);
  const AudioFrame frame = take_pcm(buf, "AudioFileWriter.push 仅支持 PCM（NodeBuffer kind=pcm）");
  if (!self.writer) {
    if (self.input_format) throw py::value_error("writer not initialized");
    create_writer(self, frame.format());
  } else if (frame.format() != *self.input_format) {
    throw std::runtime_error("PCM format is not consistent with the input_format of the writer");
  }
  write(self, frame);
}

void finalize(AudioFileWriterPy& self) {
  if (!self.writer) return;
  AudioFileWriter& w = self.writer.get();
  unwrap(without_gil([&] { return w.finalize(); }));
  self.finalized = true;
}

// The Python object of a bound receiver, for `__enter__`.
template <class T>
py::object self_object(T& self) {
  return py::cast(&self, py::return_value_policy::reference);
}

// Leaving a `with` block completes the file with what was written (unless
// finalize() already did) and releases it. When the block raised, that
// exception goes on: a failing finalize is not allowed to replace it.
bool writer_exit(AudioFileWriterPy& self, py::handle exc_type) {
  if (!self.writer) {
    self.closed = true;
    return false;
  }
  AudioFileWriter w = self.writer.take();
  self.closed = true;
  if (self.finalized) return false;
  auto done = without_gil([&] { return w.finalize(); });
  if (exc_type.is_none()) unwrap(std::move(done));
  return false;
}

bool reader_exit(AudioFileReaderPy& self) {
  self.reader.reset();
  return false;
}

py::object next_frame(AudioFileReaderPy& self, const std::string& layout) {
  const bool planar = parse_layout(layout);
  auto frame = read_next(self);
  if (!frame) return py::none();
  return frame_to_numpy(*frame, planar);
}

py::object pull(AudioFileReaderPy& self) {
  auto frame = read_next(self);
  if (!frame) return py::none();
  return make_node_buffer_object(NodeBuffer(std::move(*frame)));
}

}  // namespace

AudioFileFormat file_format_from_str(std::string_view text) {
  const std::string s = ascii_lower(text);
  if (s == "wav") return AudioFileFormat::Wav;
  if (s == "mp3") return AudioFileFormat::Mp3;
  if (s == "aac" || s == "adts" || s == "aac_adts") return AudioFileFormat::AacAdts;
  if (s == "flac") return AudioFileFormat::Flac;
  if (s == "opus" || s == "opus_ogg" || s == "ogg_opus") return AudioFileFormat::OpusOgg;
  throw py::value_error("format 仅支持: wav/mp3/aac_adts/flac/opus_ogg");
}

AudioFileWriterConfig build_file_writer_cfg(AudioFileFormat format, const CoreAudioFormat& input,
                                            std::optional<std::uint32_t> bitrate,
                                            std::optional<std::int32_t> compression_level,
                                            const std::optional<std::string>& wav_output_format) {
  switch (format) {
    case AudioFileFormat::AacAdts: return AacAdtsWriterConfig{input, bitrate};
    case AudioFileFormat::OpusOgg:
      if (input.sample_rate != 48000) throw py::value_error("opus_ogg writer 需要 48kHz input_format（请先重采样）");
      if (input.is_planar())
        throw py::value_error("opus_ogg writer 需要 interleaved samples（input_format.planar=False）");
      return OpusOggWriterConfig{input, bitrate};
    case AudioFileFormat::Flac: return FlacWriterConfig{input, compression_level};
    case AudioFileFormat::Mp3: return Mp3WriterConfig{input, bitrate.value_or(128000)};
    case AudioFileFormat::Wav: {
      WavSampleFormat out = WavSampleFormat::Pcm16;
      if (wav_output_format && *wav_output_format == "f32le")
        out = WavSampleFormat::F32;
      else if (wav_output_format && *wav_output_format != "pcm16le")
        throw py::value_error("wav_output_format 仅支持: pcm16le/f32le");
      return WavWriterConfig{input, out};
    }
  }
  throw py::value_error("format 仅支持: wav/mp3/aac_adts/flac/opus_ogg");
}

void bind_file(py::module_& m) {
  Class<AudioFileReaderPy>(m, "AudioFileReader", "(path, format, chunk_samples=None)",
                           "Python 侧 AudioFileReader：可作为 `AsyncDynRunner` 的 source（实现 pull()）。")
      .init(&new_reader, py::arg("path"), py::arg("format"), py::arg("chunk_samples") = py::none())
      .method("next_frame", "($self, layout=\"planar\")", &next_frame, "读取下一帧 PCM（numpy），EOF 返回 None。",
              py::arg("layout") = "planar")
      .method("pull", "($self)", &pull, "`AsyncDynRunner` 兼容：pull() -> Optional[NodeBuffer]（输出为 PCM）。")
      .method(
          "__enter__", "($self)",
          [](AudioFileReaderPy& self) {
            if (!self.reader) throw py::value_error("AudioFileReader is closed");
            return self_object(self);
          },
          "")
      .method(
          "__exit__", "($self, exc_type, exc_value, traceback)",
          [](AudioFileReaderPy& self, py::handle, py::handle, py::handle) { return reader_exit(self); },
          "关闭文件；不吞掉 with 块中的异常。", py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));

  Class<AudioFileWriterPy>(
      m, "AudioFileWriter",
      "(path, format, input_format=None, bitrate=None, compression_level=None, wav_output_format=None, atomic=True)",
      "Python 侧 AudioFileWriter：可作为 `AsyncDynRunner` 的 sink（实现 push/finalize）。")
      .init(&new_writer, py::arg("path"), py::arg("format"), py::arg("input_format") = py::none(),
            py::arg("bitrate") = py::none(), py::arg("compression_level") = py::none(),
            py::arg("wav_output_format") = py::none(), py::arg("atomic") = true)
      .method("write_pcm", "($self, pcm)", &write_pcm, "直接写入一帧 PCM（numpy）", py::arg("pcm"))
      .method("push", "($self, buf)", &push, "`AsyncDynRunner` 兼容：push(buf: NodeBuffer)（仅支持 PCM）。",
              py::arg("buf"))
      .method("finalize", "($self)", &finalize, "")
      .method(
          "__enter__", "($self)",
          [](AudioFileWriterPy& self) {
            check_open(self);
            return self_object(self);
          },
          "")
      .method(
          "__exit__", "($self, exc_type, exc_value, traceback)",
          [](AudioFileWriterPy& self, py::handle exc_type, py::handle, py::handle) {
            return writer_exit(self, exc_type);
          },
          "finalize 并关闭文件（已 finalize 则只关闭）；不吞掉 with 块中的异常。", py::arg("exc_type"),
          py::arg("exc_value"), py::arg("traceback"));
}

}  // namespace kestrune::python
