#include "stream/sink/async_writer_sink.hpp"

#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace kestrune {

namespace {

constexpr const char* kAlreadyFinalized = "async writer sink already finalized";

// The writer's thread: frames until the end of the stream (finalize) or
// the queue closing without one (the writer is dropped unfinished); a
// writer error ends it at once.
IoStatus write_until_the_end(rt::Receiver<std::optional<AudioFrame>>& in, AudioWriter& writer) {
  for (;;) {
    std::optional<std::optional<AudioFrame>> msg = in.recv();
    if (!msg) return {};
    if (!*msg) return writer.finalize();
    if (IoStatus written = writer.write_frame(**msg); !written) return written;
  }
}

}  // namespace

RunnerResult<AsyncWriterSink> AsyncWriterSink::create(BoxedAudioWriter writer, std::size_t queue_capacity,
                                                      const char* not_pcm) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime)
    return std::unexpected(RunnerError::from_codec(
        CodecError::invalid_state("the writer sink must be started inside a runtime")));
  // The thread waits on nothing but this queue, so a push waiting for room
  // may wait until the queue is half empty: one wake-up per half queue.
  auto [tx, rx] = rt::bounded_channel<Message>(queue_capacity == 0 ? 1 : queue_capacity,
                                               rt::SenderWakeup::HalfEmpty);
  auto [job, done] = rt::Runtime::joinable_job([in = std::move(rx), writer = std::move(writer)]() mutable {
    IoStatus r = write_until_the_end(in, *writer);
    in.close();       // a push waiting for room learns at once that nobody takes it
    writer.reset();   // before the handle reports the end: the file is closed by then
    return r;
  });
  std::vector<rt::BlockingJob> jobs;
  jobs.push_back(std::move(job));
  if (auto started = runtime->spawn_blocking_all(std::move(jobs)); !started)
    return std::unexpected(RunnerError::from_codec(
        CodecError{CodecError::Kind::InvalidState, "the writer sink cannot start: " + started.error()}));
  return AsyncWriterSink(std::move(tx), std::move(done), not_pcm);
}

rt::Task<RunnerStatus> AsyncWriterSink::push(NodeBuffer buf) {
  if (finalized_) co_return std::unexpected(RunnerError::from_codec(CodecError::invalid_state(kAlreadyFinalized)));
  if (!buf.is_pcm()) co_return std::unexpected(RunnerError::invalid_data(not_pcm_));
  auto sent = co_await input_.send_async(Message(std::move(buf.pcm())));
  if (sent) co_return RunnerStatus{};
  RunnerStatus ended = co_await outcome();  // the thread ended early: on a writer error
  co_return ended;
}

rt::Task<RunnerStatus> AsyncWriterSink::finalize() {
  if (finalized_) co_return RunnerStatus{};
  finalized_ = true;
  (void)co_await input_.send_async(Message());  // refused only when the thread already ended
  input_.close();
  RunnerStatus result = co_await outcome();
  co_return result;
}

rt::Task<RunnerStatus> AsyncWriterSink::outcome() {
  if (!result_) {
    rt::JoinHandle<IoStatus> done = std::exchange(done_, {});
    rt::JoinResult<IoStatus> joined = co_await done.join();
    if (!joined) {
      result_.emplace(std::unexpected(RunnerError::from_codec(
          CodecError::other("async writer sink join failed: " + joined.error().to_string()))));
    } else if (!*joined) {
      result_.emplace(std::unexpected(RunnerError::from_io(std::move(joined->error()))));
    } else {
      result_.emplace();
    }
  }
  co_return *result_;
}

}  // namespace kestrune
