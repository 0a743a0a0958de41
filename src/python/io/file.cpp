/*
 * Binds the Python AudioFileReader and AudioFileWriter classes over the library's file reader and
 * writer. Reads go through read_interruptibly with the object's SignalCheck so that Ctrl-C can
 * stop a blocking read; a frame read early by a format query waits in `ahead`, and the next read
 * returns it first. Without an input_format the writer is created from the first pushed frame, and
 * every later frame must match that format. Runners and sinks move the native reader or writer out
 * through take_reader_contents and take_writer_contents, after which the Python object refuses
 * further reads or writes.
 */
#include "python/io/file.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "io/probe/file_info.hpp"
#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/base/format.hpp"
#include "python/io/file_object.hpp"
#include "python/pipeline/buffer.hpp"

namespace kestrune::python {

namespace {

using CoreAudioFormat = ::kestrune::AudioFormat;

constexpr const char* kInconsistentFormat = "PCM format is not consistent with the input_format of the writer";

// The config is built first so that format rules raise ValueError with the lock held; only the
// create runs without it. input_format is set after the writer exists, so a failed create leaves
// the object with neither.
void create_writer(AudioFileWriterPy& self, const CoreAudioFormat& input) {
  const AudioFileWriterConfig cfg =
      build_file_writer_cfg(self.format, input, self.bitrate, self.compression_level, self.wav_output_format);
  self.writer.put(unwrap(without_gil([&] { return AudioFileWriter::create(*self.output, cfg, self.mode); })));
  self.input_format = input;
}

AudioFileReaderPy* new_reader(py::handle path, const std::string& format, std::optional<std::size_t> chunk_samples) {
  const AudioFileFormat f = file_format_from_str(format);
  // None means 1024 samples per frame, and 0 becomes 1, so chunk_samples=0 reads one sample per
  // frame.
  std::size_t chunk = chunk_samples.value_or(1024);
  if (chunk == 0) chunk = 1;
  auto r = std::make_unique<AudioFileReaderPy>();
  r->input.emplace(input_arg(path, "path"));
  r->format = f;
  // The check copies the signals handle rather than capturing `r`, whose pointer is handed to
  // Python at the end.
  InterruptCheck interrupted = [signals = r->signals] { return signals->poll(); };
  r->reader.emplace(read_interruptibly(*r->signals, [&] {
    return AudioFileReader::open(*r->input, f, chunk, std::move(interrupted));
  }));
  // Ownership passes to Python only after the open succeeded; a throwing open lets the unique_ptr
  // free the half-built object.
  return r.release();
}

AudioFileWriterPy* new_writer(py::handle path, const std::string& format,
                              const std::optional<AudioFormat>& input_format, std::optional<std::uint32_t> bitrate,
                              std::optional<std::int32_t> compression_level,
                              std::optional<std::string> wav_output_format, bool atomic) {
  auto w = std::make_unique<AudioFileWriterPy>();
  // The mode is kept on the object, so a writer created later from the first frame uses it too.
  w->mode = atomic ? OutputMode::Atomic : OutputMode::Direct;
  w->output.emplace(output_arg(path, "path"));
  w->format = file_format_from_str(format);
  w->bitrate = bitrate;
  w->compression_level = compression_level;
  w->wav_output_format = std::move(wav_output_format);
  // Without input_format no writer exists yet: push creates one from the first NodeBuffer, while
  // write_pcm refuses.
  if (input_format) create_writer(*w, to_core(*input_format));
  return w.release();
}

// A reader closed by `with` or taken by a runner reads no more.
void check_reader(const AudioFileReaderPy& self) {
  // taken is checked first, so a reader moved to a runner reports that rather than merely being
  // closed.
  if (self.taken) raise_runtime_error(kFileReaderMoved);
  if (!self.reader) throw py::value_error("AudioFileReader is closed");
}

std::optional<AudioFrame> read_next(AudioFileReaderPy& self) {
  check_reader(self);
  // A frame read ahead by stream_format is returned before anything new is read, so a format query
  // never drops samples.
  std::optional<AudioFrame> f = std::exchange(self.ahead, std::nullopt);
  if (!f) f = read_interruptibly(*self.signals, [&] { return self.reader->next_frame(); });
  // position adds each returned frame's nb_samples; for example, three frames of 1024 give 3072.
  if (f && !self.stream_format) self.stream_format = f->format();
  if (f) self.position += f->nb_samples();
  return f;
}

std::uint64_t seek(AudioFileReaderPy& self, std::int64_t frame) {
  check_reader(self);
  if (frame < 0) throw py::value_error("frame must be >= 0, " + std::to_string(frame) + " given");
  // The read-ahead frame belongs to the old position and is dropped. position becomes what the
  // reader reports, which is less than `frame` when the stream ends first.
  self.ahead.reset();
  self.position = read_interruptibly(*self.signals, [&] { return self.reader->seek(static_cast<std::uint64_t>(frame)); });
  return self.position;
}

// Samples per channel of the whole stream, from the headers; none when
// they do not tell (a pipe, an unfinished file).
std::optional<std::uint64_t> total_frames(AudioFileReaderPy& self) {
  // The result is probed once and cached, and a failed probe is cached as none like a header
  // without a length. Only the input is probed, so this also works after the reader was closed.
  if (!self.total_frames) {
    auto info = without_gil([&] { return probe_audio_file(*self.input, self.format); });
    self.total_frames = info ? info->frames : std::nullopt;
  }
  return *self.total_frames;
}

// The stream's format: that of the first frame, read ahead when none was
// read yet; for a stream without frames, what the headers say.
CoreAudioFormat stream_format(AudioFileReaderPy& self) {
  if (!self.stream_format) {
    check_reader(self);
    // A frame read here does not move position; read_next counts it when it hands it out.
    if (auto f = read_interruptibly(*self.signals, [&] { return self.reader->next_frame(); })) {
      self.stream_format = f->format();
      self.ahead = std::move(f);
    } else {
      // Unlike total_frames, a failing probe raises here. An empty stream gets rate and channels
      // from the headers, with SampleFormat::F32(true) as its sample format.
      const AudioFileInfo info = unwrap(without_gil([&] { return probe_audio_file(*self.input, self.format); }));
      self.stream_format = CoreAudioFormat{info.sample_rate, SampleFormat::F32(true), info.channels, 0};
    }
  }
  return *self.stream_format;
}

void check_open(const AudioFileWriterPy& self) {
  if (self.taken) raise_runtime_error(kFileWriterMoved);
  if (self.closed) throw py::value_error("AudioFileWriter is closed");
}

// A finalized file is complete: PCM written after it would grow it behind
// its headers' back (or be lost in an encoder that already flushed).
void check_not_finalized(const AudioFileWriterPy& self) {
  if (self.finalized)
    throw std::runtime_error(self.name() + " is finalized: no more PCM can be written to it (create a new writer)");
}

// numpy's cast is by value: integers given for a float format land far
// beyond full scale (1.0) and clip, floats given for an integer format
// truncate to 0 and ±1. Said once per writer, with how to scale; the cast
// itself stays as it is.
void warn_of_clipping_cast(AudioFileWriterPy& self, py::handle pcm, SampleType to) {
  // warned_cast is set only when a warning was issued, so calls that needed none keep checking
  // later arrays.
  if (self.warned_cast) return;
  const bool to_float = to == SampleType::F32 || to == SampleType::F64;
  // An array of a kind that casts without clipping (the usual call) costs
  // no look at its values, nor any call into NumPy.
  if (py::isinstance<py::array>(pcm)) {
    const char array_kind = py::reinterpret_borrow<py::array>(pcm).dtype().kind();
    // For an ndarray the dtype kind alone decides: an integer array for a float target, or a float
    // array for an integer target, goes on; any other pairing returns here. Other objects, such as
    // lists, go through asarray.
    if (!(to_float ? array_kind == 'i' || array_kind == 'u' : array_kind == 'f')) return;
  }
  py::module_ np = py::module_::import("numpy");
  py::object array = np.attr("asarray")(pcm);
  const auto kind = array.attr("dtype").attr("kind").cast<std::string>();
  const bool from_float = kind == "f";
  const bool from_int = kind == "i" || kind == "u";
  // Empty arrays return before abs().max(), which NumPy refuses on size 0.
  if (!(to_float ? from_int : from_float) || array.attr("size").cast<std::size_t>() == 0) return;
  const double peak = np.attr("abs")(array).attr("max")().cast<double>();
  const std::string given = array.attr("dtype").attr("name").cast<std::string>();
  const std::string target = sample_type_str(to);
  std::string text;
  // For example, int16 PCM with peak 20000 for an F32 format gives bits=16 and the hint pcm /
  // 32768. uint8 gets (pcm - 128) / 128 because it is centred on 128. An integer peak of at most 1
  // raises no warning.
  if (to_float && peak > 1.0) {
    const int bits = 8 * array.attr("itemsize").cast<int>();
    const std::string hint = given == "uint8" ? "(pcm - 128) / 128"
                                              : "pcm / " + std::to_string(static_cast<long long>(std::ldexp(1.0, bits - 1)));
    text = self.name() + ": " + given + " PCM given for a " + target +
           " input format is cast by value: its samples lie beyond full scale (1.0) and clip; scale it first, e.g. " +
           hint;
  } else if (!to_float && peak <= 1.0 && peak > 0.0) {
    // For a target of 2 bytes per sample, full is 2^15 - 1 = 32767, giving (pcm * 32767).round().
    // All-zero input and input already beyond ±1 raise no warning.
    const double full = std::ldexp(1.0, 8 * static_cast<int>(bytes_per_sample(to)) - 1) - 1;
    text = self.name() + ": " + given + " PCM in [-1, 1] given for a " + target +
           " input format is cast by value and truncates to 0 and ±1; scale it first, e.g. (pcm * " +
           std::to_string(static_cast<long long>(full)) + ").round()";
  }
  if (text.empty()) return;
  self.warned_cast = true;
  warnings_warn(text);
}

void write(AudioFileWriterPy& self, const AudioFrameView& frame) {
  // get() raises the moved message once a consumer took the writer; the write runs without the
  // lock.
  AudioFileWriter& w = self.writer.get();
  unwrap(without_gil([&] { return w.write_frame(frame); }));
}

void write_pcm(AudioFileWriterPy& self, py::handle pcm) {
  check_open(self);
  check_not_finalized(self);
  // Raw NumPy carries no sample rate or layout, so without input_format there is nothing to build
  // the writer from.
  if (!self.input_format)
    throw py::value_error(
        "input_format=None 时无法从裸 numpy 推断 sample_rate/format；请在构造时提供 input_format，或改用 "
        "push(NodeBuffer) 让首帧自动推断");
  warn_of_clipping_cast(self, pcm, self.input_format->sample_format.type);
  // Read in place: every writer copies what it keeps.
  const NdarrayFrame frame(pcm, *self.input_format);
  if (!self.writer) throw py::value_error("writer not initialized");
  write(self, frame);
}

void push(AudioFileWriterPy& self, NodeBufferPy& buf) {
  check_open(self);
  check_not_finalized(self);
  const AudioFrame frame = take_pcm(buf, kFileWriterNotPcm);
  // The first frame fixes the writer's format when none was given; later frames must match it
  // exactly or raise RuntimeError.
  if (!self.writer) {
    if (self.input_format) throw py::value_error("writer not initialized");
    create_writer(self, frame.format());
  } else if (frame.format() != *self.input_format) {
    throw std::runtime_error(kInconsistentFormat);
  }
  write(self, frame);
}

void finalize(AudioFileWriterPy& self) {
  // When no writer was created yet, finalize does nothing and finalized stays false.
  if (!self.writer) return;
  AudioFileWriter& w = self.writer.get();
  unwrap(without_gil([&] { return w.finalize(); }));
  self.finalized = true;
}

// The Python object of a bound receiver, for `__enter__`.
template <class T>
py::object self_object(T& self) {
  // The reference policy gives Python no ownership; pybind11 returns the wrapper that already
  // holds this object.
  return py::cast(&self, py::return_value_policy::reference);
}

// Leaving a `with` block completes the file with what was written (unless
// finalize() already did) and releases it. When the block raised, that
// exception goes on: a failing finalize is not allowed to replace it.
void writer_exit(AudioFileWriterPy& self, py::handle exc_type) {
  // closed is set before anything can fail, so the object refuses use after the block even when
  // finalize raises.
  self.closed = true;
  if (!self.writer) return;
  // The writer moves into a local, so it is released when this function ends on every path,
  // including a raising unwrap.
  AudioFileWriter w = self.writer.take();
  if (self.finalized) return;
  auto done = without_gil([&] { return w.finalize(); });
  if (exc_type.is_none()) unwrap(std::move(done));
}

// Dropping the reader closes it: later reads raise ValueError as closed, while `frames` still
// answers from the headers.
void reader_exit(AudioFileReaderPy& self) { self.reader.reset(); }

py::object next_frame(AudioFileReaderPy& self, const std::string& layout) {
  // The layout is parsed before reading, so a bad layout string consumes no frame.
  const bool planar = parse_layout(layout);
  auto frame = read_next(self);
  if (!frame) return py::none();
  return frame_to_numpy(*frame, planar);
}

py::object next_block(AudioFileReaderPy& self) {
  auto frame = read_next(self);
  // Iteration always yields planar arrays and ends with StopIteration at the point where
  // next_frame returns None.
  if (!frame) throw py::stop_iteration();
  return frame_to_numpy(*frame, true);
}

py::object pull(AudioFileReaderPy& self) {
  auto frame = read_next(self);
  if (!frame) return py::none();
  return make_node_buffer_object(NodeBuffer(std::move(*frame)));
}

// An AudioFileWriter object's writer away from Python (a runner's or
// sink's thread): created from the first frame when the object had none
// yet, every frame checked against the input format as `push` checks it.
class FileWriterContents final : public AudioWriter {
 public:
  // The object's file writer, made for `input`.
  FileWriterContents(AudioFileWriter writer, const CoreAudioFormat& input, std::string name)
      : writer_(std::move(writer)), input_(input), name_(std::move(name)) {}
  // What creates it at the first frame.
  explicit FileWriterContents(const AudioFileWriterPy& lazy)
      : output_(lazy.output), format_(lazy.format), wav_output_format_(lazy.wav_output_format),
        bitrate_(lazy.bitrate), compression_level_(lazy.compression_level), mode_(lazy.mode), name_(lazy.name()) {}

