// The moments the ticks stand for: every tick the period after the one
// before, whatever drives them; the periods a late timer or a device that
// lost blocks still owes run back to back within the bound, none beyond it;
// blocks a device held and hands over late pay for their periods themselves,
// however many late callbacks came before them.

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

// A device's blocks as it hands them over: block k is ready at k periods
// of 10 ms; a device whose hardware period is `burst` blocks hands each
// group over at once when its last block is ready. `lost` blocks from
// `lostFrom` on never come; `reported`: the first block after them carries
// the device's overflow report.
struct Delivery {
  int burst = 1;
  int blocks = 0;
  int lostFrom = 0;
  int lost = 0;
  bool reported = false;
};

struct Block {
  nanoseconds arrival;
  bool overflowed;
};

std::vector<Block> deliver(const Delivery& d) {
  std::vector<Block> blocks;
  bool reportNext = false;
  for (int k = 0; k < d.blocks; ++k) {
    if (k >= d.lostFrom && k < d.lostFrom + d.lost) {
      reportNext = d.reported;
      continue;
    }
    const int handedOver = (k / d.burst) * d.burst + d.burst - 1;
    blocks.push_back({handedOver * 10ms, reportNext});
    reportNext = false;
  }
  return blocks;
}

// `count` blocks at the device's pace, the first at `from`.
std::vector<Block> atPace(nanoseconds from, int count) {
  std::vector<Block> blocks;
  for (int k = 0; k < count; ++k) blocks.push_back({from + k * 10ms, false});
  return blocks;
}

// `count` blocks from block `first` on (block k is ready at k periods),
// the i-th of them handed over `latency(i)` after it was ready.
template <typename Latency>
std::vector<Block> handedOverLate(int first, int count, Latency latency) {
  std::vector<Block> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back({(first + i) * 10ms + latency(i), false});
  return blocks;
}

std::vector<Block> steadilyLate(int first, int count, nanoseconds latency) {
  return handedOverLate(first, count, [latency](int) { return latency; });
}

