/*
 * Tests the per-listener mix and how its ticks are cut into segments of a frame. The fixture
 * builds one listener from `ListenerSettings` and a few talkers whose segments hold a constant.
 * Each tick calls `beginTick` and then `buildListenerMix`, in that order, and reads one sample
 * back from the segment that tick wrote. Because every talker is constant, each expected value is
 * a short product of gain, volume multiplier and duck multiplier that the test spells out. Plain
 * `TEST`s check the duck and volume tables and segment timing, with no fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "engine/audio/ListenerMix.h"
#include "engine/audio/MixTables.h"

namespace talvo {
namespace {

using testing::maskOf;

// Samples per tick. With latency 3, two such ticks fill one 960-sample merged frame (see the
// segment tests).
constexpr int kTick = 480;

// One listener and a few talkers with constant-valued segments, for checking
// the mix arithmetic sample by sample.
class ListenerMixTest : public ::testing::Test {
 protected:
  ListenerMixTest() : tables(EngineTables::defaults()), tones(ToneSnapshot::allOff()) {
    // Slot k of group 0 carries channel k, so an activity bit of the group equals the channel
    // number for channels 0 to 5.
    for (int k = 0; k < kGroupSlots; ++k) tables.groupChannels[0][static_cast<std::size_t>(k)] = k;
    bus = std::make_unique<ChannelMixBus>();
    bus->clear();
    // One row per device channel, all silent, so device input or a feed is heard only when a test
    // fills a row.
    inputRows.resize(kDeviceChannelCount);
    for (auto& row : inputRows) row.fill(0.0f);
    gateOpen.fill(0);
    tally.fill(0);
    settings.userNameUpper = "LISA";
    // Channel 7 is listened to but not allowed, and channel 20 is allowed but not listened to. The
    // who-hears-whom cases lean on both.
    settings.receiveMask = maskOf({0, 1, 2, 3, 4, 5, 7, 10});
    // `talker()` hands out references into this vector. Reserving keeps earlier references valid
    // while a test adds up to 16 talkers.
    talkers.reserve(16);
    settings.allowedReceiveMask = maskOf({0, 1, 2, 3, 4, 5, 10, 20});
  }

  // A talker whose segment holds `value` in every sample.
  TalkerFrame& talker(std::initializer_list<int> channels, float value, std::uint8_t flags = 0) {
    // Each segment lives in its own heap vector, so `frame.segment` keeps pointing at live samples
    // when `segments` grows.
    segments.push_back(std::make_unique<std::vector<float>>(kTick, value));
    TalkerFrame& frame = talkers.emplace_back();
    // IDs are 1-based positions, so the first talker is user 1 and the second user 2.
    frame.userID = static_cast<int>(talkers.size());
    // Names cycle through `names`. Tests that care about caller names replace the list before
    // adding talkers.
    frame.userName = names[(talkers.size() - 1) % names.size()];
    frame.hasDataToSend = true;
    frame.flagMask = flags;
    frame.transmitMask = maskOf(channels);
    frame.segment = *segments.back();
    return frame;
  }

  // With `withInput` false the rows span is empty, which the tests use as a tick without device
  // input.
  MixTickInputs inputs(bool withInput = true) {
    const auto rows = withInput ? std::span<const std::array<float, kFrameLength>>(inputRows)
                                : std::span<const std::array<float, kFrameLength>>();
    return testing::tickInputs(tables, tones, *bus, rows, gateOpen, tally, now, kTick);
  }

  // One tick of the listener, placed after the talkers (so it is never one
  // of them).
  void mixTick(bool withInput = true) {
    // Each call advances the tick counter, so consecutive calls step through the segments of one
    // frame and then into the next frame.
    mix.beginTick(tickCounter++, kTick, 3, settings.splitPF);
    // The listener's own index is `talkers.size()`, one past the last talker, so no talker is
    // skipped as the listener itself.
    buildListenerMix(mix, settings, talkers.size(), talkers, inputs(withInput));
  }
  void resetListener() {
    // A fresh mix with creation number 0 and a zeroed counter puts every case at the same segment
    // phase, with nothing carried over from the case before.
    mix = ListenerMix(0);
    tickCounter = 0;
  }
  // The segment the last tick wrote.
  float segmentSample(std::size_t i = 0) const {
    // The segment written last starts at `activeSegment() * kTick` in the merged frame.
    return mix.mergedFrame()[static_cast<std::size_t>(mix.activeSegment()) * kTick + i];
  }

  EngineTables tables;
  ToneSnapshot tones;
  std::unique_ptr<ChannelMixBus> bus;
  std::vector<std::array<float, kFrameLength>> inputRows;
  std::array<std::uint8_t, kChannelCount> gateOpen{};
  std::array<std::uint8_t, 128> tally{};
  ListenerSettings settings;
  ListenerMix mix{0};
  std::vector<TalkerFrame> talkers;
  std::vector<std::unique_ptr<std::vector<float>>> segments;
  std::vector<std::string> names = {"Ann", "Bob", "Carl", "Dora"};
  double now = 100.0;
  std::uint16_t tickCounter = 0;
};

// ---- Tables ---------------------------------------------------------------------

TEST(MixTablesTest, DuckAndVolumeTables) {
  // Eleven multipliers, indexed 0 to 10: index 0 silences, index 8 halves and index 10 leaves the
  // level as it is.
  const std::array<float, 11> duck = {0.0f,     1.0f / 32,  1.0f / 16, 3.0f / 32,  1.0f / 8, 3.0f / 16,
                                      1.0f / 4, 11.0f / 32, 1.0f / 2,  23.0f / 32, 1.0f};
  EXPECT_EQ(duckTable(), duck);
  // Indexes outside 0 to 10 give 1, as if there were no duck.
  EXPECT_EQ(duckMultiplier(11), 1.0f);
  EXPECT_EQ(duckMultiplier(-1), 1.0f);
  // The expected values step 1 dB per index around 32: 26 gives 10^(-6/20) ≈ 0.5012, 33 gives
  // 10^(1/20) ≈ 1.122, and 0 gives 10^(-32/20) ≈ 0.0251. Out-of-range 256 falls back to 1.
  EXPECT_FLOAT_EQ(volumeMultiplier(32), 1.0f);
  EXPECT_NEAR(volumeMultiplier(0), 0.0251, 1e-4);
  EXPECT_NEAR(volumeMultiplier(33), 1.122, 1e-3);
  EXPECT_NEAR(volumeMultiplier(26), 0.5012, 1e-4);
  EXPECT_FLOAT_EQ(volumeMultiplier(256), 1.0f);
}

// ---- Who hears whom -----------------------------------------------------------

TEST_F(ListenerMixTest, WhoHearsWhom) {
  struct Case {
    const char* name;
    std::vector<int> transmit;
    bool hasData = true;
    bool privateAudio = false;
    int volumeChannel = -1;  // gets volume index 26 (-6 dB)
    float heard;             // the listener's sample for a talker of 0.25
    bool active;             // bit of the talker's first channel in the activity mask
  };
  // The cases set the rule: a talker is heard only on a channel both listened to and allowed.
  // Activity shows on an allowed channel even when it is not listened to, but never for a talker
  // with no data or with private audio.
  const std::vector<Case> cases = {
      {"listened and allowed", {2}, true, false, -1, 0.25f, true},
      {"allowed, not listened", {20}, true, false, -1, 0.0f, true},
      {"listened, not allowed", {7}, true, false, -1, 0.0f, false},
      {"two channels, one heard", {20, 3}, true, false, -1, 0.25f, true},
      {"volume -6 dB", {2}, true, false, 2, 0.25f * 0.501187f, true},
      {"no audio this tick", {2}, false, false, -1, 0.0f, false},
      {"talking privately", {2}, true, true, -1, 0.0f, false},
  };
  for (const Case& c : cases) {
    talkers.clear();
    resetListener();
    // All volumes start at 32 (unity), so only the chosen channel is scaled.
    settings.channelVolumes.fill(32);
    if (c.volumeChannel >= 0) settings.channelVolumes[static_cast<std::size_t>(c.volumeChannel)] = 26;
    // The talker starts on no channel, and the case's channels are added bit by bit.
    TalkerFrame& frame = talker({}, 0.25f);
    for (int channel : c.transmit) setChannelBit(frame.transmitMask, channel);
    frame.hasDataToSend = c.hasData;
    frame.privateAudio = c.privateAudio;
    mixTick();
    EXPECT_NEAR(segmentSample(), c.heard, 1e-6) << c.name;
    // hasData is expected exactly when something was heard.
    EXPECT_EQ(mix.frameFlags().hasData, c.heard != 0.0f) << c.name;
    EXPECT_EQ(channelBit(mix.virtualActivityMask(), c.transmit.front()), c.active) << c.name;
  }
}

// Channels in the upper half of the mask: the priority channel wins over a
// lower common channel, its volume applies, and both channels show activity.
TEST_F(ListenerMixTest, UpperChannelsAndPriorityChoice) {
  // Channels above 63 check that the upper half of the mask takes part in matching and activity.
  settings.receiveMask = maskOf({70, 100});
  settings.allowedReceiveMask = maskOf({70, 100, 127});
  settings.channelVolumes[70] = 26;  // -6 dB
  talker({70, 100, 127}, 0.25f);
  mixTick();
  // Without a priority channel the lowest common channel, 70, picks the volume: 0.25 × 0.501187.
  EXPECT_NEAR(segmentSample(), 0.25f * 0.501187f, 1e-6) << "lowest common channel";
  // Channel 127 is allowed but not listened to, yet its activity bit is still expected.
  for (int channel : {70, 100, 127}) EXPECT_TRUE(channelBit(mix.virtualActivityMask(), channel)) << channel;

  // The talker list is kept, so only the listener's state is renewed before the priority run.
  resetListener();
  settings.priorityMask = maskOf({100});
  mixTick();
  // Channel 100's volume is unity, so the full 0.25 comes through once 100 is the priority
  // channel.
  EXPECT_NEAR(segmentSample(), 0.25f, 1e-6) << "priority channel";
  EXPECT_TRUE(mix.segmentFlags().hasPriorityData);
}

TEST_F(ListenerMixTest, ListenerDoesNotHearItself) {
  talker({2}, 0.25f);
  mix.beginTick(0, kTick, 3, false);
  // Passing 0 as the listener's index makes the only talker the listener itself, so it hears
  // nothing.
  buildListenerMix(mix, settings, 0, talkers, inputs());
  EXPECT_FALSE(mix.frameFlags().hasData);
  EXPECT_EQ(segmentSample(), 0.0f);
}

TEST_F(ListenerMixTest, ActivityBitsOfTheActiveGroupAndOtherChannels) {
  talker({2}, 0.1f);
  talker({10}, 0.1f);
  talker({20}, 0.1f);
  mixTick();
  // Slot 3 (channel 2) is bit 2; channel 10 is listened to outside the group:
  // bit 6; channel 20 is allowed but not listened to: only its channel bit.
  EXPECT_EQ(mix.activityMask(), 0x04 | 0x40);
  EXPECT_EQ(mix.virtualActivityMask(), maskOf({2, 10, 20}));
  // The talker on channel 20 is not listened to, so the last talker heard is user 2, on channel
  // 10.
  EXPECT_EQ(mix.lastTalkUserID(), 2);
}

TEST_F(ListenerMixTest, ChannelInTwoSlotsLightsBoth) {
  // One channel may sit in two slots. Then both bits light: 0x04 | 0x20.
  tables.groupChannels[0][5] = 2;  // channel 2 in the third and the sixth slot
  talker({2}, 0.1f);
  mixTick();
  EXPECT_EQ(mix.activityMask(), 0x04 | 0x20);
}

// Channel 1 has volume 26 and channel 4 has 38. The expected sample uses 38, so the priority
// channel chooses the volume.
TEST_F(ListenerMixTest, PriorityChannelIsPreferredForATalkerOnSeveral) {
  settings.priorityMask = maskOf({4});
  settings.channelVolumes[1] = 26;
  settings.channelVolumes[4] = 38;
  talker({1, 4}, 0.25f);
  mixTick();
  EXPECT_NEAR(segmentSample(), 0.25f * volumeMultiplier(38), 1e-6);
  EXPECT_TRUE(mix.frameFlags().hasPriorityData);
}

// ---- Exclusive, priority and private ducking ------------------------------------

TEST_F(ListenerMixTest, TalkersAddAndAnExclusiveTalkerReplacesThem) {
  talker({1}, 0.1f);
  talker({2}, 0.2f);
  mixTick();
  // Ordinary talkers add: 0.1 + 0.2.
  EXPECT_NEAR(segmentSample(), 0.3f, 1e-6);
  EXPECT_FALSE(mix.frameFlags().activeDuck);

  // Adding an exclusive talker on channel 3 to the same listener.
  talker({3}, 0.05f, ClientFlag::ExclusiveTalk);
  // A private caller who also talks on a channel the listener hears: held
  // off as a call, and not heard on the channel either, since private audio
  // never goes to channels.
  TalkerFrame& caller = talker({1}, 0.4f);
  caller.privateAudio = true;
  caller.privateTarget.assign("LISA");
  // A default feed from device row 7 at 0.5 is set up, so the expectations below show that the
  // exclusive talker also shuts the feed out.
  settings.programVolume = 32;
  tables.defaultFeedIndex = 0;
  tables.feedSource[0] = 7;
  inputRows[7].fill(0.5f);
  mixTick();
  // The exclusive talker overwrites what was there and holds the rest of the
  // frame: no private call and no feed.
  EXPECT_NEAR(segmentSample(), 0.05f, 1e-6);
  EXPECT_TRUE(mix.frameFlags().activeDuck);
  EXPECT_FALSE(mix.frameFlags().hasPrivateAudio);
  EXPECT_FALSE(mix.frameFlags().hasPF);
}

TEST_F(ListenerMixTest, PriorityTalkDucksWhatIsThereAndWhatFollows) {
  struct Case {
    int priorityDuck;
    float expected;
  };
  // 0.4 on a plain channel, then 0.2 on the priority channel, then 0.1 on
  // another plain channel.
  for (const Case& c : {Case{8, 0.4f * 0.5f + 0.2f + 0.1f * 0.5f}, Case{10, 0.7f}, Case{0, 0.2f},
                        Case{4, 0.4f / 8 + 0.2f + 0.1f / 8}}) {
    talkers.clear();
    resetListener();
    settings.priorityMask = maskOf({2});
    settings.priorityDuck = c.priorityDuck;
    talker({1}, 0.4f);
    talker({2}, 0.2f);
    talker({3}, 0.1f);
    mixTick();
    EXPECT_NEAR(segmentSample(), c.expected, 1e-6) << c.priorityDuck;
  }
}

TEST_F(ListenerMixTest, DeviceInputIsDuckedByPriorityTalk) {
  // Channel 1 is fed from device row 9 at gain 0.5. It is mixed only with the gate of channel 1
  // open and the row marked used.
  tables.inputMap[1] = 9;
  tables.inputUsed[9] = 1;
  tables.inputGain[1] = 0.5f;
  gateOpen[1] = 1;
  inputRows[9].fill(0.8f);
  settings.priorityMask = maskOf({2});
  settings.priorityDuck = 8;
  talker({2}, 0.2f);
  mixTick();
  // 0.8 input × 0.5 gain × 0.5 duck (index 8) + 0.2 priority talk = 0.4.
  EXPECT_NEAR(segmentSample(), 0.8f * 0.5f * 0.5f + 0.2f, 1e-6);
  EXPECT_TRUE(channelBit(mix.virtualActivityMask(), 1));
}

// Device input needs both an open gate and a tick with input rows. Each missing alone yields no
// data.
TEST_F(ListenerMixTest, ClosedGateOrNoInputTickMixesNoDeviceInput) {
  tables.inputMap[1] = 9;
  tables.inputUsed[9] = 1;
  inputRows[9].fill(0.8f);
  mixTick();
  EXPECT_FALSE(mix.frameFlags().hasData);
  gateOpen[1] = 1;
  mixTick(false);
  EXPECT_FALSE(mix.frameFlags().hasData);
  mixTick(true);
  EXPECT_TRUE(mix.frameFlags().hasData);
  EXPECT_EQ(mix.lastTalkUserID(), 10001);
}

TEST_F(ListenerMixTest, PrivateCallsReachTheirTargetInAnyCase) {
  // Duck index 8 halves channel talk while a private call is heard.
  settings.privateDuck = 8;
  talker({1}, 0.4f);
  TalkerFrame& ann = talker({}, 0.1f);
  ann.privateAudio = true;
  // The target is compared with the listener's upper-case name. "LISBETH" does not match "LISA"
  // though both begin with "LIS".
  ann.privateTarget.assign(unicodeUpper("lisa"));
  TalkerFrame& other = talker({}, 0.3f);
  other.privateAudio = true;
  other.privateTarget.assign("LISBETH");
  mixTick();
  EXPECT_NEAR(segmentSample(), 0.4f * 0.5f + 0.1f, 1e-6);
  EXPECT_TRUE(mix.frameFlags().hasPrivateAudio);
  // The caller is the second talker, so its name is the second in the list.
  EXPECT_EQ(mix.privateCallers(), "Bob");
  EXPECT_EQ(mix.lastTalkUserID(), 2 + 20000);
}

TEST_F(ListenerMixTest, PrivateCallersAreListedOncePerFrameInOrder) {
  // The four callers are Alice, Al, Bob and Alice. Alexander joins later.
  names = {"Alice", "Al", "Bob", "Alice", "Alexander"};
  for (int i = 0; i < 4; ++i) {
    TalkerFrame& caller = talker({}, 0.1f);
    caller.privateAudio = true;
    caller.privateTarget.assign("LISA");
  }
  mixTick();
  // "Al" already occurs inside "Alice" and is not added again.
  EXPECT_EQ(mix.privateCallers(), "Alice,Bob");
  TalkerFrame& later = talker({}, 0.1f);
  later.privateAudio = true;
  later.privateTarget.assign("LISA");
  mixTick();  // the second segment of the same frame
  // The first four call again in the second tick and are not repeated; only the new name is added.
  EXPECT_EQ(mix.privateCallers(), "Alice,Bob,Alexander");
}

TEST_F(ListenerMixTest, CallerListNeverOutgrowsItsLengthByte) {
  // 200 characters plus a comma and 60 more would pass 255, the most one length byte holds.
  const std::string longName(200, 'x');
  const std::string other(60, 'y');
  names = {longName, other};
  for (int i = 0; i < 2; ++i) {
    TalkerFrame& caller = talker({}, 0.1f);
    caller.privateAudio = true;
    caller.privateTarget.assign("LISA");
  }
  mixTick();
  // The second name does not fit whole: it is left out, not cut.
  EXPECT_EQ(mix.privateCallers(), longName);
}

// ---- Test tones ---------------------------------------------------------------

TEST_F(ListenerMixTest, ToneReplacesTalkCallsAndFeed) {
  // Tone on channel 4 from table position 600, scaled by that channel's volume 26.
  tones.count[4] = 0;
  tones.position[4] = 600;
  setChannelBit(tones.on, 4);
  settings.channelVolumes[4] = 26;
  talker({1}, 0.4f);
  TalkerFrame& caller = talker({}, 0.1f);
  caller.privateAudio = true;
  caller.privateTarget.assign("LISA");
  settings.programVolume = 32;
  tables.defaultFeedIndex = 0;
  tables.feedSource[0] = 7;
  inputRows[7].fill(0.5f);
  mixTick();
  const auto& table = testToneTable();
  const std::size_t start = static_cast<std::size_t>(mix.activeSegment()) * kTick;
  for (std::size_t i = 0; i < kTick; ++i) {
    // The expected samples end 360 into the segment, at table position 960, and stay zero after
    // that.
    const float expected = i < 360 ? table[600 + i] * volumeMultiplier(26) : 0.0f;
    ASSERT_NEAR(mix.mergedFrame()[start + i], expected, 1e-6) << i;
  }
  EXPECT_FALSE(mix.frameFlags().hasPrivateAudio);
  EXPECT_FALSE(mix.frameFlags().hasPF);
  EXPECT_TRUE(mix.frameFlags().hasData);
  EXPECT_TRUE(channelBit(mix.virtualActivityMask(), 4));
}

// ---- Program feed --------------------------------------------------------------

TEST_F(ListenerMixTest, FeedFadesInDucksUnderTalkAndComesBackIn16Segments) {
  settings.programVolume = 32;
  // A specified feed, number 3, read from device row 7 at level 1.
  settings.pfSpecified = true;
  settings.pfNumber = 3;
  settings.pfDuck = 0;
  tables.feedSource[3] = 7;
  tables.feedLevel[3] = 1.0f;
  inputRows[7].fill(0.5f);
  // A new listener's feed fades in from silence.
  for (int i = 1; i <= 16; ++i) {
    mixTick();
    // Fade-in adds 1/16 per segment: the third segment gives 0.5 × 0.1875. Full level comes at the
    // sixteenth.
    EXPECT_NEAR(segmentSample(), 0.5f * std::min(1.0f, 0.0625f * static_cast<float>(i)), 1e-6) << i;
  }
  mixTick();
  EXPECT_FLOAT_EQ(segmentSample(), 0.5f);
  // Talk ducks it at once to the duck level (0: silent).
  talker({1}, 0.2f);
  mixTick();
  EXPECT_NEAR(segmentSample(), 0.2f, 1e-6);
  EXPECT_FLOAT_EQ(mix.lastPFMultiplier(), 0.0f);
  talkers.clear();
  int segmentsToFull = 0;
  // Once the talk stops the feed climbs back. The counting loop is capped at 100 so a feed that
  // never recovers cannot hang the test.
  do {
    mixTick();
    ++segmentsToFull;
  } while (segmentSample() < 0.5f && segmentsToFull < 100);
  EXPECT_EQ(segmentsToFull, 16);
}

TEST_F(ListenerMixTest, FeedGainAndDuckLevels) {
  struct Case {
    int programVolume;
    int pfDuck;
    int privateDuck;
    bool privateCall;
    float expectedFeed;  // the feed's part of the sample for a feed of 0.5 at level 0.5
  };
  // Feed part = 0.5 input × 0.5 level = 0.25 at volume 32. Volume 64 doubles it, and pfDuck 8
  // halves it. With a private call, privateDuck 4 gives 1/8. pfDuck 8 with privateDuck 2 gives
  // 1/16, not the product 1/32.
  for (const Case& c :
       {Case{32, 10, 10, false, 0.25f}, Case{64, 10, 10, false, 0.5f}, Case{32, 8, 10, false, 0.125f},
        Case{32, 10, 4, true, 0.25f / 8}, Case{32, 8, 2, true, 0.25f / 16}, Case{32, 10, 10, true, 0.25f}}) {
    talkers.clear();
    // A fresh mix for each case; its first tick writes the segment read at index 0.
    ListenerMix fresh(0);
    settings.programVolume = c.programVolume;
    settings.pfDuck = c.pfDuck;
    settings.privateDuck = c.privateDuck;
    tables.defaultFeedIndex = 5;
    tables.feedSource[5] = 7;
    tables.feedLevel[5] = 0.5f;
    inputRows[7].fill(0.5f);
    float talk = 0.2f;
    if (c.privateCall) {
      TalkerFrame& caller = talker({}, talk);
      caller.privateAudio = true;
      caller.privateTarget.assign("LISA");
    } else {
      talker({1}, talk);
    }
    fresh.beginTick(0, kTick, 3, false);
    buildListenerMix(fresh, settings, talkers.size(), talkers, inputs());
    EXPECT_NEAR(fresh.mergedFrame()[0], talk + c.expectedFeed, 1e-6)
        << c.programVolume << " " << c.pfDuck << " " << c.privateDuck;
  }
}

TEST_F(ListenerMixTest, ChannelFeedCarriesOnlyTalkOfThisTick) {
  settings.programVolume = 32;
  tables.defaultFeedIndex = 0;
  // A source at `kDeviceChannelCount` or above reads bus channel 40 instead of a device row.
  tables.feedSource[0] = kDeviceChannelCount + 40;
  mixTick();
  // The bus channel has not been written this tick, so no feed is mixed.
  EXPECT_FALSE(mix.frameFlags().hasPF);
  bus->buffers[40].fill(0.3f);
  bus->written[40] = 1;
  mixTick();
  EXPECT_TRUE(mix.frameFlags().hasPF);
  EXPECT_GT(segmentSample(), 0.0f);
}

TEST_F(ListenerMixTest, SplitFeedGoesToItsOwnStreamUnducked) {
  settings.programVolume = 32;
  settings.pfSpecified = true;
  settings.pfNumber = 2;
  settings.splitPF = true;
  tables.feedSource[2] = kDeviceChannelCount + 40;
  // Level 4 lifts the bus feed to 1.2, past full scale.
  tables.feedLevel[2] = 4.0f;
  bus->buffers[40].fill(0.3f);
  bus->written[40] = 1;
  talker({1}, 0.2f);
  mixTick();
  EXPECT_TRUE(mix.frameFlags().hasSplitPF);
  EXPECT_FALSE(mix.frameFlags().hasPF);
  // The split feed is kept out of the main mix: only the 0.2 of talk is there.
  EXPECT_NEAR(segmentSample(), 0.2f, 1e-6);
  // A channel feed is clipped in its own stream.
  EXPECT_FLOAT_EQ(mix.feedFrame()[static_cast<std::size_t>(mix.activeSegment()) * kTick], 1.0f);
  tables.feedSource[2] = 7;
  inputRows[7].fill(0.1f);
  mixTick();
  // A device-row feed at 0.1 × 4 gives 0.4, under full scale, so nothing is clipped.
  EXPECT_FLOAT_EQ(mix.feedFrame()[static_cast<std::size_t>(mix.activeSegment()) * kTick], 0.4f);
}

TEST_F(ListenerMixTest, NoFeedWithoutDeviceInputOrVolume) {
  tables.defaultFeedIndex = 0;
  tables.feedSource[0] = 7;
  inputRows[7].fill(0.5f);
  // Volume 0 turns the feed off even with input present.
  settings.programVolume = 0;
  mixTick();
  EXPECT_FALSE(mix.frameFlags().hasPF);
  settings.programVolume = 32;
  mixTick(false);
  EXPECT_FALSE(mix.frameFlags().hasPF);
}

// ---- Flags gathered over the frame --------------------------------------------

TEST_F(ListenerMixTest, CallUnlatchAndTally) {
  settings.transmitMask = maskOf({3});
  // Tally ID 5 reads slot 4 of the tally array, so the expected tally value is 2.
  settings.tallyIDNumber = 5;
  tally[4] = 2;
  talker({1}, 0.1f, ClientFlag::Call);
  // A silent talker on the listener's own transmit channel, which asked to unlatch half a second
  // ago.
  TalkerFrame& unlatching = talker({3}, 0.0f);
  unlatching.hasDataToSend = false;
  unlatching.lastRequestUnlatch = now - 0.5;
  mixTick();
  EXPECT_TRUE(mix.frameFlags().activeCall);
  EXPECT_TRUE(mix.frameFlags().requestUnlatch);
  EXPECT_TRUE(mix.frameFlags().tallyHasChanged);
  EXPECT_EQ(mix.tallyOn(), 2);

  // 1.5 s ago is expected to be too old to count, while 0.5 s still counts.
  unlatching.lastRequestUnlatch = now - 1.5;
  talkers[0].flagMask = 0;
  // Flags gather over the whole frame, so a tick still in the old frame would keep them. The
  // second tick is the one that starts a new frame.
  mixTick();  // a new frame starts with the next tick of this listener
  mixTick();
  EXPECT_FALSE(mix.frameFlags().activeCall);
  EXPECT_FALSE(mix.frameFlags().requestUnlatch);
  EXPECT_FALSE(mix.frameFlags().tallyHasChanged);
}

// ---- Segments ------------------------------------------------------------------

TEST(ListenerSegmentsTest, FramesAreStaggeredByCreationNumber) {
  // Creation numbers 0 and 1 put the two listeners half a frame apart, so their frames complete on
  // alternate ticks.
  ListenerMix first(0);
  ListenerMix second(1);
  std::vector<int> firstReady;
  std::vector<int> secondReady;
  for (std::uint16_t tick = 0; tick < 4; ++tick) {
    first.beginTick(tick, 480, 3, false);
    second.beginTick(tick, 480, 3, false);
    firstReady.push_back(first.readyToEncode());
    secondReady.push_back(second.readyToEncode());
  }
  EXPECT_EQ(firstReady, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(secondReady, (std::vector<int>{1, 0, 1, 0}));
  // Two 480-sample ticks make one merged frame.
  EXPECT_EQ(first.mergedFrame().size(), 960u);
}

TEST(ListenerSegmentsTest, SegmentCountFollowsTheTickLength) {
  struct Step {
    int frameCount;
    int latency;
    int totalSegments;
    std::size_t frameSamples;
  };
  ListenerMix mix(0);
  std::uint16_t tick = 0;
  // Each step gives one tick's length and latency, with the segment count and merged-frame size
  // expected after that tick.
  for (const Step& step : {Step{240, 3, 4, 960}, Step{120, 3, 4, 480}, Step{480, 3, 2, 960}, Step{960, 3, 1, 960},
                           Step{120, 3, 1, 120}, Step{480, 0, 2, 480}, Step{240, 0, 4, 240}}) {
    ASSERT_TRUE(mix.beginTick(tick++, step.frameCount, step.latency, false));
    EXPECT_EQ(mix.totalSegments(), step.totalSegments) << step.frameCount;
    EXPECT_EQ(mix.mergedFrame().size(), step.frameSamples) << step.frameCount;
    // Whatever the tick length, the active segment ends inside `kFrameLength`.
    EXPECT_LE(static_cast<std::size_t>(mix.activeSegment() + 1) * static_cast<std::size_t>(step.frameCount),
              std::size_t{kFrameLength});
  }
  // A tick length of 500 does not fit the segment layout, so `beginTick` refuses it.
  EXPECT_FALSE(mix.beginTick(tick, 500, 3, false));
}

TEST(ListenerSegmentsTest, PcmModeMakesEveryTickAFrame) {
  ListenerMix mix(0);
  for (std::uint16_t tick = 0; tick < 3; ++tick) {
    // Latency 0 gives one segment per frame: every tick is ready to encode and holds the whole 480
    // samples.
    mix.beginTick(tick, 480, 0, false);
    EXPECT_TRUE(mix.readyToEncode());
    EXPECT_EQ(mix.holdingSegment().size(), 480u);
    EXPECT_EQ(mix.mergedFrame().size(), 480u);
  }
}

}  // namespace
}  // namespace talvo
