// A writer that fans every frame out to several writers at once and returns
// when all of them have finished it.
//
// Each bound writer gets one worker thread for the writer's whole life (it is
// started at the first call that needs it), so a call costs a wake-up per
// writer and one for the caller, not a thread start per writer. Writers are
// touched only by their own worker while they are bound; the frame is shared
// read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "io/io.hpp"

namespace kestrune {

class ParallelAudioWriter final : public AudioWriter {
 public:
  // The list may be empty; its order decides which error is reported.
  explicit ParallelAudioWriter(std::vector<BoxedAudioWriter> writers = {});
  // Waits for a call still in progress, then stops the workers and drops
  // the writers (unfinalized writers are not completed).
  ~ParallelAudioWriter() override;
  ParallelAudioWriter(ParallelAudioWriter&&) noexcept;
  ParallelAudioWriter& operator=(ParallelAudioWriter&&) noexcept;

  // Appends a target writer (non-null).
  void push(BoxedAudioWriter writer);
  // The number of bound writers.
  std::size_t len() const;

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

  // The same two calls in two steps, for callers that wait in slices (to
  // stay responsive while the writers work): begin_* starts the call on
  // every writer and returns at once, poll collects it.
  //
  // A call begun while an earlier one is still in progress first waits for
  // the earlier one; an error of the earlier call that nobody collected is
  // then reported by the later call instead of its own, so no error and no
  // frame is lost. begin_* itself fails only when a worker cannot start, and
  // then nothing was begun.
  IoStatus begin_write_frame(AudioFrame frame);
  IoStatus begin_finalize();
  // Waits up to `timeout` for the call in progress: nullopt while a writer
  // is still busy, else the call's result (success when nothing was begun).
  std::optional<IoStatus> poll(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the call in progress to end without
  // collecting it (its result stays for poll, or for the next call to
  // report): true once no writer is busy. Lets a caller settle an earlier
  // call in slices before it begins the next one.
  bool wait_idle(std::chrono::milliseconds timeout);
  bool in_progress() const;

 private:
  struct Batch;
  class Worker;
  struct State;

  // frame == nullptr means finalize.
  IoStatus begin(const AudioFrameView* frame);
  // Blocks until the call in progress is done and returns its result.
  IoStatus finish();

  std::unique_ptr<State> state_;
};

}  // namespace kestrune
