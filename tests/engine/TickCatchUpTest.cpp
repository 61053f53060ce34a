// Which periods a late tick still owes: every one within the bound, back to
// back from the first missed due moment; none beyond it.

#include <gtest/gtest.h>

#include "engine/audio/TickCatchUp.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(TimerCatchUpTest, RunsEveryOwedPeriodWithinTheBoundAndSkipsBeyondIt) {
  struct Case {
    const char* what;
    nanoseconds firedAt;  // first due moment is 10 ms, period 10 ms
    nanoseconds firstDue;
    std::uint32_t periods;
    std::uint64_t skipped;
    nanoseconds nextFiresAt;  // the timer's next wake-up on time
    std::uint32_t nextPeriods;
  };
  const Case cases[] = {
      {"on time", 10ms, 10ms, 1, 0, 20ms, 1},
      {"a little late", 14ms, 10ms, 1, 0, 20ms, 1},
      {"a 40 ms stall", 50ms, 10ms, 5, 0, 60ms, 1},
      {"held up exactly the bound", 110ms, 10ms, 11, 0, 120ms, 1},
      {"beyond the bound", 250ms, 250ms, 1, 24, 260ms, 1},
      {"beyond the bound, between periods", 253ms, 250ms, 1, 24, 260ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimerCatchUp schedule;
    schedule.reset(10ms, 10ms);
    const TickCatchUpPlan plan = schedule.due(c.firedAt);
    EXPECT_EQ(plan.firstDue, c.firstDue);
    EXPECT_EQ(plan.interval, 10ms);
    EXPECT_EQ(plan.periods, c.periods);
    EXPECT_EQ(plan.skipped, c.skipped);
    EXPECT_EQ(plan.behind, c.firedAt - 10ms);
    const TickCatchUpPlan next = schedule.due(c.nextFiresAt);
    EXPECT_EQ(next.firstDue, c.nextFiresAt) << "the schedule goes on where the last run period ended";
    EXPECT_EQ(next.periods, c.nextPeriods);
    EXPECT_EQ(next.skipped, 0u);
  }
  // A late system timer fires a second time at once for the periods it
  // collapsed; they ran with the first call.
  TimerCatchUp schedule;
  schedule.reset(10ms, 10ms);
  EXPECT_EQ(schedule.due(55ms).periods, 5u);
  EXPECT_EQ(schedule.due(55ms).periods, 0u);
  EXPECT_EQ(schedule.due(60ms).periods, 1u);
}

TEST(DeviceCatchUpTest, RunsTheBlocksALateCallbackLeftOut) {
  struct Case {
    const char* what;
    nanoseconds gap;  // after a block at 1 s, 10 ms blocks
    std::uint32_t periods;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"on time", 10ms, 0, 0},
      {"jitter", 14ms, 0, 0},
      {"two blocks at once, as bursty devices deliver", 20ms, 0, 0},
      {"three blocks' length: two missed", 30ms, 2, 0},
      {"a 40 ms stall", 50ms, 4, 0},
      {"a stall beyond the bound", 250ms, 0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceCatchUp device;
    EXPECT_EQ(device.arrived(1s, 10ms).periods, 0u) << "the first block owes nothing";
    const TickCatchUpPlan plan = device.arrived(1s + c.gap, 10ms);
    EXPECT_EQ(plan.periods, c.periods);
    EXPECT_EQ(plan.skipped, c.skipped);
    if (plan.periods > 0) {
      EXPECT_EQ(plan.firstDue, 1s + 10ms);
    }
    EXPECT_EQ(device.arrived(1s + c.gap + 10ms, 10ms).periods, 0u) << "the next block on time owes nothing";
  }
  DeviceCatchUp device;
  device.arrived(1s, 10ms);
  device.reset();
  EXPECT_EQ(device.arrived(2s, 10ms).periods, 0u) << "a new set-up starts afresh";
}

}  // namespace
}  // namespace talvo
