/*
 * Implements the send, receive and process-into flow shared by the copy processors. Each input
 * passes check_accepting (not flushed, no output waiting), then admit locks or compares the format
 * and checks the planes. An owned frame's planes are processed whole; a borrowed frame is copied
 * into new planes a piece at a time, and process_pieces runs on each piece while it is still in
 * cache. Either way the result is queued as the one output frame. process_into admits the same way
 * but writes through process_copies into caller memory. sources_ and pieces_ are scratch per-plane
 * spans reused across frames.
 */
#include "codec/processor/pcm_copy_processor.hpp"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>

#include "base/plane_buffer.hpp"

namespace kestrune {

namespace {
// Target bytes for one piece, summed over all planes.
constexpr std::size_t kPieceBytes = 16384;
}  // namespace

CodecStatus check_planes(const AudioFrameView& frame, const AudioFormat& format) {
  const std::size_t count = format.plane_count();
  if (frame.plane_count() != count)
    return std::unexpected(CodecError::invalid_data("unexpected plane_count for input AudioFormat"));
  // All planes of a format share one size, so a single expected size serves for each.
  const std::size_t want = format.plane_bytes(frame.nb_samples());
  for (std::size_t i = 0; i < count; ++i) {
    auto plane = frame.plane(i);
    if (!plane) return std::unexpected(CodecError::invalid_data("missing plane in AudioFrameView"));
    if (plane->size() != want) return std::unexpected(CodecError::invalid_data("unexpected plane byte size"));
  }
  return {};
}

template <class Piece>
CodecStatus PcmCopyProcessor::for_each_piece(const AudioFrameView& frame, Piece piece_at) {
  // About half a level-1 cache over all planes, in whole sample frames.
  const AudioFormat& format = *input_format_;
  const std::size_t planes = frame.plane_count();
  const std::size_t unit = format.plane_bytes(1);
  // Example: with a unit of 4 bytes and 2 planes, 16384/(4*2)=2048 sample frames, so each piece is
  // 8192 bytes per plane. The max with 1 keeps at least one sample when a unit is larger than the
  // budget.
  const std::size_t piece = std::max<std::size_t>(1, kPieceBytes / (unit * planes)) * unit;
  const std::size_t size = format.plane_bytes(frame.nb_samples());
  sources_.resize(planes);
  pieces_.resize(planes);
  for (std::size_t at = 0; at < size; at += piece) {
    // Only the last piece can be shorter than `piece`.
    const std::size_t len = std::min(piece, size - at);
    // plane(i) is not checked here because check_planes in admit has already confirmed each plane
    // exists and has this size.
    for (std::size_t i = 0; i < planes; ++i) sources_[i] = frame.plane(i)->subspan(at, len);
    if (auto ok = piece_at(at, len); !ok) return ok;
  }
  return {};
}

CodecResult<std::vector<Bytes>> PcmCopyProcessor::copy_and_process(const AudioFrameView& frame) {
  std::vector<Bytes> planes;
  planes.reserve(frame.plane_count());
  for (std::size_t i = 0; i < frame.plane_count(); ++i) planes.push_back(plane_with_capacity(frame.plane(i)->size()));
  auto ok = for_each_piece(frame, [&](std::size_t at, std::size_t len) {
    for (std::size_t i = 0; i < planes.size(); ++i) {
      planes[i].insert(planes[i].end(), sources_[i].begin(), sources_[i].end());  // no zero fill first
      // The span is taken after the append, so it covers the bytes just written at [at, at+len)
      // even if the vector reallocated.
      pieces_[i] = std::span<std::uint8_t>(planes[i]).subspan(at, len);
    }
    return process_pieces(pieces_, *input_format_);
  });
  // On failure the partly filled planes are dropped and nothing is queued.
  if (!ok) return std::unexpected(ok.error());
  return planes;
}

CodecStatus PcmCopyProcessor::process_copies(std::span<const ByteSpan> src,
                                             std::span<const std::span<std::uint8_t>> dst, const AudioFormat& format) {
  for (std::size_t i = 0; i < src.size(); ++i) std::memcpy(dst[i].data(), src[i].data(), src[i].size());
  return process_pieces(dst, format);
}

CodecStatus PcmCopyProcessor::send_frame(const AudioFrameView* frame) { return accept(frame, nullptr); }

// The owned frame serves both as the view to check and as the owner whose planes are taken.
CodecStatus PcmCopyProcessor::send_owned_frame(AudioFrame frame) { return accept(&frame, &frame); }

CodecStatus PcmCopyProcessor::check_accepting() const {
  // Checked first, so after a flush the refusal is InvalidState even if an output still waits.
  if (out_queue_.flushed()) return std::unexpected(CodecError::invalid_state("already flushed"));
  // One input gives one output, so a waiting output blocks the next frame until receive_frame
  // takes it.
  if (!out_queue_.empty()) return std::unexpected(CodecError::again());
  return {};
}

CodecStatus PcmCopyProcessor::admit(const AudioFrameView& frame) {
  const AudioFormat got = frame.format();
  if (input_format_) {
    if (got != *input_format_) {
      report_input_format_mismatch(component(), *input_format_, got);
      return std::unexpected(
          CodecError{CodecError::Kind::InvalidData, std::string(component()) + " input AudioFormat mismatch"});
    }
  } else {
    // The format is locked only after prepare_format succeeds, so a refused first frame leaves the
    // next one free to lock a format.
    if (auto ok = prepare_format(got); !ok) return ok;
    input_format_ = got;
  }
  // The format is already locked at this point, so it stays locked even if this frame's planes or
  // check_ready refuse it.
  if (auto ok = check_planes(frame, *input_format_); !ok) return ok;
  return check_ready(*input_format_);
}

CodecStatus PcmCopyProcessor::accept(const AudioFrameView* frame, AudioFrame* owned) {
  if (auto ok = check_accepting(); !ok) return ok;
  if (!frame) {
    out_queue_.mark_flushed();
    return {};
  }
  const std::size_t n = frame->nb_samples();
  // Empty frames queue nothing and lock no format.
  if (n == 0) return {};
  if (auto ok = admit(*frame); !ok) return ok;

  // Time base and pts are read first because an owned frame is the same object whose planes are
  // moved out below.
  const TimeBase tb = frame->time_base();
  const std::optional<std::int64_t> pts = frame->pts();
  CodecResult<std::vector<Bytes>> planes;
  if (owned) {
    planes = std::move(owned->planes());
    // Each piece is a whole plane, so process_pieces runs once for the entire frame.
    pieces_.assign(planes->begin(), planes->end());
    if (auto ok = process_pieces(pieces_, *input_format_); !ok) return ok;
  } else {
    planes = copy_and_process(*frame);
    if (!planes) return std::unexpected(planes.error());
  }
  // The output keeps the input's format, sample count, pts and time base.
  auto out = AudioFrame::from_planes(*input_format_, n, tb.num, tb.den, pts, std::move(*planes));
  if (!out) return std::unexpected(CodecError::invalid_data("failed to build AudioFrame from planes"));
  out_queue_.push(std::move(*out));
  return {};
}

CodecStatus PcmCopyProcessor::process_into(const AudioFrameView& frame, std::span<const std::span<std::uint8_t>> out) {
  if (auto ok = check_accepting(); !ok) return ok;
  if (frame.nb_samples() == 0) return {};
  // The output spans are checked before admit, so a mismatched destination neither locks the
  // format nor reaches process_copies. A missing input plane passes this loop and is refused by
  // check_planes.
  if (out.size() != frame.plane_count())
    return std::unexpected(CodecError::invalid_data("output plane count does not match the frame's"));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (auto plane = frame.plane(i); plane && plane->size() != out[i].size())
      return std::unexpected(CodecError::invalid_data("output plane size does not match the frame's"));
  if (auto ok = admit(frame); !ok) return ok;
  // Nothing is queued; the results exist only in `out`.
  return for_each_piece(frame, [&](std::size_t at, std::size_t len) {
    for (std::size_t i = 0; i < out.size(); ++i) pieces_[i] = out[i].subspan(at, len);
    return process_copies(sources_, pieces_, *input_format_);
  });
}

CodecResult<AudioFrame> PcmCopyProcessor::receive_frame() {
  return out_queue_.pop();
}

CodecStatus PcmCopyProcessor::reset() {
  out_queue_.reset();
  // A format given at construction survives resets; on_reset learns whether the format was
  // forgotten.
  if (!fixed_format_) input_format_.reset();
  on_reset(!fixed_format_);
  return {};
}

}  // namespace kestrune
