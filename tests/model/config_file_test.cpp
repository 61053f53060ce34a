// The configuration dictionary, its push to the engine, the configuration
// file, and restoring from it.

#include <functional>
#include <memory>

#include "config_test_support.h"
#include "support/TempFolder.h"

namespace talvo::config_test {
namespace {

using json = nlohmann::json;

// Fixture for the file tests. Before start() it seeds the store with seven channels in unsorted
// table order, two groups, three users (only ann and bob count as valid later), 64 program feeds,
// a preference and a reset interval. Each test therefore begins from a started configuration whose
// contents are known.
class ConfigFile : public ConfigFixture {
 protected:
  // Every record is stored before start() runs as the last step; start() loads what the store
  // holds, so storing afterwards would leave the tests looking at whatever start() found instead.
  void SetUp() override {
    ConfigFixture::SetUp();
    std::vector<ZRKConfiguredChannel> channels;
    // The numbers 5, 0, 9, 2, 1, 3, 7 are deliberately out of order. A push keeps this table
    // order, while the file form sorts it to 0, 1, 2, 3, 5, 7, 9.
    for (int n : {5, 0, 9, 2, 1, 3, 7}) channels.push_back(makeChannel(n, "Chan " + std::to_string(n)));
    storeChannels(channels);
    // Indexes into the unsorted list: Crew (group 0) gets channels[1] and channels[4], which are
    // numbers 0 and 1. Stage (group 2) gets channels[0], which is number 5.
    ZRKConfiguredGroup crew = makeGroup(0, "Crew", {channels[1], channels[4]});
    ZRKConfiguredGroup stage = makeGroup(2, "Stage", {channels[0]});
    storeGroups({crew, stage});
    ZRKConfiguredUser ann = makeUser("ann", 0);
    // ann belongs to both groups, with Stage listed first. She talks and listens on slot 0 in
    // group 2, but in group 0 she only listens on slot 1, so the flags a test reads show which
    // membership was used.
    ZRKConfiguredUserGroup annStage(2);
    annStage.setChannelTalk(0, true);
    annStage.setChannelListen(0, true);
    ZRKConfiguredUserGroup annCrew(0);
    annCrew.setChannelListen(1, true);
    ann.setGroups({annStage, annCrew});
    ann.setPushNotificationToken("token-ann");
    storeUsers({ann, makeUser("bob", 1), makeUser("cat", 2, "abc")});  // cat is not valid
    std::vector<ZRKConfiguredPF> feeds;
    // Only feeds 1 and 2 carry an input name and the other 62 are "OFF"; all 64 are expected to
    // travel through pushes, files and restores.
    for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n, n <= 2 ? "Audio Input " + std::to_string(n) : "OFF"));
    storeFeeds(feeds);
    ZRKUserPreference preference;
    preference.serverName = "Truck A";
    preference.udpPort = 20101;
    preference.audioInputDevice = "Desk In";
    storePreference(preference);
    // The reset interval is written straight into the store. A later restore with the computer's
    // settings must keep this 30, because it is not archived.
    store_->setValue(kResetIntervalKey, 30);
    start();
  }

  // A snapshot of everything a refused restore must leave alone.
  struct Snapshot {
    ZRKUserPreference preference;
    std::vector<ZRKConfiguredUser> users;
    std::vector<ZRKConfiguredChannel> channels;
    std::vector<ZRKConfiguredGroup> groups;
    std::vector<ZRKConfiguredPF> feeds;
    // The defaulted comparison checks member by member, so a snapshot equals an earlier one only
    // if the preference and all four lists are unchanged.
    bool operator==(const Snapshot&) const = default;
  };
  // The values are copied into the Snapshot's members in member order (preference, users,
  // channels, groups, feeds), so later edits to the live configuration do not change a snapshot
  // already taken.
  Snapshot snapshot() {
    return {config().userPreference(), config().configuredUsers(), config().configuredChannels(),
            config().configuredGroups(), config().configuredPFs()};
  }
  // Reduces a channel list to its numbers in list order, so order checks can compare against a
  // plain int vector.
  std::vector<int> channelNumbers(const std::vector<ZRKConfiguredChannel>& channels) {
    std::vector<int> out;
    for (const auto& c : channels) out.push_back(c.channelNumber());
    return out;
  }
};

