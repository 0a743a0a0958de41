/*
 * Implements the shared guards of the Python classes: the per-object busy flag, signal polling for
 * work done without the interpreter lock, a reference holder usable from any thread, and a
 * process-wide registry of exit hooks run from interpreter exit handlers. Hooks add themselves to
 * the registry when constructed and remove themselves when destroyed, both under one mutex. At
 * exit, waiters are released first through the threading module's exit registration, then each
 * hook is popped and closed. Several helpers check python_alive before touching the lock, and leak
 * references or park threads once finalization has begun.
 */
#include "python/guards.hpp"

#include <cxxabi.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::python {

BusyFlag::Guard BusyFlag::enter(const char* class_name) {
  // The returned Guard clears the flag when the caller's scope ends, whether it returns or throws,
  // so a failed call never leaves the object marked busy.
  if (busy_) throw std::runtime_error(std::string(class_name) + " is busy: another call on this object is still running");
  busy_ = true;
  return Guard(this);
}

void raise_runtime_error(const char* message) { throw std::runtime_error(message); }

void check_signals() {
  // A nonzero result means a handler raised and its exception is already set; error_already_set
  // captures it so that it propagates as that exception.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

bool python_alive() { return Py_IsInitialized() && !Py_IsFinalizing(); }

namespace {
std::atomic<unsigned long> main_thread_ident{0};  // 0: not known, every thread looks
}  // namespace

void remember_main_thread() {
  // Stored as a plain ident so that this_thread_handles_signals can compare without the lock;
  // until this runs the value stays 0.
  main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

bool this_thread_handles_signals() {
  const unsigned long main = main_thread_ident.load(std::memory_order_relaxed);
  return main == 0 || PyThread_get_thread_ident() == main;
}

bool SignalCheck::poll() {
  // Once a handler has raised, later polls answer true without taking the lock, so the native work
  // keeps seeing its cue to stop.
  if (raised_) return true;
  if (!this_thread_handles_signals()) return false;
  return with_gil([&] {
           if (PyErr_CheckSignals() == 0) return false;
           // The exception is lifted out of the error indicator and kept, so the lock is released
           // with no exception set.
           raised_.emplace(py::reinterpret_steal<py::object>(PyErr_GetRaisedException()));
           return true;
         })
      .value_or(false);
}

void SignalCheck::raise_if_raised() {
  if (!raised_) return;
  // A new reference is taken before reset drops the stored one, because PyErr_SetRaisedException
  // steals the reference it is given.
  PyObject* e = raised_->get().inc_ref().ptr();
  raised_.reset();
  PyErr_SetRaisedException(e);
  throw py::error_already_set();
}

void park_thread_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

PyObject* call_method_or_park(PyObject* obj, const char* name, PyObject* arg) {
  // A null format calls the method with no arguments. When CPython ends the thread by forced
  // unwinding during the call, the catch stops the unwind here and parks the thread.
  try {
    return arg ? PyObject_CallMethod(obj, name, "O", arg) : PyObject_CallMethod(obj, name, nullptr);
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
}

PyRef::PyRef(const PyRef& o) : obj_(nullptr) {
  if (!o.obj_) return;
  if (PyGILState_Check()) {
    obj_ = Py_NewRef(o.obj_);
  } else if (python_alive()) {
    py::gil_scoped_acquire gil;
    obj_ = Py_NewRef(o.obj_);
  } else {
    obj_ = o.obj_;  // no lock to be had: share the reference, leak it later
  }
}

PyRef::~PyRef() {
  if (!obj_) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj_);
  } else if (python_alive()) {
    py::gil_scoped_acquire gil;
    Py_DECREF(obj_);
  }
  // Otherwise the interpreter is going away: leaking is the only safe move.
}

namespace {

std::mutex hooks_mu;
std::vector<ExitHook*>& hooks() {
  static auto* v = new std::vector<ExitHook*>();  // never destroyed: used at exit
  return *v;
}

void run_exit_hooks() {
  // Each hook is popped under the mutex but closed outside it, newest first, so a close that
  // destroys objects or releases the interpreter lock does not hold hooks_mu; popping first also
  // means each hook is closed at most once.
  for (;;) {
    ExitHook* hook;
    {
      std::lock_guard lock(hooks_mu);
      if (hooks().empty()) return;
      hook = hooks().back();
      hooks().pop_back();
    }
    hook->close_at_exit();  // may release the lock; `hook` is not used after
  }
}

void release_all_waiters() {
  // The mutex is held for the whole loop, so a release_waiters that registered or unregistered a
  // hook would block on this same non-recursive mutex.
  std::lock_guard lock(hooks_mu);
  for (ExitHook* hook : hooks()) hook->release_waiters();
}

}  // namespace

ExitHook::ExitHook() {
  std::lock_guard lock(hooks_mu);
  hooks().push_back(this);
}

ExitHook::~ExitHook() { unregister_exit_hook(); }

void ExitHook::unregister_exit_hook() {
  std::lock_guard lock(hooks_mu);
  auto& v = hooks();
  // A hook already popped by run_exit_hooks is simply not found.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (*it == this) {
      v.erase(it);
      break;
    }
  }
}

void install_exit_hooks() {
  // The flag is set only after both registrations succeeded, so a call that raised is retried by
  // the next call.
  static bool installed = false;
  if (installed) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&run_exit_hooks));
  // Runs before the interpreter joins its non-daemon threads, which atexit
  // handlers only run after.
  py::module_::import("threading").attr("_register_atexit")(py::cpp_function(&release_all_waiters));
  installed = true;
}

void close_releasing_gil(const std::function<void()>& destroy) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    PyThreadState* ts = PyEval_SaveThread();
    destroy();
    PyEval_RestoreThread(ts);
  } else {
    destroy();
  }
}

void release_runtime(std::unique_ptr<rt::Runtime> runtime) {
  if (!runtime) return;
  if (rt::Runtime::current() == runtime.get()) {
    // The detached thread owns the runtime through the lambda capture, so this pool thread returns
    // at once.
    std::thread([r = std::move(runtime)]() mutable { r.reset(); }).detach();
    return;
  }
  close_releasing_gil([&] { runtime.reset(); });
}

std::uint64_t current_thread_token() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread draws its token on its first call and keeps it through thread_local, so repeated
  // calls on one thread agree and no two threads share one.
  thread_local const std::uint64_t token = next.fetch_add(1);
  return token;
}

void raise_foreign_thread(const char* class_name) {
  throw std::runtime_error(std::string(class_name) +
                           " is bound to the thread that created it and cannot be used from another thread");
}

void report_foreign_release(const char* class_name) {
  if (!python_alive()) return;
  py::gil_scoped_acquire gil;
  const std::string text = std::string(class_name) +
                           " was released on another thread than the one that created it; its resources were "
                           "not released";
  // The pending exception is set aside before the RuntimeError is set and restored after
  // WriteUnraisable reported it, so a release during unwinding keeps the exception in flight.
  PyObject* pending = PyErr_GetRaisedException();  // keep an exception in flight
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
}

}  // namespace kestrune::python
