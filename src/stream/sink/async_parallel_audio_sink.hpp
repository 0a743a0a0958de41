// The fan-out sink: every item pushed goes to each child sink, the children
// working at the same time as tasks of the current runtime; the call ends
// when every child has taken it (the slowest child sets the pace).
//
// - Each child gets its own deep copy of the item (`clone()`).
// - Every child receives every push and finalize whatever the others do;
//   the error returned is the first in list order (not in time order).
// - A child whose task fails (it threw, or the task was cancelled) is
//   removed for good and reported once as InvalidState "AsyncParallelAudio
//   Sink worker panicked"; later calls no longer reach it.
// - `push` and `finalize` must run inside a runtime task (they spawn the
//   children's tasks). While a call runs the sink holds no children; they
//   come back, in order, before it completes.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/fan_out.hpp"
#include "pipeline/node/node_interface.hpp"
#include "stream/sink/audio_sink.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

template <class T>
class AsyncParallelAudioSink final : public AsyncAudioSink<T> {
 public:
  using Child = std::unique_ptr<AsyncAudioSink<T>>;

  // Any number of children, none included (items are then dropped).
  explicit AsyncParallelAudioSink(std::vector<Child> children) : children_(std::move(children)) {}

  const char* name() const override { return "async-parallel-audio-sink"; }
  rt::Task<RunnerStatus> push(T item) override { return fan_out(this, std::optional<T>(std::move(item))); }
  rt::Task<RunnerStatus> finalize() override { return fan_out(this, std::nullopt); }

  std::size_t size() const { return children_.size(); }

 private:
  struct Outcome {
    Child child;
    RunnerStatus result;
  };

  static rt::Task<Outcome> run_child(Child child, std::optional<T> item) {
    RunnerStatus r;
    if (item) {
      r = co_await child->push(std::move(*item));
    } else {
      r = co_await child->finalize();
    }
    co_return Outcome{std::move(child), std::move(r)};
  }

  // A push (`item`) or a finalize (nullopt) of every child.
  static rt::Task<RunnerStatus> fan_out(AsyncParallelAudioSink* self, std::optional<T> item) {
    std::vector<Child> children = std::exchange(self->children_, {});
    std::vector<rt::JoinHandle<Outcome>> running;
    running.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      // The last child takes the item itself: one copy fewer, same result.
      std::optional<T> own;
      if (item) own.emplace(i + 1 < children.size() ? item->clone() : std::move(*item));
      running.push_back(rt::spawn(run_child(std::move(children[i]), std::move(own))));
    }
    FanOutResult<RunnerError> result;
    for (auto& task : running) {
      rt::JoinResult<Outcome> joined = co_await task.join();
      if (!joined) {
        result.add_lost([] { return RunnerError::invalid_state("AsyncParallelAudioSink worker panicked"); });
        continue;  // the child went down with its task
      }
      self->children_.push_back(std::move(joined->child));
      result.add(std::move(joined->result));
    }
    co_return std::move(result).take();
  }

  std::vector<Child> children_;
};

extern template class AsyncParallelAudioSink<NodeBuffer>;

}  // namespace kestrune
