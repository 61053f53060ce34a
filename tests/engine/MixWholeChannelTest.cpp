#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/AudioTestSupport.h"
#include "engine/audio/ChannelMerge.h"
#include "engine/audio/ListenerMix.h"
#include "engine/audio/MixTables.h"

// A listener that hears all of a tick's talk on one channel takes that
// channel's merged buffer instead of adding each talker again. These tests
// hold that shortcut to the talker-by-talker mix: the very same samples and
// flags, over many random rooms and at any channel volume, and show that the
// shortcut is really taken.

namespace talvo {
namespace {

using testing::maskOf;
using testing::sineWave;

constexpr int kTick = 480;
constexpr std::array<int, 6> kChannels = {0, 1, 2, 3, 20, 100};

struct Room {
  EngineTables tables = EngineTables::defaults();
  ToneSnapshot tones = ToneSnapshot::allOff();
  OutputRouting routing;
  std::vector<std::array<float, kFrameLength>> inputRows;
  std::array<std::uint8_t, kChannelCount> gateOpen{};
  std::array<std::uint8_t, 128> tally{};
  ListenerSettings settings;
  std::vector<TalkerFrame> talkers;
  std::vector<std::vector<float>> segments;
  std::vector<std::string> names;
  std::size_t self = 0;
  bool unityVolumes = true;
  double now = 50.0;

  Room() {
    for (int k = 0; k < kGroupSlots; ++k) tables.groupChannels[0][static_cast<std::size_t>(k)] = k;
    inputRows.resize(10);
    for (auto& row : inputRows) row.fill(0.0f);
    // Device input 9 feeds channel 1 when its gate is open.
    tables.inputMap[1] = 9;
    tables.inputUsed[9] = 1;
    settings.userNameUpper = "LISA";
  }

  // Only the talkers that talk or answer an unlatch, as the tick lists them.
  ActiveTalkers activeList(std::vector<std::uint32_t>& room) const {
    room.resize(talkers.size());
    return listActiveTalkers(talkers, room);
  }

  MixTickInputs inputs(const ChannelMixBus& bus, ActiveTalkers active = {}, bool withInput = true) const {
    const auto rows = withInput ? std::span<const std::array<float, kFrameLength>>(inputRows)
                                : std::span<const std::array<float, kFrameLength>>();
    return testing::tickInputs(tables, tones, bus, rows, gateOpen, tally, now, kTick, active);
  }

  // The merge the tick runs before the listener pass.
  void merge(ChannelMixBus& bus, ActiveTalkers active = {}) const {
    bus.clear();
    MergeTick merge;
    merge.now = now;
    merge.frameCount = kTick;
    merge.tables = &tables;
    merge.tones = &tones;
    merge.routing = &routing;
    merge.active = active;
    mergeTalkers(talkers, merge, bus);
  }

