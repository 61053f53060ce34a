// Input the server loses because it fell behind its sound card reaches the
// log: blocks the engine had no room for (its tick held up while the card
// went on) and overflows the card reported, as one line with the counts at
// most once per interval. The engine runs on the virtual card with its
// ticks run by the test on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "DeskDeviceSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/DeviceLossReport.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 10ms;  // one block of 480 frames at 48 kHz
constexpr auto kWatchdogPeriod = 1s;
constexpr auto kLineInterval = std::chrono::duration<double>(kDeviceLossLineInterval);
const std::string kLossLine = "Sound card input lost, the server fell behind the card: ";

// A loss line as the test saw it: its counts, and the clock when it came.
struct LossLine {
  std::uint64_t blocks = 0;
  std::uint64_t overflows = 0;
  long long span = 0;  // seconds, "in the last N s"
  Clock::Duration at{};
  std::string text;
};

std::uint64_t countIn(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(text, match, pattern) ? std::stoull(match[1].str()) : 0;
}

class DeviceLossLineTest : public ::testing::Test {
 protected:
  DeviceLossLineTest() : backend(deskDevices()), harness(deskOptions(backend)) {}

  // The first block at once: from it on, the device drives the ticks and
  // the one-second watchdog, which writes the line, runs.
  void startDriving() {
    watchdogOrigin = harness.clock.now();
    harness.engine->startMixingTick();
    backend.pump("desk");
    harness.engine->deviceIO().runPendingTicks();
  }

  // One period of the card: its block, and the block's tick unless the
  // engine is held up; then what reached the log.
  void period(bool tick = true) {
    harness.clock.advance(kPeriod);
    backend.pump("desk");
    if (tick) harness.engine->deviceIO().runPendingTicks();
    collect();
  }
  void run(int periods) {
    for (int k = 0; k < periods; ++k) period();
  }
  void runFor(Clock::Duration span) {
    const Clock::Duration until = harness.clock.now() + span;
    while (harness.clock.now() < until) period();
  }
  // Up to the moment just after a watchdog run: a batch lost from here on
  // falls between two runs, so that one line can hold all of it.
  void toWatchdogRun() {
    do {
      period();
    } while ((harness.clock.now() - watchdogOrigin) % kWatchdogPeriod != Clock::Duration::zero());
  }
  // The engine's queue held up for `periods` of the card (longer than its
  // input slots and request ring hold), then its ticks run.
  void holdUp(int periods) {
    for (int k = 0; k < periods; ++k) period(false);
    harness.engine->deviceIO().runPendingTicks();
  }
  // `count` blocks lost by the card, which says so with the block after them.
  void loseReported(int count) {
    backend.loseBlocks("desk", count, true);
    run(count + 1);
  }

  void collect() {
    harness.main.drain();
    const std::vector<std::string> log = harness.delegate.logSnapshot();
    for (; logRead < log.size(); ++logRead) {
      const std::string& text = log[logRead];
      if (!text.starts_with(kLossLine)) continue;
      static const std::regex blocksPattern(R"((\d+) blocks? the engine had no room for)");
      static const std::regex overflowsPattern(R"((\d+) overflows? reported by the card)");
      static const std::regex spanPattern(R"(in the last (\d+) s$)");
      lines.push_back({countIn(text, blocksPattern), countIn(text, overflowsPattern),
                       static_cast<long long>(countIn(text, spanPattern)), harness.clock.now(), text});
    }
  }

  AudioDeviceCounters counters() { return harness.engine->deviceIO().counters(); }

  VirtualAudioBackend backend;
  SessionHarness harness;
  Clock::Duration watchdogOrigin{};
  std::size_t logRead = 0;
  std::vector<LossLine> lines;
};

