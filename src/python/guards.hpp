// Threading and ownership rules shared by every Python class. How a class
// gets them (the class builder of binding.hpp applies them by the class's
// bases, so a new class needs one line each):
//
// Exclusive receiver — derive from `Exclusive`. Every instance method and
// property defined with `Class<T>::method`/`property` enters `busy` first:
// a second call on the same object while one is running (on another thread
// while the first has released the interpreter lock, or re-entered from a
// Python callback such as an `__array__` method) raises RuntimeError at
// once instead of waiting. `BusyFlag` is only touched with the lock held.
//
// Shared receiver — derive from `Shared` instead, for classes whose
// instances never change after construction (the reducers): their calls
// take no busy flag, so one object may serve several threads at once (a
// reducer shared by fork-join nodes running in different pipelines).
//
// Thread-bound classes — derive from `ThreadBound` instead. Every method
// then also checks that it runs on the thread that created the object
// (RuntimeError naming the class otherwise), and the builder gives the
// class the holder `ThreadBoundHolder<T>`: an instance released on another
// thread is reported as an unraisable RuntimeError and leaked, never
// destroyed there.
//
// Moved objects — keep what a consumer may take in `Movable<T>`, built with
// the class's fixed "moved" message. `get()` and `take()` raise that
// message once it is gone; consumers take with (binding.hpp)
//     T v = take_content(expect_instance<SomePy>(obj, "arg"), &SomePy::slot);
// which enters the object's guard (so a running call is never robbed) and
// moves the value out; a parameter typed `SomePy&` is already checked.
//
// Releasing the lock around native work (decoding, encoding, processing,
// file I/O) — after the checks and the NumPy conversions:
//     auto r = without_gil([&] { return decoder->send_packet(p); });
// Nothing inside may touch Python objects; convert results afterwards.
// (Exceptions may leave it; a daemon thread that returns while the
// interpreter finalizes is parked rather than retaking the lock.)
//
// Blocking waits (pipeline `get`/`reset`, runner `run`, writer and handle
// `push`/`finalize`) — never one long wait without the lock; either
//     T r = run_interruptibly(*runtime, some_task());      // runtime tasks
//     T r = wait_interruptibly([&](auto slice) -> std::optional<T> {...});
// The wait wakes at least every `kSignalCheckInterval` to run pending
// signal handlers with the lock held; Ctrl-C raises KeyboardInterrupt there.
// The waiting work must stay resumable or cancellable (run_interruptibly
// cancels its task at a suspension point), so that the object remains
// usable and nothing it had accepted is lost.
//
// Native work that cannot be sliced (a file read that waits on a silent
// pipe or runs on through /dev/zero) asks a `SignalCheck` instead, from
// inside `without_gil`: `poll()` takes the lock briefly to run pending
// signal handlers, and what a handler raised is raised by
// `raise_if_raised()` once the work returned and the lock is back.
//
// Calling Python from library threads (stage, task, background threads) —
//     auto r = with_gil([&] { return obj.get().attr("push")(...); });
// returns nullopt *without calling* when the interpreter is finalizing
// (a thread taking the lock then would be stopped dead mid-call). Keep
// Python objects in `PyRef`, which may be copied and destroyed on any
// thread: it takes the lock for reference counting and leaks the reference
// once the interpreter is going away.
//
// Objects with threads that call into Python (pipelines, runners, sink
// handles) derive from `ExitHook`: at interpreter exit, while Python still
// works, `close_at_exit()` is called (lock held) so that their threads end
// before finalization starts. Implementations skip the close when the
// object is busy, move their state out while holding the lock, then release
// the lock to join their threads (see `close_releasing_gil`).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace kestrune::python {

namespace py = pybind11;

class BusyFlag {
 public:
  class [[nodiscard]] Guard {
   public:
    explicit Guard(BusyFlag* f) : flag_(f) {}
    Guard(Guard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (flag_) flag_->busy_ = false;
    }

   private:
    BusyFlag* flag_;
  };

  // RuntimeError("<class_name> is busy: another call on this object is
  // still running") when a call is already in progress.
  Guard enter(const char* class_name);
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
};

// Base of every class whose instance methods take exclusive access.
struct Exclusive {
  BusyFlag busy;
};

// Base of the classes whose instances never change once made: calls on one
// object may overlap.
struct Shared {};

// A process-unique id of the calling OS thread (never reused).
std::uint64_t current_thread_token();

// Base of the classes bound to the thread that created them.
struct ThreadBound : Exclusive {
  std::uint64_t owner_thread = current_thread_token();
  bool on_owner_thread() const { return current_thread_token() == owner_thread; }
};

// RuntimeError("<class_name> is bound to the thread that created it and
// cannot be used from another thread").
[[noreturn]] void raise_foreign_thread(const char* class_name);
// Reports, as an unraisable RuntimeError, that an instance of class_name
// was released on another thread than its own and its state was leaked.
void report_foreign_release(const char* class_name);