TEST_F(ConfigFile, PushGoesToTheEngineInOrderWithValidRecordsOnly) {
  // The forced login flag should make this save send login info. The second save further down
  // shows that the flag is used up by one save.
  config().setForceNewLoginInfo(true);
  const SaveResult save = config().saveConfig(true, true);
  ASSERT_TRUE(save.performed);
  // The whole recorded call sequence is compared, so adding, dropping or reordering any engine
  // call fails here: server name first, the user JSON last.
  EXPECT_EQ(engine_.calls,
            (std::vector<std::string>{"newServerName", "setNewGroups", "setNewPossibleUsers", "setNewChannels",
                                      "setUsedGPIO", "setNewPFs", "generateUserJSON"}));
  EXPECT_EQ(engine_.serverName, "Truck A");
  ASSERT_EQ(engine_.users.size(), 2u) << "the user with a three-character password never reaches the engine";
  EXPECT_EQ(engine_.users[1].userName(), "bob");
  EXPECT_TRUE(engine_.sendLogin);
  // Two GPIO users match the two valid users, and seven GPIO channels match the seven stored
  // channels.
  EXPECT_EQ(engine_.gpioUsers, 2u);
  EXPECT_EQ(engine_.gpioChannels, 7u);
  EXPECT_EQ(engine_.feeds.size(), 64u);
  // A push keeps the table order (5 first), unlike the sorted file form checked further down.
  EXPECT_EQ(channelNumbers(engine_.channels), (std::vector<int>{5, 0, 9, 2, 1, 3, 7})) << "table order";

  // Recorded calls and values are cleared, so the next expectation sees only what the second save
  // did.
  engine_.clear();
  config().saveConfig(true, false);
  EXPECT_FALSE(engine_.sendLogin) << "cleared by the previous save";
}

// Building the dictionary pushes nothing. Decoding its five archives shows that the invalid user
// was left out and that every other list is complete.
TEST_F(ConfigFile, DictionaryHoldsTheFiveArchivesOfValidRecords) {
  const ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  EXPECT_EQ(engine_.pushes(), 0);
  std::string error;
  const std::optional<DecodedConfiguration> decoded = decodeConfiguration(dictionary, &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->users->size(), 2u);
  EXPECT_EQ(decoded->preference->serverName, "Truck A");
  EXPECT_EQ(decoded->channels->size(), 7u);
  EXPECT_EQ(decoded->groups->size(), 2u);
  EXPECT_EQ(decoded->feeds->size(), 64u);
  // The same five values the store holds after a save.
  config().saveConfig(false, false);
  // After a save without a push, the store's channel and user values equal the dictionary's
  // archives, so the save dictionary is the stored form itself.
  EXPECT_EQ(*store_->value(kConfiguredChannelsKey), *dictionary.chanData);
  EXPECT_EQ(*store_->value(kConfiguredUsersKey), *dictionary.userData);
}

// With the first argument true, the dictionary takes the file form. Channels are sorted, the six
// legacy labels are filled from the first six sorted channels, and each user's flags come from
// their lowest-numbered group.
TEST_F(ConfigFile, FileFormSortsChannelsAndCarriesTheLowestGroupsFlags) {
  const ConfigurationDictionary dictionary = config().createSaveDictionary(true, false);
  const DecodedConfiguration decoded = *decodeConfiguration(dictionary);
  EXPECT_EQ(channelNumbers(*decoded.channels), (std::vector<int>{0, 1, 2, 3, 5, 7, 9}));
  // The sorted channels 0, 1, 2, 3, 5 and 7 fill the six slots; channel 9 is seventh and gets no
  // label.
  const std::array<std::string, 6> labels{"Chan 0", "Chan 1", "Chan 2", "Chan 3", "Chan 5", "Chan 7"};
  EXPECT_EQ(decoded.preference->channelLabel, labels);
  // ann's lowest group is 0, where she only listens on slot 2.
  const ZRKConfiguredUser& ann = (*decoded.users)[0];
  // Group 0's membership only listens, so slot 0 has no talk flag here, although ann talks on slot
  // 0 in group 2.
  EXPECT_FALSE(ann.channelTalk(0));
  EXPECT_TRUE(ann.channelListen(1));
  // Nothing live changed by building it.
  EXPECT_EQ(config().userPreference().channelLabel[4], "Channel 5");
  // The live records keep their old flags, the old label "Channel 5" and the unsorted table order;
  // only the dictionary was built.
  EXPECT_TRUE(config().user(0)->channelTalk(0));
  EXPECT_EQ(config().configuredChannels()[0].channelNumber(), 5);
}

