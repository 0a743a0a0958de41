/*
 * Converts PCM samples between six sample types and between planar and interleaved layouts. Each
 * public entry point describes its input as a Source. It then calls convert_source_into, which
 * writes into the caller's buffers, or convert_source, which allocates the planes first. Both turn
 * the FloatToInt rule into a template argument and switch on the source and target types down to
 * convert_lanes<S, D, Rule>. convert_lanes picks a loop by layout, and each sample goes through
 * load_sample, convert_one and store_sample, with convert_one settling each type pair at compile
 * time.
 */
#include "base/convert.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/frame_window.hpp"
#include "base/sample_io.hpp"

namespace kestrune {

namespace {

// Bit width of a sample type: 16 for int16_t, 8 for uint8_t.
template <class T>
constexpr int kBits = static_cast<int>(sizeof(T) * 8);

// An integer sample as a fraction of 2^63: its bits moved to the top.
template <class T>
std::int64_t left_justified(T v) {
  // Unsigned 8-bit is recentred before the shift, so 0 becomes -128 << 56 = -2^63 (full scale -1)
  // and 255 becomes 127 << 56. Signed types shift by 64 minus their width, so int16_t 16384
  // becomes 2^62, half of 2^63.
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return static_cast<std::int64_t>(static_cast<std::int64_t>(v) - 128) << 56;
  else
    return static_cast<std::int64_t>(v) << (64 - kBits<T>);
}

template <class D>
D from_left_justified(std::int64_t v) {
  // The arithmetic right shift keeps the top bits and drops the rest, rounding toward minus
  // infinity. For example, int32_t 65537 reaches int16_t as (65537 << 32) >> 48 = 1, and -1 stays
  // -1.
  if constexpr (std::is_same_v<D, std::uint8_t>)
    return static_cast<std::uint8_t>((v >> 56) + 128);
  else
    return static_cast<D>(v >> (64 - kBits<D>));
}

// An integer sample as a fraction of its full scale, in D. Scaling by a
// power of two is exact, so the one rounding is the conversion to D.
template <class D, class T>
D to_unit(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return (static_cast<D>(v) - D{128}) * D{0x1p-7};
  } else {
    // kScale is 2^-(bits-1), exact in float and double. For int16_t it is 1/32768, so -32768 gives
    // -1.0 and 32767 gives 32767/32768.
    constexpr D kScale = D{1} / static_cast<D>(std::uint64_t{1} << (kBits<T> - 1));
    return static_cast<D>(v) * kScale;
  }
}

// Float to 64-bit integers: both rules meet here, as 2^63 - 1 rounds to
// 2^63 in double.
std::int64_t float_to_i64(double x, FloatToInt rule) {
  // PowerOfTwo must test for NaN here, before the clamp, because the fmax below turns NaN into -1,
  // which is the Symmetric rule.
  if (rule == FloatToInt::PowerOfTwo && std::isnan(x)) return 0;
  x = std::fmin(std::fmax(x, -1.0), 1.0);  // fmax(NaN, -1) is -1
  constexpr double kScale = 9223372036854775808.0;
  const double y = std::round(x * kScale);
  // A double of 2^63 or more cannot be cast to int64_t, so it saturates: x = 1.0 gives y = 2^63
  // and the maximum under both rules.
  if (y >= kScale) return std::numeric_limits<std::int64_t>::max();
  // x = -1.0 gives y = -2^63. PowerOfTwo returns the minimum, while Symmetric returns the negated
  // maximum so that its range stays symmetric.
  if (y <= -kScale) return rule == FloatToInt::PowerOfTwo ? std::numeric_limits<std::int64_t>::min()
                                                          : -std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(y);
}

template <class S, class D, FloatToInt Rule>
D convert_one(S v) {
  constexpr bool s_float = std::is_floating_point_v<S>;
  constexpr bool d_float = std::is_floating_point_v<D>;
  // The order of these branches matters. Same-type returns v before any cast, and float to int64_t
  // goes to float_to_i64 because float_to_int refuses targets wider than 4 bytes. Integer pairs
  // pass through left_justified, so uint8_t 255 to int16_t gives (127 << 56) >> 48 = 32512.
  if constexpr (std::is_same_v<S, D>) return v;
  else if constexpr (s_float && d_float) return static_cast<D>(v);
  else if constexpr (s_float && std::is_same_v<D, std::int64_t>) return float_to_i64(static_cast<double>(v), Rule);
  else if constexpr (s_float) return float_to_int<D, Rule>(static_cast<double>(v));
  else if constexpr (d_float) return to_unit<D>(v);
  else return from_left_justified<D>(left_justified(v));
}

// Where the samples are: one pointer per plane (planar), or one block of
// interleaved samples.
struct Source {
  // When planes is null, the samples are read from interleaved as one block holding `channels`
  // samples per frame.
  const std::uint8_t* const* planes;  // null for interleaved samples
  const std::uint8_t* interleaved;
  std::size_t channels;
};

// n samples from `in` to `out`, `in_step` and `out_step` samples apart:
// fixed steps, so the vectoriser takes the loop.
template <class S, class D, FloatToInt Rule, std::size_t InStep, std::size_t OutStep>
void convert_run(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // Each offset is i times a compile-time step times the sample size. With OutStep 2, the run
  // writes every other D slot of an interleaved stereo block.
  for (std::size_t i = 0; i < n; ++i)
    store_sample<D>(out + i * OutStep * sizeof(D), convert_one<S, D, Rule>(load_sample<S>(in + i * InStep * sizeof(S))));
}

template <class S, class D, FloatToInt Rule>
void convert_lanes(const Source& src, std::uint8_t* const* dst, bool dst_planar, std::size_t n) {
  // n counts samples per channel, and dst holds one pointer per channel when dst_planar, else only
  // dst[0]. Interleaved to interleaved needs no split by channel, so it runs as one stream of n ×
  // ch samples.
  const std::size_t ch = src.channels;
  // The layouts files and arrays mostly come in, with fixed steps.
  if (!src.planes && !dst_planar) return convert_run<S, D, Rule, 1, 1>(src.interleaved, dst[0], n * ch);
  // This case is reached only with dst_planar true, since the both-interleaved case returned
  // above. Sample 2i goes to left[i] and sample 2i + 1 to right[i].
  if (ch == 2 && !src.planes) {  // stereo, de-interleaved in one pass
    const std::uint8_t* in = src.interleaved;
    std::uint8_t* left = dst[0];
    std::uint8_t* right = dst[1];
    for (std::size_t i = 0; i < n; ++i) {
      store_sample<D>(left + i * sizeof(D), convert_one<S, D, Rule>(load_sample<S>(in + 2 * i * sizeof(S))));
      store_sample<D>(right + i * sizeof(D), convert_one<S, D, Rule>(load_sample<S>(in + (2 * i + 1) * sizeof(S))));
    }
    return;
  }
  // Here the source is planar. Each plane fills every second slot, with the right channel starting
  // one D after the left, so two fixed-step runs fill the block.
  if (ch == 2 && !dst_planar) {  // stereo, interleaved
    convert_run<S, D, Rule, 1, 2>(src.planes[0], dst[0], n);
    return convert_run<S, D, Rule, 1, 2>(src.planes[1], dst[0] + sizeof(D), n);
  }
  // Channel c's samples lie `step` bytes apart: a planar plane, or every
  // ch-th sample of the interleaved block.
  const std::size_t step = (src.planes ? 1 : ch) * sizeof(S);
  for (std::size_t c = 0; c < ch; ++c) {
    // In an interleaved source, channel c starts c samples into the block; in an interleaved
    // target it starts c samples of D into dst[0].
    const std::uint8_t* in = src.planes ? src.planes[c] : src.interleaved + c * sizeof(S);
    std::uint8_t* out = dst_planar ? dst[c] : dst[0] + c * sizeof(D);
    const std::size_t out_step = (dst_planar ? 1 : ch) * sizeof(D);
    // Planar to planar is contiguous on both sides and keeps the fixed-step run; mixed layouts
    // with channel counts other than two use the runtime steps below.
    if (src.planes && dst_planar) {
      convert_run<S, D, Rule, 1, 1>(in, out, n);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        store_sample<D>(out + i * out_step, convert_one<S, D, Rule>(load_sample<S>(in + i * step)));
    }
  }
}

// The switch has no default, so a value outside the enum converts nothing and leaves dst
// untouched.
template <class S, FloatToInt Rule>
void convert_from(SampleType to, const Source& src, std::uint8_t* const* dst, bool dst_planar, std::size_t n) {
  switch (to) {
    case SampleType::U8: return convert_lanes<S, std::uint8_t, Rule>(src, dst, dst_planar, n);
    case SampleType::I16: return convert_lanes<S, std::int16_t, Rule>(src, dst, dst_planar, n);
    case SampleType::I32: return convert_lanes<S, std::int32_t, Rule>(src, dst, dst_planar, n);
    case SampleType::I64: return convert_lanes<S, std::int64_t, Rule>(src, dst, dst_planar, n);
    case SampleType::F32: return convert_lanes<S, float, Rule>(src, dst, dst_planar, n);
    case SampleType::F64: return convert_lanes<S, double, Rule>(src, dst, dst_planar, n);
  }
}

template <FloatToInt Rule>
void convert_by_rule(SampleType from, const Source& src, SampleType to, std::uint8_t* const* dst, bool dst_planar,
                     std::size_t n) {
  switch (from) {
    case SampleType::U8: return convert_from<std::uint8_t, Rule>(to, src, dst, dst_planar, n);
    case SampleType::I16: return convert_from<std::int16_t, Rule>(to, src, dst, dst_planar, n);
    case SampleType::I32: return convert_from<std::int32_t, Rule>(to, src, dst, dst_planar, n);
    case SampleType::I64: return convert_from<std::int64_t, Rule>(to, src, dst, dst_planar, n);
    case SampleType::F32: return convert_from<float, Rule>(to, src, dst, dst_planar, n);
    case SampleType::F64: return convert_from<double, Rule>(to, src, dst, dst_planar, n);
  }
}

// The runtime rule selects one of two template instances, which keeps the rule test out of the
// per-sample loops.
void convert_source_into(SampleType from, const Source& src, SampleFormat to, std::uint8_t* const* dst,
                         std::size_t n, FloatToInt rule) {
  if (rule == FloatToInt::PowerOfTwo)
    convert_by_rule<FloatToInt::PowerOfTwo>(from, src, to.type, dst, to.planar, n);
  else
    convert_by_rule<FloatToInt::Symmetric>(from, src, to.type, dst, to.planar, n);
}

std::vector<Bytes> convert_source(SampleType from, const Source& src, SampleFormat to, std::size_t n,
                                  FloatToInt rule) {
  const std::size_t ch = src.channels;
  // Each plane holds n samples, times ch when interleaved. For n = 1024 of stereo I16 that is one
  // 4096-byte plane interleaved, or two 2048-byte planes planar.
  const std::size_t plane_bytes = n * bytes_per_sample(to.type) * (to.planar ? 1 : ch);
  std::vector<Bytes> planes(to.planar ? ch : 1, Bytes(plane_bytes));
  std::vector<std::uint8_t*> dst(planes.size());
  for (std::size_t p = 0; p < planes.size(); ++p) dst[p] = planes[p].data();
  convert_source_into(from, src, to, dst.data(), n, rule);
  return planes;
}

}  // namespace

