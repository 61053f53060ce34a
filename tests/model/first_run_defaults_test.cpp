/*
 * Checks the first-run builders, which make records from a ZRKUserPreference.
 * createDefaultChannels appends six channels. createDefaultGroup builds one group whose slots copy
 * the label and number of the first channels in the vector it is given. createDefaultPF replaces
 * the feed list with 64 program feeds wired to the available audio inputs. The tests call them in
 * the order they depend on: channels first, then the group over those channels. Absent settings
 * show up as the fallbacks "N/A", "OFF" and "0 db", and -1 marks an empty slot.
 */
#include <gtest/gtest.h>

#include "model/FirstRunDefaults.h"

namespace talvo {
namespace {

// Builds a device input list with a leading "N/A" entry and then one entry per input. For example,
// inputList(3) gives {"N/A","1","2","3"} and inputList(0) gives only {"N/A"}.
std::vector<std::string> inputList(int inputs) {
  std::vector<std::string> list{"N/A"};
  for (int i = 1; i <= inputs; ++i) list.push_back(std::to_string(i));
  return list;
}

// Its only override does nothing; the feed test only checks that each feed keeps this pointer.
class RecordingDelegate : public ZRKConfiguredPFDelegate {
 public:
  void validateOnlyOneDefault(ZRKConfiguredPF&) override {}
};

// Channel numbers are zero-based (0..5), while label and abbreviation texts are one-based
// ("Channel 1".."Channel 6"). No device is assigned, so every number is 0 and every text is "N/A".
TEST(FirstRunDefaults, ChannelsFromAFreshPreference) {
  std::vector<ZRKConfiguredChannel> channels;
  createDefaultChannels(channels, ZRKUserPreference());
  ASSERT_EQ(channels.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const ZRKConfiguredChannel& c = channels[i];
    EXPECT_EQ(c.channelNumber(), static_cast<int>(i));
    EXPECT_EQ(c.fullLabel(), "Channel " + std::to_string(i + 1));
    EXPECT_EQ(c.abbreviation(), std::to_string(i + 1));
    EXPECT_EQ(c.inputNumber(), 0);
    EXPECT_EQ(c.outputNumber(), 0);
    EXPECT_EQ(c.inputNumberString(), "N/A");
    EXPECT_EQ(c.outputNumberString(), "N/A");
    EXPECT_EQ(c.ifbInputNumberString(), "N/A");
    EXPECT_TRUE(c.isValid());
  }
}

// The tab in "Spare\t" is dropped from the label. Inputs 257 and -1 fall back to 0 and "N/A",
// while 256 is kept, so 256 is the highest accepted input.
TEST(FirstRunDefaults, ChannelsTakeTheLegacySixChannelSettings) {
  ZRKUserPreference p;
  p.channelLabel = {"Director", "Cameras", "Audio", "Lights", "Stage", "Spare\t"};
  p.channelInput = {1, 0, 3, 256, 257, -1};
  p.channelOutput = {2, 2, 0, 0, 0, 9};
  std::vector<ZRKConfiguredChannel> channels;
  createDefaultChannels(channels, p);
  ASSERT_EQ(channels.size(), 6u);
  EXPECT_EQ(channels[0].fullLabel(), "Director");
  EXPECT_EQ(channels[5].fullLabel(), "Spare");
  const int inputs[] = {1, 0, 3, 256, 0, 0};
  const char* inputTexts[] = {"1", "N/A", "3", "256", "N/A", "N/A"};
  // Outputs, including 9, pass through unchanged; an output of 0 reads back as the text "N/A".
  const int outputs[] = {2, 2, 0, 0, 0, 9};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(channels[i].inputNumber(), inputs[i]) << i;
    EXPECT_EQ(channels[i].inputNumberString(), inputTexts[i]) << i;
    EXPECT_EQ(channels[i].outputNumber(), outputs[i]) << i;
    EXPECT_EQ(channels[i].outputNumberString(), outputs[i] ? std::to_string(outputs[i]) : "N/A") << i;
  }
}

// Existing entries are kept, not cleared: the two default-constructed channels stay at the front,
// and the new six start at index 2 with channel number 0.
TEST(FirstRunDefaults, ChannelsAreAppended) {
  std::vector<ZRKConfiguredChannel> channels(2);
  createDefaultChannels(channels, ZRKUserPreference());
  EXPECT_EQ(channels.size(), 8u);
  EXPECT_EQ(channels[2].channelNumber(), 0);
}

// Slots 0..5 mirror the six channels. Slots 6 and 7 stay empty, which shows a group has eight
// slots while the defaults fill six.
TEST(FirstRunDefaults, GroupPresentsTheFirstSixChannels) {
  std::vector<ZRKConfiguredChannel> channels;
  createDefaultChannels(channels, ZRKUserPreference());
  std::vector<ZRKConfiguredGroup> groups;
  createDefaultGroup(groups, channels);
  ASSERT_EQ(groups.size(), 1u);
  const ZRKConfiguredGroup& g = groups[0];
  EXPECT_EQ(g.groupName(), "Default");
  EXPECT_EQ(g.groupNumber(), 0);
  for (std::size_t s = 0; s < 6; ++s) {
    EXPECT_EQ(g.groupChannel(s), channels[s].fullLabel());
    EXPECT_EQ(g.groupChannelInt(s), channels[s].channelNumber());
  }
  EXPECT_EQ(g.groupChannel(6), "N/A");
  EXPECT_EQ(g.groupChannelInt(7), -1);
}

// Slot 3 takes 40, the channel's own number, not its index 3. With only four channels, slots 4
// through 7 stay empty.
TEST(FirstRunDefaults, GroupOverFewerChannelsLeavesSlotsEmpty) {
  std::vector<ZRKConfiguredChannel> channels;
  createDefaultChannels(channels, ZRKUserPreference());
  channels.resize(4);
  channels[3].setChannelNumber(40);
  std::vector<ZRKConfiguredGroup> groups;
  createDefaultGroup(groups, channels);
  const ZRKConfiguredGroup& g = groups[0];
  EXPECT_EQ(g.groupChannel(3), "Channel 4");
  EXPECT_EQ(g.groupChannelInt(3), 40);
  for (std::size_t s = 4; s < 8; ++s) {
    EXPECT_EQ(g.groupChannel(s), "N/A");
    EXPECT_EQ(g.groupChannelInt(s), -1);
  }
}

// Each case pairs an input count with the number of feeds expected on inputs. With 100 inputs only
// 64 are wired, because there are only 64 feeds. Feed n gets "Audio Input n" with source index
// n-1, one less than its position in the list behind "N/A".
TEST(FirstRunDefaults, FeedsTakeTheInputsThatExist) {
  struct Case {
    int inputs;
    int feedsOnInputs;
  };
  for (const Case& c : {Case{0, 0}, Case{8, 8}, Case{64, 64}, Case{100, 64}}) {
    std::vector<ZRKConfiguredPF> feeds;
    // For zero inputs this passes a list with no entries at all; the list holding only "N/A" is
    // checked after the loop.
    const std::vector<std::string> list = c.inputs ? inputList(c.inputs) : std::vector<std::string>{};
    createDefaultPF(feeds, ZRKUserPreference(), list, nullptr);
    ASSERT_EQ(feeds.size(), 64u);
    for (int n = 1; n <= 64; ++n) {
      const ZRKConfiguredPF& f = feeds[static_cast<std::size_t>(n - 1)];
      EXPECT_EQ(f.pfNumber(), n);
      EXPECT_EQ(f.feedName(), std::to_string(n));
      EXPECT_EQ(f.feedInputLevelString(), "0 db");
      if (n <= c.feedsOnInputs) {
        EXPECT_EQ(f.feedSource(), "Audio Input " + std::to_string(n)) << c.inputs;
        EXPECT_EQ(f.feedSourceIndex(), n - 1) << c.inputs;
      } else {
        EXPECT_EQ(f.feedSource(), "OFF") << c.inputs;
        EXPECT_EQ(f.feedSourceIndex(), -1) << c.inputs;
      }
    }
  }
  // A device list holding only "N/A" has no inputs.
  std::vector<ZRKConfiguredPF> feeds;
  createDefaultPF(feeds, ZRKUserPreference(), inputList(0), nullptr);
  EXPECT_EQ(feeds[0].feedSource(), "OFF");
}

// A programFeed of 1..64 marks exactly that feed as default. The values 0, 65 and -1 mark none.
TEST(FirstRunDefaults, FeedsHaveAtMostTheOneDefaultThePreferenceNames) {
  struct Case {
    int programFeed;
    std::vector<int> defaults;
  };
  for (const Case& c : {Case{0, {}}, Case{3, {3}}, Case{64, {64}}, Case{65, {}}, Case{-1, {}}}) {
    ZRKUserPreference p;
    p.programFeed = c.programFeed;
    std::vector<ZRKConfiguredPF> feeds(5);  // emptied first
    createDefaultPF(feeds, p, inputList(2), nullptr);
    std::vector<int> defaults;
    for (const auto& f : feeds) {
      if (f.isDefault()) defaults.push_back(f.pfNumber());
    }
    EXPECT_EQ(feeds.size(), 64u);
    EXPECT_EQ(defaults, c.defaults) << c.programFeed;
  }
}

// The delegate pointer reaches every feed even when the input list is empty.
TEST(FirstRunDefaults, FeedsGetTheDelegate) {
  RecordingDelegate delegate;
  std::vector<ZRKConfiguredPF> feeds;
  createDefaultPF(feeds, ZRKUserPreference(), {}, &delegate);
  for (const auto& f : feeds) EXPECT_EQ(f.delegate(), &delegate);
}

}  // namespace
}  // namespace talvo