std::vector<Block> operator+(std::vector<Block> a, const std::vector<Block>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Block> at(std::initializer_list<nanoseconds> arrivals) {
  std::vector<Block> blocks;
  for (const nanoseconds arrival : arrivals) blocks.push_back({arrival, false});
  return blocks;
}

// Every block gets its tick, stamped one period after the tick before;
// periods are caught up only for blocks the device really lost (exactly
// as many when it reports the loss), never ahead of the device's clock.
TEST(TickScheduleTest, EachDeviceBlockGetsItsTickAndOnlyLostBlocksAreCaughtUp) {
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::uint64_t caughtUp;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"on time", atPace(0ms, 40), 0, 0},
      {"jitter", at({0ms, 14ms, 20ms, 33ms, 40ms}) + atPace(50ms, 40), 0, 0},
      {"two blocks at once every other period", deliver({.burst = 2, .blocks = 80}), 0, 0},
      {"the first blocks handed over at once, as a unit that primed them does",
       at({0ms, 0ms, 0ms, 0ms}) + atPace(10ms, 60), 0, 0},
      {"the first block early in the device's period, as a unit's first callback often is",
       at({0ms}) + atPace(15ms, 60), 0, 0},
      {"a 40 ms gap, then the four blocks held meanwhile back to back",
       at({0ms, 10ms, 50ms, 50ms, 50ms, 50ms}) + atPace(60ms, 60), 0, 0},
      {"late, then at its pace but still late, then the held blocks at once",
       atPace(0ms, 11) + at({225ms, 236ms}) + std::vector<Block>(11, Block{236ms, false}) + atPace(240ms, 60), 0, 0},
      {"held for 300 ms at its pace, then handed over",
       atPace(0ms, 10) + atPace(220ms, 30) + std::vector<Block>(12, Block{510ms, false}) + atPace(520ms, 60), 0, 0},
      {"three blocks lost, at pace again after the gap", atPace(0ms, 2) + atPace(50ms, 80), 3, 0},
      {"three blocks held and one lost", at({0ms, 10ms, 50ms, 50ms, 50ms}) + atPace(60ms, 80), 1, 0},
      {"a stall beyond the bound skips what the device lost", atPace(0ms, 2) + atPace(310ms, 80), 0, 29},
      {"one by one, an overflow of 4 reported", deliver({.blocks = 120, .lostFrom = 50, .lost = 4, .reported = true}),
       4, 0},
      {"in pairs, an overflow of 1 reported",
       deliver({.burst = 2, .blocks = 120, .lostFrom = 50, .lost = 1, .reported = true}), 1, 0},
      {"in pairs, an overflow of 4 reported",
       deliver({.burst = 2, .blocks = 120, .lostFrom = 51, .lost = 4, .reported = true}), 4, 0},
      {"in pairs, an overflow of 8 reported",
       deliver({.burst = 2, .blocks = 120, .lostFrom = 50, .lost = 8, .reported = true}), 8, 0},
      {"in fours, an overflow of 1 reported",
       deliver({.burst = 4, .blocks = 120, .lostFrom = 49, .lost = 1, .reported = true}), 1, 0},
      {"in fours, an overflow of 4 reported",
       deliver({.burst = 4, .blocks = 120, .lostFrom = 50, .lost = 4, .reported = true}), 4, 0},
      {"in fours, an overflow of 8 reported",
       deliver({.burst = 4, .blocks = 120, .lostFrom = 52, .lost = 8, .reported = true}), 8, 0},
      {"in pairs, a lost pair not reported", deliver({.burst = 2, .blocks = 140, .lostFrom = 50, .lost = 2}), 2, 0},
      {"in fours, a lost burst not reported", deliver({.burst = 4, .blocks = 140, .lostFrom = 48, .lost = 4}), 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickSchedule schedule;
    std::vector<Tick> ticks;
    std::uint64_t caughtUp = 0;
    std::uint64_t skipped = 0;
    std::uint64_t blocks = 0;
    // The device's clock as its blocks show it: the earliest moment each
    // could have been ready.
    std::optional<nanoseconds> firstReady;
    for (std::size_t k = 0; k < c.blocks.size(); ++k) {
      const Block& block = c.blocks[k];
      const nanoseconds ready = block.arrival - static_cast<std::int64_t>(k) * 10ms;
      firstReady = firstReady ? std::min(*firstReady, ready) : ready;
    }
    for (const Block& block : c.blocks) {
      const TickCatchUpPlan plan = schedule.blockArrived(1s + block.arrival, 10ms, block.overflowed);
      caughtUp += plan.periods;
      skipped += plan.skipped;
      if (plan.skipped > 0) {
        EXPECT_EQ(plan.behind, plan.skipped * 10ms);
      }
      ASSERT_TRUE(plan.own) << "every block gets its tick";
      ++blocks;
      appendTicks(plan, ticks);
      // Never more periods than the device's clock has passed, counting
      // the blocks it handed over ahead of it.
      const auto passed = (block.arrival - *firstReady) / 10ms + 1;
      EXPECT_LE(static_cast<std::int64_t>(blocks + caughtUp + skipped), std::max<std::int64_t>(passed, blocks))
          << "at " << block.arrival.count();
    }
    EXPECT_EQ(caughtUp, c.caughtUp);
    EXPECT_EQ(skipped, c.skipped);
    // Stamps step by one period, but across the periods a stall skipped.
    std::uint64_t longSteps = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      if (ticks[i].moment - ticks[i - 1].moment != 10ms) ++longSteps;
    }
    EXPECT_EQ(longSteps, c.skipped > 0 ? 1u : 0u);
    expectForwardOnly(ticks);
  }
}

