// A sound card's callbacks are the clock: each gets exactly one tick, with
// its own block, whatever their times; what the card loses is lost. The
// device input here is a staircase, every block one step above the one
// before, so the recording and a 16-bit PCM listener tell each block
// apart: a tick added without input would be heard as a gap in the steps
// or a repeated step, a block left out as a step missing. The engine runs
// on the virtual device with its ticks run by the test on the manual clock,
// the callbacks coming as a real device on a busy machine delivered them
// (recorded with talvo-callback-capture) or losing blocks on purpose.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "DeskDeviceSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixingTick.h"
#include "platform/audio/VirtualAudioBackend.h"
#include "support/TempFolder.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBlockFrames = 480;
constexpr int kStep = 4;        // 16-bit units from one block to the next
constexpr int kStairs = 6'000;  // blocks before the staircase starts again (more than a trace holds)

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

class DeviceBlockInputTest : public ::testing::Test {
 protected:
  DeviceBlockInputTest() : backend(deskDevices()), harness(options()) {
    backend.setInputSamples("desk", 0, staircase());
    EngineTables tables = *harness.engine->tables();
    tables.inputMap[0] = 0;  // channel "Talk A" carries device input 1
    tables.inputUsed[0] = 1;
    tables.gateLevel[0] = 0.0f;  // open on any block that is not silence
    harness.engine->publishTables(std::make_shared<const EngineTables>(tables));
  }
  // The engine writes its recording into the folder: it stops first.
  ~DeviceBlockInputTest() override { harness.engine.reset(); }

  SessionOptions options() {
    SessionOptions o = deskOptions(backend);
    o.recordingFolder = folder_.path;
    return o;
  }

  // A listener of "Talk A" at the lowest latency: every tick that has
  // something for it is one packet of 16-bit samples.
  std::unique_ptr<TalvoClient> pcmListener() {
    auto client = harness.client();
    const auto reply = client->login(credentials("dave", "lock4444"), kReplyWait);
    EXPECT_TRUE(reply && reply->status == 0);
    keepAlive(*client);
    return client;
  }
  // What the listener says every second or so (a session that says nothing
  // for 20 s is dropped): it hears "Talk A" as 16-bit samples.
  void keepAlive(TalvoClient& client) {
    ClientHeaderFields fields;
    fields.latency = 0;
    fields.receiveMask = 0x01;
    EXPECT_TRUE(client.sendKeepalive(fields, {.activeGroup = 0}));
    harness.barrier(client);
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
      stamps.push_back(audio->header.timeStamp);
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
    std::ifstream in(folder_.path / "TalvoRecord.wav", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    Steps result;
    if (bytes.size() < kWavHeaderLength) return result;
    const std::vector<std::int16_t> samples = pcm16(std::span(bytes).subspan(kWavHeaderLength));
    for (std::size_t at = 0; at + kBlockFrames <= samples.size(); at += kBlockFrames) {
      result.steps.push_back(stepOf(std::span(samples).subspan(at, kBlockFrames)));
    }
    return result;
  }

  // The first block at once: from it on, the device drives the ticks.
  void startDriving() {
    harness.engine->startMixingTick();
    backend.pump("desk");
    harness.engine->deviceIO().runPendingTicks();
  }

  // Where the listener's stamps do not follow the device's blocks: every
  // tick stands for one callback and is stamped one tick of 480 samples
  // after the one before, so between two packets of device steps the
  // stamps move on by as many ticks as the steps do.
  std::string firstStampBreak() const {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      if (heard.steps[i] <= 0) continue;
      if (last) {
        const auto ticks = static_cast<std::int64_t>(static_cast<std::int32_t>(stamps[i] - stamps[*last]));
        const std::int64_t steps = heard.steps[i] - heard.steps[*last];
        if (ticks != steps * kBlockFrames) {
          return "packet " + std::to_string(i) + " (step " + std::to_string(heard.steps[i]) + ") is stamped " +
                 std::to_string(ticks) + " samples after packet " + std::to_string(*last) + " (step " +
                 std::to_string(heard.steps[*last]) + ")";
        }
      }
      last = i;
    }
    return "";
  }