namespace {

// The frame's plane pointers, checked against its format.
AudioResult<std::vector<const std::uint8_t*>> plane_pointers(const AudioFrameView& frame) {
  // The window's error passes through unchanged, and the pointers follow the window's planes in
  // order.
  auto whole = FrameWindow::over(frame);
  if (!whole) return std::unexpected(whole.error());
  std::vector<const std::uint8_t*> planes(whole->plane_count());
  for (std::size_t p = 0; p < planes.size(); ++p) planes[p] = whole->plane(p)->data();
  return planes;
}

}  // namespace

AudioResult<void> convert_samples_into(const AudioFrameView& frame, SampleFormat to, std::uint8_t* const* dst,
                                 FloatToInt rule) {
  auto planes = plane_pointers(frame);
  if (!planes) return std::unexpected(planes.error());
  const AudioFormat from = frame.format();
  // A planar source passes its whole plane array, while an interleaved one uses only plane 0. A
  // frame with no planes leaves both pointers null.
  const Source src{from.is_planar() ? planes->data() : nullptr, planes->empty() ? nullptr : (*planes)[0],
                   from.channels};
  convert_source_into(from.sample_format.type, src, to, dst, frame.nb_samples(), rule);
  return {};
}

AudioResult<AudioFrame> convert_samples(const AudioFrameView& frame, SampleFormat to, FloatToInt rule) {
  const AudioFormat from = frame.format();
  const std::size_t n = frame.nb_samples();
  auto planes = plane_pointers(frame);
  if (!planes) return std::unexpected(planes.error());
  const Source src{from.is_planar() ? planes->data() : nullptr, planes->empty() ? nullptr : (*planes)[0],
                   from.channels};
  const TimeBase tb = frame.time_base();
  return AudioFrame::from_planes(with_sample_format(from, to), n, tb.num, tb.den, frame.pts(),
                                 convert_source(from.sample_format.type, src, to, n, rule));
}

