// The editing rules, driven through the configuration's commands: each
// accepted command saves once and pushes once; a refused one changes
// nothing, saves nothing and pushes nothing.

#include <functional>
#include <map>

#include "config_test_support.h"

namespace talvo::config_test {
namespace {

// The fixture tracks two things: pushes through engine_, and the stored text through a snapshot
// that each storeChanged() call moves forward.
class EditingRules : public ConfigFixture {
 protected:
  // Five users (ids 0..4), channels 0..6, groups 0 "Crew" (channels 0..5)
  // and 1 "Stage" (channels 6, 0), 64 feeds.
  void SetUp() override {
    // The base fixture's SetUp must run before anything is stored.
    ConfigFixture::SetUp();
    const auto channels = numberedChannels(7);
    storeChannels(channels);
    // Crew holds channels 0 to 5 in slots 0 to 5. Stage holds channel 6 in slot 0 and channel 0 in
    // slot 1, so channel 0 is used by both groups.
    storeGroups({makeGroup(0, "Crew", {channels.begin(), channels.begin() + 6}),
                 makeGroup(1, "Stage", {channels[6], channels[0]})});
    std::vector<ZRKConfiguredUser> users;
    for (int i = 0; i < 5; ++i) users.push_back(makeUser("user" + std::to_string(i), i));
    storeUsers(users);
    std::vector<ZRKConfiguredPF> feeds;
    // Feeds are numbered 1 to 64, so a feed's number is one more than its index in the list.
    for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n));
    storeFeeds(feeds);
    start();
    // The snapshot is taken after start(), so anything loading itself writes is not counted as a
    // change.
    savedText_ = storeText();
  }

  // Dereferences the lookup, so it may only be called with an identifier that exists.
  const ZRKConfiguredUser& userAt(int id) { return *config().user(id); }

  // The stored file changed since the last look.
  bool storeChanged() {
    const std::string now = storeText();
    const bool changed = now != savedText_;
    // Each call moves the snapshot forward, so a call whose result is thrown away just resets the
    // baseline before the command under test.
    savedText_ = now;
    return changed;
  }

  // pushes() counts calls since the last engine_.clear(), so every caller clears the engine before
  // the command it checks. Otherwise an earlier push would make the count 2.
  void expectAppliedOnce(const CommandResult& result) {
    EXPECT_TRUE(result.applied()) << result.title << ": " << result.text;
    EXPECT_TRUE(result.save.performed);
    EXPECT_EQ(engine_.pushes(), 1);
    EXPECT_TRUE(storeChanged());
  }
  // A refusal must leave all three untouched: no save flag, no push, and stored text equal to the
  // last snapshot.
  void expectRefusedUntouched(const CommandResult& result, const std::string& title) {
    EXPECT_EQ(result.status, CommandStatus::refused);
    EXPECT_EQ(result.title, title);
    EXPECT_FALSE(result.save.performed);
    EXPECT_EQ(engine_.pushes(), 0);
    EXPECT_FALSE(storeChanged());
  }

  std::string savedText_;
};

// Finds a membership by its group number rather than its position, and returns nullptr when the
// user is not in that group.
const ZRKConfiguredUserGroup* membershipOf(const ZRKConfiguredUser& user, int group) {
  for (const auto& m : user.groups()) {
    if (m.groupNumber() == group) return &m;
  }
  return nullptr;
}

// The edit is made on row 2, which is inside the selection of 0 to 4, so it reaches all five
// users. It sets talk and listen on slot 2 both in the shown flags and in Crew, the selected
// group's membership.
TEST_F(EditingRules, TalkImpliesListenOnEverySelectedRow) {
  const std::vector<int> selection{0, 1, 2, 3, 4};
  expectAppliedOnce(config().setUserTalk(2, 2, true, selection));
  for (int id : selection) {
    EXPECT_TRUE(userAt(id).channelTalk(2)) << id;
    EXPECT_TRUE(userAt(id).channelListen(2)) << id;
    const ZRKConfiguredUserGroup* crew = membershipOf(userAt(id), 0);
    ASSERT_NE(crew, nullptr);
    EXPECT_TRUE(crew->channelTalk(2));
    EXPECT_TRUE(crew->channelListen(2));
  }
  // Clearing here keeps the first edit's push out of the second check.
  engine_.clear();
  expectAppliedOnce(config().setUserListen(2, 2, false, selection));
  for (int id : selection) {
    EXPECT_TRUE(userAt(id).channelTalk(2)) << "switching listen off leaves talk on";
    EXPECT_FALSE(membershipOf(userAt(id), 0)->channelListen(2));
  }
  // The saved memberships carry the flags.
  auto again = reloaded();
  // User 4 is checked through the store, to confirm the membership itself was written and not only
  // the shown flags.
  EXPECT_TRUE(membershipOf(*again->user(4), 0)->channelTalk(2));
  EXPECT_FALSE(membershipOf(*again->user(4), 0)->channelListen(2));
}

