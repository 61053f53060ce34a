// The settings tables' rules, driven through the same calls the views make:
// each edit is checked in the stored configuration (read back as the next
// start would) and in what the engine was handed.

#include <gtest/gtest.h>

#include <functional>

#include "app/core/settings/SettingsTables.h"
#include "model/config_test_support.h"

namespace talvo::config_test {
namespace {

// Fixture that stores a fixed set of channels, groups, users and feeds, starts the configuration,
// then builds a SettingsTablesContext whose value lists are rebuilt from it. Every test starts
// from that stored text, and storeChanged reports edits measured against it.
class SettingsTables : public ConfigFixture {
 protected:
  // Users ann(0)..eve(4); channels 0..6 labelled "Chan n"; groups 0 "Crew"
  // (channels 0..5) and 1 "Stage" (channels 6, 0); 64 feeds, all "OFF".
  void SetUp() override {
    // The base setup runs first, and the store calls and start() below follow it.
    ConfigFixture::SetUp();
    const auto channels = numberedChannels(7);
    storeChannels(channels);
    // The iterator pair is half-open, so Crew gets channels 0..5 (six of them). Stage lists
    // channel 6 before channel 0, which the header test relies on when it reads Stage's slot 1 as
    // channel 6 and slot 2 as channel 0.
    storeGroups({makeGroup(0, "Crew", {channels.begin(), channels.begin() + 6}),
                 makeGroup(1, "Stage", {channels[6], channels[0]})});
    std::vector<ZRKConfiguredUser> users;
    const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
    // User i gets identifier i, so row numbers and user identifiers coincide until a sort or a
    // drag.
    for (int i = 0; i < 5; ++i) users.push_back(makeUser(names[i], i));
    storeUsers(users);
    std::vector<ZRKConfiguredPF> feeds;
    // Feeds are numbered 1..64 while table rows count from 0, so feed row 4 is programFeed(5) in
    // the edit cases.
    for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n));
    storeFeeds(feeds);
    start();
    // The context is made from the configuration that start() produced, so it must come after it.
    context_ = std::make_unique<SettingsTablesContext>(config());
    // The input list is set before the feed list is rebuilt. With inputs "1".."3" the pop-up
    // offers "Audio Input 2", which the pfSource edit case picks.
    context_->lists.inputArray = {"N/A", "1", "2", "3"};
    context_->lists.rebuildChannelArray(config());
    context_->lists.rebuildPfArray(config());
    // Baseline for storeChanged: everything stored during setup counts as unchanged.
    storedText_ = storeText();
  }

  // Each call makes a new table over the one shared context, so two tables in a test see the same
  // records and lists.
  SettingsTable table(SettingsTableKind kind) { return SettingsTable(*context_, kind); }
  // An unknown column id fails the current test with the id printed. It yields column 0, so the
  // test goes on instead of throwing from value().
  std::size_t column(const SettingsTable& t, const std::string& id) {
    auto index = t.columnIndex(id);
    EXPECT_TRUE(index.has_value()) << id;
    return index.value_or(0);
  }
  // Compares the stored text with the last snapshot, then takes a new snapshot, so each call
  // reports only changes since the previous call. Tests also call it and drop the result just to
  // start a fresh baseline.
  bool storeChanged() {
    const std::string now = storeText();
    const bool changed = now != storedText_;
    storedText_ = now;
    return changed;
  }
  // For results that only change the shown order: applied, no save, no engine call, no stored
  // change and no backup flag. The storeChanged call inside also moves the baseline.
  void expectOrderOnly(const CommandResult& result) {
    EXPECT_TRUE(result.applied()) << result.title;
    EXPECT_FALSE(result.save.performed);
    EXPECT_TRUE(engine_.calls.empty()) << "nothing pushed";
    EXPECT_FALSE(storeChanged()) << "nothing stored";
    EXPECT_FALSE(config().kavorBackupNeeded()) << "no backup pending";
  }
  // Identifiers in stored order. Drags and sorted saves change this order; a plain sort leaves it
  // alone.
  std::vector<int> userIDs() {
    std::vector<int> ids;
    for (const auto& u : config().configuredUsers()) ids.push_back(u.userID());
    return ids;
  }

