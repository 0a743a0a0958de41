// Multi-producer single-consumer channels, unbounded or bounded, FIFO.
//
// - Senders are copyable (each copy counts as one sender); when the last
//   one is gone the receiver sees the channel closed once it is empty.
// - When the receiver is gone, sends fail and hand the item back; queued
//   items are dropped.
// - Receive blocking (`recv`, for plain threads), awaiting (`recv_async`,
//   inside a runtime task) or without waiting (`try_recv`).
// - Bounded channels make senders wait for room: `send` blocks the thread,
//   `send_async` suspends the task, `try_send` reports Full, `send_until`
//   waits up to a deadline.
// - Which receive wakes the senders waiting for room (`SenderWakeup`):
//   each one (the default), or, for a busy pipeline link, only the one
//   that leaves the queue half full, so that a sender waiting for a slow
//   receiver wakes once per half queue instead of once per item. The
//   receiver's closing wakes them too, and so does `wake_senders`, which a
//   receiver that stops receiving to wait for something else must call
//   first: a sender may depend on it.
// Never block on a channel from a scheduler thread: await instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace kestrune::rt {

template <class T>
struct SendError {
  T value;  // the item that could not be delivered
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

enum class TryRecvError { Empty, Closed };

// When the receiver wakes the senders that wait for room in a full bounded
// channel.
enum class SenderWakeup {
  EachItem,  // at every item taken
  HalfEmpty  // once the queue has drained to half its capacity
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// The sending tasks waiting for room in a bounded channel, under its mutex.
class SenderWaiters {
 public:
  void park(const void* by, Waker w) { waiting_.emplace_back(by, std::move(w)); }
  void withdraw(const void* by) {
    waiting_.remove_if([by](const auto& p) { return p.first == by; });
  }
  std::vector<Waker> take_all() {
    std::vector<Waker> out;
    for (auto& [_, w] : waiting_) out.push_back(std::move(w));
    waiting_.clear();
    return out;
  }

 private:
  std::list<std::pair<const void*, Waker>> waiting_;
};

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable recv_cv;
  std::condition_variable send_cv;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t wake_at = 0;   // a receive that leaves this many items or fewer wakes the senders
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterSlot receiver;  // the receiving task waiting for an item
  SenderWaiters senders_waiting;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
  bool readable() const { return !queue.empty() || senders == 0; }
  bool writable() const { return !receiver_alive || !full(); }

  // Under mu: the item is queued; returns the receiver's waker to fire.
  Waker push_locked(T&& v) {
    queue.push_back(std::move(v));
    recv_cv.notify_one();
    return receiver.take();
  }

  // Under mu: an item was taken; wakes the senders when enough room was made.
  std::vector<Waker> take_wakers_after_receive_locked() {
    if (capacity == 0 || queue.size() > wake_at) return {};
    return take_send_wakers_locked();
  }

  // Under mu: room was made (or the receiver left); wakes every sender.
  std::vector<Waker> take_send_wakers_locked() {
    send_cv.notify_all();
    return senders_waiting.take_all();
  }
};

inline void wake_all(std::vector<Waker>& ws) {
  for (auto& w : ws) w.wake();
}

// Suspends until the channel is readable (an item or closed).
template <class T>
using ReadableAwaiter = StateAwaiter<ChannelState<T>, &ChannelState<T>::readable, &ChannelState<T>::receiver>;

// Suspends until a bounded channel has room or its receiver is gone.
template <class T>
using WritableAwaiter = StateAwaiter<ChannelState<T>, &ChannelState<T>::writable, &ChannelState<T>::senders_waiting>;

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { close(); }

  bool valid() const { return static_cast<bool>(st_); }

