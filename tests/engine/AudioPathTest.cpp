// The audio path end to end inside the process: client packets into the
// receive side, the tick's merge, listener and coding passes, and the
// listener's packets decoded as a client would. Checked by the frequency of
// what comes back, not by bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "platform/Clock.h"
#include "platform/WorkerPool.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::HarnessUser;
using testing::maskOf;
using testing::sineWave;
using testing::TickHarness;

// A client that sends a steady tone, Opus-coded, one packet per 20 ms.
class ToneClient {
 public:
  explicit ToneClient(double frequency) : frequency_(frequency) { fields.latency = 2; }

  // Each call codes the next 960 samples (20 ms at 48 kHz) of one continuous sine, so the phase
  // carries over from packet to packet. The payload starts at 600 bytes and is cut to the size the
  // encoder returns. Sequence and time stamp then advance for the next packet.
  std::vector<std::uint8_t> nextPacket(PacketType type = PacketType::Audio, std::string_view target = {}) {
    const auto frame = sineWave(frequency_, 960, 0.5f, position_);
    position_ += 960;
    std::vector<std::uint8_t> payload(600);
    payload.resize(static_cast<std::size_t>(encoder_.encode(frame, payload)));
    auto packet = testing::clientAudioPacket(fields, payload, type, target);
    // The cast keeps the sequence at 16 bits, so 65535 is followed by 0.
    fields.sequence = static_cast<std::uint16_t>(fields.sequence + 1);
    fields.timeStamp += 960;
    return packet;
  }

  ClientHeaderFields fields;

 private:
  double frequency_;
  std::size_t position_ = 0;
  OpusMonoEncoder encoder_;
};

// What one listening client receives: decoded main audio and the packets.
struct ListeningClient {
  // The audio payload starts after the 21-byte header and any text. For type 5, byte 21 holds the
  // caller name's length and the name follows it, so "Tom" gives text = 4 and a payload at byte
  // 25. Type 9 skips a fixed 17 bytes.
  void take(ByteSpan packet) {
    const auto header = parseServerHeader(packet);
    // A failed ASSERT returns from take, so a packet that does not parse records nothing.
    ASSERT_TRUE(header);
    types.push_back(header->type);
    std::size_t text = 0;
    if (header->type == 5) text = 1 + packet[21];
    if (header->type == 9) text = 17;
    if (header->type == 5) callers.emplace_back(reinterpret_cast<const char*>(packet.data()) + 22, packet[21]);
    std::array<float, 960> frame{};
    const int samples = decoder.decode(packet.subspan(21 + text, header->payloadLength), frame, false);
    // Each packet must decode to exactly one full 960-sample frame.
    ASSERT_EQ(samples, 960);
    audio.insert(audio.end(), frame.begin(), frame.end());
  }

  OpusMonoDecoder decoder;
  std::vector<float> audio;
  std::vector<int> types;
  std::vector<std::string> callers;
};

// Group 0's six slots map to channels 1 to 6. Tom, user 0, talks on channel 1, and Lisa, user 1,
// listens on it. The sink keeps only Lisa's packets; users are held by unique_ptr, so comparing
// addresses stays valid as more users are added.
class AudioPathTest : public ::testing::Test {
 protected:
  AudioPathTest() {
    harness.tables.groupChannels[0] = {1, 2, 3, 4, 5, 6};
    HarnessUser& talker = harness.addUser("Tom", clock.nowSeconds());
    talker.transmitMask = maskOf({1});
    HarnessUser& listener = harness.addUser("Lisa", clock.nowSeconds());
    listener.settings.receiveMask = maskOf({1});
    listener.settings.allowedReceiveMask = maskOf({1});
    harness.sink = [this](HarnessUser& user, ByteSpan packet) {
      if (&user == harness.users[1].get()) client.take(packet);
    };
  }