  std::unique_ptr<SettingsTablesContext> context_;
  // Stored text as of the last storeChanged call, or as of setup.
  std::string storedText_;
};

TEST_F(SettingsTables, EditsReachTheStoreAndTheEngine) {
  struct Case {
    SettingsTableKind table;
    int row;
    std::string column;
    std::string text;
    // What the next start reads back, and what the engine was handed.
    std::function<void(ZRKConfiguration&)> stored;
    std::function<void(const RecordingEngine&)> pushed;
  };
  // Rows and columns are addressed as the views address them. The groups column "channel3" is slot
  // 2 in groupChannelInt, because names count from 1 and slots from 0. The channel gpioID case
  // checks the engine only through the setUsedGPIO call. Feed row 4 is stored as programFeed(5)
  // but pushed as feeds[4].
  const std::vector<Case> cases = {
      {SettingsTableKind::users, 1, "userName", "Robert",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.user(1)->userName(), "Robert"); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.users[1].userName(), "Robert"); }},
      {SettingsTableKind::users, 2, "password", "n3w-pass",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.user(2)->password(), "n3w-pass"); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.users[2].password(), "n3w-pass"); }},
      {SettingsTableKind::channels, 3, "channelInputNumber", "3",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.channel(3)->inputNumber(), 3); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.channels[3].inputNumber(), 3); }},
      {SettingsTableKind::channels, 0, "gpioID", "9",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.channel(0)->gpioIDNumber(), 9); },
       [](const RecordingEngine& e) { EXPECT_TRUE(e.called("setUsedGPIO")); }},
      {SettingsTableKind::groups, 1, "channel3", "Chan 4",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.group(1)->groupChannelInt(2), 4); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.groups[1].groupChannelInt(2), 4); }},
      {SettingsTableKind::programFeeds, 4, "pfSource", "Audio Input 2",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.programFeed(5)->feedSourceIndex(), 1); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.feeds[4].feedSourceIndex(), 1); }},
      {SettingsTableKind::tallyUsers, 3, "tallyID", "12",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.user(3)->tallyIDNumber(), 12); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.users[3].tallyIDNumber(), 12); }},
      {SettingsTableKind::tallyUsers, 4, "gpioID", "7",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.user(4)->gpioIDNumber(), 7); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.users[4].gpioIDNumber(), 7); }},
      {SettingsTableKind::programFeeds, 0, "pfFeedName", "Program",
       [](ZRKConfiguration& c) { EXPECT_EQ(c.programFeed(1)->feedName(), "Program"); },
       [](const RecordingEngine& e) { EXPECT_EQ(e.feeds[0].feedName(), "Program"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.text);
    // Cleared per case so that pushes() counts only this edit.
    engine_.clear();
    SettingsTable t = table(c.table);
    const CommandResult result = t.setText(static_cast<std::size_t>(c.row), column(t, c.column), c.text);
    // ASSERT stops the test here, since every later check would only repeat the refusal.
    ASSERT_TRUE(result.applied()) << result.title << ": " << result.text;
    // Each accepted edit hands the engine exactly one push.
    EXPECT_EQ(engine_.pushes(), 1);
    // This also moves the baseline, so the next case is checked against this case's stored text.
    EXPECT_TRUE(storeChanged());
    c.pushed(engine_);
    // reloaded() reads the store as the next start would, so this checks the saved file rather
    // than the live record.
    c.stored(*reloaded());
    // The cell's edit text gives back the entered text, for example "Audio Input 2" rather than
    // the stored source index 1.
    EXPECT_EQ(t.editText(static_cast<std::size_t>(c.row), column(t, c.column)), c.text) << "the cell shows it";
  }
}