  // A mismatch becomes an invalid-data error value rather than a RuntimeError, since this runs on
  // a runner's or sink's thread.
  IoStatus write_frame(const AudioFrameView& frame) override {
    if (!writer_) {
      if (IoStatus created = create(frame.format()); !created) return created;
    } else if (frame.format() != input_) {
      return failure(CodecError::invalid_data(kInconsistentFormat));
    }
    return writer_->write_frame(frame);
  }
  // Without a frame nothing was created, and nothing is (as `finalize` of
  // the object).
  IoStatus finalize() override { return writer_ ? writer_->finalize() : IoStatus{}; }

 private:
  // Only ValueError from the format rules becomes an error value; any other exception propagates.
  IoStatus create(const CoreAudioFormat& input) {
    std::optional<AudioFileWriterConfig> cfg;
    try {
      cfg = build_file_writer_cfg(format_, input, bitrate_, compression_level_, wav_output_format_);
    } catch (const py::value_error& e) {  // a rule of the format (plain C++: no lock needed)
      return failure(CodecError::invalid_data(e.what()));
    }
    auto created = AudioFileWriter::create(*output_, *cfg, mode_);
    if (!created) return std::unexpected(std::move(created.error()));
    writer_.emplace(std::move(*created));
    input_ = input;
    return {};
  }
  // A refusal of the writer's own, naming its output.
  IoStatus failure(CodecError e) const {
    return std::unexpected(AudioIOError::from_codec(CodecError::context(name_ + ": ", std::move(e))));
  }

