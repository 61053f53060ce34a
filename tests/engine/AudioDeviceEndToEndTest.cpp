// Device audio end to end on 127.0.0.1: a virtual input device carries a
// 1 kHz tone on input 1 and a 2 kHz tone on input 2; protocol clients log in,
// choose what they hear and decode what arrives. The test pumps the device
// and runs the ticks its blocks ask for, with a manual clock. Audio is
// checked by frequency and level.

#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"
#include "engine/audio/TickCatchUp.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

constexpr double kChannelTone = 1000.0;
constexpr double kFeedTone = 2000.0;
constexpr double kTalkTone = 1500.0;

// What a client heard: the main mix and the split feed, decoded.
struct Heard {
  std::vector<float> main;
  std::vector<float> split;
  int audioPackets = 0;
  int splitPackets = 0;
  std::vector<ServerHeader> headers;  // of the audio packets, in order
};

struct Ear {
  void take(TalvoClient& client) {
    std::array<float, kFrameLength> frame{};
    while (auto packet = client.receivePacket(20ms)) {
      auto audio = TalvoClient::parseServerAudio(*packet);
      if (!audio) continue;
      ++heard.audioPackets;
      heard.headers.push_back(audio->header);
      if (!audio->mainPayload.empty()) {
        const int n = mainDecoder.decode(audio->mainPayload, frame, false);
        if (n > 0) heard.main.insert(heard.main.end(), frame.begin(), frame.begin() + n);
      }
      if (audio->splitFeed && !audio->splitFeed->empty()) {
        ++heard.splitPackets;
        const int n = splitDecoder.decode(*audio->splitFeed, frame, false);
        if (n > 0) heard.split.insert(heard.split.end(), frame.begin(), frame.begin() + n);
      }
    }
  }
  OpusMonoDecoder mainDecoder;
  OpusMonoDecoder splitDecoder;
  Heard heard;
};

// The latter half (the coders settle first).
std::span<const float> settled(const std::vector<float>& samples) {
  return std::span<const float>(samples).subspan(samples.size() / 2);
}

class AudioDeviceEndToEndTest : public ::testing::Test {
 protected:
  AudioDeviceEndToEndTest() : backend(devices()), harness(options(), configuration()) {
    backend.setInputSamples("desk", 0, sineWave(kChannelTone, kFrameLength));
    backend.setInputSamples("desk", 1, sineWave(kFeedTone, kFrameLength));
    EngineTables tables = *harness.engine->tables();
    tables.inputMap[0] = 0;  // channel "Talk A" carries device input 1
    tables.inputUsed[0] = 1;
    tables.feedSource[2] = 1;  // feed 3 carries device input 2
    tables.feedLevel[2] = 1.0f;
    harness.engine->publishTables(std::make_shared<const EngineTables>(tables));
    harness.engine->startMixingTick();
  }

  static std::vector<VirtualDeviceSpec> devices() {
    VirtualDeviceSpec desk;
    desk.uid = "desk";
    desk.name = "Desk";
    desk.inputChannels = 2;
    return {desk};
  }
  // The standard accounts and "ann", who talks on "Talk A".
  static TestConfiguration configuration() {
    TestConfiguration config = TestConfiguration::standard();
    config.users.push_back(account("ann", "talk1111", 11, {membership(0, 0x01, 0x01)}));
    return config;
  }
  SessionOptions options() {
    SessionOptions o;
    o.audioBackend = &backend;
    o.manualDeviceTicks = true;
    o.preference.audioInputDevice = "Desk";
    return o;
  }

  // The device's first block, before the clock moves: the device drives the
  // ticks from the moment the timer started, in step with the clock (a
  // block that came after the timer's first tick would stand for the
  // period after it, and the ticks would stay that far ahead of the
  // device's blocks).
  void firstBlockAtOnce() {
    backend.pump("desk");
    ASSERT_EQ(harness.engine->deviceIO().runPendingTicks(), 1);
  }

  // `blocks` device blocks of 10 ms, each ear taking what arrived.
  void run(int blocks, std::vector<std::pair<TalvoClient*, Ear*>> ears) {
    for (int i = 0; i < blocks; ++i) {
      harness.clock.advance(10ms);
      backend.pump("desk");
      harness.engine->deviceIO().runPendingTicks();
      if (i % 10 == 9) {
        for (auto& [client, ear] : ears) ear->take(*client);
      }
    }
    for (auto& [client, ear] : ears) ear->take(*client);
  }