TEST_F(SettingsTables, ChecksAndTalkListenReachTheRules) {
  SettingsTable users = table(SettingsTableKind::users);
  // A flag edit on a selected row is copied to the whole selection.
  const std::vector<int> selection{1, 2, 3};
  // Row 2 lies inside the selection {1, 2, 3}, so users 1, 2 and 3 all get the flag. User 0,
  // outside it, keeps its old value.
  ASSERT_TRUE(users.setChecked(2, column(users, "lockChannels"), true, selection).applied());
  for (int id : selection) EXPECT_TRUE(reloaded()->user(id)->lockChannels()) << id;
  EXPECT_FALSE(config().user(0)->lockChannels());

  engine_.clear();
  // Setting talk on channel4 for user 0 also shows listen, and the whole change costs one push.
  ASSERT_TRUE(users.setTalk(0, column(users, "channel4"), true).applied());
  EXPECT_TRUE(users.talk(0, column(users, "channel4")));
  EXPECT_TRUE(users.listen(0, column(users, "channel4"))) << "talking implies listening";
  EXPECT_EQ(engine_.pushes(), 1);
  // Clearing listen is accepted, yet talk stays on afterwards.
  ASSERT_TRUE(users.setListen(0, column(users, "channel4"), false).applied());
  EXPECT_TRUE(users.talk(0, column(users, "channel4")));

  SettingsTable tally = table(SettingsTableKind::tallyUsers);
  ASSERT_TRUE(tally.setChecked(1, column(tally, "talentTally"), true).applied());
  EXPECT_TRUE(reloaded()->user(1)->talentTally());
  // The tallyID pop-up offers 128 values, the same count as gpioValuesArray in
  // ValueListsOfThePopUpCells.
  EXPECT_EQ(tally.valueList(column(tally, "tallyID")).size(), 128u);

  // The default feed asks the engine to send fresh login information.
  engine_.clear();
  SettingsTable feeds = table(SettingsTableKind::programFeeds);
  // Row 2 is feed 3, because feeds are numbered from 1.
  ASSERT_TRUE(feeds.setChecked(2, column(feeds, "pfDefault"), true).applied());
  EXPECT_TRUE(engine_.sendLogin);
  EXPECT_TRUE(reloaded()->programFeed(3)->isDefault());

  // The test tone starts in the engine and stores nothing.
  engine_.clear();
  // Drops earlier changes from the baseline so that the check below sees only the tone.
  storeChanged();
  SettingsTable channels = table(SettingsTableKind::channels);
  ASSERT_TRUE(channels.setChecked(5, column(channels, "channelTest"), true).applied());
  EXPECT_EQ(engine_.pushes(), 0);
  // Tones are recorded as (channel, on) pairs. Row 5 is channel 5 because channels are numbered
  // from 0.
  EXPECT_NE(std::find(engine_.tones.begin(), engine_.tones.end(), std::make_pair(5, true)), engine_.tones.end());
  EXPECT_FALSE(storeChanged());
}

