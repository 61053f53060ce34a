// The engine's own mixing tick, run by a manual clock over real sessions on
// 127.0.0.1, allocates nothing once it is running: an Opus talker and a PCM
// talker send a frame every 20 ms, listeners hear them and a channel's test
// tone as Opus and as PCM, the talkers get keepalives, the announcement goes
// out, with and without sealing. The clients, the socket and the receive path
// allocate on their own threads by design; the tick runs on the thread that
// advances the clock, and with one mix worker that thread runs every pass
// itself, so the count of that thread during each advance is the tick's whole
// count.

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"
#include "support/CountingAllocator.h"
#include "support/Sanitizers.h"

namespace talvo::testing {
namespace {

constexpr int kToneChannel = 2;

TEST(ThreadAllocationCountTest, CountsThisThreadOnly) {
  const std::size_t before = allocationCountOnThisThread();
  std::thread other([] {
    for (int i = 0; i < 10; ++i) {
      // volatile: a new/delete pair that nothing observes may be elided.
      int* volatile value = new int(i);
      delete value;
    }
  });
  other.join();
  const std::size_t afterOther = allocationCountOnThisThread();
  int* volatile value = new int(2);
  delete value;
  // Starting the thread allocates its state here; the other thread's ten
  // are not counted here.
  const std::size_t afterOwn = allocationCountOnThisThread();
  EXPECT_EQ(afterOwn - afterOther, 1u);
  EXPECT_LT(afterOther - before, 10u);
}

// Group 0 "Crew" holds channels 0-2 in slots 1-3.
TestConfiguration tickConfiguration() {
  TestConfiguration config = TestConfiguration::standard();
  config.users.push_back(account("ann", "talk1111", 11, {membership(0, 0x01, 0x01)}));  // Opus, channel 0
  config.users.push_back(account("pat", "pcm22222", 12, {membership(0, 0x02, 0x02)}));  // PCM, channel 1
  config.users.push_back(account("ben", "hear3333", 13, {membership(0, 0x00, 0x03)}));  // hears both talkers
  config.users.push_back(account("cat", "tone4444", 14, {membership(0, 0x00, 0x05)}));  // PCM, channel 0 and the tone
  config.users.push_back(account("dan", "tone5555", 15, {membership(0, 0x00, 0x04)}));  // the tone only
  config.users.push_back(account("eve", "hear6666", 16, {membership(0, 0x00, 0x03)}));  // as ben
  config.users.push_back(account("fay", "hear7777", 17, {membership(0, 0x00, 0x03)}));  // as ben
  config.channels[0].setGpioIDNumber(7);
  return config;
}

// A relay that keeps every switch it is told of. The tick calls it on its
// own thread, and keeping a switch allocates: the tick that switches shows
// that the count sees what the tick runs.
class KeepingRelay final : public GPIOClient {
 public:
  void addRemoveGPIO(int, bool) override {}
  void setUsedGPIO(const GPIOUsage&) override {}
  void setGPIO(int output, bool on) override {
    std::lock_guard lock(mutex_);
    switches_.emplace_back(output, on);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return switches_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, bool>> switches_;
};

// One logged-in client, its header choices and what reached it.
struct Party {
  std::unique_ptr<TalvoClient> client;
  ClientHeaderFields fields;
  int audioPackets = 0;
  int keepalives = 0;
  std::uint8_t activitySeen = 0;  // activity bits of every audio packet, or-ed
  bool heardSound = false;        // a PCM payload with a sample not zero

  void drain(std::chrono::milliseconds wait) {
    while (auto packet = client->receivePacket(wait)) {
      if ((*packet)[13] == static_cast<std::uint8_t>(PacketType::Keepalive)) {
        ++keepalives;
        continue;
      }
      const auto audio = TalvoClient::parseServerAudio(*packet);
      if (!audio || audio->mainPayload.empty()) continue;
      ++audioPackets;
      activitySeen |= audio->header.activity;
      if (fields.latency == 0) {
        for (std::uint8_t byte : audio->mainPayload) heardSound = heardSound || byte != 0;
      }
    }
  }
};

class TickAllocationTest : public ::testing::TestWithParam<bool> {
 protected:
  TickAllocationTest()
      : announceListener_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        harness(options(GetParam(), announceListener_.local_endpoint().port()), tickConfiguration()) {
    announceListener_.non_blocking(true);
    harness.engine->startMixingTick();
  }

