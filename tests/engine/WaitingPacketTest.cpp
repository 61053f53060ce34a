// The test client's draining receive for load generators: it takes only
// what has already arrived, never waits for more, and hands over the same
// packets, in the same order, as the waiting receive would, plain or sealed.

#include <gtest/gtest.h>

#include <future>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"

namespace talvo::testing {
namespace {

TestConfiguration twoAccounts() {
  TestConfiguration config = TestConfiguration::standard();
  config.users.push_back(account("ann", "talk1111", 11, {membership(0, 0x01, 0x01)}));
  config.users.push_back(account("ben", "hear2222", 12, {membership(0, 0x00, 0x01)}));
  return config;
}

class WaitingPacketTest : public ::testing::TestWithParam<bool> {
 protected:
  WaitingPacketTest() : harness(options(), twoAccounts()) { harness.engine->startMixingTick(); }

  static SessionOptions options() {
    SessionOptions o;
    o.encryption = GetParam();
    return o;
  }

  // `talker` talks `frames` frames of a 1 kHz tone, the clock moving the
  // tick on after each one is decoded.
  void talk(TalvoClient& talker, std::uint16_t frames) {
    OpusMonoEncoder coder;
    const auto tone = sineWave(1000.0, std::size_t{kFrameLength} * frames, 0.5f);
    for (std::uint16_t k = 0; k < frames; ++k) {
      std::array<std::uint8_t, 600> payload{};
      const auto frame = std::span<const float>(tone).subspan(std::size_t{k} * kFrameLength, kFrameLength);
      const int length = coder.encode(frame, payload);
      ASSERT_GT(length, 0);
      ClientHeaderFields fields;
      fields.sequence = k;
      fields.timeStamp = static_cast<std::uint32_t>(k) * kFrameLength;
      fields.latency = 3;
      fields.transmitMask = 0x01;
      ClientAudio audio;
      audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
      ASSERT_TRUE(talker.sendAudio(fields, audio));
      ASSERT_TRUE(harness.waitForDecoded(k + 1u));
      harness.clock.advance(20ms);
    }
  }

  SessionHarness harness;
};

TEST_P(WaitingPacketTest, TakesWhatHasArrivedInOrderAndNeverWaits) {
  auto ben = harness.listener("ben", "hear2222", 0, 0x01);
  auto ann = harness.listener("ann", "talk1111", 0, 0x00);
  while (ben->receivePacket(100ms)) {
  }
  std::vector<std::uint8_t> scratch(65536);

  // Nothing is on its way to ben: the call comes back empty at once. Were it
  // to wait, the server's next keepalive (the clock moved on a few seconds)
  // would end the wait and the check below would fail instead of hanging.
  auto empty = std::async(std::launch::async, [&] { return ben->takeWaitingPacket(scratch).has_value(); });
  if (empty.wait_for(2s) != std::future_status::ready) {
    for (int k = 0; k < 300; ++k) harness.clock.advance(10ms);
    ADD_FAILURE() << "the call waited for a packet";
  }
  EXPECT_FALSE(empty.get());

  // Ann talks; every tick's packet for ben arrives and waits in his socket.
  constexpr std::uint16_t kFrames = 30;
  talk(*ann, kFrames);
  if (::testing::Test::HasFatalFailure()) return;

  // Drained without waiting, as a load generator does between frames.
  std::vector<ServerAudio> taken;
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  while (taken.size() + 4 < kFrames && std::chrono::steady_clock::now() < deadline) {
    const auto packet = ben->takeWaitingPacket(scratch);
    if (!packet) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (auto audio = TalvoClient::parseServerAudio(*packet)) taken.push_back(std::move(*audio));
  }
  // Three frames fill the jitter buffer before playback starts.
  ASSERT_GE(taken.size(), kFrames - 4u);
  for (std::size_t i = 1; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].header.sequence, static_cast<std::uint16_t>(taken[i - 1].header.sequence + 1));
  }
  OpusMonoDecoder decoder;
  std::vector<float> heard;
  for (const ServerAudio& audio : taken) {
    std::array<float, kFrameLength> frame{};
    const int n = decoder.decode(audio.mainPayload, frame, false);
    ASSERT_EQ(n, kFrameLength);
    heard.insert(heard.end(), frame.begin(), frame.end());
  }
  const auto steady = std::span<const float>(heard).subspan(2 * kFrameLength);
  EXPECT_NEAR(zeroCrossingFrequency(steady), 1000.0, 10.0);
}

// A datagram longer than the buffer it is taken into is skipped whole,
// never handed over cut short.
TEST_P(WaitingPacketTest, SkipsWhatDoesNotFitTheBuffer) {
  auto ben = harness.listener("ben", "hear2222", 0, 0x01);
  auto ann = harness.listener("ann", "talk1111", 0, 0x00);
  while (ben->receivePacket(100ms)) {
  }
  talk(*ann, 10);
  if (::testing::Test::HasFatalFailure()) return;
  // Every audio packet (header and coded frame) is longer than this; the
  // server's packets wait in ben's socket by now.
  ASSERT_GE(harness.engine->mixingTick().stats().audioPacketsSent, 5u);
  std::this_thread::sleep_for(100ms);
  std::array<std::uint8_t, 40> small{};
  while (const auto packet = ben->takeWaitingPacket(small)) {
    EXPECT_NE((*packet)[13], static_cast<std::uint8_t>(PacketType::Audio)) << "a cut audio packet was handed over";
  }
  // The audio went by: nothing of it is left to take with a full buffer.
  std::vector<std::uint8_t> scratch(65536);
  while (const auto packet = ben->takeWaitingPacket(scratch)) {
    EXPECT_NE((*packet)[13], static_cast<std::uint8_t>(PacketType::Audio));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, WaitingPacketTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Sealed") : std::string("Plain");
                         });

// A receive whose time ran out before it looked (its thread was not
// running: a busy machine) still takes what has already arrived, plain or
// sealed, and ends at once on a socket with nothing waiting.
TEST_P(WaitingPacketTest, AReceiveWhoseTimeRanOutStillTakesWhatHasArrived) {
  auto ann = harness.listener("ann", "talk1111", 0, 0x01);
  auto ben = harness.listener("ben", "hear2222", 0, 0x01);
  talk(*ann, 30);
  harness.settle();
  constexpr auto kSpent = std::chrono::milliseconds(-5);
  const auto raw = ben->receiveRaw(kSpent);
  ASSERT_TRUE(raw) << "a datagram was waiting";
  EXPECT_EQ((*raw)[0], GetParam() ? kSealedMarker : kPlainMarker);
  const auto packet = ben->receivePacket(kSpent);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(parseServerHeader(*packet));
  const auto audio = ben->receivePacketOfType(PacketType::Audio, kSpent);
  ASSERT_TRUE(audio) << "ben heard ann: audio was waiting";
  EXPECT_EQ((*audio)[13], static_cast<std::uint8_t>(PacketType::Audio));
  while (ben->receiveRaw(kSpent)) {
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(ben->receivePacket(kSpent));
  EXPECT_FALSE(ben->receiveRaw(0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "nothing waiting: no wait";
}

}  // namespace
}  // namespace talvo::testing