// Row 4 is outside the selection {0, 1}, so only row 4 changes and the selection is not used.
TEST_F(EditingRules, EditOutsideTheSelectionChangesOnlyThatRow) {
  expectAppliedOnce(config().setUserTalk(4, 3, true, {0, 1}));
  EXPECT_TRUE(userAt(4).channelTalk(3));
  EXPECT_FALSE(userAt(0).channelTalk(3));
  EXPECT_FALSE(userAt(1).channelListen(3));
}

// Each rule edits row 1 with selection {1, 3}. It must change rows 1 and 3 but not row 2, save
// once and push once, and the store must reflect row 3's change.
TEST_F(EditingRules, FlagsAreCopiedToTheSelectedRows) {
  struct Rule {
    const char* name;
    std::function<CommandResult(ZRKConfiguration&, int, const std::vector<int>&)> edit;
    std::function<bool(const ZRKConfiguredUser&)> changed;
  };
  const std::vector<Rule> rules = {
      {"admin", [](auto& c, int id, auto& s) { return c.setUserAdmin(id, true, s); },
       [](const ZRKConfiguredUser& u) { return u.admin(); }},
      {"lockSettings", [](auto& c, int id, auto& s) { return c.setUserLockSettings(id, true, s); },
       [](const ZRKConfiguredUser& u) { return u.lockSettings(); }},
      {"lockChannels", [](auto& c, int id, auto& s) { return c.setUserLockChannels(id, true, s); },
       [](const ZRKConfiguredUser& u) { return u.lockChannels(); }},
      {"micGain", [](auto& c, int id, auto& s) { return c.setUserMicGain(id, "-6 db", s); },
       [](const ZRKConfiguredUser& u) { return u.micGainString() == "-6 db"; }},
      {"enabled", [](auto& c, int id, auto& s) { return c.setUserEnabled(id, true, s); },
       [](const ZRKConfiguredUser& u) { return u.enabled(); }},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    engine_.clear();
    expectAppliedOnce(rule.edit(config(), 1, {1, 3}));
    EXPECT_TRUE(rule.changed(userAt(1)));
    EXPECT_TRUE(rule.changed(userAt(3)));
    EXPECT_FALSE(rule.changed(userAt(2)));
    EXPECT_TRUE(rule.changed(*reloaded()->user(3))) << "saved";
  }
  // "enabled" is the last rule, and it switched on rows 1 and 3, so the engine's enabled count is
  // 2.
  EXPECT_EQ(engine_.numberEnabled, 2) << "the engine learns the enabled count";
}

// Users 0 to 4 exist, so the created user is 5. With no name or password it cannot be enabled, and
// the refusal carries record error code 102.
TEST_F(EditingRules, OnlyAValidUserCanBeEnabled) {
  ASSERT_TRUE(config().createUser().applied());  // id 5, no name yet
  engine_.clear();
  const CommandResult result = config().setUserEnabled(5, true);
  expectRefusedUntouched(result, "Entry must have a valid user name and password before it can be enabled");
  ASSERT_TRUE(result.recordError.has_value());
  EXPECT_EQ(result.recordError->code, 102);
  EXPECT_FALSE(userAt(5).enabled());
}

