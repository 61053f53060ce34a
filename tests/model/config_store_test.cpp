// Loading the configuration from the preferences store with its repairs, and
// saving it back.

#include "config_test_support.h"

namespace talvo::config_test {
namespace {

using ConfigStore = ConfigFixture;

TEST_F(ConfigStore, EmptyStoreLoadsTheStartingPoint) {
  // With nothing stored, preference, channels and group are all built from defaults and the report
  // flags each one.
  const LoadReport report = load();
  EXPECT_TRUE(report.preferenceDefaulted);
  EXPECT_TRUE(report.channelsDefaulted);
  EXPECT_TRUE(report.groupDefaulted);
  EXPECT_EQ(config().userPreference(), ZRKUserPreference());
  ASSERT_EQ(config().configuredChannels().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const ZRKConfiguredChannel& channel = config().configuredChannels()[static_cast<std::size_t>(i)];
    EXPECT_EQ(channel.channelNumber(), i);
    EXPECT_EQ(channel.fullLabel(), "Channel " + std::to_string(i + 1));
  }
  ASSERT_EQ(config().configuredGroups().size(), 1u);
  EXPECT_EQ(config().configuredGroups()[0].groupName(), "Default");
  // The default group puts channel i in slot i for the six default channels.
  EXPECT_EQ(config().configuredGroups()[0].groupChannelInt(5), 5);
  EXPECT_TRUE(config().configuredUsers().empty());
  EXPECT_TRUE(config().configuredPFs().empty());
  // With no reset interval stored, the daily reset is the last line logged.
  EXPECT_EQ(report.logLines.back(), "Audio devices will reset automatically at 3AM daily");
}

TEST_F(ConfigStore, SessionStartMakesFeedsAndSavesOnceWithPendingBackup) {
  load();
  config().setEngine(&engine_);
  config().setInputArray({"N/A", "1", "2"});
  // Returns true because no feeds were stored, so 64 are made from the input list.
  ASSERT_TRUE(config().createDefaultProgramFeedsIfNeeded());
  EXPECT_TRUE(config().saveAfterInit());
  // A full save is refused until finishInit() has run, so the engine has not been pushed to
  // either.
  EXPECT_FALSE(config().saveConfig(true, true).performed) << "no full save before the start has finished";
  EXPECT_EQ(engine_.pushes(), 0);

  // finishInit() performs the pending save once, pushes once to the engine and marks an online
  // backup as needed.
  const SaveResult save = config().finishInit();
  EXPECT_TRUE(save.performed);
  EXPECT_TRUE(save.file.ok) << save.file.error;
  EXPECT_EQ(engine_.pushes(), 1);
  EXPECT_TRUE(config().kavorBackupNeeded());

  auto again = reloaded();
  ASSERT_EQ(again->configuredPFs().size(), 64u);
  EXPECT_EQ(again->configuredPFs()[1].feedSourceIndex(), 1);
  EXPECT_EQ(again->configuredPFs()[2].feedSource(), "OFF");
  // Once feeds are stored, loading them again makes none.
  EXPECT_FALSE(again->createDefaultProgramFeedsIfNeeded()) << "stored feeds are not made again";
}

TEST_F(ConfigStore, PartialStoreKeepsWhatIsThereAndBuildsTheRest) {
  // Eight channels numbered from 10: the built group maps slot i to channel 10 + i, so slot 5
  // holds "Chan 15".
  storeChannels(numberedChannels(8, 10));
  load();
  ASSERT_EQ(config().configuredChannels().size(), 8u);
  ASSERT_EQ(config().configuredGroups().size(), 1u);
  const ZRKConfiguredGroup& group = config().configuredGroups()[0];
  EXPECT_EQ(group.groupChannelInt(0), 10);
  EXPECT_EQ(group.groupChannel(5), "Chan 15");
  EXPECT_EQ(group.groupChannelInt(6), -1) << "slots 7 and 8 stay empty";
  EXPECT_TRUE(config().configuredUsers().empty());
}

TEST_F(ConfigStore, DamagedListIsKeptAsideAndDoesNotEmptyTheOthers) {
  storeChannels(numberedChannels(7));
  storeGroups({makeGroup(0, "Crew")});
  // An object that is not an archive makes only the users list unreadable; channels and groups
  // still load.
  store_->setValue(kConfiguredUsersKey, nlohmann::json{{"not", "an archive"}});
  ASSERT_TRUE(store_->synchronize());

  const LoadReport report = load();
  EXPECT_EQ(config().configuredChannels().size(), 7u);
  EXPECT_EQ(config().configuredGroups()[0].groupName(), "Crew");
  EXPECT_TRUE(config().configuredUsers().empty());
  ASSERT_EQ(report.keptAside.size(), 1u);
  bool reported = false;
  for (const auto& line : report.logLines) reported = reported || line.find("users") != std::string::npos;
  EXPECT_TRUE(reported);

  // The next save replaces the damaged value; the copy still holds it.
  config().finishInit();
  ASSERT_TRUE(config().saveConfig(false, false).file.ok);
  EXPECT_EQ(readFile(storeFile()).find("an archive"), std::string::npos);
  EXPECT_NE(readFile(report.keptAside[0]).find("an archive"), std::string::npos);
}

TEST_F(ConfigStore, ListWithAnUnreadableRecordKeepsTheOthersAndReports) {
  nlohmann::json archive = archiveRootArray(std::vector<ZRKConfiguredUser>{makeUser("ann", 0), makeUser("bob", 1)});
  // Changing one record's class makes that record unreadable; the other still loads and the log
  // says "1 of 2".
  archive["$root"]["array"][1]["obj"]["$class"] = "SomethingElse";
  store_->setValue(kConfiguredUsersKey, archive);
  ASSERT_TRUE(store_->synchronize());

  const LoadReport report = load();
  ASSERT_EQ(config().configuredUsers().size(), 1u);
  EXPECT_EQ(config().configuredUsers()[0].userName(), "ann");
  EXPECT_EQ(report.keptAside.size(), 1u);
  bool reported = false;
  for (const auto& line : report.logLines) reported = reported || line.find("1 of 2") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(ConfigStore, ListsLongerThanAConfigurationKeepTheirFirstRecordsAndReport) {
  std::vector<ZRKConfiguredUser> users;
  // Identifiers wrap with i % kMaxUsers, so every identifier stays in range while the count passes
  // the limit.
  for (int i = 0; i < kMaxUsers + 3; ++i) users.push_back(makeUser("user" + std::to_string(i), i % kMaxUsers));
  std::vector<ZRKConfiguredGroup> groups;
  for (int i = 0; i < ZRKConfiguredGroup::kMaxGroups + 2; ++i)
    groups.push_back(makeGroup(i % 64, "G" + std::to_string(i)));
  std::vector<ZRKConfiguredPF> feeds;
  for (int i = 0; i < ZRKConfiguredPF::kMaxFeeds + 1; ++i) feeds.push_back(makeFeed(i % 64 + 1));
  storeUsers(users);
  storeChannels(numberedChannels(ZRKConfiguredChannel::kMaxChannels + 4));
  storeGroups(groups);
  storeFeeds(feeds);
  ASSERT_TRUE(store_->synchronize());

  const LoadReport report = load();
  struct Case {
    std::size_t loaded, limit;
    std::string firstName, lastName, expectedFirst, expectedLast, line;
  };
  const auto& u = config().configuredUsers();
  const auto& c = config().configuredChannels();
  const auto& g = config().configuredGroups();
  const auto& f = config().configuredPFs();
  // Each list is cut to its first records: 1027 users to 1024, 132 channels to 128, 66 groups to
  // 64 and 65 feeds to 64.
  const Case cases[] = {
      {u.size(), 1024, u.front().userName(), u.back().userName(), "user0", "user1023",
       "users could not be read completely (1024 of 1027"},
      {c.size(), 128, c.front().fullLabel(), c.back().fullLabel(), "Chan 0", "Chan 127",
       "channels could not be read completely (128 of 132"},
      {g.size(), 64, g.front().groupName(), g.back().groupName(), "G0", "G63",
       "groups could not be read completely (64 of 66"},
      {f.size(), 64, f.front().feedName(), f.back().feedName(), "1", "64",
       "program feeds could not be read completely (64 of 65"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.loaded, k.limit) << k.line;
    EXPECT_EQ(k.firstName, k.expectedFirst) << "the first records are kept";
    EXPECT_EQ(k.lastName, k.expectedLast);
    bool reported = false;
    for (const auto& line : report.logLines) reported = reported || line.find(k.line) != std::string::npos;
    EXPECT_TRUE(reported) << k.line;
  }
  // One copy of the store keeps the whole lists, as the next save replaces them.
  ASSERT_EQ(report.keptAside.size(), 1u);
  // "user1026" is the last of the 1027 users, so the kept copy holds the part the load dropped.
  EXPECT_NE(readFile(report.keptAside[0]).find("user1026"), std::string::npos);
}

TEST_F(ConfigStore, UnreadableStoreFileIsKeptAsideAndLoadsDefaults) {
  writeFile(storeFile(), "{ this is not json");
  // open() moves the unreadable file aside and reports its path; the load then builds the six
  // default channels.
  const PreferencesStore::OpenResult opened = store_->open();
  EXPECT_TRUE(opened.keptAside);
  load();
  EXPECT_EQ(config().configuredChannels().size(), 6u);
  EXPECT_EQ(readFile(opened.keptAsidePath), "{ this is not json");
}

TEST_F(ConfigStore, UserIdentifiersAreRepairedInArchiveOrder) {
  struct Case {
    std::vector<int> stored;
    std::vector<int> loaded;
  };
  // Identifiers that are negative, out of range or repeated get the smallest identifier no other
  // user holds, in archive order: in {3, -1, 0, 5000} the 0 keeps its place, so -1 gets 1 and 5000
  // gets 2.
  const std::vector<Case> cases = {
      {{-1, 5000}, {0, 1}},
      {{3, -1, 0, 5000}, {3, 1, 0, 2}},
      {{0, 0, 2}, {0, 1, 2}},  // a repeated identifier would make two users one
      {{7}, {7}},
  };
  for (const Case& c : cases) {
    std::vector<ZRKConfiguredUser> users;
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      users.push_back(makeUser("user" + std::to_string(i), c.stored[i]));
    storeUsers(users);
    load();
    std::vector<int> loaded;
    for (const auto& user : config().configuredUsers()) loaded.push_back(user.userID());
    EXPECT_EQ(loaded, c.loaded);
  }
}

TEST_F(ConfigStore, MembershipsFollowTheValidGroups) {
  ZRKUserPreference preference;
  preference.selectedGroup = 0;
  storePreference(preference);
  // Group 4 has no name, so only 0 and 9 can hold memberships.
  storeGroups({makeGroup(0, "Zero"), makeGroup(9, "Nine"), makeGroup(4, "")});  // group 4 is not valid
  ZRKConfiguredUser stale = makeUser("stale", 0);
  ZRKConfiguredUserGroup repeat(9);  // a repeated membership: the first one counts
  repeat.setChannelTalk(3, true);
  // stale names group 7, which does not exist, and group 9 twice; only the first membership of 9
  // is kept, so the talk flag on channel 3 is lost.
  stale.setGroups({ZRKConfiguredUserGroup(0), ZRKConfiguredUserGroup(7), ZRKConfiguredUserGroup(9), repeat});
  ZRKConfiguredUser bare = makeUser("bare", 1);
  bare.setChannelTalk(2, true);
  bare.setChannelListen(2, true);
  storeUsers({stale, bare});

  const LoadReport report = load();
  // Both users count: stale had memberships dropped and bare had none and gets one for each valid
  // group.
  EXPECT_EQ(report.membershipsRepaired, 2);
  auto numbers = [](const ZRKConfiguredUser& user) {
    std::vector<int> out;
    for (const auto& m : user.groups()) out.push_back(m.groupNumber());
    return out;
  };
  EXPECT_EQ(numbers(config().configuredUsers()[0]), (std::vector<int>{0, 9}));
  EXPECT_FALSE(config().configuredUsers()[0].groups()[1].channelTalk(3));
  const ZRKConfiguredUser& loadedBare = config().configuredUsers()[1];
  ASSERT_EQ(numbers(loadedBare), (std::vector<int>{0, 9}));
  // The selected group's membership carries the user's own flags; the other
  // has every flag off.
  EXPECT_TRUE(loadedBare.groups()[0].channelTalk(2));
  EXPECT_TRUE(loadedBare.groups()[0].channelListen(0));
  EXPECT_FALSE(loadedBare.groups()[1].channelTalk(2));
  EXPECT_FALSE(loadedBare.groups()[1].channelListen(0));
}

TEST_F(ConfigStore, SeveralDefaultFeedsLoadAsOne) {
  std::vector<ZRKConfiguredPF> feeds;
  // Feeds 2 and 5 are both marked default; the load keeps the first, feed 2, and clears feed 5,
  // which sits at index 4.
  for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n, "OFF", n == 2 || n == 5));
  storeFeeds(feeds);
  const LoadReport report = load();
  EXPECT_TRUE(report.extraDefaultFeedsCleared);
  EXPECT_EQ(config().getDefaultProgramFeed(), 2);
  EXPECT_FALSE(config().configuredPFs()[4].isDefault());
}

TEST_F(ConfigStore, ResetIntervalIsReadAtEveryLoad) {
  // The interval comes from its own store key, not from the stored preference record.
  store_->setValue(kResetIntervalKey, 15);
  const LoadReport report = load();
  EXPECT_EQ(config().userPreference().forceResetInterval, 15);
  EXPECT_EQ(report.logLines.back(), "Audio devices will reset every 15 minutes");
}

TEST_F(ConfigStore, PreferenceAloneIsSavedDuringStartUp) {
  load();
  config().userPreference().t3HasRunOnce = true;
  clock_.advance(std::chrono::seconds(5));
  // This save is allowed before finishInit(); it stamps the save time but writes only the
  // preference record and does not mark a backup as needed.
  const SaveResult save = config().saveUserPreferencesOnly(false, true);
  EXPECT_TRUE(save.performed);
  EXPECT_DOUBLE_EQ(config().lastConfigurationSave(), clock_.nowSeconds());
  EXPECT_FALSE(config().kavorBackupNeeded());
  EXPECT_FALSE(store_->value(kConfiguredUsersKey).has_value()) << "only the preference record is written";
  EXPECT_TRUE(reloaded()->userPreference().t3HasRunOnce);
}

TEST_F(ConfigStore, FullSaveStampsMarksClearsAndWritesValidRecordsOnly) {
  storeUsers({makeUser("ann", 0), makeUser("bob", 1, "abc")});  // bob's password is too short
  start();
  config().setForceNewLoginInfo(true);
  clock_.advance(std::chrono::seconds(42));
  indicators_.clear();

  // A full save stamps the time, marks a backup as needed, shows the in-progress indicator and
  // clears the new-login flag; with a false first argument the engine is not pushed to.
  const SaveResult save = config().saveConfig(false, true);
  ASSERT_TRUE(save.performed);
  EXPECT_TRUE(save.file.ok);
  EXPECT_DOUBLE_EQ(config().lastConfigurationSave(), clock_.nowSeconds());
  EXPECT_TRUE(config().kavorBackupNeeded());
  ASSERT_FALSE(indicators_.empty());
  EXPECT_EQ(indicators_.back(), BackupIndicator::inProgress);
  EXPECT_FALSE(config().forceNewLoginInfo());
  EXPECT_EQ(engine_.pushes(), 0) << "no reload asked";

  auto again = reloaded();
  // Only valid users are written, so bob with his three-character password is left out of the
  // store but stays in memory.
  ASSERT_EQ(again->configuredUsers().size(), 1u);
  EXPECT_EQ(again->configuredUsers()[0].userName(), "ann");
  EXPECT_EQ(config().configuredUsers().size(), 2u) << "the unfinished user stays in the table";
}

TEST_F(ConfigStore, BackupIndicatorFollowsThePendingFlagAndTheSwitch) {
  start();
  struct Case {
    bool pending;
    bool onlineBackup;
    BackupIndicator shown;
  };
  // Each setter updates the indicator at once: a pending backup shows in progress, otherwise the
  // online-backup switch picks connected or none.
  for (const Case& c : {Case{true, false, BackupIndicator::inProgress}, Case{false, true, BackupIndicator::connected},
                        Case{false, false, BackupIndicator::none}}) {
    config().userPreference().enableOnlineBackup = c.onlineBackup;
    if (c.pending)
      config().setDirtyFlagForKavor();
    else
      config().clearKavorBackupNeeded();
    ASSERT_FALSE(indicators_.empty());
    EXPECT_EQ(indicators_.back(), c.shown);
  }
  EXPECT_EQ(backupIndicatorImage(BackupIndicator::inProgress), "server_status_inprogress");
  EXPECT_EQ(backupIndicatorImage(BackupIndicator::connected), "server_status_connected");
  EXPECT_EQ(backupIndicatorImage(BackupIndicator::none), "server_status_none");
}

TEST_F(ConfigStore, InitialPushHandsOverWholeListsWithoutServerName) {
  storeUsers({makeUser("ann", 0), makeUser("x", 1)});
  load();
  config().setEngine(&engine_);
  config().pushInitialConfiguration();
  // The engine receives the whole lists in this order, invalid user "x" included, and no login
  // message is sent.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"setNewGroups", "setNewPossibleUsers", "setNewChannels",
                                                     "setUsedGPIO", "setNewPFs", "generateUserJSON"}));
  EXPECT_EQ(engine_.users.size(), 2u) << "valid or not";
  EXPECT_FALSE(engine_.sendLogin);
}