// A device that holds its blocks longer than a deficit must last (a
// starved sound-server client: block k, ready at k periods, handed over a
// few periods later), then hands them over after all, at once or a little
// faster than its pace: the periods caught up for the deficit are paid back
// by the blocks that stood for them, which get no tick of their own. The
// ticks end where the device's clock is, never more than a period ahead of
// it on the way; a block the device lost is caught up and stays so, also
// when callbacks that ran most of a period late come on time again.
TEST(TickScheduleTest, BlocksHeldLongerThanADeficitLastsPayBackThePeriodsCaughtUpForThem) {
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::uint64_t caughtUp;
    std::uint64_t paidBack;
    // The most the ticks may run ahead of the device's clock on the way,
    // and how far ahead they end.
    std::int64_t lead;
    std::int64_t endsAhead;
  };
  const Case cases[] = {
      {"held three periods for 600 ms, then the three at once",
       atPace(0ms, 20) + atPace(230ms, 60) + std::vector<Block>(4, Block{830ms, false}) + atPace(840ms, 60), 3, 3, 0,
       0},
      {"held five periods for 2 s, then handed over in two bursts",
       atPace(0ms, 20) + atPace(250ms, 200) + std::vector<Block>(3, Block{2244ms, false}) +
           std::vector<Block>(3, Block{2254ms, false}) + atPace(2260ms, 60),
       5, 5, 0, 0},
      {"held three periods for 600 ms, then handed over a little faster than the pace",
       atPace(0ms, 20) + steadilyLate(20, 60, 33ms) +
           handedOverLate(80, 15, [](int i) { return 33ms - (i + 1) * 2ms; }) + steadilyLate(95, 60, 3ms),
       3, 3, 1, 0},
      {"held three periods for 600 ms, then given back in steps of less than half a period",
       atPace(0ms, 20) + steadilyLate(20, 60, 33ms) +
           handedOverLate(80, 160, [](int i) { return 33ms - (i / 20 + 1) * 4ms; }) + steadilyLate(240, 60, 1ms),
       3, 3, 1, 0},
      {"three lost for good", atPace(0ms, 20) + atPace(230ms, 200), 3, 0, 0, 0},
      {"three lost for good after callbacks ran most of a period late for ten seconds",
       atPace(0ms, 20) + steadilyLate(20, 1000, 8500us) + steadilyLate(1023, 60, 8500us) + steadilyLate(1083, 300, 0ms),
       3, 0, 0, 0},
      {"held beyond the refund span: the blocks then get their ticks",
       atPace(0ms, 20) + atPace(230ms, 1100) + std::vector<Block>(4, Block{11230ms, false}) + atPace(11240ms, 60), 3, 0,
       3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickSchedule schedule;
    std::vector<Tick> ticks;
    std::uint64_t caughtUp = 0;
    std::uint64_t paidBack = 0;
    std::int64_t maxAhead = 0;
    for (const Block& block : c.blocks) {
      const TickCatchUpPlan plan = schedule.blockArrived(1s + block.arrival, 10ms, block.overflowed);
      caughtUp += plan.periods;
      EXPECT_EQ(plan.skipped, 0u);
      if (plan.refunded) {
        ++paidBack;
        EXPECT_FALSE(plan.own) << "a block paid back has no tick";
        EXPECT_EQ(plan.periods, 0u);
      } else {
        EXPECT_TRUE(plan.own) << "every other block has its tick";
      }
      appendTicks(plan, ticks);
      // The device's clock: block k is ready at k periods.
      const std::int64_t passed = block.arrival / 10ms + 1;
      maxAhead = std::max(maxAhead, static_cast<std::int64_t>(ticks.size()) - passed);
    }
    EXPECT_EQ(caughtUp, c.caughtUp);
    EXPECT_EQ(paidBack, c.paidBack);
    EXPECT_LE(maxAhead, c.lead) << "never further ahead of the device's clock";
    const std::int64_t periods = c.blocks.back().arrival / 10ms + 1;
    EXPECT_EQ(static_cast<std::int64_t>(ticks.size()) - periods, c.endsAhead)
        << "one tick per period of the device, but for blocks held past the span";
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].moment - ticks[i - 1].moment, 10ms);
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
  appendTicks(schedule.blockArrived(17ms, 10ms), ticks);
  appendTicks(schedule.blockArrived(27ms, 10ms), ticks);
  // A timer run that raced its cancelling owes nothing.
  EXPECT_FALSE(schedule.timerFired(30ms).own);
  appendTicks(schedule.blockArrived(37ms, 10ms), ticks);
  // The device is set up again (the timer stands in meanwhile, at once):
  // its blocks come 3 ms earlier in the period than before, and the stamps
  // go on from the last one.
  EXPECT_EQ(schedule.followTimer(41ms, 10ms), 41ms) << "at once";
  appendTicks(schedule.timerFired(41ms), ticks);
  schedule.followDevice();
  appendTicks(schedule.blockArrived(44ms, 10ms), ticks);
  appendTicks(schedule.blockArrived(54ms, 10ms), ticks);
  // The device goes silent; the timer stands in a little later, at once,
  // and runs the periods the device would have sent by its pace (64, 74
  // and 84 ms) before its own.
  EXPECT_EQ(schedule.followTimer(95ms, 10ms), 95ms);
  appendTicks(schedule.timerFired(95ms), ticks);
  const std::vector<Tick> expected = {{0ms, false},  {10ms, false}, {20ms, false}, {30ms, false},
                                      {40ms, false}, {50ms, false}, {60ms, false}, {70ms, false},
                                      {80ms, true},  {90ms, true},  {100ms, true}, {110ms, false}};
  EXPECT_EQ(ticks, expected);
  expectForwardOnly(ticks);
  // A running timer given a new period keeps its next due moment.
  EXPECT_EQ(schedule.followTimer(97ms, 10ms), 105ms);
  // After a long silence (a stopped engine, the watchdog's restart) the
  // timer starts at once, and the stamps move past the silence.
  EXPECT_EQ(schedule.followTimer(3s, 10ms), 3s);
  const TickCatchUpPlan restarted = schedule.timerFired(3s);
  EXPECT_EQ(restarted.own, 3s + 10ms) << "the 289 periods of silence after the tick stamped 110 ms";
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
      const TickCatchUpPlan plan = schedule.blockArrived(arrival, 10ms);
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

