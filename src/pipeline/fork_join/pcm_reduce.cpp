/*
 * Combines PCM frames from several branches sample by sample into one new frame by Sum, Product,
 * Mean, Max or Min; only Sum and Product take per-item weights. `reduce_nodebuffer_pcm` validates
 * the items, allocates an output frame with the first item's format, sample count, time base and
 * pts, then dispatches on the sample type. Every sample is widened to double, folded across all
 * items into a block of kBlock accumulators, and converted back to the sample type on write. Mean
 * divides by the item count only at that final write.
 */
#include "pipeline/fork_join/pcm_reduce.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/sample_io.hpp"

namespace kestrune {

namespace {

const char* empty_items_text(PcmReduceOp op) {
  switch (op) {
    case PcmReduceOp::Sum: return "reduce_sum expects non-empty items";
    case PcmReduceOp::Product: return "reduce_product expects non-empty items";
    case PcmReduceOp::Mean: return "reduce_mean expects non-empty items";
    case PcmReduceOp::Max: return "reduce_max expects non-empty items";
    case PcmReduceOp::Min: return "reduce_min expects non-empty items";
  }
  return "reduce expects non-empty items";
}

// nullptr means the operation accepts weights, which holds for Sum and Product.
const char* no_weight_text(PcmReduceOp op) {
  switch (op) {
    case PcmReduceOp::Mean: return "mean reduce does not support weight";
    case PcmReduceOp::Max: return "max reduce does not support weight";
    case PcmReduceOp::Min: return "min reduce does not support weight";
    default: return nullptr;
  }
}

// The identity of each fold, so folding the first item yields that item's sample, e.g. Max from -∞
// with 0.2 gives 0.2.
double fold_start(PcmReduceOp op) {
  switch (op) {
    case PcmReduceOp::Product: return 1.0;
    case PcmReduceOp::Max: return -std::numeric_limits<double>::infinity();
    case PcmReduceOp::Min: return std::numeric_limits<double>::infinity();
    default: return 0.0;
  }
}

// Samples are combined in blocks small enough for the accumulators to stay
// in the first-level cache while every item is folded into them.
constexpr std::size_t kBlock = 512;

// acc[i] = combine(acc[i], sample i of `src` as a double), for one block.
template <class T, class Combine>
void fold_block(std::span<double> acc, const std::uint8_t* src, Combine combine) {
  for (std::size_t i = 0; i < acc.size(); ++i)
    acc[i] = combine(acc[i], pcm_sample_to_f64(load_sample<T>(src + i * sizeof(T))));
}

template <class T>
void fold_item(PcmReduceOp op, std::span<double> acc, const std::uint8_t* src, double w) {
  switch (op) {
    // Weighted example: samples 0.5 and 0.25 with weights 2 and 4 give 0 + 1 + 1 = 2.
    case PcmReduceOp::Sum:
    case PcmReduceOp::Mean:
      // Without weights w is 1, and x * 1 is exactly x.
      return fold_block<T>(acc, src, [w](double a, double x) { return a + x * w; });
    case PcmReduceOp::Product:
      // Each factor is weighted before it multiplies: samples 0.5 and 0.5 with weights 2 and 1
      // give 1 × 1 × 0.5 = 0.5.
      return fold_block<T>(acc, src, [w](double a, double x) { return a * (x * w); });
    case PcmReduceOp::Max:
      // A NaN sample never wins over a number (as fmax).
      return fold_block<T>(acc, src, [](double a, double x) { return x > a || a != a ? x : a; });
    case PcmReduceOp::Min:
      // Mirror of Max with a +∞ start: the smallest sample across the items is kept.
      return fold_block<T>(acc, src, [](double a, double x) { return x < a || a != a ? x : a; });
  }
}

template <class T>
void write_block(std::span<const double> acc, std::uint8_t* dst, double divisor) {
  // `scale` is a template argument, so each call below builds its own loop with no per-sample test
  // of the divisor.
  auto write = [&](auto scale) {
    for (std::size_t i = 0; i < acc.size(); ++i) store_sample<T>(dst + i * sizeof(T), pcm_sample_from_f64<T>(scale(acc[i])));
  };
  // Only the mean divides: a division per sample would cost as much as
  // all the rest.
  if (divisor == 1.0) write([](double a) { return a; });
  else write([divisor](double a) { return a / divisor; });
}

template <class T>
void reduce_planes(std::span<const NodeBuffer> items, PcmReduceOp op, std::optional<std::span<const double>> weights,
                   AudioFrame& out) {
  // The count of T values in one plane, as the format sizes it for nb_samples; every item has the
  // same count, as pcm_validate_same checked.
  const std::size_t plane_len = out.format().plane_bytes(out.nb_samples()) / sizeof(T);
  // Mean example: three items with samples 0.3, 0.6 and 0.9 sum to 1.8, which is divided by 3 to
  // give 0.6.
  const double divisor = op == PcmReduceOp::Mean ? static_cast<double>(items.size()) : 1.0;
  std::array<double, kBlock> block;
  for (std::size_t p = 0; p < out.plane_count(); ++p) {
    // For plane_len 1100 the blocks hold 512, 512 and then min(512, 76) = 76 samples.
    for (std::size_t from = 0; from < plane_len; from += kBlock) {
      const std::span<double> acc(block.data(), std::min(kBlock, plane_len - from));
      // The one accumulator array is reused for every block and plane, so it is reset to the
      // identity each time.
      std::fill(acc.begin(), acc.end(), fold_start(op));
      // One byte offset serves every item and the output, since all their planes have the same
      // layout and length.
      const std::size_t offset = from * sizeof(T);
      for (std::size_t k = 0; k < items.size(); ++k)
        fold_item<T>(op, acc, items[k].pcm().planes()[p].data() + offset, weights ? (*weights)[k] : 1.0);
      write_block<T>(acc, out.planes()[p].data() + offset, divisor);
    }
  }
}

}  // namespace

// reduce_planes reads every item plane up to the length the format gives, so a frame whose plane
// count or sizes differ from its format would be read past its end.
bool pcm_planes_match_format(const AudioFrame& f) {
  if (f.plane_count() != f.format().plane_count()) return false;
  const std::size_t want = f.format().plane_bytes(f.nb_samples());
  for (const auto& plane : f.planes())
    if (plane.size() != want) return false;
  return true;
}

CodecStatus pcm_validate_same(std::span<const NodeBuffer> items) {
  // front() needs a non-empty span, which reduce_nodebuffer_pcm checks first; the first item is
  // compared with itself, so its own plane check also runs.
  const AudioFrame& first = items.front().pcm();
  for (const NodeBuffer& item : items) {
    const AudioFrame& f = item.pcm();
    if (f.format() != first.format())
      return std::unexpected(CodecError::invalid_data("PCM reduce requires same AudioFormat across branches"));
    if (f.nb_samples() != first.nb_samples())
      return std::unexpected(CodecError::invalid_data("PCM reduce requires same nb_samples across branches"));
    if (f.time_base() != first.time_base())
      return std::unexpected(CodecError::invalid_data("PCM reduce requires same time_base across branches"));
    if (!pcm_planes_match_format(f))
      return std::unexpected(CodecError::invalid_data("PCM reduce item planes do not match its AudioFormat"));
  }
  return {};
}

CodecResult<NodeBuffer> reduce_nodebuffer_pcm(std::span<const NodeBuffer> items, PcmReduceOp op,
                                              std::optional<std::span<const double>> weights) {
  // The checks run in order (empty, non-PCM item, weights refused, mismatched frames, wrong weight
  // count), and the first one that fails is reported.
  if (items.empty()) return std::unexpected(CodecError::invalid_data(empty_items_text(op)));
  for (const NodeBuffer& item : items)
    if (!item.is_pcm()) return std::unexpected(CodecError::invalid_data("PCM reduce expects NodeBuffer(pcm)"));
  if (weights) {
    if (const char* text = no_weight_text(op)) return std::unexpected(CodecError::invalid_data(text));
  }
  if (auto ok = pcm_validate_same(items); !ok) return std::unexpected(ok.error());
  if (weights && weights->size() != items.size())
    return std::unexpected(CodecError::invalid_data("weight length mismatch"));

  const AudioFrame& first = items.front().pcm();
  auto out = AudioFrame::new_alloc(first.format(), first.nb_samples());
  // A failed output allocation is reported as InvalidData, like the input errors above.
  if (!out) return std::unexpected(CodecError::invalid_data("PCM reduce cannot allocate its output frame"));
  out->set_time_base(first.time_base());
  out->set_pts(first.pts());
  // The sample type selects T for loading and storing; the arithmetic between them is always done
  // in double.
  switch (first.format().sample_format.type) {
    case SampleType::U8: reduce_planes<std::uint8_t>(items, op, weights, *out); break;
    case SampleType::I16: reduce_planes<std::int16_t>(items, op, weights, *out); break;
    case SampleType::I32: reduce_planes<std::int32_t>(items, op, weights, *out); break;
    case SampleType::I64: reduce_planes<std::int64_t>(items, op, weights, *out); break;
    case SampleType::F32: reduce_planes<float>(items, op, weights, *out); break;
    case SampleType::F64: reduce_planes<double>(items, op, weights, *out); break;
  }
  return NodeBuffer(std::move(*out));
}

}  // namespace kestrune
