// The audio path end to end on 127.0.0.1: protocol clients log in, a talker
// sends Opus frames of a 1 kHz tone, the engine's tick (driven by a manual
// clock) mixes and codes every listener's audio, and the listeners decode
// what arrives. Audio is checked by its frequency and level, not its bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"
#include "support/Sanitizers.h"

namespace talvo::testing {
namespace {

constexpr double kToneHz = 1000.0;

// The standard configuration plus four accounts on the "Crew" group
// (channels 0-2) and "Stage" group (channels 3-5).
TestConfiguration audioConfiguration() {
  TestConfiguration config = TestConfiguration::standard();
  config.users.push_back(account("ann", "talk1111", 11, {membership(0, 0x01, 0x01)}));
  config.users.push_back(account("ben", "hear2222", 12, {membership(0, 0x00, 0x01)}));
  config.users.push_back(account("cat", "else3333", 13, {membership(0, 0x00, 0x02), membership(1, 0x00, 0x01)}));
  config.users.push_back(account("dan", "call4444", 14, {membership(0, 0x00, 0x01)}));
  config.channels[0].setGpioIDNumber(7);
  return config;
}

// What one listening client received.
struct Heard {
  std::vector<float> samples;  // decoded audio, packets in arrival order
  std::vector<ServerAudio> packets;
  int keepalives = 0;
};

// One listening client's decoder and what it heard, read as the run goes
// so that the client's socket never overflows.
struct Ear {
  // What came within `wait` of each other packet: enough to keep the socket
  // from overflowing, never a count a test checks.
  void take(TalvoClient& client, std::chrono::milliseconds wait) {
    while (auto packet = client.receivePacket(wait)) hear(*packet);
  }

  // Everything the server sent the client before it answered a probe sent
  // now (the ticks that ran before it included), however late it arrives.
  void takeAll(TalvoClient& client, SessionHarness& harness) {
    for (const Bytes& packet : harness.barrier(client)) hear(packet);
  }

  void hear(const Bytes& packet) {
    if (packet.size() > 13 && packet[13] == static_cast<std::uint8_t>(PacketType::Keepalive)) {
      ++heard.keepalives;
      return;
    }
    auto audio = TalvoClient::parseServerAudio(packet);
    if (!audio) return;
    std::array<float, kFrameLength> frame{};
    const int n = decoder.decode(audio->mainPayload, frame, false);
    EXPECT_EQ(n, kFrameLength);
    if (n > 0) heard.samples.insert(heard.samples.end(), frame.begin(), frame.begin() + n);
    heard.packets.push_back(std::move(*audio));
  }

  OpusMonoDecoder decoder;
  Heard heard;
};

class AudioEndToEndTest : public ::testing::Test {
 protected:
  AudioEndToEndTest() : harness({}, audioConfiguration()) { harness.engine->startMixingTick(); }

  std::unique_ptr<TalvoClient> listener(const std::string& name, const std::string& password, int group,
                                        std::uint8_t receiveMask) {
    return harness.listener(name, password, group, receiveMask);
  }
  bool waitForDecoded(std::uint64_t count) { return harness.waitForDecoded(count); }

  // Everything that reached the client so far, audio decoded in order.
  static Heard drain(TalvoClient& client) {
    Ear ear;
    ear.take(client, 100ms);
    return std::move(ear.heard);
  }

  SessionHarness harness;
};

// A talker's coded 1 kHz tone, frame by frame.
class ToneTalker {
 public:
  explicit ToneTalker(TalvoClient& client) : client_(client), tone_(sineWave(kToneHz, kFrameLength * 400, 0.5f)) {}

  // Sends frame `index` of the tone as packet `index`.
  bool send(std::uint16_t index, const ClientAudio& shape = {}) {
    std::array<std::uint8_t, 600> payload{};
    const auto frame = std::span<const float>(tone_).subspan(std::size_t{index} * kFrameLength, kFrameLength);
    const int length = coder_.encode(frame, payload);
    if (length <= 0) return false;
    ClientHeaderFields fields;
    fields.sequence = index;
    fields.timeStamp = static_cast<std::uint32_t>(index) * kFrameLength;
    fields.latency = 3;
    fields.transmitMask = 0x01;
    ClientAudio audio = shape;
    audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    return client_.sendAudio(fields, audio);
  }