TEST_F(ConfigFile, ExportAndImportRoundTrip) {
  const fs::path file = path("TalvoBackup.talvo");
  const FileOperationResult exported = config().exportConfigurationFile(file);
  ASSERT_TRUE(exported.ok) << exported.text;
  // Masking with perms::all keeps only the permission bits, which must be exactly owner read and
  // owner write.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(config().userPreference().channelLabel[4], "Chan 5") << "the legacy labels follow a successful export";
  EXPECT_EQ(engine_.pushes(), 0);

  // The snapshot is taken after the export, so it holds the labels that were rewritten by the
  // export and matches the file.
  const Snapshot exportedState = snapshot();
  // These edits (a rename, a label, a new group, a new server name) all differ from the file, so
  // each one shows whether the import replaced it.
  config().setUserName(1, "robert");
  config().setChannelLabel(9, "Nine");
  ASSERT_TRUE(config().createGroup().applied());
  config().userPreference().serverName = "Changed";
  // The backup flag and the engine record are cleared, so the flag and the push counted below come
  // only from the import.
  config().clearKavorBackupNeeded();
  engine_.clear();

  // The second argument false keeps this computer's settings.
  const RestoreReport report = config().importConfigurationFile(file, false);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_TRUE(report.save.performed);
  EXPECT_EQ(engine_.pushes(), 1);
  EXPECT_FALSE(config().kavorBackupNeeded()) << "a restore leaves no backup pending";
  EXPECT_EQ(config().userPreference().serverName, "Truck A");
  EXPECT_EQ(config().user(1)->userName(), "bob");
  EXPECT_EQ(config().configuredGroups(), exportedState.groups);
  // The channels come back sorted, as the file wrote them, not in the old table order 5, 0, 9, ….
  EXPECT_EQ(channelNumbers(config().configuredChannels()), (std::vector<int>{0, 1, 2, 3, 5, 7, 9}));
  EXPECT_EQ(config().configuredPFs(), exportedState.feeds);
  // cat was never written to the file, so only two users come back.
  ASSERT_EQ(config().configuredUsers().size(), 2u) << "only valid users travel";
  EXPECT_EQ(config().user(0)->groups(), exportedState.users[0].groups());
  EXPECT_TRUE(config().user(0)->channelListen(1)) << "the users show the selected group 0 again";
  EXPECT_FALSE(report.changes.empty());

  // A second configuration from reloaded() also sees the restored server name and two users,
  // showing that the import was kept beyond the live object.
  auto again = reloaded();
  EXPECT_EQ(again->userPreference().serverName, "Truck A");
  EXPECT_EQ(again->configuredUsers().size(), 2u);
}

