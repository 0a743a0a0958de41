#include "common/io/boundwriter/parallel_audio_writer.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

// One bound writer and the thread that runs its calls. The caller hands a
// job over under the mutex and waits for the outcome; in between only the
// worker thread touches the writer.
class ParallelAudioWriter::Worker {
 public:
  struct Outcome {
    IoStatus result;
    bool panicked = false;
  };

  explicit Worker(BoxedAudioWriter writer) : writer_(std::move(writer)) {}

  ~Worker() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        job_ = Job::Stop;
      }
      job_ready_.notify_one();
      thread_.join();
    }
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

  // frame == nullptr: finalize. The frame must outlive wait().
  void post(const AudioFrameView* frame) {
    {
      std::lock_guard lock(mutex_);
      frame_ = frame;
      job_ = frame ? Job::Write : Job::Finalize;
    }
    job_ready_.notify_one();
  }

  Outcome wait() {
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [this] { return outcome_.has_value(); });
    Outcome out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

 private:
  enum class Job { None, Write, Finalize, Stop };

  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [this] { return job_ != Job::None; });
      const Job job = job_;
      const AudioFrameView* frame = frame_;
      job_ = Job::None;
      if (job == Job::Stop) return;
      lock.unlock();

      Outcome out;
      try {
        out.result = job == Job::Write ? writer_->write_frame(*frame) : writer_->finalize();
      } catch (...) {
        // The writer is in an unknown state: it is never called again.
        out.panicked = true;
      }

      lock.lock();
      outcome_ = std::move(out);
      const bool stop = outcome_->panicked;
      lock.unlock();
      job_done_.notify_one();
      if (stop) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable job_done_;
  Job job_ = Job::None;
  const AudioFrameView* frame_ = nullptr;
  std::optional<Outcome> outcome_;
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
  // Every thread first, so that a failure to start one reaches no writer.
  for (auto& w : workers_)
    if (auto started = w->start(); !started) return started;
  for (auto& w : workers_) w->post(frame);

  IoStatus result;
  std::vector<std::unique_ptr<Worker>> kept;
  kept.reserve(workers_.size());
  for (auto& w : workers_) {
    Worker::Outcome out = w->wait();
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
