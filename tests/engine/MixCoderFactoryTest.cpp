// A tool can watch what the engine codes for a listener by giving it the
// listener's mix coder: the factory is asked once per login with the login's
// user-name hash, its coder codes that listener's frames (the packets stay
// valid), and a null answer leaves the default coder in place.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/OpusCodec.h"
#include "model/StringHelpers.h"

namespace talvo::testing {
namespace {

// Codes with the server's Opus coder and keeps what it was given.
struct WatchedFrames {
  std::mutex mutex;
  std::vector<float> samples;
  int resets = 0;
};

class WatchingCoder final : public FrameEncoder {
 public:
  explicit WatchingCoder(WatchedFrames& frames) : frames_(frames) {}
  int encode(std::span<const float> samples, std::span<std::uint8_t> out) override {
    {
      std::lock_guard lock(frames_.mutex);
      frames_.samples.insert(frames_.samples.end(), samples.begin(), samples.end());
    }
    return coder_.encode(samples, out);
  }
  void reset() override {
    std::lock_guard lock(frames_.mutex);
    ++frames_.resets;
    coder_.reset();
  }

 private:
  WatchedFrames& frames_;
  OpusMonoEncoder coder_;
};

TestConfiguration twoListeners() {
  TestConfiguration config = TestConfiguration::standard();
  config.users.push_back(account("ann", "talk1111", 11, {membership(0, 0x01, 0x01)}));
  config.users.push_back(account("ben", "hear2222", 12, {membership(0, 0x00, 0x01)}));
  config.users.push_back(account("dan", "call4444", 14, {membership(0, 0x00, 0x01)}));
  return config;
}

TEST(MixCoderFactoryTest, WatchedListenerIsCodedByTheGivenCoderOthersByTheDefault) {
  WatchedFrames watched;
  std::mutex askedMutex;
  std::vector<std::string> asked;
  SessionOptions options;
  options.mixCoderFactory = [&](const std::string& hashedName) -> std::unique_ptr<FrameEncoder> {
    {
      std::lock_guard lock(askedMutex);
      asked.push_back(hashedName);
    }
    if (hashedName != credentialHash("ben")) return nullptr;
    return std::make_unique<WatchingCoder>(watched);
  };
  SessionHarness harness(options, twoListeners());
  harness.engine->startMixingTick();

  auto ben = harness.listener("ben", "hear2222", 0, 0x01);
  auto dan = harness.listener("dan", "call4444", 0, 0x01);
  auto ann = harness.listener("ann", "talk1111", 0, 0x00);

  OpusMonoEncoder talkerCoder;
  const auto tone = sineWave(1000.0, kFrameLength * 30, 0.5f);
  constexpr std::uint16_t kFrames = 30;
  for (std::uint16_t k = 0; k < kFrames; ++k) {
    std::array<std::uint8_t, 600> payload{};
    const int length =
        talkerCoder.encode(std::span(tone).subspan(std::size_t{k} * kFrameLength, kFrameLength), payload);
    ASSERT_GT(length, 0);
    ClientHeaderFields fields;
    fields.sequence = k;
    fields.timeStamp = std::uint32_t{k} * kFrameLength;
    fields.latency = 3;
    fields.transmitMask = 0x01;
    ClientAudio audio;
    audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    ASSERT_TRUE(ann->sendAudio(fields, audio));
    ASSERT_TRUE(harness.waitForDecoded(k + 1u));
    harness.clock.advance(20ms);
  }

  {
    std::lock_guard lock(askedMutex);
    ASSERT_EQ(asked.size(), 3u) << "once per login";
    EXPECT_EQ(asked[0], credentialHash("ben"));
    EXPECT_EQ(asked[1], credentialHash("dan"));
    EXPECT_EQ(asked[2], credentialHash("ann"));
  }

  // Both listeners got decodable audio of the tone: the watched one through
  // the given coder, the other through the default one.
  for (TalvoClient* client : {ben.get(), dan.get()}) {
    OpusMonoDecoder decoder;
    std::vector<float> heard;
    std::array<float, kFrameLength> frame{};
    while (auto packet = client->receivePacket(100ms)) {
      const auto audio = TalvoClient::parseServerAudio(*packet);
      if (!audio) continue;
      const int n = decoder.decode(audio->mainPayload, frame, false);
      ASSERT_EQ(n, kFrameLength);
      heard.insert(heard.end(), frame.begin(), frame.end());
    }
    ASSERT_GE(heard.size(), std::size_t{kFrameLength} * 20);
    EXPECT_NEAR(zeroCrossingFrequency(std::span<const float>(heard).subspan(2 * kFrameLength)), 1000.0, 10.0);
  }

  // The given coder saw ben's frames: whole frames of the tone, reset once
  // before the first (a fresh start after silence).
  std::lock_guard lock(watched.mutex);
  ASSERT_GE(watched.samples.size(), std::size_t{kFrameLength} * 20);
  EXPECT_EQ(watched.samples.size() % kFrameLength, 0u);
  EXPECT_NEAR(zeroCrossingFrequency(std::span<const float>(watched.samples).subspan(2 * kFrameLength)), 1000.0, 10.0);
  EXPECT_EQ(watched.resets, 1);
}

}  // namespace
}  // namespace talvo::testing
