// A writer as a sink of its own: the buffers go through a bounded queue to
// one blocking-pool thread of the current runtime that writes them, so the
// writer's encoding overlaps whatever feeds the sink, and no buffer leaves
// native code on its way.
//
//   push --queue--> [writer thread] --> writer.write_frame / finalize
//
// - `push` waits for room in the queue (suspending its task), so a slow
//   writer holds back the sink's feeder.
// - A buffer that is not PCM is refused at `push` (InvalidData with the
//   text given at creation), and so is a `push` after `finalize`.
// - A writer failure ends the thread at once: the next `push`, or
//   `finalize`, reports the writer's own error as `Io` (its kind and the
//   file it names kept).
// - `finalize` sends the end of the stream and waits for the thread, which
//   finalizes the writer.
// - Dropping the sink without `finalize` drops the writer unfinished (an
//   atomic file output is then discarded, as a writer dropped by its caller
//   would be). The owner must drop the sink before it destroys the runtime.
#pragma once

#include <cstddef>
#include <optional>

#include "base/runner_error.hpp"
#include "io/io.hpp"
#include "pipeline/node/node_interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "stream/sink/audio_sink.hpp"

namespace kestrune {

class AsyncWriterSink final : public AsyncAudioSink<NodeBuffer> {
 public:
  // Starts the writer's thread on the current runtime's blocking pool (call
  // it inside a runtime). A queue capacity of 0 behaves like 1. `not_pcm`
  // is the (static) text that refuses a packet buffer.
  static RunnerResult<AsyncWriterSink> create(BoxedAudioWriter writer, std::size_t queue_capacity,
                                              const char* not_pcm);

  AsyncWriterSink(AsyncWriterSink&&) noexcept = default;
  AsyncWriterSink& operator=(AsyncWriterSink&&) noexcept = default;

  const char* name() const override { return "async-writer-sink"; }
  // The returned tasks use this sink: keep it alive until they complete.
  rt::Task<RunnerStatus> push(NodeBuffer buf) override;
  // Once; later calls are Ok at once.
  rt::Task<RunnerStatus> finalize() override;

 private:
  // What reaches the writer's thread: a frame, or the end of the stream.
  using Message = std::optional<AudioFrame>;

  AsyncWriterSink(rt::Sender<Message> input, rt::JoinHandle<IoStatus> done, const char* not_pcm)
      : input_(std::move(input)), done_(std::move(done)), not_pcm_(not_pcm) {}

  // What the writer's thread ended with, waited for once and kept.
  rt::Task<RunnerStatus> outcome();

  rt::Sender<Message> input_;
  rt::JoinHandle<IoStatus> done_;
  std::optional<RunnerStatus> result_;
  const char* not_pcm_;
  bool finalized_ = false;
};

}  // namespace kestrune