  static SessionOptions options(bool encryption, std::uint16_t announcePort) {
    SessionOptions options;
    options.encryption = encryption;
    options.mixWorkers = 1;  // the tick's thread runs every pass itself
    ServiceSettings::Announce announce;
    announce.address = "127.0.0.1";
    announce.port = announcePort;
    options.announce = announce;
    return options;
  }

  Party logIn(const std::string& name, const std::string& password, std::uint8_t latency, std::uint8_t receiveMask) {
    Party party;
    party.client = harness.client();
    const auto reply = party.client->login(credentials(name, password), kReplyWait);
    EXPECT_TRUE(reply && reply->status == 0) << name;
    party.fields.latency = latency;
    party.fields.receiveMask = receiveMask;
    EXPECT_TRUE(party.client->sendKeepalive(party.fields, {.activeGroup = 0}));
    harness.barrier(*party.client);
    return party;
  }

  // One tick; returns the allocations this thread made while it ran.
  std::size_t tick() {
    const std::size_t before = allocationCountOnThisThread();
    harness.clock.advance(10ms);
    return allocationCountOnThisThread() - before;
  }

  void drainAnnouncements() {
    std::array<char, 512> buffer{};
    boost::system::error_code error;
    while (announceListener_.receive(boost::asio::buffer(buffer), 0, error) > 0 && !error) ++announcementsHeard;
  }

  boost::asio::io_context context_;
  boost::asio::ip::udp::socket announceListener_;
  SessionHarness harness;
  int announcementsHeard = 0;
};

TEST_P(TickAllocationTest, SteadyTicksAllocateNothing) {
  Party ann = logIn("ann", "talk1111", 3, 0x00);
  Party pat = logIn("pat", "pcm22222", 0, 0x00);
  Party ben = logIn("ben", "hear3333", 3, 0x03);
  Party cat = logIn("cat", "tone4444", 0, 0x05);
  Party dan = logIn("dan", "tone5555", 3, 0x04);
  // Two more who hear what ben hears: one of them completes its frames in
  // ben's ticks, and the two share ben's coding (shared coding is on).
  Party eve = logIn("eve", "hear6666", 3, 0x03);
  Party fay = logIn("fay", "hear7777", 3, 0x03);
  std::array<Party*, 7> everyone{&ann, &pat, &ben, &cat, &dan, &eve, &fay};
  ann.fields.transmitMask = 0x01;
  pat.fields.transmitMask = 0x02;
  harness.engine->testTone(kToneChannel, true);
  harness.engine->engineQueue().sync([] {});  // the tone is switched on the engine queue
  KeepingRelay relay;
  harness.engine->setGPIOClients(&relay, &harness.display);
  std::size_t switchTickAllocations = 0;

  constexpr int kWarmUpFrames = 100;  // 2 s
  constexpr int kCountedFrames = 50;  // 100 ticks
  const auto toneA = sineWave(700.0, std::size_t{kFrameLength} * (kWarmUpFrames + kCountedFrames), 0.4f);
  const auto toneB = sineWave(1100.0, toneA.size(), 0.4f);
  OpusMonoEncoder coder;
  std::uint64_t sent = 0;
  std::size_t tickAllocations = 0;
  MixingTickStats windowStart{};
  std::array<int, 7> audioBefore{};

  for (int frame = 0; frame < kWarmUpFrames + kCountedFrames; ++frame) {
    const bool counted = frame >= kWarmUpFrames;
    if (frame == kWarmUpFrames) {
      windowStart = harness.engine->mixingTick().stats();
      for (std::size_t p = 0; p < everyone.size(); ++p) audioBefore[p] = everyone[p]->audioPackets;
    }
    const auto samples = std::span<const float>(toneA).subspan(std::size_t{kFrameLength} * frame, kFrameLength);
    std::array<std::uint8_t, 600> payload{};
    const int length = coder.encode(samples, payload);
    ASSERT_GT(length, 0);
    ann.fields.sequence = static_cast<std::uint16_t>(frame);
    ann.fields.timeStamp = static_cast<std::uint32_t>(frame) * kFrameLength;
    ClientAudio opus;
    opus.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    ASSERT_TRUE(ann.client->sendAudio(ann.fields, opus));

    const auto pcm = pcmBytes(std::span<const float>(toneB).subspan(std::size_t{kFrameLength} * frame, kFrameLength));
    pat.fields.sequence = static_cast<std::uint16_t>(frame);
    pat.fields.timeStamp = static_cast<std::uint32_t>(frame) * kFrameLength;
    ClientAudio linear;
    linear.payload = pcm;
    ASSERT_TRUE(pat.client->sendAudio(pat.fields, linear));
    sent += 2;

    // Listeners say they are still there now and then, as clients do.
    if (frame % 25 == 0) {
      for (Party* listener : {&ben, &cat, &dan, &eve, &fay}) {
        ASSERT_TRUE(listener->client->sendKeepalive(listener->fields, {.activeGroup = 0}));
      }
    }
    // Each tick sees the packets sent before it.
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (harness.engine->audioReceivePath().packetsProcessed() < sent) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receive path fell behind";
      std::this_thread::yield();
    }

    const std::size_t switchesBefore = relay.count();
    const std::size_t allocations = tick() + tick();
    if (counted) tickAllocations += allocations;
    if (relay.count() != switchesBefore) switchTickAllocations += allocations;
    for (Party* party : everyone) party->drain(0ms);
    drainAnnouncements();
  }
  const MixingTickStats windowEnd = harness.engine->mixingTick().stats();
  for (Party* party : everyone) party->drain(100ms);