  // A keepalive choosing feed index `feed` (feed 3 by default), unducked
  // level `duck`.
  void choose(TalvoClient& client, std::uint8_t receiveMask, bool split, std::uint8_t duck, std::uint8_t feed = 2) {
    ClientHeaderFields fields;
    fields.receiveMask = receiveMask;
    fields.feedChoice = static_cast<std::uint8_t>((split ? 0x80 : 0x00) | feed);
    fields.feedDuck = static_cast<std::uint8_t>(0x10 | duck);
    fields.programVolume = 32;
    ASSERT_TRUE(client.sendKeepalive(fields, {.activeGroup = 0}));
    harness.barrier(client);
  }

  VirtualAudioBackend backend;
  SessionHarness harness;
};

// A listener of a steady tone gets every frame once: one sequence number
// after the other, each stamped one frame after the one before, never back
// and never twice.
void expectEveryFrameOnce(const std::vector<ServerHeader>& headers, std::size_t atLeast) {
  ASSERT_GE(headers.size(), atLeast);
  for (std::size_t i = 1; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].sequence, static_cast<std::uint16_t>(headers[i - 1].sequence + 1)) << i;
    EXPECT_EQ(headers[i].timeStamp - headers[i - 1].timeStamp, std::uint32_t{kFrameLength})
        << i << ": " << headers[i - 1].timeStamp << " then " << headers[i].timeStamp;
  }
}

// A device whose callback comes 50 ms late, having lost the four blocks in
// between, and later one that is silent for 300 ms: what it lost is lost.
// Each callback gets its one tick and nothing is added for the blocks that
// never came, so the listener of the channel's test tone hears every frame
// once, stamped one after the other across both gaps; no stall is logged
// (a device's gap is not the tick being held up).
TEST_F(AudioDeviceEndToEndTest, BlocksADeviceLostAddNoTicks) {
  auto dave = harness.listener("dave", "lock4444", 0, 0x01);  // Talk A
  harness.engine->testTone(0, true);
  harness.engine->engineQueue().sync([] {});
  firstBlockAtOnce();
  Ear ear;
  run(20, {{dave.get(), &ear}});
  const MixingTickStats before = harness.engine->mixingTick().stats();
  harness.clock.advance(50ms);
  backend.pump("desk");
  harness.engine->deviceIO().runPendingTicks();
  EXPECT_EQ(harness.engine->mixingTick().stats().ticks - before.ticks, 1u) << "the late block's own tick";
  run(50, {{dave.get(), &ear}});
  harness.clock.advance(300ms);
  backend.pump("desk");
  harness.engine->deviceIO().runPendingTicks();
  run(50, {{dave.get(), &ear}});
  harness.main.drain();
  const MixingTickStats after = harness.engine->mixingTick().stats();
  EXPECT_EQ(after.ticks - before.ticks, 102u) << "one tick per block";
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp);
  EXPECT_EQ(after.missedTicks, before.missedTicks);
  EXPECT_EQ(after.stallsSkipped, before.stallsSkipped);
  for (const std::string& line : harness.delegate.logSnapshot()) {
    EXPECT_EQ(line.find("The mixing tick was held up"), std::string::npos) << line;
  }
  expectEveryFrameOnce(ear.heard.headers, 50u);
}

// A block that arrives on time but whose tick starts 40 ms late (the pump
// or the engine queue held it up), then a block 40 ms late: each tick
// stands for the period after the one before, not for the moment it
// starts, so the listener's stamps never run back, and none is added.
TEST_F(AudioDeviceEndToEndTest, ATickStartedLateThenALateBlockKeepTheStampsGoingForward) {
  auto dave = harness.listener("dave", "lock4444", 0, 0x01);  // Talk A
  harness.engine->testTone(0, true);
  harness.engine->engineQueue().sync([] {});
  firstBlockAtOnce();
  Ear ear;
  run(20, {{dave.get(), &ear}});
  const MixingTickStats before = harness.engine->mixingTick().stats();
  harness.clock.advance(10ms);
  backend.pump("desk");
  harness.clock.advance(40ms);
  backend.pump("desk");
  harness.engine->deviceIO().runPendingTicks();
  run(60, {{dave.get(), &ear}});
  const MixingTickStats after = harness.engine->mixingTick().stats();
  EXPECT_EQ(after.ticks - before.ticks, 62u) << "one tick per block";
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp);
  expectEveryFrameOnce(ear.heard.headers, 20u);
}

