/*
 * Builds and drives one libswresample context that converts sample rate, sample type, layout and
 * channel layout together. create checks rates, layouts and sample types, allocates the context
 * with swr_alloc_set_opts2, can set a steeper filter, and then runs swr_init. convert checks the
 * frame against the input format and that every plane is long enough, then passes plane pointers
 * to run. run feeds the input in slices into growing output planes and wraps them in a frame with
 * time base 1/out rate. drain calls run with no input so swresample releases what it holds, and
 * reinit closes and reinitialises the same context.
 */
#include "dsp/ffmpeg_backend/ffmpeg_resampler.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "base/format_report.hpp"
#include "base/plane_buffer.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace kestrune::ffmpeg_backend {

namespace {

// Releases an AVChannelLayout on every path.
struct Layout {
  // Zero-initialised, so the destructor has a defined layout to uninit even when make_layout
  // returns before setting it.
  AVChannelLayout value{};
  ~Layout() { av_channel_layout_uninit(&value); }
};

// Zero channels are refused before set_channel_layout runs; its errors of kind Other become
// Backend errors and every other kind becomes Unsupported.
ResampleResult<void> make_layout(const AudioFormat& f, Layout& out) {
  if (f.channels == 0) return std::unexpected(ResampleError::unsupported("invalid channels"));
  if (auto st = set_channel_layout(&out.value, f); !st) {
    // FFmpeg's own failures are the backend's; a mask naming another
    // channel count is the caller's format.
    if (st.error().kind == CodecError::Kind::Other) return std::unexpected(ResampleError::backend(st.error().message));
    return std::unexpected(ResampleError::unsupported(st.error().message));
  }
  return {};
}

// I64 and F64 are refused; every other type goes through to_av_sample_format unchanged.
ResampleResult<AVSampleFormat> sample_fmt(const SampleFormat& f) {
  if (f.type == SampleType::I64 || f.type == SampleType::F64)
    return std::unexpected(ResampleError::unsupported("only u8/i16/i32/f32 are supported in ffmpeg resampler"));
  return static_cast<AVSampleFormat>(to_av_sample_format(f));
}

// 48 taps (at the lower rate), Kaiser beta 14 and the passband to 95 % of
// the lower Nyquist frequency: stopband and phase-to-phase ripple below
// -130 dB, where the default filter (32 taps, beta 9, 97 %) reaches
// about -98 dB. Measured by bench/processors_vs_peers.py.
ResampleResult<void> use_high_quality_filter(SwrContext* swr) {
  // Each option is set only while the previous ones succeeded, and the first negative code is
  // reported. create calls this between allocation and swr_init, because swresample applies
  // options at init.
  int e = av_opt_set_int(swr, "filter_size", 48, 0);
  if (e >= 0) e = av_opt_set_double(swr, "kaiser_beta", 14.0, 0);
  if (e >= 0) e = av_opt_set_double(swr, "cutoff", 0.95, 0);
  if (e < 0) return std::unexpected(ResampleError::backend(ff_err_to_string(e)));
  return {};
}

// Input samples per swr_convert call.
constexpr int kSliceSamples = 16384;

// Rates are handed to swresample as int, so anything above INT_MAX is refused along with zero.
bool rate_ok(std::uint32_t r) { return r != 0 && r <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

ResampleError map_ff_err(int code) { return ResampleError::backend(ff_err_to_string(code)); }

ResampleResult<FfmpegResampler> FfmpegResampler::create(const AudioFormat& in, const AudioFormat& out,
                                                        ResampleQuality quality) {
  silence_ffmpeg_log();
  if (!rate_ok(in.sample_rate) || !rate_ok(out.sample_rate)) return std::unexpected(ResampleError::invalid_sample_rate());
  Layout in_layout, out_layout;
  if (auto r = make_layout(in, in_layout); !r) return std::unexpected(r.error());
  if (auto r = make_layout(out, out_layout); !r) return std::unexpected(r.error());
  auto in_fmt = sample_fmt(in.sample_format);
  if (!in_fmt) return std::unexpected(in_fmt.error());
  auto out_fmt = sample_fmt(out.sample_format);
  if (!out_fmt) return std::unexpected(out_fmt.error());

  SwrContext* raw = nullptr;
  // Both layouts still belong to their Layout guards and are released when create returns,
  // whichever path it takes.
  const int r = swr_alloc_set_opts2(&raw, &out_layout.value, *out_fmt, static_cast<int>(out.sample_rate),
                                    &in_layout.value, *in_fmt, static_cast<int>(in.sample_rate), 0, nullptr);
  // Wrapped before r is checked, so a context allocated before a failure is still freed on the
  // error return.
  SwrPtr swr(raw);
  if (r < 0) return std::unexpected(map_ff_err(r));
  // A null context with a non-negative code is still reported, using the generic code -1.
  if (!swr) return std::unexpected(map_ff_err(-1));
  if (quality == ResampleQuality::High)
    if (auto ok = use_high_quality_filter(swr.get()); !ok) return std::unexpected(ok.error());
  if (const int e = swr_init(swr.get()); e < 0) return std::unexpected(map_ff_err(e));
  return FfmpegResampler(std::move(swr), in, out);
}

ResampleResult<AudioFrame> FfmpegResampler::run(const std::uint8_t** inputs, int n,
                                                std::optional<std::int64_t> out_pts) {
  // An upper bound on the output for n more input samples plus what the context buffers; each
  // plane reserves that many samples up front.
  const int total = swr_get_out_samples(swr_.get(), n);
  if (total < 0) return std::unexpected(map_ff_err(total));
  const std::size_t out_bytes = out_format_.plane_bytes(1);
  const std::size_t count = out_format_.plane_count();
  std::vector<Bytes> planes;
  planes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) planes.push_back(plane_with_capacity(static_cast<std::size_t>(total) * out_bytes));
  // The input goes in slices, each converted into the planes' cache-hot
  // tail: memory of a long call's result is written once, by swresample.
  const std::size_t in_bytes = in_format_.plane_bytes(1);
  std::vector<const std::uint8_t*> slice(in_format_.plane_count());
  std::vector<std::uint8_t*> outputs(count);
  std::size_t produced = 0;
  int done = 0;
  // do-while, so drain (n = 0, null inputs) still makes one swr_convert call with len 0, which is
  // what flushes the context. For n = 40000 the slices are 16384, 16384 and 7232.
  do {
    const int len = std::min(n - done, kSliceSamples);
    int room = swr_get_out_samples(swr_.get(), len);
    if (room < 0) return std::unexpected(map_ff_err(room));
    // A zero estimate still gets one slot of room, so the call always has an output buffer to
    // write into.
    if (room == 0) room = 1;
    for (std::size_t i = 0; i < count; ++i) {
      // Planes grow before the pointers are taken, because a resize may move the data; each slice
      // writes right after the samples already produced.
      planes[i].resize((produced + static_cast<std::size_t>(room)) * out_bytes);
      outputs[i] = planes[i].data() + produced * out_bytes;
    }
    // Slice pointers advance by the samples already consumed; they are left unset when inputs is
    // null.
    for (std::size_t i = 0; inputs && i < slice.size(); ++i) slice[i] = inputs[i] + static_cast<std::size_t>(done) * in_bytes;
    const int m = swr_convert(swr_.get(), outputs.data(), room, inputs ? slice.data() : nullptr, len);
    if (m < 0) return std::unexpected(map_ff_err(m));
    produced += static_cast<std::size_t>(m);
    done += len;
  } while (done < n);
  // Planes are cut back from the room they were given to what swresample actually wrote.
  for (auto& p : planes) p.resize(produced * out_bytes);
  auto frame = AudioFrame::from_planes(out_format_, produced, 1,
                                       static_cast<std::int32_t>(out_format_.sample_rate), out_pts, std::move(planes));
  if (!frame) return std::unexpected(ResampleError::backend("failed to build AudioFrame"));
  return std::move(*frame);
}

ResampleResult<AudioFrame> FfmpegResampler::convert(const AudioFrameView& frame, std::optional<std::int64_t> out_pts) {
  const AudioFormat got = frame.format();
  if (got != in_format_) {
    report_input_format_mismatch("FfmpegResampler", in_format_, got);
    return std::unexpected(ResampleError::unsupported("input AudioFormat mismatch for this resampler"));
  }
  const std::size_t n = frame.nb_samples();
  // The count is passed to swresample as int.
  if (n > static_cast<std::size_t>(INT_MAX)) return std::unexpected(ResampleError::unsupported("input frame too large"));
  if (frame.plane_count() == 0) return std::unexpected(ResampleError::unsupported("input plane_count=0"));
  // swresample reads one plane per channel (planar) or one interleaved
  // plane, n samples long; every one of them must be there in full.
  const std::size_t need = in_format_.plane_count();
  const std::size_t bytes = in_format_.plane_bytes(n);
  std::vector<const std::uint8_t*> inputs(need);
  for (std::size_t i = 0; i < need; ++i) {
    auto plane = frame.plane(i);
    if (!plane) return std::unexpected(ResampleError::unsupported("missing input plane"));
    if (plane->size() < bytes) return std::unexpected(ResampleError::unsupported("input plane too small"));
    inputs[i] = plane->data();
  }
  return run(inputs.data(), static_cast<int>(n), out_pts);
}

ResampleResult<AudioFrame> FfmpegResampler::drain() { return run(nullptr, 0, std::nullopt); }

// The context keeps the options it was created with; only its buffered history and state are
// dropped.
ResampleResult<void> FfmpegResampler::reinit() {
  swr_close(swr_.get());
  if (const int e = swr_init(swr_.get()); e < 0) return std::unexpected(map_ff_err(e));
  return {};
}

}  // namespace kestrune::ffmpeg_backend