// A first batch (blocks without room and an overflow) is one line with its
// counts at the watchdog's next run; a second batch, lost in two parts
// while that line's interval runs, is one line with its own counts once
// the interval has passed, not before; a quiet interval after it brings no
// line.
TEST_F(DeviceLossLineTest, EachBatchOfLostInputIsOneLineWithItsCountsAtMostOncePerInterval) {
  startDriving();
  run(150);
  EXPECT_TRUE(lines.empty()) << "nothing lost yet: " << lines.front().text;

  toWatchdogRun();
  const AudioDeviceCounters start = counters();
  holdUp(45);
  loseReported(3);
  const AudioDeviceCounters first = counters();
  ASSERT_EQ(first.blocksWithoutRoom - start.blocksWithoutRoom, static_cast<std::uint64_t>(45 - kInputRingSlots))
      << "the engine had room for as many blocks as it has input slots";
  ASSERT_EQ(first.inputOverflows - start.inputOverflows, 1u);
  const Clock::Duration firstLost = harness.clock.now();
  runFor(kWatchdogPeriod);
  ASSERT_EQ(lines.size(), 1u) << "the first loss after a quiet interval is written at the watchdog's next run";
  EXPECT_EQ(lines[0].blocks, first.blocksWithoutRoom - start.blocksWithoutRoom) << lines[0].text;
  EXPECT_EQ(lines[0].overflows, 1u) << lines[0].text;
  EXPECT_LE(lines[0].at - firstLost, kWatchdogPeriod);

  // The second batch: part at once, part half an interval later.
  toWatchdogRun();
  const Clock::Duration secondLost = harness.clock.now();
  holdUp(30);
  runFor(std::chrono::duration_cast<Clock::Duration>(kLineInterval / 2));
  toWatchdogRun();
  loseReported(2);
  holdUp(20);
  const AudioDeviceCounters second = counters();
  ASSERT_GT(second.blocksWithoutRoom, first.blocksWithoutRoom);
  while (lines.size() == 1 && harness.clock.now() - lines[0].at < kLineInterval + kWatchdogPeriod) period();
  ASSERT_EQ(lines.size(), 2u) << "the second batch is written once the interval has passed";
  EXPECT_GE(lines[1].at - lines[0].at, kLineInterval) << "not before: " << lines[1].text;
  EXPECT_EQ(lines[1].blocks, second.blocksWithoutRoom - first.blocksWithoutRoom) << lines[1].text;
  EXPECT_EQ(lines[1].overflows, second.inputOverflows - first.inputOverflows) << lines[1].text;
  EXPECT_EQ(second.inputOverflows - first.inputOverflows, 1u);
  EXPECT_EQ(lines[1].span, std::llround(std::chrono::duration<double>(lines[1].at - secondLost).count()))
      << "the line says how long the batch took: " << lines[1].text;

  runFor(std::chrono::duration_cast<Clock::Duration>(2 * kLineInterval));
  EXPECT_EQ(lines.size(), 2u) << "nothing lost since: " << lines.back().text;
  EXPECT_EQ(counters().blocksWithoutRoom, second.blocksWithoutRoom);
}

// A loss that the interval holds back when the devices stop (the server
// ending, or the watchdog or a device change setting them up again) is
// written then, once, with its counts; nothing is written twice after.
struct PendingAtStopCase {
  const char* name;
  bool serverStops;  // else the devices are set up again
};

void PrintTo(const PendingAtStopCase& c, std::ostream* os) { *os << c.name; }

class DeviceLossAtStopTest : public DeviceLossLineTest, public ::testing::WithParamInterface<PendingAtStopCase> {};

TEST_P(DeviceLossAtStopTest, ALossHeldBackByTheIntervalIsWrittenWhenTheDevicesStop) {
  startDriving();
  run(150);
  toWatchdogRun();
  loseReported(3);
  runFor(kWatchdogPeriod);
  ASSERT_EQ(lines.size(), 1u) << "the first loss is written at once";
  const AudioDeviceCounters first = counters();

  toWatchdogRun();
  holdUp(30);
  loseReported(2);
  runFor(2 * kWatchdogPeriod);
  ASSERT_EQ(lines.size(), 1u) << "the second loss is held back by the interval: " << lines.back().text;
  const AudioDeviceCounters second = counters();
  ASSERT_GT(second.blocksWithoutRoom, first.blocksWithoutRoom);
  ASSERT_EQ(second.inputOverflows - first.inputOverflows, 1u);

  if (GetParam().serverStops) {
    harness.engine->deviceIO().stop();
    collect();
  } else {
    harness.engine->markNewAudioDevices();
    toWatchdogRun();
    ASSERT_TRUE(harness.engine->deviceIO().inputRunning()) << "the devices were set up again";
  }
  ASSERT_EQ(lines.size(), 2u) << "the held-back loss is written as the devices stop";
  EXPECT_LT(lines[1].at - lines[0].at, kLineInterval) << "not held for the interval: " << lines[1].text;
  EXPECT_EQ(lines[1].blocks, second.blocksWithoutRoom - first.blocksWithoutRoom) << lines[1].text;
  EXPECT_EQ(lines[1].overflows, 1u) << lines[1].text;

  if (GetParam().serverStops) {
    harness.engine->deviceIO().stop();
  } else {
    runFor(std::chrono::duration_cast<Clock::Duration>(2 * kLineInterval));
  }
  collect();
  EXPECT_EQ(lines.size(), 2u) << "written once: " << lines.back().text;
}

INSTANTIATE_TEST_SUITE_P(WaysTheDevicesStop, DeviceLossAtStopTest,
                         ::testing::Values(PendingAtStopCase{"ServerStops", true},
                                           PendingAtStopCase{"DevicesSetUpAgain", false}),
                         [](const ::testing::TestParamInfo<PendingAtStopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace talvo::testing
