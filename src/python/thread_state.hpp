// The interpreter lock for a library thread that takes it again and again
// (a pipeline stage running a Python node). A take that starts from nothing
// (PyGILState_Ensure, pybind11's gil_scoped_acquire on a thread without a
// Python thread state) creates a thread state with its frame stack and
// frees it again on release; here the thread's state is made once and
// kept, so each take is only the lock hand-over.
#pragma once

#include <Python.h>

#include <thread>

namespace kestrune::python {

class KeptThreadState {
 public:
  // Caller holds the lock (the interpreter is looked up here).
  KeptThreadState();
  // Frees the state on the thread that used it last. On another thread, or
  // once the interpreter is going away, the state is left to the
  // interpreter (freed at its finalization) instead.
  ~KeptThreadState();
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  // Takes the lock on the calling thread (a thread that does not hold it);
  // false, without taking it, once the interpreter is finalizing (or when
  // no state can be made). Moving to
  // another thread makes a new state (the old one stays its thread's).
  bool acquire();
  // Releases the lock taken by acquire().
  void release();

 private:
  PyInterpreterState* interp_;
  PyThreadState* state_ = nullptr;
  std::thread::id thread_;
};

}  // namespace kestrune::python
