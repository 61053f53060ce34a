// The engine driven by a sound card whose clock is off the host's, on the
// manual clock: the virtual device's blocks come at its own pace (some
// parts per million fast or slow, with callback jitter), and the test runs
// the ticks they ask for. Its blocks are the clock: one tick per block, each
// with the block's input, for a simulated hour; blocks it lost are lost,
// however long it drifted before; and when it fails after its stamps built
// a lead on the host clock, the fallback timer ticks at once.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixingTick.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

class DeviceClockTest : public ::testing::Test {
 protected:
  DeviceClockTest() : backend(devices()), harness(options()) {
    EngineTables tables = *harness.engine->tables();
    tables.inputMap[0] = 0;  // channel "Talk A" carries device input 1
    tables.inputUsed[0] = 1;
    harness.engine->publishTables(std::make_shared<const EngineTables>(tables));
    backend.setInputSamples("desk", 0, sineWave(1000.0, kFrameLength));
    harness.engine->startMixingTick();
    // The device's first block, at once: from it on, the device drives the
    // ticks and the blocks are paced from its arrival.
    backend.pump("desk");
    harness.engine->deviceIO().runPendingTicks();
    origin_ = harness.clock.now();
  }

  static std::vector<VirtualDeviceSpec> devices() {
    VirtualDeviceSpec desk;
    desk.uid = "desk";
    desk.name = "Desk";
    desk.inputChannels = 2;
    return {desk};
  }
  SessionOptions options() {
    SessionOptions o;
    o.audioBackend = &backend;
    o.manualDeviceTicks = true;
    o.preference.audioInputDevice = "Desk";
    return o;
  }

  MixingTickStats stats() { return harness.engine->mixingTick().stats(); }

  // `blocks` blocks, each arriving when the device's own clock says (its
  // block period on the host clock, as the backend's clock offset makes
  // it), moved by up to `jitter` either way; `each` runs after every block.
  void runBlocks(std::int64_t blocks, std::chrono::nanoseconds jitter, const std::function<void()>& each = {}) {
    const double period = backend.blockPeriod("desk");
    ASSERT_GT(period, 0.0);
    std::uniform_int_distribution<std::int64_t> spread(-jitter.count(), jitter.count());
    for (std::int64_t k = 0; k < blocks; ++k) {
      deviceTime_ += period;
      const Clock::Duration arrival = origin_ + std::chrono::nanoseconds(std::llround(deviceTime_) + spread(random_));
      harness.clock.advance(std::max(arrival - harness.clock.now(), Clock::Duration::zero()));
      backend.pump("desk");
      harness.engine->deviceIO().runPendingTicks();
      if (each) each();
    }
  }

  VirtualAudioBackend backend;
  SessionHarness harness;
  Clock::Duration origin_{};
  double deviceTime_ = 0;  // host nanoseconds since the first block, by the device's clock
  std::mt19937_64 random_{20261216};
};

// An hour of blocks from a device 50 ppm fast and one 50 ppm slow, with
// 3 ms of callback jitter: exactly one tick per block, none without the
// block's input, none skipped (measured against the nominal period, the
// slow device would seem to lose a block every 200 s, the fast one to send
// one too many).
class DeviceClockDriftTest : public DeviceClockTest, public ::testing::WithParamInterface<double> {};

TEST_P(DeviceClockDriftTest, ADeviceOffTheHostClockGetsOneTickPerBlockForAnHour) {
  backend.setClockOffset("desk", GetParam());
  const MixingTickStats before = stats();
  const std::uint64_t inputBefore = harness.engine->deviceIO().counters().inputBlocks;
  constexpr std::int64_t kHour = 360'000;
  runBlocks(kHour, std::chrono::milliseconds(3));
  const MixingTickStats after = stats();
  EXPECT_EQ(harness.engine->deviceIO().counters().inputBlocks - inputBefore, static_cast<std::uint64_t>(kHour));
  EXPECT_EQ(after.ticks - before.ticks, static_cast<std::uint64_t>(kHour));
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp) << "ticks without the device's input";
  EXPECT_EQ(after.missedTicks, before.missedTicks);
  EXPECT_FALSE(harness.engine->deviceIO().fallbackTimerRunning());
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, DeviceClockDriftTest, ::testing::Values(50.0, -50.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return std::string(info.param > 0 ? "Fast" : "Slow") + "50ppm";
                         });

