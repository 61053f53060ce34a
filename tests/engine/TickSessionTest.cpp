// The mixing tick's session phase, driven by a manual clock: ageing to not
// responding and back, the 20 s time-out, the keepalive cadence of a silent
// session, a time-out that must not make the tick pass over the next
// session, the local announcement on 127.0.0.1, and the counts of slow
// ticks and skipped periods.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/MixingTick.h"

namespace talvo::testing {
namespace {

int countStatus(const std::vector<std::pair<std::string, int>>& statuses, const std::string& name, int status) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), std::make_pair(name, status)));
}

// Server packets of one type that reached the client so far.
int drainPacketsOfType(TalvoClient& client, PacketType type) {
  int count = 0;
  while (auto packet = client.receivePacket(50ms)) {
    if ((*packet)[13] == static_cast<std::uint8_t>(type)) ++count;
  }
  return count;
}

class TickSessionTest : public ::testing::Test {
 protected:
  TickSessionTest() { harness.engine->startMixingTick(); }
  SessionHarness harness;
};

TEST_F(TickSessionTest, SilentSessionAgesReturnsAndTimesOut) {
  auto alice = harness.client();
  ASSERT_EQ(alice->login(credentials("alice", "secret1"), kReplyWait)->status, 0);
  ASSERT_EQ(harness.relay.count(5), 1);

  harness.clock.advance(9970ms);
  EXPECT_EQ(countStatus(harness.statuses(), "alice", 2), 0);
  // A silent session still hears from the server every 0.45 s.
  const int keepalives = drainPacketsOfType(*alice, PacketType::Keepalive);
  EXPECT_GE(keepalives, 21);
  EXPECT_LE(keepalives, 23);

  harness.clock.advance(80ms);
  EXPECT_EQ(countStatus(harness.statuses(), "alice", 2), 1);

  // A datagram brings it back online and the user list is rebuilt.
  const std::uint8_t changeBefore = harness.engine->userChange();
  ASSERT_TRUE(alice->sendShortKeepalive({}));
  harness.barrier(*alice);
  harness.clock.advance(30ms);
  EXPECT_EQ(countStatus(harness.statuses(), "alice", 1), 2);  // login, then back
  EXPECT_NE(harness.engine->userChange(), changeBefore);
  const double lastHeard = harness.sessionOf(*alice)->lastReceive();

  harness.clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(lastHeard + 19.97 - harness.clock.nowSeconds())));
  EXPECT_TRUE(harness.sessionOf(*alice));
  EXPECT_EQ(harness.sessions().tableCounts().userArray, 1u);
  EXPECT_EQ(countStatus(harness.statuses(), "alice", 2), 2);

  harness.clock.advance(80ms);
  EXPECT_FALSE(harness.sessionOf(*alice));
  const auto counts = harness.sessions().tableCounts();
  EXPECT_EQ(counts.userArray, 0u);
  EXPECT_EQ(counts.byHashes, 0u);
  EXPECT_EQ(counts.byAddress, 0u);
  const auto statuses = harness.statuses();
  EXPECT_EQ(countStatus(statuses, "alice", 0), 1);
  EXPECT_EQ(statuses.back(), std::make_pair(std::string("alice"), 0));
  EXPECT_EQ(harness.relay.count(5), 0);
  EXPECT_EQ(harness.display.count(5), 0);
  EXPECT_EQ(harness.engine->mixingTick().stats().sessionsTimedOut, 1u);
}

TEST_F(TickSessionTest, TimeOutDoesNotPassOverTheNextSession) {
  // Two sessions next to each other in login order whose frames complete in
  // the same ticks (a failed login between them takes one creation number).
  auto alice = harness.client();
  ASSERT_EQ(alice->login(credentials("alice", "secret1"), kReplyWait)->status, 0);
  auto stranger = harness.client();
  ASSERT_EQ(stranger->login(credentials("alice", "wrong"), kReplyWait)->status, 3);
  auto bob = harness.client();
  ASSERT_EQ(bob->login(credentials("bob", "hunter22"), kReplyWait)->status, 0);
  ASSERT_EQ((harness.sessionOf(*alice)->userCount() - harness.sessionOf(*bob)->userCount()) % 2, 0u);
  ASSERT_EQ(harness.sessionOf(*alice)->lastReceive(), harness.sessionOf(*bob)->lastReceive());

  harness.clock.advance(19970ms);
  ASSERT_EQ(harness.sessions().tableCounts().userArray, 2u);
  for (int tick = 0; tick < 10; ++tick) {
    harness.clock.advance(10ms);
    EXPECT_NE(harness.sessions().tableCounts().userArray, 1u) << "tick " << tick << " left one session behind";
  }
  EXPECT_EQ(harness.sessions().tableCounts().userArray, 0u);
  const auto statuses = harness.statuses();
  EXPECT_EQ(countStatus(statuses, "alice", 0), 1);
  EXPECT_EQ(countStatus(statuses, "bob", 0), 1);
}