  EXPECT_EQ(tickAllocations, 0u) << "allocations on the tick's thread over " << 2 * kCountedFrames << " ticks";
  // Channel 0's output went on once, in the warm-up, and the count saw the
  // relay keep it; it stayed on through the window.
  EXPECT_EQ(relay.count(), 1u);
  EXPECT_GE(switchTickAllocations, 1u);

  // The window did the work: every tick ran and sent audio.
  EXPECT_EQ(windowEnd.ticks - windowStart.ticks, 2u * kCountedFrames);
  EXPECT_EQ(windowEnd.missedTicks, 0u);
  // ben and dan one Opus frame per 20 ms, cat one PCM tick per 10 ms.
  EXPECT_GE(windowEnd.audioPacketsSent - windowStart.audioPacketsSent, 4u * kCountedFrames);
  EXPECT_GT(windowEnd.keepalivesSent, windowStart.keepalivesSent) << "the talkers hear keepalives";
  EXPECT_GT(windowEnd.announcementsSent, windowStart.announcementsSent);
  if (!test::kUnderThreadSanitizer) {
    EXPECT_GE(ben.audioPackets - audioBefore[2], kCountedFrames - 1);
    EXPECT_GE(cat.audioPackets - audioBefore[3], 2 * kCountedFrames - 2);
    EXPECT_GE(dan.audioPackets - audioBefore[4], kCountedFrames - 1);
  }
  EXPECT_EQ(ben.activitySeen & 0x03, 0x03) << "both talkers reached ben";
  EXPECT_LT(windowEnd.coderRuns - windowStart.coderRuns, windowEnd.framesCoded - windowStart.framesCoded)
      << "listeners who hear alike share their coding";
  if (!test::kUnderThreadSanitizer) {
    EXPECT_GE(eve.audioPackets - audioBefore[5], kCountedFrames - 1);
    EXPECT_GE(fay.audioPackets - audioBefore[6], kCountedFrames - 1);
  }
  EXPECT_TRUE(cat.heardSound);
  EXPECT_EQ(ann.audioPackets, 0) << "a talker does not hear itself";
  EXPECT_GT(ann.keepalives, 0);
  EXPECT_GT(pat.keepalives, 0);
  drainAnnouncements();
  EXPECT_GT(announcementsHeard, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, TickAllocationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Sealed") : std::string("Plain");
                         });

}  // namespace
}  // namespace talvo::testing
