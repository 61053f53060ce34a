#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::Duration;

// ---------------------------------------------------------------------------
// Manual clock

TEST(ManualClockTest, OneShotFiresOnceAtItsDueTime) {
  ManualClock clock(10s);
  auto timer = clock.createTimer();
  std::vector<Duration> firedAt;
  timer->start(100ms, 0ms, [&] { firedAt.push_back(clock.now()); });
  EXPECT_TRUE(timer->isActive());

  clock.advance(99ms);
  EXPECT_TRUE(firedAt.empty());
  clock.advance(1ms);
  ASSERT_EQ(firedAt, std::vector<Duration>{10s + 100ms});
  EXPECT_FALSE(timer->isActive());

  clock.advance(10s);
  EXPECT_EQ(firedAt.size(), 1u);
  EXPECT_EQ(clock.now(), 10s + 100ms + 10s);
}

TEST(ManualClockTest, RepeatingTimerFiresForEveryPeriodWithinOneAdvance) {
  ManualClock clock(0s);
  auto timer = clock.createTimer();
  std::vector<Duration> firedAt;
  timer->start(5ms, 10ms, [&] { firedAt.push_back(clock.now()); });

  clock.advance(36ms);
  EXPECT_EQ(firedAt, (std::vector<Duration>{5ms, 15ms, 25ms, 35ms}));
  EXPECT_EQ(clock.now(), 36ms);
  EXPECT_TRUE(timer->isActive());

  clock.advance(9ms);  // 45 ms: one more, still on the original schedule
  EXPECT_EQ(firedAt.back(), 45ms);
  EXPECT_EQ(firedAt.size(), 5u);
}

// A stalled queue: the timer is held back while time moves, then fires late
// at the next advance as a late system timer does (the first missed call and
// one for the periods collapsed after it), then keeps to its first schedule.
TEST(ManualClockTest, StallHoldsTimersBackThenFiresThemOnceLate) {
  ManualClock clock(0s);
  auto timer = clock.createTimer();
  std::vector<Duration> firedAt;
  timer->start(10ms, 10ms, [&] { firedAt.push_back(clock.now()); });
  clock.advance(10ms);
  clock.stall(43ms);
  EXPECT_EQ(firedAt, std::vector<Duration>{10ms}) << "nothing fires during the stall";
  EXPECT_EQ(clock.now(), 53ms);
  clock.advance(0ms);
  EXPECT_EQ(firedAt, (std::vector<Duration>{10ms, 53ms, 53ms}));
  clock.advance(7ms);
  EXPECT_EQ(firedAt, (std::vector<Duration>{10ms, 53ms, 53ms, 60ms}));
}

TEST(ManualClockTest, TimersFireInDueOrderAcrossTimers) {
  ManualClock clock(0s);
  std::vector<std::string> order;
  auto fast = clock.createTimer();
  auto slow = clock.createTimer();
  auto once = clock.createTimer();
  slow->start(30ms, 30ms, [&] { order.push_back("slow@" + std::to_string(clock.now() / 1ms)); });
  fast->start(20ms, 20ms, [&] { order.push_back("fast@" + std::to_string(clock.now() / 1ms)); });
  once->start(50ms, 0ms, [&] { order.push_back("once@" + std::to_string(clock.now() / 1ms)); });

  clock.advance(60ms);
  // At 60 ms both repeating timers are due; slow was armed first.
  EXPECT_EQ(order, (std::vector<std::string>{"fast@20", "slow@30", "fast@40", "once@50", "slow@60", "fast@60"}));
}

TEST(ManualClockTest, CancelStopsFurtherCallbacksIncludingFromInsideACallback) {
  ManualClock clock(0s);
  auto timer = clock.createTimer();
  int calls = 0;
  timer->start(1ms, 1ms, [&] {
    if (++calls == 3) timer->cancel();
  });
  clock.advance(10ms);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(timer->isActive());

  auto other = clock.createTimer();
  int otherCalls = 0;
  other->start(5ms, 0ms, [&] { ++otherCalls; });
  other->cancel();
  clock.advance(10ms);
  EXPECT_EQ(otherCalls, 0);
}

TEST(ManualClockTest, ReArmReplacesTheScheduleAndWorksFromInsideTheCallback) {
  ManualClock clock(0s);
  auto timer = clock.createTimer();
  std::vector<Duration> firedAt;
  timer->start(10ms, 0ms, [&] { firedAt.push_back(-1ms); });
  // Re-arming before it fires replaces the first callback and schedule.
  timer->start(20ms, 0ms, [&] {
    firedAt.push_back(clock.now());
    if (firedAt.size() < 3) {
      // One-shot re-armed from its own callback, as retry timers do.
      timer->start(5ms, 0ms, [&] { firedAt.push_back(clock.now()); });
    }
  });
  clock.advance(100ms);
  EXPECT_EQ(firedAt, (std::vector<Duration>{20ms, 25ms}));
}

