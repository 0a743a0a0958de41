/*
 * Keeps one Python thread state per calling thread, so each take of the interpreter lock after the
 * first only swaps the lock.
 */
#include "python/thread_state.hpp"

#include "python/guards.hpp"

namespace kestrune::python {

KeptThreadState::KeptThreadState() : interp_(PyInterpreterState_Get()) {}

KeptThreadState::~KeptThreadState() {
  if (!state_ || thread_ != std::this_thread::get_id() || !python_alive()) return;
  // PyThreadState_DeleteCurrent needs this state current with the lock held, so it is restored
  // first.
  PyEval_RestoreThread(state_);
  PyThreadState_Clear(state_);
  PyThreadState_DeleteCurrent();  // also releases the lock
}

bool KeptThreadState::acquire() {
  if (!python_alive()) return false;
  // A new state is made whenever the calling thread differs; the previous one is not freed here.
  if (!state_ || thread_ != std::this_thread::get_id()) {
    state_ = PyThreadState_New(interp_);
    if (!state_) return false;
    thread_ = std::this_thread::get_id();
  }
  PyEval_RestoreThread(state_);
  return true;
}

void KeptThreadState::release() { PyEval_SaveThread(); }

}  // namespace kestrune::python