  ListenerMix listen(const ChannelMixBus& bus, ActiveTalkers active = {}, bool withInput = true) const {
    ListenerMix mix(0);
    mix.beginTick(0, kTick, 3, false);
    buildListenerMix(mix, settings, self, talkers, inputs(bus, active, withInput));
    return mix;
  }
};

Room randomRoom(std::mt19937& random) {
  Room room;
  std::bernoulli_distribution often(0.7);
  std::bernoulli_distribution sometimes(0.15);
  std::uniform_real_distribution<float> sample(-0.3f, 0.3f);
  std::uniform_int_distribution<int> duck(0, 10);
  std::uniform_int_distribution<int> volume(20, 40);

  ListenerSettings& settings = room.settings;
  for (int channel : kChannels) {
    if (often(random)) setChannelBit(settings.receiveMask, channel);
    if (often(random) || often(random)) setChannelBit(settings.allowedReceiveMask, channel);
    if (sometimes(random)) setChannelBit(settings.priorityMask, channel);
    if (sometimes(random)) setChannelBit(settings.transmitMask, channel);
  }
  room.unityVolumes = std::bernoulli_distribution(0.5)(random);
  if (!room.unityVolumes) {
    for (int channel : kChannels) settings.channelVolumes[static_cast<std::size_t>(channel)] = volume(random);
  }
  settings.priorityDuck = duck(random);
  settings.privateDuck = duck(random);
  if (sometimes(random)) room.gateOpen[1] = 1;
  std::fill_n(room.inputRows[9].begin(), kTick, 0.2f);
  for (int channel : {20, 100}) {
    if (std::bernoulli_distribution(0.05)(random)) {
      room.tones.count[static_cast<std::size_t>(channel)] = 0;
      room.tones.position[static_cast<std::size_t>(channel)] = 240;
    }
  }

  const int count = std::uniform_int_distribution<int>(0, 7)(random);
  room.segments.resize(static_cast<std::size_t>(count));
  room.names.resize(static_cast<std::size_t>(count));
  room.talkers.resize(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) {
    const auto i = static_cast<std::size_t>(t);
    room.names[i] = "Talker" + std::to_string(t);
    room.segments[i].resize(kTick);
    for (float& s : room.segments[i]) s = sample(random);
    TalkerFrame& talker = room.talkers[i];
    talker.userID = t + 1;
    talker.userName = room.names[i];
    talker.hasDataToSend = std::bernoulli_distribution(0.85)(random);
    const int spoken = std::discrete_distribution<int>({1, 6, 2})(random);
    for (int k = 0; k < spoken; ++k) {
      setChannelBit(talker.transmitMask,
                    kChannels[std::uniform_int_distribution<std::size_t>(0, kChannels.size() - 1)(random)]);
    }
    if (sometimes(random)) {
      talker.privateAudio = true;
      talker.privateTarget.assign(std::bernoulli_distribution(0.5)(random) ? "LISA" : "OTTO");
    }
    if (std::bernoulli_distribution(0.05)(random)) talker.flagMask |= ClientFlag::ExclusiveTalk;
    if (std::bernoulli_distribution(0.1)(random)) talker.flagMask |= ClientFlag::Call;
    if (sometimes(random)) talker.lastRequestUnlatch = room.now - 0.5;
    talker.segment = room.segments[i];
  }
  // The listener is one of the talkers, or none of them.
  room.self = std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(count))(random);
  if (room.self < room.talkers.size()) room.talkers[room.self].transmitMask = settings.transmitMask;
  return room;
}

void expectSameMix(const ListenerMix& whole, const ListenerMix& byTalker, bool exact, const std::string& where) {
  const auto a = whole.mergedFrame();
  const auto b = byTalker.mergedFrame();
  ASSERT_EQ(a.size(), b.size()) << where;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (exact) {
      ASSERT_EQ(a[i], b[i]) << where << " sample " << i;
    } else {
      ASSERT_NEAR(a[i], b[i], 1e-6f * std::max(1.0f, std::fabs(b[i]))) << where << " sample " << i;
    }
  }
  const MixFrameFlags& fa = whole.frameFlags();
  const MixFrameFlags& fb = byTalker.frameFlags();
  EXPECT_EQ(fa.hasData, fb.hasData) << where;
  EXPECT_EQ(fa.activeCall, fb.activeCall) << where;
  EXPECT_EQ(fa.activeDuck, fb.activeDuck) << where;
  EXPECT_EQ(fa.hasPrivateAudio, fb.hasPrivateAudio) << where;
  EXPECT_EQ(fa.requestUnlatch, fb.requestUnlatch) << where;
  EXPECT_EQ(fa.hasPLData, fb.hasPLData) << where;
  EXPECT_EQ(fa.hasPriorityData, fb.hasPriorityData) << where;
  EXPECT_EQ(whole.segmentFlags().hasPriorityData, byTalker.segmentFlags().hasPriorityData) << where;
  EXPECT_EQ(whole.activityMask(), byTalker.activityMask()) << where;
  EXPECT_EQ(whole.virtualActivityMask(), byTalker.virtualActivityMask()) << where;
  EXPECT_EQ(whole.lastTalkUserID(), byTalker.lastTalkUserID()) << where;
  EXPECT_EQ(whole.privateCallers(), byTalker.privateCallers()) << where;
}

