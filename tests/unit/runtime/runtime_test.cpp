/*
 * Exercises the blocking building blocks of the runtime: cancellation, clocks, intervals, channels
 * and the worker pool. Calls that may block run on a second thread through std::async, while the
 * test thread triggers the event and checks the future with a time limit. Tests about timing rules
 * use a manual clock, whose time moves only when the test advances it. Cancellation tokens are
 * passed into the waiting calls so that a wait can end early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/interval.h"
#include "runtime/pool.h"

namespace melvo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, WakesAWaiterAndRunsCallbacksOnce) {
  CancellationToken token;
  std::atomic<int> calls{0};
  // The registration has to stay in a named variable: once it is destroyed, the callback no longer
  // runs.
  auto reg = token.on_cancel([&] { ++calls; });
  // The token is declared before the future, and a future from std::async waits for its task on
  // destruction, so the captured reference stays valid even if an assertion leaves the test early.
  auto waiter = std::async(std::launch::async, [&] { return token.wait_for(10s); });
  // Gives the waiter time to block, so that cancel most likely has to wake it rather than being
  // seen on entry.
  std::this_thread::sleep_for(20ms);
  token.cancel();
  token.cancel();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(calls.load(), 1);
  // Registering on a cancelled token runs at once.
  auto late = token.on_cancel([&] { ++calls; });
  // One call from the first cancel plus one from the late registration; the second cancel added
  // none.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Cancellation, DroppedRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  { auto reg = token.on_cancel([&] { ran = true; }); }
  // The inner block has already destroyed the registration, so its callback must not run here.
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(Clock, RealSleepEndsPromptlyOnCancel) {
  CancellationToken token;
  auto start = std::chrono::steady_clock::now();
  auto sleeper = std::async(std::launch::async, [&] { return sleep_for(*real_clock(), 30s, token); });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  ASSERT_EQ(sleeper.wait_for(2s), std::future_status::ready);
  // False means the sleep was cut short; a sleep that runs its full time returns true.
  EXPECT_FALSE(sleeper.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Clock, ManualSleepMovesOnlyWithTheTest) {
  ManualClock clock;
  CancellationToken token;
  auto sleeper = std::async(std::launch::async, [&] { return sleep_for(clock, 200ms, token); });
  // The sleeper must be waiting before time moves. If the clock advanced first, the 200 ms would
  // be counted from the later time and the steps below would no longer add up.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(199ms);
  // This waits 50 ms of real time to show that 199 of the 200 manual milliseconds are not enough.
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(sleeper.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
}

TEST(Interval, FirstTickAtOnceAndMissedTicksBackToBack) {
  ManualClock clock;
  CancellationToken token;
  // With a 6 s period the ticks fall due at 0, 6, 12 and 18 s on the manual clock.
  Interval interval(clock, 6s);
  EXPECT_TRUE(interval.tick(token));  // immediate
  // The holder was busy for 13 s: the two missed ticks (6 s, 12 s) fire at once.
  clock.advance(13s);
  EXPECT_TRUE(interval.tick(token));
  EXPECT_TRUE(interval.tick(token));
  EXPECT_EQ(clock.sleepers(), 0);
  // Caught up: the next tick (18 s) waits for the clock.
  auto next = std::async(std::launch::async, [&] { return interval.tick(token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 13 + 4 = 17 s, still short of 18; the further second below reaches it.
  clock.advance(4s);
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

TEST(Channel, ReceiveWaitsForSendAndEndsOnCancelOrClose) {
  Channel<int> ch;
  CancellationToken token;
  auto receiver = std::async(std::launch::async, [&] { return ch.receive(token); });
  std::this_thread::sleep_for(10ms);
  ch.send(5);
  ASSERT_EQ(receiver.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 5);

  auto cancelled = std::async(std::launch::async, [&] { return ch.receive(token); });
  // No pause is needed before this: the queue is empty, so the receiver ends with no value whether
  // it starts before or after the cancel.
  token.cancel();
  ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), std::nullopt);

  ch.send(1);
  ch.close();
  // The first token stays cancelled, so draining the closed channel needs a new one.
  CancellationToken fresh;
  EXPECT_EQ(ch.receive(fresh), 1);  // what was queued is still delivered
  EXPECT_EQ(ch.receive(fresh), std::nullopt);
}

TEST(Channel, NotifierSeesSendsOnEveryWatchedChannel) {
  Channel<int> a;
  Channel<std::string> b;
  auto n = std::make_shared<Notifier>();
  a.watch(n);
  b.watch(n);
  // The count is read before the send. Read afterwards, it would already include the send, and
  // wait_past would wait for another one that never comes.
  auto seen = n->count();
  b.send("x");
  CancellationToken token;
  n->wait_past(seen, token);  // returns at once: the count moved
  EXPECT_EQ(b.try_receive(), "x");
  EXPECT_EQ(a.try_receive(), std::nullopt);
}

TEST(WorkerPool, GrowsSoBlockedTasksNeverStarveOthers) {
  WorkerPool pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  // Four tasks block on the gate while the pool was created with 1, so the quick task below can
  // finish only if the pool adds threads. Each task copies the shared future, since a plain future
  // cannot be copied.
  for (int i = 0; i < 4; ++i) pool.spawn([gate, &done] { gate.wait(); ++done; });
  std::promise<void> quick;
  auto quick_done = quick.get_future();
  pool.spawn([&] { quick.set_value(); });
  // Not fatal on purpose of order: the gate below must still open, or the blocked tasks would
  // never finish.
  EXPECT_EQ(quick_done.wait_for(2s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(done.load(), 4);
}

TEST(WorkerPool, ABurstBeyondTheCapQueuesAndEveryTaskRuns) {
  WorkerPool pool(1, 10s, 4);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i)
    pool.spawn([gate, &done] {
      gate.wait();
      ++done;
    });
  // No task can end while the gate is shut, so the count is stable: 4 threads hold a task each and
  // 46 tasks stay queued.
  EXPECT_EQ(pool.threads(), 4u);
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(done.load(), 50);
}

TEST(WorkerPool, ARefusedThreadLeavesTheTaskQueuedNotLost) {
  // The system gives two threads, then refuses every further one.
  std::atomic<int> started{0};
  // The last argument replaces how threads are started; returning false reports that no thread
  // could be had.
  WorkerPool pool(1, 10s, 64, [&](std::function<void()> body) {
    if (started.load() >= 2) return false;
    ++started;
    std::thread(std::move(body)).detach();
    return true;
  });
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i)
    pool.spawn([gate, &done] {
      gate.wait();
      ++done;
    });
  EXPECT_EQ(pool.threads(), 2u);
  // Of 20 spawns the first two get a thread, and each of the other 18 tries once and is refused.
  // Their tasks still run on the two threads once the gate opens.
  EXPECT_EQ(pool.failed_starts(), 18u);
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(5s));
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace melvo::runtime
