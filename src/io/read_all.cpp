#include "io/read_all.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <thread>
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
    if (auto s = write_at(block_.frames, f); !s) return s;
    block_.frames += n;
    return {};
  }

  // Converts `f` into the block from frame `at` on, which must fit: for a
  // second writer filling a part of the block that append() does not reach
  // (it changes nothing but those samples).
  IoStatus write_at(std::size_t at, const AudioFrameView& f) const {
    const std::size_t unit = row_unit();
    std::uint8_t* dst[kMaxRows];
    std::vector<std::uint8_t*> many;
    std::uint8_t** rows_at = rows() <= kMaxRows ? dst : (many.resize(rows()), many.data());
    for (std::size_t r = 0; r < rows(); ++r) rows_at[r] = block_.data.get() + (r * capacity_ + at) * unit;
    if (auto s = convert_samples_into(f, block_.format.sample_format, rows_at); !s)
      return io_format_failure("sample conversion failed");
    return {};
  }

  std::size_t frames() const { return block_.frames; }
  std::size_t capacity() const { return capacity_; }
  // What write_at() put after the appended frames now counts as appended.
  void extend_to(std::size_t frames) { block_.frames = std::max(block_.frames, std::min(frames, capacity_)); }
  // Whether frames [at, at + n) of `other` hold the same bytes as ours.
  bool same_samples(std::size_t at, const BlockBuilder& other, std::size_t other_at, std::size_t n) const {
    const std::size_t unit = row_unit();
    for (std::size_t r = 0; r < rows(); ++r)
      if (std::memcmp(block_.data.get() + (r * capacity_ + at) * unit,
                      other.block_.data.get() + (r * other.capacity_ + other_at) * unit, n * unit) != 0)
        return false;
    return true;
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

// ---- Split reads. A whole-file read of a long Ogg Opus file decodes its
// second half on a thread of its own, with a reader of its own, while the
// calling thread decodes the first: libopus decodes one stream on one core
// only. The second half starts decoding kSplitLead frames early, as a seek
// does, and is taken only when its last kSplitCheck frames before the middle
// equal the first half's bit for bit: its decoder has then reached the same
// state, so the samples are those of a decode from the start. Otherwise
// (and when it fails, or the file is longer than its header said) the first
// half's reader decodes on from the middle.

constexpr std::uint64_t kSplitMinFrames = 20 * 48000;  // shorter reads gain too little for a thread
constexpr std::uint64_t kSplitLead = 48000;            // one second, beside the seek's own pre-roll
constexpr std::uint64_t kSplitCheck = 12000;           // its last quarter of a second

// Whether a read of `input` may be split: a regular file (a pipe or device
// cannot be read twice), whole, converted only, long enough, with a core
// to spare.
bool splittable(const AudioInput& input, AudioFileFormat format, const ReadRequest& request,
                std::optional<std::uint64_t> expected_frames) {
  if (format != AudioFileFormat::OpusOgg || !input.is_path() || request.start != 0 || request.frames ||
      request.mix_to_mono || request.resample_to || !expected_frames || *expected_frames < kSplitMinFrames ||
      *expected_frames > std::uint64_t{1} << 32)
    return false;
  if (std::thread::hardware_concurrency() < 2) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(input.name(), ec);
}

// The second half of a split read: decodes [mid - kSplitLead, end) with its
// own reader, puts frames [mid - kSplitCheck, mid) into `check` and the
// rest straight into the shared block from `mid` on. Complete when it
// reached the end of the stream within the block.
struct SecondHalf {
  const BlockBuilder& block;
  std::size_t mid;
  AudioFormat format;  // of the first half's frames: any other ends this half
  BlockBuilder check;
  std::atomic<bool> stop{false};
  std::size_t written = 0;  // frames put into the block from `mid` on
  bool complete = false;

  void run(const AudioInput& input, AudioFileFormat file_format) {
    try {
      complete = decode(input, file_format);
    } catch (...) {  // out of memory: the first half reads on instead
      complete = false;
    }
  }

 private:
  bool decode(const AudioInput& input, AudioFileFormat file_format) {
    auto reader = AudioFileReader::open(input, file_format, ReadRequest{}.chunk_samples,
                                        [this] { return stop.load(std::memory_order_relaxed); });
    if (!reader) return false;
    reader->prefer_native_samples();
    const std::uint64_t from = mid - kSplitLead;
    auto at = reader->seek(from);
    if (!at || *at != from) return false;
    std::uint64_t pos = from;
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return false;
      auto next = reader->next_frame();
      if (!next) return false;
      if (!*next) return true;
      AudioFrame& f = **next;
      if (f.format() != format) return false;
      const std::uint64_t n = f.nb_samples();
      const std::uint64_t end = pos + n;
      if (end > mid - kSplitCheck && pos < mid) {  // the part to compare
        const std::uint64_t lo = std::max(pos, mid - kSplitCheck);
        const std::uint64_t hi = std::min(end, std::uint64_t{mid});
        AudioFrame part = f.clone();
        part.keep_samples(static_cast<std::size_t>(lo - pos), static_cast<std::size_t>(hi - lo));
        if (!check.append(part)) return false;
      }
      if (end > mid) {  // the part to keep
        const std::uint64_t lo = std::max(pos, std::uint64_t{mid});
        if (end > block.capacity()) return false;  // longer than the header said
        if (lo > pos) f.keep_samples(static_cast<std::size_t>(lo - pos), static_cast<std::size_t>(end - lo));
        if (!block.write_at(static_cast<std::size_t>(lo), f)) return false;
        written = static_cast<std::size_t>(end - mid);
      }
      pos = end;
    }
  }
};