TEST(MixWholeChannelTest, SameMixAsAddingEachTalkerOverRandomRooms) {
  std::mt19937 random(20261214);
  int shortcuts = 0;
  constexpr int kRooms = 5000;
  const auto merged = std::make_unique<ChannelMixBus>();
  const auto mergedFromList = std::make_unique<ChannelMixBus>();
  std::vector<std::uint32_t> activeIndices;
  // A bus the merge never wrote sends every listener down the
  // talker-by-talker path: the reference.
  const auto unmerged = std::make_unique<ChannelMixBus>();
  unmerged->clear();
  for (int r = 0; r < kRooms; ++r) {
    const Room room = randomRoom(random);
    room.merge(*merged);
    const ListenerMix whole = room.listen(*merged);
    const ListenerMix byTalker = room.listen(*unmerged);
    expectSameMix(whole, byTalker, true, "room " + std::to_string(r));
    if (::testing::Test::HasFatalFailure()) return;

    // Visiting only the listed talkers changes nothing, in the merge or in
    // the listener.
    const ActiveTalkers active = room.activeList(activeIndices);
    room.merge(*mergedFromList, active);
    for (int channel : kChannels) {
      const auto c = static_cast<std::size_t>(channel);
      ASSERT_EQ(mergedFromList->written[c], merged->written[c]) << "room " << r;
      if (merged->written[c] != 0) {
        ASSERT_EQ(mergedFromList->buffers[c], merged->buffers[c]) << "room " << r;
      }
    }
    expectSameMix(room.listen(*mergedFromList, active), whole, true, "listed, room " + std::to_string(r));
    if (::testing::Test::HasFatalFailure()) return;

    // A tick without device input mixes as one whose inputs are all shut.
    if (room.gateOpen[1] == 0) {
      expectSameMix(room.listen(*merged, {}, false), whole, true, "no input, room " + std::to_string(r));
      if (::testing::Test::HasFatalFailure()) return;
    }

    // Doubling the merged buffers shows whether this listener took one.
    for (int channel : kChannels)
      for (float& s : merged->buffers[static_cast<std::size_t>(channel)]) s *= 2.0f;
    const ListenerMix doubled = room.listen(*merged);
    if (!std::equal(doubled.mergedFrame().begin(), doubled.mergedFrame().end(), whole.mergedFrame().begin())) {
      ++shortcuts;
    }
  }
  // The rooms exercise both paths, not just one of them.
  std::printf("%d of %d listeners took a channel's buffer whole\n", shortcuts, kRooms);
  EXPECT_GT(shortcuts, kRooms / 10);
  EXPECT_LT(shortcuts, kRooms * 9 / 10);
}