 private:
  TalvoClient& client_;
  OpusMonoEncoder coder_;
  std::vector<float> tone_;
};

void expectTone(const std::vector<float>& samples, const std::string& who) {
  SCOPED_TRACE(who);
  // The first frames hold the coder's start-up.
  ASSERT_GE(samples.size(), std::size_t{kFrameLength} * 20);
  const auto steady = std::span<const float>(samples).subspan(2 * kFrameLength);
  EXPECT_NEAR(zeroCrossingFrequency(steady), kToneHz, 10.0);
  EXPECT_GT(tonePower(steady, kToneHz), 100.0 * tonePower(steady, 700.0));
  EXPECT_GT(tonePower(steady, kToneHz), 100.0 * tonePower(steady, 1500.0));
  // No dropout: every 10 ms block carries the tone.
  for (std::size_t at = 0; at + 480 <= steady.size(); at += 480) {
    double energy = 0;
    for (float s : steady.subspan(at, 480)) energy += double{s} * s;
    ASSERT_GT(std::sqrt(energy / 480.0), 0.2) << "silent block at sample " << at;
  }
}

TEST_F(AudioEndToEndTest, ListenerOnTheChannelHearsTheToneOthersNothing) {
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto cat = listener("cat", "else3333", 0, 0x02);  // listens to channel 1 only
  auto ann = listener("ann", "talk1111", 0, 0x00);
  ToneTalker talker(*ann);

  constexpr std::uint16_t kFrames = 60;
  Ear bensEar;
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(talker.send(k));
    ASSERT_TRUE(waitForDecoded(k + 1u));
    harness.clock.advance(20ms);
    bensEar.take(*ben, 0ms);
  }
  bensEar.take(*ben, 100ms);
  const Heard& heardByBen = bensEar.heard;
  const Heard heardByCat = drain(*cat);
  const Heard heardByAnn = drain(*ann);
  expectTone(heardByBen.samples, "ben");
  // Three frames fill the jitter buffer before playback starts.
  EXPECT_GE(heardByBen.packets.size(), kFrames - 4u);
  EXPECT_LE(heardByBen.packets.size(), kFrames + 1u);
  for (const ServerAudio& packet : heardByBen.packets) {
    EXPECT_EQ(packet.type, PacketType::Audio);
    EXPECT_EQ(packet.header.activity & 0x01, 0x01) << "channel 0 shows activity";
  }
  // Sequence numbers step once per coded frame; the first frame after
  // silence says so.
  for (std::size_t i = 1; i < heardByBen.packets.size(); ++i) {
    EXPECT_EQ(heardByBen.packets[i].header.sequence,
              static_cast<std::uint16_t>(heardByBen.packets[i - 1].header.sequence + 1));
    EXPECT_EQ(heardByBen.packets[i].header.flags & ServerFlag::FirstData, 0);
  }
  ASSERT_FALSE(heardByBen.packets.empty());
  EXPECT_NE(heardByBen.packets.front().header.flags & ServerFlag::FirstData, 0);
  // Timestamps follow the tick clock at 48 kHz: one frame apart.
  for (std::size_t i = 1; i < heardByBen.packets.size(); ++i) {
    EXPECT_EQ(heardByBen.packets[i].header.timeStamp - heardByBen.packets[i - 1].header.timeStamp, 960u);
  }