// Each case edits a record so that its value clashes with another record's value when letter case
// is ignored. The refusal keeps the record's old value, and its message quotes the existing
// spelling.
TEST_F(EditingRules, DuplicateNamesAndLabelsAreRefusedAndKeepTheOldValue) {
  struct Case {
    const char* what;
    std::function<CommandResult()> edit;
    std::string title;
    std::string text;
    std::function<bool()> unchanged;
  };
  // These setup edits come before the clear and the snapshot reset, so their push and store change
  // are not counted against the cases.
  config().setUserName(3, "Mixer Op");
  config().setChannelLabel(6, "Stage Left");
  engine_.clear();
  storeChanged();
  const std::vector<Case> cases = {
      {"user name", [&] { return config().setUserName(1, "MIXER OP"); }, "Duplicate User Name",
       "You have already configured a user named Mixer Op", [&] { return userAt(1).userName() == "user1"; }},
      {"channel label", [&] { return config().setChannelLabel(2, "stage left"); }, "Duplicate Channel Label",
       "You have two channels labelled 'Stage Left'\n\nAll channel labels must be unique",
       [&] { return config().channel(2)->fullLabel() == "Chan 2"; }},
      {"group name", [&] { return config().setGroupName(1, "crew"); }, "Duplicate Group Name",
       "You have two groups named 'Crew'\n\nAll group names must be unique",
       [&] { return config().group(1)->groupName() == "Stage"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult result = c.edit();
    expectRefusedUntouched(result, c.title);
    EXPECT_EQ(result.text, c.text);
    EXPECT_TRUE(c.unchanged()) << "never blanked";
  }
}

// Names, labels, group names and feed names that are too short give code 100. The password "abc"
// and an empty abbreviation give 101. All of them come with the same error domain.
TEST_F(EditingRules, RecordValidationRefusesShortValues) {
  struct Case {
    std::function<CommandResult()> edit;
    int code;
  };
  for (const Case& c : {Case{[&] { return config().setUserName(0, "a"); }, 100},
                        Case{[&] { return config().setUserPassword(0, "abc"); }, 101},
                        Case{[&] { return config().setChannelLabel(0, ""); }, 100},
                        Case{[&] { return config().setChannelAbbreviation(0, ""); }, 101},
                        Case{[&] { return config().setGroupName(0, ""); }, 100},
                        Case{[&] { return config().setFeedName(1, ""); }, 100}}) {
    const CommandResult result = c.edit();
    EXPECT_EQ(result.status, CommandStatus::refused);
    ASSERT_TRUE(result.recordError.has_value());
    EXPECT_EQ(result.recordError->code, c.code);
    EXPECT_EQ(result.recordError->domain, "com.brenwick.talvo");
  }
  // Checked once after all six cases: none of them pushed or changed the stored text.
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_FALSE(storeChanged());
}

// "N/A", "OFF" and "Audio Input" are refused in any letter case, with or without a number after
// "Audio Input". "Offstage" is accepted, so starting with "Off" is not enough to be refused.
TEST_F(EditingRules, ReservedTextsAreNoChannelLabels) {
  for (const char* label : {"N/A", "n/a", "OFF", "Off", "Audio Input 3", "audio input", "Audio Input"}) {
    SCOPED_TRACE(label);
    expectRefusedUntouched(config().setChannelLabel(2, label), "Reserved Channel Label");
    EXPECT_EQ(config().channel(2)->fullLabel(), "Chan 2");
  }
  expectAppliedOnce(config().setChannelLabel(2, "Offstage"));
}

TEST_F(EditingRules, NamesLoseControlCharactersBeforeTheUniquenessCheck) {
  config().setUserName(0, "Ann");
  engine_.clear();
  storeChanged();
  expectRefusedUntouched(config().setUserName(1, "An\u200Bn"), "Duplicate User Name");
  expectAppliedOnce(config().setUserName(1, "Bo\tb"));
  EXPECT_EQ(userAt(1).userName(), "Bob");
}

TEST_F(EditingRules, RelabelledChannelIsRelabelledWhereverItIsUsed) {
  // Stage's slot index 6 now also holds channel 0, so channel 0 sits in two of Stage's slots and
  // in feed 3's source.
  config().setGroupChannel(1, 6, "Chan 0");  // group "Stage" also uses channel 0 in slot 7
  config().setFeedSource(3, "Chan 0");
  engine_.clear();
  storeChanged();
  // One relabel updates every place that holds channel 0: Crew's slot 0, Stage's slots 1 and 6,
  // and feed 3. Stage's slot 0 holds channel 6 and keeps "Chan 6". The engine receives a
  // setChannelLabels call.
  expectAppliedOnce(config().setChannelLabel(0, "Director"));
  EXPECT_EQ(config().group(0)->groupChannel(0), "Director");
  EXPECT_EQ(config().group(1)->groupChannel(1), "Director");
  EXPECT_EQ(config().group(1)->groupChannel(6), "Director");
  EXPECT_EQ(config().group(1)->groupChannel(0), "Chan 6") << "other slots keep their labels";
  EXPECT_EQ(config().programFeed(3)->feedSource(), "Director");
  EXPECT_TRUE(engine_.called("setChannelLabels"));
  EXPECT_EQ(reloaded()->group(1)->groupChannel(6), "Director");
}

// Each label sets slot 1 of Stage, and the slot's number follows the label regardless of letter
// case: "chan 3" gives 3. Unknown text and "N/A" give -1 but are still accepted. Slot index 8 is
// refused, so the slots run from 0 to 7.
TEST_F(EditingRules, GroupSlotsFollowTheirLabels) {
  struct Case {
    std::string label;
    int number;
  };
  for (const Case& c : {Case{"chan 3", 3}, Case{"Nothing Like It", -1}, Case{"N/A", -1}, Case{"Chan 6", 6}}) {
    SCOPED_TRACE(c.label);
    engine_.clear();
    expectAppliedOnce(config().setGroupChannel(1, 1, c.label));
    EXPECT_EQ(config().group(1)->groupChannelInt(1), c.number);
  }
  EXPECT_EQ(config().setGroupChannel(1, 8, "Chan 1").status, CommandStatus::refused) << "eight slots";
}

// "Audio Input n" gives device index n - 1, so 12 gives 11 and 1 gives 0. Numbers 0 and 300, "OFF"
// and channel labels give -1. Feed 7 is checked at engine_.feeds[6], one place lower.
TEST_F(EditingRules, FeedSourceGivesTheDeviceInput) {
  struct Case {
    std::string source;
    int index;
  };
  for (const Case& c : {Case{"Audio Input 12", 11}, Case{"Audio Input 0", -1}, Case{"Audio Input 300", -1},
                        Case{"OFF", -1}, Case{"Chan 2", -1}, Case{"Audio Input 1", 0}}) {
    SCOPED_TRACE(c.source);
    engine_.clear();
    expectAppliedOnce(config().setFeedSource(7, c.source));
    EXPECT_EQ(config().programFeed(7)->feedSourceIndex(), c.index);
    EXPECT_EQ(engine_.feeds[6].feedSourceIndex(), c.index) << "pushed";
    EXPECT_EQ(reloaded()->programFeed(7)->feedSourceIndex(), c.index) << "saved";
  }
}

TEST_F(EditingRules, DefaultFeedIsOneAndFreshLoginsArePushed) {
  // Bit n - 1 stands for feed n, so 0b100 allows feed 3.
  config().setUserAllowedProgramFeeds(0, 0b100);  // feed 3
  engine_.clear();
  storeChanged();
  expectAppliedOnce(config().setFeedDefault(2, true));
  engine_.clear();
  // Only one feed can be the default: making 5 the default clears 2. The default is added to user
  // 0's allowed list, and feed 2 does not remain in it, which gives "3,5".
  expectAppliedOnce(config().setFeedDefault(5, true));
  EXPECT_EQ(config().getDefaultProgramFeed(), 5);
  EXPECT_FALSE(config().programFeed(2)->isDefault());
  EXPECT_EQ(userAt(0).allowedProgramFeedsString(), "3,5");
  // The default change sets the push's login flag, and the save then clears forceNewLoginInfo.
  EXPECT_TRUE(engine_.sendLogin) << "clients get the new default";
  EXPECT_FALSE(config().forceNewLoginInfo()) << "cleared by the save";
  {
    const auto again = reloaded();
    EXPECT_EQ(again->getDefaultProgramFeed(), 5);
    EXPECT_EQ(again->user(0)->allowedProgramFeedsString(), "3,5");
  }

  engine_.clear();
  // Clearing the default leaves none (0), and feed 5 drops out of the allowed list, leaving "3".
  expectAppliedOnce(config().setFeedDefault(5, false));
  EXPECT_EQ(config().getDefaultProgramFeed(), 0);
  EXPECT_EQ(userAt(0).allowedProgramFeedsString(), "3");
}

// Before switching, user 0 talks on slot 4 in Crew and has listen off on slot 0.
TEST_F(EditingRules, ChangingTheGroupShowsItsFlags) {
  config().setUserTalk(0, 4, true);  // in group 0
  config().setUserListen(0, 0, false);
  engine_.clear();
  storeChanged();
  // Group names match without regard to letter case. The users then show Stage's flags, and the
  // selection is stored.
  expectAppliedOnce(config().changeGroup("STAGE"));
  EXPECT_EQ(config().userPreference().selectedGroup, 1);
  EXPECT_FALSE(userAt(0).channelTalk(4)) << "group 1's flags, all off";
  EXPECT_EQ(reloaded()->userPreference().selectedGroup, 1);
  engine_.clear();
  // Switching back brings back Crew's stored flags, both the talk on slot 4 and the listen
  // switched off.
  expectAppliedOnce(config().changeGroup("crew"));
  EXPECT_TRUE(userAt(0).channelTalk(4));
  EXPECT_FALSE(userAt(0).channelListen(0));

  engine_.clear();
  // An unknown name is ignored: nothing is pushed and the selection stays at 0.
  const CommandResult unknown = config().changeGroup("Nobody");
  EXPECT_EQ(unknown.status, CommandStatus::ignored);
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_EQ(config().userPreference().selectedGroup, 0);
}

// A test tone is applied but neither saved nor pushed. The engine gets one tone entry per channel
// (7), with channel 3 on and the others off.
TEST_F(EditingRules, TestToneGoesToTheEngineWithoutSaving) {
  const CommandResult result = config().setChannelTestTone(3, true);
  EXPECT_TRUE(result.applied());
  EXPECT_FALSE(result.save.performed);
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_FALSE(storeChanged());
  ASSERT_EQ(engine_.tones.size(), 7u);
  EXPECT_EQ(engine_.tones[3], std::make_pair(3, true));
  EXPECT_EQ(engine_.tones[4], std::make_pair(4, false));
}

TEST_F(EditingRules, OtherFieldsSaveOnceEach) {
  // Every edit must save once and push once. engine_ is cleared before each one so that its push
  // count reads 1.
  const std::vector<std::function<CommandResult()>> edits = {
      [&] { return config().setUserPassword(0, "n3w-pass"); },
      [&] { return config().setUserDisplayName(0, "Front of house"); },
      [&] { return config().setUserTallyID(0, "12"); },
      [&] { return config().setUserTalentTally(0, true); },
      [&] { return config().setUserGpioID(0, "4"); },
      [&] { return config().setChannelAbbreviation(0, "DIR"); },
      [&] { return config().setChannelText(0, ZRKConfiguration::ChannelText::inputNumber, "3"); },
      [&] { return config().setChannelText(0, ZRKConfiguration::ChannelText::gpioID, "9"); },
      [&] { return config().setChannelInputDucksIFB(0, true); },
      [&] { return config().setFeedName(1, "Program"); },
      [&] { return config().setFeedInputLevel(1, "-3 db"); },
  };
  for (const auto& edit : edits) {
    engine_.clear();
    expectAppliedOnce(edit());
  }
  // Text fields are stored with their numbers: "12" gives 12, "4" gives 4 and "9" gives 9. The
  // channel's live input number follows its text without a reload.
  auto again = reloaded();
  EXPECT_EQ(again->user(0)->tallyIDNumber(), 12);
  EXPECT_EQ(again->user(0)->gpioIDNumber(), 4);
  EXPECT_EQ(config().channel(0)->inputNumber(), 3) << "the live number follows its text";
  EXPECT_EQ(again->channel(0)->gpioIDNumber(), 9);
  EXPECT_EQ(again->programFeed(1)->feedInputLevelString(), "-3 db");
}

TEST_F(EditingRules, UnknownIdentifiersAreRefused) {
  // Identifier 99 is refused for every kind of record.
  expectRefusedUntouched(config().setUserName(99, "ghost"), "Unknown User");
  expectRefusedUntouched(config().setChannelLabel(99, "ghost"), "Unknown Channel");
  expectRefusedUntouched(config().setGroupName(99, "ghost"), "Unknown Group");
  expectRefusedUntouched(config().setFeedName(99, "ghost"), "Unknown Program Feed");
  // Slot 6 is refused for user 0 while Crew, which holds slots 0 to 5, is selected.
  expectRefusedUntouched(config().setUserTalk(0, 6, true), "Unknown Channel Slot");
}

// reorderRows puts old row order[i] at row i, so {4, 3, 2, 1, 0} reverses the users. It only
// changes the in-memory lists: nothing is saved, pushed or marked for backup.
TEST_F(EditingRules, ReorderingSavesNothingUntilTheNextEdit) {
  struct Case {
    RecordTable table;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {{RecordTable::users, {4, 3, 2, 1, 0}},
                                   {RecordTable::channels, {6, 0, 1, 2, 3, 4, 5}},
                                   {RecordTable::groups, {1, 0}}};
  for (const Case& c : cases) {
    const CommandResult result = config().reorderRows(c.table, c.order);
    EXPECT_TRUE(result.applied()) << result.title;
    EXPECT_FALSE(result.save.performed);
    EXPECT_EQ(engine_.calls.size(), 0u) << "nothing pushed";
    EXPECT_FALSE(storeChanged()) << "nothing stored";
    EXPECT_FALSE(config().kavorBackupNeeded()) << "no backup pending";
  }
  std::vector<int> ids;
  for (const auto& u : config().configuredUsers()) ids.push_back(u.userID());
  EXPECT_EQ(ids, (std::vector<int>{4, 3, 2, 1, 0})) << "the lists follow the rows";
  EXPECT_EQ(config().configuredChannels().front().channelNumber(), 6);
  EXPECT_EQ(config().configuredGroups().front().groupNumber(), 1);

  // The next accepted edit stores and pushes the lists in their new order.
  expectAppliedOnce(config().setUserDisplayName(0, "Zero"));
  EXPECT_EQ(engine_.users.front().userID(), 4) << "pushed in the shown order";
  const auto again = reloaded();
  EXPECT_EQ(again->configuredUsers().front().userID(), 4);
  EXPECT_EQ(again->configuredChannels().front().channelNumber(), 6);

  engine_.clear();
  // Orders that are too short, repeat a row, or name a row past the end are all refused.
  for (const std::vector<std::size_t>& bad : {std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{0, 0, 1, 2, 3},
                                              std::vector<std::size_t>{0, 1, 2, 3, 9}}) {
    expectRefusedUntouched(config().reorderRows(RecordTable::users, bad), "Invalid Row Order");
  }
}

// Lists identifiers in the current row order. Any table other than users or channels is read as
// groups.
std::vector<int> identifiersOf(const ZRKConfiguration& configuration, RecordTable table) {
  std::vector<int> ids;
  if (table == RecordTable::users) {
    for (const auto& u : configuration.configuredUsers()) ids.push_back(u.userID());
  } else if (table == RecordTable::channels) {
    for (const auto& ch : configuration.configuredChannels()) ids.push_back(ch.channelNumber());
  } else {
    for (const auto& g : configuration.configuredGroups()) ids.push_back(g.groupNumber());
  }
  return ids;
}

// moveRows puts the moved rows, in ascending row order, before the row at dropRow. With {4, 1}
// dropped at 3, ids 1 and 4 go before id 3, giving 0, 2, 1, 4, 3. result.identifier is the row
// where the first moved record lands, 2 in that case, and a dropRow past the end means the end.
TEST_F(EditingRules, DraggingStoresEachMovedRecordWithoutAPush) {
  struct Case {
    RecordTable table;
    std::vector<std::size_t> rows;
    std::size_t dropRow;
    std::vector<int> order;  // identifiers afterwards
    int firstRow;
  };
  const std::vector<Case> cases = {
      {RecordTable::users, {1, 3}, 0, {1, 3, 0, 2, 4}, 0},  // two rows to the top
      {RecordTable::users, {0, 1}, 4, {2, 3, 0, 1, 4}, 2},  // down, above the last
      {RecordTable::users, {4, 1}, 3, {0, 2, 1, 4, 3}, 2},  // from both sides of the drop
      {RecordTable::users, {0}, 99, {1, 2, 3, 4, 0}, 4},    // past the end: the end
      {RecordTable::channels, {6}, 0, {6, 0, 1, 2, 3, 4, 5}, 0}, {RecordTable::groups, {1}, 0, {1, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows) + " to " + std::to_string(c.dropRow));
    // Each case starts from the rows in identifier order.
    const std::vector<int> now = identifiersOf(config(), c.table);
    std::vector<std::size_t> back(now.size());
    for (std::size_t row = 0; row < now.size(); ++row) back[static_cast<std::size_t>(now[row])] = row;
    ASSERT_TRUE(config().reorderRows(c.table, back).applied());
    engine_.clear();
    // The move stores once per moved record and never pushes, but it does mark a backup as needed.
    // The new order survives a reload.
    const CommandResult result = config().moveRows(c.table, c.rows, c.dropRow);
    ASSERT_TRUE(result.applied()) << result.title;
    EXPECT_EQ(result.identifier, c.firstRow);
    EXPECT_EQ(result.saveCount, static_cast<int>(c.rows.size())) << "stored once per moved record";
    EXPECT_EQ(engine_.pushes(), 0) << "the engine is not reloaded";
    EXPECT_TRUE(config().kavorBackupNeeded());
    EXPECT_EQ(identifiersOf(config(), c.table), c.order);
    EXPECT_EQ(identifiersOf(*reloaded(), c.table), c.order) << "the dragged order survives a restart";
  }
  storeChanged();
  engine_.clear();
  // An empty row list is refused, and so is row 5, which is past the five users in rows 0 to 4.
  for (const std::vector<std::size_t>& bad : {std::vector<std::size_t>{}, std::vector<std::size_t>{5}}) {
    expectRefusedUntouched(config().moveRows(RecordTable::users, bad, 0), "Invalid Row Order");
  }
}

// A drag moves whole records: each moved user keeps its memberships of every
// group, the selected one and the others, in memory and in the store.
TEST_F(EditingRules, DraggedUsersKeepTheirGroupMemberships) {
  // Flags that no default would give: talk on Crew's slot 2, and in Stage
  // (not the group shown) talk on slot 1 and listen on slot 2.
  for (int id : {1, 3}) {
    // Users 1 and 3 get talk on slot 2 in Crew. The group is then switched to Stage, where they
    // get talk on slot 1 and listen on slot 2. Switching back to Crew leaves Stage as a membership
    // that is not shown.
    ASSERT_TRUE(config().setUserTalk(id, 2, true).applied());
    ASSERT_TRUE(config().changeGroup("Stage").applied());
    ASSERT_TRUE(config().setUserTalk(id, 1, true).applied());
    ASSERT_TRUE(config().setUserListen(id, 2, true).applied());
    ASSERT_TRUE(config().changeGroup("Crew").applied());
  }
  struct Case {
    std::vector<std::size_t> rows;
    std::size_t dropRow;
  };
  // The cases are not reset, so each move starts from the order the one before left. Drop row 5
  // equals the user count, so those rows go to the end.
  const std::vector<Case> cases = {{{3}, 0}, {{1, 3}, 5}, {{1}, 4}, {{0, 3}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows) + " to " + std::to_string(c.dropRow));
    // Takes every user's memberships before the move and compares them by identifier afterwards,
    // both in memory and as stored.
    std::map<int, std::vector<ZRKConfiguredUserGroup>> before;
    for (const auto& user : config().configuredUsers()) before[user.userID()] = user.groups();
    ASSERT_EQ(before[3].size(), 2u);
    ASSERT_TRUE(config().moveRows(RecordTable::users, c.rows, c.dropRow).applied());
    const auto readAgain = reloaded();
    for (const auto& [id, memberships] : before) {
      EXPECT_EQ(config().user(id)->groups(), memberships) << "user " << id;
      EXPECT_EQ(readAgain->user(id)->groups(), memberships) << "user " << id << " as stored";
    }
    // Stage is not the shown group, yet user 3's Stage membership still carries talk on slot 1 and
    // listen on slot 2.
    const ZRKConfiguredUserGroup* stage = membershipOf(*config().user(3), 1);
    ASSERT_NE(stage, nullptr);
    EXPECT_TRUE(stage->channelTalk(1));
    EXPECT_TRUE(stage->channelListen(2));
  }
}

}  // namespace
}  // namespace talvo::config_test