// A restore replaces whatever change waited to be uploaded, and its own
// save marks none: from a file as from the online backup.
TEST_F(ConfigFile, EveryRestoreSavesAndLeavesNoBackupPending) {
  // Online backup is switched on, so a saved edit marks a backup as pending and the indicator
  // observer receives updates.
  config().userPreference().enableOnlineBackup = true;
  const fs::path file = path("TalvoBackup.talvo");
  ASSERT_TRUE(config().exportConfigurationFile(file).ok);
  // The dictionary is built before the loop, while user 1 is still bob, so every case restores the
  // name bob.
  const ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  struct Case {
    const char* name;
    std::function<RestoreReport()> restore;
  };
  const Case cases[] = {
      {"from a file", [&] { return config().importConfigurationFile(file, false); }},
      {"from a file, with the computer's settings", [&] { return config().importConfigurationFile(file, true); }},
      {"from the online backup",
       [&] { return config().restoreConfigurationDictionary(dictionary, false, RestoreSource::onlineBackup); }},
  };
  // Shared with the observer, which outlives this test's scope.
  auto drawn = std::make_shared<std::vector<BackupIndicator>>();
  // The lambda captures the shared_ptr by value, so the vector stays alive as long as the
  // configuration keeps the observer.
  config().setBackupIndicatorObserver([drawn](BackupIndicator indicator) { drawn->push_back(indicator); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round repeats the rename, which makes a backup pending again for the restore to clear.
    ASSERT_TRUE(config().setUserName(1, "robert").applied());  // a saved edit, waiting to be uploaded
    ASSERT_TRUE(config().kavorBackupNeeded());
    drawn->clear();
    // Advancing five seconds per round means lastConfigurationSave matches the current time only
    // if this round's restore saved.
    clock_.advance(std::chrono::seconds(5));
    engine_.clear();

    const RestoreReport report = c.restore();
    ASSERT_TRUE(report.ok) << report.error;
    EXPECT_TRUE(report.save.performed);
    EXPECT_EQ(config().lastConfigurationSave(), clock_.nowSeconds()) << "saved";
    EXPECT_EQ(engine_.pushes(), 1);
    EXPECT_EQ(reloaded()->user(1)->userName(), "bob");
    EXPECT_FALSE(config().kavorBackupNeeded());
    // The last indicator drawn must be connected, which shows the pending state was drawn over by
    // the restore.
    ASSERT_FALSE(drawn->empty());
    EXPECT_EQ(drawn->back(), BackupIndicator::connected) << "the lamp no longer shows a pending upload";
  }
}

// Without the computer's settings, the shared fields come from the archived preference, while
// port, audio device, tally type and GPIO type stay as they are here.
TEST_F(ConfigFile, RestoreWithoutTheComputersSettingsKeepsThem) {
  ZRKUserPreference other;
  other.serverName = "Studio 4";
  other.udpPort = 30000;
  other.audioInputDevice = "Other In";
  other.tallyType = 4;
  other.gpioType = 1;
  other.channelLabel[0] = "Legacy";
  other.blackout[2] = true;
  other.kavorRepeat = 9;
  other.emailArray = {"ops@example.com"};
  other.phoneArray = {"+100"};
  other.enableOnlineBackup = false;
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  // The dictionary keeps the current lists but carries a different preference, so every preference
  // field shows which side won.
  dictionary.prefData = archiveRootObject(other);

  const RestoreReport kept = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::onlineBackup);
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_FALSE(kept.computerSettingsRestored);
  const ZRKUserPreference& now = config().userPreference();
  EXPECT_EQ(now.serverName, "Studio 4");
  EXPECT_EQ(now.channelLabel[0], "Legacy");
  EXPECT_TRUE(now.blackout[2]);
  EXPECT_EQ(now.kavorRepeat, 9);
  EXPECT_EQ(now.emailArray, other.emailArray);
  EXPECT_EQ(now.phoneArray, other.phoneArray);
  EXPECT_FALSE(now.enableOnlineBackup);
  // These stay at the fixture's values: port 20101, "Desk In", and -1 for tally and GPIO type,
  // which the fixture never set.
  EXPECT_EQ(now.udpPort, 20101);
  EXPECT_EQ(now.audioInputDevice, "Desk In");
  EXPECT_EQ(now.tallyType, -1);
  EXPECT_EQ(now.gpioType, -1);
  // The audio device was kept, so no device info is sent.
  EXPECT_FALSE(engine_.called("newAudioDeviceInfo"));
  EXPECT_FALSE(config().kavorBackupNeeded()) << "it came from the online backup";

  engine_.clear();
  // With the second argument true, the computer's settings are taken from the archive too. The new
  // device info reaches the engine first, before the single push.
  const RestoreReport all = config().restoreConfigurationDictionary(dictionary, true, RestoreSource::onlineBackup);
  ASSERT_TRUE(all.ok);
  EXPECT_TRUE(all.computerSettingsRestored);
  EXPECT_EQ(config().userPreference().udpPort, 30000);
  EXPECT_EQ(config().userPreference().tallyType, 4);
  // forceResetInterval is not part of the archive, so the 30 stored in SetUp survives even the
  // full restore.
  EXPECT_EQ(config().userPreference().forceResetInterval, 30) << "never archived, kept from the store";
  ASSERT_TRUE(engine_.devicePreference.has_value());
  EXPECT_EQ(engine_.devicePreference->audioInputDevice, "Other In");
  EXPECT_EQ(engine_.calls.front(), "newAudioDeviceInfo");
  EXPECT_EQ(engine_.pushes(), 1);
}

