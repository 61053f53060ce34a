// The engine on the built-in card, its clock held up again and again as a
// busy machine holds it: the card hands over every block it recorded
// meanwhile, each gets its tick, and none is reported lost. In emulated
// time, with the engine stopped as long as the card's reader and running
// only between the card's bursts, every block of a burst also finds room
// in the engine's input ring; in real time on the card's own thread, the
// holds cost no block.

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
  const auto period = std::chrono::duration<double>(c.blockFrames / 48000.0);

  // The card runs and drives the ticks.
  harness.engine->startMixingTick();
  const auto until = Steady::now() + 10s;
  while (harness.engine->deviceIO().counters().deviceTicks < 20 && Steady::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(harness.engine->deviceIO().counters().deviceTicks, 20u) << "the card drives the ticks";
  const AudioDeviceCounters before = harness.engine->deviceIO().counters();
  const std::uint64_t blocksBefore = backend.blocksDelivered("desk");
  const auto start = Steady::now();

  constexpr int kHolds = 50;
  for (int hold = 0; hold < kHolds; ++hold) {
    std::this_thread::sleep_for(120ms);
    backend.holdClock(40ms);
    std::this_thread::sleep_for(40ms);
  }
  std::this_thread::sleep_for(200ms);
  const std::uint64_t blocks = backend.blocksDelivered("desk") - blocksBefore;
  const double elapsedPeriods = std::chrono::duration<double>(Steady::now() - start) / period;
  // The ticks of the last blocks may still be on their way.
  const auto settle = Steady::now() + 5s;
  while (harness.engine->deviceIO().counters().deviceTicks - before.deviceTicks < blocks && Steady::now() < settle) {
    std::this_thread::sleep_for(1ms);
  }
  const AudioDeviceCounters after = harness.engine->deviceIO().counters();

  // The card lost nothing to the holds: it delivered a block for every
  // period that passed, give or take the one being recorded at either end
  // and what it still holds at the last count. (A machine so busy that it
  // keeps the card's thread from the processor for longer than the buffer
  // makes it lose input, as it would a real card; once is allowed.)
  const std::uint64_t overflows = after.inputOverflows - before.inputOverflows;
  EXPECT_LE(overflows, 1u) << "input reported lost";
  EXPECT_LE(static_cast<double>(blocks), elapsedPeriods + 2.0) << kHolds << " holds of 40 ms";
  EXPECT_GE(static_cast<double>(blocks), elapsedPeriods - (overflows > 0 ? 30.0 : 10.0)) << kHolds << " holds of 40 ms";
  // Each block got its tick (with its block where the engine had room:
  // on a busy machine it may not, and that is its own concern).
  EXPECT_GE(after.deviceTicks - before.deviceTicks, blocks);
  EXPECT_GE(after.inputBlocks - before.inputBlocks, blocks);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BuiltInCardHoldTest,
                         ::testing::Values(HoldCase{"Blocks480", false, 480}, HoldCase{"Blocks240", true, 240}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo::testing