  EXPECT_TRUE(heardByCat.packets.empty());
  EXPECT_GT(heardByCat.keepalives, 0) << "a listener without audio still gets keepalives";
  EXPECT_TRUE(heardByAnn.packets.empty()) << "a talker does not hear itself";
}

TEST_F(AudioEndToEndTest, PrivateCallReachesOnlyItsTarget) {
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto dan = listener("dan", "call4444", 0, 0x00);
  auto ann = listener("ann", "talk1111", 0, 0x00);
  ToneTalker talker(*ann);

  constexpr std::uint16_t kFrames = 40;
  const std::string target = "DaN";  // names compare without regard to case
  ClientAudio call;
  call.type = PacketType::AudioWithPrivateText;
  call.privateTarget = ByteSpan(reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(talker.send(k, call));
    ASSERT_TRUE(waitForDecoded(k + 1u));
    harness.clock.advance(20ms);
  }

  const Heard heardByDan = drain(*dan);
  const Heard heardByBen = drain(*ben);
  expectTone(heardByDan.samples, "dan");
  for (const ServerAudio& packet : heardByDan.packets) {
    EXPECT_EQ(packet.type, PacketType::AudioWithPrivateText);
    EXPECT_EQ(packet.privateCallers, "ann");
  }
  EXPECT_TRUE(heardByBen.packets.empty()) << "a private call does not reach the channel";
}

// Packets arrive in bunches (none in one frame, two in the next) and one in
// ten is lost: the listener still hears a continuous tone, one frame every
// 20 ms, and the talker's buffer stays between its target and ceiling.
TEST_F(AudioEndToEndTest, JitterAndLossAreConcealedWithoutDrift) {
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto ann = listener("ann", "talk1111", 0, 0x00);
  ToneTalker talker(*ann);

  constexpr std::uint16_t kSteps = 150;
  Ear bensEar;
  std::uint64_t sent = 0;
  std::vector<std::uint16_t> held;
  auto deliver = [&](std::uint16_t k) {
    if (k % 10 == 7) return;  // lost on the way
    ASSERT_TRUE(talker.send(k));
    ++sent;
  };
  for (std::uint16_t step = 0; step < kSteps; ++step) {
    if (step > 10 && step % 6 == 2) {
      held.push_back(step);  // late: comes with the next one
    } else {
      for (std::uint16_t late : held) deliver(late);
      held.clear();
      deliver(step);
    }
    ASSERT_TRUE(waitForDecoded(sent));
    harness.clock.advance(20ms);
    bensEar.take(*ben, 0ms);
  }

  const auto fill = harness.sessionOf(*ann)->audio()->receive.audioLengthInBuffer();
  EXPECT_GE(fill, 480);
  EXPECT_LE(fill, 3840);
  bensEar.take(*ben, 100ms);
  const Heard& heardByBen = bensEar.heard;
  expectTone(heardByBen.samples, "ben");
  // One frame per 20 ms from the end of pre-buffering on: no drift.
  EXPECT_GE(heardByBen.packets.size(), kSteps - 5u);
  EXPECT_LE(heardByBen.packets.size(), kSteps + 1u);
  for (std::size_t i = 1; i < heardByBen.packets.size(); ++i) {
    EXPECT_EQ(heardByBen.packets[i].header.flags & ServerFlag::FirstData, 0) << "gap before packet " << i;
  }
}

// A channel's test tone reaches its listeners for 500 frames, then stops
// and the application is told.
TEST_F(AudioEndToEndTest, TestToneReachesListenersForTenSeconds) {
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto cat = listener("cat", "else3333", 0, 0x02);
  harness.engine->testTone(0, true);
  harness.engine->engineQueue().sync([] {});  // the tone is switched on the engine queue
  harness.clock.advance(1s);
  const Heard heardByBen = drain(*ben);
  expectTone(heardByBen.samples, "ben");
  EXPECT_TRUE(drain(*cat).packets.empty());

  // Keep the listener alive past the tone's end, reading as it goes so that
  // its socket never overflows.
  for (int second = 0; second < 8; ++second) {
    harness.clock.advance(1s);
    drain(*ben);
  }
  ASSERT_TRUE(ben->sendShortKeepalive({.receiveMask = 0x01}));
  harness.barrier(*ben);
  harness.clock.advance(970ms);
  harness.main.drain();
  EXPECT_TRUE(harness.delegate.tonesStopped.empty());
  harness.clock.advance(40ms);
  harness.main.drain();
  EXPECT_EQ(harness.delegate.tonesStopped, std::vector<int>{0});
  drain(*ben);
  harness.clock.advance(200ms);
  EXPECT_TRUE(drain(*ben).packets.empty()) << "no audio after the tone";
}

// Every packet a listener got, in order, must follow the one before: the
// next sequence number, one frame (960 samples) later.
void expectNoFrameLost(const std::vector<ServerAudio>& packets, const std::string& who) {
  SCOPED_TRACE(who);
  ASSERT_FALSE(packets.empty());
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].header.sequence, static_cast<std::uint16_t>(packets[i - 1].header.sequence + 1)) << i;
    EXPECT_EQ(packets[i].header.timeStamp - packets[i - 1].header.timeStamp, std::uint32_t{kFrameLength}) << i;
  }
}

