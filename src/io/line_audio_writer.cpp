#include "io/line_audio_writer.hpp"

#include <string>
#include <utility>

namespace kestrune {

LineAudioWriter::LineAudioWriter(BoxedAudioWriter writer, std::vector<BoxedProcessor> processors)
    : processors_(std::move(processors)), writer_(std::move(writer)) {}

void LineAudioWriter::push_processor(BoxedProcessor processor) {
  if (finalized_) return;  // the chain is closed; the processor is dropped
  processors_.push_back(std::move(processor));
}

IoStatus LineAudioWriter::write_frame(const AudioFrameView& frame) {
  if (finalized_) return std::unexpected(AudioIOError::format("LineAudioWriter already finalized"));
  if (processors_.empty()) return writer_->write_frame(frame);
  return send_and_drain(0, &frame);
}

IoStatus LineAudioWriter::finalize() {
  if (finalized_) return {};
  finalized_ = true;
  // The final writer is completed whatever the chain did: frames that
  // already reached it must stay readable. A chain error comes first.
  IoStatus chain = processors_.empty() ? IoStatus{} : send_and_drain(0, nullptr);
  IoStatus done = writer_->finalize();
  if (!chain) return chain;
  return done;
}

IoStatus LineAudioWriter::send_and_drain(std::size_t i, const AudioFrameView* frame) {
  AudioProcessor& stage = *processors_[i];
  for (;;) {
    CodecStatus sent = stage.send_frame(frame);
    std::size_t delivered = 0;
    if (sent) return drain_outputs(i, delivered);
    if (!sent.error().is_again()) return std::unexpected(AudioIOError::from_codec(std::move(sent.error())));
    if (auto drained = drain_outputs(i, delivered); !drained) return drained;
    // A stage that refuses input but has nothing to drain would refuse it
    // forever: report it instead of spinning.
    if (delivered == 0)
      return std::unexpected(AudioIOError::from_codec(CodecError{
          CodecError::Kind::InvalidState, std::string(stage.name()) + " refused input with no output to drain"}));
  }
}

IoStatus LineAudioWriter::drain_outputs(std::size_t i, std::size_t& delivered) {
  const bool last = i + 1 == processors_.size();
  for (;;) {
    CodecResult<AudioFrame> out = processors_[i]->receive_frame();
    if (!out) {
      if (out.error().is_again()) return {};
      if (out.error().is_eof()) return last ? IoStatus{} : send_and_drain(i + 1, nullptr);
      return std::unexpected(AudioIOError::from_codec(std::move(out.error())));
    }
    ++delivered;
    IoStatus passed = last ? writer_->write_frame(*out) : send_and_drain(i + 1, &*out);
    if (!passed) return passed;
  }
}

}  // namespace kestrune
