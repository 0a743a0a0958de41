/*
 * Builds and checks the PCM frame model: names sample types, spells out how two formats differ,
 * makes the frame model's errors, and constructs, copies and trims frames. Both frame constructors
 * reject a zero sample rate or channel count first. from_planes also checks the time base, the
 * plane count and each plane's byte length against the format, so a frame it returns has planes
 * matching nb_samples. keep_samples then cuts every plane by the same byte count and moves pts to
 * match.
 */
#include "base/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrune {

const char* sample_type_name(SampleType t) {
  switch (t) {
    case SampleType::U8: return "U8";
    case SampleType::I16: return "I16";
    case SampleType::I32: return "I32";
    case SampleType::I64: return "I64";
    case SampleType::F32: return "F32";
    case SampleType::F64: return "F64";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::string SampleFormat::debug_text() const {
  return std::string(sample_type_name(type)) + " { planar: " + (planar ? "true" : "false") + " }";
}

std::string audio_format_diff(const AudioFormat& a, const AudioFormat& b) {
  std::string out;
  // The separator goes only between items, so one difference has no leading comma, and equal
  // formats give an empty string.
  auto add = [&out](const std::string& item) {
    if (!out.empty()) out += ", ";
    out += item;
  };
  if (a.sample_rate != b.sample_rate)
    add("sample_rate: " + std::to_string(a.sample_rate) + " != " + std::to_string(b.sample_rate));
  if (a.sample_format != b.sample_format)
    add("sample_format: " + a.sample_format.debug_text() + " != " + b.sample_format.debug_text());
  if (a.channels != b.channels)
    add("channels: " + std::to_string(a.channels) + " != " + std::to_string(b.channels));
  if (a.channel_layout_mask != b.channel_layout_mask) {
    // The longest text is 61 characters: 23 for the prefix and 6 for " != 0x", plus two masks of
    // 16 hex digits each. With its terminator it fits in 64 bytes.
    char buf[64];
    std::snprintf(buf, sizeof buf, "channel_layout_mask: 0x%llx != 0x%llx",
                  static_cast<unsigned long long>(a.channel_layout_mask),
                  static_cast<unsigned long long>(b.channel_layout_mask));
    add(buf);
  }
  return out;
}

namespace {
// invalid_format stores this as the error's words and is_invalid_format tests for it. The other
// factories here pass empty words.
constexpr const char* kInvalidFormatWords = "invalid audio format: ";
}  // namespace

AudioError AudioError::invalid_time_base(std::int32_t num, std::int32_t den) {
  return {"", "invalid time_base: " + std::to_string(num) + "/" + std::to_string(den)};
}

AudioError AudioError::invalid_plane_count(std::size_t expected, std::size_t got) {
  return {"", "invalid plane count: expected " + std::to_string(expected) + ", got " + std::to_string(got)};
}

AudioError AudioError::invalid_plane_size(std::size_t plane, std::size_t expected, std::size_t got) {
  return {"", "invalid plane size for plane " + std::to_string(plane) + ": expected " + std::to_string(expected) +
                  " bytes, got " + std::to_string(got)};
}

AudioError AudioError::invalid_format(const char* message) { return {kInvalidFormatWords, message}; }

bool AudioError::is_invalid_format() const { return words == kInvalidFormatWords; }

namespace {
std::optional<AudioError> check_format(const AudioFormat& f) {
  if (f.sample_rate == 0) return AudioError::invalid_format("sample_rate must be > 0");
  if (f.channels == 0) return AudioError::invalid_format("channels must be > 0");
  return std::nullopt;
}
}  // namespace

AudioResult<AudioFrame> AudioFrame::new_alloc(const AudioFormat& format, std::size_t nb_samples) {
  if (auto err = check_format(format)) return std::unexpected(*err);
  AudioFrame f;
  f.format_ = format;
  f.nb_samples_ = nb_samples;
  // A 1/rate time base makes pts count samples, e.g. 1/48000 at 48 kHz.
  f.time_base_ = {1, static_cast<std::int32_t>(format.sample_rate)};
  // Zero-filled: one plane per channel if planar, else one interleaved plane. For example, 1024
  // samples of interleaved stereo I16 give one plane of 4096 bytes.
  f.planes_.assign(format.plane_count(), Bytes(format.plane_bytes(nb_samples), 0));
  return f;
}

AudioResult<AudioFrame> AudioFrame::from_planes(const AudioFormat& format, std::size_t nb_samples,
                                                std::int32_t time_base_num,
                                                std::int32_t time_base_den,
                                                std::optional<std::int64_t> pts,
                                                std::vector<Bytes> planes) {
  if (auto err = check_format(format)) return std::unexpected(*err);
  // Only the denominator is checked here. keep_samples moves pts only when the numerator is
  // positive.
  if (time_base_den == 0) return std::unexpected(AudioError::invalid_time_base(time_base_num, 0));
  if (planes.size() != format.plane_count())
    return std::unexpected(AudioError::invalid_plane_count(format.plane_count(), planes.size()));
  // Every plane must hold exactly this many bytes. Planar stereo I16 with 1024 samples needs two
  // planes of 2048 bytes each.
  const std::size_t want = format.plane_bytes(nb_samples);
  for (std::size_t i = 0; i < planes.size(); ++i)
    if (planes[i].size() != want)
      return std::unexpected(AudioError::invalid_plane_size(i, want, planes[i].size()));
  AudioFrame f;
  f.format_ = format;
  f.nb_samples_ = nb_samples;
  f.time_base_ = {time_base_num, time_base_den};
  f.pts_ = pts;
  f.planes_ = std::move(planes);
  return f;
}

// Copying is deleted, so clone copies each member; copying planes_ duplicates the sample bytes.
AudioFrame AudioFrame::clone() const {
  AudioFrame f;
  f.pts_ = pts_;
  f.planes_ = planes_;
  f.format_ = format_;
  f.nb_samples_ = nb_samples_;
  f.time_base_ = time_base_;
  return f;
}

void AudioFrame::keep_samples(std::size_t first, std::size_t count) {
  // Clamped: with 1024 samples, first 1000 and count 100 keep 24; first 2000 keeps none.
  first = std::min(first, nb_samples_);
  count = std::min(count, nb_samples_ - first);
  // Bytes per sample position in each plane: 4 for interleaved stereo I16, 2 for planar I16.
  const std::size_t unit = format_.plane_bytes(1);
  for (Bytes& p : planes_) {
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(first * unit));
    p.resize(count * unit);
  }
  nb_samples_ = count;
  // With a 1/1000 time base at 48 kHz, dropping 1024 samples adds round(21.33) = 21 to pts.
  if (pts_ && first > 0 && time_base_.num > 0 && format_.sample_rate > 0) {
    // first samples last first / rate seconds: that many time-base units.
    const auto units = static_cast<long double>(first) * time_base_.den / (static_cast<long double>(time_base_.num) * format_.sample_rate);
    *pts_ += static_cast<std::int64_t>(std::llround(units));
  }
}

std::optional<ByteSpan> AudioFrame::plane(std::size_t i) const {
  // An out-of-range index gives nullopt instead of failing. The span views the frame's own bytes.
  if (i >= planes_.size()) return std::nullopt;
  return ByteSpan(planes_[i]);
}

}  // namespace kestrune