// A stall of the tick's queue: the periods it held up run as soon as it
// ends, back to back, each stamped as if it had been on time, so no
// listener misses a frame. A stall beyond the bound skips periods instead,
// and says so once.
TEST_F(AudioEndToEndTest, StalledTickCatchesUpWithoutLosingAFrame) {
  // Two listeners whose frames complete on different ticks.
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto dan = listener("dan", "call4444", 0, 0x01);
  ASSERT_EQ((harness.sessionOf(*ben)->userCount() + harness.sessionOf(*dan)->userCount()) % 2, 1u);
  harness.engine->testTone(0, true);
  harness.engine->engineQueue().sync([] {});
  Ear benEar;
  Ear danEar;
  auto read = [&] {
    benEar.takeAll(*ben, harness);
    danEar.takeAll(*dan, harness);
  };
  // From just after a tick: the timer's first runs at once, at the test's
  // start.
  const std::uint64_t ticksFrom = harness.engine->mixingTick().stats().ticks;
  harness.clock.advance(0ms);
  ASSERT_EQ(harness.engine->mixingTick().stats().ticks, ticksFrom + 1);
  harness.clock.advance(200ms);
  read();
  const MixingTickStats before = harness.engine->mixingTick().stats();

  harness.clock.stall(45ms);
  harness.clock.advance(0ms);
  const MixingTickStats caughtUp = harness.engine->mixingTick().stats();
  EXPECT_EQ(caughtUp.ticks - before.ticks, 4u) << "due at 10, 20, 30 and 40 ms into the stall";
  EXPECT_EQ(caughtUp.ticksCaughtUp - before.ticksCaughtUp, 3u);
  EXPECT_EQ(caughtUp.missedTicks, 0u);
  harness.clock.advance(195ms);
  read();
  const MixingTickStats after = harness.engine->mixingTick().stats();
  EXPECT_EQ(after.ticks - ticksFrom, 1u + 44u) << "every period of 440 ms ran";
  EXPECT_EQ(after.missedTicks, 0u);
  for (const auto* heard : {&benEar.heard, &danEar.heard}) {
    expectNoFrameLost(heard->packets, "listener");
    EXPECT_GE(heard->packets.size(), 22u) << "one frame every 20 ms";
  }
  EXPECT_EQ(benEar.heard.packets.size() + danEar.heard.packets.size(), 45u) << "one of them completes a frame a tick";

  const std::string skipLine = "The mixing tick was held up for 240 ms; 24 periods were skipped.";
  harness.clock.stall(250ms);
  harness.clock.advance(100ms);
  harness.main.drain();
  const MixingTickStats skipped = harness.engine->mixingTick().stats();
  EXPECT_EQ(skipped.missedTicks, 24u);
  EXPECT_EQ(skipped.stallsSkipped, 1u);
  EXPECT_EQ(skipped.ticks - after.ticks, 11u) << "the period it fired for, then every period on time";
  EXPECT_EQ(harness.delegate.countLogLines(skipLine), 1u);
  read();
  EXPECT_EQ(benEar.heard.packets.size() + danEar.heard.packets.size(), 45u + 11u)
      << "a frame each for every other tick that ran; the skipped periods' frames never come";
}