  std::optional<AudioFileWriter> writer_;
  // Only the lazy constructor fills output_; with the other constructor writer_ is set from the
  // start, so create never runs.
  std::optional<AudioOutput> output_;
  AudioFileFormat format_ = AudioFileFormat::Wav;
  std::optional<std::string> wav_output_format_;
  std::optional<std::uint32_t> bitrate_;
  std::optional<std::int32_t> compression_level_;
  OutputMode mode_ = OutputMode::Atomic;
  // This is the format each frame is compared to, set by the first constructor or by create.
  CoreAudioFormat input_{};
  std::string name_;
};

}  // namespace

ReaderContents take_reader_contents(AudioFileReaderPy& self) {
  auto guard = enter_receiver(self);
  check_reader(self);
  // The read-ahead frame and the signals handle travel with the reader, so the consumer starts
  // with the frame a format query already read.
  ReaderContents out{std::make_unique<AudioFileReader>(std::move(*self.reader)), std::exchange(self.ahead, std::nullopt),
                     self.signals};
  // Moving out leaves the optional holding a moved-from reader; reset empties it, and taken makes
  // later calls report the moved message.
  self.reader.reset();
  self.taken = true;
  return out;
}

BoxedAudioWriter take_writer_contents(AudioFileWriterPy& self) {
  // Entering the object's guard keeps a running write_pcm or push from losing its writer midway.
  auto guard = enter_receiver(self);
  check_open(self);
  check_not_finalized(self);
  std::unique_ptr<FileWriterContents> out;
  // A live writer moves with its format. An input_format without a writer means another consumer
  // took it. With neither, the lazy contents copy the settings and create the file at the first
  // frame.
  if (self.writer) {
    out = std::make_unique<FileWriterContents>(self.writer.take(), *self.input_format, self.name());
  } else if (self.input_format) {
    self.writer.take();  // raises as for every consumer: the file writer went to another one
  } else {
    out = std::make_unique<FileWriterContents>(self);
  }
  self.taken = true;
  return out;
}

AudioFileFormat file_format_from_str(std::string_view text) {
  // Matching ignores case, so "ADTS" and "aac" both give AacAdts.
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
      // Opus in Ogg accepts only 48000 Hz interleaved input.
      if (input.sample_rate != 48000) throw py::value_error("opus_ogg writer 需要 48kHz input_format（请先重采样）");
      if (input.is_planar())
        throw py::value_error("opus_ogg writer 需要 interleaved samples（input_format.planar=False）");
      return OpusOggWriterConfig{input, bitrate};
    case AudioFileFormat::Flac: return FlacWriterConfig{input, compression_level};
    // MP3 falls back to 128000 when no bitrate is given, while AAC and Opus pass an absent bitrate
    // on.
    case AudioFileFormat::Mp3: return Mp3WriterConfig{input, bitrate.value_or(128000)};
    case AudioFileFormat::Wav: {
      // WAV writes 16-bit PCM unless wav_output_format is f32le; None keeps Pcm16, and any other
      // text raises ValueError.
      WavSampleFormat out = WavSampleFormat::Pcm16;
      if (wav_output_format && *wav_output_format == "f32le")
        out = WavSampleFormat::F32;
      else if (wav_output_format && *wav_output_format != "pcm16le")
        throw py::value_error("wav_output_format 仅支持: pcm16le/f32le");
      return WavWriterConfig{input, out};
    }
  }
  // This is reached only for an enum value outside the cases above.
  throw py::value_error("format 仅支持: wav/mp3/aac_adts/flac/opus_ogg");
}