// A restore hands the running engine what changed, through the setters the
// settings window would call: only the shared switches without the
// computer's settings, every changed one with them.
TEST_F(ConfigFile, RestoreHandsEveryChangedSettingToTheEngine) {
  // Starts from the live preference, so only the fields set below differ from it.
  ZRKUserPreference other = config().userPreference();
  other.serverName = "Studio 9";
  other.enableEncryption = true;
  other.leaveTCPOpen = true;
  other.udpPort = 0;  // none: the default port
  other.interface = "eth7";
  other.sampleRateString = "44.1 kHz";
  other.hasForced44 = 1;
  other.anonymousListAccess = true;
  other.tallyIPAddress = "127.0.0.9";
  other.includeFeed = true;
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  dictionary.prefData = archiveRootObject(other);
  // The live port is changed after archiving, so the live value (30000) differs from the archived
  // none.
  config().userPreference().udpPort = 30000;

  engine_.clear();
  ASSERT_TRUE(config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile).ok);
  // The shared switches (encryption, server name) reach the engine through the feature settings
  // even when the computer's settings are kept.
  ASSERT_TRUE(engine_.featurePreference);
  EXPECT_TRUE(engine_.featurePreference->enableEncryption);
  EXPECT_EQ(engine_.featurePreference->serverName, "Studio 9");
  // None of the setters for this computer's settings may be called while those settings are kept.
  for (const char* call : {"newPort", "newNetworkInterface", "newSampleRate", "newAnonymousListAccess",
                           "newTallyIPAddress", "newGPIOIPAddress", "newAudioDeviceInfo"}) {
    EXPECT_FALSE(engine_.called(call)) << call << ": this computer's settings were kept";
  }

  engine_.clear();
  ASSERT_TRUE(config().restoreConfigurationDictionary(dictionary, true, RestoreSource::localFile).ok);
  // The archived none is handed to the engine as port 20101, once, because it differs from the
  // live 30000.
  EXPECT_EQ(engine_.ports, (std::vector<std::uint16_t>{20101}));
  // "44.1 kHz" is handed to the engine as 44100.
  EXPECT_EQ(engine_.sampleRates, (std::vector<std::int32_t>{44100}));
  for (const char* call : {"newNetworkInterface", "newAnonymousListAccess", "newTallyIPAddress", "newGPIOIPAddress",
                           "newFeatureSettings"}) {
    EXPECT_TRUE(engine_.called(call)) << call;
  }
  EXPECT_TRUE(engine_.featurePreference->leaveTCPOpen);

  // The same record again changes nothing of this computer's.
  engine_.clear();
  // The live values now equal the archive, so none of the computer's setters fires. The feature
  // settings, however, are sent again.
  ASSERT_TRUE(config().restoreConfigurationDictionary(dictionary, true, RestoreSource::localFile).ok);
  for (const char* call : {"newPort", "newNetworkInterface", "newSampleRate", "newAnonymousListAccess",
                           "newTallyIPAddress", "newGPIOIPAddress"}) {
    EXPECT_FALSE(engine_.called(call)) << call;
  }
  EXPECT_TRUE(engine_.called("newFeatureSettings"));
}

// The restored groups are only 7 and 3, the feed archive is absent and the channel list is empty,
// so the restore has to choose a group and fill in defaults.
TEST_F(ConfigFile, RestoreChoosesAnExistingGroupAndFallsBackForMissingLists) {
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  dictionary.groupData =
      archiveRootArray(std::vector<ZRKConfiguredGroup>{makeGroup(7, "Seven"), makeGroup(3, "Three")});
  // With no feed archive, the report says the feeds were defaulted and a full list of 64 is built.
  dictionary.pfData.reset();
  dictionary.chanData = archiveRootArray(std::vector<ZRKConfiguredChannel>{});
  config().setInputArray({"N/A", "1"});

  const RestoreReport report = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile);
  ASSERT_TRUE(report.ok) << report.error;
  // Neither group the fixture used exists any more; the selected group becomes 3.
  EXPECT_EQ(config().userPreference().selectedGroup, 3);
  EXPECT_TRUE(report.feedsDefaulted);
  ASSERT_EQ(config().configuredPFs().size(), 64u);
  EXPECT_EQ(config().configuredPFs()[0].feedSourceIndex(), 0);
  EXPECT_TRUE(report.channelsDefaulted) << "an empty list gets the starting point, as at load";
  // An empty channel list is replaced by the six-channel starting point.
  EXPECT_EQ(config().configuredChannels().size(), 6u);
  // Memberships follow the restored groups.
  std::vector<int> annGroups;
  // ann's memberships now name the restored groups in their listed order, 7 then 3.
  for (const auto& m : config().user(0)->groups()) annGroups.push_back(m.groupNumber());
  EXPECT_EQ(annGroups, (std::vector<int>{7, 3}));
}

// User identifiers are -1, 0, 0 and 1. dan's invalid -1 and fay's repeated 0 receive the first
// free numbers, 2 and 3, in list order; eve keeps 0 and gus keeps 1, which gives two assignments.
TEST_F(ConfigFile, RestoreRepairsIdentifiersLikeALoad) {
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  dictionary.userData = archiveRootArray(
      std::vector<ZRKConfiguredUser>{makeUser("dan", -1), makeUser("eve", 0), makeUser("fay", 0), makeUser("gus", 1)});
  const RestoreReport report = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile);
  ASSERT_TRUE(report.ok) << report.error;
  std::vector<int> ids;
  for (const auto& u : config().configuredUsers()) ids.push_back(u.userID());
  EXPECT_EQ(ids, (std::vector<int>{2, 0, 3, 1}));
  EXPECT_EQ(report.identifiersAssigned, 2);
  // After the repair all four users are valid, so all four reach the engine.
  EXPECT_EQ(engine_.users.size(), 4u);
}

