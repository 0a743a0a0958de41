// A writer with a chain of processors in front of it: every written frame
// runs through processor 0, its outputs through processor 1, and so on; the
// outputs of the last processor go to the final writer.
#pragma once

#include <cstddef>
#include <vector>

#include "codec/processor/processor_interface.hpp"
#include "io/io.hpp"

namespace kestrune {

class LineAudioWriter final : public AudioWriter {
 public:
  // The chain may be empty; processors[0] sees the written frames first.
  explicit LineAudioWriter(BoxedAudioWriter writer, std::vector<BoxedProcessor> processors = {});

  LineAudioWriter(LineAudioWriter&&) noexcept = default;
  LineAudioWriter& operator=(LineAudioWriter&&) noexcept = default;

  // Appends to the end of the chain; after finalize the processor is dropped.
  void push_processor(BoxedProcessor processor);

  // Format error "LineAudioWriter already finalized" after finalize.
  IoStatus write_frame(const AudioFrameView& frame) override;
  // Flushes the chain stage by stage, then finalizes the final writer. The
  // final writer is finalized even when a processor fails on the way, so
  // everything that already reached it stays readable; the processor's
  // error is returned. Later calls succeed without doing anything.
  IoStatus finalize() override;

  std::size_t processor_count() const { return processors_.size(); }
  bool finalized() const { return finalized_; }

 private:
  // Offers `frame` (nullptr: the flush) to stage i, draining it whenever it
  // refuses input with Again.
  IoStatus send_and_drain(std::size_t i, const AudioFrameView* frame);
  // Carries every ready output of stage i down to the final writer; on Eof
  // the flush moves on to stage i + 1.
  IoStatus drain_outputs(std::size_t i, std::size_t& delivered);

  std::vector<BoxedProcessor> processors_;
  BoxedAudioWriter writer_;
  bool finalized_ = false;
};

}  // namespace kestrune