// The Python name of a bound class, for messages (set by the class builder).
template <class T>
inline const char* py_class_name = "object";

// The thread check (thread-bound classes) and the busy guard of one call.
template <class T>
BusyFlag::Guard enter_receiver(T& self) {
  if constexpr (std::is_base_of_v<Shared, T>) {
    return BusyFlag::Guard(nullptr);
  } else {
    static_assert(std::is_base_of_v<Exclusive, T>, "the receiver's class must derive from Exclusive or Shared");
    if constexpr (std::is_base_of_v<ThreadBound, T>) {
      if (!self.on_owner_thread()) raise_foreign_thread(py_class_name<T>);
    }
    return self.busy.enter(py_class_name<T>);
  }
}

// Deletes a thread-bound object on its own thread; elsewhere leaks it.
template <class T>
struct LeakOnForeignThread {
  void operator()(T* p) const {
    if (!p) return;
    if (!p->on_owner_thread()) {
      report_foreign_release(py_class_name<T>);
      return;  // its thread-bound state must not be touched here
    }
    delete p;
  }
};
template <class T>
using ThreadBoundHolder = std::unique_ptr<T, LeakOnForeignThread<T>>;

// A value that a consumer may move out for good, or the fixed message that
// every later use raises (RuntimeError).
template <class T>
class Movable {
 public:
  explicit Movable(const char* moved_message) : message_(moved_message) {}
  Movable(const char* moved_message, T value) : message_(moved_message), value_(std::move(value)) {}

  explicit operator bool() const { return value_.has_value(); }
  T& get() {
    if (!value_) raise_moved(message_);
    return *value_;
  }
  const T& get() const {
    if (!value_) raise_moved(message_);
    return *value_;
  }
  // Moves the value out; `message` replaces the class's text for consumers
  // that report an empty object in their own words.
  T take(const char* message = nullptr) {
    if (!value_) raise_moved(message ? message : message_);
    T out = std::move(*value_);
    value_.reset();
    return out;
  }
  void put(T value) { value_.emplace(std::move(value)); }

 private:
  [[noreturn]] static void raise_moved(const char* message);

  const char* message_;
  std::optional<T> value_;
};

[[noreturn]] void raise_runtime_error(const char* message);

template <class T>
void Movable<T>::raise_moved(const char* message) {
  raise_runtime_error(message);
}

// False once the interpreter is finalizing (or not initialised).
bool python_alive();

// Blocks the calling thread for good. For threads that would take the
// interpreter lock after finalization began: CPython ends such a thread
// from inside the lock call, which C++ cannot unwind through a destructor.
[[noreturn]] void park_thread_forever();

// Runs `f` with the interpreter lock released (the caller holds it). A
// (daemon) thread that comes back after the interpreter began to finalize
// is parked instead of taking the lock again.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  struct Reacquire {
    PyThreadState* state = PyEval_SaveThread();
    ~Reacquire() {
      if (!python_alive()) park_thread_forever();
      PyEval_RestoreThread(state);
    }
  } lock_again;
  return f();
}

// How often a blocking wait wakes up to run pending signal handlers.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Runs pending signal handlers (lock held); raises what a handler raised,
// e.g. KeyboardInterrupt.
void check_signals();

// Called once at import (lock held): which thread runs signal handlers.
void remember_main_thread();
// Whether signal handlers can run on this thread: only Python's main
// thread runs them, so waits elsewhere need not take the lock to look.
// Lock not needed.
bool this_thread_handles_signals();

// Waits with the interpreter lock released: calls `poll(slice)` (lock
// released) until it returns a value, checking for signals between calls.
// `poll` waits at most `slice` and returns nullopt when still not done.
// On any thread but the main one the lock stays released for the whole
// wait: no handler would run there, and a run whose work never calls
// Python then never takes the lock.
template <class Poll>
auto wait_interruptibly(Poll&& poll) {
  if (!this_thread_handles_signals()) {
    return without_gil([&] {
      for (;;) {
        if (auto r = poll(kSignalCheckInterval)) return std::move(*r);
      }
    });
  }
  for (;;) {
    auto r = without_gil([&] { return poll(kSignalCheckInterval); });
    if (r) return std::move(*r);
    check_signals();
  }
}

// Why the waits on an object must end now (set from another thread, e.g.
// at interpreter exit); empty while they may go on.
class WaitRelease {
 public:
  // `reason` is a fixed text; the first one set stays.
  void release(const char* reason) {
    const char* none = nullptr;
    reason_.compare_exchange_strong(none, reason);
  }
  const char* reason() const { return reason_.load(); }

 private:
  std::atomic<const char*> reason_{nullptr};
};

