#include "codec/processor/pcm_copy_processor.hpp"

#include <cstdio>
#include <string>

namespace kestrune {

CodecStatus check_planes(const AudioFrameView& frame, const AudioFormat& format) {
  const std::size_t count = format.plane_count();
  if (frame.plane_count() != count)
    return std::unexpected(CodecError::invalid_data("unexpected plane_count for input AudioFormat"));
  const std::size_t want = format.plane_bytes(frame.nb_samples());
  for (std::size_t i = 0; i < count; ++i) {
    auto plane = frame.plane(i);
    if (!plane) return std::unexpected(CodecError::invalid_data("missing plane in AudioFrameView"));
    if (plane->size() != want) return std::unexpected(CodecError::invalid_data("unexpected plane byte size"));
  }
  return {};
}

CodecResult<std::vector<Bytes>> copy_checked_planes(const AudioFrameView& frame, const AudioFormat& format) {
  if (auto ok = check_planes(frame, format); !ok) return std::unexpected(ok.error());
  std::vector<Bytes> planes;
  planes.reserve(frame.plane_count());
  for (std::size_t i = 0; i < frame.plane_count(); ++i) {
    auto plane = frame.plane(i);
    planes.emplace_back(plane->begin(), plane->end());
  }
  return planes;
}

CodecStatus PcmCopyProcessor::send_frame(const AudioFrameView* frame) { return accept(frame, nullptr); }

CodecStatus PcmCopyProcessor::send_owned_frame(AudioFrame frame) { return accept(&frame, &frame); }

CodecStatus PcmCopyProcessor::accept(const AudioFrameView* frame, AudioFrame* owned) {
  if (out_queue_.flushed()) return std::unexpected(CodecError::invalid_state("already flushed"));
  if (!out_queue_.empty()) return std::unexpected(CodecError::again());
  if (!frame) {
    out_queue_.mark_flushed();
    return {};
  }
  const std::size_t n = frame->nb_samples();
  if (n == 0) return {};

  const AudioFormat got = frame->format();
  if (input_format_) {
    if (got != *input_format_) {
      report_input_format_mismatch(component(), *input_format_, got);
      return std::unexpected(
          CodecError{CodecError::Kind::InvalidData, std::string(component()) + " input AudioFormat mismatch"});
    }
  } else {
    if (auto ok = prepare_format(got); !ok) return ok;
    input_format_ = got;
  }

  const TimeBase tb = frame->time_base();
  const std::optional<std::int64_t> pts = frame->pts();
  CodecResult<std::vector<Bytes>> planes;
  if (owned) {
    if (auto ok = check_planes(*owned, *input_format_); !ok) return ok;
    planes = std::move(owned->planes());
  } else {
    planes = copy_checked_planes(*frame, *input_format_);
    if (!planes) return std::unexpected(planes.error());
  }
  if (auto ok = process(*planes, *input_format_, n); !ok) return ok;
  auto out = AudioFrame::from_planes(*input_format_, n, tb.num, tb.den, pts, std::move(*planes));
  if (!out) return std::unexpected(CodecError::invalid_data("failed to build AudioFrame from planes"));
  out_queue_.push(std::move(*out));
  return {};
}

CodecResult<AudioFrame> PcmCopyProcessor::receive_frame() {
  return out_queue_.pop();
}

CodecStatus PcmCopyProcessor::reset() {
  out_queue_.reset();
  if (!fixed_format_) input_format_.reset();
  on_reset(!fixed_format_);
  return {};
}

}  // namespace kestrune