TEST_F(TickSessionTest, StoppedTickAgesNothing) {
  auto alice = harness.client();
  ASSERT_EQ(alice->login(credentials("alice", "secret1"), kReplyWait)->status, 0);
  harness.engine->mixingTick().stop();
  harness.clock.advance(30s);
  EXPECT_TRUE(harness.sessionOf(*alice));
  EXPECT_EQ(countStatus(harness.statuses(), "alice", 2), 0);
}

// The announcement goes where the settings say; here the test's own socket
// on 127.0.0.1.
TEST(TickAnnouncementTest, AnnouncesEveryTwentyTicksToTheConfiguredAddress) {
  IoContextPool pool(2);
  HeadlessMainExecutor main;
  ManualClock clock;
  RecordingDelegate delegate(main);
  boost::asio::io_context context;
  boost::asio::ip::udp::socket listener(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  ServiceSettings::Announce announce;
  announce.address = "127.0.0.1";
  announce.port = listener.local_endpoint().port();
  {
    ZRKAudioHandler engine(&delegate, ZRKUserPreference{},
                           EngineEnvironment{.mainExecutor = main,
                                             .ioPool = pool,
                                             .clock = clock,
                                             .hostName = std::string("tick-host"),
                                             .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                             .udpPort = std::uint16_t{0},
                                             .announce = announce,
                                             .mixWorkers = 1});
    ASSERT_TRUE(main.drainUntil([&] { return engine.boundPort() != 0; }, 5s));
    engine.startMixingTick();
    // The first tick runs at once, so the 20th is due 190 ms later.
    clock.advance(180ms);
    EXPECT_EQ(engine.mixingTick().stats().announcementsSent, 0u);
    clock.advance(10ms);
    EXPECT_EQ(engine.mixingTick().stats().announcementsSent, 1u);
    clock.advance(200ms);
    EXPECT_EQ(engine.mixingTick().stats().ticks, 40u);
    EXPECT_EQ(engine.mixingTick().stats().announcementsSent, 2u);

    std::array<char, 1024> buffer{};
    std::vector<std::string> received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code error;
      const std::size_t n = listener.receive(boost::asio::buffer(buffer), 0, error);
      if (!error) received.emplace_back(buffer.data(), n);
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], ZRKAudioHandler::discoveryStringFor("tick host"));
  }
  main.drain();
}

}  // namespace
}  // namespace talvo::testing

namespace talvo::testing {
namespace {

TEST(TickTimeStampTest, FramesAreExactlyNineHundredSixtySamplesApart) {
  const double reference = std::chrono::duration<double>(std::chrono::nanoseconds(1'000'123'456'789)).count();
  const auto start = std::chrono::nanoseconds(1'000'123'456'789);
  for (std::int64_t frame = 0; frame < 20000; ++frame) {
    ASSERT_EQ(packetTimeStamp(start + std::chrono::milliseconds(20 * frame), reference),
              static_cast<std::uint32_t>(960 * frame));
  }
  EXPECT_EQ(packetTimeStamp(start - std::chrono::seconds(1), reference), 0u) << "a clock before the reference";
  // 2^32 samples later the stamp wraps.
  const std::int64_t wrapNanos = (std::int64_t{1} << 32) * 1'000'000'000 / 48000;
  EXPECT_LT(packetTimeStamp(start + std::chrono::nanoseconds(wrapNanos + 1'000'000), reference), 100u);
}

}  // namespace
}  // namespace talvo::testing