void bind_file(py::module_& m) {
  Class<AudioFileReaderPy>(m, "AudioFileReader", "(path, format, chunk_samples=None)",
                           "Python 侧 AudioFileReader：可作为 `AsyncDynRunner` 的 source（实现 pull()）。")
      .init(&new_reader, py::arg("path"), py::arg("format"), py::arg("chunk_samples") = py::none())
      .method("next_frame", "($self, layout=\"planar\")", &next_frame, "读取下一帧 PCM（numpy），EOF 返回 None。",
              py::arg("layout") = "planar")
      .method("pull", "($self)", &pull, "`AsyncDynRunner` 兼容：pull() -> Optional[NodeBuffer]（输出为 PCM）。")
      .method("seek", "($self, frame)", &seek,
              "Moves to sample frame `frame` (0 is the first) and returns where the next read starts: "
              "`frame`, or the length of the stream when it ends before. Sample-accurate in every "
              "format; WAV, FLAC and MP3 give exactly the samples of a full read, Opus and AAC "
              "(decoding restarts a little before the target) match it closely. A pipe only moves forward.",
              py::arg("frame"))
      .method("tell", "($self)", [](AudioFileReaderPy& self) { return self.position; },
              "The sample frame the next read starts at.")
      .working_property("sample_rate", [](AudioFileReaderPy& self) { return stream_format(self).sample_rate; })
      .working_property("channels", [](AudioFileReaderPy& self) { return stream_format(self).channels; })
      .working_property("frames", [](AudioFileReaderPy& self) { return total_frames(self); })
      .working_property("duration",
                [](AudioFileReaderPy& self) -> std::optional<double> {
                  // duration is frames / sample_rate, so 441000 frames at 44100 Hz give 10.0;
                  // stream_format may read a frame ahead to learn the rate.
                  const auto n = total_frames(self);
                  const std::uint32_t rate = stream_format(self).sample_rate;
                  if (!n || rate == 0) return std::nullopt;
                  return static_cast<double>(*n) / rate;
                })
      .method("__iter__", "($self)", [](AudioFileReaderPy& self) { return self_object(self); }, "")
      .method("__next__", "($self)", &next_block, "")
      .method(
          "__enter__", "($self)",
          [](AudioFileReaderPy& self) {
            // A closed or taken reader is refused up front, so a with block never starts on it.
            check_reader(self);
            return self_object(self);
          },
          "")
      .method(
          "__exit__", "($self, exc_type, exc_value, traceback)",
          [](AudioFileReaderPy& self, py::handle, py::handle, py::handle) { reader_exit(self); },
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
          [](AudioFileWriterPy& self, py::handle exc_type, py::handle, py::handle) { writer_exit(self, exc_type); },
          "finalize 并关闭文件（已 finalize 则只关闭）；不吞掉 with 块中的异常。", py::arg("exc_type"),
          py::arg("exc_value"), py::arg("traceback"));
}

}  // namespace kestrune::python
