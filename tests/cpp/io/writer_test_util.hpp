// A scriptable writer for the composite-writer tests: it records what it
// was given (sample counts, samples, calling threads, finalize calls),
// optionally forwards to a real writer, and can be told to fail, throw,
// dawdle or hold its first frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/io.hpp"

namespace kestrune::testutil {

struct WriterLog {
  std::vector<std::size_t> frame_sizes;
  std::vector<float> samples;  // channel 0 of F32 frames, concatenated
  std::vector<std::thread::id> threads;
  int finalize_calls = 0;
  // "frame" / "finalize", in call order.
  std::vector<std::string> events;
};

class RecordingWriter final : public AudioWriter {
 public:
  // The log is shared so it stays readable after the writer was moved away
  // (or destroyed) by its owner; read it only between calls.
  explicit RecordingWriter(std::shared_ptr<WriterLog> log, std::unique_ptr<AudioWriter> inner = nullptr)
      : log_(std::move(log)), inner_(std::move(inner)) {}

  // write_frame fails with Format `message` for `count` frames from frame
  // number `from` on.
  RecordingWriter& fail_writes(std::string message, std::size_t from = 0, std::size_t count = SIZE_MAX) {
    fail_message_ = std::move(message);
    fail_from_ = from;
    fail_count_ = count;
    return *this;
  }
  // finalize fails with Io `message`.
  RecordingWriter& fail_finalize(std::string message) { fail_finalize_ = std::move(message); return *this; }
  RecordingWriter& throw_on_write() { throw_ = true; return *this; }
  // The first write_frame waits until `gate` is ready.
  RecordingWriter& hold_first_write(std::shared_future<void> gate) { gate_ = std::move(gate); return *this; }
  // Each call waits this long first, so a later writer finishes earlier.
  RecordingWriter& delay(std::chrono::milliseconds d) { delay_ = d; return *this; }

  IoStatus write_frame(const AudioFrameView& frame) override {
    if (gate_.valid()) std::exchange(gate_, {}).wait();
    std::this_thread::sleep_for(delay_);
    log_->threads.push_back(std::this_thread::get_id());
    log_->events.push_back("frame");
    const std::size_t index = log_->frame_sizes.size();
    log_->frame_sizes.push_back(frame.nb_samples());
    if (frame.format().sample_format.type == SampleType::F32 && frame.plane(0)) {
      const std::size_t step = frame.is_planar() ? 1 : frame.channels();
      const auto bytes = *frame.plane(0);
      for (std::size_t i = 0; i < frame.nb_samples(); ++i) {
        float v;
        std::memcpy(&v, bytes.data() + i * step * sizeof(float), sizeof v);
        log_->samples.push_back(v);
      }
    }
    if (throw_) throw std::runtime_error("writer blew up");
    if (!fail_message_.empty() && index >= fail_from_ && index - fail_from_ < fail_count_)
      return std::unexpected(AudioIOError{AudioIOError::Kind::Format, fail_message_, {}});
    return inner_ ? inner_->write_frame(frame) : IoStatus{};
  }

  IoStatus finalize() override {
    std::this_thread::sleep_for(delay_);
    log_->threads.push_back(std::this_thread::get_id());
    log_->events.push_back("finalize");
    ++log_->finalize_calls;
    if (!fail_finalize_.empty()) return std::unexpected(AudioIOError::io(fail_finalize_));
    return inner_ ? inner_->finalize() : IoStatus{};
  }

 private:
  std::shared_ptr<WriterLog> log_;
  std::unique_ptr<AudioWriter> inner_;
  std::string fail_message_;
  std::size_t fail_from_ = 0;
  std::size_t fail_count_ = 0;
  std::string fail_finalize_;
  bool throw_ = false;
  std::shared_future<void> gate_;
  std::chrono::milliseconds delay_{0};
};

inline std::unique_ptr<RecordingWriter> recording(std::shared_ptr<WriterLog> log,
                                                  std::unique_ptr<AudioWriter> inner = nullptr) {
  return std::make_unique<RecordingWriter>(std::move(log), std::move(inner));
}

}  // namespace kestrune::testutil
