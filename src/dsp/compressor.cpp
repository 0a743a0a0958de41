#include "dsp/compressor.hpp"

#include "base/sample_io.hpp"
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kestrune {

namespace {

// Every step below is single precision unless the comment says otherwise;
// the order of operations is fixed so results are reproducible bit for bit
// (the build never contracts to FMA or reassociates).

constexpr float kLevelFloor = 1e-12f;

// The static curve: gain in dB for a level in dB.
struct GainComputer {
  float threshold, knee, expansion_threshold, expansion_ratio, slope;

  explicit GainComputer(const DynamicsParams& p)
      : threshold(p.threshold_db), knee(p.knee_width_db), expansion_threshold(p.expansion_threshold_db),
        expansion_ratio(p.expansion_ratio), slope(1.0f / p.ratio + (-1.0f)) {}

  float operator()(float l) const {
    // Downward expansion below its threshold (an expansion ratio of 1
    // disables it).
    if (expansion_ratio > 1.0f && expansion_threshold > l) return (l - expansion_threshold) * (expansion_ratio - 1.0f);
    if (knee <= 0.0f) return threshold >= l ? 0.0f : (l - threshold) * slope;
    const float half = knee / 2.0f;
    if (l < threshold - half) return 0.0f;
    if (l > threshold + half) return (l - threshold) * slope;
    const float t = l - threshold + half;
    return t * t * slope / (2.0f * knee);
  }
};

// The envelopes whose level the gain computer certainly maps to exactly
// 0 dB: above the expander's threshold and below the knee (or the hard
// threshold). The bounds keep a margin of 1e-4 in amplitude (about 9e-4
// dB) from the edges, thousands of times the rounding error of the level,
// so that no envelope inside is one the exact computation would place
// outside; envelopes near the edges take the exact path. Inside, the
// level's log10 need not be computed at all.
struct QuietZone {
  float lo = 0.0f, hi = 0.0f;  // open interval; empty when lo >= hi

  explicit QuietZone(const GainComputer& g) {
    const double top_db = g.knee <= 0.0f ? g.threshold : g.threshold - g.knee / 2.0f;
    // At or below the level floor (-240 dB) every envelope would be outside.
    if (!(top_db > -239.0)) return;
    const double bottom_db = g.expansion_ratio > 1.0f ? g.expansion_threshold : -1e9;
    hi = static_cast<float>(std::pow(10.0, top_db / 20.0) * (1.0 - 1e-4));
    lo = static_cast<float>(std::pow(10.0, bottom_db / 20.0) * (1.0 + 1e-4));
  }
  bool contains(float env) const { return env > lo && env < hi; }
};

// Per-call state: the parameters in the form the loop wants, and one-entry
// memos of the two transcendental calls. The memos return exactly what the
// call would (same argument bits, same pure function) and pay off whenever
// the level sits still or the gain computer answers 0 dB, which is most of
// the time below the threshold.
struct Kernel {
  GainComputer gain_computer;
  QuietZone quiet;
  float master_gain_db;
  float attack_coef, release_coef;
  // 1 - coef, formed once: the same value the step would form each time.
  float attack_in, release_in;

  // Keys are argument bit patterns; kNoKey matches none of them, so the
  // first use always calls the function at run time.
  static constexpr std::uint64_t kNoKey = std::uint64_t{1} << 32;
  std::uint64_t level_key = kNoKey;
  float level = 0.0f;
  std::uint64_t gain_key_f = kNoKey;
  float lin_f = 0.0f;
  std::uint64_t gain_key_d = kNoKey;
  double lin_d = 0.0;

  Kernel(const DynamicsParams& p, float attack, float release)
      : gain_computer(p), quiet(gain_computer), master_gain_db(p.master_gain_db), attack_coef(attack),
        release_coef(release), attack_in(1.0f - attack), release_in(1.0f - release) {}

  // Ballistics: the envelope after input magnitude `a`, for one channel
  // (float) or several side by side (a vector of floats, the same
  // arithmetic per element). Both candidates are formed and one is chosen
  // without a branch, so the chain from one sample's envelope to the next
  // is a multiply, an add and a select.
  template <class F>
  F follow(F env, F a) const {
    const F attack = attack_in * a + attack_coef * env;
    const F release = release_in * a + release_coef * env;
    return env > a ? release : attack;
  }

  // The level and the static curve: the gain in dB for envelope `env`.
  float gain_db(float env) {
    if (quiet.contains(env)) return 0.0f;
    return gain_computer(level_db(env));
  }

  float level_db(float env) {
    const std::uint64_t key = std::bit_cast<std::uint32_t>(env);
    if (key != level_key) {
      level_key = key;
      level = 20.0f * std::log10(std::max(env, kLevelFloor));
    }
    return level;
  }

  // The linear gain for `g` dB plus the master gain, in the precision the
  // second argument's type names.
  float linear_gain(float g, float) {
    const float e = g + master_gain_db;
    const std::uint64_t key = std::bit_cast<std::uint32_t>(e);
    if (key != gain_key_f) {
      gain_key_f = key;
      lin_f = std::pow(10.0f, e * 0.05f);
    }
    return lin_f;
  }

  // For 64-bit types: the exponent is formed in single precision, the power
  // in double.
  double linear_gain(float g, double) {
    const float e = g + master_gain_db;
    const std::uint64_t key = std::bit_cast<std::uint32_t>(e);
    if (key != gain_key_d) {
      gain_key_d = key;
      lin_d = std::pow(10.0, static_cast<double>(e) * 0.05);
    }
    return lin_d;
  }
};

constexpr double kTwo63 = 9223372036854775808.0;

// Samples are worked in double for the 64-bit types, in float otherwise.
template <SampleType Type>
using Value = std::conditional_t<Type == SampleType::I64 || Type == SampleType::F64, double, float>;

// A sample as the compressor sees it: full scale is 1, non-finite floats
// are silence.
template <SampleType Type>
Value<Type> load_value(const std::uint8_t* p) {
  if constexpr (Type == SampleType::U8) return static_cast<float>(static_cast<int>(*p) - 128) * 0.0078125f;
  else if constexpr (Type == SampleType::I16) return static_cast<float>(load_sample<std::int16_t>(p)) * (1.0f / 32768.0f);
  else if constexpr (Type == SampleType::I32)
    return static_cast<float>(load_sample<std::int32_t>(p)) * (1.0f / 2147483648.0f);
  else if constexpr (Type == SampleType::I64) return static_cast<double>(load_sample<std::int64_t>(p)) * (1.0 / kTwo63);
  else if constexpr (Type == SampleType::F32) {
    const float x = load_sample<float>(p);
    return std::isfinite(x) ? x : 0.0f;
  } else {
    const double x = load_sample<double>(p);
    return std::isfinite(x) ? x : 0.0;
  }
}

// x times the linear gain, back in the sample type: integers round half
// away from zero and saturate.
template <SampleType Type>
void store_value(std::uint8_t* p, Value<Type> x, Value<Type> lin) {
  if constexpr (Type == SampleType::U8) {
    const double y = static_cast<double>(x * lin * 128.0f) + 128.0;
    std::uint8_t out;
    if (std::isnan(y)) out = 128;
    else if (y >= 255.0) out = 255;
    else if (y <= 0.0) out = 0;
    else out = static_cast<std::uint8_t>(std::clamp(std::round(y), 0.0, 255.0));
    *p = out;
  } else if constexpr (Type == SampleType::I16) {
    const float y = x * lin * 32768.0f;
    std::int16_t out;
    if (std::isnan(y)) out = 0;
    else if (y >= 32767.0f) out = 32767;
    else if (y <= -32768.0f) out = -32768;
    else out = static_cast<std::int16_t>(std::clamp(std::round(y), -32768.0f, 32767.0f));
    store_sample(p, out);
  } else if constexpr (Type == SampleType::I32) {
    const float y = x * lin * 2147483648.0f;
    const double yd = static_cast<double>(y);
    std::int32_t out;
    if (std::isnan(y)) out = 0;
    else if (yd >= 2147483647.0) out = std::numeric_limits<std::int32_t>::max();
    else if (yd <= -2147483648.0) out = std::numeric_limits<std::int32_t>::min();
    else out = static_cast<std::int32_t>(std::clamp(std::round(yd), -2147483648.0, 2147483647.0));
    store_sample(p, out);
  } else if constexpr (Type == SampleType::I64) {
    const double y = x * lin * kTwo63;
    std::int64_t out;
    if (std::isnan(y)) out = 0;
    else if (y >= kTwo63) out = std::numeric_limits<std::int64_t>::max();
    else if (y <= -kTwo63) out = std::numeric_limits<std::int64_t>::min();
    else {
      const double r = std::round(y);
      out = r > 9223372036854774784.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
    }
    store_sample(p, out);
  } else {
    store_sample(p, x * lin);
  }
}

// One channel's samples in a buffer: the first at `p`, each next one
// `stride` bytes on; `env` is the channel's envelope.
struct Lane {
  std::uint8_t* p;
  std::size_t stride;
  float* env;
};

// Up to four channels' envelopes side by side: their chains run in one
// vector, without branches.
constexpr std::size_t kLanes = 4;
using Envelopes = float __attribute__((vector_size(kLanes * sizeof(float))));
constexpr std::size_t kBlock = 128;

// Up to four channels over `count` samples, a block at a time, in passes:
// load, envelopes, levels (log10), linear gains (pow), store. The calls
// run back to back, free of the envelope chain and of each other.
template <SampleType Type>
void process_lanes(std::span<const Lane> lanes, std::size_t count, Kernel& k) {
  using V = Value<Type>;
  const std::size_t n_lanes = lanes.size();
  V x[kLanes][kBlock];
  V lin[kLanes][kBlock];
  Envelopes env[kBlock];
  float gain_db[kBlock];
  Envelopes e{};
  for (std::size_t l = 0; l < n_lanes; ++l) e[l] = *lanes[l].env;
  for (std::size_t at = 0; at < count; at += kBlock) {
    const std::size_t len = std::min(kBlock, count - at);
    for (std::size_t i = 0; i < len; ++i) env[i] = Envelopes{};
    for (std::size_t l = 0; l < n_lanes; ++l) {
      const std::uint8_t* p = lanes[l].p + at * lanes[l].stride;
      for (std::size_t i = 0; i < len; ++i, p += lanes[l].stride) {
        x[l][i] = load_value<Type>(p);
        env[i][l] = static_cast<float>(std::fabs(x[l][i]));
      }
    }
    for (std::size_t i = 0; i < len; ++i) e = env[i] = k.follow(e, env[i]);
    for (std::size_t l = 0; l < n_lanes; ++l) {
      for (std::size_t i = 0; i < len; ++i) gain_db[i] = k.gain_db(env[i][l]);
      for (std::size_t i = 0; i < len; ++i) lin[l][i] = k.linear_gain(gain_db[i], V{});
      std::uint8_t* p = lanes[l].p + at * lanes[l].stride;
      for (std::size_t i = 0; i < len; ++i, p += lanes[l].stride) store_value<Type>(p, x[l][i], lin[l][i]);
    }
  }
  for (std::size_t l = 0; l < n_lanes; ++l) *lanes[l].env = e[l];
}

void process_group(SampleType type, std::span<const Lane> lanes, std::size_t count, Kernel& k) {
  switch (type) {
    case SampleType::U8: return process_lanes<SampleType::U8>(lanes, count, k);
    case SampleType::I16: return process_lanes<SampleType::I16>(lanes, count, k);
    case SampleType::I32: return process_lanes<SampleType::I32>(lanes, count, k);
    case SampleType::I64: return process_lanes<SampleType::I64>(lanes, count, k);
    case SampleType::F32: return process_lanes<SampleType::F32>(lanes, count, k);
    case SampleType::F64: return process_lanes<SampleType::F64>(lanes, count, k);
  }
}

// Channels [0, channels), four at a time; `lane(c)` describes channel c.
template <class LaneOf>
void process_channels(SampleType type, std::size_t channels, std::size_t count, Kernel& k, LaneOf lane) {
  for (std::size_t first = 0; first < channels; first += kLanes) {
    Lane group[kLanes];
    const std::size_t n = std::min(kLanes, channels - first);
    for (std::size_t l = 0; l < n; ++l) group[l] = lane(first + l);
    process_group(type, std::span<const Lane>(group, n), count, k);
  }
}

const char* check_params(const DynamicsParams& p) {
  auto finite = [](float v) { return std::isfinite(v); };
  if (!finite(p.sample_rate) || !(p.sample_rate > 0.0f)) return "sample_rate must be > 0";
  if (!finite(p.threshold_db)) return "threshold_db must be finite";
  if (!finite(p.knee_width_db) || !(p.knee_width_db >= 0.0f)) return "knee_width_db must be >= 0";
  if (!finite(p.ratio) || !(p.ratio >= 1.0f)) return "ratio must be >= 1";
  if (!finite(p.expansion_ratio) || !(p.expansion_ratio >= 1.0f)) return "expansion_ratio must be >= 1";
  if (!finite(p.expansion_threshold_db)) return "expansion_threshold_db must be finite";
  if (!finite(p.attack_time) || !(p.attack_time >= 0.0f)) return "attack_time must be >= 0";
  if (!finite(p.release_time) || !(p.release_time >= 0.0f)) return "release_time must be >= 0";
  if (!finite(p.master_gain_db)) return "master_gain_db must be finite";
  return nullptr;
}

}  // namespace

float dynamics_gain_db(const DynamicsParams& params, float level_db) { return GainComputer(params)(level_db); }

DynamicsCompressor::DynamicsCompressor(const DynamicsParams& params, std::size_t channels)
    : envelope_(channels, 0.0f), params_(params) {
  attack_coef_ = params.attack_time == 0.0f ? 0.0f : std::exp(-1.0f / (params.attack_time * params.sample_rate));
  release_coef_ =
      params.release_time == 0.0f ? 0.0f : std::exp(-1.0f / (params.sample_rate * params.release_time));
}

CodecResult<DynamicsCompressor> DynamicsCompressor::create(const DynamicsParams& params, std::size_t channels) {
  if (channels == 0) return std::unexpected(CodecError::invalid_data("channels=0"));
  if (const char* msg = check_params(params)) return std::unexpected(CodecError::invalid_data(msg));
  return DynamicsCompressor(params, channels);
}

void DynamicsCompressor::reset_envelopes() { std::fill(envelope_.begin(), envelope_.end(), 0.0f); }

CodecStatus DynamicsCompressor::process_samples_inplace(std::span<std::uint8_t> buffer, SampleType type,
                                                        std::size_t samples, std::size_t channels,
                                                        std::size_t channel_index, bool planar) {
  const std::size_t b = bytes_per_sample(type);
  Kernel k(params_, attack_coef_, release_coef_);
  if (planar) {
    if (channel_index >= envelope_.size()) return std::unexpected(CodecError::invalid_data("channel_index out of range"));
    if (buffer.size() % b != 0 || samples > buffer.size() / b)
      return std::unexpected(CodecError::invalid_data("buffer size is not aligned to sample size"));
    process_channels(type, 1, samples, k, [&](std::size_t) { return Lane{buffer.data(), b, &envelope_[channel_index]}; });
    return {};
  }
  if (channels != envelope_.size()) return std::unexpected(CodecError::invalid_data("channels mismatch"));
  const std::size_t frame_bytes = channels * b;
  if (buffer.size() % frame_bytes != 0 || samples > buffer.size() / frame_bytes)
    return std::unexpected(CodecError::invalid_data("interleaved buffer size mismatch"));
  process_channels(type, channels, samples, k,
                   [&](std::size_t c) { return Lane{buffer.data() + c * b, frame_bytes, &envelope_[c]}; });
  return {};
}

CodecStatus DynamicsCompressor::process_planes_inplace(std::span<const std::span<std::uint8_t>> planes,
                                                       SampleType type, std::size_t samples) {
  const std::size_t b = bytes_per_sample(type);
  if (planes.size() != envelope_.size()) return std::unexpected(CodecError::invalid_data("channels mismatch"));
  for (std::span<std::uint8_t> plane : planes)
    if (plane.size() % b != 0 || samples > plane.size() / b)
      return std::unexpected(CodecError::invalid_data("buffer size is not aligned to sample size"));
  Kernel k(params_, attack_coef_, release_coef_);
  process_channels(type, planes.size(), samples, k, [&](std::size_t c) { return Lane{planes[c].data(), b, &envelope_[c]}; });
  return {};
}

}  // namespace kestrune