  // Drops this sender now.
  void close() {
    if (!st_) return;
    Waker w;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) {
        st_->recv_cv.notify_all();
        w = st_->receiver.take();
      }
    }
    st_.reset();
    if (w) w.wake();
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

  // Unbounded: never waits. Bounded: blocks this thread while full.
  std::expected<void, SendError<T>> send(T value) {
    Waker w;
    {
      std::unique_lock lock(st_->mu);
      st_->send_cv.wait(lock, [&] { return !st_->receiver_alive || !st_->full(); });
      if (!st_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
      w = st_->push_locked(std::move(value));
    }
    if (w) w.wake();
    return {};
  }

  // Bounded: blocks this thread until there is room or `deadline` has
  // passed; then Full hands the item back (for waits taken in slices).
  std::expected<void, TrySendError<T>> send_until(T value, std::chrono::steady_clock::time_point deadline) {
    using K = typename TrySendError<T>::Kind;
    Waker w;
    {
      std::unique_lock lock(st_->mu);
      if (!st_->send_cv.wait_until(lock, deadline, [&] { return !st_->receiver_alive || !st_->full(); }))
        return std::unexpected(TrySendError<T>{K::Full, std::move(value)});
      if (!st_->receiver_alive) return std::unexpected(TrySendError<T>{K::Closed, std::move(value)});
      w = st_->push_locked(std::move(value));
    }
    if (w) w.wake();
    return {};
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    using K = typename TrySendError<T>::Kind;
    Waker w;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return std::unexpected(TrySendError<T>{K::Closed, std::move(value)});
      if (st_->full()) return std::unexpected(TrySendError<T>{K::Full, std::move(value)});
      w = st_->push_locked(std::move(value));
    }
    if (w) w.wake();
    return {};
  }

  // Awaitable send: suspends the task while a bounded channel is full. The
  // task shares the channel, so it may outlive this sender.
  Task<std::expected<void, SendError<T>>> send_async(T value) { return send_on(st_, std::move(value)); }

 private:
  static Task<std::expected<void, SendError<T>>> send_on(std::shared_ptr<detail::ChannelState<T>> st, T value) {
    for (;;) {
      Waker w;
      bool sent = false;
      {
        std::lock_guard lock(st->mu);
        if (!st->receiver_alive) co_return std::unexpected(SendError<T>{std::move(value)});
        if (!st->full()) {
          w = st->push_locked(std::move(value));
          sent = true;
        }
      }
      if (sent) {
        if (w) w.wake();
        co_return std::expected<void, SendError<T>>{};
      }
      co_await detail::WritableAwaiter<T>{st.get()};
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  bool valid() const { return static_cast<bool>(st_); }

  // Drops the receiver now: later sends fail, queued items are dropped.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::vector<Waker> ws;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      ws = st_->take_send_wakers_locked();
    }
    st_.reset();
    detail::wake_all(ws);
    // `dropped` is destroyed here, outside the channel lock.
  }

  // Blocks this thread; nullopt once the channel is empty and closed.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mu);
    st_->recv_cv.wait(lock, [&] { return st_->readable(); });
    return pop_locked(lock);
  }

  std::expected<T, TryRecvError> try_recv() { return try_recv_on(*st_); }

  // Wakes the senders waiting for room now, however full the queue (see
  // SenderWakeup::HalfEmpty). Nothing to do once closed.
  void wake_senders() {
    if (!st_) return;
    std::vector<Waker> ws;
    {
      std::lock_guard lock(st_->mu);
      ws = st_->take_send_wakers_locked();
    }
    detail::wake_all(ws);
  }

  // True once every sender is gone (items may still be queued).
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0;
  }

  // Awaitable receive; nullopt once the channel is empty and closed. The
  // task shares the channel, so it may outlive this receiver.
  Task<std::optional<T>> recv_async() { return recv_on(st_); }

 private:
  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> st) {
    for (;;) {
      auto r = try_recv_on(*st);
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == TryRecvError::Closed) co_return std::optional<T>();
      co_await detail::ReadableAwaiter<T>{st.get()};
    }
  }

  static std::expected<T, TryRecvError> try_recv_on(detail::ChannelState<T>& st) {
    std::unique_lock lock(st.mu);
    if (st.queue.empty()) return std::unexpected(st.senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    T v = std::move(st.queue.front());
    st.queue.pop_front();
    std::vector<Waker> ws = st.take_wakers_after_receive_locked();
    lock.unlock();
    detail::wake_all(ws);
    return v;
  }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (st_->queue.empty()) return std::nullopt;  // closed
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    std::vector<Waker> ws = st_->take_wakers_after_receive_locked();
    lock.unlock();
    detail::wake_all(ws);
    return std::optional<T>(std::move(v));
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

// A capacity of 0 behaves like 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity,
                                                  SenderWakeup wakeup = SenderWakeup::EachItem) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity == 0 ? 1 : capacity;
  st->wake_at = wakeup == SenderWakeup::EachItem ? st->capacity - 1 : st->capacity / 2;
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kestrune::rt
