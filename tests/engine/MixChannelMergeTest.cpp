/*
 * Checks how one tick of talker frames is merged into the per-channel ChannelMixBus and, when
 * outputs are fed, into device output rows. The fixture builds talkers with talker(). merge()
 * clears the bus and the written flags, then calls mergeTalkers with a MergeTick from tick().
 * tick() rebuilds the routing from tables each time, so an outputMap change made in a test takes
 * effect; results are read back from outputRows and outputWritten.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "engine/audio/ChannelMerge.h"
#include "engine/audio/MixTables.h"
#include "platform/WorkerPool.h"

namespace talvo {
namespace {

using testing::maskOf;

constexpr int kTick = 240;

class ChannelMergeTest : public ::testing::Test {
 protected:
  // Output rows start at 9.0 so a row no talker reaches can be told apart from a written one.
  // Reserving 16 talkers keeps the references talker() returns valid while a test adds up to 12.
  ChannelMergeTest() : tables(EngineTables::defaults()), tones(ToneSnapshot::allOff()) {
    bus = std::make_unique<ChannelMixBus>();
    outputRows.resize(kDeviceChannelCount);
    for (auto& row : outputRows) row.fill(9.0f);
    outputWritten.fill(0);
    talkers.reserve(16);
  }

  // Each segment lives in its own heap vector, so the frame's segment still refers to live samples
  // as segments grows. Talkers added later come later in the merge order, which the exclusive rule
  // depends on.
  TalkerFrame& talker(std::initializer_list<int> channels, float value, std::uint8_t flags = 0) {
    segments.push_back(std::make_unique<std::vector<float>>(kTick, value));
    TalkerFrame& frame = talkers.emplace_back();
    frame.hasDataToSend = true;
    frame.flagMask = flags;
    frame.transmitMask = maskOf(channels);
    frame.segment = *segments.back();
    return frame;
  }

  MergeTick tick(bool outputsOn) {
    routing = OutputRouting::build(tables);
    target.rows = outputRows;
    target.written = outputWritten;
    MergeTick merge;
    merge.now = 55.0;
    merge.frameCount = kTick;
    merge.tables = &tables;
    merge.tones = &tones;
    merge.routing = &routing;
    merge.outputs = outputsOn ? &target : nullptr;
    return merge;
  }

  void merge(bool outputsOn = false) {
    bus->clear();
    outputWritten.fill(0);
    mergeTalkers(talkers, tick(outputsOn), *bus);
  }

  EngineTables tables;
  ToneSnapshot tones;
  OutputRouting routing;
  std::unique_ptr<ChannelMixBus> bus;
  std::vector<std::array<float, kFrameLength>> outputRows;
  std::array<std::uint8_t, kDeviceChannelCount> outputWritten{};
  DeviceOutputTarget target;
  std::vector<TalkerFrame> talkers;
  std::vector<std::unique_ptr<std::vector<float>>> segments;
};

// The first talker on a channel sets its buffer and later ones add to it. An exclusive talker
// replaces what is there and shuts out later plain talk, and a later exclusive talker replaces an
// earlier one. written shows 1 for added talk and 3 once an exclusive talker holds the channel;
// talkTime takes merge.now, 55.
TEST_F(ChannelMergeTest, FirstWriterAddAndExclusiveRule) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, bool>> talkers;  // value, exclusive
    float expected;
    std::uint8_t written;
  };
  const std::vector<Case> cases = {
      {"one talker", {{0.1f, false}}, 0.1f, 1},
      {"two add", {{0.1f, false}, {0.2f, false}}, 0.3f, 1},
      {"exclusive replaces those before", {{0.1f, false}, {0.2f, false}, {0.05f, true}}, 0.05f, 3},
      {"nobody is added after an exclusive talker", {{0.05f, true}, {0.2f, false}}, 0.05f, 3},
      {"the last exclusive talker keeps the channel", {{0.05f, true}, {0.07f, true}}, 0.07f, 3},
  };
  for (const Case& c : cases) {
    talkers.clear();
    for (const auto& [value, exclusive] : c.talkers) talker({9}, value, exclusive ? ClientFlag::ExclusiveTalk : 0);
    merge();
    EXPECT_NEAR(bus->buffers[9][0], c.expected, 1e-6) << c.name;
    EXPECT_NEAR(bus->buffers[9][kTick - 1], c.expected, 1e-6) << c.name;
    EXPECT_EQ(bus->written[9], c.written) << c.name;
    EXPECT_EQ(bus->talkTime[9], 55.0) << c.name;
    EXPECT_EQ(bus->written[8], 0) << c.name;
  }
}

// None of these talkers may reach the bus: one has no data, one has private audio, and one is on
// channel 3. Channel 3 is made a tone channel by a nonzero count and its bit in tones.on, and is
// mapped to output 4 so its device output is checked too.
TEST_F(ChannelMergeTest, SilentPrivateAndToneChannelsAreNotMerged) {
  talker({1}, 0.1f).hasDataToSend = false;
  talker({2}, 0.2f).privateAudio = true;
  tones.count[3] = 10;
  setChannelBit(tones.on, 3);
  tables.outputMap[3] = 4;
  talker({3}, 0.3f);
  merge(true);
  EXPECT_EQ(bus->written[1], 0);
  EXPECT_EQ(bus->written[2], 0);
  EXPECT_EQ(bus->talkTime[1], 0.0);
  // Talk on a tone channel counts as talk but is not heard, not even on the
  // channel's device output.
  EXPECT_EQ(bus->written[3], 0);
  EXPECT_EQ(bus->talkTime[3], 55.0);
  EXPECT_EQ(bus->foldbackDuck[3], 0);
  EXPECT_EQ(outputWritten[4], 0);
}

TEST_F(ChannelMergeTest, DeviceOutputGetsEachTalkerOnce) {
  tables.outputMap[1] = 7;
  tables.outputMap[2] = 7;
  tables.outputMap[5] = 8;
  talker({1, 2}, 0.1f);  // two channels to the same output: written once
  talker({2, 5}, 0.2f);
  merge(true);
  EXPECT_NEAR(outputRows[7][0], 0.3f, 1e-6);
  EXPECT_NEAR(outputRows[8][0], 0.2f, 1e-6);
  EXPECT_EQ(outputWritten[7], 1);
  EXPECT_EQ(outputRows[9][0], 9.0f);  // nobody's output: untouched
  EXPECT_EQ(bus->foldbackDuck[1], 1);
  EXPECT_EQ(bus->foldbackDuck[5], 1);
  EXPECT_EQ(bus->foldbackDuck[3], 0);
}

TEST_F(ChannelMergeTest, OutputsNotFedLeaveTheRingAlone) {
  tables.outputMap[1] = 7;
  talker({1}, 0.1f);
  merge(false);
  EXPECT_EQ(outputRows[7][0], 9.0f);
  EXPECT_EQ(bus->foldbackDuck[1], 0);
  EXPECT_NEAR(bus->buffers[1][0], 0.1f, 1e-6);
}

TEST_F(ChannelMergeTest, ExclusiveRuleHoldsOnOutputsToo) {
  tables.outputMap[1] = 7;
  talker({1}, 0.1f);
  talker({1}, 0.4f, ClientFlag::ExclusiveTalk);
  talker({1}, 0.2f);
  merge(true);
  EXPECT_NEAR(outputRows[7][0], 0.4f, 1e-6);
  EXPECT_EQ(outputWritten[7], 3);
}

// Twelve talkers overlap on channels t%5, (t*7)%128 and 64+t; talker 6 is exclusive and talker 3
// is silent, so both the add rule and the exclusive rule apply. Running mergeChannel per channel
// on two workers must match the serial mergeTalkers result copied first.
TEST_F(ChannelMergeTest, ParallelMergeEqualsSerialMerge) {
  for (int t = 0; t < 12; ++t) {
    TalkerFrame& frame = talker({t % 5, (t * 7) % 128, 64 + t}, 0.01f * static_cast<float>(t + 1),
                                t == 6 ? ClientFlag::ExclusiveTalk : 0);
    frame.hasDataToSend = t != 3;
  }
  merge();
  const auto serial = std::make_unique<ChannelMixBus>(*bus);
  bus->clear();
  WorkerPool pool(2);
  const MergeTick merge = tick(false);
  auto body = [&](std::size_t c) { mergeChannel(static_cast<int>(c), talkers, merge, *bus); };
  pool.parallelFor(kChannelCount, body);
  for (int c = 0; c < kChannelCount; ++c) {
    const auto i = static_cast<std::size_t>(c);
    ASSERT_EQ(bus->written[i], serial->written[i]) << c;
    if (bus->written[i] != 0) {
      ASSERT_EQ(bus->buffers[i][0], serial->buffers[i][0]) << c;
    }
  }
}

// Transmit bits 0 to 2 pick slots 10, -1 and 127; -1 is dropped, giving {10, 127}. Receive takes
// every slot but drops -1 and 200, and priority bit 5 picks 40.
TEST(ChannelMasksTest, SlotMasksBecomeChannelMasks) {
  const std::array<std::int32_t, kGroupSlots> slots = {10, -1, 127, 3, 200, 40};
  const ChannelMasks masks = channelMasksFromSlots(0b000111, 0b111111, 0b100000, slots);
  EXPECT_EQ(masks.transmit, maskOf({10, 127}));
  EXPECT_EQ(masks.receive, maskOf({10, 127, 3, 40}));
  EXPECT_EQ(masks.priority, maskOf({40}));
}

TEST(UnlatchStampTest, OnlyTalkOnAChannelWithTheRequestIsStamped) {
  struct Case {
    bool hasData;
    bool privateAudio;
    std::uint8_t flags;
    bool anyChannel;
    bool stamped;
  };
  // Only the first case has data, public audio, the unlatch flag and a transmit channel together.
  // Each other case removes one of these and must leave the stamp at 1.0.
  for (const Case& c : {Case{true, false, ClientFlag::UnlatchRequest, true, true}, Case{true, false, 0, true, false},
                        Case{false, false, ClientFlag::UnlatchRequest, true, false},
                        Case{true, true, ClientFlag::UnlatchRequest, true, false},
                        Case{true, false, ClientFlag::UnlatchRequest, false, false}}) {
    TalkerFrame frame;
    frame.hasDataToSend = c.hasData;
    frame.privateAudio = c.privateAudio;
    frame.flagMask = c.flags;
    if (c.anyChannel) frame.transmitMask = maskOf({70});
    frame.lastRequestUnlatch = 1.0;
    EXPECT_EQ(stampUnlatchRequest(frame, 9.0), c.stamped);
    EXPECT_EQ(frame.lastRequestUnlatch, c.stamped ? 9.0 : 1.0);
  }
}

}  // namespace
}  // namespace talvo
