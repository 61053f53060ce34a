// A talker's receive ring while a sound card drives the ticks and its clock
// or its blocks go astray. The card's ticks are the only reader of the ring
// (one tick per block it delivers), the talker's packets its only writer (one
// 20 ms frame per packet on the host's clock): what the card loses or the
// drift between the two clocks is left to the talker's latency control, which
// drains an overfull ring and shrinks or stretches the stream by one pitch
// period to keep it near its reference.
//
// The engine runs on the virtual device with the manual clock; the test
// sends the talker's packets through the real socket and runs the ticks the
// device's blocks ask for, each at its moment on the host clock. The talker
// says speech (pitch periods to shrink and stretch by), coded once and sent
// in a loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "DeskDeviceSupport.h"
#include "SessionTestSupport.h"
#include "Speech.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

constexpr double kFramePeriodNanos = 20'000'000.0;
constexpr int kBlockFrames = 480;  // the device's block: 10 ms

// The speech sample, coded frame by frame once for every test: coding is
// the slow part of a talker, and ten minutes of it would be most of the
// test's time.
const std::vector<std::vector<std::uint8_t>>& spokenFrames() {
  static const std::vector<std::vector<std::uint8_t>> frames = [] {
    const std::vector<float>& speech = speech::samples48k();
    OpusMonoEncoder coder;
    std::vector<std::vector<std::uint8_t>> coded;
    std::array<std::uint8_t, 1000> payload{};
    for (std::size_t at = 0; at + kFrameLength <= speech.size(); at += kFrameLength) {
      const int length = coder.encode(std::span(speech).subspan(at, kFrameLength), payload);
      if (length <= 0) return std::vector<std::vector<std::uint8_t>>{};
      coded.emplace_back(payload.begin(), payload.begin() + length);
    }
    return coded;
  }();
  return frames;
}

// What the talker's ring did, seen after each packet the receive path took.
struct RingTrace {
  std::vector<std::int64_t> fill;  // samples in the ring right after the packet
  int drains = 0;                  // the ring reached its ceiling and began to drain
  int runDry = 0;                  // the ring was empty when a packet came: the talker was cut
  int shrinks = 0;                 // packets written one pitch period short
  int stretches = 0;               // packets written one pitch period long
  std::int64_t removed = 0;        // samples the shrinks removed
  std::int64_t added = 0;          // samples the stretches added
  int odd = 0;                     // packets written longer or shorter by no pitch period (2.5 to 5 ms)
  std::int64_t ticks = 0;          // ticks run
};

class TalkerRingOnDeviceTest : public ::testing::Test {
 protected:
  TalkerRingOnDeviceTest() : backend(deskDevices()), harness(deskOptions(backend)) {
    harness.engine->startMixingTick();
    // The device's first block, at once: from it on, the device drives the
    // ticks.
    backend.pump("desk");
    harness.engine->deviceIO().runPendingTicks();
    origin_ = harness.clock.now();
  }


  void logInTalker(int latency) {
    talker_ = logIn(harness, "alice", "secret1");
    ASSERT_TRUE(talker_.session && talker_.session->audio());
    ASSERT_FALSE(spokenFrames().empty());
    fields_.latency = static_cast<std::uint8_t>(latency);
    // The talker's packets come half a device block after the blocks, so
    // that neither clock's event is ever taken for the other's.
    ticksSeen_ = harness.engine->mixingTick().stats().ticks;
    packetTime_ = static_cast<double>((harness.clock.now() - origin_).count()) + 5'000'000.0;
  }

  JitterBuffer& ring() { return talker_.session->audio()->receive; }

