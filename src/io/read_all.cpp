#include "io/read_all.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/convert.hpp"
#include "codec/processor/resample_processor.hpp"
#include "io/file/file.hpp"

namespace kestrune {

void FreeBlock::operator()(std::uint8_t* p) const { std::free(p); }

BlockBytes alloc_block_bytes(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void* p = std::aligned_alloc(kHugePage, rounded)) {
      ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused, small pages serve
      return BlockBytes(static_cast<std::uint8_t*>(p));
    }
  }
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (!p) throw std::bad_alloc();  // as the operator new it replaces
  return BlockBytes(static_cast<std::uint8_t*>(p));
}

namespace {

// The output block, grown by doubling when the file holds more than
// expected; planar rows are moved together once at the end. Frames are
// converted straight into it.
class BlockBuilder {
 public:
  BlockBuilder(AudioFormat format, std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    block_.format = format;
    block_.data = alloc_block_bytes(capacity_ * row_unit() * rows());  // left uncleared
  }

  IoStatus append(const AudioFrameView& f) {
    const std::size_t n = f.nb_samples();
    if (block_.frames + n > capacity_) grow(std::max(capacity_ * 2, block_.frames + n));
    const std::size_t unit = row_unit();
    std::uint8_t* dst[kMaxRows];
    std::vector<std::uint8_t*> many;
    std::uint8_t** rows_at = rows() <= kMaxRows ? dst : (many.resize(rows()), many.data());
    for (std::size_t r = 0; r < rows(); ++r) rows_at[r] = block_.data.get() + (r * capacity_ + block_.frames) * unit;
    if (auto s = convert_samples_into(f, block_.format.sample_format, rows_at); !s)
      return io_format_failure("sample conversion failed");
    block_.frames += n;
    return {};
  }

  PcmBlock finish() && {
    const std::size_t unit = row_unit();
    for (std::size_t r = 1; r < rows(); ++r)
      std::memmove(block_.data.get() + r * block_.frames * unit, block_.data.get() + r * capacity_ * unit,
                   block_.frames * unit);
    return std::move(block_);
  }

 private:
  static constexpr std::size_t kMaxRows = 16;
  std::size_t rows() const { return block_.format.plane_count(); }
  std::size_t row_unit() const { return block_.format.plane_bytes(1); }

  void grow(std::size_t capacity) {
    const std::size_t unit = row_unit();
    BlockBytes bigger = alloc_block_bytes(capacity * unit * rows());
    for (std::size_t r = 0; r < rows(); ++r)
      std::memcpy(bigger.get() + r * capacity * unit, block_.data.get() + r * capacity_ * unit, block_.frames * unit);
    block_.data = std::move(bigger);
    capacity_ = capacity;
  }

  PcmBlock block_;
  std::size_t capacity_;
};

// The mean of the channels of a float planar frame, as one channel.
AudioFrame mix_to_mono(AudioFrame f) {
  const std::size_t n = f.nb_samples();
  const std::size_t ch = f.channels();
  AudioFormat mono = f.format();
  mono.channels = 1;
  mono.channel_layout_mask = 0x4;
  Bytes out(n * sizeof(float));
  auto* dst = reinterpret_cast<float*>(out.data());
  std::fill(dst, dst + n, 0.0f);
  for (std::size_t c = 0; c < ch; ++c) {
    const auto* src = reinterpret_cast<const float*>(f.planes()[c].data());
    for (std::size_t i = 0; i < n; ++i) dst[i] += src[i];
  }
  const float scale = 1.0f / static_cast<float>(ch);
  for (std::size_t i = 0; i < n; ++i) dst[i] *= scale;
  std::vector<Bytes> planes;
  planes.push_back(std::move(out));
  auto m = AudioFrame::from_planes(mono, n, f.time_base().num, f.time_base().den, f.pts(), std::move(planes));
  return std::move(*m);
}

IoResult<AudioFrame> to_format(AudioFrame f, SampleFormat to) {
  if (f.format().sample_format == to) return f;
  auto c = convert_samples(f, to);
  if (!c) return std::unexpected(AudioIOError::format("sample conversion failed"));
  return std::move(*c);
}

// Mixing and resampling work on float planar PCM, then the output type.
class Shaper {
 public:
  explicit Shaper(const ReadRequest& r) : request_(r) {}

  bool active() const { return request_.mix_to_mono || request_.resample_to.has_value(); }