// A device that stalls 40 ms and then hands over the four blocks it held,
// back to back: the blocks pay for their own periods, four ticks, not the
// three periods owed plus four. (Ticked twice, the audio's time would run
// ahead of the device's and a test tone would end early.)
TEST_F(AudioDeviceEndToEndTest, BlocksADeviceHeldAndHandsOverAtOnceAreTickedOnce) {
  auto dave = harness.listener("dave", "lock4444", 0, 0x01);  // Talk A
  harness.engine->testTone(0, true);
  harness.engine->engineQueue().sync([] {});
  firstBlockAtOnce();
  Ear ear;
  run(20, {{dave.get(), &ear}});
  const MixingTickStats before = harness.engine->mixingTick().stats();
  const int tonePosition = harness.engine->runtimeState().tonePosition[0].load();
  const int toneCount = harness.engine->runtimeState().toneCount[0].load();
  harness.clock.advance(40ms);
  for (int block = 0; block < 4; ++block) backend.pump("desk");
  harness.engine->deviceIO().runPendingTicks();
  EXPECT_EQ(harness.engine->mixingTick().stats().ticks - before.ticks, 4u);
  run(20, {{dave.get(), &ear}});
  const MixingTickStats after = harness.engine->mixingTick().stats();
  EXPECT_EQ(after.ticks - before.ticks, 24u) << "one tick per block";
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp);
  // The tone moved on by exactly the 24 blocks' samples.
  const int toneSamples = (harness.engine->runtimeState().toneCount[0].load() - toneCount) * kFrameLength +
                          harness.engine->runtimeState().tonePosition[0].load() - tonePosition;
  EXPECT_EQ(toneSamples, 24 * 480);
  expectEveryFrameOnce(ear.heard.headers, 20u);
}

TEST_F(AudioDeviceEndToEndTest, ADeviceInputReachesTheChannelsListenersOnly) {
  auto dave = harness.listener("dave", "lock4444", 0, 0x01);  // Talk A
  auto bob = harness.listener("bob", "hunter22", 1, 0x07);    // Talk D-F
  Ear davesEar;
  Ear bobsEar;
  run(200, {{dave.get(), &davesEar}, {bob.get(), &bobsEar}});
  ASSERT_GE(davesEar.heard.main.size(), 40u * kFrameLength);
  const auto heard = settled(davesEar.heard.main);
  EXPECT_NEAR(zeroCrossingFrequency(heard), kChannelTone, 10.0);
  EXPECT_GT(tonePower(heard, kChannelTone), 0.01);
  // Bob listens to other channels: no audio at all, only keepalives.
  EXPECT_EQ(bobsEar.heard.audioPackets, 0);
  EXPECT_TRUE(bobsEar.heard.main.empty());
}

TEST_F(AudioDeviceEndToEndTest, AProgramFeedFromADeviceInputIsHeardAndDuckedUnderTalk) {
  auto alice = harness.listener("alice", "secret1", 0, 0x00);
  choose(*alice, 0x00, false, 0);
  Ear ear;
  run(200, {{alice.get(), &ear}});
  ASSERT_GE(ear.heard.main.size(), 40u * kFrameLength);
  const auto feed = settled(ear.heard.main);
  EXPECT_NEAR(zeroCrossingFrequency(feed), kFeedTone, 20.0);
  EXPECT_GT(tonePower(feed, kFeedTone), 0.01);

  // Listening to Talk A with the feed ducked fully while it carries sound:
  // the channel's tone only.
  choose(*alice, 0x01, false, 0);
  Ear ducked;
  run(200, {{alice.get(), &ducked}});
  ASSERT_GE(ducked.heard.main.size(), 40u * kFrameLength);
  const auto talk = settled(ducked.heard.main);
  EXPECT_GT(tonePower(talk, kChannelTone), 0.01);
  EXPECT_LT(tonePower(talk, kFeedTone), tonePower(talk, kChannelTone) / 1000.0);

  // Half ducked (1/2): both, the feed at about half its level.
  choose(*alice, 0x01, false, 8);
  Ear half;
  run(200, {{alice.get(), &half}});
  const auto both = settled(half.heard.main);
  const double ratio = tonePower(both, kFeedTone) / tonePower(feed, kFeedTone);
  EXPECT_NEAR(ratio, 0.25, 0.08);  // power of half the amplitude
}