// The converted planes sit end to end in buffer_, each plane_bytes(n) long. The resize may move
// the buffer, so a window from the previous call is invalid after this one.
AudioResult<FrameWindow> SampleConverter::convert(const AudioFrameView& frame) {
  const AudioFormat out = with_sample_format(frame.format(), to_);
  const std::size_t n = frame.nb_samples();
  const std::size_t plane = out.plane_bytes(n);
  buffer_.resize(plane * out.plane_count());
  std::vector<std::uint8_t*> dst(out.plane_count());
  std::vector<ByteSpan> planes(dst.size());
  for (std::size_t p = 0; p < dst.size(); ++p) {
    dst[p] = buffer_.data() + p * plane;
    planes[p] = ByteSpan(dst[p], plane);
  }
  if (auto st = convert_samples_into(frame, to_, dst.data(), rule_); !st) return std::unexpected(st.error());
  return FrameWindow(out, n, frame.time_base(), frame.pts(), std::move(planes));
}

std::vector<Bytes> convert_interleaved(const std::uint8_t* samples, SampleType from, std::size_t channels,
                                       std::size_t n, SampleFormat to, FloatToInt rule) {
  // The samples are described as one interleaved block with null planes.
  return convert_source(from, Source{nullptr, samples, channels}, to, n, rule);
}

}  // namespace kestrune
