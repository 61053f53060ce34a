// The rules that walk records read them in the order the tables show: after
// a header sort, the sorted order. Each rule is run on the same records
// shown as stored and shown sorted, and must follow what is shown: the
// refused deletion, the duplicate-name alerts, the paste position, the
// engine's reports by user name, and every save, export, push and backup.

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>

#include "app/core/settings/CopyPaste.h"
#include "app/core/settings/SettingsTables.h"
#include "model/ConfigurationDictionary.h"
#include "model/config_test_support.h"

namespace talvo::config_test {
namespace {

class ArrangedOrder : public ConfigFixture {
 protected:
  void TearDown() override {
    context_.reset();
    ConfigFixture::TearDown();
  }

  // Stores the lists as an earlier run (or an import) left them, starts, and
  // opens the tables on them. Without users: ann(0)..eve(4).
  void open(std::vector<ZRKConfiguredUser> users = {}, std::vector<ZRKConfiguredChannel> channels = {},
            std::vector<ZRKConfiguredGroup> groups = {}) {
    context_.reset();
    if (channels.empty()) channels = numberedChannels(7);
    if (groups.empty()) {
      groups = {makeGroup(0, "Crew", {channels.begin(), channels.begin() + 6}),
                makeGroup(1, "Stage", {channels[6], channels[0]})};
    }
    if (users.empty()) {
      const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
      for (int i = 0; i < 5; ++i) users.push_back(makeUser(names[i], i));
    }
    storeChannels(channels);
    storeGroups(groups);
    storeUsers(users);
    std::vector<ZRKConfiguredPF> feeds;
    for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n));
    storeFeeds(feeds);
    start();
    context_ = std::make_unique<SettingsTablesContext>(config());
  }

  SettingsTable table(SettingsTableKind kind) { return SettingsTable(*context_, kind); }
  void sort(SettingsTableKind kind, const std::string& columnId, bool ascending) {
    SettingsTable t = table(kind);
    const auto column = t.columnIndex(columnId);
    ASSERT_TRUE(column.has_value()) << columnId;
    ASSERT_TRUE(t.sortBy(*column, ascending).applied());
  }
  std::vector<int> shownUsers() {
    SettingsTable users = table(SettingsTableKind::users);
    std::vector<std::size_t> rows(users.rowCount());
    for (std::size_t row = 0; row < rows.size(); ++row) rows[row] = row;
    return users.identifiersOf(rows);
  }
  static std::vector<int> idsOf(const std::vector<ZRKConfiguredUser>& users) {
    std::vector<int> ids;
    for (const ZRKConfiguredUser& user : users) ids.push_back(user.userID());
    return ids;
  }
  static std::vector<int> numbersOf(const std::vector<ZRKConfiguredChannel>& channels) {
    std::vector<int> numbers;
    for (const ZRKConfiguredChannel& channel : channels) numbers.push_back(channel.channelNumber());
    return numbers;
  }
  static std::vector<std::string> namesOf(const std::vector<ZRKConfiguredGroup>& groups) {
    std::vector<std::string> names;
    for (const ZRKConfiguredGroup& group : groups) names.push_back(group.groupName());
    return names;
  }

  std::unique_ptr<SettingsTablesContext> context_;
};

TEST_F(ArrangedOrder, TheRefusedDeletionNamesTheFirstEnabledUserShown) {
  // dee and eve are enabled; shown by name descending, eve comes first.
  const std::vector<std::function<CommandResult(const std::vector<int>&)>> paths = {
      [this](const std::vector<int>& ids) { return table(SettingsTableKind::users).remove(ids, false); },
      [this](const std::vector<int>& ids) { return CopyPaste(*context_).cut(SettingsView::users, ids, true); },
  };
  for (const bool sorted : {false, true}) {
    for (std::size_t path = 0; path < paths.size(); ++path) {
      SCOPED_TRACE(std::string(sorted ? "sorted" : "as stored") + (path == 0 ? ", remove button" : ", cut"));
      std::vector<ZRKConfiguredUser> users;
      const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
      for (int i = 0; i < 5; ++i) users.push_back(makeUser(names[i], i));
      users[3].setEnabled(true);
      users[4].setEnabled(true);
      open(users);
      if (sorted) sort(SettingsTableKind::users, "userName", false);
      // The selection as the table reports it: the selected rows' users in
      // row order (rows 0 and 1 when sorted, rows 3 and 4 as stored).
      SettingsTable usersTable = table(SettingsTableKind::users);
      const std::vector<int> selected =
          usersTable.identifiersOf(sorted ? std::vector<std::size_t>{0, 1, 2} : std::vector<std::size_t>{2, 3, 4});
      const std::string before = storeText();
      const CommandResult result = paths[path](selected);
      ASSERT_EQ(result.status, CommandStatus::refused);
      EXPECT_EQ(result.title, "Remove User Error");
      EXPECT_EQ(result.text, std::string("You cannot delete user '") + (sorted ? "eve" : "dee") +
                                 "' because they are still enabled.\n\nPlease disable this user before deleting");
      EXPECT_EQ(config().configuredUsers().size(), 5u) << "nobody removed";
      EXPECT_EQ(storeText(), before);
    }
  }
}

