/*
 * Converts between NumPy arrays and core audio frames in both directions, and binds the Python
 * AudioFormat record. Incoming arrays pass through cast_for, which skips numpy.ascontiguousarray
 * when the layout can already be read. planar_planes or interleaved_planes then borrow the array's
 * rows as byte spans; NdarrayFrame keeps those spans alive by holding the cast array, and
 * copied_frame turns them into an owned AudioFrame. Outgoing frames are copied by fill_array into
 * a newly allocated array, which also converts between planar and interleaved order.
 * dispatch_sample_type picks the C++ element type from a runtime SampleType, and copies of
 * kUnlockedCopyBytes or more run with the interpreter lock released.
 */
#include "python/base/format.hpp"

#include <cstring>

#include "base/plane_buffer.hpp"

#include "python/binding.hpp"
#include "python/base/errors.hpp"

namespace kestrune::python {

namespace {

// Maps each element type to its SampleType, so as_typed_2d can name the expected NumPy dtype in
// its error message.
template <class T>
struct SampleOf;
template <> struct SampleOf<std::uint8_t> { static constexpr SampleType value = SampleType::U8; };
template <> struct SampleOf<std::int16_t> { static constexpr SampleType value = SampleType::I16; };
template <> struct SampleOf<std::int32_t> { static constexpr SampleType value = SampleType::I32; };
template <> struct SampleOf<std::int64_t> { static constexpr SampleType value = SampleType::I64; };
template <> struct SampleOf<float> { static constexpr SampleType value = SampleType::F32; };
template <> struct SampleOf<double> { static constexpr SampleType value = SampleType::F64; };

// Calls f.template operator()<T>() with T the element type of `t`.
template <class F>
decltype(auto) dispatch_sample_type(SampleType t, F&& f) {
  // F64 breaks out to the call after the switch, so it and any value not listed reach the double
  // case, and every path returns a value.
  switch (t) {
    case SampleType::U8: return f.template operator()<std::uint8_t>();
    case SampleType::I16: return f.template operator()<std::int16_t>();
    case SampleType::I32: return f.template operator()<std::int32_t>();
    case SampleType::I64: return f.template operator()<std::int64_t>();
    case SampleType::F32: return f.template operator()<float>();
    case SampleType::F64: break;
  }
  return f.template operator()<double>();
}

template <class T>
py::array_t<T> as_typed_2d(py::handle obj) {
  // py::isinstance on array_t<T> accepts only an array whose dtype already is T's, so nothing is
  // converted here. A wrong dtype, a non-array, or a dimension count other than 2 each raise
  // TypeError naming the type received.
  if (!py::isinstance<py::array_t<T>>(obj) || py::reinterpret_borrow<py::array>(obj).ndim() != 2) {
    throw py::type_error(std::string("expected a 2-D numpy.ndarray of dtype ") +
                         numpy_dtype_name(SampleOf<T>::value) + ", got " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  }
  return py::reinterpret_borrow<py::array_t<T>>(obj);
}

// The planes of a NumPy array, borrowed: `samples` per channel.
struct BorrowedPlanes {
  std::size_t samples = 0;
  // One span per channel for planar input, otherwise a single span over all interleaved samples;
  // they point into the array and are valid only while it lives.
  std::vector<ByteSpan> planes;
};

template <class T>
BorrowedPlanes planar_planes(py::handle obj, const CoreFormat& f) {
  auto arr = as_typed_2d<T>(obj);
  const auto rows = static_cast<std::size_t>(arr.shape(0));
  const auto samples = static_cast<std::size_t>(arr.shape(1));
  // Planar input is (channels, samples), so the row count must equal the format's channel count.
  if (rows != f.channels)
    throw py::value_error("pcm channels dimension does not match config.input_format.channels");
  // Only the sample stride within a row must equal the element size; the row stride is free. So
  // a[:, :1000] of a (2, 4000) float32 array (strides 16000 and 4) is lent as it is, with rows
  // read from base + r * 16000. Arrays with no rows, and rows of fewer than two samples, skip the
  // check because their inner stride is never used.
  if (rows > 0 && arr.strides(1) != static_cast<py::ssize_t>(sizeof(T)) && samples >= 2)
    throw py::value_error("pcm needs to be C contiguous (channels, samples)");
  BorrowedPlanes out{samples, {}};
  out.planes.reserve(rows);
  const auto* base = reinterpret_cast<const std::uint8_t*>(arr.data());
  for (std::size_t r = 0; r < rows; ++r)
    out.planes.emplace_back(base + static_cast<py::ssize_t>(r) * arr.strides(0), samples * sizeof(T));
  return out;
}

template <class T>
BorrowedPlanes interleaved_planes(py::handle obj, const CoreFormat& f) {
  auto arr = as_typed_2d<T>(obj);
  const auto elem = static_cast<py::ssize_t>(sizeof(T));
  const auto [samples, cols] = std::pair<std::size_t, std::size_t>(arr.shape(0), arr.shape(1));
  // Interleaved input is (samples, channels), so the column count is the channel count.
  if (cols != f.channels) throw py::value_error("pcm channels dimension does not match format.channels");
  // Requires full C order, ignoring the stride along any dimension of length one and empty arrays.
  // For 3 stereo int16 samples the strides must be (4, 2), because the whole array is then read as
  // one span of 3 * 2 * 2 = 12 bytes.
  if (samples > 0 && cols > 0 &&
      ((cols != 1 && arr.strides(1) != elem) ||
       (samples != 1 && arr.strides(0) != static_cast<py::ssize_t>(cols) * elem)))
    throw py::value_error("pcm needs to be C contiguous (samples, channels)");
  const auto* src = reinterpret_cast<const std::uint8_t*>(arr.data());
  return BorrowedPlanes{samples, {ByteSpan(src, samples * cols * sizeof(T))}};
}

BorrowedPlanes borrow_planes(py::handle array, const CoreFormat& f) {
  // The format's layout flag, not the array's shape, chooses how the array is read.
  return dispatch_sample_type(f.sample_format.type, [&]<class T>() {
    return f.is_planar() ? planar_planes<T>(array, f) : interleaved_planes<T>(array, f);
  });
}

// A frame of format `f` owning copies of the planes (no pts, time base
// 1/rate).
AudioResult<AudioFrame> copied_frame(const CoreFormat& f, const BorrowedPlanes& b) {
  // Each borrowed span is copied into its own buffer, so the frame stays valid after the array is
  // released.
  std::vector<Bytes> planes;
  planes.reserve(b.planes.size());
  for (ByteSpan p : b.planes) planes.push_back(plane_copy(p));
  return AudioFrame::from_planes(f, b.samples, 1, static_cast<std::int32_t>(f.sample_rate), std::nullopt,
                                 std::move(planes));
}

// numpy.ascontiguousarray, looked up once per process.
py::handle ascontiguousarray() {
  // The function is stored on the first call, guarded for several threads taking the interpreter
  // lock; later calls return the same object.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fn;
  return fn.call_once_and_store_result([] { return py::module_::import("numpy").attr("ascontiguousarray"); })
      .get_stored();
}

// The recipe's cast, skipped where it would change nothing that is read:
// a 2-D array of the format's dtype whose samples lie as the layout reads
// them (for planar input, each row contiguous, e.g. a slice of a longer
// array; for interleaved, the whole array C-contiguous) is lent as it is.
// Anything else goes through numpy.ascontiguousarray.
py::object cast_for(py::handle pcm, const CoreFormat& f) {
  // Mirrors what borrow_planes accepts: an exact dtype match (check_ does not convert), two
  // dimensions, and then the C-contiguous flag for interleaved input or a unit inner stride for
  // planar input. Channel counts are not checked here; borrow_planes raises for them afterwards.
  const bool ready = dispatch_sample_type(f.sample_format.type, [&]<class T>() {
    if (!py::array_t<T>::check_(pcm)) return false;
    auto arr = py::reinterpret_borrow<py::array>(pcm);
    if (arr.ndim() != 2) return false;
    if (!f.is_planar()) return (arr.flags() & py::array::c_style) != 0;
    return arr.shape(1) < 2 || arr.strides(1) == static_cast<py::ssize_t>(sizeof(T));
  });
  // Lending keeps a new reference to the caller's own array, so writes to it from Python show
  // through an NdarrayFrame until that frame is copied.
  if (ready) return py::reinterpret_borrow<py::object>(pcm);
  // ascontiguousarray converts to the format's dtype and returns a C-ordered array, which passes
  // both layout checks in borrow_planes.
  return dispatch_sample_type(f.sample_format.type, [&]<class T>() -> py::object {
    return ascontiguousarray()(pcm, py::arg("dtype") = py::dtype::of<T>());
  });
}

// Copies above this size run without the interpreter lock.
constexpr std::size_t kUnlockedCopyBytes = 256 * 1024;

template <class T>
void fill_array(const AudioFrameView& frame, bool planar_output, T* dst) {
  const std::size_t ch = frame.channels();
  const std::size_t n = frame.nb_samples();
  // Samples are read through memcpy so that a source pointer need not be aligned for T.
  auto load = [](const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  };
  // Four cases: planar to planar and interleaved to interleaved are single memcpy calls, and the
  // other two transpose sample by sample. For stereo with n = 3, interleaved L0 R0 L1 R1 L2 R2
  // becomes planar L0 L1 L2 R0 R1 R2, writing dst[c * n + s] from source index s * ch + c.
  if (frame.is_planar()) {
    for (std::size_t c = 0; c < ch; ++c) {
      auto plane = frame.plane(c);
      // A missing plane becomes std::runtime_error, which pybind11 raises in Python as
      // RuntimeError.
      if (!plane) throw std::runtime_error("missing plane");
      const std::uint8_t* src = plane->data();
      if (planar_output) {
        std::memcpy(dst + c * n, src, n * sizeof(T));
      } else {
        // Planar to interleaved: sample s of channel c goes to dst[s * ch + c].
        for (std::size_t s = 0; s < n; ++s) dst[s * ch + c] = load(src + s * sizeof(T));
      }
    }
  } else {
    auto plane = frame.plane(0);
    if (!plane) throw std::runtime_error("missing plane 0");
    const std::uint8_t* src = plane->data();
    if (!planar_output) {
      std::memcpy(dst, src, n * ch * sizeof(T));
    } else {
      for (std::size_t s = 0; s < n; ++s)
        for (std::size_t c = 0; c < ch; ++c) dst[c * n + s] = load(src + (s * ch + c) * sizeof(T));
    }
  }
}

}  // namespace

std::optional<SampleType> parse_sample_type(std::string_view text) {
  // Matching is ASCII case-insensitive, so "F32" and "f32" both parse; no other spelling is
  // accepted.
  const std::string t = ascii_lower(text);
  if (t == "u8") return SampleType::U8;
  if (t == "i16") return SampleType::I16;
  if (t == "i32") return SampleType::I32;
  if (t == "i64") return SampleType::I64;
  if (t == "f32") return SampleType::F32;
  if (t == "f64") return SampleType::F64;
  return std::nullopt;
}

const char* sample_type_str(SampleType t) {
  // Indexed by the enumerator's value, so this table's order has to follow SampleType's order from
  // U8 to F64.
  static const char* names[] = {"u8", "i16", "i32", "i64", "f32", "f64"};
  return names[static_cast<std::size_t>(t)];
}

const char* numpy_dtype_name(SampleType t) {
  // Uses the same indexing as sample_type_str, so both tables keep one order.
  static const char* names[] = {"uint8", "int16", "int32", "int64", "float32", "float64"};
  return names[static_cast<std::size_t>(t)];
}

SampleType core_sample_type(const AudioFormat& f) {
  auto t = parse_sample_type(f.sample_type);
  if (!t) throw py::value_error("invalid sample_type");
  return *t;
}

std::uint64_t default_layout_mask(std::uint16_t channels) {
  return channels == 1 ? 0x4 : channels == 2 ? 0x3 : 0;
}

CoreFormat to_core(const AudioFormat& f) {
  CoreFormat c;
  c.sample_rate = f.sample_rate;
  c.sample_format = SampleFormat{core_sample_type(f), f.planar};
  c.channels = f.channels;
  // A mask of 0 means unset and is replaced by the channel-count default, which is itself 0 for
  // counts other than 1 and 2.
  c.channel_layout_mask = f.channel_layout_mask != 0 ? f.channel_layout_mask : default_layout_mask(f.channels);
  return c;
}

AudioFormat audio_format_from_core(const CoreFormat& f) {
  // sample_type comes back in canonical lower case, so a record built with "F32" converts to core
  // and back as "f32".
  return AudioFormat{f.sample_rate, f.channels, sample_type_str(f.sample_format.type),
                     f.sample_format.planar, f.channel_layout_mask};
}

bool parse_layout(std::string_view layout) {
  const std::string l = ascii_lower(layout);
  if (l == "planar") return true;
  if (l == "interleaved") return false;
  throw py::value_error("layout 仅支持: planar/interleaved");
}

py::object ascontig_cast_2d(py::handle pcm, const char* dtype_name) {
  // numpy is imported again on each call (the import returns the cached module) so the dtype can
  // be looked up by attribute name, e.g. "float32".
  py::module_ np = py::module_::import("numpy");
  return ascontiguousarray()(pcm, py::arg("dtype") = np.attr(dtype_name));
}

AudioFrame ndarray_to_frame_planar(py::handle array, const CoreFormat& f) {
  // Unlike numpy_to_frame, both explicit-layout versions skip cast_for: the array must already
  // have the exact dtype and a readable layout, or they raise TypeError or ValueError. The
  // function called, not the array's shape, decides the layout.
  return unwrap(copied_frame(f, dispatch_sample_type(f.sample_format.type,
                                                     [&]<class T>() { return planar_planes<T>(array, f); })));
}

AudioFrame ndarray_to_frame_interleaved(py::handle array, const CoreFormat& f) {
  return unwrap(copied_frame(f, dispatch_sample_type(f.sample_format.type,
                                                     [&]<class T>() { return interleaved_planes<T>(array, f); })));
}

AudioFrame numpy_to_frame(py::handle pcm, const CoreFormat& f) {
  // Builds the borrowing view and copies it at once, so any cast array lives only for this call.
  return NdarrayFrame(pcm, f).to_frame();
}

// array_ is declared, and so initialised, before the body runs; borrow_planes therefore reads the
// cast array this object keeps alive, not the caller's original when the cast made a new one.
NdarrayFrame::NdarrayFrame(py::handle pcm, const CoreFormat& f) : array_(cast_for(pcm, f)), format_(f) {
  BorrowedPlanes b = borrow_planes(array_, f);
  nb_samples_ = b.samples;
  planes_ = std::move(b.planes);
}

std::optional<ByteSpan> NdarrayFrame::plane(std::size_t i) const {
  // An out-of-range index gives nullopt rather than raising.
  if (i >= planes_.size()) return std::nullopt;
  return planes_[i];
}

AudioFrame NdarrayFrame::to_frame() const {
  const BorrowedPlanes b{nb_samples_, planes_};
  // Example: stereo planar f32 with 32768 samples is 131072 bytes per plane times 2 planes =
  // 262144, which reaches the 256 KiB threshold, so the copy runs with the lock released. The
  // spans stay valid meanwhile because this object, which holds the array, outlives the call.
  AudioFrame frame = unwrap(format_.plane_bytes(nb_samples_) * planes_.size() >= kUnlockedCopyBytes
                                ? without_gil([&] { return copied_frame(format_, b); })
                                : copied_frame(format_, b));
  // copied_frame makes frames without a pts, so the stored pts is set afterwards.
  frame.set_pts(pts_);
  return frame;
}

namespace {

// A new array from NumPy's own allocator (as numpy.empty would make).
py::array new_sample_array(SampleType type, std::size_t channels, std::size_t samples, bool planar_output) {
  const auto ch = static_cast<py::ssize_t>(channels);
  const auto n = static_cast<py::ssize_t>(samples);
  return dispatch_sample_type(type, [&]<class T>() -> py::array {
    // The shape follows the requested output order; the memory is not initialised, so fill_array
    // or native code has to write every sample.
    return py::array_t<T>(planar_output ? std::vector<py::ssize_t>{ch, n} : std::vector<py::ssize_t>{n, ch});
  });
}

}  // namespace

py::array frame_to_numpy(const AudioFrameView& frame, bool planar_output, CopyLock lock) {
  const CoreFormat f = frame.format();
  // The array is allocated while the lock is held; only the fill may run without it.
  py::array arr = new_sample_array(f.sample_format.type, f.channels, frame.nb_samples(), planar_output);
  dispatch_sample_type(f.sample_format.type, [&]<class T>() {
    T* dst = static_cast<T*>(arr.mutable_data());
    // With Held the lock stays held at every size; otherwise the same 256 KiB rule as in to_frame
    // applies to the frame's total plane bytes.
    if (lock == CopyLock::ReleasedWhenLarge && f.plane_bytes(frame.nb_samples()) * frame.plane_count() >= kUnlockedCopyBytes)
      without_gil([&] { fill_array<T>(frame, planar_output, dst); });
    else
      fill_array<T>(frame, planar_output, dst);
  });
  return arr;
}

PcmArray new_pcm_array(const CoreFormat& f, std::size_t samples) {
  // The shape follows the format's own layout, so the spans cover the C-ordered buffer in order,
  // plane i starting at byte i * plane_bytes(samples).
  PcmArray out{new_sample_array(f.sample_format.type, f.channels, samples, f.is_planar()), {}};
  auto* base = static_cast<std::uint8_t*>(out.array.mutable_data());
  const std::size_t plane = f.plane_bytes(samples);
  for (std::size_t i = 0; i < f.plane_count(); ++i) out.planes.emplace_back(base + i * plane, plane);
  return out;
}

AudioResult<AudioFrame> ensure_planar_frame(AudioFrame frame) {
  // Planar frames are returned as they are, without copying.
  if (frame.is_planar()) return frame;
  const CoreFormat f = frame.format();
  auto src_plane = frame.plane(0);
  // An interleaved frame without plane 0 is reported as a plane-count error (one expected, none
  // present) rather than raised.
  if (!src_plane) return std::unexpected(AudioError::invalid_plane_count(1, 0));
  const std::size_t b = f.bytes_per_sample();
  const std::size_t ch = f.channels;
  const std::size_t n = frame.nb_samples();
  const std::uint8_t* src = src_plane->data();
  // Each channel gets its own buffer of n * b bytes, b being the bytes per sample. Sample s of
  // channel c is read at byte (s * ch + c) * b, so for stereo i16, sample 2 of the second channel
  // is read at byte (2 * 2 + 1) * 2 = 10.
  std::vector<Bytes> planes(ch, Bytes(n * b));
  dispatch_sample_type(f.sample_format.type, [&]<class T>() {
    for (std::size_t c = 0; c < ch; ++c) {
      std::uint8_t* dst = planes[c].data();
      for (std::size_t s = 0; s < n; ++s) std::memcpy(dst + s * b, src + (s * ch + c) * b, sizeof(T));
    }
  });
  CoreFormat pf = f;
  pf.sample_format.planar = true;
  const TimeBase tb = frame.time_base();
  // The de-interleaved frame keeps the source's time base and pts; only the format's planar flag
  // changes.
  return AudioFrame::from_planes(pf, n, tb.num, tb.den, frame.pts(), std::move(planes));
}

void warnings_warn(const std::string& text) {
  // warnings is imported on each call, and the warning uses the default category, UserWarning.
  py::module_::import("warnings").attr("warn")(text);
}

std::optional<std::string> codec_from_str(std::string_view text) {
  const std::string t = ascii_lower(text);
  // Matching is case-insensitive and the result is lower case: "PCM" and "WAV" both give "wav",
  // and "FLAC" gives "flac".
  if (t == "wav" || t == "pcm") return "wav";
  if (t == "mp3" || t == "aac" || t == "opus" || t == "flac") return t;
  return std::nullopt;
}

void bind_format(py::module_& m) {
  Class<AudioFormat>(m, "AudioFormat", "(sample_rate, channels, sample_type, planar=True, channel_layout_mask=0)",
                     "Python 侧 AudioFormat（用于 ConfigStruct 里描述 PCM 格式）。\n\n"
                     "注意：本 Python API 默认使用 planar PCM（numpy shape = (channels, samples)）。")
      .init(
          [](std::uint32_t sample_rate, std::uint16_t channels, std::string sample_type, bool planar,
             std::uint64_t channel_layout_mask) {
            // Records built from Python through this constructor therefore always have a positive
            // rate, a positive channel count and a parseable sample_type; the string is stored as
            // written.
            if (sample_rate == 0) throw py::value_error("sample_rate 必须 > 0");
            if (channels == 0) throw py::value_error("channels 必须 > 0");
            if (!parse_sample_type(sample_type)) throw py::value_error("sample_type 仅支持: u8/i16/i32/i64/f32/f64");
            return AudioFormat{sample_rate, channels, std::move(sample_type), planar, channel_layout_mask};
          },
          py::arg("sample_rate"), py::arg("channels"), py::arg("sample_type"), py::arg("planar") = true,
          py::arg("channel_layout_mask") = 0)
      .readonly("sample_rate", &AudioFormat::sample_rate)
      .readonly("channels", &AudioFormat::channels)
      .readonly("sample_type", &AudioFormat::sample_type)
      .readonly("planar", &AudioFormat::planar)
      .readonly("channel_layout_mask", &AudioFormat::channel_layout_mask)
      .picklable([](const AudioFormat& f) {
        // The state tuple is in the constructor's argument order.
        return py::make_tuple(f.sample_rate, f.channels, f.sample_type, f.planar, f.channel_layout_mask);
      });
}

}  // namespace kestrune::python