  VirtualAudioBackend backend;
  TempFolder folder_{"talvo-device-blocks"};
  SessionHarness harness;
  Steps heard;
  std::vector<std::uint32_t> stamps;
};

// Blocks lost with an overflow reported, then lost with nothing said: no
// tick stands for them. The recording and the listener hold every block
// the device delivered once, in order, with nothing between them (a tick
// run for a lost block would be heard as a packet of no step), and the
// listener's stamps step by one tick.
TEST_F(DeviceBlockInputTest, LostBlocksAreLostAndEveryDeliveredBlockIsHeardOnceInOrder) {
  auto dave = pcmListener();
  harness.engine->recordInput(true);
  startDriving();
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
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp) << "ticks without the device's block";
  EXPECT_EQ(after.missedTicks, before.missedTicks);
  EXPECT_EQ(after.ticks - before.ticks, delivered - 1) << "one tick per block delivered after the first";
  EXPECT_EQ(harness.engine->deviceIO().counters().inputOverflows, 2u) << "the two reported losses are counted";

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
  EXPECT_EQ(firstStampBreak(), "");
}

// Callbacks the engine had no room for (its request ring and input slots
// full: the engine queue held up far longer than they hold) each still get
// their tick, in order, without their block; every block the engine had
// room for is heard once, in order, and nothing else is added.
TEST_F(DeviceBlockInputTest, CallbacksTheEngineHadNoRoomForStillGetTheirTicksWithoutTheirBlocks) {
  auto dave = pcmListener();
  startDriving();
  run(100, dave.get());
  const MixingTickStats before = harness.engine->mixingTick().stats();
  const AudioDeviceCounters countersBefore = harness.engine->deviceIO().counters();
  constexpr int kHeldUp = 45;  // more than the request ring and the input slots hold
  for (int k = 0; k < kHeldUp; ++k) {
    harness.clock.advance(10ms);
    backend.pump("desk");
  }
  harness.engine->deviceIO().runPendingTicks();
  take(*dave);
  const std::uint64_t withoutRoom =
      harness.engine->deviceIO().counters().blocksWithoutRoom - countersBefore.blocksWithoutRoom;
  EXPECT_EQ(withoutRoom, static_cast<std::uint64_t>(kHeldUp - kInputRingSlots))
      << "the engine had room for as many blocks as it has input slots";
  // The ticks of callbacks that found even the request ring full run with
  // the next callback's, before it.
  run(1, dave.get());
  EXPECT_EQ(harness.engine->mixingTick().stats().ticks - before.ticks, static_cast<std::uint64_t>(kHeldUp) + 1)
      << "one tick per callback";
  run(99, dave.get());
  take(*dave, 500ms);
  const MixingTickStats after = harness.engine->mixingTick().stats();
  EXPECT_EQ(after.ticks - before.ticks, static_cast<std::uint64_t>(kHeldUp) + 100);
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp);

  // The listener: the blocks up to the held-up ones, the ten the engine
  // had room for, then nothing of the device for the rest of the held-up
  // callbacks (their packets carry no step: the channel's gate holds it
  // open on silence), and the blocks after them, each one step on.
  std::vector<int> steps;
  for (const int step : heard.steps) {
    if (step > 0) steps.push_back(step);
  }
  ASSERT_FALSE(steps.empty());
  std::size_t breaks = 0;
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (steps[i] <= steps[i - 1]) ++repeats;
    if (steps[i] != steps[i - 1] + 1) ++breaks;
  }
  EXPECT_EQ(repeats, 0u) << "a block heard twice, or out of order";
  EXPECT_EQ(breaks, 1u) << "only the blocks the engine had no room for are missing";
  EXPECT_EQ(steps.size() + withoutRoom, static_cast<std::size_t>(steps.back()))
      << "every block the engine had room for was heard";
  EXPECT_EQ(firstStampBreak(), "");
}

// ---- Callbacks as a real device delivered them ----------------------------

