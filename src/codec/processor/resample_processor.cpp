/*
 * Implements ResampleProcessor. The input format is fixed by create or taken from the first
 * non-empty frame, and then choose_backend tries an FFmpeg resampler and falls back to per-channel
 * linear states. Each frame gets an output pts, is converted by the chosen backend and goes to
 * enqueue, which either queues it or feeds the optional AudioFifo chunker and queues every full
 * chunk. A null frame flushes: the backend's held tail is drained, then flush_chunker drops or
 * zero-pads what remains. reset clears the queue and chunker, then either resets the backends in
 * place (fixed format) or forgets the format and both backends.
 */
#include "codec/processor/resample_processor.hpp"

#include <cstring>

#include "codec/processor/pcm_copy_processor.hpp"
#include "dsp/ffmpeg_backend/ffmpeg_resampler.hpp"

namespace kestrune {

using ffmpeg_backend::FfmpegResampler;

ResampleProcessor::ResampleProcessor(const AudioFormat& out, ResampleQuality quality)
    : out_format_(out), quality_(quality) {}
// The moves and destructor are defined here, where FfmpegResampler is a complete type, because
// destroying a unique_ptr needs the complete type.
ResampleProcessor::ResampleProcessor(ResampleProcessor&&) noexcept = default;
ResampleProcessor& ResampleProcessor::operator=(ResampleProcessor&&) noexcept = default;
ResampleProcessor::~ResampleProcessor() = default;

CodecStatus ResampleProcessor::choose_backend(const AudioFormat& in) {
  // Only one backend is kept alive; use_ffmpeg_ records which one send_frame and flush use.
  if (auto ff = FfmpegResampler::create(in, out_format_, quality_)) {
    ffmpeg_ = std::make_unique<FfmpegResampler>(std::move(*ff));
    linear_.reset();
    use_ffmpeg_ = true;
    return {};
  }
  // FFmpeg's reason is not reported: the linear checks say what this pair
  // would need.
  if (auto ok = validate_linear_formats(in, out_format_); !ok) return ok;
  auto states = make_linear_states(in, out_format_);
  if (!states) return std::unexpected(states.error());
  linear_ = std::move(*states);
  ffmpeg_.reset();
  use_ffmpeg_ = false;
  return {};
}

CodecResult<ResampleProcessor> ResampleProcessor::create(const AudioFormat& in, const AudioFormat& out,
                                                         ResampleQuality quality) {
  // in_format_ and fixed_format_ are set only after a backend is chosen; on failure no processor
  // is returned.
  ResampleProcessor p(out, quality);
  if (auto ok = p.choose_backend(in); !ok) return std::unexpected(ok.error());
  p.in_format_ = in;
  p.fixed_format_ = true;
  return p;
}

ResampleProcessor ResampleProcessor::create_deferred(const AudioFormat& out, ResampleQuality quality) {
  return ResampleProcessor(out, quality);
}

CodecResult<AudioFifo> ResampleProcessor::new_chunker() const {
  // Every chunker holds output-format samples. Replacing it with a fresh one is how this code
  // empties it: on a flush without padding, after popping the tail, and on reset.
  auto fifo = AudioFifo::create(out_format_, 1, static_cast<std::int32_t>(out_format_.sample_rate));
  if (!fifo) return std::unexpected(CodecError::context("AudioFifo init failed: ", fifo.error()));
  return std::move(*fifo);
}

CodecStatus ResampleProcessor::set_output_chunker(std::optional<std::size_t> out_chunk_samples, bool pad_final) {
  if (!out_chunk_samples) {
    out_chunk_samples_.reset();
    chunker_.reset();
    pad_final_ = pad_final;
    return {};
  }
  // Zero, or a failed fifo creation, returns before any member changes, so the previous chunker
  // setting stays. A successful call drops any samples the old chunker held.
  if (*out_chunk_samples == 0) return std::unexpected(CodecError::invalid_data("chunk_samples must be > 0"));
  auto fifo = new_chunker();
  if (!fifo) return std::unexpected(fifo.error());
  out_chunk_samples_ = out_chunk_samples;
  pad_final_ = pad_final;
  chunker_ = std::move(*fifo);
  return {};
}

CodecStatus ResampleProcessor::enqueue(AudioFrame frame) {
  if (!out_chunk_samples_) {
    out_queue_.push(std::move(frame));
    return {};
  }
  if (!chunker_) return std::unexpected(CodecError::invalid_state("output chunker enabled but fifo missing"));
  if (auto r = chunker_->push_frame(frame); !r)
    return std::unexpected(CodecError::context("AudioFifo push failed: ", r.error()));
  // Example: with 1024-sample chunks, a fifo holding 300 that receives 2000 more queues two chunks
  // and keeps 252.
  while (chunker_->available_samples() >= *out_chunk_samples_) {
    auto chunk = chunker_->pop_frame(*out_chunk_samples_);
    if (!chunk) return std::unexpected(CodecError::context("AudioFifo pop failed: ", chunk.error()));
    // A pop that yields no frame ends the loop instead of repeating forever.
    if (!*chunk) break;
    out_queue_.push(std::move(**chunk));
  }
  return {};
}

CodecStatus ResampleProcessor::flush_chunker() {
  if (!out_chunk_samples_ || !chunker_) return {};
  const std::size_t r = chunker_->available_samples();
  if (r == 0) return {};
  // Without padding, a remainder shorter than a chunk is discarded by replacing the fifo.
  if (!pad_final_) {
    auto fresh = new_chunker();
    if (!fresh) return std::unexpected(fresh.error());
    chunker_ = std::move(*fresh);
    return {};
  }
  auto tail = chunker_->pop_frame(r);
  if (!tail || !*tail)
    return std::unexpected(
        CodecError::other("AudioFifo pop tail failed: " + (tail ? std::string("no samples") : tail.error().to_string())));
  // The fifo is replaced before the padded frame is built, so the remainder is gone from it on
  // every later path.
  auto fresh = new_chunker();
  if (!fresh) return std::unexpected(fresh.error());
  chunker_ = std::move(*fresh);

  AudioFrame& part = **tail;
  // The frame is a full chunk long; only the first r samples' bytes are copied. Example: with
  // 1024-sample chunks and r=252, the first plane_bytes(252) bytes of each plane come from the
  // tail.
  auto padded = AudioFrame::new_alloc(out_format_, *out_chunk_samples_);
  if (!padded) return std::unexpected(CodecError::other("failed to alloc padded AudioFrame"));
  // The added samples are zero bytes for every type (value 0 for U8 too).
  const std::size_t bytes = out_format_.plane_bytes(r);
  if (out_format_.is_planar()) {
    // Planar output has one plane per channel; interleaved output has one plane.
    for (std::size_t c = 0; c < out_format_.channels; ++c) {
      auto src = part.plane(c);
      if (!src) return std::unexpected(CodecError::invalid_data("missing partial plane"));
      if (c >= padded->planes().size()) return std::unexpected(CodecError::invalid_data("missing padded plane"));
      std::memcpy(padded->planes()[c].data(), src->data(), bytes);
    }
  } else {
    auto src = part.plane(0);
    if (!src) return std::unexpected(CodecError::invalid_data("missing partial plane 0"));
    if (padded->planes().empty()) return std::unexpected(CodecError::invalid_data("missing padded plane 0"));
    std::memcpy(padded->planes()[0].data(), src->data(), bytes);
  }
  // The padded chunk keeps the tail's pts and time base.
  padded->set_pts(part.pts());
  padded->set_time_base(part.time_base());
  out_queue_.push(std::move(*padded));
  return {};
}

CodecStatus ResampleProcessor::send_frame(const AudioFrameView* frame) {
  // Any send after a flush, another null included, is refused.
  if (out_queue_.flushed()) return std::unexpected(CodecError::invalid_state("already flushed"));
  if (!frame) {
    out_queue_.mark_flushed();
    // A backend exists only once a format was fixed, so a flush before any non-empty frame just
    // flushes the chunker.
    if (use_ffmpeg_ && ffmpeg_) {
      // The context holds its filter's worth of input; take it out so the
      // end of the stream is not lost.
      auto tail = ffmpeg_->drain();
      if (!tail) return std::unexpected(CodecError::context("ffmpeg resample failed: ", tail.error()));
      if (tail->nb_samples() > 0)
        if (auto ok = enqueue(std::move(*tail)); !ok) return ok;
    } else if (!use_ffmpeg_ && linear_) {
      auto tail = linear_flush(*linear_, out_format_);
      if (!tail) return std::unexpected(tail.error());
      if (*tail)
        if (auto ok = enqueue(std::move(**tail)); !ok) return ok;
    }
    // The chunker is flushed after the backend tail is enqueued, so the tail's samples count
    // toward the final chunk.
    return flush_chunker();
  }
  // Empty frames are ignored and do not fix the format.
  if (frame->nb_samples() == 0) return {};

  const AudioFormat got = frame->format();
  if (!in_format_) {
    // in_format_ is set only after a backend is chosen, so a refused first frame lets the next
    // frame try again.
    if (auto ok = choose_backend(got); !ok) return ok;
    in_format_ = got;
  } else if (got != *in_format_) {
    report_input_format_mismatch("ResampleProcessor", *in_format_, got);
    return std::unexpected(CodecError::invalid_data("ResampleProcessor input AudioFormat mismatch"));
  }

  // The output pts comes from the frame's pts and time base and the output sample rate, and is
  // passed to whichever backend is active.
  const auto out_pts = rescale_pts_to_rate(frame->pts(), frame->time_base(), out_format_.sample_rate);
  if (use_ffmpeg_) {
    if (!ffmpeg_) return std::unexpected(CodecError::invalid_state("ffmpeg resampler not initialized"));
    auto out = ffmpeg_->convert(*frame, out_pts);
    if (!out) return std::unexpected(CodecError::context("ffmpeg resample failed: ", out.error()));
    return enqueue(std::move(*out));
  }
  if (!linear_) return std::unexpected(CodecError::invalid_state("linear resampler not initialized"));
  auto out = linear_process(*linear_, *in_format_, out_format_, *frame, out_pts);
  if (!out) return std::unexpected(out.error());
  // The linear backend may return no frame; that is success with nothing queued.
  if (!*out) return {};
  return enqueue(std::move(**out));
}

CodecResult<AudioFrame> ResampleProcessor::receive_frame() {
  return out_queue_.pop();
}

CodecStatus ResampleProcessor::reset() {
  out_queue_.reset();
  // A fresh chunker drops held samples. If it cannot be built, reset returns that error with the
  // queue already cleared.
  if (chunker_) {
    auto fresh = new_chunker();
    if (!fresh) return std::unexpected(fresh.error());
    chunker_ = std::move(*fresh);
  }
  // With a fixed format the backends are kept and only their state is cleared.
  if (fixed_format_) {
    if (linear_) reset_linear_states(*linear_);
    if (ffmpeg_) {
      if (auto r = ffmpeg_->reinit(); !r)
        return std::unexpected(CodecError::context("ffmpeg resample reset failed: ", r.error()));
    }
    return {};
  }
  // A deferred processor drops both backends, so the next stream's first frame chooses again.
  in_format_.reset();
  linear_.reset();
  ffmpeg_.reset();
  use_ffmpeg_ = false;
  return {};
}

}  // namespace kestrune
