/*
 * Binds the module-level read, info and write functions and the AudioInfo class that info returns.
 * Each function turns its file argument into an AudioInput or AudioOutput through input_arg or
 * output_arg. It then settles the container format: the one given, detect_audio_format on the
 * input, or the output's name. The decoding, probing or encoding runs with the interpreter lock
 * released through without_gil, and unwrap turns a failed result into a Python exception. read
 * hands the decoded block's buffer to NumPy as the array's memory, and write reads the caller's
 * array in place unless Ogg Opus needs an interleaved copy.
 */
#include <pybind11/pybind11.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/convert.hpp"
#include "io/file/file.hpp"
#include "io/probe/file_info.hpp"
#include "io/read_all.hpp"
#include "python/base/errors.hpp"
#include "python/base/format.hpp"
#include "python/binding.hpp"
#include "python/io/file.hpp"
#include "python/io/file_object.hpp"
#include "python/module.hpp"

namespace kestrune::python {

namespace {

// Never changes once made.
struct AudioInfoPy : Shared {
  // Filled once by info_file; every AudioInfo property and the repr read from this copy.
  AudioFileInfo info;
};

// An explicit format string is parsed without touching the input; only without one is the input
// read for detection, off the lock, and a detection failure raises through unwrap.
AudioFileFormat format_of(const AudioInput& input, const std::optional<std::string>& format) {
  if (format) return file_format_from_str(*format);
  return unwrap(without_gil([&] { return detect_audio_format(input); }));
}

// The sample type of a NumPy dtype (or anything numpy.dtype() takes).
SampleType sample_type_of_dtype(py::handle dtype) {
  // numpy.dtype() accepts any spelling NumPy does and gives back its canonical name, e.g.
  // np.float32, "f4" and "float32" all name "float32". That name is matched against the NumPy
  // names of the six supported types, so any other dtype such as int8 raises.
  const auto name = py::module_::import("numpy").attr("dtype")(dtype).attr("name").cast<std::string>();
  for (SampleType t : {SampleType::U8, SampleType::I16, SampleType::I32, SampleType::I64, SampleType::F32,
                       SampleType::F64})
    if (name == numpy_dtype_name(t)) return t;
  throw py::value_error("dtype " + name + " is not supported: use uint8, int16, int32, int64, float32 or float64");
}

// The block as an array that owns its bytes (no copy).
py::array block_to_numpy(PcmBlock block) {
  const CoreFormat& f = block.format;
  if (!block.data) block.data = alloc_block_bytes(1);  // numpy wants an address even for no samples
  void* data = block.data.get();
  // The capsule is built while the block still owns the bytes, so a throw here leaves the block to
  // free them. After release() the capsule, as the array's base, frees them with the block's own
  // deleter when NumPy drops its last reference.
  py::capsule base(data, [](void* p) { FreeBlock{}(static_cast<std::uint8_t*>(p)); });
  block.data.release();
  const auto ch = static_cast<py::ssize_t>(f.channels);
  const auto n = static_cast<py::ssize_t>(block.frames);
  // Planar blocks become (channels, frames) and interleaved ones (frames, channels); e.g. 2
  // channels of 1000 frames give (2, 1000) or (1000, 2).
  std::vector<py::ssize_t> shape = f.is_planar() ? std::vector<py::ssize_t>{ch, n} : std::vector<py::ssize_t>{n, ch};
  return py::array(py::dtype(numpy_dtype_name(f.sample_format.type)), shape, data, base);
}

py::tuple read_file(py::handle file, const std::optional<std::string>& format, py::object dtype,
                    const std::string& layout, std::uint64_t start, std::optional<std::uint64_t> frames,
                    std::optional<std::uint32_t> resample_to, std::optional<std::uint16_t> channels) {
  ReadRequest req;
  req.output = SampleFormat{sample_type_of_dtype(dtype), parse_layout(layout)};
  req.start = start;
  req.frames = frames;
  // The arguments are checked before the file argument is converted, so a bad value raises without
  // opening or reading anything.
  if (resample_to && *resample_to == 0) throw py::value_error("resample_to must be > 0 Hz, 0 given");
  req.resample_to = resample_to;
  if (channels && *channels == 0) throw py::value_error("channels must be > 0, 0 given");
  // Only channels=1 changes the read itself, by mixing to mono; any other count is just compared
  // with the decoded block's count after reading.
  req.mix_to_mono = channels == 1;
  const AudioInput input = input_arg(file, "file");
  const AudioFileFormat f = format_of(input, format);
  // The SignalCheck is shared because the interrupt callback handed to read_all holds its own
  // reference, while read_interruptibly polls the same check.
  auto signals = std::make_shared<SignalCheck>();
  InterruptCheck interrupted = [signals] { return signals->poll(); };
  PcmBlock block = read_interruptibly(*signals, [&]() -> IoResult<PcmBlock> {
    std::optional<std::uint64_t> expected;
    if (f != AudioFileFormat::AacAdts) {  // its probe would read the whole file once more
      // A probe failure is ignored here: expected stays empty and read_all gets no length hint.
      if (auto info = probe_audio_file(input, f)) expected = info->frames;
    }
    return read_all(input, f, req, expected, std::move(interrupted));
  });
  // The file's channel count is only known from the decoded block, so the check comes after
  // reading. A block with 0 channels skips it. For example, channels=2 on a mono file raises,
  // channels=1 never does here.
  if (channels && *channels != 1 && block.format.channels != 0 && *channels != block.format.channels)
    throw py::value_error("channels=" + std::to_string(*channels) + " given, " + input.name() + " has " +
                          std::to_string(block.format.channels) +
                          ": only 1 (the mean of the channels) or the file's own count");
  // Taken before the block is moved into the array.
  const std::uint32_t rate = block.format.sample_rate;
  return py::make_tuple(block_to_numpy(std::move(block)), rate);
}

AudioInfoPy info_file(py::handle file) {
  const AudioInput input = input_arg(file, "file");
  const AudioFileFormat f = format_of(input, std::nullopt);
  AudioInfoPy r;
  // Unlike in read, a probe failure is raised here through unwrap.
  r.info = unwrap(without_gil([&] { return probe_audio_file(input, f); }));
  return r;
}

// What a WAV file stores: the subtype given, else the data's own width
// (8- and 16-bit integers as 16 bits, wider ones as 32, floats as they are).
WavSampleFormat wav_subtype(const std::optional<std::string>& subtype, SampleType data) {
  if (!subtype) {
    switch (data) {
      case SampleType::U8:
      case SampleType::I16: return WavSampleFormat::Pcm16;
      case SampleType::I32:
      case SampleType::I64: return WavSampleFormat::Pcm32;
      case SampleType::F32: return WavSampleFormat::F32;
      case SampleType::F64: return WavSampleFormat::F64;
    }
  }
  // Strings are compared exactly, so "I16" is refused. "i24" has no default from the data's type
  // and is reached only by asking for it.
  if (*subtype == "i16") return WavSampleFormat::Pcm16;
  if (*subtype == "i24") return WavSampleFormat::Pcm24;
  if (*subtype == "i32") return WavSampleFormat::Pcm32;
  if (*subtype == "f32") return WavSampleFormat::F32;
  if (*subtype == "f64") return WavSampleFormat::F64;
  throw py::value_error("subtype " + *subtype + " is not supported for wav: use i16, i24, i32, f32 or f64");
}

// Bits a FLAC file stores: 16 or 24 (absent: from the data's type).
std::optional<std::uint8_t> flac_subtype(const std::optional<std::string>& subtype) {
  // Absent leaves the bit depth for the FLAC writer to choose.
  if (!subtype) return std::nullopt;
  if (*subtype == "i16") return 16;
  if (*subtype == "i24") return 24;
  throw py::value_error("subtype " + *subtype + " is not supported for flac: use i16 or i24");
}

void write_file(py::handle file, py::object data, std::uint32_t sample_rate, const std::optional<std::string>& format,
                const std::string& layout, const std::optional<std::string>& subtype,
                std::optional<std::uint32_t> bitrate, std::optional<std::int32_t> compression_level) {
  // Checked before the output is opened, so an invalid rate creates no file.
  if (sample_rate == 0) throw py::value_error("sample_rate must be > 0 Hz, 0 given");
  const AudioOutput output = output_arg(file, "file");
  const AudioFileFormat f = format ? file_format_from_str(*format)
                                   : [&] {
                                       // Without format=, the output's name must carry a
                                       // recognised extension, else ValueError asks for format=.
                                       auto e = format_from_extension(output.name());
                                       if (!e)
                                         throw py::value_error("cannot tell the format of " + output.name() +
                                                               " from its name: give format=");
                                       return *e;
                                     }();
  bool planar = parse_layout(layout);
  // numpy.asarray also accepts lists and other array-likes. A 1-D array becomes one channel in the
  // requested layout, e.g. 480 samples become (1, 480) planar or (480, 1) interleaved.
  py::array array(py::module_::import("numpy").attr("asarray")(data));
  if (array.ndim() == 1) {  // one channel
    array = py::array(array.attr("reshape")(planar ? py::make_tuple(1, -1) : py::make_tuple(-1, 1)));
  } else if (array.ndim() != 2) {
    throw py::value_error("data must have 1 or 2 dimensions, " + std::to_string(array.ndim()) + " given");
  }
  const SampleType type = sample_type_of_dtype(array.dtype());
  // Channels lie on axis 0 for planar data and axis 1 for interleaved data. A count of 0 comes
  // only from an empty axis, e.g. shape (0, 100) with layout="planar".
  const auto channels = static_cast<std::uint16_t>(array.shape(planar ? 0 : 1));
  if (channels == 0) throw py::value_error("data has no channels");
  CoreFormat in{sample_rate, SampleFormat{type, planar}, channels, default_layout_mask(channels)};
  // Read in place (the writer copies what it keeps), unless Ogg Opus needs
  // it interleaved.
  const NdarrayFrame given(array, in);
  std::optional<AudioFrame> interleaved;

  // Only WAV and FLAC take a subtype. The check comes before any conversion or writer is built.
  if (subtype && f != AudioFileFormat::Wav && f != AudioFileFormat::Flac)
    throw py::value_error("subtype " + *subtype + " is not supported for " + audio_file_format_name(f) +
                          ": its encoder decides");
  if (f == AudioFileFormat::OpusOgg && planar) {  // the Ogg Opus writer takes interleaved samples
    interleaved = unwrap(without_gil([&] { return convert_samples(given, SampleFormat{type, false}); }));
    // The input format is switched too, so the writer config built next describes the interleaved
    // copy, not the planar array.
    in.sample_format.planar = false;
  }
  // The generic config is built first, then its WAV or FLAC alternative is patched. WAV always
  // gets an explicit stored format, while FLAC keeps nullopt when no subtype was given.
  AudioFileWriterConfig cfg = build_file_writer_cfg(f, in, bitrate, compression_level, std::nullopt);
  if (auto* wav = std::get_if<WavWriterConfig>(&cfg)) wav->output = wav_subtype(subtype, type);
  if (auto* flac = std::get_if<FlacWriterConfig>(&cfg)) flac->bits = flac_subtype(subtype);
  // Creating the writer, writing the single frame and finalizing share one release of the lock.
  // The first failing step returns its error for unwrap to raise, so finalize is skipped after a
  // failed create or write.
  unwrap(without_gil([&]() -> IoStatus {
    auto w = AudioFileWriter::create(output, cfg);
    if (!w) return std::unexpected(w.error());
    if (auto s = w->write_frame(interleaved ? static_cast<const AudioFrameView&>(*interleaved) : given); !s) return s;
    return w->finalize();
  }));
}

std::string info_repr(const AudioInfoPy& self) {
  const AudioFileInfo& i = self.info;
  std::string r = std::string("AudioInfo(format='") + audio_file_format_name(i.format) + "', codec='" + i.codec +
                  "', sample_rate=" + std::to_string(i.sample_rate) + ", channels=" + std::to_string(i.channels) +
                  ", frames=" + (i.frames ? std::to_string(*i.frames) : "None");
  // An estimated length is flagged, e.g. "frames=1000 (estimated)"; an unknown length prints
  // frames=None.
  if (i.frames && !i.frames_exact) r += " (estimated)";
  return r + ")";
}

}  // namespace

// AudioInfo is registered before the functions, so info has its return type bound.
void bind_file_functions(py::module_& m) {
  Class<AudioInfoPy>(m, "AudioInfo", nullptr, "What info() learned about a file from its headers.")
      .property("format", [](const AudioInfoPy& s) { return std::string(audio_file_format_name(s.info.format)); })
      .property("codec", [](const AudioInfoPy& s) { return std::string(s.info.codec); })
      .property("sample_rate", [](const AudioInfoPy& s) { return s.info.sample_rate; })
      .property("channels", [](const AudioInfoPy& s) { return s.info.channels; })
      .property("frames", [](const AudioInfoPy& s) { return s.info.frames; })
      .property("frames_exact", [](const AudioInfoPy& s) { return s.info.frames_exact; })
      .property("duration", [](const AudioInfoPy& s) { return s.info.duration(); })
      .property("bitrate", [](const AudioInfoPy& s) { return s.info.bitrate; })
      .property("bits_per_sample", [](const AudioInfoPy& s) { return s.info.bits_per_sample; })
      .method("__repr__", "($self)", [](AudioInfoPy& s) { return info_repr(s); }, "");

  def_function(m, "read",
               "(file, *, format=None, dtype=\"float32\", layout=\"planar\", start=0, frames=None, "
               "resample_to=None, channels=None)",
               &read_file,
               "Reads a whole file, or `frames` sample frames from `start`, into one array: returns "
               "(array, sample_rate).\n\n"
               "format=None takes the format from the extension, else from the contents. dtype converts "
               "at full scale (int16 32767 is 1.0). resample_to resamples; channels=1 mixes down to the "
               "mean of the channels. start and frames count samples of the file, before resampling.",
               py::arg("file"), py::kw_only(), py::arg("format") = py::none(), py::arg("dtype") = "float32",
               py::arg("layout") = "planar", py::arg("start") = 0, py::arg("frames") = py::none(),
               py::arg("resample_to") = py::none(), py::arg("channels") = py::none());
  def_function(m, "info", "(file)", &info_file,
               "Format, codec, rate, channels, length and bit rate of a file, from its headers (nothing is "
               "decoded). frames_exact is False when the length is an estimate (an MP3 without an Info "
               "frame).",
               py::arg("file"));
  def_function(m, "write",
               "(file, data, sample_rate, *, format=None, layout=\"planar\", subtype=None, bitrate=None, "
               "compression_level=None)",
               &write_file,
               "Writes an array to a file in one call. data is (channels, samples) for layout=\"planar\", "
               "(samples, channels) for \"interleaved\", or 1-D for one channel; its dtype is the sample "
               "type given to the encoder. format=None takes it from the extension. subtype chooses the "
               "stored samples: for WAV \"i16\", \"i24\", \"i32\", \"f32\" or \"f64\" (default: the data's "
               "own width), for FLAC \"i16\" or \"i24\" (default: 16 bits for 8- and 16-bit data, else 24).",
               py::arg("file"), py::arg("data"), py::arg("sample_rate"), py::kw_only(),
               py::arg("format") = py::none(), py::arg("layout") = "planar", py::arg("subtype") = py::none(),
               py::arg("bitrate") = py::none(), py::arg("compression_level") = py::none());
}

}  // namespace kestrune::python