  // 20 ms of time: the talker's packet arrives, then two 480-sample ticks.
  void runFrames(int frames, ToneClient& source, PacketType type = PacketType::Audio, std::string_view target = {},
                 WorkerPool* pool = nullptr) {
    // Each frame puts one packet into the talker's jitter buffer at the current clock time. Any
    // private-call change is applied to its target the way the receive side would apply it. Two
    // 480-sample ticks of 10 ms follow, so 40 frames make 80 ticks, or 800 ms.
    HarnessUser& talker = *harness.users[0];
    for (int i = 0; i < frames; ++i) {
      const auto packet = source.nextPacket(type, target);
      const ReceivedAudio received = talker.jitter.receive(packet, clock.nowSeconds(), 48000);
      if (received.privateCall == PrivateCallChange::Set) talker.privateTarget.set(received.privateTarget);
      if (received.privateCall == PrivateCallChange::Clear) talker.privateTarget.clear();
      for (int tick = 0; tick < 2; ++tick) {
        clock.advance(10ms);
        harness.runTick(clock.nowSeconds(), 480, true, pool);
      }
    }
  }

  ManualClock clock;
  TickHarness harness;
  ListeningClient client;
};

TEST_F(AudioPathTest, ToneTalkedOnAChannelReachesItsListenerAsTheSameTone) {
  ToneClient source(1000.0);
  runFrames(40, source);
  // At least 30 frames must come back. Only the last 25 are measured, which leaves out the
  // start-up frames.
  ASSERT_GE(client.audio.size(), 30u * 960);
  const auto settled = std::span<const float>(client.audio).subspan(client.audio.size() - 25 * 960);
  EXPECT_NEAR(testing::zeroCrossingFrequency(settled), 1000.0, 5.0);
  const double atTone = testing::tonePower(settled, 1000.0);
  for (double other : {500.0, 750.0, 1250.0, 2000.0}) EXPECT_GT(atTone, 100.0 * testing::tonePower(settled, other));
  for (int type : client.types) EXPECT_EQ(type, 2);
  // Tom was added first, so his userID is 0.
  EXPECT_EQ(harness.users[1]->mix.lastTalkUserID(), 0);
}

TEST_F(AudioPathTest, SameOverTheWorkerPool) {
  // Two workers share the per-user and per-channel passes; the tone must come through unchanged.
  WorkerPool pool(2);
  ToneClient source(750.0);
  runFrames(40, source, PacketType::Audio, {}, &pool);
  ASSERT_GE(client.audio.size(), 30u * 960);
  const auto settled = std::span<const float>(client.audio).subspan(client.audio.size() - 25 * 960);
  EXPECT_NEAR(testing::zeroCrossingFrequency(settled), 750.0, 5.0);
}

TEST_F(AudioPathTest, PrivateCallReachesOnlyItsTarget) {
  // With no transmit mask, Tom's audio can reach Lisa only through the private call.
  harness.users[0]->transmitMask = {};
  HarnessUser& bystander = harness.addUser("Bea", clock.nowSeconds());
  bystander.settings.receiveMask = maskOf({1});
  bystander.settings.allowedReceiveMask = maskOf({1});
  int bystanderPackets = 0;
  harness.sink = [&](HarnessUser& user, ByteSpan packet) {
    if (&user == harness.users[1].get()) client.take(packet);
    if (&user == &bystander) ++bystanderPackets;
  };
  ToneClient source(1000.0);
  // The target is "lisa" in lower case, yet the audio is expected to reach Lisa and not the
  // bystander Bea, who listens on channel 1 too.
  runFrames(30, source, PacketType::AudioWithPrivateText, "lisa");
  ASSERT_GE(client.types.size(), 20u);
  for (int type : client.types) EXPECT_EQ(type, 5);
  for (const std::string& callers : client.callers) EXPECT_EQ(callers, "Tom");
  EXPECT_EQ(bystanderPackets, 0);
  const auto settled = std::span<const float>(client.audio).subspan(client.audio.size() - 15 * 960);
  EXPECT_NEAR(testing::zeroCrossingFrequency(settled), 1000.0, 5.0);

  // When the talker's audio runs out, its private target goes with it.
  for (int tick = 0; tick < 20; ++tick) {
    clock.advance(10ms);
    harness.runTick(clock.nowSeconds(), 480, true);
  }
  EXPECT_FALSE(harness.users[0]->privateTarget.active());
}

}  // namespace
}  // namespace talvo
