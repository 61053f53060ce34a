// The engine on the built-in card, its clock held up again and again as a
// busy machine holds it: the card hands over every block it recorded
// meanwhile, each gets its tick, and none is reported lost. In emulated
// time, with the engine stopped as long as the card's reader and running
// only between the card's bursts, every block of a burst also finds room
// in the engine's input ring; in real time on the card's own thread, the
// holds cost no block that the machine's own delays, as the card's thread
// measured them, do not account for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "DeskDeviceSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "platform/audio/VirtualAudioBackend.h"
#include "platform/audio/VirtualCardClock.h"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct HoldCase {
  std::string name;
  bool ullMode;  // blocks of 240 frames, else 480
  int blockFrames;
  std::chrono::milliseconds hold = 40ms;
};

// The card's reader and the engine are held up together (the process
// stopped) for `hold` every 160 ms; after each hold the card hands over
// what it kept as its clock says, and the engine runs the ticks asked for
// only once a burst is over (the worst order a busy machine can give).
TEST(BuiltInCardBurstTest, EveryBlockOfABurstFindsRoomInTheEngine) {
  for (const HoldCase& c :
       {HoldCase{"480 frames, 40 ms", false, 480, 40ms}, HoldCase{"240 frames, 40 ms", true, 240, 40ms},
        HoldCase{"240 frames, the whole buffer", true, 240, 95ms}}) {
    SCOPED_TRACE(c.name);
    VirtualAudioBackend backend(deskDevices());
    SessionOptions options = deskOptions(backend);
    options.preference.ullMode = c.ullMode;
    SessionHarness harness(options);
    harness.engine->startMixingTick();

    const VirtualDeviceSpec desk = deskDevices().front();
    const auto period = std::chrono::nanoseconds(std::int64_t{c.blockFrames} * 1'000'000'000 / 48000);
    VirtualCardClock card;
    VirtualCardClock::Time now{};
    card.start(now + period, desk.bufferFrames / c.blockFrames);
    VirtualCardClock::Time nextHold = now + 120ms;
    std::optional<VirtualCardClock::Time> lastDelivery;
    int holds = 0;
    std::uint64_t pumped = 0;
    while (holds < 20 || now < nextHold - 60ms) {
      now = std::max(now, card.nextWake());
      if (now >= nextHold) {
        now += c.hold;
        nextHold = now + 120ms;
        ++holds;
      }
      const VirtualCardClock::Step step = card.wake(now, period);
      ASSERT_EQ(step.dropped, 0) << "the card's buffer holds what the stop held";
      if (!step.deliver) continue;
      if (lastDelivery && *lastDelivery != now) harness.engine->deviceIO().runPendingTicks();
      ASSERT_EQ(backend.pump("desk"), 1);
      ++pumped;
      lastDelivery = now;
    }
    harness.engine->deviceIO().runPendingTicks();

    const AudioDeviceCounters counters = harness.engine->deviceIO().counters();
    EXPECT_EQ(counters.blocksWithoutRoom, 0u);
    EXPECT_EQ(counters.deviceTicks, pumped);
    EXPECT_EQ(counters.inputOverflows, 0u);
  }
}

class BuiltInCardHoldTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(BuiltInCardHoldTest, EveryBlockRecordedWhileTheClockWasHeldGetsItsTick) {
  const HoldCase& c = GetParam();
  VirtualAudioBackend backend(deskDevices(), VirtualAudioBackend::Mode::Clocked);
  SessionOptions options = deskOptions(backend);
  options.manualDeviceTicks = false;
  options.preference.ullMode = c.ullMode;
  SessionHarness harness(options);

  // The card runs and drives the ticks.
  harness.engine->startMixingTick();
  const auto until = Steady::now() + 10s;
  while (harness.engine->deviceIO().counters().deviceTicks < 20 && Steady::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(harness.engine->deviceIO().counters().deviceTicks, 20u) << "the card drives the ticks";

  constexpr int kHolds = 50;
  for (int hold = 0; hold < kHolds; ++hold) {
    std::this_thread::sleep_for(120ms);
    backend.holdClock(c.hold);
    std::this_thread::sleep_for(c.hold);
  }
  std::this_thread::sleep_for(200ms);
  // The card stops delivering (its unit stays started): what it handed
  // over is then final, and the engine's ticks can catch up with it.
  backend.stall("desk", true);
  const VirtualClockRecord record = backend.clockRecord("desk");
  const auto settle = Steady::now() + 5s;
  while (harness.engine->deviceIO().counters().deviceTicks < record.blocksDelivered && Steady::now() < settle) {
    std::this_thread::sleep_for(1ms);
  }
  const AudioDeviceCounters after = harness.engine->deviceIO().counters();

  ASSERT_EQ(record.starts, 1u) << "the engine's one unit on the card, started once: its blocks are all the engine's";
  ASSERT_EQ(record.period, std::chrono::nanoseconds(std::int64_t{c.blockFrames} * 1'000'000'000 / 48000));
  ASSERT_EQ(record.lateWakes.size(), record.lateWakeCount) << "the record kept every late wake";
  const std::int64_t bufferBlocks = deskDevices().front().bufferFrames / c.blockFrames;

  // The card lost input only where its thread woke later than its buffer
  // is long (the machine keeping it from the processor on top of a hold),
  // and then exactly the blocks that lateness put beyond the buffer: the
  // holds of 40 ms on their own cost nothing.
  EXPECT_GE(record.longestLate, c.hold - record.period) << "the holds were taken";
  std::uint64_t wakesThatLost = 0;
  std::uint64_t lost = 0;
  for (const VirtualClockLateWake& wake : record.lateWakes) {
    const std::int64_t explained = std::max<std::int64_t>(wake.late / record.period + 1 - bufferBlocks, 0);
    EXPECT_EQ(wake.blocksLost, explained)
        << "a wake " << wake.late.count() / 1000 << " us late, " << wake.overslept.count() / 1000
        << " us past its time, after holds of " << wake.holdAsked.count() / 1000 << " us";
    if (wake.blocksLost > 0) ++wakesThatLost;
    lost += static_cast<std::uint64_t>(std::max<std::int64_t>(wake.blocksLost, 0));
  }
  EXPECT_EQ(lost, record.blocksLost);
  // Each loss reported once, with the block after it, and the engine
  // counted every report.
  EXPECT_EQ(record.overflowReports, wakesThatLost);
  EXPECT_EQ(after.inputOverflows, record.overflowReports) << "input reported lost";

  // Every block that fell due on the card's clock up to its last wake was
  // handed over, lost as above, or still held within the buffer: none went
  // missing in a burst.
  EXPECT_EQ(record.periodsDue, record.blocksDelivered + record.blocksLost + record.blocksDiscarded + record.blocksHeld)
      << record.blocksDelivered << " delivered, " << record.blocksLost << " lost, " << record.blocksHeld << " held";
  EXPECT_EQ(record.blocksDiscarded, 0u);
  EXPECT_LE(record.blocksHeld, static_cast<std::uint64_t>(bufferBlocks));

  // Each block delivered reached the engine and got its tick (with its
  // block where the engine had room: on a busy machine it may not, and
  // that is its own concern). Only callbacks that found the engine's
  // request ring full wait for the next block to drive their ticks.
  EXPECT_EQ(after.inputBlocks, record.blocksDelivered);
  EXPECT_LE(after.deviceTicks, record.blocksDelivered);
  EXPECT_GE(after.deviceTicks + after.blocksWithoutRoom, record.blocksDelivered) << kHolds << " holds of 40 ms";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BuiltInCardHoldTest,
                         ::testing::Values(HoldCase{"Blocks480", false, 480}, HoldCase{"Blocks240", true, 240}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo::testing
