// A writer that fans every frame out to several writers at once and returns
// when all of them have finished it.
//
// Each bound writer gets one worker thread for the writer's whole life (it is
// started at the first call that needs it), so a call costs a wake-up per
// writer and one for the caller, not a thread start per writer. Writers are touched only by their
// own worker while they are bound; the frame is shared read-only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/io/io.hpp"

namespace kestrune {

class ParallelAudioWriter final : public AudioWriter {
 public:
  // The list may be empty; its order decides which error is reported.
  explicit ParallelAudioWriter(std::vector<BoxedAudioWriter> writers = {});
  ~ParallelAudioWriter() override;
  ParallelAudioWriter(ParallelAudioWriter&&) noexcept;
  ParallelAudioWriter& operator=(ParallelAudioWriter&&) noexcept;

  // Appends a target writer.
  void push(BoxedAudioWriter writer);
  // The number of bound writers.
  std::size_t len() const { return workers_.size(); }

  // Both operations go to every writer concurrently and wait for all of
  // them. Every writer receives the call even when another one fails; the
  // error returned is the first in list order. A writer whose call ends
  // abnormally (an exception escapes it) is removed for good and reported as
  // Format "ParallelAudioWriter worker panicked" unless an earlier writer
  // already failed. A worker thread that cannot be started is an Io error,
  // returned before any writer is called. Zero writers: success.
  IoStatus write_frame(const AudioFrameView& frame) override;
  // Forwarded to every writer each time it is called.
  IoStatus finalize() override;

 private:
  struct Batch;
  class Worker;

  // frame == nullptr means finalize.
  IoStatus fan_out(const AudioFrameView* frame);

  // Declared first so that it outlives the workers, which signal it.
  std::unique_ptr<Batch> batch_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kestrune
