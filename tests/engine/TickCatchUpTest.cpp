// The moments the ticks stand for: every tick the period after the one
// before, whatever drives them; the periods a late fallback timer still
// owes run back to back within the bound, none beyond it; a device's
// callbacks get one tick each, whatever their times.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/audio/TickCatchUp.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One tick a plan asks for: the moment it stands for, and whether it is a
// caught-up period (no device input) or the event's own tick.
struct Tick {
  nanoseconds moment;
  bool caughtUp;
  bool operator==(const Tick&) const = default;
};

void appendTicks(const TickCatchUpPlan& plan, std::vector<Tick>& ticks) {
  for (std::uint32_t k = 0; k < plan.periods; ++k) {
    ticks.push_back({plan.firstDue + static_cast<std::int64_t>(k) * plan.interval, true});
  }
  if (plan.own) ticks.push_back({*plan.own, false});
}

// Every tick stands for the period after the one before, or later.
void expectForwardOnly(const std::vector<Tick>& ticks) {
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GT(ticks[i].moment, ticks[i - 1].moment) << "tick " << i;
  }
}

TEST(TickScheduleTest, TheTimerRunsEveryOwedPeriodWithinTheBoundAndSkipsBeyondIt) {
  struct Case {
    const char* what;
    nanoseconds firedAt;  // the timer starts at 10 ms, period 10 ms
    std::uint32_t periods;
    std::uint64_t skipped;
    nanoseconds own;
    nanoseconds nextFiresAt;  // the timer's next wake-up on time
  };
  const Case cases[] = {
      {"at once", 10ms, 0, 0, 10ms, 20ms},
      {"a little late", 14ms, 0, 0, 10ms, 20ms},
      {"a 40 ms stall", 50ms, 4, 0, 50ms, 60ms},
      {"held up exactly the bound", 110ms, 10, 0, 110ms, 120ms},
      {"beyond the bound", 250ms, 0, 24, 250ms, 260ms},
      {"beyond the bound, between periods", 253ms, 0, 24, 250ms, 260ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickSchedule schedule;
    EXPECT_EQ(schedule.followTimer(10ms, 10ms), 10ms) << "the first period is due at once";
    const TickCatchUpPlan plan = schedule.timerFired(c.firedAt);
    EXPECT_EQ(plan.interval, 10ms);
    EXPECT_EQ(plan.periods, c.periods);
    EXPECT_EQ(plan.skipped, c.skipped);
    EXPECT_EQ(plan.behind, c.firedAt - 10ms);
    if (plan.periods > 0) {
      EXPECT_EQ(plan.firstDue, 10ms);
    }
    EXPECT_EQ(plan.own, c.own);
    const TickCatchUpPlan next = schedule.timerFired(c.nextFiresAt);
    EXPECT_EQ(next.own, c.nextFiresAt) << "the schedule goes on where the last run period ended";
    EXPECT_EQ(next.periods, 0u);
    EXPECT_EQ(next.skipped, 0u);
  }
  // A late system timer fires a second time at once for the periods it
  // collapsed; they ran with the first call.
  TickSchedule schedule;
  schedule.followTimer(0ms, 10ms);
  std::vector<Tick> ticks;
  appendTicks(schedule.timerFired(0ms), ticks);
  appendTicks(schedule.timerFired(45ms), ticks);
  const TickCatchUpPlan again = schedule.timerFired(45ms);
  EXPECT_EQ(again.periods, 0u);
  EXPECT_FALSE(again.own);
  appendTicks(schedule.timerFired(50ms), ticks);
  const std::vector<Tick> expected = {{0ms, false}, {10ms, true},  {20ms, true},
                                      {30ms, true}, {40ms, false}, {50ms, false}};
  EXPECT_EQ(ticks, expected);
}

// A device's callbacks as a busy machine hands them over: block k is ready
// at k periods of 10 ms (less `ppm` drift); a device whose hardware period
// is `burst` blocks hands each group over at once when its last block is
// ready; `late` callbacks from `lateFrom` on come `lateBy` after their block
// was ready (held back, then handed over as fast as the caller takes
// them); `lost` blocks from `lostFrom` on never come at all.
struct Callbacks {
  const char* what;
  int blocks = 0;
  int burst = 1;
  int lateFrom = 0;
  int late = 0;
  nanoseconds lateBy{};
  int lostFrom = 0;
  int lost = 0;
  double ppm = 0;
  nanoseconds jitter{};
};

std::vector<nanoseconds> arrivals(const Callbacks& c) {
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<std::int64_t> spread(-c.jitter.count(), c.jitter.count());
  const double period = 10e6 / (1 + c.ppm * 1e-6);
  std::vector<nanoseconds> times;
  nanoseconds last{};
  for (int k = 0; k < c.blocks; ++k) {
    if (k >= c.lostFrom && k < c.lostFrom + c.lost) continue;
    const int handedWith = (k / c.burst + 1) * c.burst - 1;  // the burst's last block
    nanoseconds at = 1s + nanoseconds(std::llround(handedWith * period));
    if (k >= c.lateFrom && k < c.lateFrom + c.late) at += c.lateBy;
    if (c.jitter.count() > 0) at += nanoseconds(spread(random));
    at = std::max(at, last);  // callbacks come in order
    times.push_back(at);
    last = at;
  }
  return times;
}

// Whatever the callbacks' times, bursts, gaps or drift: exactly one tick
// each, in their order, none added or skipped, each stamped one period
// after the one before, due when its callback came.
TEST(TickScheduleTest, EveryCallbackGetsExactlyOneTickWhateverItsTimes) {
  const Callbacks cases[] = {
      {.what = "on time", .blocks = 500},
      {.what = "bursts of 2", .blocks = 500, .burst = 2},
      {.what = "bursts of 4", .blocks = 500, .burst = 4},
      {.what = "one callback 35 ms late", .blocks = 500, .lateFrom = 200, .late = 1, .lateBy = 35ms},
      {.what = "held back 150 ms, then handed over at once",
       .blocks = 500,
       .lateFrom = 200,
       .late = 15,
       .lateBy = 150ms},
      {.what = "late by 8.5 ms for ten seconds", .blocks = 2'000, .lateFrom = 100, .late = 1'000, .lateBy = 8500us},
      {.what = "three blocks lost", .blocks = 500, .lostFrom = 250, .lost = 3},
      {.what = "a second lost in bursts of 4", .blocks = 1'000, .burst = 4, .lostFrom = 300, .lost = 100},
      {.what = "0.5 % slow with 3 ms jitter", .blocks = 60'000, .ppm = -5'000, .jitter = 3ms},
      {.what = "0.5 % fast with 3 ms jitter", .blocks = 60'000, .ppm = 5'000, .jitter = 3ms},
  };
  for (const Callbacks& c : cases) {
    SCOPED_TRACE(c.what);
    TickSchedule schedule;
    schedule.followDevice();
    const std::vector<nanoseconds> times = arrivals(c);
    std::vector<Tick> ticks;
    std::size_t wrongDue = 0;
    for (const nanoseconds at : times) {
      const TickCatchUpPlan plan = schedule.callbackArrived(at, 10ms);
      EXPECT_EQ(plan.skipped, 0u);
      if (plan.ownDue != at) ++wrongDue;
      appendTicks(plan, ticks);
    }
    ASSERT_EQ(ticks.size(), times.size()) << "one tick per callback";
    EXPECT_EQ(wrongDue, 0u);
    std::size_t caughtUp = 0;
    std::size_t badSteps = 0;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      if (ticks[i].caughtUp) ++caughtUp;
      if (i > 0 && ticks[i].moment - ticks[i - 1].moment != 10ms) ++badSteps;
    }
    EXPECT_EQ(caughtUp, 0u) << "a tick without its callback's block";
    EXPECT_EQ(badSteps, 0u) << "the stamps step by one period";
    EXPECT_EQ(ticks.front().moment, times.front()) << "the first tick ever takes the host clock's moment";
  }
}

// The timer and the devices take turns (a device set up while the timer
// stands in, a device that fails and is set up again): the ticks go on from
// the last one, never back and never twice for one moment; the timer's
// first tick comes at once.
TEST(TickScheduleTest, TheStampsGoOnAcrossTheTimerAndTheDevicesTakingTurns) {
  TickSchedule schedule;
  std::vector<Tick> ticks;
  EXPECT_EQ(schedule.followTimer(0ms, 10ms), 0ms);
  appendTicks(schedule.timerFired(0ms), ticks);
  appendTicks(schedule.timerFired(10ms), ticks);
  // The device's first block arrives before the timer's next period.
  schedule.followDevice();
  appendTicks(schedule.callbackArrived(17ms, 10ms), ticks);
  appendTicks(schedule.callbackArrived(27ms, 10ms), ticks);
  // A timer run that raced its cancelling owes nothing.
  EXPECT_FALSE(schedule.timerFired(30ms).own);
  appendTicks(schedule.callbackArrived(37ms, 10ms), ticks);
  // The device is set up again (the timer stands in meanwhile, at once):
  // its blocks come 3 ms earlier in the period than before, and the stamps
  // go on from the last one.
  EXPECT_EQ(schedule.followTimer(41ms, 10ms), 41ms) << "at once";
  appendTicks(schedule.timerFired(41ms), ticks);
  schedule.followDevice();
  appendTicks(schedule.callbackArrived(44ms, 10ms), ticks);
  appendTicks(schedule.callbackArrived(54ms, 10ms), ticks);
  // The device goes silent; the timer stands in a little later, at once.
  // What the device did not deliver (64, 74 and 84 ms by its pace) is lost:
  // the timer's first tick is the period after the last block's.
  EXPECT_EQ(schedule.followTimer(95ms, 10ms), 95ms);
  const TickCatchUpPlan standIn = schedule.timerFired(95ms);
  EXPECT_EQ(standIn.periods, 0u);
  EXPECT_EQ(standIn.skipped, 0u);
  appendTicks(standIn, ticks);
  appendTicks(schedule.timerFired(105ms), ticks);
  const std::vector<Tick> expected = {{0ms, false},  {10ms, false}, {20ms, false}, {30ms, false},
                                      {40ms, false}, {50ms, false}, {60ms, false}, {70ms, false},
                                      {80ms, false}, {90ms, false}};
  EXPECT_EQ(ticks, expected);
  expectForwardOnly(ticks);
  // A running timer given a new period keeps its next due moment.
  EXPECT_EQ(schedule.followTimer(107ms, 10ms), 115ms);
  // After a long silence (a stopped engine, the watchdog's restart) the
  // timer starts at once, and the stamps move past the silence of its own
  // schedule.
  EXPECT_EQ(schedule.followTimer(3s, 10ms), 3s);
  const TickCatchUpPlan restarted = schedule.timerFired(3s);
  EXPECT_EQ(restarted.own, 3s - 20ms) << "the 288 periods of silence after the tick stamped 90 ms";
  EXPECT_EQ(restarted.ownDue, 3s);
  EXPECT_EQ(restarted.periods, 0u);
  EXPECT_EQ(restarted.skipped, 0u);
}

// A device's blocks over a simulated day, its clock off the host's by up
// to 500 ppm either way and its callbacks jittering by up to 3 ms: one tick
// per block, every one with the block's input, none caught up or skipped,
// each stamped one period after the one before. The stamps lead or lag the host clock by the drift (43 s at
// +500 ppm), and when the device then fails, the timer still ticks at once.
TEST(TickScheduleTest, ADriftingJitteringDeviceGetsOneTickPerBlockForADay) {
  constexpr std::int64_t kBlocksPerDay = 24 * 3600 * 100;
  for (const double ppm : {-500.0, -50.0, 50.0, 500.0}) {
    SCOPED_TRACE(ppm);
    const double period = 10e6 / (1 + ppm * 1e-6);  // host nanoseconds per block
    std::mt19937_64 random(static_cast<std::uint64_t>(ppm + 1000));
    std::uniform_int_distribution<std::int64_t> jitter(-3'000'000, 3'000'000);
    TickSchedule schedule;
    schedule.followDevice();
    const nanoseconds start = 1000s;
    std::uint64_t ticks = 0;
    std::uint64_t withoutInput = 0;
    std::uint64_t skipped = 0;
    std::uint64_t badSteps = 0;
    std::optional<nanoseconds> lastStamp;
    nanoseconds arrival{};
    for (std::int64_t block = 0; block < kBlocksPerDay; ++block) {
      arrival = start + nanoseconds(std::llround(static_cast<double>(block) * period) + jitter(random));
      const TickCatchUpPlan plan = schedule.callbackArrived(arrival, 10ms);
      withoutInput += plan.periods;
      skipped += plan.skipped;
      if (!plan.own) continue;
      ++ticks;
      if (lastStamp && *plan.own - *lastStamp != 10ms) ++badSteps;
      lastStamp = plan.own;
    }
    EXPECT_EQ(ticks, static_cast<std::uint64_t>(kBlocksPerDay));
    EXPECT_EQ(withoutInput, 0u);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(badSteps, 0u);
    // The stamps ran ahead of the host clock (a fast device) or behind it.
    const double lead = std::chrono::duration<double>(*lastStamp - arrival).count();
    EXPECT_NEAR(lead, static_cast<double>(kBlocksPerDay - 1) * (10e6 - period) * 1e-9, 0.01);
    if (ppm > 0) {
      EXPECT_GT(lead, 4.0);
    }
    // The device fails: the timer's first tick comes at once, whatever the
    // stamps' lead, and stands for the period after the last block's.
    const nanoseconds failedAt = arrival + 2s;
    EXPECT_EQ(schedule.followTimer(failedAt, 10ms), failedAt);
    const TickCatchUpPlan first = schedule.timerFired(failedAt);
    ASSERT_TRUE(first.own);
    EXPECT_GT(*first.own, *lastStamp);
    EXPECT_EQ(first.periods, 0u);
  }
}

}  // namespace
}  // namespace talvo