IoResult<PcmBlock> empty_block(std::optional<AudioFormat> file_format, const ReadRequest& request) {
  AudioFormat empty = file_format.value_or(AudioFormat{0, request.output, 0, 0});
  empty.sample_format = request.output;
  if (request.mix_to_mono && empty.channels > 1) empty.channels = 1;
  if (request.resample_to) empty.sample_rate = *request.resample_to;
  PcmBlock b;
  b.format = empty;
  return b;
}

// The whole file (splittable() said yes) into a block sized for
// `expected` frames.
IoResult<PcmBlock> read_split(AudioFileReader& reader, const AudioInput& input, AudioFileFormat file_format,
                              const ReadRequest& request, std::uint64_t expected, const InterruptCheck& interrupted) {
  auto first = reader.next_frame();
  if (!first) return std::unexpected(first.error());
  if (!*first) return empty_block(std::nullopt, request);
  const AudioFormat format = (*first)->format();
  BlockBuilder block(with_sample_format(format, request.output), static_cast<std::size_t>(expected));
  const auto mid = static_cast<std::size_t>(expected / 2);
  SecondHalf half{block, mid, format, BlockBuilder(with_sample_format(format, request.output), kSplitCheck)};
  auto done = std::async(std::launch::async, [&] { half.run(input, file_format); });
  // The second half writes into the block until it has stopped: it is
  // stopped and waited for before the block is finished or freed, on every
  // way out (an exception too).
  struct Join {
    SecondHalf& half;
    std::future<void>& done;
    void operator()() {
      half.stop = true;
      if (done.valid()) done.get();
    }
    ~Join() { (*this)(); }
  } join{half, done};

  std::optional<AudioFrame> next = std::move(*first);
  std::optional<AudioFrame> rest;  // of the frame that crosses the middle
  while (block.frames() < mid) {
    if (!next) {
      auto r = reader.next_frame();
      if (!r) return std::unexpected(r.error());
      if (!*r) {  // shorter than the header said
        join();
        return std::move(block).finish();
      }
      next = std::move(*r);
    }
    AudioFrame f = std::move(*std::exchange(next, std::nullopt));
    const std::size_t n = f.nb_samples();
    if (block.frames() + n > mid) {
      const std::size_t keep = mid - block.frames();
      rest = f.clone();
      rest->keep_samples(keep, n - keep);
      f.keep_samples(0, keep);
    }
    if (auto s = block.append(f); !s) return std::unexpected(s.error());
  }
  // The second half is at most a little behind: wait, answering interrupts.
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    if (interrupted && interrupted()) return std::unexpected(naming(AudioIOError::from_errno(EINTR), input.name()));
  join();
  if (half.complete && half.check.frames() == kSplitCheck &&
      block.same_samples(mid - kSplitCheck, half.check, 0, kSplitCheck)) {
    block.extend_to(mid + half.written);
    return std::move(block).finish();
  }
  // Decode on from the middle; what the second half wrote is overwritten.
  if (rest) {
    if (auto s = block.append(*rest); !s) return std::unexpected(s.error());
  }
  for (;;) {
    auto r = reader.next_frame();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::move(block).finish();
    if (auto s = block.append(**r); !s) return std::unexpected(s.error());
  }
}

}  // namespace

IoResult<PcmBlock> read_all(const AudioInput& path, AudioFileFormat format, const ReadRequest& request,
                            std::optional<std::uint64_t> expected_frames, InterruptCheck interrupted) {
  auto reader = AudioFileReader::open(path, format, request.chunk_samples, interrupted);
  if (!reader) return std::unexpected(reader.error());
  reader->prefer_native_samples();
  if (!expected_frames) expected_frames = reader->length_hint();
  if (splittable(path, format, request, expected_frames))
    return read_split(*reader, path, format, request, *expected_frames, interrupted);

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

  if (!block) return empty_block(out_format, request);  // nothing kept: in the format the file would give
  return std::move(*block).finish();
}

}  // namespace kestrune
