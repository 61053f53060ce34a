// The engine tables built from configured records: level texts, group slots,
// channel maps, program feeds, channel labels and GPIO assignments.

#include <gtest/gtest.h>

#include "engine/session/IntakeTables.h"

namespace talvo {
namespace {

// Builds a channel record with only its number, label and device input and output set; the tests
// use 0 for input or output to mean the channel has no device there.
ZRKConfiguredChannel channel(int number, std::string label, int input = 0, int output = 0) {
  ZRKConfiguredChannel c;
  c.setChannelNumber(number);
  c.setFullLabel(std::move(label));
  c.setInputNumber(input);
  c.setOutputNumber(output);
  return c;
}

// The lookup is exact: "-30 DB", "-6 dB", "-31 db", an empty string and text that is no level all
// fall to the -30 db row's 0.000488, while "-∞ db" gives 0.
TEST(SessionIntakeTablesTest, GateTextsGiveTheirLevelsAndAnythingElseTheMinus30Row) {
  struct Case {
    std::string text;
    float level;
  };
  const std::vector<Case> cases = {
      {"0 db", 0.5f},          {"-3 db", 0.25f},     {"-18 db", 0.007812f}, {"-30 db", 0.000488f},
      {"-57 db", 0.000001f},   {"-\u221e db", 0.0f}, {"-30 DB", 0.000488f}, {"-6 dB", 0.000488f},
      {"nonsense", 0.000488f}, {"", 0.000488f},      {"-31 db", 0.000488f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // EXPECT_EQ rather than EXPECT_NEAR, so each level must equal its float literal exactly.
    EXPECT_EQ(gateThresholdStringToLevel(c.text), c.level);
  }
}

// Multipliers follow 10^(dB/20): "-6 db" gives 10^-0.3 ≈ 0.501187 and "+6 db" its inverse
// 1.995262; decimals are read, so "-6.5 db" gives 0.473151. Empty or unreadable text gives unity
// and "-∞ db" gives 0.
TEST(SessionIntakeTablesTest, LevelTextsGiveMultipliers) {
  struct Case {
    std::string text;
    float multiplier;
  };
  const std::vector<Case> cases = {
      {"", 1.0f},           {"0 db", 1.0f},       {"-6 db", 0.501187f}, {"-30 db", 0.031623f},
      {"+6 db", 1.995262f}, {"-\u221e db", 0.0f}, {"loud", 1.0f},       {"-6.5 db", 0.473151f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(dbStringToMultiplier(c.text), c.multiplier, 1e-6);
  }
}

// The count is the highest number in 0..127 plus one, so {0, 1, 5} gives 6 and {300, 2} gives 3;
// with no number in that range it is 128, the same as for {127}.
TEST(SessionIntakeTablesTest, ChannelCountFollowsTheHighestUsableChannel) {
  struct Case {
    const char* name;
    std::vector<int> numbers;
    int count;
  };
  const std::vector<Case> cases = {
      {"0, 1 and 5", {0, 1, 5}, 6},       {"none", {}, 128},
      {"only 127", {127}, 128},           {"only unusable numbers", {-1, 128, 500}, 128},
      {"unusable beside 2", {300, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZRKConfiguredChannel> channels;
    for (int number : c.numbers) channels.push_back(channel(number, "C"));
    // Each case starts from fresh defaults so no count carries over from the case before.
    EngineTables tables = EngineTables::defaults();
    applyChannels(tables, channels);
    EXPECT_EQ(tables.channelCount, c.count);
  }
}

TEST(SessionIntakeTablesTest, ChannelMapsLevelsAndFoldback) {
  // Channel 3 takes device input 2 and output 4, held one lower as 1 and 3; foldback input 7
  // likewise becomes ifbMap 6, while GPIO 9 is stored as given.
  ZRKConfiguredChannel talk = channel(3, "Talk", 2, 4);
  talk.setInputLevelString("-6 db");
  talk.setInputGateString("-12 db");
  talk.setOutputLevelString("+6 db");
  talk.setIfbInputNumber(7);
  talk.setInputDucksIFB(true);
  talk.setIfbLevelString("-30 db");
  talk.setIfbDuckLevelString("-\u221e db");
  talk.setGpioIDNumber(9);
  // Input 0 means no input, so this channel's gate string must not be applied; its output 1 maps
  // to 0.
  ZRKConfiguredChannel noInput = channel(5, "No input", 0, 1);
  noInput.setInputGateString("0 db");
  // With output 0 the foldback input 8 and its ducking are both dropped, though input 3 still maps
  // to 2.
  ZRKConfiguredChannel foldbackWithoutOutput = channel(6, "Foldback only", 3, 0);
  foldbackWithoutOutput.setIfbInputNumber(8);
  foldbackWithoutOutput.setInputDucksIFB(true);
  // Input 257, output 300 and GPIO 128 lie beyond the device ranges and come out as -1, -1 and 0.
  ZRKConfiguredChannel badDevices = channel(7, "Out of range", 257, 300);
  badDevices.setGpioIDNumber(128);

  EngineTables tables = EngineTables::defaults();
  tables.inputMap[100] = 5;  // a previous push's value must not survive
  // applyChannels rebuilds the maps rather than overlaying them, so the stale inputMap[100]
  // returns to -1.
  applyChannels(tables, {talk, noInput, foldbackWithoutOutput, badDevices});

  EXPECT_EQ(tables.inputMap[3], 1);
  EXPECT_EQ(tables.outputMap[3], 3);
  EXPECT_EQ(tables.inputUsed[1], 1);
  EXPECT_EQ(tables.outputUsed[3], 1);
  EXPECT_NEAR(tables.inputGain[3], 0.501187f, 1e-6);
  // The gate level comes from the gate table, not the dB formula: "-12 db" gives exactly 0.03125.
  EXPECT_EQ(tables.gateLevel[3], 0.03125f);
  EXPECT_NEAR(tables.outputGain[3], 1.995262f, 1e-6);
  EXPECT_EQ(tables.ifbMap[3], 6);
  EXPECT_EQ(tables.ifbDucksOnInput[3], 1);
  EXPECT_NEAR(tables.ifbLevel[3], 0.031623f, 1e-6);
  EXPECT_EQ(tables.ifbDuckLevel[3], 0.0f);
  EXPECT_EQ(tables.channelGPIO[3], 9);

  // Input "N/A": no map, unity gain, the default gate, no input in use.
  EXPECT_EQ(tables.inputMap[5], -1);
  EXPECT_EQ(tables.inputGain[5], 1.0f);
  EXPECT_EQ(tables.gateLevel[5], kDefaultGateLevel);
  EXPECT_EQ(tables.outputMap[5], 0);

  // Foldback needs the channel's device output.
  EXPECT_EQ(tables.ifbMap[6], -1);
  EXPECT_EQ(tables.ifbDucksOnInput[6], 0);
  EXPECT_EQ(tables.inputMap[6], 2);

  EXPECT_EQ(tables.inputMap[7], -1);
  EXPECT_EQ(tables.outputMap[7], -1);
  EXPECT_EQ(tables.channelGPIO[7], 0);
  EXPECT_EQ(tables.inputMap[100], -1);
  // Only device inputs 1 and 2 (from inputs 2 and 3) are marked used; the out-of-range 257 marks
  // nothing.
  EXPECT_EQ(std::count(tables.inputUsed.begin(), tables.inputUsed.end(), 1), 2);
  EXPECT_EQ(tables.channelCount, 8);
}

TEST(SessionIntakeTablesTest, GroupsFillTheirRowsAndALaterGroupWins) {
  // Builds a group with six slot values; the seventh slot is set to 99 to show that it is left out
  // of the engine's rows.
  auto group = [](int number, std::array<int, 6> slots) {
    ZRKConfiguredGroup g;
    g.setGroupNumber(number);
    g.setGroupName("G");
    for (std::size_t k = 0; k < 6; ++k) g.setGroupChannelInt(k, slots[k]);
    g.setGroupChannelInt(6, 99);  // slots 7 and 8 never reach the engine
    return g;
  };
  EngineTables tables = EngineTables::defaults();
  // Group 9 is not in the pushed list, so its stale row of 4s must be reset to all -1.
  tables.groupChannels[9].fill(4);
  // Group 2 appears twice and the second wins; groups 64 and -1 lie outside 0..63 and change
  // nothing, while 63 is accepted.
  applyGroups(tables, {group(2, {1, 2, -1, -1, -1, 3}), group(2, {7, -1, -1, -1, -1, -1}),
                       group(64, {1, 1, 1, 1, 1, 1}), group(-1, {1, 1, 1, 1, 1, 1}), group(63, {0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(tables.groupChannels[2], (std::array<std::int32_t, 6>{7, -1, -1, -1, -1, -1}));
  EXPECT_EQ(tables.groupChannels[63], (std::array<std::int32_t, 6>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tables.groupChannels[9], (std::array<std::int32_t, 6>{-1, -1, -1, -1, -1, -1}));
}

TEST(SessionIntakeTablesTest, FeedsTakeDeviceInputsOrChannelsByLabelIgnoringCase) {
  auto feed = [](int number, std::string source, int sourceIndex, bool isDefault, std::string level) {
    ZRKConfiguredPF f;
    f.setPfNumber(number);
    f.setFeedSource(std::move(source));
    f.setFeedSourceIndex(sourceIndex);
    f.setIsDefault(isDefault);
    f.setFeedInputLevelString(std::move(level));
    f.setFeedName("F");
    return f;
  };
  // Two channels share a label apart from letter case; a feed naming it must pick the first,
  // channel 4.
  const std::vector<ZRKConfiguredChannel> channels = {channel(4, "Stage Manager"), channel(9, "stage manager"),
                                                      channel(11, "Director")};
  EngineTables tables = EngineTables::defaults();
  // Feed n lands at index n-1. Feed 1 names a device input by its index 2, feed 3 names no
  // channel, feed 65 lies outside the table and its default flag is ignored, and feed 4's index
  // 998 is past the last device input.
  applyFeeds(tables,
             {feed(1, "Audio Input 3", 2, true, "-6 db"), feed(2, "STAGE MANAGER", -1, false, ""),
              feed(3, "Nobody", -1, true, "0 db"), feed(65, "Audio Input 1", 0, true, ""),
              feed(4, "Audio Input 999", 998, false, "")},
             channels);
  EXPECT_EQ(tables.feedSource[0], 2);
  EXPECT_NEAR(tables.feedLevel[0], 0.501187f, 1e-6);
  // Channel sources are stored as 256 plus the channel number, above the device input indices.
  EXPECT_EQ(tables.feedSource[1], 256 + 4);  // the first matching channel
  EXPECT_EQ(tables.feedLevel[1], 1.0f);
  EXPECT_EQ(tables.feedSource[2], -1);
  EXPECT_EQ(tables.feedSource[3], -1);    // past the last device input
  // Feeds 1 and 3 are both marked default; index 2 (feed 3) wins as the later one.
  EXPECT_EQ(tables.defaultFeedIndex, 2);  // the last default in the list; feed 65 does not exist
}

TEST(SessionIntakeTablesTest, GroupSlotLabelsComeFromTheChannelsOrReadUnused) {
  EngineTables tables = EngineTables::defaults();
  tables.groupChannels[1] = {4, -1, 9, 4, 127, 30};
  // Channel 4 appears twice and its later label, "Second", is the one kept; slots naming -1, 127
  // or 30 have no label and read "Unused".
  const ChannelLabelTable labels = channelLabelTable({channel(4, "First"), channel(9, "Nine"), channel(4, "Second")});
  EXPECT_EQ(groupSlotLabels(tables, labels, 1),
            (std::array<std::string, 6>{"Second", "Unused", "Nine", "Second", "Unused", "Unused"}));
  // Group 64 lies outside the table and group 0 was left at its defaults; both read "Unused" in
  // their first slot.
  EXPECT_EQ(groupSlotLabels(tables, labels, 64)[0], "Unused");
  EXPECT_EQ(groupSlotLabels(tables, labels, 0)[0], "Unused");
}

TEST(SessionIntakeTablesTest, GPIOAssignmentsLetAChannelClearAUsersLabel) {
  ZRKConfiguredUser user;
  user.setDisplayName("Camera 1");
  user.setGpioIDNumber(5);
  ZRKConfiguredUser none;
  none.setGpioIDNumber(0);
  ZRKConfiguredChannel shared = channel(1, "Talk");
  shared.setGpioIDNumber(5);
  ZRKConfiguredChannel own = channel(2, "Other");
  own.setGpioIDNumber(127);
  // User GPIO 5 is marked at inUse[4] and channel GPIO 127 at inUse[126]; the user with GPIO 0
  // adds nothing. Channel 1 also uses GPIO 5, so it adds {5, ""} after the user's {5, "Camera 1"},
  // with users listed before channels.
  const GPIOAssignments assignments = gpioAssignments({user, none}, {shared, own});
  EXPECT_EQ(assignments.inUse[4], 1);
  EXPECT_EQ(assignments.inUse[126], 1);
  EXPECT_EQ(std::count(assignments.inUse.begin(), assignments.inUse.end(), 1), 2);
  const std::vector<std::pair<int, std::string>> expected = {{5, "Camera 1"}, {5, ""}, {127, ""}};
  EXPECT_EQ(assignments.labels, expected);
}

}  // namespace
}  // namespace talvo