TEST_F(ConfigFile, RepeatedMembershipsKeepTheFirstSoTheExportImportsAgain) {
  // 64 memberships may be in a file; here all of them are of group 2, so
  // the restore adds the missing group 0.
  ZRKConfiguredUserGroup first(2);
  first.setChannelTalk(0, true);
  first.setChannelListen(0, true);
  std::vector<ZRKConfiguredUserGroup> memberships{first};
  // resize fills the list up to kMaxGroups entries with flagless memberships of group 2, placed
  // after the flagged first one.
  memberships.resize(ZRKConfiguredGroup::kMaxGroups, ZRKConfiguredUserGroup(2));
  ZRKConfiguredUser dan = makeUser("dan", 0);
  dan.setGroups(memberships);
  // Starts from the file form and replaces only the user list with dan.
  ConfigurationDictionary dictionary = config().createSaveDictionary(true, false);
  dictionary.userData = archiveRootArray(std::vector<ZRKConfiguredUser>{dan});
  ASSERT_TRUE(decodeConfiguration(dictionary)) << "a file may hold this many memberships";

  const RestoreReport report = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile);
  ASSERT_TRUE(report.ok) << report.error;
  const std::vector<ZRKConfiguredUserGroup>& restored = config().user(0)->groups();
  // The 64 copies collapse to one membership of group 2, followed by the added group 0.
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0], first) << "the first membership of group 2 is kept";
  EXPECT_EQ(restored[1].groupNumber(), 0);

  // Exporting the repaired user and importing it back must succeed, so the repair never produces a
  // file the import refuses.
  const fs::path file = path("again.talvo");
  ASSERT_TRUE(config().exportConfigurationFile(file).ok);
  const RestoreReport again = config().importConfigurationFile(file, false);
  EXPECT_TRUE(again.ok) << again.error;
}

// load() and setEngine() without finishInit() leave the configuration not yet started.
TEST_F(ConfigFile, RestoreBeforeTheStartIsSavedWhenTheStartFinishes) {
  const ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  load();
  config().setEngine(&engine_);
  engine_.clear();
  const RestoreReport report = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::localFile);
  ASSERT_TRUE(report.ok);
  // The restore is applied but not saved or pushed until finishInit() runs. That deferred save is
  // an ordinary save, so it marks a backup as pending.
  EXPECT_FALSE(report.save.performed);
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_TRUE(config().finishInit().performed);
  EXPECT_EQ(engine_.pushes(), 1);
  EXPECT_TRUE(config().kavorBackupNeeded());
}

TEST_F(ConfigFile, HostileOrDamagedFilesAreRefusedAndChangeNothing) {
  const ConfigurationDictionary good = config().createSaveDictionary(false, false);
  // Each damaged file is the good dictionary's JSON with exactly one change, so each case is
  // refused for its own reason.
  auto fileWith = [&](const std::function<void(json&)>& change) {
    json file = configurationDictionaryToJson(good);
    change(file);
    return toJsonText(file);
  };
  std::string deep;
  // 200 opening and 200 closing brackets nest 200 arrays deep.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  std::vector<ZRKConfiguredUser> tooMany;
  // 1025 users, one more than the 1024 the error text names.
  for (int i = 0; i < 1025; ++i) tooMany.push_back(makeUser("u" + std::to_string(i), i));

  struct Case {
    const char* what;
    std::string text;
    const char* errorPart;
  };
  const std::vector<Case> cases = {
      {"array root", "[1, 2, 3]", "not a Talvo configuration"},
      {"text root", "\"hello\"", "not a Talvo configuration"},
      {"not json", "{ nope", "cannot be read"},
      {"deep nesting", deep, "nested too deeply"},
      {"invalid utf-8", fileWith([](json&) {}) + "\xFF\xFE", "UTF-8"},
      {"newer version", fileWith([](json& f) { f["$version"] = 99; }), "newer version"},
      {"root of another class", fileWith([](json& f) { f["$root"]["obj"]["$class"] = "Other"; }),
       "does not hold a configuration"},
      {"no users", fileWith([](json& f) { f["$root"]["obj"].erase("userData"); }), "no user list"},
      {"users not an archive", fileWith([](json& f) { f["$root"]["obj"]["userData"] = 5; }), "not an archive"},
      {"unknown record type",
       fileWith([](json& f) { f["$root"]["obj"]["chanData"]["$root"]["array"][0]["obj"]["$class"] = "Evil"; }),
       "unknown type 'Evil'"},
      {"channels not a list", fileWith([](json& f) {
         // The channel archive's root becomes a single integer object instead of an array.
         f["$root"]["obj"]["chanData"]["$root"] = json{{"i32", 1}};
       }),
       "does not hold a list"},
      {"preference of another class",
       fileWith([](json& f) { f["$root"]["obj"]["prefData"]["$root"]["obj"]["$class"] = "ZRKConfiguredUser"; }),
       "unknown type"},
      {"damaged memberships", fileWith([](json& f) {
         // The first user's memberships are replaced by a data value that the reader cannot
         // decode.
         f["$root"]["obj"]["userData"]["$root"]["array"][0]["obj"]["groups"] = json{{"data", "!!"}};
       }),
       "memberships"},
      {"channel number out of range", fileWith([](json& f) {
         // 200 lies outside the channel range 0..127.
         f["$root"]["obj"]["chanData"]["$root"]["array"][0]["obj"]["channelNumber"] = json{{"i32", 200}};
       }),
       "outside 0..127"},
      {"group number twice", fileWith([](json& f) {
         // The second group gets number 0, which the first group already uses.
         f["$root"]["obj"]["groupData"]["$root"]["array"][1]["obj"]["groupNumber"] = json{{"i32", 0}};
       }),
       "used twice"},
      {"too many users", fileWith([&](json& f) { f["$root"]["obj"]["userData"] = archiveRootArray(tooMany); }),
       "more than the 1024"},
  };
  // The live state and the stored text are recorded before any case; a refused import must change
  // neither and must push nothing.
  const Snapshot before = snapshot();
  const std::string storedBefore = storeText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = path("hostile.talvo");
    writeFile(file, c.text);
    // true asks for the broadest restore, so even with the computer's settings nothing may change.
    const RestoreReport report = config().importConfigurationFile(file, true);
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.error.find(c.errorPart), std::string::npos) << report.error;
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(storeText(), storedBefore);
    EXPECT_EQ(engine_.pushes(), 0);
  }
}