TEST_F(SettingsTables, RefusedEditsChangeNothing) {
  struct Case {
    SettingsTableKind table;
    int row;
    std::string column;
    std::string text;
    std::string title;
  };
  // Names compare without regard to case: "BOB" clashes with bob, "chan 3" with "Chan 3", and
  // "STAGE" with Stage. "N/A" is refused as a label outright, under its own title.
  const std::vector<Case> cases = {
      {SettingsTableKind::users, 0, "userName", "BOB", "Duplicate User Name"},
      {SettingsTableKind::channels, 0, "channelLabel", "chan 3", "Duplicate Channel Label"},
      {SettingsTableKind::channels, 0, "channelLabel", "N/A", "Reserved Channel Label"},
      {SettingsTableKind::groups, 0, "groupName", "STAGE", "Duplicate Group Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    engine_.clear();
    SettingsTable t = table(c.table);
    // The cell text before the edit, compared again after the refusal.
    const std::string before = t.editText(static_cast<std::size_t>(c.row), column(t, c.column));
    const CommandResult result = t.setText(static_cast<std::size_t>(c.row), column(t, c.column), c.text);
    // A refusal rather than a failure: the title names the rule that was broken.
    EXPECT_EQ(result.status, CommandStatus::refused);
    EXPECT_EQ(result.title, c.title);
    EXPECT_EQ(engine_.pushes(), 0);
    EXPECT_FALSE(storeChanged());
    EXPECT_EQ(t.editText(static_cast<std::size_t>(c.row), column(t, c.column)), before);
  }
}

TEST_F(SettingsTables, RelabellingAChannelUpdatesSlotsListsAndHeaders) {
  SettingsTable channels = table(SettingsTableKind::channels);
  // Settles the selected group to Crew, so in the users table slot 1 is channel 0 and its header
  // follows channel 0's abbreviation.
  settleSelectedGroup(*context_);
  SettingsTable users = table(SettingsTableKind::users);
  ASSERT_TRUE(channels.setText(0, column(channels, "channelLabel"), "Director").applied());
  ASSERT_TRUE(channels.setText(0, column(channels, "channelAbbreviation"), "DIR").applied());
  // Channel 0 sits in Crew slot 0 and in Stage slot 1, and both slots take the new label.
  EXPECT_EQ(config().group(0)->groupChannel(0), "Director");
  EXPECT_EQ(config().group(1)->groupChannel(1), "Director");
  EXPECT_TRUE(engine_.called("setChannelLabels"));
  // The slot pop-up list is rebuilt: "N/A" stays first, the new label is in, and the old label
  // "Chan 0" is gone.
  const auto& slots = context_->lists.channelArray;
  EXPECT_EQ(slots.front(), "N/A");
  EXPECT_NE(std::find(slots.begin(), slots.end(), "Director"), slots.end());
  EXPECT_EQ(std::find(slots.begin(), slots.end(), "Chan 0"), slots.end());
  // The column header shows the abbreviation, not the label.
  EXPECT_EQ(users.columnTitle(column(users, "channel1")), "DIR");
}

TEST_F(SettingsTables, PasswordsAreMaskedUntilEdited) {
  SettingsTable users = table(SettingsTableKind::users);
  const std::size_t password = column(users, "password");
  // The shown text is the mask and never contains the stored password; only the edit text gives
  // the password itself.
  EXPECT_EQ(users.displayText(0, password), kMaskedPassword);
  EXPECT_EQ(users.displayText(0, password).find("secret"), std::string::npos);
  EXPECT_EQ(users.editText(0, password), "secret");
}

TEST_F(SettingsTables, NumericTextOrder) {
  struct Case {
    std::string a, b;
    int order;
  };
  // Digit runs compare as numbers, so 2 < 10, a2b < a10a, and "007" equals "7". Numbers sort
  // before "N/A", case is ignored, and the empty string sorts first.
  const std::vector<Case> cases = {{"2", "10", -1},   {"10", "N/A", -1},   {"chan 9", "Chan 10", -1},
                                   {"abc", "ABC", 0}, {"a2b", "a10a", -1}, {"007", "7", 0},
                                   {"", "a", -1},     {"b", "a", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(compareNumericIgnoringCase(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result.
    EXPECT_EQ(compareNumericIgnoringCase(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST_F(SettingsTables, SortingArrangesTheRowsAndTheNextSaveStoresThem) {
  SettingsTable channels = table(SettingsTableKind::channels);
  // One value for each of the seven channels; the two "N/A" values test a tie at the end.
  const std::vector<std::string> inputs{"10", "2", "N/A", "1", "3", "N/A", "20"};
  for (std::size_t row = 0; row < inputs.size(); ++row) {
    ASSERT_TRUE(channels.setText(row, column(channels, "channelInputNumber"), inputs[row]).applied());
  }
  // Clears engine calls, the store baseline and the backup flag, so that expectOrderOnly sees only
  // the sort.
  engine_.clear();
  storeChanged();
  config().clearKavorBackupNeeded();

  // Ascending numeric order gives 1, 2, 3, 10, 20, then both "N/A", as the shown list below
  // checks.
  expectOrderOnly(channels.sortBy(column(channels, "channelInputNumber"), true));
  std::vector<std::string> shown;
  for (std::size_t row = 0; row < channels.rowCount(); ++row) {
    shown.push_back(channels.displayText(row, column(channels, "channelInputNumber")));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"1", "2", "3", "10", "20", "N/A", "N/A"}));
  // The first stored channel is still the one with input "10", because sorting moves rows only in
  // the view.
  EXPECT_EQ(config().configuredChannels().front().inputNumberString(), "10") << "no record moves";

  SettingsTable users = table(SettingsTableKind::users);
  // Descending by name shows eve, dee, cid, bob, ann, that is, identifiers 4..0 by row.
  expectOrderOnly(users.sortBy(column(users, "userName"), false));
  EXPECT_EQ(users.sortColumn(), column(users, "userName"));
  EXPECT_EQ(users.identifiersOf({0, 1, 2, 3, 4}), (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(userIDs(), (std::vector<int>{0, 1, 2, 3, 4}));
  // A column without an order does nothing.
  EXPECT_EQ(users.sortBy(column(users, "password"), true).status, CommandStatus::ignored);
  EXPECT_EQ(users.identifiersOf({0, 1, 2, 3, 4}), (std::vector<int>{4, 3, 2, 1, 0}));

  // An edit on a sorted row reaches the record shown there, and the save it
  // makes stores the records in the order shown.
  ASSERT_TRUE(users.setText(0, column(users, "displayName"), "Eve E").applied());
  // Row 0 is eve under the sort, so the edit reached user 4 and not user 0.
  EXPECT_EQ(config().user(4)->displayName(), "Eve E");
  std::vector<int> readBack;
  // That save stores the users as shown. It also stores the channels in the order the earlier sort
  // showed them.
  const auto readAgain = reloaded();
  for (const auto& u : readAgain->configuredUsers()) readBack.push_back(u.userID());
  EXPECT_EQ(readBack, (std::vector<int>{4, 3, 2, 1, 0}));
  std::vector<std::string> channelInputs;
  for (const auto& ch : readAgain->configuredChannels()) channelInputs.push_back(ch.inputNumberString());
  EXPECT_EQ(channelInputs, shown) << "every sorted list is stored as shown";

  // A new record shows after the others until the rows are sorted again.
  const CommandResult created = users.create();
  ASSERT_TRUE(created.applied());
  // setUserName goes straight to the configuration to give the new user a name, without going
  // through the table.
  ASSERT_TRUE(config().setUserName(created.identifier, "cat").applied());
  // The new user shows at the end, even though its name would sort elsewhere.
  EXPECT_EQ(users.identifiersOf({0, 1, 2, 3, 4, 5}), (std::vector<int>{4, 3, 2, 1, 0, created.identifier}));
  // Re-applies the descending name sort: eve, dee, cid, cat, bob, ann. This puts the new
  // identifier between 2 and 1.
  users.rearrange();
  EXPECT_EQ(users.identifiersOf({0, 1, 2, 3, 4, 5}), (std::vector<int>{4, 3, 2, created.identifier, 1, 0}));
}

TEST_F(SettingsTables, DraggingStoresTheMovedRowsAndSelectsThem) {
  struct Case {
    std::vector<std::size_t> rows;
    std::size_t drop;
    std::vector<int> order;
    std::vector<std::size_t> selected;
  };
  // Moved rows keep their table order and land before the drop row, with the drop row counted
  // among the old rows. Example: rows {4, 0} dropped at 2 move ids 0 and 4, in that order, before
  // id 2, giving 1, 0, 4, 2, 3 and selecting rows 1 and 2. A drop at 5 or at 99 appends, and
  // dropping row 2 on itself changes nothing.
  const std::vector<Case> cases = {
      {{1, 3}, 0, {1, 3, 0, 2, 4}, {0, 1}}, {{0}, 5, {1, 2, 3, 4, 0}, {4}},  {{4, 0}, 2, {1, 0, 4, 2, 3}, {1, 2}},
      {{2}, 2, {0, 1, 2, 3, 4}, {2}},       {{2}, 99, {0, 1, 3, 4, 2}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows) + " -> " + std::to_string(c.drop));
    // Back to ids 0..4 in order.
    std::vector<std::size_t> back(5);
    // back[id] is the current row of that id. Handing it to reorderRows puts ids 0..4 back in
    // order before each case.
    for (std::size_t row = 0; row < 5; ++row)
      back[static_cast<std::size_t>(config().configuredUsers()[row].userID())] = row;
    ASSERT_TRUE(config().reorderRows(RecordTable::users, back).applied());
    engine_.clear();
    config().clearKavorBackupNeeded();

    SettingsTable users = table(SettingsTableKind::users);
    // dragRows returns the rows to select after the move.
    EXPECT_EQ(users.dragRows(c.rows, c.drop), c.selected);
    EXPECT_EQ(userIDs(), c.order);
    // A drag neither pushes to nor reloads the engine, yet it flags a backup and is stored.
    EXPECT_TRUE(engine_.calls.empty()) << "the engine is not reloaded";
    EXPECT_TRUE(config().kavorBackupNeeded());
    std::vector<int> readBack;
    const auto readAgain = reloaded();
    for (const auto& u : readAgain->configuredUsers()) readBack.push_back(u.userID());
    EXPECT_EQ(readBack, c.order) << "the dragged order is what the next start reads";
  }
  SettingsTable users = table(SettingsTableKind::users);
  // Row 7 is past the five users, so the drag is refused and nothing is selected.
  EXPECT_TRUE(users.dragRows({7}, 0).empty()) << "a row past the end is refused";
  SettingsTable feeds = table(SettingsTableKind::programFeeds);
  // The feed table refuses any drag.
  EXPECT_TRUE(feeds.dragRows({1}, 0).empty()) << "program feeds keep their order";
}

TEST_F(SettingsTables, ADragOnSortedRowsStoresTheRowsAsShownAndEndsTheSort) {
  // Stored 0..4; shown by name descending: eve, dee, cid, bob, ann.
  SettingsTable users = table(SettingsTableKind::users);
  // Sorted by name, descending.
  ASSERT_TRUE(users.sortBy(column(users, "userName"), false).applied());
  // ann (shown last) to the top.
  EXPECT_EQ(users.dragRows({4}, 0), (std::vector<std::size_t>{0}));
  // The other rows keep their shown order, so the stored order becomes ann, eve, dee, cid, bob,
  // and the view stops sorting.
  EXPECT_FALSE(users.sortColumn().has_value()) << "the sort has ended";
  EXPECT_EQ(userIDs(), (std::vector<int>{0, 4, 3, 2, 1}));
  EXPECT_EQ(users.identifiersOf({0, 1, 2, 3, 4}), (std::vector<int>{0, 4, 3, 2, 1}));
  std::vector<int> readBack;
  const auto readAgain = reloaded();
  for (const auto& u : readAgain->configuredUsers()) readBack.push_back(u.userID());
  EXPECT_EQ(readBack, (std::vector<int>{0, 4, 3, 2, 1}));
}

TEST_F(SettingsTables, ChannelHeadersFollowTheSelectedGroup) {
  SettingsTable users = table(SettingsTableKind::users);
  // Headers of the six channel slot columns, slot 1 first.
  auto titles = [&] {
    std::vector<std::string> out;
    for (int slot = 1; slot <= 6; ++slot)
      out.push_back(users.columnTitle(column(users, "channel" + std::to_string(slot))));
    return out;
  };
  EXPECT_EQ(settleSelectedGroup(*context_), "Crew");
  // With the fixture's labels, every Crew slot header reads "Cha".
  EXPECT_EQ(titles(), (std::vector<std::string>{"Cha", "Cha", "Cha", "Cha", "Cha", "Cha"}));

  SettingsTable channels = table(SettingsTableKind::channels);
  // Row 6 is channel 6, which is slot 1 of Stage.
  ASSERT_TRUE(channels.setText(6, column(channels, "channelAbbreviation"), "ST").applied());
  // The group name matches without regard to case, and the choice is stored as the group's index.
  ASSERT_TRUE(chooseGroup(*context_, "stage").applied());
  EXPECT_EQ(config().userPreference().selectedGroup, 1);
  // Slots 3..6 hold "N/A"; slot 1 is channel 6, slot 2 channel 0.
  EXPECT_EQ(titles(), (std::vector<std::string>{"ST", "Cha", "N/A", "N/A", "N/A", "N/A"}));

  // A name of no group changes nothing.
  EXPECT_EQ(chooseGroup(*context_, "Nowhere").status, CommandStatus::ignored);
  EXPECT_EQ(config().userPreference().selectedGroup, 1);
}

TEST_F(SettingsTables, WithoutTheSelectedGroupTheFirstIsChosenAndStored) {
  config().userPreference().selectedGroup = 9;
  // Group 9 does not exist, so settling falls back to the first group and stores its index 0, as
  // the reload shows.
  EXPECT_EQ(settleSelectedGroup(*context_), "Crew");
  EXPECT_EQ(reloaded()->userPreference().selectedGroup, 0);
  // Names come in stored group order.
  EXPECT_EQ(groupSelectionNames(config()), (std::vector<std::string>{"Crew", "Stage"}));
}

TEST_F(SettingsTables, ConfirmationsActOnIdentifiersNotRows) {
  // Cid talks in Stage, so deleting Stage asks first.
  ASSERT_TRUE(chooseGroup(*context_, "Stage").applied());
  SettingsTable users = table(SettingsTableKind::users);
  // Row 2 is cid; with Stage selected, column channel1 is channel 6.
  ASSERT_TRUE(users.setTalk(2, column(users, "channel1"), true).applied());

  SettingsTable groups = table(SettingsTableKind::groups);
  // Identifiers are taken before the rows move; at this point row 1 is Stage.
  const std::vector<int> chosen = groups.identifiersOf({1});
  // Without confirmation, a group in use is not deleted; the user is asked instead.
  const CommandResult question = groups.remove(chosen, false);
  ASSERT_EQ(question.status, CommandStatus::needsConfirmation);
  EXPECT_EQ(question.title, "Group Currently in Use");
  EXPECT_EQ(config().configuredGroups().size(), 2u);

  // While the question is open the rows move; the answer still deletes Stage.
  ASSERT_TRUE(groups.dragRows({1}, 0).size() == 1);
  // Confirms using the saved identifiers, so Stage is deleted even though it now shows at row 0.
  ASSERT_TRUE(groups.remove(chosen, true).applied());
  ASSERT_EQ(config().configuredGroups().size(), 1u);
  EXPECT_EQ(config().configuredGroups()[0].groupName(), "Crew");
  EXPECT_EQ(reloaded()->configuredGroups().size(), 1u);
}

TEST_F(SettingsTables, AddAndRemoveFollowTheLimits) {
  SettingsTable channels = table(SettingsTableKind::channels);
  const CommandResult created = channels.create();
  ASSERT_TRUE(created.applied());
  // Channels 0..6 already exist, so the new channel gets 7.
  EXPECT_EQ(created.identifier, 7);
  // The row is looked up by identifier rather than assumed from position.
  const std::size_t row = *channels.rowOf(7);
  EXPECT_EQ(channels.setText(row, column(channels, "channelLabel"), "Extra").status, CommandStatus::applied);
  ASSERT_TRUE(channels.setText(row, column(channels, "channelAbbreviation"), "EX").applied());
  // An unused channel is removed at once. Channel 0 belongs to both groups and is refused.
  ASSERT_TRUE(channels.remove({7}, false).applied());
  EXPECT_EQ(channels.remove({0}, false).title, "Channel Currently in Use");

  SettingsTable users = table(SettingsTableKind::users);
  ASSERT_TRUE(users.setChecked(1, column(users, "enabled"), true).applied());
  // Removing users 0, 1 and 2 together is refused, and all five users stay.
  const CommandResult refused = users.remove({0, 1, 2}, false);
  EXPECT_EQ(refused.title, "Remove User Error");
  EXPECT_EQ(config().configuredUsers().size(), 5u);
}

TEST_F(SettingsTables, ValueListsOfThePopUpCells) {
  // The standard lists are built without any configuration.
  const SettingsValueLists lists = SettingsValueLists::standard();
  // The dB list runs from "+10 db" first through "0 db" at index 10 to "-20 db" last, 31 entries.
  // The duck list ends in minus infinity right after "-31 db". The GPIO list starts with "N/A" and
  // ends at "127".
  ASSERT_EQ(lists.dbArray.size(), 31u);
  EXPECT_EQ(lists.dbArray.front(), "+10 db");
  EXPECT_EQ(lists.dbArray[10], "0 db");
  EXPECT_EQ(lists.dbArray.back(), "-20 db");
  ASSERT_EQ(lists.ifbDuckArray.size(), 33u);
  EXPECT_EQ(lists.ifbDuckArray[31], "-31 db");
  EXPECT_EQ(lists.ifbDuckArray.back(), "-\u221E db");
  ASSERT_EQ(lists.gateThresholdArray.size(), 13u);
  EXPECT_EQ(lists.gateThresholdArray[11], "-57 db");
  ASSERT_EQ(lists.gpioValuesArray.size(), 128u);
  EXPECT_EQ(lists.gpioValuesArray.front(), "N/A");
  EXPECT_EQ(lists.gpioValuesArray.back(), "127");

  // Device inputs, then the channel labels sorted without regard to case.
  SettingsTable channels = table(SettingsTableKind::channels);
  // Labels become L0..L6, then rows 0 and 1 are renamed "Stage" and "band", so L0 and L1
  // disappear.
  for (std::size_t row = 0; row < channels.rowCount(); ++row) {
    ASSERT_TRUE(channels.setText(row, column(channels, "channelLabel"), "L" + std::to_string(row)).applied());
  }
  ASSERT_TRUE(channels.setText(0, column(channels, "channelLabel"), "Stage").applied());
  ASSERT_TRUE(channels.setText(1, column(channels, "channelLabel"), "band").applied());
  // Two inputs now, so the feed list offers two audio inputs.
  context_->lists.inputArray = {"N/A", "1", "2"};
  context_->lists.rebuildPfArray(config());
  // The list is "OFF", then one "Audio Input n" for each input other than "N/A", then the channel
  // labels ordered without regard to case: "band" before "L2", and "Stage" after "L6".
  const std::vector<std::string> expected{"OFF", "Audio Input 1", "Audio Input 2", "band", "L2", "L3", "L4", "L5",
                                          "L6",  "Stage"};
  EXPECT_EQ(context_->lists.pfArray, expected);
  // The slot list holds "N/A" followed by the same label order.
  context_->lists.rebuildChannelArray(config());
  EXPECT_EQ(context_->lists.channelArray.front(), "N/A");
  EXPECT_EQ(context_->lists.channelArray[1], "band");
  EXPECT_EQ(context_->lists.channelArray.back(), "Stage");
}

}  // namespace
}  // namespace talvo::config_test