// PortAudio's status flag for input lost before a callback.
constexpr unsigned kInputOverflow = 2;

struct RecordedCallback {
  std::int64_t nanos;
  int frames;
  unsigned flags;
};

std::vector<RecordedCallback> readTrace(const std::string& name) {
  std::ifstream in(std::string(TALVO_FIXTURES_DIR) + "/device-arrivals/" + name);
  std::vector<RecordedCallback> callbacks;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    RecordedCallback c{};
    if (fields >> c.nanos >> c.frames >> c.flags) callbacks.push_back(c);
  }
  return callbacks;
}

class RecordedCallbacks : public DeviceBlockInputTest, public ::testing::WithParamInterface<const char*> {};

// The callbacks of a real device on a busy machine (PortAudio on the test
// sound server; held back for a few periods or for more than a hundred
// milliseconds and handed over at once, in duplex with real losses, and
// two traces where the process was stopped for a moment), replayed at
// their recorded times: as many ticks as callbacks, each with its own
// block, heard once and in order, the stamps one tick apart. The traces of
// 240-frame blocks are replayed at twice their times as 480-frame blocks:
// the pattern of the callbacks is what the ticks follow.
TEST_P(RecordedCallbacks, EachCallbackGetsOneTickWithItsOwnBlock) {
  const std::vector<RecordedCallback> callbacks = readTrace(GetParam());
  ASSERT_GT(callbacks.size(), 500u) << GetParam();
  auto dave = pcmListener();
  startDriving();
  const MixingTickStats before = harness.engine->mixingTick().stats();
  const std::uint64_t blocksBefore = backend.blocksDelivered("desk");
  const Clock::Duration origin = harness.clock.now() + 10ms;
  const std::int64_t scale = kBlockFrames / callbacks.front().frames;
  std::uint64_t overflows = 0;
  Clock::Duration keptAlive = harness.clock.now();
  for (const RecordedCallback& c : callbacks) {
    const Clock::Duration at = origin + std::chrono::nanoseconds((c.nanos - callbacks.front().nanos) * scale);
    harness.clock.advance(std::max(at - harness.clock.now(), Clock::Duration::zero()));
    backend.pump("desk");
    harness.engine->deviceIO().runPendingTicks();
    take(*dave);
    if (c.flags & kInputOverflow) ++overflows;
    if (harness.clock.now() - keptAlive >= 1s) {
      keepAlive(*dave);
      keptAlive = harness.clock.now();
    }
  }
  take(*dave, 500ms);
  const std::uint64_t delivered = backend.blocksDelivered("desk") - blocksBefore;
  ASSERT_EQ(delivered, callbacks.size()) << "the virtual device delivered a block per recorded callback";
  const MixingTickStats after = harness.engine->mixingTick().stats();
  RecordProperty("callbacks", static_cast<int>(callbacks.size()));
  RecordProperty("overflows", static_cast<int>(overflows));
  EXPECT_EQ(after.ticks - before.ticks, callbacks.size()) << "exactly one tick per callback";
  EXPECT_EQ(after.ticksCaughtUp, before.ticksCaughtUp);
  EXPECT_EQ(after.missedTicks, before.missedTicks);
  EXPECT_FALSE(harness.engine->deviceIO().fallbackTimerRunning());
  EXPECT_EQ(heard.firstBreak(), "");
  ASSERT_FALSE(heard.steps.empty());
  EXPECT_EQ(heard.steps.back(), static_cast<int>(delivered) + 1) << "the listener heard up to the last block";
  EXPECT_GE(heard.steps.size() + 2, delivered) << "the listener heard (about) every block";
  EXPECT_EQ(firstStampBreak(), "");
}

INSTANTIATE_TEST_SUITE_P(PortAudioOnABusyMachine, RecordedCallbacks,
                         ::testing::Values("input-480.trace", "input-240.trace", "duplex-480.trace", "duplex-240.trace",
                                           "duplex-480-stopped.trace", "input-480-stopped.trace"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace talvo::testing