// Runs `task` on `runtime`, this thread driving the scheduler with the
// lock released, interruptibly. When a signal handler raises, or
// `release` (if given) gets a reason (RuntimeError with that text), the
// task is cancelled at its current suspension point (it is destroyed the
// next time the runtime is driven, or with the runtime) and the exception
// propagates.
template <class T>
T run_interruptibly(rt::Runtime& runtime, rt::Task<T> task, const WaitRelease* release = nullptr) {
  rt::JoinHandle<T> handle = runtime.spawn(std::move(task));
  struct CancelUnfinished {
    rt::JoinHandle<T>& h;
    ~CancelUnfinished() {
      if (!h.is_finished()) h.abort();
    }
  } cancel{handle};
  wait_interruptibly([&](std::chrono::milliseconds slice) -> std::optional<bool> {
    if (runtime.drive_until(handle, std::chrono::steady_clock::now() + slice)) return true;
    if (release && release->reason()) return false;
    return std::nullopt;
  });
  if (!handle.is_finished() && release && release->reason()) raise_runtime_error(release->reason());
  rt::JoinResult<T> r = handle.wait();
  if (!r) {
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    raise_runtime_error("the runtime cancelled the operation");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Calls `obj.name(arg)` (no argument when `arg` is null) from a thread that
// holds the lock; a new reference, or null with the exception set. When the
// interpreter finalizes while the method runs Python code that drops the
// lock (a callback sleeping, say), Python ends this thread as it takes the
// lock back, by unwinding its stack; the destructors on the way would touch
// the dead interpreter, so the thread is parked at once instead. Callers
// keep no object with a destructor inside the call expression.
PyObject* call_method_or_park(PyObject* obj, const char* name, PyObject* arg = nullptr);

// Runs `f` holding the interpreter lock, from any thread; nullopt when the
// interpreter is finalizing (`f` is not called).
template <class F>
auto with_gil(F&& f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    if (!python_alive()) return false;
    py::gil_scoped_acquire gil;
    f();
    return true;
  } else {
    if (!python_alive()) return std::optional<R>();
    py::gil_scoped_acquire gil;
    return std::optional<R>(f());
  }
}

// A strong reference usable from any thread.
class PyRef {
 public:
  PyRef() = default;
  // Caller holds the lock.
  explicit PyRef(py::object o) : obj_(o.release().ptr()) {}
  PyRef(const PyRef& o);
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(obj_, o.obj_);
    return *this;
  }
  ~PyRef();
  // Caller holds the lock.
  py::handle get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// Pending signals for native work running without the interpreter lock.
// Used from one thread at a time (the object's own).
class SignalCheck {
 public:
  // Lock not held: runs pending signal handlers with the lock taken for the
  // moment; true once one of them raised (and from then on), which the
  // native work takes as its cue to stop. False while the interpreter
  // finalizes.
  bool poll();
  // Lock held: raises, once, what a handler raised during poll().
  void raise_if_raised();

 private:
  std::optional<PyRef> raised_;
};

class ExitHook {
 public:
  ExitHook();
  virtual ~ExitHook();
  ExitHook(const ExitHook&) = delete;
  ExitHook& operator=(const ExitHook&) = delete;
  // Called once at interpreter exit with the lock held.
  virtual void close_at_exit() = 0;
  // Called earlier at exit, before Python waits for its non-daemon
  // threads (lock held, on the exiting thread): a thread blocked in a wait
  // on this object must be let go, or the process would never end.
  virtual void release_waiters() {}

 protected:
  // Derived destructors call this first, so that exit never reaches a
  // half-destroyed object.
  void unregister_exit_hook();
};

// Registers the exit handlers that run the hooks (idempotent): the
// releases when Python starts waiting for its threads, the closes at
// atexit.
void install_exit_hooks();

// Runs `destroy` with the interpreter lock released when this thread holds
// it (works during finalization too), else directly.
void close_releasing_gil(const std::function<void()>& destroy);

// Destroys a runtime whose pipelines were already dropped (so that its
// stage threads can end): the wait for its pool threads runs without the
// interpreter lock, and, when called on one of the runtime's own pool
// threads (a Python node held the last reference), on a thread of its own,
// since a thread cannot wait for itself.
void release_runtime(std::unique_ptr<rt::Runtime> runtime);

// Closes an object whose `parts` hold stages of `runtime`: the parts go
// first (their pipeline input closes, so the stages wind down, flushing
// nodes that may call Python), then the runtime (`release_runtime`).
template <class T>
void close_parts_then_runtime(std::optional<T>& parts, std::unique_ptr<rt::Runtime>& runtime) {
  std::optional<T> taken = std::exchange(parts, std::nullopt);
  std::unique_ptr<rt::Runtime> owned = std::move(runtime);
  taken.reset();
  release_runtime(std::move(owned));
}

}  // namespace kestrune::python