TEST(ManualClockTest, TimerCreatedInsideACallbackFiresWithinTheSameAdvance) {
  ManualClock clock(0s);
  auto first = clock.createTimer();
  std::unique_ptr<Timer> second;
  std::vector<Duration> secondFiredAt;
  first->start(10ms, 0ms, [&] {
    second = clock.createTimer();
    second->start(0ms, 15ms, [&] { secondFiredAt.push_back(clock.now()); });
  });
  clock.advance(50ms);
  EXPECT_EQ(secondFiredAt, (std::vector<Duration>{10ms, 25ms, 40ms}));
}

TEST(ManualClockTest, DestroyingATimerCancelsIt) {
  ManualClock clock(0s);
  int calls = 0;
  {
    auto timer = clock.createTimer();
    timer->start(1ms, 1ms, [&] { ++calls; });
    clock.advance(2ms);
  }
  clock.advance(10ms);
  EXPECT_EQ(calls, 2);
}

TEST(ManualClockTest, TimerDestroyedByAnotherTimersCallbackDoesNotFire) {
  ManualClock clock(0s);
  auto killer = clock.createTimer();
  auto victim = clock.createTimer();
  int victimCalls = 0;
  killer->start(5ms, 0ms, [&] { victim.reset(); });
  victim->start(5ms, 0ms, [&] { ++victimCalls; });  // same due time, armed later
  clock.advance(10ms);
  EXPECT_EQ(victimCalls, 0);
}

TEST(ManualClockTest, WallTimeMovesWithAdvanceAndCanBeSet) {
  const auto wallStart = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  ManualClock clock(1000s, wallStart);
  EXPECT_EQ(clock.wallNow(), wallStart);
  clock.advance(90s);
  EXPECT_EQ(clock.wallNow(), wallStart + 90s);
  EXPECT_DOUBLE_EQ(clock.nowSeconds(), 1090.0);

  const auto later = wallStart + std::chrono::hours(5);
  clock.setWallTime(later);
  clock.advance(1s);
  EXPECT_EQ(clock.wallNow(), later + 1s);
  EXPECT_EQ(clock.now(), 1091s);
}

TEST(ManualClockTest, NowIsSafeAndMonotonicWhileAnotherThreadAdvances) {
  ManualClock clock(0s);
  auto timer = clock.createTimer();
  std::atomic<int> calls{0};
  timer->start(1ms, 1ms, [&] { ++calls; });
  std::atomic<bool> finished{false};
  std::atomic<bool> wentBackwards{false};
  std::thread reader([&] {
    Duration last = clock.now();
    while (!finished.load()) {
      const Duration current = clock.now();
      if (current < last) wentBackwards = true;
      last = current;
      (void)clock.wallNow();
    }
  });
  for (int i = 0; i < 2000; ++i) clock.advance(1ms);
  finished = true;
  reader.join();
  EXPECT_FALSE(wentBackwards.load());
  EXPECT_EQ(calls.load(), 2000);
  EXPECT_EQ(clock.now(), 2s);
}

TEST(ManualClockTest, ManualTimersIgnoreTheQueueAndFireInline) {
  IoContextPool pool(1);
  SerialQueue queue(pool, "test.manual");
  ManualClock clock(0s);
  auto timer = clock.createTimer(queue);
  std::thread::id firedOn;
  timer->start(1ms, 0ms, [&] { firedOn = std::this_thread::get_id(); });
  clock.advance(1ms);
  EXPECT_EQ(firedOn, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------
// Repeat schedule

TEST(NextRepeatDueTest, StaysOnTheOriginalScheduleAndCollapsesLongStalls) {
  struct Case {
    Duration scheduled, interval, now, expected;
  };
  const Case cases[] = {
      {100ms, 10ms, 100ms, 110ms},  // on time
      {100ms, 10ms, 104ms, 110ms},  // fired late: no drift
      {100ms, 10ms, 112ms, 110ms},  // next already due: one immediate catch-up
      {100ms, 10ms, 119ms, 110ms},  // still less than a whole period behind
      {100ms, 10ms, 120ms, 120ms},  // a whole period missed: skipped, phase kept
      {100ms, 10ms, 135ms, 130ms},  // two missed: one call now, then on phase
      {100ms, 10ms, 99ms, 110ms},   // early wake-up does not pull it forward
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextRepeatDue(c.scheduled, c.interval, c.now), c.expected)
        << "scheduled " << c.scheduled.count() << " now " << c.now.count();
  }
}

// ---------------------------------------------------------------------------
// System clock: real Asio timers on a queue. These wait for the timers they
// arm (on a condition, never a fixed sleep) and assert no durations.

class SystemClockTest : public ::testing::Test {
 protected:
  // Blocks until `pred` holds; fails the test after a generous limit.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, pred);
  }
  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  IoContextPool pool{2};
  SerialQueue queue{pool, "test.system-clock"};
  std::mutex mutex;
  std::condition_variable changed;
};