TEST_F(ArrangedOrder, DuplicateAlertsNameTheFirstOtherRecordShown) {
  // Names that differ only in letter case come in by import. Shown sorted,
  // the upper-case record of each pair comes first; stored, the other.
  std::vector<ZRKConfiguredUser> users = {makeUser("cam", 0), makeUser("ann", 1), makeUser("CAM", 2)};
  users[0].setDisplayName("zz");
  users[1].setDisplayName("mm");
  users[2].setDisplayName("aa");
  std::vector<ZRKConfiguredChannel> channels = numberedChannels(7);
  channels[0] = makeChannel(0, "Mix");
  channels[1] = makeChannel(1, "Desk");
  channels[2] = makeChannel(2, "MIX");
  channels[0].setAbbreviation("zz");
  channels[1].setAbbreviation("mm");
  channels[2].setAbbreviation("aa");
  const std::vector<ZRKConfiguredGroup> groups = {
      makeGroup(0, "Crew", {channels[5]}), makeGroup(1, "Stage", {channels[6]}), makeGroup(2, "CREW", {channels[3]})};
  open(users, channels, groups);

  struct Case {
    SettingsTableKind kind;
    std::string sortColumn;  // ascending
    int identifier;          // the record renamed
    std::string column;
    std::string text;
    std::string title;
    std::function<std::string(const std::string&)> message;
    std::string storedFirst;
    std::string shownFirst;
  };
  const std::vector<Case> cases = {
      {SettingsTableKind::users, "displayName", 1, "userName", "Cam", "Duplicate User Name",
       [](const std::string& name) { return "You have already configured a user named " + name; }, "cam", "CAM"},
      {SettingsTableKind::channels, "channelAbbreviation", 1, "channelLabel", "mix", "Duplicate Channel Label",
       [](const std::string& name) {
         return "You have two channels labelled '" + name + "'\n\nAll channel labels must be unique";
       },
       "Mix", "MIX"},
      {SettingsTableKind::groups, "channel1", 1, "groupName", "crew", "Duplicate Group Name",
       [](const std::string& name) {
         return "You have two groups named '" + name + "'\n\nAll group names must be unique";
       },
       "Crew", "CREW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const bool sorted : {false, true}) {
      if (sorted) sort(c.kind, c.sortColumn, true);
      SettingsTable t = table(c.kind);
      const auto row = t.rowOf(c.identifier);
      ASSERT_TRUE(row.has_value());
      const std::string before = storeText();
      const CommandResult result = t.setText(*row, t.columnIndex(c.column).value(), c.text);
      ASSERT_EQ(result.status, CommandStatus::refused) << (sorted ? "sorted" : "as stored");
      EXPECT_EQ(result.title, c.title);
      EXPECT_EQ(result.text, c.message(sorted ? c.shownFirst : c.storedFirst)) << (sorted ? "sorted" : "as stored");
      EXPECT_EQ(storeText(), before) << "nothing saved";
    }
  }
}

TEST_F(ArrangedOrder, APasteGoesRightAfterTheSelectedRowShown) {
  struct Case {
    const char* name;
    bool sorted;
    std::vector<std::size_t> selectedRows;
    std::size_t pastedRow;
    std::vector<int> shownOthers;  // the other users' identifiers as shown afterwards
  };
  // Sorted by name descending: eve, dee, cid, bob, ann. bob is copied; its
  // paste "bob1" would sort between cid and bob.
  const std::vector<Case> cases = {
      {"sorted, first row selected", true, {0}, 1, {4, 3, 2, 1, 0}},
      {"sorted, last row selected", true, {4}, 5, {4, 3, 2, 1, 0}},
      {"sorted, no selection", true, {}, 5, {4, 3, 2, 1, 0}},
      {"as stored, first row selected", false, {0}, 1, {0, 1, 2, 3, 4}},
      {"as stored, no selection", false, {}, 5, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    if (c.sorted) sort(SettingsTableKind::users, "userName", false);
    CopyPaste copyPaste(*context_);
    ASSERT_TRUE(copyPaste.copy(SettingsView::users, {1}));
    SettingsTable users = table(SettingsTableKind::users);
    const CommandResult pasted = copyPaste.paste(SettingsView::users, users.identifiersOf(c.selectedRows));
    ASSERT_TRUE(pasted.applied()) << pasted.title << ": " << pasted.text;
    EXPECT_EQ(config().user(pasted.identifier)->userName(), "bob1");
    std::vector<int> expected = c.shownOthers;
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.pastedRow), pasted.identifier);
    EXPECT_EQ(shownUsers(), expected);
    EXPECT_EQ(idsOf(engine_.users), expected) << "pushed as shown";
    EXPECT_EQ(idsOf(reloaded()->configuredUsers()), expected) << "stored as shown";
  }
}