// What decides between the paths, one condition at a time, in a room where
// the listener would otherwise take channel 2's buffer whole.
TEST(MixWholeChannelTest, ConditionsThatKeepTheTalkerByTalkerPath) {
  struct Case {
    const char* name;
    void (*change)(Room&);
    bool whole;
  };
  const std::vector<Case> cases = {
      {"plain room", [](Room&) {}, true},
      {"priority channel alone", [](Room& r) { setChannelBit(r.settings.priorityMask, 2); }, true},
      {"volume on the channel", [](Room& r) { r.settings.channelVolumes[2] = 26; }, false},
      {"volume on the channel, one talker",
       [](Room& r) {
         r.settings.channelVolumes[2] = 26;
         r.talkers[1].hasDataToSend = false;
       },
       true},
      {"talker also on an unheard channel", [](Room& r) { setChannelBit(r.talkers[0].transmitMask, 7); }, true},
      {"talker heard on two channels", [](Room& r) { setChannelBit(r.talkers[0].transmitMask, 3); }, false},
      {"talk on two heard channels", [](Room& r) { r.talkers[1].transmitMask = maskOf({3}); }, false},
      {"exclusive talker", [](Room& r) { r.talkers[1].flagMask |= ClientFlag::ExclusiveTalk; }, false},
      {"listener talks on the channel", [](Room& r) { r.self = 0; }, false},
      {"private call to the listener",
       [](Room& r) {
         r.talkers[1].privateAudio = true;
         r.talkers[1].privateTarget.assign("LISA");
       },
       false},
      {"private call to another",
       [](Room& r) {
         r.talkers[1].privateAudio = true;
         r.talkers[1].privateTarget.assign("OTTO");
       },
       true},
      {"device input heard first", [](Room& r) { r.gateOpen[1] = 1; }, false},
  };
  for (const Case& c : cases) {
    Room room;
    room.settings.receiveMask = maskOf({1, 2, 3});
    room.settings.allowedReceiveMask = maskOf({1, 2, 3});
    room.segments = {std::vector<float>(kTick, 0.125f), std::vector<float>(kTick, 0.25f)};
    std::fill_n(room.inputRows[9].begin(), kTick, 0.5f);
    room.names = {"Ann", "Bob"};
    room.talkers.resize(2);
    for (std::size_t i = 0; i < 2; ++i) {
      room.talkers[i].userID = static_cast<int>(i) + 1;
      room.talkers[i].userName = room.names[i];
      room.talkers[i].hasDataToSend = true;
      room.talkers[i].transmitMask = maskOf({2});
      room.talkers[i].segment = room.segments[i];
    }
    room.self = 2;
    c.change(room);
    const auto merged = std::make_unique<ChannelMixBus>();
    room.merge(*merged);
    const ListenerMix byMerge = room.listen(*merged);
    // A marker in the buffer shows whether the listener read it.
    std::fill_n(merged->buffers[2].begin(), kTick, 0.75f);
    const ListenerMix marked = room.listen(*merged);
    const bool tookBuffer = marked.mergedFrame()[0] != byMerge.mergedFrame()[0];
    EXPECT_EQ(tookBuffer, c.whole) << c.name;
    auto unmerged = std::make_unique<ChannelMixBus>();
    unmerged->clear();
    expectSameMix(byMerge, room.listen(*unmerged), true, c.name);
  }
}

// At a channel volume other than 0 dB each talker is scaled before the
// adding, x1 v + x2 v, as adding them one by one does; scaling the channel's
// sum once, (x1 + x2) v, differs in the last bits of many samples.
TEST(MixWholeChannelTest, TwoTalkersAtMinusSixDecibelsAreEachScaledBeforeTheAdding) {
  constexpr int kMinusSix = 26;
  Room room;
  room.settings.receiveMask = maskOf({2});
  room.settings.allowedReceiveMask = maskOf({2});
  room.settings.channelVolumes[2] = kMinusSix;
  room.segments = {sineWave(440.0, kTick, 0.4f), sineWave(1130.0, kTick, 0.35f, 0, 0.7)};
  room.names = {"Ann", "Bob"};
  room.talkers.resize(2);
  for (std::size_t i = 0; i < 2; ++i) {
    room.talkers[i].userID = static_cast<int>(i) + 1;
    room.talkers[i].userName = room.names[i];
    room.talkers[i].hasDataToSend = true;
    room.talkers[i].transmitMask = maskOf({2});
    room.talkers[i].segment = room.segments[i];
  }
  room.self = 2;
  const auto merged = std::make_unique<ChannelMixBus>();
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed talkers" : "every talker");
    std::vector<std::uint32_t> indices;
    const ActiveTalkers active = listed ? room.activeList(indices) : ActiveTalkers{};
    room.merge(*merged, active);
    const ListenerMix mix = room.listen(*merged, active);
    const float v = dbToMultiplier()[kMinusSix];
    const auto heard = mix.mergedFrame();
    int sumScaledDiffers = 0;
    for (std::size_t i = 0; i < kTick; ++i) {
      const float x1 = room.segments[0][i];
      const float x2 = room.segments[1][i];
      const float first = x1 * v;
      const float second = x2 * v;
      ASSERT_EQ(heard[i], first + second) << "sample " << i;
      const float sum = x1 + x2;
      if (sum * v != first + second) ++sumScaledDiffers;
    }
    // The signals are ones on which the two ways differ, so this test tells
    // them apart.
    EXPECT_GT(sumScaledDiffers, kTick / 10);
    // The rest of the frame is still empty; the other half comes next tick.
    EXPECT_EQ(heard[kTick], 0.0f);
  }
}

}  // namespace
}  // namespace talvo