  // The next `packets` packets of the talker, every 20 ms of the host clock,
  // and between them the device's blocks at the device's own pace, each
  // with the ticks it asks for; after each packet the receive path took,
  // what its ring did goes to `trace`.
  void talk(std::int64_t packets, RingTrace& trace) {
    const double period = backend.blockPeriod("desk");
    ASSERT_GT(period, 0.0);
    for (std::int64_t k = 0; k < packets; ++k) {
      while (deviceTime_ + period <= packetTime_) {
        deviceTime_ += period;
        moveTo(deviceTime_);
        backend.pump("desk");
        harness.engine->deviceIO().runPendingTicks();
      }
      moveTo(packetTime_);
      ASSERT_TRUE(sendNext());
      ASSERT_TRUE(harness.waitForDecoded(++sent_));
      packetTime_ += kFramePeriodNanos;

      JitterBuffer& jitter = ring();
      const std::uint64_t ticks = harness.engine->mixingTick().stats().ticks;
      const auto ran = static_cast<std::int64_t>(ticks - ticksSeen_);
      ticksSeen_ = ticks;
      trace.ticks += ran;
      const std::int64_t fill = jitter.audioLengthInBuffer();
      const bool draining = jitter.isDraining();
      if (draining && !wasDraining_) ++trace.drains;
      // What the ring held when the packet came: the ticks since the last
      // packet took one block each.
      const std::int64_t before = lastFill_ - std::int64_t{kBlockFrames} * ran;
      if (playing_ && before <= 0) ++trace.runDry;
      if (playing_ && !draining && !wasDraining_ && before > 0 && !jitter.isPreBuffering()) {
        // Written whole, or one period short or long.
        const std::int64_t change = fill - (before + kFrameLength);
        if (change != 0 && (std::llabs(change) < kFrameLength / 8 || std::llabs(change) >= kFrameLength / 4)) {
          ++trace.odd;
        }
        if (change < 0) {
          ++trace.shrinks;
          trace.removed -= change;
        } else if (change > 0) {
          ++trace.stretches;
          trace.added += change;
        }
      }
      wasDraining_ = draining;
      playing_ = !jitter.isPreBuffering();
      trace.fill.push_back(fill);
      lastFill_ = fill;
    }
  }

  bool sendNext() {
    const auto& frames = spokenFrames();
    const std::vector<std::uint8_t>& payload = frames[static_cast<std::size_t>(frame_ % frames.size())];
    ++frame_;
    ClientAudio audio;
    audio.payload = payload;
    const bool sent = talker_.client->sendAudio(fields_, audio);
    fields_.sequence = static_cast<std::uint16_t>(fields_.sequence + 1);
    fields_.timeStamp += kFrameLength;
    return sent;
  }

  void moveTo(double hostNanos) {
    const Clock::Duration at = origin_ + std::chrono::nanoseconds(static_cast<std::int64_t>(hostNanos));
    harness.clock.advance(std::max(at - harness.clock.now(), Clock::Duration::zero()));
  }

  VirtualAudioBackend backend;
  SessionHarness harness;
  Online talker_;
  ClientHeaderFields fields_;
  Clock::Duration origin_{};
  double deviceTime_ = 0;  // host nanoseconds of the device's last block since the first
  double packetTime_ = 0;  // host nanoseconds of the talker's next packet since the first block
  std::uint64_t sent_ = 0;
  std::uint64_t frame_ = 0;
  bool wasDraining_ = false;
  bool playing_ = false;
  std::int64_t lastFill_ = 0;
  std::uint64_t ticksSeen_ = 0;
};

// The mean fill of each 5 s stretch of packets from `from` on.
std::vector<std::int64_t> windowMeans(const std::vector<std::int64_t>& fill, std::size_t from) {
  constexpr std::size_t kWindow = 250;
  std::vector<std::int64_t> means;
  for (std::size_t at = from; at + kWindow <= fill.size(); at += kWindow) {
    std::int64_t sum = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += fill[i];
    means.push_back(sum / static_cast<std::int64_t>(kWindow));
  }
  return means;
}

// ---- A second of blocks lost -------------------------------------------------