  // Frames ready for the output after `in` (none: the end of the input).
  IoResult<std::vector<AudioFrame>> feed(std::optional<AudioFrame> in) {
    std::vector<AudioFrame> out;
    if (in) {
      auto f = to_format(std::move(*in), SampleFormat::F32(true));
      if (!f) return std::unexpected(f.error());
      AudioFrame frame = request_.mix_to_mono && f->channels() > 1 ? mix_to_mono(std::move(*f)) : std::move(*f);
      if (!request_.resample_to || *request_.resample_to == frame.sample_rate()) {
        out.push_back(std::move(frame));
        return out;
      }
      if (!resampler_) {
        AudioFormat target = frame.format();
        target.sample_rate = *request_.resample_to;
        resampler_.emplace(ResampleProcessor::create_deferred(target));
      }
      if (auto s = io_from_codec(resampler_->send_owned_frame(std::move(frame))); !s) return std::unexpected(s.error());
    } else if (resampler_) {
      if (auto s = io_from_codec(resampler_->send_frame(nullptr)); !s) return std::unexpected(s.error());
    }
    if (!resampler_) return out;
    for (;;) {
      auto r = resampler_->receive_frame();
      if (!r) {
        if (r.error().kind == CodecError::Kind::Again || r.error().kind == CodecError::Kind::Eof) break;
        return io_codec_failure(std::move(r.error()));
      }
      out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  ReadRequest request_;
  std::optional<ResampleProcessor> resampler_;
};

}  // namespace

IoResult<PcmBlock> read_all(const AudioInput& path, AudioFileFormat format, const ReadRequest& request,
                            std::optional<std::uint64_t> expected_frames, InterruptCheck interrupted) {
  auto reader = AudioFileReader::open(path, format, request.chunk_samples, std::move(interrupted));
  if (!reader) return std::unexpected(reader.error());
  reader->prefer_native_samples();
  if (!expected_frames) expected_frames = reader->length_hint();

  std::uint64_t skip = 0;
  std::uint64_t left = request.frames.value_or(~std::uint64_t{0});
  std::optional<BlockBuilder> block;
  Shaper shaper(request);
  std::optional<AudioFormat> out_format;
  std::optional<AudioFrame> first;  // read before a seek, for the stream's format

  if (request.start > 0) {
    auto f = reader->next_frame();
    if (!f) return std::unexpected(f.error());
    if (*f) out_format = (*f)->format();
    if (auto at = reader->seek(request.start)) {
      if (*at < request.start) left = 0;  // the stream ends before the range
    } else {
      // A reader that cannot seek (a pipe) decodes its way there.
      first = std::move(*f);
      skip = request.start;
    }
  }

  auto emit = [&](AudioFrame f) -> IoStatus {
    if (!block) {
      std::uint64_t guess = expected_frames.value_or(0);
      guess = guess > request.start ? guess - request.start : 0;
      guess = std::min(guess, left);
      if (request.resample_to && out_format && out_format->sample_rate > 0)
        guess = guess * *request.resample_to / out_format->sample_rate;
      block.emplace(with_sample_format(f.format(), request.output),
                    static_cast<std::size_t>(std::min<std::uint64_t>(guess + 1, std::uint64_t{1} << 32)));
    }
    return block->append(f);
  };
  auto shaped = [&](std::optional<AudioFrame> f) -> IoStatus {
    if (!shaper.active()) return f ? emit(std::move(*f)) : IoStatus{};
    auto out = shaper.feed(std::move(f));
    if (!out) return std::unexpected(out.error());
    for (AudioFrame& o : *out)
      if (auto s = emit(std::move(o)); !s) return s;
    return {};
  };

  // Reads on until the range is complete; at least one frame, so that an
  // empty range still has the file's format.
  while (left > 0 || !out_format) {
    std::optional<AudioFrame> next = std::exchange(first, std::nullopt);
    if (!next) {
      auto r = reader->next_frame();
      if (!r) return std::unexpected(r.error());
      next = std::move(*r);
    }
    if (!next) break;
    AudioFrame f = std::move(*next);
    if (!out_format) out_format = f.format();
    if (left == 0) break;
    const std::uint64_t n = f.nb_samples();
    if (skip >= n) {
      skip -= n;
      continue;
    }
    if (skip > 0 || n - skip > left) f.keep_samples(static_cast<std::size_t>(skip), static_cast<std::size_t>(std::min(n - skip, left)));
    skip = 0;
    left -= f.nb_samples();
    if (auto s = shaped(std::move(f)); !s) return std::unexpected(s.error());
  }
  if (auto s = shaped(std::nullopt); !s) return std::unexpected(s.error());

  if (!block) {  // nothing kept: an empty block in the format the file would give
    AudioFormat empty = out_format.value_or(AudioFormat{0, request.output, 0, 0});
    empty.sample_format = request.output;
    if (request.mix_to_mono && empty.channels > 1) empty.channels = 1;
    if (request.resample_to) empty.sample_rate = *request.resample_to;
    PcmBlock b;
    b.format = empty;
    return b;
  }
  return std::move(*block).finish();
}

}  // namespace kestrune
