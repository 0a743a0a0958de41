/*
 * Checks the rt runtime through its public behaviour. Unbounded and bounded channels are tested
 * for close rules, blocking, and both sender wake-up policies; executor tasks for spawning,
 * cross-thread wake-ups, abort, drive_until deadlines and escaping exceptions; and the blocking
 * pool for its thread limit, queuing and cancellation. The last tests cover runtime destruction
 * and oneshot channels. Timing-based checks use short sleeps to let another thread reach its wait,
 * and every test that can hang runs under `within(kDeadline, ...)`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "test_deadline.hpp"

namespace kestrune::rt {
namespace {

using namespace std::chrono_literals;
using testing_util::kDeadline;
using testing_util::within;

// Builds a runtime with the given options and reports a failed create as a test failure.
std::unique_ptr<Runtime> make_rt(RuntimeOptions o = {}) {
  auto r = Runtime::create(o);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Three producer threads each send 20000 pairs of (producer, index). The receiver checks that each
// producer's indices arrive in order, while producers may interleave freely.
TEST(Channel, ManyProducersKeepPerProducerOrderAndCloseAtLastSender) {
  within(kDeadline, [] {
    constexpr int kProducers = 3, kItems = 20000;
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Each thread captures its own copy of the sender, and each copy keeps the channel open.
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
      });
    }
    // Closing the test's own sender does not close the channel. recv only returns empty after all
    // three thread copies are gone and the queue is drained.
    tx.close();
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = rx.recv()) {
      // next[p] is the index expected next from producer p.
      ASSERT_EQ(item->second, next[item->first]) << "reordered";
      ++next[item->first];
      ++total;
    }
    // 3 * 20000 = 60000 items, none lost.
    EXPECT_EQ(total, kProducers * kItems);
    // Once closed and drained, try_recv says Closed rather than Empty.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    for (auto& t : producers) t.join();
  });
}

TEST(Channel, TryRecvAndDropSemantics) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send(1).has_value());
  // Copying a sender adds another sender to the same channel.
  Sender<int> tx2 = tx;  // a second sender keeps the channel open
  tx.close();
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Still Empty, not Closed, because tx2 is open.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx2.send(2).has_value());
  tx2.close();
  EXPECT_EQ(rx.recv().value(), 2);  // queued items survive the last sender
  // After the last sender closes and the queue is empty, recv returns no value.
  EXPECT_FALSE(rx.recv().has_value());

  auto [tx3, rx3] = unbounded_channel<std::unique_ptr<int>>();
  // Closing the receiver is visible to the sender, and a later send fails.
  rx3.close();
  EXPECT_TRUE(tx3.is_closed());
  auto r = tx3.send(std::make_unique<int>(7));
  ASSERT_FALSE(r.has_value());
  // The failed send hands the unsent item back in its error, so a move-only value is not lost.
  EXPECT_EQ(*r.error().value, 7);  // the item is handed back
}

TEST(Channel, FullBoundedChannelBlocksItsSenderUntilRoom) {
  within(kDeadline, [] {
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx.send(2).has_value());
    // try_send on a full channel fails at once with Full instead of blocking.
    EXPECT_EQ(tx.try_send(3).error().kind, TrySendError<int>::Kind::Full);
    std::atomic<bool> third_sent{false};
    // The thread owns its own sender copy, and its send of 3 blocks while the channel holds two
    // items.
    std::thread t([&, tx = tx]() mutable {
      ASSERT_TRUE(tx.send(3).has_value());
      third_sent = true;
    });
    // The 100 ms pause gives the thread time to reach its blocked send before the check below.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_sent.load()) << "a full channel must block its sender";
    // One receive makes room; the thread's send then completes, and join waits for it.
    EXPECT_EQ(rx.recv().value(), 1);
    t.join();
    EXPECT_TRUE(third_sent.load());
    // The blocked value comes after the queued ones: order 1, 2, 3.
    EXPECT_EQ(rx.recv().value(), 2);
    EXPECT_EQ(rx.recv().value(), 3);
  });
}

// The sender is a task: it runs only while the test drives the scheduler,
// and a wake-up queues it at once, so "still waiting" is seen exactly.
TEST(Channel, HalfEmptyWakeupReleasesAWaitingSenderOnceHalfDrainedOrWhenAsked) {
  // Each case fills a capacity-4 channel, then has a spawned task await a fifth send. EachItem
  // releases the task on the first receive. HalfEmpty leaves it waiting with 3 of 4 items queued
  // and releases it once 2 remain, or earlier when wake_senders is called.
  within(kDeadline, [] {
    constexpr int kCapacity = 4;
    struct Case {
      SenderWakeup wakeup;
      int still_waiting_after;        // receives that leave the sender waiting
      bool released_by_wake_senders;  // else by one receive more
    };
    for (auto c : {Case{SenderWakeup::EachItem, 0, false}, Case{SenderWakeup::HalfEmpty, 1, false},
                   Case{SenderWakeup::HalfEmpty, 1, true}}) {
      SCOPED_TRACE(testing::Message() << "waiting after " << c.still_waiting_after << " receives"
                                      << (c.released_by_wake_senders ? ", then wake_senders" : ""));
      auto rt = make_rt();
      auto [tx, rx] = bounded_channel<int>(kCapacity, c.wakeup);
      // try_send fills the channel with 0 to 3 without blocking.
      for (int i = 0; i < kCapacity; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
      // The task owns the sender and returns whether its send of 4 succeeded. Its frame, and so
      // the sender, is dropped when it finishes.
      auto sender = rt->spawn([](Sender<int> tx) -> Task<bool> {
        co_return (co_await tx.send_async(kCapacity)).has_value();
      }(std::move(tx)));
      // Runs the scheduler until the task finishes or the time is up, and returns whether it
      // finished.
      auto finished_within = [&](std::chrono::milliseconds d) {
        return rt->drive_until(sender, std::chrono::steady_clock::now() + d);
      };
      ASSERT_FALSE(finished_within(20ms)) << "a full channel must hold its sender";
      int next = 0;
      for (; next < c.still_waiting_after; ++next) EXPECT_EQ(rx.recv().value(), next);
      EXPECT_FALSE(finished_within(20ms)) << "woken too early";
      if (c.released_by_wake_senders) {
        rx.wake_senders();
      } else {
        // The one extra receive: with EachItem it takes 0; with HalfEmpty it takes 1 and leaves 2
        // of 4 items, which is half.
        EXPECT_EQ(rx.recv().value(), next++);
      }
      ASSERT_TRUE(finished_within(kDeadline)) << "not woken";
      EXPECT_TRUE(rt->block_on(sender.join()).value_or(false));
      while (auto v = rx.recv()) EXPECT_EQ(*v, next++) << "lost or reordered";  // the task dropped the sender
      // Values 0 to 4 each came out once, in order, so next ends at 5.
      EXPECT_EQ(next, kCapacity + 1);
    }
  });
}

TEST(Channel, ReceiverDropReleasesBlockedSender) {
  within(kDeadline, [] {
    // The first send fits, so the thread's second send blocks until the receiver closes.
    auto [tx, rx] = bounded_channel<int>(0);  // capacity 0 behaves like 1
    ASSERT_TRUE(tx.send(1).has_value());
    // The blocked send fails rather than hanging once the receiver is closed.
    std::thread t([&, tx = tx]() mutable { EXPECT_FALSE(tx.send(2).has_value()); });
    std::this_thread::sleep_for(50ms);
    rx.close();
    t.join();
  });
}

TEST(Executor, AwaitedReceiveWakesOnCrossThreadSends) {
  within(kDeadline, [] {
    auto rt = make_rt();
    auto [tx, rx] = unbounded_channel<int>();
    // The producer pauses 1 ms every 500 sends, so the awaiting task finds the channel empty,
    // suspends, and must be woken by sends from another thread.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    // Returns -1 at the first value out of order, otherwise the count once the channel closes
    // after the producer's sender goes away.
    auto consume = [](Receiver<int>& rx) -> Task<int> {
      int expected = 0;
      while (auto v = co_await rx.recv_async()) {
        if (*v != expected) co_return -1;
        ++expected;
      }
      co_return expected;
    };
    EXPECT_EQ(rt->block_on(consume(rx)), 5000);
    producer.join();
  });
}

TEST(Executor, SpawnedTasksInterleaveAndJoin) {
  within(kDeadline, [] {
    auto rt = make_rt();
    auto main = []() -> Task<int> {
      // The A-to-B channel has capacity 1, so A cannot run ahead of B. Answers come back on an
      // unbounded channel.
      auto [to_b, from_a] = bounded_channel<int>(1);
      auto [to_a, from_b] = unbounded_channel<int>();
      // B echoes every value doubled; A awaits each answer.
      auto b = spawn([](Receiver<int> in, Sender<int> out) -> Task<int> {
        int n = 0;
        while (auto v = co_await in.recv_async()) {
          (void)co_await out.send_async(*v * 2);
          ++n;
        }
        co_return n;
      }(std::move(from_a), std::move(to_a)));
      int sum = 0;
      // A waits for each answer before sending the next value. The sum of doubled 1 to 100 is 2 *
      // 5050 = 10100.
      for (int i = 1; i <= 100; ++i) {
        auto sent = co_await to_b.send_async(i);
        if (!sent) co_return -1;
        sum += *co_await from_b.recv_async();
      }
      // Closing A's sender ends B's loop, so B returns 100 and join succeeds.
      to_b.close();
      auto joined = co_await b.join();
      // -1 means a send failed and -2 means B's count was wrong; either one makes the 10100 check
      // fail.
      co_return joined.value_or(-1) == 100 ? sum : -2;
    };
    EXPECT_EQ(rt->block_on(main()), 10100);
  });
}

TEST(Executor, AwaitingSendOnFullChannelResumesWhenThreadReceives) {
  within(kDeadline, [] {
    // Runs once with capacity 1 and EachItem wake-ups, and once with capacity 5 and HalfEmpty
    // wake-ups.
    for (auto [capacity, wakeup] : {std::pair{1, SenderWakeup::EachItem}, {5, SenderWakeup::HalfEmpty}}) {
      auto rt = make_rt();
      auto [tx, rx] = bounded_channel<int>(capacity, wakeup);
      // The consumer thread sleeps every 100 items, so the producing task fills the channel,
      // suspends, and is resumed by receives on another thread.
      std::thread consumer([rx = std::move(rx)]() mutable {
        int expected = 0;
        while (auto v = rx.recv()) {
          ASSERT_EQ(*v, expected++);
          if (expected % 100 == 0) std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(expected, 2000);
      });
      auto produce = [](Sender<int> tx) -> Task<bool> {
        for (int i = 0; i < 2000; ++i)
          if (!co_await tx.send_async(i)) co_return false;
        co_return true;
      };
      // The task's sender goes away with its frame, which closes the channel and lets the
      // consumer's loop end at 2000.
      EXPECT_TRUE(rt->block_on(produce(std::move(tx))));
      consumer.join();
    }
  });
}

// Sets its flag when destroyed. Placed in a coroutine, it shows that the coroutine's frame was
// destroyed.
struct DropFlag {
  std::atomic<bool>* flag;
  ~DropFlag() { *flag = true; }
};

TEST(Executor, AbortCancelsTaskAtItsSuspensionPoint) {
  within(kDeadline, [] {
    auto rt = make_rt();
    std::atomic<bool> frame_dropped{false};
    auto [tx, rx] = unbounded_channel<int>();
    auto waiting = rt->spawn([](Receiver<int> rx, std::atomic<bool>* flag) -> Task<int> {
      // The guard lives in the task's frame, so the flag is set only when that frame is destroyed.
      DropFlag guard{flag};
      auto v = co_await rx.recv_async();  // never gets data
      co_return v.value_or(0);
    }(std::move(rx), &frame_dropped));
    auto result = rt->block_on([](JoinHandle<int>& h) -> Task<JoinResult<int>> {
      // One yield lets the spawned task run until it suspends on the empty channel, so the abort
      // hits a suspended task.
      co_await yield_now();  // let the task reach its wait
      h.abort();
      co_return co_await h.join();
    }(waiting));
    ASSERT_FALSE(result.has_value());
    // Joining an aborted task gives a cancelled error, not a value.
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_TRUE(frame_dropped.load());
    // The frame's receiver was destroyed with it, so the test's sender sees the channel closed.
    EXPECT_TRUE(tx.is_closed());  // the receiver died with the frame
  });
}

TEST(Executor, DriveUntilGivesUpAtTheDeadlineAndResumesLater) {
  within(kDeadline, [] {
    auto rt = make_rt();
    auto [tx, rx] = unbounded_channel<int>();
    auto waiting = rt->spawn([](Receiver<int> rx) -> Task<int> {
      auto v = co_await rx.recv_async();
      co_return v.value_or(-1);
    }(std::move(rx)));
    const auto start = std::chrono::steady_clock::now();
    // With nothing sent, drive_until returns false, and only after the deadline: at least 50 ms
    // have passed.
    EXPECT_FALSE(rt->drive_until(waiting, start + 50ms));  // nothing sent yet
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_FALSE(waiting.is_finished());
    std::thread sender([tx = std::move(tx)]() mutable { (void)tx.send(7); });
    // The task is driven in 10 ms slices until the thread's send of 7 wakes it and it finishes.
    while (!rt->drive_until(waiting, std::chrono::steady_clock::now() + 10ms)) {
    }
    sender.join();
    // The task has already finished, so wait only collects its result.
    auto r = waiting.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
  });
}

TEST(Executor, EscapingExceptionIsReportedAsPanic) {
  auto rt = make_rt();
  auto h = rt->spawn([]() -> Task<int> {
    // An exception escaping a spawned task is caught and turned into a "task panicked: " error,
    // carrying the exception's message, at join.
    throw std::runtime_error("boom");
    co_return 1;
  }());
  auto r = rt->block_on(h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");
  // A task run directly by block_on, not spawned, lets its exception escape to the caller.
  EXPECT_THROW(rt->block_on([]() -> Task<void> {
    throw std::logic_error("direct");
    co_return;
  }()),
               std::logic_error);
}

TEST(BlockingPool, ClosuresRunOnPoolThreadsInTheRuntimeContext) {
  within(kDeadline, [] {
    auto rt = make_rt();
    // Outside any enter guard, no runtime is current.
    EXPECT_EQ(Runtime::current(), nullptr);
    {
      // The guard makes rt current for the guard's lifetime and restores null when it ends.
      auto ctx = rt->enter();
      EXPECT_EQ(Runtime::current(), rt.get());
    }
    EXPECT_EQ(Runtime::current(), nullptr);
    Runtime* seen = nullptr;
    // The closure runs on a pool thread with rt current there. wait blocks until its result, so
    // `seen` is only read after it has been set.
    auto h = rt->spawn_blocking([&] {
      seen = Runtime::current();
      return 42;
    });
    EXPECT_EQ(h.wait().value(), 42);
    EXPECT_EQ(seen, rt.get());
    auto h2 = rt->spawn_blocking([] { return std::string("x"); });
    // A blocking handle can also be joined as an awaitable through block_on.
    EXPECT_EQ(rt->block_on(h2.join()).value(), "x");
  });
}

TEST(BlockingPool, PoolThreadCanBlockOnAnAwaitable) {
  within(kDeadline, [] {
    auto rt = make_rt();
    auto [otx, orx] = oneshot<int>();
    auto h = rt->spawn_blocking([orx = std::move(orx)]() mutable {
      // A pool thread may run its own block_on on a task, here one waiting on a oneshot that is
      // sent 20 ms later.
      return block_on([](OneshotReceiver<int>& r) -> Task<int> {
        auto v = co_await r.recv_async();
        co_return v.value_or(-1);
      }(orx));
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(otx.send(9).has_value());
    EXPECT_EQ(h.wait().value(), 9);
  });
}

TEST(BlockingPool, GroupBeyondTheLimitIsRefusedWhole) {
  within(kDeadline, [] {
    // The limit is 4 threads. Each job holds its thread until its own gate channel closes.
    auto rt = make_rt({.max_blocking_threads = 4});
    std::vector<BlockingJob> three;
    std::atomic<int> ended{0};
    std::vector<Receiver<int>> gates;
    std::vector<Sender<int>> openers;
    for (int i = 0; i < 5; ++i) {
      auto [s, r] = unbounded_channel<int>();
      openers.push_back(std::move(s));
      gates.push_back(std::move(r));
    }
    // job(i) moves gates[i] into the closure, so each index may be used only once.
    auto job = [&](int i) -> BlockingJob {
      return [r = std::move(gates[i]), &ended]() mutable {
        (void)r.recv();
        ++ended;
      };
    };
    for (int i = 0; i < 3; ++i) three.push_back(job(i));
    // Three jobs fit in the limit of 4 and all start, leaving 1 thread free.
    ASSERT_TRUE(rt->spawn_blocking_all(std::move(three)).has_value());
    EXPECT_EQ(rt->blocking_in_use(), 3u);
    std::vector<BlockingJob> two;
    two.push_back(job(3));
    two.push_back(job(4));
    // Two more jobs need 2 threads with 1 free, so the whole group is refused. Neither job starts,
    // and the count in use stays at 3.
    auto refused = rt->spawn_blocking_all(std::move(two));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "needs 2 threads but only 1 of the runtime's 4 blocking threads are free");
    EXPECT_EQ(rt->blocking_in_use(), 3u);
    // Destroying the senders closes every gate; each job's recv returns and the job ends.
    openers.clear();  // closes every gate: the running jobs end
    rt.reset();       // waits for them
    // Exactly three jobs ran; the refused pair never did.
    EXPECT_EQ(ended.load(), 3);
  });
}

TEST(BlockingPool, ClosuresQueuedPastTheLimitWaitAndUnrunOnesAreCancelled) {
  within(kDeadline, [] {
    auto rt = make_rt({.max_blocking_threads = 1});
    auto [gate_tx, gate_rx] = unbounded_channel<int>();
    // With one pool thread, this closure holds it until the gate gets a value, and returns that
    // value.
    auto first = rt->spawn_blocking([r = std::move(gate_rx)]() mutable { return r.recv().value_or(-1); });
    auto second = rt->spawn_blocking([] { return 2; });
    std::this_thread::sleep_for(30ms);
    // The second closure is queued, not refused, while the only thread is busy.
    EXPECT_FALSE(second.is_finished()) << "only one thread: the second closure waits";
    ASSERT_TRUE(gate_tx.send(1).has_value());
    EXPECT_EQ(first.wait().value(), 1);
    // Once the first closure returns, the queued second one runs on the freed thread.
    EXPECT_EQ(second.wait().value(), 2);

    auto [g2_tx, g2_rx] = unbounded_channel<int>();
    auto busy = rt->spawn_blocking([r = std::move(g2_rx)]() mutable { (void)r.recv(); });
    auto never = rt->spawn_blocking([] { return 3; });
    // The queued closure is aborted before any thread runs it, so its wait gives a cancelled error
    // and 3 is never returned.
    never.abort();
    // Closing the gate lets the busy closure's recv return, which frees the thread.
    g2_tx.close();
    EXPECT_TRUE(busy.wait().has_value());
    auto r = never.wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
  });
}

TEST(Runtime, DestructionCancelsPendingTasksAndJoinsThreads) {
  within(kDeadline, [] {
    std::atomic<bool> frame_dropped{false};
    std::atomic<bool> job_done{false};
    // The handle outlives the runtime, so its result can be read after destruction.
    JoinHandle<int> pending;
    {
      auto rt = make_rt();
      auto [tx, rx] = unbounded_channel<int>();
      pending = rt->spawn([](Receiver<int> rx, std::atomic<bool>* f) -> Task<int> {
        DropFlag guard{f};
        co_return (co_await rx.recv_async()).value_or(0);
      }(std::move(rx), &frame_dropped));
      // Driving one yield starts the task, which suspends on the empty channel.
      rt->block_on(yield_now());  // start it: it now waits on the channel
      (void)rt->spawn_blocking([&] {
        std::this_thread::sleep_for(50ms);
        job_done = true;
      });
    }
    // Leaving the scope destroyed the runtime: the suspended task's frame was destroyed, and the
    // 50 ms closure had finished.
    EXPECT_TRUE(frame_dropped.load());
    EXPECT_TRUE(job_done.load()) << "the destructor waits for running closures";
    auto r = pending.wait();
    // A task cancelled by runtime destruction reports cancelled through its surviving handle.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
  });
}

TEST(Oneshot, ValueNoValueAndClosedReceiver) {
  within(kDeadline, [] {
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(5).has_value()); });
    // recv blocks until the thread sends 5.
    EXPECT_EQ(rx.recv().value(), 5);
    t.join();

    auto [tx2, rx2] = oneshot<int>();
    EXPECT_EQ(rx2.try_recv().error(), TryRecvError::Empty);
    { auto dropped = std::move(tx2); }
    // Once the sender is dropped unsent, try_recv gives Closed rather than Empty, and recv returns
    // no value.
    EXPECT_EQ(rx2.try_recv().error(), TryRecvError::Closed);
    EXPECT_FALSE(rx2.recv().has_value());

    auto [tx3, rx3] = oneshot<int>();
    rx3.close();
    // Sending to a closed oneshot fails and returns the value itself as the error.
    EXPECT_EQ(tx3.send(4).error(), 4);

    auto rt = make_rt();
    auto [tx4, rx4] = oneshot<int>();
    std::thread dropper([tx4 = std::move(tx4)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(tx4);
    });
    // An awaited receive resolves empty when the sender is dropped on another thread without
    // sending.
    EXPECT_FALSE(rt->block_on(rx4.recv_async()).has_value());
    dropper.join();
  });
}

}  // namespace
}  // namespace kestrune::rt
