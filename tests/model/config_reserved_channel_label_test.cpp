// A channel stored under a text that means "no channel" or a device input
// ("N/A", "OFF", "Audio Input n"): renamed when loaded or imported, it keeps
// its group slots, and a channel in a slot is never deleted.

#include "config_test_support.h"

namespace talvo::config_test {
namespace {

class ReservedChannelLabel : public ConfigFixture {
 protected:
  // Channels 0..6; channel 6 carries `label` and stands in slot 2 of "Crew".
  std::vector<ZRKConfiguredChannel> channelsWith(const std::string& label) {
    auto channels = numberedChannels(7);
    channels[6].setFullLabel(label);
    return channels;
  }
  ZRKConfiguredGroup crewWith(const std::vector<ZRKConfiguredChannel>& channels) {
    return makeGroup(0, "Crew", {channels[0], channels[1], channels[6]});
  }

  void expectKeptInItsSlot(const std::string& newLabel) {
    const ZRKConfiguredChannel* channel = config().channel(6);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->fullLabel(), newLabel);
    EXPECT_EQ(config().group(0)->groupChannel(2), newLabel);
    EXPECT_EQ(config().group(0)->groupChannelInt(2), 6);

    // A later edit of another slot resolves every slot by its label again.
    ASSERT_TRUE(config().setGroupChannel(0, 3, "Chan 3").applied());
    EXPECT_EQ(config().group(0)->groupChannelInt(2), 6) << "the channel stays in its slot";
    EXPECT_EQ(config().group(0)->groupChannelInt(3), 3);

    const CommandResult refused = config().deleteChannel(6);
    EXPECT_EQ(refused.status, CommandStatus::refused);
    EXPECT_EQ(refused.title, "Channel Currently in Use");
    EXPECT_NE(config().channel(6), nullptr);
  }
};

TEST_F(ReservedChannelLabel, LoadRenamesTheChannelWithALogLineAndKeepsItsSlots) {
  struct Case {
    std::string label;
    std::string expected;
  };
  const std::vector<Case> cases = {{"N/A", "Channel 7"},
                                   {"off", "Channel 7"},
                                   {"Audio Input 3", "Channel 7"},
                                   // The plain name is taken by another channel.
                                   {"OFF", "Channel 7 (2)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto channels = channelsWith(c.label);
    if (c.expected != "Channel 7") channels[5].setFullLabel("channel 7");
    storeChannels(channels);
    storeGroups({crewWith(channels)});
    const LoadReport report = start();
    const std::string line = "Channel number 7 was labelled '" + c.label +
                             "', a text reserved for \"no channel\" or a device input; it is now labelled '" +
                             c.expected + "'";
    EXPECT_NE(std::find(report.logLines.begin(), report.logLines.end(), line), report.logLines.end());
    expectKeptInItsSlot(c.expected);
    // The new label is what the next start reads.
    EXPECT_EQ(reloaded()->channel(6)->fullLabel(), c.expected);
  }
}

TEST_F(ReservedChannelLabel, ImportRenamesTheChannelAndReportsIt) {
  start();
  const auto channels = channelsWith("N/A");
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  dictionary.chanData = archiveRootArray(channels);
  dictionary.groupData = archiveRootArray(std::vector<ZRKConfiguredGroup>{crewWith(channels)});

  const RestoreReport report = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_NE(
      std::find(report.changes.begin(), report.changes.end(),
                "Channel number 7 was labelled 'N/A', a text reserved for \"no channel\" or a device input; it is "
                "now labelled 'Channel 7'"),
      report.changes.end());
  expectKeptInItsSlot("Channel 7");
  EXPECT_EQ(engine_.groups.front().groupChannel(2), "Channel 7") << "the engine received the renamed slot";
}

TEST_F(ReservedChannelLabel, AnEmptySlotStillMeansNoChannel) {
  const auto channels = numberedChannels(7);
  storeChannels(channels);
  storeGroups({crewWith(channels)});
  start();
  ASSERT_TRUE(config().setGroupChannel(0, 2, "N/A").applied());
  EXPECT_EQ(config().group(0)->groupChannelInt(2), -1);
  // Channel 6 left every slot, so it can go; "N/A" in the other slots does
  // not hold it.
  EXPECT_TRUE(config().deleteChannel(6).applied());
}

TEST_F(ReservedChannelLabel, ASlotHoldingTheChannelByLabelAloneStillRefusesItsDeletion) {
  auto channels = numberedChannels(7);
  ZRKConfiguredGroup crew = makeGroup(0, "Crew", {channels[0]});
  // The number lags behind the label, as in a hand-edited file.
  crew.setGroupChannel(1, "chan 6");
  crew.setGroupChannelInt(1, -1);
  storeChannels(channels);
  storeGroups({crew});
  start();
  EXPECT_EQ(config().deleteChannel(6).title, "Channel Currently in Use");
}

}  // namespace
}  // namespace talvo::config_test
