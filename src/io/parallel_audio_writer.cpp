#include "io/parallel_audio_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/fan_out.hpp"

namespace kestrune {

namespace {

// Frames are often only tens of microseconds of work per writer, less than
// it takes to wake a sleeping thread on a virtual machine. Each side of the
// hand-off therefore looks for the next step for a short while, yielding its
// core to threads that still have work, before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(1000);

template <class Ready>
bool spin_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  do {
    if (ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

}  // namespace

// Counts the workers still busy with the current call: the caller sleeps
// once per call, woken by the last worker to finish.
struct ParallelAudioWriter::Batch {
  std::atomic<std::uint32_t> pending{0};
  std::mutex mutex;
  std::condition_variable done;

  void finish_one() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Passing through the mutex orders this wake-up after a waiter's check
    // of `pending`, so it cannot be lost.
    { std::lock_guard lock(mutex); }
    done.notify_all();
  }
  bool all_done() const { return pending.load(std::memory_order_acquire) == 0; }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    if (spin_until([this] { return all_done(); })) return true;
    std::unique_lock lock(mutex);
    return done.wait_until(lock, deadline, [this] { return all_done(); });
  }
  void wait_all() {
    if (spin_until([this] { return all_done(); })) return;
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return all_done(); });
  }
};

// One bound writer and the thread that runs its calls. The caller fills in
// the job, then publishes it by bumping `posted_`; the worker reads it,
// runs it, stores the outcome and counts itself off the batch. The release
// and acquire pairs on `posted_` and on the batch counter order every other
// field, so only one side touches the writer, the job or the outcome at a
// time.
class ParallelAudioWriter::Worker {
 public:
  struct Outcome {
    IoStatus result;
    bool panicked = false;
  };

  explicit Worker(BoxedAudioWriter writer) : writer_(std::move(writer)) {}

  // Only called between calls (the writer's own call has finished).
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

  // frame == nullptr: finalize. The frame must stay alive until the batch
  // is done.
  void post(const AudioFrameView* frame, Batch* batch) { publish(frame ? Job::Write : Job::Finalize, frame, batch); }

  // Valid once the batch of the last post is done.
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
      if (!spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; }))
        posted_.wait(seen, std::memory_order_acquire);
      seen = posted_.load(std::memory_order_acquire);
      const Job job = job_;
      if (job == Job::Stop) return;
      Batch* batch = batch_;

      Outcome out;
      try {
        out.result = job == Job::Write ? writer_->write_frame(*frame_) : writer_->finalize();
      } catch (...) {
        // The writer is in an unknown state: it is never called again.
        out.panicked = true;
      }
      const bool stop = out.panicked;
      outcome_ = std::move(out);
      batch->finish_one();  // from here on the caller owns the fields again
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

// Everything behind one heap address, so that moving the writer never moves
// what the workers point at.
struct ParallelAudioWriter::State {
  Batch batch;  // declared first: the workers signal it until they are joined
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t posted = 0;              // workers[0, posted) run the call in progress
  std::optional<AudioFrame> held;      // the frame of a begun write, owned until collected
  std::optional<AudioIOError> uncollected;  // error of a call whose result nobody took
  bool in_progress = false;

  ~State() {
    if (in_progress) batch.wait_all();
  }
};

ParallelAudioWriter::ParallelAudioWriter(std::vector<BoxedAudioWriter> writers) : state_(std::make_unique<State>()) {
  state_->workers.reserve(writers.size());
  for (auto& w : writers) push(std::move(w));
}

ParallelAudioWriter::~ParallelAudioWriter() = default;
ParallelAudioWriter::ParallelAudioWriter(ParallelAudioWriter&&) noexcept = default;
ParallelAudioWriter& ParallelAudioWriter::operator=(ParallelAudioWriter&&) noexcept = default;

void ParallelAudioWriter::push(BoxedAudioWriter writer) {
  if (!state_) state_ = std::make_unique<State>();
  state_->workers.push_back(std::make_unique<Worker>(std::move(writer)));
}

std::size_t ParallelAudioWriter::len() const { return state_ ? state_->workers.size() : 0; }

bool ParallelAudioWriter::in_progress() const { return state_ && state_->in_progress; }

IoStatus ParallelAudioWriter::write_frame(const AudioFrameView& frame) {
  if (auto begun = begin(&frame); !begun) return begun;
  return finish();
}

IoStatus ParallelAudioWriter::finalize() {
  if (auto begun = begin(nullptr); !begun) return begun;
  return finish();
}

IoStatus ParallelAudioWriter::begin_write_frame(AudioFrame frame) {
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  if (s.in_progress)  // the earlier call still reads the held frame
    if (auto earlier = finish(); !earlier) s.uncollected = std::move(earlier.error());
  s.held.emplace(std::move(frame));
  auto begun = begin(&*s.held);
  if (!s.in_progress) s.held.reset();
  return begun;
}

IoStatus ParallelAudioWriter::begin_finalize() { return begin(nullptr); }

std::optional<IoStatus> ParallelAudioWriter::poll(std::chrono::milliseconds timeout) {
  if (in_progress() && !state_->batch.wait_until(std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  return finish();
}

bool ParallelAudioWriter::wait_idle(std::chrono::milliseconds timeout) {
  return !in_progress() || state_->batch.wait_until(std::chrono::steady_clock::now() + timeout);
}

IoStatus ParallelAudioWriter::begin(const AudioFrameView* frame) {
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  if (s.in_progress)
    if (auto earlier = finish(); !earlier) s.uncollected = std::move(earlier.error());
  if (s.workers.empty()) return {};
  // Every thread first, so that a failure to start one reaches no writer.
  for (auto& w : s.workers)
    if (auto started = w->start(); !started) return started;
  s.posted = s.workers.size();
  s.batch.pending.store(static_cast<std::uint32_t>(s.posted), std::memory_order_relaxed);
  s.in_progress = true;
  for (auto& w : s.workers) w->post(frame, &s.batch);
  return {};
}

IoStatus ParallelAudioWriter::finish() {
  if (!state_) return {};
  State& s = *state_;
  FanOutResult<AudioIOError> result;
  if (s.in_progress) {
    s.batch.wait_all();
    s.in_progress = false;
    s.held.reset();
    // Results in list order; writers pushed during the call were not part
    // of it and simply stay.
    std::vector<std::unique_ptr<Worker>> kept;
    kept.reserve(s.workers.size());
    for (std::size_t i = 0; i < s.workers.size(); ++i) {
      auto& w = s.workers[i];
      if (i < s.posted) {
        Worker::Outcome out = w->take_outcome();
        if (out.panicked) {
          result.add_lost([] { return AudioIOError::format("ParallelAudioWriter worker panicked"); });
          continue;  // dropped below: joins its ended thread and releases the writer
        }
        result.add(std::move(out.result));
      }
      kept.push_back(std::move(w));
    }
    s.workers = std::move(kept);
  }
  if (s.uncollected) {
    AudioIOError earlier = std::move(*s.uncollected);
    s.uncollected.reset();
    return std::unexpected(std::move(earlier));
  }
  return std::move(result).take();
}

}  // namespace kestrune