TEST_F(AudioDeviceEndToEndTest, TheSplitFeedArrivesInItsOwnStream) {
  auto alice = harness.listener("alice", "secret1", 0, 0x00);
  choose(*alice, 0x01, true, 0);
  Ear ear;
  run(200, {{alice.get(), &ear}});
  ASSERT_GE(ear.heard.splitPackets, 40);
  ASSERT_GE(ear.heard.split.size(), 40u * kFrameLength);
  const auto split = settled(ear.heard.split);
  EXPECT_NEAR(zeroCrossingFrequency(split), kFeedTone, 20.0);
  // The split feed is not ducked and not in the main mix, which carries the
  // channel alone.
  EXPECT_GT(tonePower(split, kFeedTone), 0.01);
  const auto main = settled(ear.heard.main);
  ASSERT_FALSE(main.empty());
  EXPECT_NEAR(zeroCrossingFrequency(main), kChannelTone, 10.0);
  EXPECT_LT(tonePower(main, kFeedTone), tonePower(main, kChannelTone) / 1000.0);
}

// A client talking on its group's first slot: a coded tone, frame by frame.
class Talker {
 public:
  explicit Talker(TalvoClient& client) : client_(client), tone_(sineWave(kTalkTone, kFrameLength * 200, 0.5f)) {}

  bool send(std::uint16_t index) {
    std::array<std::uint8_t, 600> payload{};
    const auto frame = std::span<const float>(tone_).subspan(std::size_t{index} * kFrameLength, kFrameLength);
    const int length = coder_.encode(frame, payload);
    if (length <= 0) return false;
    ClientHeaderFields fields;
    fields.sequence = index;
    fields.timeStamp = static_cast<std::uint32_t>(index) * kFrameLength;
    fields.latency = 3;
    fields.transmitMask = 0x01;
    ClientAudio audio;
    audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    return client_.sendAudio(fields, audio);
  }

 private:
  TalvoClient& client_;
  OpusMonoEncoder coder_;
  std::vector<float> tone_;
};

TEST_F(AudioDeviceEndToEndTest, AProgramFeedFromAChannelCarriesItsTalkerToTheClientThatChoseIt) {
  // Feed 3 carries channel "Talk A" now; the channel holds only what its
  // talker sends (no device input joins it here).
  EngineTables tables = *harness.engine->tables();
  tables.inputUsed[0] = 0;
  tables.feedSource[2] = kDeviceChannelCount + 0;
  tables.feedLevel[2] = 1.0f;
  harness.engine->publishTables(std::make_shared<const EngineTables>(tables));
  backend.setInputSamples("desk", 0, {});

  // Alice hears no channel, only feed 3; bob hears his own channels and no
  // feed.
  auto alice = harness.listener("alice", "secret1", 0, 0x00);
  auto bob = harness.listener("bob", "hunter22", 1, 0x07);
  auto ann = harness.listener("ann", "talk1111", 0, 0x00);
  choose(*alice, 0x00, false, 0);

  Talker talker(*ann);
  Ear alicesEar;
  Ear bobsEar;
  constexpr std::uint16_t kFrames = 100;
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(talker.send(k));
    ASSERT_TRUE(harness.waitForDecoded(k + 1u));
    // One 20 ms frame: two device blocks of 10 ms, each driving a tick.
    for (int block = 0; block < 2; ++block) {
      harness.clock.advance(10ms);
      backend.pump("desk");
      harness.engine->deviceIO().runPendingTicks();
    }
    if (k % 10 == 9) {
      alicesEar.take(*alice);
      bobsEar.take(*bob);
    }
  }
  alicesEar.take(*alice);
  bobsEar.take(*bob);

  ASSERT_GE(alicesEar.heard.main.size(), 40u * kFrameLength);
  const auto heard = settled(alicesEar.heard.main);
  EXPECT_NEAR(zeroCrossingFrequency(heard), kTalkTone, 15.0);
  EXPECT_GT(tonePower(heard, kTalkTone), 0.01);
  // Bob chose no feed and hears none of the channel's talk.
  EXPECT_EQ(bobsEar.heard.audioPackets, 0);
  EXPECT_TRUE(bobsEar.heard.main.empty());
}

}  // namespace
}  // namespace talvo::testing
