// Periods caught up after blocks a sound card lost carry no device input:
// the card's input is heard and recorded once per block it delivered, never
// again in a period that stands for a block it lost. The device input here
// is a staircase, every block one step above the one before, so the
// recording and a 16-bit PCM listener tell each block apart; the engine
// runs on the virtual device with its ticks run by the test on the manual
// clock. The tests ask only that some periods were caught up, not at which
// block or how many: that is the catch-up rule's business.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixingTick.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBlockFrames = 480;
constexpr int kStep = 4;        // 16-bit units from one block to the next
constexpr int kStairs = 2'000;  // blocks before the staircase starts again

// The staircase: block b of what the device delivers holds (b + 1) x kStep
// in 16-bit units on every sample. Lost blocks do not move the device's
// input on, so the blocks delivered climb by one step each.
std::vector<float> staircase() {
  std::vector<float> samples(static_cast<std::size_t>(kStairs) * kBlockFrames);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>((i / kBlockFrames + 1) * kStep) / 32767.0f;
  }
  return samples;
}

// The step number of a block of 16-bit samples: its value / kStep when every
// sample holds the same whole step, else -1.
int stepOf(std::span<const std::int16_t> block) {
  if (block.empty() || block.front() % kStep != 0) return -1;
  for (std::int16_t sample : block) {
    if (sample != block.front()) return -1;
  }
  return block.front() / kStep;
}

std::vector<std::int16_t> pcm16(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return samples;
}

// The steps of a list of blocks, with the first place where one does not
// climb by exactly one from the block before (a repeat, a gap, a block that
// is no step at all).
struct Steps {
  std::vector<int> steps;
  std::string firstBreak() const {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] < 0) return "block " + std::to_string(i) + " is not one block of the device's input";
      if (i > 0 && steps[i] != steps[i - 1] + 1) {
        return "block " + std::to_string(i) + " holds step " + std::to_string(steps[i]) + " after step " +
               std::to_string(steps[i - 1]) + (steps[i] == steps[i - 1] ? " (the input repeated)" : "");
      }
    }
    return "";
  }
};

class CaughtUpInputTest : public ::testing::Test {
 protected:
  CaughtUpInputTest() : backend(devices()), folder_(makeFolder()), harness(options()) {
    backend.setInputSamples("desk", 0, staircase());
    EngineTables tables = *harness.engine->tables();
    tables.inputMap[0] = 0;  // channel "Talk A" carries device input 1
    tables.inputUsed[0] = 1;
    tables.gateLevel[0] = 0.0f;  // open on any block that is not silence
    harness.engine->publishTables(std::make_shared<const EngineTables>(tables));
  }
  ~CaughtUpInputTest() override {
    harness.engine.reset();
    fs::remove_all(folder_);
  }

