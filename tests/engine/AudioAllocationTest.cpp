// A steady-state pass of the audio path allocates nothing: the global
// allocation functions of this test program count the calls made while a
// test asks for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "support/CountingAllocator.h"
#include "platform/Clock.h"
#include "platform/WorkerPool.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::HarnessUser;
using testing::maskOf;
using testing::sineWave;
using testing::TickHarness;

class AllocationScope {
 public:
  std::size_t count() const { return testing::allocationCount() - start_; }

 private:
  std::size_t start_ = testing::allocationCount();
};

TEST(AudioAllocationTest, CountingSeesAnAllocation) {
  AllocationScope scope;
  // volatile: a new/delete pair that nothing observes may be elided.
  int* volatile value = new int(5);
  delete value;
  EXPECT_EQ(scope.count(), 1u);
}

// Four talkers (one calling privately, one exclusive), six listeners with a
// feed, a split feed, a device input and a test tone; Opus and PCM
// listeners; packets decoded on the receive side in the same pass.
class SteadyStateTest : public ::testing::TestWithParam<bool> {
 protected:
  SteadyStateTest() {
    TickHarness& h = harness;
    h.tables.groupChannels[0] = {0, 1, 2, 3, 4, 5};
    h.tables.inputMap[2] = 3;
    h.tables.inputUsed[3] = 1;
    h.gateOpen[2] = 1;
    h.inputRows[3] = {};
    h.tables.feedSource[0] = 3;
    h.tables.feedSource[1] = kDeviceChannelCount + 1;
    h.tables.defaultFeedIndex = 0;
    h.tones.count[5] = 10;
    h.tones.position[5] = 480;
    setChannelBit(h.tones.on, 5);
    for (int i = 0; i < 10; ++i) {
      HarnessUser& user = h.addUser("user" + std::to_string(i), clock.nowSeconds());
      user.settings.receiveMask = maskOf({0, 1, 2});
      user.settings.allowedReceiveMask = maskOf({0, 1, 2, 3, 5});
      user.settings.programVolume = 32;
      if (i < 3) user.transmitMask = maskOf({i % 2});
      if (i == 3) {
        user.transmitMask = maskOf({3});
        user.flagMask = ClientFlag::ExclusiveTalk | ClientFlag::Call;
      }
      if (i == 8) user.settings.receiveMask = maskOf({3});
      if (i == 6) {
        user.settings.pfSpecified = true;
        user.settings.pfNumber = 1;
        user.settings.splitPF = true;
        user.supportsTalvoVell = true;
      }
      if (i == 7) user.settings.receiveMask = maskOf({5});
    }
    h.sink = [this](HarnessUser&, ByteSpan packet) { bytesSent += packet.size(); };
    h.keepaliveSink = h.sink;
    // Each talker's next packets, built before anything is counted.
    for (int t = 0; t < 4; ++t) {
      OpusMonoEncoder encoder;
      ClientHeaderFields fields;
      fields.latency = 2;
      for (int p = 0; p < kPackets; ++p) {
        const auto frame = sineWave(300.0 + 100 * t, 960, 0.4f, static_cast<std::size_t>(p) * 960);
        std::vector<std::uint8_t> payload(600);
        payload.resize(static_cast<std::size_t>(encoder.encode(frame, payload)));
        const PacketType type = t == 2 ? PacketType::AudioWithPrivateText : PacketType::Audio;
        packets[t].push_back(testing::clientAudioPacket(fields, payload, type, t == 2 ? "user4" : ""));
        fields.sequence = static_cast<std::uint16_t>(fields.sequence + 1);
      }
    }
  }

  void runFrames(int first, int count, WorkerPool* pool) {
    for (int p = first; p < first + count; ++p) {
      for (int t = 0; t < 4; ++t) {
        HarnessUser& user = *harness.users[static_cast<std::size_t>(t)];
        const ReceivedAudio received =
            user.jitter.receive(packets[t][static_cast<std::size_t>(p)], clock.nowSeconds(), 48000);
        if (received.privateCall == PrivateCallChange::Set) user.privateTarget.set(received.privateTarget);
      }
      for (int tick = 0; tick < 2; ++tick) {
        clock.advance(10ms);
        harness.runTick(clock.nowSeconds(), 480, true, pool);
      }
    }
  }

  static constexpr int kPackets = 120;
  ManualClock clock;
  TickHarness harness;
  std::array<std::vector<std::vector<std::uint8_t>>, 4> packets;
  std::size_t bytesSent = 0;
};

TEST_P(SteadyStateTest, PassesAllocateNothing) {
  std::unique_ptr<WorkerPool> pool;
  if (GetParam()) pool = std::make_unique<WorkerPool>(2);
  runFrames(0, 20, pool.get());  // warm-up: pre-buffering, first targets, coder state
  const std::size_t sentBefore = bytesSent;
  std::size_t allocations = 0;
  {
    AllocationScope scope;
    runFrames(20, 100, pool.get());
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(bytesSent, sentBefore + 100 * 50);  // the passes did send audio
  EXPECT_EQ(harness.users[4]->mix.privateCallers(), "user2");
  EXPECT_TRUE(harness.users[8]->mix.frameFlags().activeDuck);
  EXPECT_TRUE(harness.users[6]->mix.frameFlags().hasSplitPF);
}

INSTANTIATE_TEST_SUITE_P(SerialAndPooled, SteadyStateTest, ::testing::Bool());

}  // namespace
}  // namespace talvo
