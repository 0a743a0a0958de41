#include "common/io/boundwriter/parallel_audio_writer.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

// Counts the workers still busy with the current call: the caller sleeps
// once per call, woken by the last worker to finish.
struct ParallelAudioWriter::Batch {
  std::atomic<std::uint32_t> pending{0};

  void finish_one() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_one();
  }
  void wait_all() {
    for (std::uint32_t left; (left = pending.load(std::memory_order_acquire)) != 0;)
      pending.wait(left, std::memory_order_acquire);
  }
};

// One bound writer and the thread that runs its calls. The caller fills in
// the job, then publishes it by bumping `posted_`; the worker reads it,
// runs it, stores the outcome and counts itself off the batch. The release
// and acquire pairs on those two atomics order every other field, so only
// one side touches the writer, the job or the outcome at a time.
class ParallelAudioWriter::Worker {
 public:
  struct Outcome {
    IoStatus result;
    bool panicked = false;
  };

  explicit Worker(BoxedAudioWriter writer) : writer_(std::move(writer)) {}

  ~Worker() {
    if (!thread_.joinable()) return;
    publish(Job::Stop, nullptr, nullptr);
    thread_.join();
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread unless it runs already.
  IoStatus start() {
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return std::unexpected(
          AudioIOError::io(std::string("cannot start a ParallelAudioWriter worker thread: ") + e.what()));
    }
    return {};
  }

  // frame == nullptr: finalize. The frame and the batch must outlive the
  // batch's wait_all().
  void post(const AudioFrameView* frame, Batch* batch) { publish(frame ? Job::Write : Job::Finalize, frame, batch); }

  // Valid after the batch of the last post was waited for.
  Outcome take_outcome() { return std::move(outcome_); }

 private:
  enum class Job { Write, Finalize, Stop };

  void publish(Job job, const AudioFrameView* frame, Batch* batch) {
    job_ = job;
    frame_ = frame;
    batch_ = batch;
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
  }

  void run() {
    for (std::uint32_t seen = 0;;) {
      posted_.wait(seen, std::memory_order_acquire);
      seen = posted_.load(std::memory_order_acquire);
      if (job_ == Job::Stop) return;

      Outcome out;
      try {
        out.result = job_ == Job::Write ? writer_->write_frame(*frame_) : writer_->finalize();
      } catch (...) {
        // The writer is in an unknown state: it is never called again.
        out.panicked = true;
      }
      const bool stop = out.panicked;
      outcome_ = std::move(out);
      batch_->finish_one();  // from here on the caller owns the fields again
      if (stop) return;
    }
  }

  std::atomic<std::uint32_t> posted_{0};
  Job job_ = Job::Stop;
  const AudioFrameView* frame_ = nullptr;
  Batch* batch_ = nullptr;
  Outcome outcome_;
  BoxedAudioWriter writer_;
  std::thread thread_;
};

ParallelAudioWriter::ParallelAudioWriter(std::vector<BoxedAudioWriter> writers) {
  workers_.reserve(writers.size());
  for (auto& w : writers) push(std::move(w));
}

ParallelAudioWriter::~ParallelAudioWriter() = default;
ParallelAudioWriter::ParallelAudioWriter(ParallelAudioWriter&&) noexcept = default;
ParallelAudioWriter& ParallelAudioWriter::operator=(ParallelAudioWriter&&) noexcept = default;

void ParallelAudioWriter::push(BoxedAudioWriter writer) {
  workers_.push_back(std::make_unique<Worker>(std::move(writer)));
}

IoStatus ParallelAudioWriter::write_frame(const AudioFrameView& frame) { return fan_out(&frame); }

IoStatus ParallelAudioWriter::finalize() { return fan_out(nullptr); }

IoStatus ParallelAudioWriter::fan_out(const AudioFrameView* frame) {
  if (workers_.empty()) return {};
  // Every thread first, so that a failure to start one reaches no writer.
  for (auto& w : workers_)
    if (auto started = w->start(); !started) return started;
  if (!batch_) batch_ = std::make_unique<Batch>();
  batch_->pending.store(static_cast<std::uint32_t>(workers_.size()), std::memory_order_relaxed);
  for (auto& w : workers_) w->post(frame, batch_.get());
  batch_->wait_all();

  IoStatus result;
  std::vector<std::unique_ptr<Worker>> kept;
  kept.reserve(workers_.size());
  for (auto& w : workers_) {
    Worker::Outcome out = w->take_outcome();
    if (out.panicked) {
      if (result) result = std::unexpected(AudioIOError::format("ParallelAudioWriter worker panicked"));
      continue;  // dropped below: joins its ended thread and releases the writer
    }
    if (result && !out.result) result = std::move(out.result);
    kept.push_back(std::move(w));
  }
  workers_ = std::move(kept);
  return result;
}

}  // namespace kestrune