TEST_F(ArrangedOrder, EngineReportsGoToTheFirstUserShownOfThatName) {
  // Two users of one exact name (an import can bring them); the second
  // stored is shown first when sorted by display name.
  std::vector<ZRKConfiguredUser> users = {makeUser("cam", 0), makeUser("cam", 1), makeUser("ann", 2)};
  users[0].setDisplayName("zz");
  users[1].setDisplayName("aa");
  open(users);
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "sorted" : "as stored");
    if (sorted) sort(SettingsTableKind::users, "displayName", true);
    const int expected = sorted ? 1 : 0;
    const int status = sorted ? 2 : 1;
    EXPECT_EQ(config().setUserOnlineStatus("cam", status), expected);
    EXPECT_EQ(config().user(expected)->onlineStatus(), status);
    EXPECT_EQ(config().user(1 - expected)->onlineStatus(), sorted ? 1 : 0) << "the other keeps its state";
    const std::string token = sorted ? "token-sorted" : "token-stored";
    ASSERT_TRUE(config().setUserDeviceInfo("cam", token, 2, "en_GB"));
    EXPECT_EQ(config().user(expected)->pushNotificationToken(), token);
    EXPECT_NE(config().user(1 - expected)->pushNotificationToken(), token);
  }
}

TEST_F(ArrangedOrder, EverySaveExportPushAndBackupTakesTheOrderShown) {
  open();
  const std::string before = storeText();
  sort(SettingsTableKind::users, "userName", false);
  sort(SettingsTableKind::channels, "channelLabel", false);
  sort(SettingsTableKind::groups, "groupName", false);
  EXPECT_EQ(storeText(), before) << "a sort alone saves nothing";
  EXPECT_TRUE(engine_.calls.empty()) << "nor pushes";
  EXPECT_FALSE(config().kavorBackupNeeded()) << "nor marks a backup";

  // One edit: its save stores every list as shown.
  SettingsTable users = table(SettingsTableKind::users);
  ASSERT_TRUE(users.setText(2, users.columnIndex("displayName").value(), "Cid C").applied());
  const std::vector<int> usersShown = {4, 3, 2, 1, 0};
  const std::vector<int> channelsShown = {6, 5, 4, 3, 2, 1, 0};
  const std::vector<std::string> groupsShown = {"Stage", "Crew"};
  EXPECT_EQ(config().user(2)->displayName(), "Cid C");

  const auto stored = reloaded();
  EXPECT_EQ(idsOf(stored->configuredUsers()), usersShown) << "stored";
  EXPECT_EQ(numbersOf(stored->configuredChannels()), channelsShown);
  EXPECT_EQ(namesOf(stored->configuredGroups()), groupsShown);

  EXPECT_EQ(idsOf(engine_.users), usersShown) << "pushed";
  EXPECT_EQ(numbersOf(engine_.channels), channelsShown);
  EXPECT_EQ(namesOf(engine_.groups), groupsShown);

  const ConfigurationDictionary backup = config().createSaveDictionary(false, false);
  const auto backedUp = decodeConfiguration(backup);
  ASSERT_TRUE(backedUp.has_value());
  EXPECT_EQ(idsOf(*backedUp->users), usersShown) << "backed up";
  EXPECT_EQ(numbersOf(*backedUp->channels), channelsShown);
  EXPECT_EQ(namesOf(*backedUp->groups), groupsShown);

  ASSERT_TRUE(config().exportConfigurationFile(path("out.talvo")).ok);
  const auto file = configurationDictionaryFromText(readFile(path("out.talvo")));
  ASSERT_TRUE(file.has_value());
  const auto exported = decodeConfiguration(*file);
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(idsOf(*exported->users), usersShown) << "exported";
  EXPECT_EQ(numbersOf(*exported->channels), (std::vector<int>{0, 1, 2, 3, 4, 5, 6})) << "the file's channels by number";
  EXPECT_EQ(namesOf(*exported->groups), groupsShown);
}