// The device loses a second of blocks in the middle of a talk burst, with an
// overflow reported after it or without a word: no tick reads the ring for
// that second while the talker's packets keep coming. The ring climbs to its
// ceiling and drains: once the blocks come back it is under its target
// within a few frames and back where it was before, for good.
class TalkerRingLossTest : public TalkerRingOnDeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TalkerRingLossTest, ASecondOfLostBlocksIsDrainedWithinAFewFrames) {
  constexpr int kLatency = 3;
  const JitterLimits limits = jitterLimits(kLatency, 2);
  ASSERT_NO_FATAL_FAILURE(logInTalker(kLatency));
  RingTrace before;
  ASSERT_NO_FATAL_FAILURE(talk(500, before));  // 10 s: the history is full and the ring steady
  ASSERT_TRUE(ring().historyFilled());
  ASSERT_EQ(before.drains, 0);
  const std::vector<std::int64_t> steadyMeans = windowMeans(before.fill, 250);
  ASSERT_FALSE(steadyMeans.empty());
  const std::int64_t steady = steadyMeans.back();
  ASSERT_LT(steady, limits.ceiling);

  backend.loseBlocks("desk", 100, GetParam());
  RingTrace lost;
  ASSERT_NO_FATAL_FAILURE(talk(50, lost));  // the second the device lost: 50 packets, no tick
  EXPECT_EQ(lost.ticks, 0) << "the lost blocks ran ticks";
  EXPECT_EQ(lost.drains, 1) << "the ring never reached its ceiling";
  EXPECT_GE(*std::max_element(lost.fill.begin(), lost.fill.end()), limits.ceiling);

  RingTrace after;
  ASSERT_NO_FATAL_FAILURE(talk(250, after));  // 5 s with the device's blocks back
  // Back within 0.2 s (ten frames), and there for good: within one frame of
  // where it stood before the loss (far under the ceiling), never empty, no
  // drain again.
  constexpr std::size_t kBound = 10;
  std::size_t back = after.fill.size();
  for (std::size_t i = 0; i < after.fill.size(); ++i) {
    if (std::llabs(after.fill[i] - steady) <= kFrameLength && after.fill[i] <= limits.target + kFrameLength) {
      back = i;
      break;
    }
  }
  ASSERT_LT(back, kBound) << "the ring was still " << after.fill[kBound] << " samples full 0.2 s after the loss";
  std::size_t worst = back;
  for (std::size_t i = back; i < after.fill.size(); ++i) {
    if (std::llabs(after.fill[i] - steady) > std::llabs(after.fill[worst] - steady)) worst = i;
  }
  EXPECT_LE(std::llabs(after.fill[worst] - steady), kFrameLength)
      << "the ring held " << after.fill[worst] << " samples " << worst << " packets after the loss, " << steady
      << " before it";
  EXPECT_EQ(after.drains, 0);
  EXPECT_EQ(after.runDry, 0);
  EXPECT_EQ(after.odd, 0);
  // The blocks that came back ran one tick each.
  EXPECT_EQ(static_cast<std::uint64_t>(after.ticks), 500u);
}

INSTANTIATE_TEST_SUITE_P(ReportedOrNot, TalkerRingLossTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OverflowReported" : "Unreported");
                         });

// ---- A device off the host's clock --------------------------------------------

struct DriftCase {
  const char* name;
  double ppm;  // the device's clock against the host's
  int latency;
};
void PrintTo(const DriftCase& c, std::ostream* out) { *out << c.name; }

