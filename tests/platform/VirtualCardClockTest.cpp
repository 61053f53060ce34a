// The clocked virtual card's timing in emulated time: a reader held up for
// less than the card's buffer gets every block it missed, oldest first;
// a longer hold loses only the blocks older than the buffer, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/VirtualCardClock.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Time = VirtualCardClock::Time;
using Duration = VirtualCardClock::Duration;

const Time kStart = Time{} + 1000s;

struct Hold {
  Duration at;      // the reader's first wake at or after this (from the start)...
  Duration length;  // ...is held up this long
};

struct Delivery {
  std::int64_t index;  // the block's place on the card's clock, from 0
  Time due;
  Time at;
};

struct Reading {
  std::vector<Delivery> deliveries;
  std::vector<std::int64_t> drops;  // each overflow's lost blocks
  Time end;
};

// A reader that wakes when the clock asks, except where a hold keeps it away.
Reading readCard(Duration period, int bufferBlocks, const std::vector<Hold>& holds, Duration length) {
  VirtualCardClock clock;
  clock.start(kStart + period, bufferBlocks);
  Reading run;
  std::size_t nextHold = 0;
  std::int64_t index = 0;
  Time now = kStart;
  while (now < kStart + length) {
    now = std::max(now, clock.nextWake());
    if (nextHold < holds.size() && kStart + holds[nextHold].at <= now) {
      now += holds[nextHold++].length;
    }
    const VirtualCardClock::Step step = clock.wake(now, period);
    if (step.dropped > 0) {
      run.drops.push_back(step.dropped);
      index += step.dropped;
    }
    if (step.deliver) {
      run.deliveries.push_back({index, kStart + period * (index + 1), now});
      ++index;
    }
  }
  run.end = now;
  return run;
}

// The most blocks handed over at one instant.
std::size_t longestBurst(const Reading& run) {
  std::size_t longest = 0;
  std::size_t current = 0;
  for (std::size_t i = 0; i < run.deliveries.size(); ++i) {
    current = i > 0 && run.deliveries[i].at == run.deliveries[i - 1].at ? current + 1 : 1;
    longest = std::max(longest, current);
  }
  return longest;
}

struct Case {
  std::string name;
  Duration period;
  int bufferBlocks;
  std::vector<Hold> holds;
  std::int64_t dropped;  // blocks lost, in all
  std::size_t burst;     // the longest burst
};

class VirtualCardClockCases : public ::testing::TestWithParam<Case> {};

TEST_P(VirtualCardClockCases, EveryBlockIsHandedOverInOrderOnceDueAndOnlyThoseOlderThanTheBufferAreLost) {
  const Case& c = GetParam();
  const Reading run = readCard(c.period, c.bufferBlocks, c.holds, 60s);
  ASSERT_FALSE(run.deliveries.empty());

  std::int64_t dropped = 0;
  for (std::int64_t d : run.drops) dropped += d;
  EXPECT_EQ(dropped, c.dropped);
  EXPECT_EQ(longestBurst(run), c.burst);
  // Every block that fell due was handed over or lost: the reader is caught
  // up at the end of a quiet minute.
  const std::int64_t dueByEnd = (run.end - (kStart + c.period)) / c.period + 1;
  EXPECT_EQ(static_cast<std::int64_t>(run.deliveries.size()) + dropped, dueByEnd);
  std::int64_t expected = 0;
  std::size_t dropAt = 0;
  for (const Delivery& delivery : run.deliveries) {
    ASSERT_LE(delivery.due, delivery.at) << "block " << delivery.index << " handed over before it was recorded";
    if (delivery.index != expected) {
      // Only a drop moves the blocks on, and by exactly what it lost.
      ASSERT_LT(dropAt, run.drops.size()) << "block " << delivery.index << " after " << expected - 1;
      EXPECT_EQ(delivery.index, expected + run.drops[dropAt++]);
    }
    // Nothing older than the buffer is ever handed over.
    EXPECT_LT(delivery.at - delivery.due, c.period * c.bufferBlocks + c.period) << "block " << delivery.index;
    expected = delivery.index + 1;
  }
  EXPECT_EQ(dropAt, run.drops.size());
}

// Four blocks at once at most, the rest of a backlog half a period apart.
std::vector<Hold> every160ms() {
  std::vector<Hold> holds;
  for (int k = 0; k < 300; ++k) holds.push_back({100ms + 160ms * k, 40ms});
  return holds;
}