  static std::vector<VirtualDeviceSpec> devices() {
    VirtualDeviceSpec desk;
    desk.uid = "desk";
    desk.name = "Desk";
    desk.inputChannels = 2;
    return {desk};
  }
  static fs::path makeFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path path =
        fs::temp_directory_path() / ("talvo-caught-up-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }
  SessionOptions options() {
    SessionOptions o;
    o.audioBackend = &backend;
    o.manualDeviceTicks = true;
    o.recordingFolder = folder_;
    o.preference.audioInputDevice = "Desk";
    return o;
  }

  // A listener of "Talk A" at the lowest latency: every tick that has
  // something for it is one packet of 16-bit samples.
  std::unique_ptr<TalvoClient> pcmListener() {
    auto client = harness.client();
    const auto reply = client->login(credentials("dave", "lock4444"), kReplyWait);
    EXPECT_TRUE(reply && reply->status == 0);
    ClientHeaderFields fields;
    fields.latency = 0;
    fields.receiveMask = 0x01;
    EXPECT_TRUE(client->sendKeepalive(fields, {.activeGroup = 0}));
    harness.barrier(*client);
    return client;
  }

  // The steps of the listener's audio packets: those already waiting, or
  // with `wait`, all that come until none has for that long. (Taking what
  // waits after every block keeps the client's receive buffer from
  // overflowing on a loaded machine, where a short wait may end before a
  // waiting packet is read.)
  void take(TalvoClient& client, std::chrono::milliseconds wait = 0ms) {
    auto hear = [&](ByteSpan packet) {
      const auto audio = TalvoClient::parseServerAudio(packet);
      if (!audio) return;
      ASSERT_EQ(audio->mainPayload.size(), 2u * kBlockFrames) << "one tick of 16-bit samples";
      heard.steps.push_back(stepOf(pcm16(audio->mainPayload)));
    };
    if (wait == 0ms) {
      std::vector<std::uint8_t> scratch(4096);
      while (auto packet = client.takeWaitingPacket(scratch)) hear(*packet);
      return;
    }
    while (auto packet = client.receivePacket(wait)) hear(*packet);
  }

  // `blocks` blocks of the device's period, each with the ticks it asks
  // for; blocks the device was told to lose pass without a callback.
  void run(int blocks, TalvoClient* listener) {
    for (int i = 0; i < blocks; ++i) {
      harness.clock.advance(10ms);
      backend.pump("desk");
      harness.engine->deviceIO().runPendingTicks();
      if (listener != nullptr) take(*listener);
    }
  }

  Steps recorded() const {
    std::ifstream in(folder_ / "TalvoRecord.wav", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    Steps result;
    if (bytes.size() < kWavHeaderLength) return result;
    const std::vector<std::int16_t> samples = pcm16(std::span(bytes).subspan(kWavHeaderLength));
    for (std::size_t at = 0; at + kBlockFrames <= samples.size(); at += kBlockFrames) {
      result.steps.push_back(stepOf(std::span(samples).subspan(at, kBlockFrames)));
    }
    return result;
  }

  VirtualAudioBackend backend;
  fs::path folder_;
  SessionHarness harness;
  Steps heard;
};

// Blocks lost with an overflow reported, then lost with nothing said: the
// periods caught up for them send the listener nothing of the device's
// input and leave the recording alone, so both hold every block the
// device delivered once, in order (a caught-up period that took the
// arriving block's input would repeat it: the listener would hear it twice
// and the recording would double it).
TEST_F(CaughtUpInputTest, CaughtUpPeriodsNeitherHearNorRecordTheDevicesBlockAgain) {
  auto dave = pcmListener();
  harness.engine->recordInput(true);
  harness.engine->startMixingTick();
  // The first block at once: from it on, the device drives the ticks.
  backend.pump("desk");
  harness.engine->deviceIO().runPendingTicks();
  const std::uint64_t blocksBefore = backend.blocksDelivered("desk");
  const MixingTickStats before = harness.engine->mixingTick().stats();

  run(300, dave.get());
  for (const auto& [lost, reported] : {std::pair{3, true}, std::pair{8, true}, std::pair{5, false}}) {
    backend.loseBlocks("desk", lost, reported);
    run(lost + 200, dave.get());
  }
  harness.engine->recordInput(false);
  run(1, dave.get());  // the recording closes at the next block
  take(*dave, 500ms);
  const std::uint64_t delivered = backend.blocksDelivered("desk") - blocksBefore + 1;

  const MixingTickStats after = harness.engine->mixingTick().stats();
  ASSERT_GT(after.ticksCaughtUp - before.ticksCaughtUp, 0u) << "no period was caught up: the test shows nothing";

  const Steps file = recorded();
  EXPECT_EQ(file.firstBreak(), "");
  ASSERT_FALSE(file.steps.empty());
  EXPECT_EQ(file.steps.front(), 1) << "the recording starts with the first block";
  // Every block delivered while recording, the one that closed it excepted.
  EXPECT_EQ(file.steps.size(), delivered - 1);

  EXPECT_EQ(heard.firstBreak(), "");
  ASSERT_FALSE(heard.steps.empty());
  EXPECT_EQ(heard.steps.back(), static_cast<int>(delivered)) << "the listener heard up to the last block";
  EXPECT_GE(heard.steps.size() + 2, delivered) << "the listener heard (about) every block";
}

}  // namespace
}  // namespace talvo::testing