// Blocks a device really lost are still caught up on a drifting device:
// the loss is measured against the device's own clock, not the nominal
// period (after an hour at 500 ppm the two differ by 1.8 s). Reported as
// an overflow, the loss is caught up at the next block, once the blocks
// that came with the report are in; unreported, once the blocks keep their
// pace again and the deficit has lasted. A fast card's blocks, coming
// earlier and earlier, pay nothing back, also before its period is learnt.
TEST(TickScheduleTest, LostBlocksOfADriftingDeviceAreCaughtUpOnce) {
  for (const std::int64_t lostAfter : {1'000, 360'000}) {
    for (const bool reported : {true, false}) {
      for (const double ppm : {-500.0, 500.0}) {
        SCOPED_TRACE(std::to_string(ppm) + (reported ? " ppm, reported" : " ppm, unreported") + ", lost after " +
                     std::to_string(lostAfter));
        const double period = 10e6 / (1 + ppm * 1e-6);
        TickSchedule schedule;
        schedule.followDevice();
        auto at = [&](std::int64_t block) {
          return 1000s + nanoseconds(std::llround(static_cast<double>(block) * period));
        };
        std::uint64_t caughtUp = 0;
        std::int64_t block = 0;
        for (; block < lostAfter; ++block) caughtUp += schedule.blockArrived(at(block), 10ms).periods;
        ASSERT_EQ(caughtUp, 0u);
        block += 4;  // four blocks never come
        const TickCatchUpPlan after = schedule.blockArrived(at(block++), 10ms, reported);
        EXPECT_EQ(after.periods, 0u) << "a burst might yet come with it";
        const TickCatchUpPlan next = schedule.blockArrived(at(block++), 10ms);
        EXPECT_EQ(next.periods, reported ? 4u : 0u);
        EXPECT_EQ(next.skipped, 0u);
        caughtUp = next.periods;
        std::int64_t settledAfter = reported ? 1 : 0;
        std::uint64_t paidBack = 0;
        // Past the span in which a catch-up can be paid back.
        for (std::int64_t k = 0; k < 1100; ++k) {
          const TickCatchUpPlan plan = schedule.blockArrived(at(block++), 10ms);
          if (plan.periods > 0 && settledAfter == 0) settledAfter = k + 2;
          caughtUp += plan.periods;
          if (plan.refunded) ++paidBack;
        }
        EXPECT_EQ(caughtUp, 4u) << "once, and never again";
        EXPECT_EQ(paidBack, 0u);
        if (!reported) {
          EXPECT_GE(settledAfter * 10, kDeficitLasting / 1ms) << "not before the deficit has lasted";
          EXPECT_LE(settledAfter * 10, kDeficitLasting / 1ms + 30);
        }
      }
    }
  }
}

// A device whose callbacks jitter by most of a period (here 2.5 ms blocks,
// jittering by 2 ms) is never taken for one that loses blocks.
TEST(TickScheduleTest, CallbacksJitteringByMostOfAPeriodAreNoLoss) {
  TickSchedule schedule;
  schedule.followDevice();
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> jitter(-2'000'000, 2'000'000);
  std::uint64_t caughtUp = 0;
  std::uint64_t ticks = 0;
  constexpr std::int64_t kBlocks = 400'000;
  for (std::int64_t block = 0; block < kBlocks; ++block) {
    const TickCatchUpPlan plan =
        schedule.blockArrived(1000s + nanoseconds(block * 2'500'000 + 2'000'000 + jitter(random)), 2500us);
    caughtUp += plan.periods + plan.skipped;
    ticks += plan.own ? 1 : 0;
  }
  EXPECT_EQ(ticks, static_cast<std::uint64_t>(kBlocks));
  EXPECT_EQ(caughtUp, 0u);
}

}  // namespace
}  // namespace talvo