INSTANTIATE_TEST_SUITE_P(Holds, VirtualCardClockCases,
                         ::testing::Values(Case{"OnTime", 10ms, 10, {}, 0, 1},
                                           // A 40 ms stop, once and then 300 times one every 160 ms: it held
                                           // four blocks and the one due at the wake.
                                           Case{"Held40msOnce", 10ms, 10, {{5s, 40ms}}, 0, 4},
                                           Case{"Held40msEvery160ms", 10ms, 10, every160ms(), 0, 4},
                                           // Blocks of 240 frames: a 40 ms stop holds nine.
                                           Case{"Held40msWithQuarterBlocks", 5ms, 20, {{5s, 40ms}}, 0, 4},
                                           // Held again while the backlog of the first hold is still paced.
                                           Case{"HeldAgainWhilePaced", 5ms, 20, {{5s, 60ms}, {5s + 75ms, 40ms}}, 0, 4},
                                           // The reader was about to take a block when it was held: 95 ms
                                           // more make ten blocks, the buffer's length; 105 ms make eleven,
                                           // and the oldest is lost.
                                           Case{"HeldForTheBuffer", 10ms, 10, {{5s, 95ms}}, 0, 4},
                                           Case{"HeldJustBeyondTheBuffer", 10ms, 10, {{5s, 105ms}}, 1, 4},
                                           // Three seconds: all but the buffer's ten of the 301 are lost, once.
                                           Case{"Held3s", 10ms, 10, {{5s, 3s}}, 291, 4},
                                           Case{"Held3sTwice", 10ms, 10, {{5s, 3s}, {20s, 3s}}, 582, 4},
                                           // A buffer of one block is a card that keeps nothing for a late
                                           // reader: of the five blocks a 40 ms stop holds, the last is left.
                                           Case{"OneBlockBuffer", 10ms, 1, {{5s, 40ms}}, 4, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(VirtualCardClockTest, ABacklogBeyondTheBurstFollowsAtTwiceTheCardsPace) {
  const Reading run = readCard(10ms, 10, {{5s, 3s}}, 10s);
  auto firstLate = std::find_if(run.deliveries.begin(), run.deliveries.end(),
                                [](const Delivery& d) { return d.at - d.due >= 20ms; });
  ASSERT_NE(firstLate, run.deliveries.end());
  const Time wake = firstLate->at;
  std::vector<Duration> after;
  for (auto d = firstLate; d != run.deliveries.end() && d->at - d->due >= 10ms; ++d) after.push_back(d->at - wake);
  // Four at the wake, then one every half period until the reader is
  // caught up.
  ASSERT_GE(after.size(), 10u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Duration expected = i < 4 ? Duration::zero() : Duration(5ms) * static_cast<int>(i - 3);
    EXPECT_EQ(after[i], expected) << "block " << i << " of the backlog";
  }
}

TEST(VirtualCardClockTest, AReaderLateForEveryPacedBlockStillDrainsTheBacklogAtTwiceThePace) {
  VirtualCardClock clock;
  constexpr Duration kPeriod = 10ms;
  clock.start(kStart + kPeriod, 10);
  Time now = kStart + kPeriod + 95ms;  // ten blocks held
  int delivered = 0;
  // The reader comes back only every 4 ms after it asked (a busy
  // machine), each time taking all it is given.
  for (int wake = 0; wake < 100 && clock.nextDue() + kPeriod <= now + kPeriod; ++wake) {
    while (clock.wake(now, kPeriod).deliver) ++delivered;
    if (clock.nextDue() > now) break;  // caught up
    now = clock.nextWake() + 4ms;
  }
  // Ten held, drained at a net block a period: caught up within about ten
  // periods of the wake, however late each wake came.
  EXPECT_LE(now - (kStart + kPeriod + 95ms), 12 * kPeriod);
  EXPECT_GE(delivered, 10);
  EXPECT_GT(clock.nextDue(), now) << "caught up";
}

TEST(VirtualCardClockTest, AStalledCardHoldsNothingForLater) {
  VirtualCardClock clock;
  clock.start(kStart + 10ms, 10);
  EXPECT_TRUE(clock.wake(kStart + 10ms, 10ms).deliver);
  // Stalled for 50 ms: the time passes, nothing is recorded.
  clock.passTime(kStart + 60ms, 10ms);
  EXPECT_EQ(clock.nextWake(), kStart + 70ms);
  EXPECT_FALSE(clock.wake(kStart + 65ms, 10ms).deliver);
  const VirtualCardClock::Step step = clock.wake(kStart + 70ms, 10ms);
  EXPECT_TRUE(step.deliver);
  EXPECT_EQ(step.dropped, 0);
  EXPECT_EQ(clock.nextWake(), kStart + 80ms) << "one block, no backlog";
}

}  // namespace
}  // namespace talvo
