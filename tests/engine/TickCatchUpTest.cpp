// The moments the ticks stand for: every tick the period after the one
// before, whatever drives them; the periods a late timer or a device that
// lost blocks still owes run back to back within the bound, none beyond it;
// blocks a device held and hands over late pay for their periods themselves.

#include <gtest/gtest.h>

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

TEST(TickScheduleTest, EachDeviceBlockStandsForTheNextPeriodAndOnlyLostBlocksAreCaughtUp) {
  struct Case {
    const char* what;
    std::vector<nanoseconds> arrivals;  // 10 ms blocks
    std::vector<Tick> ticks;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"on time", {0ms, 10ms, 20ms, 30ms}, {{0ms, false}, {10ms, false}, {20ms, false}, {30ms, false}}, 0},
      {"jitter",
       {0ms, 14ms, 20ms, 33ms, 40ms},
       {{0ms, false}, {10ms, false}, {20ms, false}, {30ms, false}, {40ms, false}},
       0},
      {"two blocks at once every other period",
       {0ms, 0ms, 20ms, 20ms, 40ms, 40ms},
       {{0ms, false}, {10ms, false}, {20ms, false}, {30ms, false}, {40ms, false}, {50ms, false}},
       0},
      {"a 40 ms gap, then the four blocks held meanwhile back to back",
       {0ms, 10ms, 50ms, 50ms, 50ms, 50ms, 60ms, 70ms},
       {{0ms, false},
        {10ms, false},
        {20ms, false},
        {30ms, false},
        {40ms, false},
        {50ms, false},
        {60ms, false},
        {70ms, false}},
       0},
      {"a 40 ms gap with three blocks lost: owed once the device keeps its pace again",
       {0ms, 10ms, 50ms, 60ms, 70ms},
       {{0ms, false},
        {10ms, false},
        {20ms, false},
        {30ms, true},
        {40ms, true},
        {50ms, true},
        {60ms, false},
        {70ms, false}},
       0},
      {"a 40 ms gap, three blocks held and one lost",
       {0ms, 10ms, 50ms, 50ms, 50ms, 60ms},
       {{0ms, false}, {10ms, false}, {20ms, false}, {30ms, false}, {40ms, false}, {50ms, true}, {60ms, false}},
       0},
      {"one callback a period and more late, made up by a burst",
       {0ms, 10ms, 32ms, 32ms, 40ms, 50ms},
       {{0ms, false}, {10ms, false}, {20ms, false}, {30ms, false}, {40ms, false}, {50ms, false}},
       0},
      {"a stall beyond the bound skips what the device lost",
       {0ms, 10ms, 310ms, 320ms, 330ms},
       {{0ms, false}, {10ms, false}, {20ms, false}, {320ms, false}, {330ms, false}},
       29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickSchedule schedule;
    std::vector<Tick> ticks;
    std::uint64_t skipped = 0;
    for (const nanoseconds arrival : c.arrivals) {
      const TickCatchUpPlan plan = schedule.blockArrived(1s + arrival, 10ms);
      skipped += plan.skipped;
      if (plan.skipped > 0) {
        EXPECT_EQ(plan.behind, 290ms);
      }
      appendTicks(plan, ticks);
    }
    for (Tick& tick : ticks) tick.moment -= 1s;
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(skipped, c.skipped);
  }
}

// The timer and the devices take turns (a device set up while the timer
// stands in, a device that fails and is set up again): the ticks go on from
// the last one, never back and never twice for one moment.
TEST(TickScheduleTest, TheStampsGoOnAcrossTheTimerAndTheDevicesTakingTurns) {
  TickSchedule schedule;
  std::vector<Tick> ticks;
  EXPECT_EQ(schedule.followTimer(0ms, 10ms), 0ms);
  appendTicks(schedule.timerFired(0ms), ticks);
  appendTicks(schedule.timerFired(10ms), ticks);
  // The device's first block arrives before the timer's next period.
  schedule.followDevice();
  appendTicks(schedule.blockArrived(17ms, 10ms), ticks);
  appendTicks(schedule.blockArrived(27ms, 10ms), ticks);
  // A timer run that raced its cancelling owes nothing.
  EXPECT_FALSE(schedule.timerFired(30ms).own);
  appendTicks(schedule.blockArrived(37ms, 10ms), ticks);
  // The device is set up again: its blocks come 3 ms earlier in the period
  // than before, and the stamps stay where they were.
  EXPECT_EQ(schedule.followTimer(41ms, 10ms), 50ms) << "the next period starts where the last one ends";
  schedule.followDevice();
  appendTicks(schedule.blockArrived(44ms, 10ms), ticks);
  appendTicks(schedule.blockArrived(54ms, 10ms), ticks);
  // The device goes silent; the timer stands in a little later and runs
  // the periods owed since the last block.
  EXPECT_EQ(schedule.followTimer(95ms, 10ms), 70ms);
  appendTicks(schedule.timerFired(95ms), ticks);
  const std::vector<Tick> expected = {{0ms, false},  {10ms, false}, {20ms, false}, {30ms, false}, {40ms, false},
                                      {50ms, false}, {60ms, false}, {70ms, true},  {80ms, true},  {90ms, false}};
  EXPECT_EQ(ticks, expected);
  expectForwardOnly(ticks);
  // After a long silence (the watchdog's restart) the timer starts from now.
  EXPECT_EQ(schedule.followTimer(3s, 10ms), 3s);
  const TickCatchUpPlan restarted = schedule.timerFired(3s);
  EXPECT_EQ(restarted.own, 3s);
  EXPECT_EQ(restarted.periods, 0u);
  EXPECT_EQ(restarted.skipped, 0u);
}

}  // namespace
}  // namespace talvo