// At the lowest latency setting both ways carry 16-bit PCM: the talker's
// 20 ms frames, the listener's mix one tick (480 samples) per packet.
TEST_F(AudioEndToEndTest, PcmTalkerReachesPcmListener) {
  auto ben = harness.client();
  ASSERT_EQ(ben->login(credentials("ben", "hear2222"), kReplyWait)->status, 0);
  ClientHeaderFields listening;
  listening.latency = 0;
  listening.receiveMask = 0x01;
  ASSERT_TRUE(ben->sendKeepalive(listening, {.activeGroup = 0}));
  harness.barrier(*ben);
  auto ann = listener("ann", "talk1111", 0, 0x00);

  const auto tone = sineWave(kToneHz, kFrameLength * 40, 0.5f);
  constexpr std::uint16_t kFrames = 40;
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    const auto bytes = pcmBytes(std::span<const float>(tone).subspan(std::size_t{k} * kFrameLength, kFrameLength));
    ClientHeaderFields fields;
    fields.sequence = k;
    fields.latency = 0;
    fields.transmitMask = 0x01;
    ClientAudio audio;
    audio.payload = bytes;
    ASSERT_TRUE(ann->sendAudio(fields, audio));
    ASSERT_TRUE(waitForDecoded(k + 1u));
    harness.clock.advance(20ms);
  }

  std::vector<float> heard;
  std::size_t packets = 0;
  while (auto packet = ben->receivePacket(100ms)) {
    const auto audio = TalvoClient::parseServerAudio(*packet);
    if (!audio) continue;
    ++packets;
    ASSERT_EQ(audio->mainPayload.size(), 2u * 480u) << "one tick of 16-bit samples";
    std::vector<float> samples(480);
    readPcm16(audio->mainPayload, samples);
    heard.insert(heard.end(), samples.begin(), samples.end());
  }
  EXPECT_GE(packets, 2u * kFrames - 4u);
  expectTone(heard, "ben");
}