// After an add and a delete in a sorted table the rows stay on their
// records, the new one after the others, and a save stores the records in
// exactly the order shown, not in the order of the lists behind the rows.
TEST_F(ArrangedOrder, AfterAnAddAndADeleteInASortedTableASaveStoresTheOrderShown) {
  // Channels 6 to 8 are in no group, so one of them can go.
  const std::vector<ZRKConfiguredChannel> channels = numberedChannels(9);
  open({}, channels, {makeGroup(0, "Crew", {channels.begin(), channels.begin() + 6})});
  sort(SettingsTableKind::users, "userName", false);
  sort(SettingsTableKind::channels, "channelLabel", false);

  SettingsTable users = table(SettingsTableKind::users);
  const CommandResult user = users.create();
  ASSERT_TRUE(user.applied());
  ASSERT_TRUE(config().setUserName(user.identifier, "fay").applied());
  ASSERT_TRUE(config().setUserPassword(user.identifier, "secret1").applied());
  ASSERT_TRUE(users.remove({users.recordIdentifier(1)}, true).applied());  // dee

  SettingsTable channelRows = table(SettingsTableKind::channels);
  const CommandResult channel = channelRows.create();
  ASSERT_TRUE(channel.applied());
  ASSERT_TRUE(config().setChannelLabel(channel.identifier, "Chan 9").applied());
  ASSERT_TRUE(config().setChannelAbbreviation(channel.identifier, "C9").applied());
  ASSERT_TRUE(channelRows.remove({channelRows.recordIdentifier(1)}, true).applied());  // Chan 7

  // Saved before the rows are drawn again: the save alone must find the
  // records the rows show.
  ASSERT_TRUE(config().saveConfig(false, false).file.ok);
  const auto stored = reloaded();

  auto shown = [&](SettingsTableKind kind) {
    SettingsTable rows = table(kind);
    std::vector<std::size_t> all(rows.rowCount());
    std::iota(all.begin(), all.end(), 0);
    return rows.identifiersOf(all);
  };
  const std::vector<int> usersShown = shown(SettingsTableKind::users);
  const std::vector<int> channelsShown = shown(SettingsTableKind::channels);
  EXPECT_EQ(usersShown, (std::vector<int>{4, 2, 1, 0, 5}));
  EXPECT_EQ(channelsShown, (std::vector<int>{8, 6, 5, 4, 3, 2, 1, 0, 9}));
  EXPECT_EQ(idsOf(stored->configuredUsers()), usersShown);
  EXPECT_EQ(numbersOf(stored->configuredChannels()), channelsShown);
}

TEST_F(ArrangedOrder, ARestoreShowsItsRecordsSortedAndStoresThemSo) {
  open();
  sort(SettingsTableKind::users, "userName", true);
  // A file whose users carry the identifiers of the shown ones, in another
  // order: rows held by identifier would store them out of order.
  std::vector<ZRKConfiguredUser> restored;
  const char* names[] = {"zoe", "yan", "xia", "wes", "val"};
  for (int i = 0; i < 5; ++i) restored.push_back(makeUser(names[i], i));
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  dictionary.userData = archiveRootArray(restored);
  const RestoreReport report = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(shownUsers(), (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(idsOf(reloaded()->configuredUsers()), (std::vector<int>{4, 3, 2, 1, 0}));
}

// An arrangement the configuration cannot trust (a record missing or shown
// twice) never costs a record: the lists are saved as they are.
class BrokenArrangement final : public RecordArrangement {
 public:
  std::vector<std::size_t> arrangedPositions(RecordTable table) override {
    if (table == RecordTable::users) return {1, 1, 0};
    return positions;
  }
  void recordInserted(RecordTable, std::size_t, std::size_t) override {}
  void recordsReplaced() override {}
  std::vector<std::size_t> positions;
};

TEST_F(ArrangedOrder, AnArrangementThatLosesARecordIsNotTrusted) {
  storeUsers({makeUser("ann", 0), makeUser("bob", 1), makeUser("cid", 2)});
  start();
  BrokenArrangement broken;
  config().setRecordArrangement(&broken);
  EXPECT_EQ(config().arrangedPositions(RecordTable::users), (std::vector<std::size_t>{0, 1, 2}));
  ASSERT_TRUE(config().setUserDisplayName(1, "Bob B").applied());
  EXPECT_EQ(idsOf(reloaded()->configuredUsers()), (std::vector<int>{0, 1, 2}));
  config().setRecordArrangement(nullptr);
}

}  // namespace
}  // namespace talvo::config_test