namespace talvo::testing {
namespace {

// The manual clock runs a repeating timer once for every period it passes,
// however far it is advanced at once, so between two ticks there is never
// more than one period and no period counts as missed. The first tick runs
// at once: a second holds one more tick than periods.
TEST(TickStatsTest, EveryPeriodRunsWhenTheClockJumps) {
  struct Case {
    int sampleRate;
    std::uint64_t ticksInOneSecond;
  };
  for (const Case& c : {Case{48000, 101}, Case{44100, 92}}) {
    SCOPED_TRACE(c.sampleRate);
    ZRKUserPreference preference;
    preference.sampleRateInt = c.sampleRate;
    EngineHarness harness(preference);
    harness.waitUntilListening();
    harness.engine->startMixingTick();
    harness.clock.advance(1s);
    const MixingTickStats stats = harness.engine->mixingTick().stats();
    EXPECT_EQ(stats.ticks, c.ticksInOneSecond);
    EXPECT_EQ(stats.missedTicks, 0u);
  }
}

// Without audio devices the timer drives the tick; a sample-rate change
// while it runs must change its period at once (else clients get their
// frames about 9 % too fast or too slow).
TEST(TickStatsTest, RunningTickFollowsANewSampleRate) {
  EngineHarness harness;
  harness.waitUntilListening();
  harness.engine->startMixingTick();
  harness.clock.advance(1s);
  const std::uint64_t atFortyEight = harness.engine->mixingTick().stats().ticks;
  EXPECT_EQ(atFortyEight, 101u) << "the first at once, then one every 10 ms";
  harness.engine->newSampleRate(44100);
  harness.engine->engineQueue().sync([] {});
  harness.clock.advance(1s);
  EXPECT_EQ(harness.engine->mixingTick().stats().ticks - atFortyEight, 91u);
  harness.engine->newSampleRate(48000);
  harness.engine->engineQueue().sync([] {});
  const std::uint64_t atFortyFour = harness.engine->mixingTick().stats().ticks;
  harness.clock.advance(1s);
  EXPECT_EQ(harness.engine->mixingTick().stats().ticks - atFortyFour, 100u);

  // A stopped tick is not started again by a change of rate.
  harness.engine->mixingTick().stop();
  harness.engine->newSampleRate(44100);
  harness.engine->engineQueue().sync([] {});
  const std::uint64_t stopped = harness.engine->mixingTick().stats().ticks;
  harness.clock.advance(1s);
  EXPECT_EQ(harness.engine->mixingTick().stats().ticks, stopped);
}

// A relay whose first switch stalls for longer than a tick period, as a
// client stuck on its link would.
class StallingRelay final : public GPIOClient {
 public:
  void addRemoveGPIO(int, bool) override {}
  void setUsedGPIO(const GPIOUsage&) override {}
  void setGPIO(int, bool) override {
    if (switches_.fetch_add(1) == 0) std::this_thread::sleep_for(15ms);
  }
  int switches() const { return switches_.load(); }

 private:
  std::atomic<int> switches_{0};
};

TEST(TickStatsTest, TickLongerThanItsPeriodCountsAsOverrun) {
  TestConfiguration config = TestConfiguration::standard();
  config.channels[0].setGpioIDNumber(7);
  SessionHarness harness({}, config);
  StallingRelay relay;
  harness.engine->setGPIOClients(&relay, nullptr);
  harness.engine->startMixingTick();
  Online alice = logIn(harness, "alice", "secret1");

  // The tick due at the start runs now, before alice talks: from here on
  // each 10 ms step of the clock runs one tick, so the step that switches
  // the relay holds the stalled tick alone. (Any tick takes longer than its
  // period when the machine stops the process; sharing the step with
  // another tick would count that one too.)
  harness.clock.advance(0ms);
  ASSERT_EQ(harness.engine->mixingTick().stats().ticks, 1u);

  // alice talks on channel 0 until its output switches on; the tick that
  // switches it waits on the relay.
  const auto tone = sineWave(1000.0, std::size_t{kFrameLength} * 20, 0.5f);
  std::uint64_t ticksAcross = 0;
  std::uint64_t overrunsAcross = 0;
  for (std::uint16_t k = 0; k < 20 && relay.switches() == 0; ++k) {
    ClientHeaderFields fields;
    fields.sequence = k;
    fields.latency = 0;
    fields.transmitMask = 0x01;
    const auto bytes = pcmBytes(std::span<const float>(tone).subspan(std::size_t{k} * kFrameLength, kFrameLength));
    ClientAudio audio;
    audio.payload = bytes;
    ASSERT_TRUE(alice.client->sendAudio(fields, audio));
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (harness.engine->audioReceivePath().packetsProcessed() < k + 1u) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
    for (int tick = 0; tick < 2 && relay.switches() == 0; ++tick) {
      const MixingTickStats before = harness.engine->mixingTick().stats();
      harness.clock.advance(10ms);
      if (relay.switches() != 0) {
        const MixingTickStats after = harness.engine->mixingTick().stats();
        ticksAcross = after.ticks - before.ticks;
        overrunsAcross = after.overruns - before.overruns;
      }
    }
  }
  ASSERT_EQ(relay.switches(), 1);
  ASSERT_EQ(ticksAcross, 1u) << "the step that switched the relay ran one tick";
  EXPECT_EQ(overrunsAcross, 1u) << "the one tick that stalled";
  EXPECT_EQ(harness.engine->mixingTick().stats().missedTicks, 0u) << "the manual timer still ran every period";
}

}  // namespace
}  // namespace talvo::testing