// A talker whose client sends nonsense, while the tick mixes and codes:
// blocks of wild packets (every header field random: latency, masks, flags,
// feed choices, sequence numbers; random payloads) take turns with blocks of
// a damaged stream: a steady Opus or PCM latency, rising sequence numbers
// that now and then jump or skip one or two as if lost, payloads of real
// Opus frames with changed bytes, PCM noise or a few bytes of anything, one
// packet a frame, so that the jitter buffer plays them and the listener's
// mix carries them. Private-call names and channel masks are random bytes,
// and some datagrams are damaged or cut so that the lengths inside disagree
// with them. The server neither fails (this runs under the sanitizers in
// CI) nor loses a session: once the talker is quiet for a moment and then
// talks properly, the listener hears the tone.
TEST_F(AudioEndToEndTest, RandomAudioPacketsLeaveTheTalkerAndListenerWorking) {
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto ann = listener("ann", "talk1111", 0, 0x00);

  std::mt19937 random(7919);
  auto byte = [&random] { return static_cast<std::uint8_t>(random()); };
  auto chance = [&random](unsigned oneIn) { return random() % oneIn == 0; };
  OpusMonoEncoder coder;
  const auto tone = sineWave(kToneHz, kFrameLength * 8, 0.5f);
  const std::array<PacketType, 3> types = {PacketType::Audio, PacketType::AudioWithPrivateText,
                                           PacketType::AudioExtended};
  Ear bensEar;
  std::uint64_t sent = harness.engine->audioReceivePath().packetsProcessed();
  std::uint16_t streamSequence = 0;
  constexpr int kBlock = 100;
  for (int i = 0; i < 30 * kBlock; ++i) {
    const int block = i / kBlock;
    const bool stream = block % 2 == 1;
    const std::uint8_t streamLatency = block % 4 == 1 ? 3 : 0;
    ClientHeaderFields fields;
    fields.timeStamp = static_cast<std::uint32_t>(random());
    fields.feedChoice = byte();
    fields.feedDuck = byte();
    fields.privateDuck = byte();
    fields.programVolume = byte();
    fields.flags = byte();
    fields.receiveMask = byte();
    fields.transmitMask = byte();
    if (stream) {
      if (chance(8)) streamSequence += static_cast<std::uint16_t>(1 + random() % 2);  // lost on the way
      fields.sequence = chance(10) ? static_cast<std::uint16_t>(random()) : streamSequence++;
      fields.latency = streamLatency;
    } else {
      fields.sequence = static_cast<std::uint16_t>(random());
      fields.latency = chance(4) ? byte() : static_cast<std::uint8_t>(random() % 5);
    }
    ClientAudio audio;
    audio.type = types[random() % types.size()];
    std::vector<std::uint8_t> name(random() % 40);
    for (auto& b : name) b = byte();
    audio.privateTarget = name;
    for (auto& b : audio.channelMask) b = byte();
    std::vector<std::uint8_t> payload;
    const unsigned kind = stream ? (streamLatency == 3 ? 0u : 1u) : random() % 3;
    if (kind == 0) {  // a real Opus frame, some of its bytes changed now and then
      std::array<std::uint8_t, 600> coded{};
      const auto frame = std::span<const float>(tone).subspan((random() % 8) * kFrameLength, kFrameLength);
      const int length = coder.encode(frame, coded);
      ASSERT_GT(length, 0);
      payload.assign(coded.begin(), coded.begin() + length);
      if (chance(2)) {
        for (int flips = static_cast<int>(random() % 4) + 1; flips > 0; --flips)
          payload[random() % payload.size()] = byte();
      }
      if (chance(6)) {  // a few bytes of anything, often no Opus packet at all
        payload.resize(1 + random() % 5);
        for (auto& b : payload) b = byte();
      }
    } else {  // noise, PCM-sized or not
      payload.resize(stream || chance(2) ? 2 * kFrameLength : random() % 2500);
      for (auto& b : payload) b = byte();
    }
    audio.payload = payload;
    std::vector<std::uint8_t> packet = buildClientAudio(fields, audio);
    // Damage any byte but the marker and the type (which make the datagram
    // an audio packet), or cut it, never below a header.
    if (chance(stream ? 10 : 3)) {
      for (int flips = static_cast<int>(random() % 6) + 1; flips > 0; --flips) {
        const std::size_t at = random() % packet.size();
        if (at != 0 && at != 1 && at != 13) packet[at] = byte();
      }
    }
    if (chance(stream ? 20 : 5)) packet.resize(kHeaderLength + random() % (packet.size() - kHeaderLength + 1));
    ASSERT_TRUE(ann->sendRaw(packet));
    ++sent;
    // A stream packet is one frame; wild packets come in bursts of twenty a
    // frame, small enough that none is lost in a full receive buffer.
    if (stream || i % 20 == 19) {
      ASSERT_TRUE(waitForDecoded(sent)) << "after packet " << i;
      harness.clock.advance(20ms);
      bensEar.take(*ben, 0ms);
    }
    // The run lasts half a minute of the tick's clock: the listener keeps
    // its session as a client would.
    if (i % kBlock == 0) {
      ASSERT_TRUE(ben->sendShortKeepalive({.receiveMask = 0x01}));
    }
  }
  ASSERT_TRUE(waitForDecoded(sent));
  ASSERT_NE(harness.sessionOf(*ann), nullptr) << "the talker is still logged in";
  ASSERT_NE(harness.sessionOf(*ben), nullptr) << "the listener is still logged in";
  // The damaged stream did reach the listener's mix, so the mixing and
  // coding of what came of it was exercised too.
  if (!test::kUnderThreadSanitizer) {
    EXPECT_GT(bensEar.heard.packets.size(), 200u);
  }

  // Quiet for a second (a new talk burst follows), then the tone, in
  // packets that name the channel to talk on: a random extended packet may
  // have left the talker's channel choice anywhere.
  for (int k = 0; k < 10; ++k) {
    harness.clock.advance(100ms);
    bensEar.take(*ben, 0ms);
  }
  bensEar.take(*ben, 100ms);
  ToneTalker talker(*ann);
  ClientAudio onChannelZero;
  onChannelZero.type = PacketType::AudioExtended;
  onChannelZero.channelMask[0] = 0x01;
  Ear tonesEar;
  constexpr std::uint16_t kFrames = 40;
  const std::uint64_t before = harness.engine->audioReceivePath().packetsProcessed();
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(talker.send(k, onChannelZero));
    ASSERT_TRUE(waitForDecoded(before + k + 1u));
    harness.clock.advance(20ms);
    tonesEar.take(*ben, 0ms);
  }
  tonesEar.take(*ben, 100ms);
  expectTone(tonesEar.heard.samples, "ben after the random packets");
}

