// The runner contract: something that drives audio from a source to a sink
// until the source is exhausted, once.
#pragma once

#include "base/runner_error.hpp"
#include "runtime/task.hpp"

namespace kestrune {

class AsyncRunner {
 public:
  virtual ~AsyncRunner() = default;
  // Runs to completion on the current runtime: Ok once the whole stream
  // reached the sink and the sink was finalized, else the error. The
  // runner must stay alive until the returned task has finished.
  virtual rt::Task<RunnerStatus> execute() = 0;
};

}  // namespace kestrune