TEST_F(SystemClockTest, OneShotFiresOnItsQueueNoEarlierThanItsDelay) {
  auto& clock = SystemClock::shared();
  auto timer = clock.createTimer(queue);
  bool fired = false;
  bool onQueue = false;
  Duration firedAt{};
  const Duration armedAt = clock.now();
  timer->start(5ms, 0ms, [&] {
    std::lock_guard lock(mutex);
    onQueue = queue.isCurrent();
    firedAt = clock.now();
    fired = true;
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return fired; }));
  EXPECT_TRUE(onQueue);
  EXPECT_GE(firedAt - armedAt, 5ms);
  EXPECT_FALSE(timer->isActive());
}

TEST_F(SystemClockTest, RepeatingTimerKeepsItsScheduleUntilCancelledOnItsQueue) {
  auto& clock = SystemClock::shared();
  auto timer = clock.createTimer(queue);
  std::vector<Duration> firedAt;
  const Duration armedAt = clock.now();
  timer->start(2ms, 3ms, [&] {
    std::lock_guard lock(mutex);
    firedAt.push_back(clock.now());
    if (firedAt.size() == 4) timer->cancel();
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return firedAt.size() >= 4; }));

  // A later timer on the same queue: once it has fired, any stray call of the
  // cancelled one would have been due long before.
  auto sentinel = clock.createTimer(queue);
  bool sentinelFired = false;
  sentinel->start(30ms, 0ms, [&] {
    std::lock_guard lock(mutex);
    sentinelFired = true;
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return sentinelFired; }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(firedAt.size(), 4u);
  for (std::size_t i = 0; i < firedAt.size(); ++i) {
    EXPECT_GE(firedAt[i] - armedAt, 2ms + 3ms * static_cast<int>(i)) << "call " << i;
  }
}

TEST_F(SystemClockTest, CancelAndDestroyFromAnotherThreadPreventPendingCallbacks) {
  auto& clock = SystemClock::shared();
  std::atomic<int> cancelledCalls{0};
  std::atomic<int> destroyedCalls{0};
  auto cancelled = clock.createTimer(queue);
  auto destroyed = clock.createTimer(queue);
  // Hold the queue so that both timers expire while their handlers cannot run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue.post([released] { released.wait(); });
  struct Releaser {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }  // a failed assertion must not leave the pool stuck
  } releaseQueue{release};
  cancelled->start(1ms, 0ms, [&] { ++cancelledCalls; });
  destroyed->start(1ms, 1ms, [&] { ++destroyedCalls; });
  // A later probe on a free queue: once it fires, both timers have expired and
  // their handlers wait behind the held queue.
  SerialQueue probeQueue(pool, "test.probe");
  auto probe = clock.createTimer(probeQueue);
  bool probeFired = false;
  probe->start(5ms, 0ms, [&] {
    std::lock_guard lock(mutex);
    probeFired = true;
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return probeFired; }));
  cancelled->cancel();
  destroyed.reset();
  EXPECT_FALSE(cancelled->isActive());
  releaseQueue();

  auto sentinel = clock.createTimer(queue);
  bool sentinelFired = false;
  sentinel->start(20ms, 0ms, [&] {
    std::lock_guard lock(mutex);
    sentinelFired = true;
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return sentinelFired; }));
  EXPECT_EQ(cancelledCalls.load(), 0);
  EXPECT_EQ(destroyedCalls.load(), 0);
}

TEST_F(SystemClockTest, ReArmFromTheCallbackRunsTheNewSchedule) {
  auto& clock = SystemClock::shared();
  auto timer = clock.createTimer(queue);
  std::vector<std::string> calls;
  timer->start(1ms, 1ms, [&] {
    std::lock_guard lock(mutex);
    calls.push_back("repeating");
    timer->start(2ms, 0ms, [&] {
      std::lock_guard inner(mutex);
      calls.push_back("one-shot");
      changed.notify_all();
    });
  });
  ASSERT_TRUE(waitFor([&] { return !calls.empty() && calls.back() == "one-shot"; }));
  auto sentinel = clock.createTimer(queue);
  bool sentinelFired = false;
  sentinel->start(20ms, 0ms, [&] {
    std::lock_guard lock(mutex);
    sentinelFired = true;
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return sentinelFired; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"repeating", "one-shot"}));
}

}  // namespace
}  // namespace talvo