// Records the switching of GPIO outputs with the clock's time.
class SwitchRecorder final : public GPIOClient {
 public:
  explicit SwitchRecorder(const Clock& clock) : clock_(clock) {}
  void addRemoveGPIO(int, bool) override {}
  void setUsedGPIO(const GPIOUsage&) override {}
  void setGPIO(int output, bool on) override {
    std::lock_guard lock(mutex_);
    switches_.push_back({output, on, clock_.nowSeconds()});
  }
  struct Switch {
    int output;
    bool on;
    double at;
  };
  std::vector<Switch> switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Switch> switches_;
};

TEST_F(AudioEndToEndTest, ChannelGPIOFollowsTalkWithAQuarterSecondHold) {
  SwitchRecorder relay(harness.clock);
  SwitchRecorder display(harness.clock);
  harness.engine->setGPIOClients(&relay, &display);
  auto ann = listener("ann", "talk1111", 0, 0x00);
  ToneTalker talker(*ann);
  harness.clock.advance(200ms);
  EXPECT_TRUE(relay.switches().empty());

  constexpr std::uint16_t kFrames = 30;
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(talker.send(k));
    ASSERT_TRUE(waitForDecoded(k + 1u));
    harness.clock.advance(20ms);
  }
  const double lastSent = harness.clock.nowSeconds();
  ASSERT_EQ(relay.switches().size(), 1u);
  EXPECT_EQ(relay.switches()[0].output, 7);
  EXPECT_TRUE(relay.switches()[0].on);

  harness.clock.advance(1s);
  for (const SwitchRecorder* client : {&relay, &display}) {
    const auto switches = client->switches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_TRUE(switches[0].on);
    EXPECT_FALSE(switches[1].on);
    EXPECT_EQ(switches[1].output, 7);
    // The buffered talk plays out after the last packet; the output stays on
    // a quarter second after that.
    EXPECT_GE(switches[1].at, lastSent + 0.25);
    EXPECT_LE(switches[1].at, lastSent + 0.25 + 0.1);
  }
}

// A relay whose first switch renames channel 0, as an operator's edit
// landing while a tick runs would: after the tick has sent the login
// replies it owed, before it settles the request for them.
class RenamingRelay final : public GPIOClient {
 public:
  RenamingRelay(ZRKAudioHandler& engine, std::vector<ZRKConfiguredChannel> renamed)
      : engine_(engine), renamed_(std::move(renamed)) {}
  void addRemoveGPIO(int, bool) override {}
  void setUsedGPIO(const GPIOUsage&) override {}
  void setGPIO(int, bool on) override {
    if (on && !renamed) {
      renamed = true;
      engine_.setNewChannels(renamed_);
    }
  }
  std::atomic<bool> renamed{false};

 private:
  ZRKAudioHandler& engine_;
  std::vector<ZRKConfiguredChannel> renamed_;
};

// Fresh labels reach every logged-in client, whichever tick completes its
// frame (consecutive logins complete theirs in alternate ticks), including a
// client that got its owed login reply earlier in the tick in which the
// labels changed again.
TEST_F(AudioEndToEndTest, RenamedLabelsReachEveryClient) {
  auto ben = listener("ben", "hear2222", 0, 0x01);
  auto dan = listener("dan", "call4444", 0, 0x01);
  auto ann = listener("ann", "talk1111", 0, 0x00);
  std::vector<ZRKConfiguredChannel> renamed = harness.configuration.channels;
  renamed[0].setFullLabel("Renamed");
  RenamingRelay relay(*harness.engine, renamed);
  harness.engine->setGPIOClients(&relay, nullptr);
  // Fresh login information is owed to everyone (a label push a moment ago).
  harness.engine->setChannelLabels();

  ToneTalker talker(*ann);
  for (std::uint16_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(talker.send(k));
    ASSERT_TRUE(waitForDecoded(k + 1u));
    harness.clock.advance(20ms);
  }
  ASSERT_TRUE(relay.renamed);
  harness.clock.advance(40ms);
  for (auto* client : {ben.get(), dan.get(), ann.get()}) {
    std::vector<std::string> labels;
    while (auto packet = client->receivePacketOfType(PacketType::Login, 100ms)) {
      labels.push_back(TalvoClient::parseLoginReply(*packet)->attribute("channel1"));
    }
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "Renamed") << "the last login reply carries the new label";
  }
  harness.engine->setGPIOClients(nullptr, nullptr);
}

}  // namespace
}  // namespace talvo::testing