TEST_F(ConfigStore, SavedConfigurationLoadsBackUnchanged) {
  storeChannels(numberedChannels(7));
  storeGroups({makeGroup(2, "Stage", numberedChannels(3))});
  storeUsers({makeUser("ann", 4), makeUser("bob", 2)});
  std::vector<ZRKConfiguredPF> feeds;
  for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n, n == 1 ? "Audio Input 1" : "OFF", n == 1));
  storeFeeds(feeds);
  start();
  config().userPreference().selectedGroup = 2;
  // A full save followed by a fresh load must give equal channels, groups, feeds and memberships,
  // the same user identifiers and the selected group.
  ASSERT_TRUE(config().saveConfig(false, false).file.ok);

  auto again = reloaded();
  EXPECT_EQ(again->configuredChannels(), config().configuredChannels());
  EXPECT_EQ(again->configuredGroups(), config().configuredGroups());
  EXPECT_EQ(again->configuredPFs(), config().configuredPFs());
  ASSERT_EQ(again->configuredUsers().size(), 2u);
  EXPECT_EQ(again->configuredUsers()[0].userID(), 4);
  EXPECT_EQ(again->configuredUsers()[1].groups(), config().configuredUsers()[1].groups());
  EXPECT_EQ(again->userPreference().selectedGroup, 2);
}

}  // namespace
}  // namespace talvo::config_test