// The largest configuration the editor allows (1024 users, each in all 64
// groups; about 41 MB as a file) exports and imports back: an export that
// the import then refuses as too large would be a backup that cannot be
// restored.
TEST_F(ConfigFile, LargestConfigurationExportsAndImportsBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A question of sizes, not of memory safety or threads: the optimised
  // build answers it in seconds, the sanitizers would take minutes.
  GTEST_SKIP() << "run in the optimised build";
#endif
  std::vector<ZRKConfiguredChannel> channels;
  for (int n = 0; n < 128; ++n) channels.push_back(makeChannel(n, "Channel number " + std::to_string(n)));
  storeChannels(channels);
  std::vector<ZRKConfiguredGroup> groups;
  for (int g = 0; g < 64; ++g) {
    // Group g holds channels 2g and 2g+1, so the 64 groups cover all 128 channels.
    groups.push_back(makeGroup(g, "Group " + std::to_string(g), {channels[2 * g], channels[2 * g + 1]}));
  }
  storeGroups(groups);
  std::vector<ZRKConfiguredUser> users;
  // Each of the 1024 users is in all 64 groups with one talk and one listen flag, which is the
  // largest membership list.
  for (int u = 0; u < 1024; ++u) {
    ZRKConfiguredUser user = makeUser("user" + std::to_string(u), u);
    std::vector<ZRKConfiguredUserGroup> memberships;
    for (int g = 0; g < 64; ++g) {
      ZRKConfiguredUserGroup membership(g);
      membership.setChannelTalk(0, true);
      membership.setChannelListen(1, true);
      memberships.push_back(membership);
    }
    user.setGroups(memberships);
    users.push_back(user);
  }
  storeUsers(users);
  start();

  const fs::path file = path("Largest.talvo");
  const FileOperationResult exported = config().exportConfigurationFile(file);
  ASSERT_TRUE(exported.ok) << exported.text;
  // 32 << 20 is 33,554,432 bytes, which the file must exceed.
  EXPECT_GT(fs::file_size(file), std::uintmax_t{32} << 20) << "larger than the old import limit";
  // The changed name must give way to "user5" from the file.
  config().setUserName(5, "changed");
  const RestoreReport report = config().importConfigurationFile(file, false);
  ASSERT_TRUE(report.ok) << report.error;
  ASSERT_EQ(config().configuredUsers().size(), 1024u);
  EXPECT_EQ(config().user(5)->userName(), "user5");
  EXPECT_EQ(config().user(1023)->groups().size(), 64u);
}

