// The engine on the built-in card in its clocked mode, the card's own
// thread driving the ticks as on a server without sound hardware, its
// clock thread held up for 40 ms again and again as a busy machine holds
// it: the card hands over every block it recorded meanwhile, each finds
// room in the engine's input ring and gets its tick, and none is reported
// lost.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "DeskDeviceSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct HoldCase {
  std::string name;
  bool ullMode;  // blocks of 240 frames, else 480
  int blockFrames;
};

class BuiltInCardHoldTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(BuiltInCardHoldTest, EveryBlockRecordedWhileTheClockWasHeldGetsItsTickWithItsBlock) {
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
  // and what a busy machine still holds back at the last count (never more
  // than the buffer, or the card would have said input was lost).
  EXPECT_LE(static_cast<double>(blocks), elapsedPeriods + 2.0) << kHolds << " holds of 40 ms";
  EXPECT_GE(static_cast<double>(blocks), elapsedPeriods - 10.0) << kHolds << " holds of 40 ms";
  EXPECT_EQ(after.inputOverflows, before.inputOverflows) << "no input reported lost";
  // Each block found room and got its tick.
  EXPECT_EQ(after.blocksWithoutRoom, before.blocksWithoutRoom);
  EXPECT_GE(after.deviceTicks - before.deviceTicks, blocks);
  EXPECT_GE(after.inputBlocks - before.inputBlocks, blocks);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BuiltInCardHoldTest,
                         ::testing::Values(HoldCase{"Blocks480", false, 480}, HoldCase{"Blocks240", true, 240}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo::testing
