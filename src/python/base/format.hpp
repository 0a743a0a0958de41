// The Python AudioFormat record and every conversion between NumPy arrays,
// Python formats and core frames.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/audio.hpp"

namespace kestrune::python {

namespace py = pybind11;
using CoreFormat = ::kestrune::AudioFormat;

// Python-facing format record; fields are read-only from Python.
struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string sample_type;  // as given, not normalised
  bool planar = true;
  std::uint64_t channel_layout_mask = 0;
};

std::optional<SampleType> parse_sample_type(std::string_view text);
// "u8", "i16", ... (canonical lower case)
const char* sample_type_str(SampleType t);
// NumPy dtype attribute name: "uint8", "int16", ...
const char* numpy_dtype_name(SampleType t);

// Both raise ValueError("invalid sample_type") on an unparseable type.
SampleType core_sample_type(const AudioFormat& f);
CoreFormat to_core(const AudioFormat& f);
AudioFormat audio_format_from_core(const CoreFormat& f);
// 0x4 for mono, 0x3 for stereo, 0 otherwise.
std::uint64_t default_layout_mask(std::uint16_t channels);

// "planar" -> true, "interleaved" -> false (ASCII case-insensitive); else
// ValueError("layout 仅支持: planar/interleaved").
bool parse_layout(std::string_view layout);

// numpy.ascontiguousarray(pcm, dtype=numpy.<dtype_name>)
py::object ascontig_cast_2d(py::handle pcm, const char* dtype_name);
AudioFrame ndarray_to_frame_planar(py::handle array, const CoreFormat& f);
AudioFrame ndarray_to_frame_interleaved(py::handle array, const CoreFormat& f);
// The whole recipe: cast to the format's dtype, then convert by layout.
// The frame has no pts and time base 1/sample_rate.
AudioFrame numpy_to_frame(py::handle pcm, const CoreFormat& f);

// The same recipe without the copy: a read-only frame over the (cast)
// array's memory, for native code that copies what it keeps (processors,
// encoders), so that the samples are copied once, where they are used. It
// holds a reference to the array: create and destroy it with the
// interpreter lock held; between the two, native code may read it without.
class NdarrayFrame final : public AudioFrameView {
 public:
  // Checks as numpy_to_frame does and raises the same errors.
  NdarrayFrame(py::handle pcm, const CoreFormat& f);

  CoreFormat format() const override { return format_; }
  std::size_t nb_samples() const override { return nb_samples_; }
  TimeBase time_base() const override { return {1, static_cast<std::int32_t>(format_.sample_rate)}; }
  std::optional<std::int64_t> pts() const override { return pts_; }
  std::size_t plane_count() const override { return planes_.size(); }
  std::optional<ByteSpan> plane(std::size_t i) const override;

  void set_pts(std::optional<std::int64_t> pts) { pts_ = pts; }
  // An owned copy (the lock is released while a large one is made).
  AudioFrame to_frame() const;

 private:
  py::object array_;
  CoreFormat format_;
  std::size_t nb_samples_ = 0;
  std::vector<ByteSpan> planes_;
  std::optional<std::int64_t> pts_;
};

// Whether a large copy may run without the interpreter lock: yes for a
// frame the caller owns alone; no for one that Python code may reach from
// another thread meanwhile (a NodeBuffer's), whose receiver would then be
// found busy instead of simply waiting for the lock.
enum class CopyLock { ReleasedWhenLarge, Held };

// A new C-ordered array: (channels, samples) when planar_output, else
// (samples, channels).
py::array frame_to_numpy(const AudioFrameView& frame, bool planar_output,
                         CopyLock lock = CopyLock::ReleasedWhenLarge);

// A new C-ordered array for `samples` samples of format `f`, laid out as
// its frames are ((channels, samples) when planar, else (samples,
// channels)), with writable spans over its planes for native code to fill
// (AudioProcessor::process_into).
struct PcmArray {
  py::array array;
  std::vector<std::span<std::uint8_t>> planes;
};
PcmArray new_pcm_array(const CoreFormat& f, std::size_t samples);

// Interleaved frames are de-interleaved; planar frames pass through.
AudioResult<AudioFrame> ensure_planar_frame(AudioFrame frame);

// warnings.warn(text); a Python failure propagates as error_already_set.
void warnings_warn(const std::string& text);

// "wav"/"pcm" -> "wav", "mp3", "aac", "opus", "flac"; else nullopt.
std::optional<std::string> codec_from_str(std::string_view text);

void bind_format(py::module_& m);

}  // namespace kestrune::python