// A restore that is in use but could not be stored would be undone by the
// next start: it is reported as a failure, not as done.
TEST_F(ConfigFile, RestoreThatCannotBeStoredIsReportedAsFailed) {
  // The export goes to a separate folder, so the file survives when the store's folder is removed
  // below.
  const testing::TempFolder elsewhere("talvo-restore-source");
  ASSERT_FALSE(elsewhere.path.empty());
  const fs::path file = elsewhere.path / "Backup.talvo";
  ASSERT_TRUE(config().exportConfigurationFile(file).ok);
  // The store's folder becomes a plain file: the store can no longer be
  // written (permissions would not stop a test run as root).
  fs::remove_all(storeFile().parent_path());
  // A plain file now sits where the store's folder was.
  writeFile(storeFile().parent_path(), "not a folder");

  const RestoreReport report = config().importConfigurationFile(file, false);
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.error.find("could not be stored"), std::string::npos) << report.error;
}

TEST_F(ConfigFile, OversizedAndMissingFilesAreRefused) {
  const fs::path big = path("big.talvo");
  {
    // The stream closes at the end of the block, so all bytes are on disk before the import reads
    // the file.
    std::ofstream out(big, std::ios::binary);
    // One byte more than kMaxConfigurationFileBytes allows.
    out << std::string(kMaxConfigurationFileBytes + 1, ' ');
  }
  RestoreReport report = config().importConfigurationFile(big, false);
  EXPECT_FALSE(report.ok);
  EXPECT_FALSE(report.error.empty());
  // A path that was never written.
  report = config().importConfigurationFile(path("absent.talvo"), false);
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.error.find("does not exist"), std::string::npos);
  EXPECT_EQ(engine_.pushes(), 0);
}

TEST_F(ConfigFile, FailedExportReportsAndLeavesTheOldFileAndLabels) {
  // A folder where the file should go: the rename cannot replace it.
  const fs::path target = path("occupied.talvo");
  // A non-empty folder at the target name cannot be replaced by a rename.
  fs::create_directories(target / "inside");
  const FileOperationResult result = config().exportConfigurationFile(target);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.title, "Configuration Export Failed");
  EXPECT_FALSE(result.text.empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The legacy labels change only after a successful export, so the label is still "Channel 5".
  EXPECT_EQ(config().userPreference().channelLabel[4], "Channel 5");
  // No name in the folder may contain ".tmp" after the failed export.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file left";
  }
}

// A damaged store can load records that a file may not hold; the export
// says so instead of writing a file the import would refuse.
TEST_F(ConfigFile, ExportOfWhatTheImportWouldRefuseIsRefused) {
  ZRKConfiguredGroup unnumbered = makeGroup(0, "Extra");
  // The group is built as group 0 and then given -1, outside 0..63.
  unnumbered.setGroupNumber(-1);
  struct Case {
    std::function<void()> damage;
    std::string why;
  };
  const std::vector<Case> cases = {
      {[&] {
         storeGroups({makeGroup(0, "Crew"), unnumbered});
       },
       "Group number -1 is outside 0..63"},
      {[&] {
         storeChannels({makeChannel(0, "Chan A"), makeChannel(0, "Chan B")});
       },
       "Channel number 0 is used twice"},
      {[&] {
         storeFeeds({makeFeed(1), makeFeed(1)});
       },
       "Program feed number 1 is used twice"},
  };
  // The sound store values of the three lists are kept so that they can be put back before each
  // case.
  std::vector<std::pair<const char*, json>> sound;
  for (const char* key : {kConfiguredChannelsKey, kConfiguredGroupsKey, kConfiguredProgramFeedsKey})
    sound.emplace_back(key, *store_->value(key));
  const fs::path file = path("Backup.talvo");
  for (const Case& c : cases) {
    // Putting all three sound lists back first means each case damages exactly one list.
    for (const auto& [key, value] : sound) store_->setValue(key, value);
    // The file's known content must survive every refused export.
    writeFile(file, "the previous export");
    c.damage();
    // The configuration is reloaded from the damaged store before exporting.
    load();
    const FileOperationResult result = config().exportConfigurationFile(file);
    EXPECT_FALSE(result.ok) << c.why;
    EXPECT_EQ(result.title, "Configuration Export Failed");
    EXPECT_NE(result.text.find(c.why), std::string::npos) << result.text;
    EXPECT_EQ(readFile(file), "the previous export");
  }
  // With the sound lists back in the store, the export succeeds, so each refusal above came from
  // its damage.
  for (const auto& [key, value] : sound) store_->setValue(key, value);
  load();
  EXPECT_TRUE(config().exportConfigurationFile(file).ok) << "the sound lists export";
}

}  // namespace
}  // namespace talvo::config_test