// Ten minutes of talk while the device runs 0.5 % slow (the ring gains a
// twentieth of a frame with every packet: about 145,000 samples in all) or
// 0.5 % fast (it loses as much). Shrinking and stretching by pitch periods
// alone absorb it: from the moment the history first filled and set the
// reference, the ring never reaches its ceiling (no drain), never runs
// empty (no cut), the reference is never set again (the history never
// restarts), and every 5 s stretch of fills has its mean within one frame
// of the reference. (The history is a 5 s moving average: under a steady
// drift of d samples per packet it lags the ring by about 125 d, 600 samples
// here, so the ring settles that far to the drift's side of the reference.)
// At latency 2 a device this fast is out of reach: the ring holds one frame
// when a packet comes, which the drift eats in 200 packets, before the 250
// of the history have given a reference to stretch towards.
class TalkerRingDriftTest : public TalkerRingOnDeviceTest, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(TalkerRingDriftTest, PitchPeriodsAloneHoldTheRingNearItsReferenceForTenMinutes) {
  const DriftCase c = GetParam();
  const JitterLimits limits = jitterLimits(c.latency, 2);
  backend.setClockOffset("desk", c.ppm);
  ASSERT_NO_FATAL_FAILURE(logInTalker(c.latency));

  // Until the history first fills (the pre-buffer, then 250 packets).
  RingTrace learning;
  for (int k = 0; k < 400 && !ring().historyFilled(); ++k) ASSERT_NO_FATAL_FAILURE(talk(1, learning));
  ASSERT_TRUE(ring().historyFilled());
  ASSERT_EQ(learning.drains, 0);
  ASSERT_EQ(learning.runDry, 0);
  const std::int64_t reference = ring().skewReference();
  const auto learnt = static_cast<std::int64_t>(learning.fill.size());

  RingTrace trace;
  ASSERT_NO_FATAL_FAILURE(talk(30'000 - learnt, trace));
  const std::int64_t packets = static_cast<std::int64_t>(trace.fill.size());
  SCOPED_TRACE(::testing::Message() << "reference " << reference << ", " << trace.ticks << " ticks, "
                                    << trace.shrinks << " shrinks (" << trace.removed << " samples), "
                                    << trace.stretches << " stretches (" << trace.added << " samples)");
  EXPECT_EQ(trace.drains, 0);
  EXPECT_EQ(trace.runDry, 0);
  EXPECT_EQ(trace.odd, 0);
  EXPECT_EQ(ring().skewReference(), reference) << "the history restarted";
  EXPECT_LT(*std::max_element(trace.fill.begin(), trace.fill.end()), limits.ceiling);
  const std::vector<std::int64_t> means = windowMeans(trace.fill, 250);
  ASSERT_GE(means.size(), 100u);
  std::size_t worst = 0;
  for (std::size_t w = 0; w < means.size(); ++w) {
    if (std::llabs(means[w] - reference) > std::llabs(means[worst] - reference)) worst = w;
  }
  EXPECT_LE(std::llabs(means[worst] - reference), kFrameLength)
      << "mean fill " << means[worst] << " in the 5 s from " << learnt / 50 + 5 * (worst + 1) << " s";
  // What the drift brought or took, and what the pitch periods gave back.
  const std::int64_t drift = packets * kFrameLength - trace.ticks * kBlockFrames;
  const std::int64_t net = trace.removed - trace.added;
  // (Each block is one tick, so the ticks take what the device's clock
  // says: a tick added for a block taken as lost would hide some of it.)
  const double nominal = static_cast<double>(packets * kFrameLength) * std::abs(c.ppm) * 1e-6;
  EXPECT_NEAR(static_cast<double>(std::llabs(drift)), nominal, nominal / 20)
      << "the ticks did not follow the device's clock";
  EXPECT_NEAR(static_cast<double>(net), static_cast<double>(drift), 2.0 * kFrameLength);
  if (c.ppm < 0) {
    EXPECT_EQ(trace.stretches, 0) << "a slow device's ring was stretched";
  }
}

INSTANTIATE_TEST_SUITE_P(HalfAPercent, TalkerRingDriftTest,
                         ::testing::Values(DriftCase{"SlowLatency3", -5000, 3}, DriftCase{"FastLatency3", 5000, 3},
                                           DriftCase{"SlowLatency2", -5000, 2}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::testing