// Headers of the audio packets a listener received, in order.
struct Headers {
  // What arrived, waiting up to `wait` for each packet (a loaded machine, or
  // the thread checker, may hold the datagrams up a little).
  void take(TalvoClient& client, std::chrono::milliseconds wait = std::chrono::milliseconds(5)) {
    while (auto packet = client.receivePacket(wait)) {
      if (auto audio = TalvoClient::parseServerAudio(*packet)) list.push_back(audio->header);
    }
  }
  std::vector<ServerHeader> list;
};

// A device 1.2 % fast builds in six minutes the lead on the host clock that
// a day at +50 ppm builds (4.3 s). Then it stalls: the watchdog restarts it,
// it stays silent, and the fallback timer takes over: its first tick comes
// at once, not when the host clock has caught up with the stamps. A
// listener's packets step by one sequence number across the change and
// their stamps only go forward.
TEST_F(DeviceClockTest, AfterADaysLeadTheFallbackTimerTicksAtOnce) {
  backend.setClockOffset("desk", 12'000);
  runBlocks(35'500, std::chrono::milliseconds(1));
  // A listener of the channel's test tone: an audio packet every frame.
  auto dave = harness.listener("dave", "lock4444", 0, 0x01);  // Talk A
  harness.engine->testTone(0, true);
  harness.engine->engineQueue().sync([] {});
  Headers heard;
  std::int64_t k = 0;
  runBlocks(500, std::chrono::milliseconds(1), [&] {
    if (++k % 10 == 0) heard.take(*dave);
  });
  heard.take(*dave, std::chrono::milliseconds(500));
  ASSERT_GT(heard.list.size(), 200u);
  const MixingTickStats led = stats();
  EXPECT_EQ(led.ticksCaughtUp, 0u);
  const std::uint32_t lastStamp = heard.list.back().timeStamp;
  const auto nowStamp = packetTimeStamp(harness.clock.now(), harness.engine->referenceTime());
  EXPECT_GT(static_cast<std::int32_t>(lastStamp - nowStamp), 4 * 48000) << "the stamps lead the host clock by 4 s";

  backend.stall("desk", true);
  const std::uint64_t ticksBefore = stats().ticks;
  int steps = 0;
  while (!harness.engine->deviceIO().fallbackTimerRunning() && steps < 400) {
    harness.clock.advance(std::chrono::milliseconds(10));
    ++steps;
  }
  ASSERT_TRUE(harness.engine->deviceIO().fallbackTimerRunning()) << "the watchdog never let the timer take over";
  EXPECT_EQ(stats().ticks - ticksBefore, 1u) << "the timer's first tick, in the step that started it";
  harness.clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(stats().ticks - ticksBefore, 51u);
  heard.take(*dave, std::chrono::milliseconds(500));
  for (std::size_t i = 1; i < heard.list.size(); ++i) {
    EXPECT_EQ(heard.list[i].sequence, static_cast<std::uint16_t>(heard.list[i - 1].sequence + 1)) << i;
    EXPECT_GT(static_cast<std::int32_t>(heard.list[i].timeStamp - heard.list[i - 1].timeStamp), 0) << i;
  }
}

// A device that loses four blocks after an hour at -50 ppm, reported as an
// overflow or not: no tick stands for them, before or after, and every
// block it delivered gets its one tick.
TEST_F(DeviceClockTest, BlocksTheDeviceLostAreLost) {
  backend.setClockOffset("desk", -50);
  runBlocks(36'000, std::chrono::milliseconds(1));
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "unreported");
    const MixingTickStats before = stats();
    backend.loseBlocks("desk", 4, reported);
    runBlocks(1'006, std::chrono::milliseconds(1));
    const MixingTickStats after = stats();
    EXPECT_EQ(after.ticksCaughtUp - before.ticksCaughtUp, 0u);
    EXPECT_EQ(after.ticks - before.ticks, 1'002u) << "the blocks delivered, one tick each";
    EXPECT_EQ(after.missedTicks, 0u);
  }
}

}  // namespace
}  // namespace talvo::testing
