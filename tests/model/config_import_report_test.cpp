// What an import says it kept: counts of what was stored, every record that
// was not stored with its reason, and the dated copy of the configuration it
// replaced.

#include <sys/stat.h>

#include "config_test_support.h"

namespace talvo::config_test {
namespace {

using json = nlohmann::json;

// The fixture's store starts with seven channels, the groups "Crew" (0) and "Stage" (2) and three
// users, so before any import the valid counts are 7 channels, 2 groups and 2 users, which later
// tests use as the "were" figures.
class ConfigImportReport : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    storeChannels(numberedChannels(7));
    storeGroups({makeGroup(0, "Crew"), makeGroup(2, "Stage")});
    storeUsers({makeUser("ann", 0), makeUser("bob", 1), makeUser("cat", 2, "abc")});  // cat is not valid
    start();
    // The wall time is fixed and never advanced in these tests, so any two imports in one test
    // fall in the same second.
    clock_.setWallTime(std::chrono::system_clock::time_point{std::chrono::seconds(1797334802)});
    // The store as the running server has it on disk.
    ASSERT_TRUE(store_->synchronize());
  }

  // A file with good and bad records; `password` of user "dan" is stored
  // with the given tagged value instead of a text.
  fs::path writeMixedFile(const json& danPassword) {
    // Of the six users, only ann and bob can be stored: cat and fay have passwords under four
    // characters, "e" has a one-character name, and dan's password is overwritten below.
    ConfigurationDictionary dictionary;
    std::vector<ZRKConfiguredUser> users = {makeUser("ann", 0),        makeUser("bob", 1, "longer secret"),
                                            makeUser("cat", 2, "abc"), makeUser("dan", 3),
                                            makeUser("e", 4),          makeUser("fay", 5, "")};
    dictionary.userData = archiveRootArray(users);
    // Each archived record sits under "obj" with its fields as tagged values, so the user name is
    // read through its "str" tag.
    for (json& item : (*dictionary.userData)["$root"]["array"]) {
      json& fields = item["obj"];
      if (fields["userName"]["str"] == "dan") fields["password"] = danPassword;
    }
    ZRKConfiguredChannel unlabelled = makeChannel(1, "Chan 1");
    // An empty abbreviation makes channel 1 invalid, and a group with an empty name makes group 5
    // invalid, leaving one storable channel and one storable group.
    unlabelled.setAbbreviation("");
    dictionary.chanData = archiveRootArray(std::vector<ZRKConfiguredChannel>{makeChannel(0, "Chan 0"), unlabelled});
    dictionary.groupData = archiveRootArray(std::vector<ZRKConfiguredGroup>{makeGroup(0, "Crew"), makeGroup(5, "")});
    const fs::path file = path("mixed.talvo");
    writeFile(file, configurationFileText(dictionary));
    return file;
  }

  // Matches a whole line of `changes` exactly, so the expected lines must carry the report's
  // wording and punctuation in full.
  static bool hasLine(const RestoreReport& report, const std::string& line) {
    return std::find(report.changes.begin(), report.changes.end(), line) != report.changes.end();
  }
};

TEST_F(ConfigImportReport, CountsAreOfWhatWasStoredAndEveryRecordLeftOutIsNamedWithItsReason) {
  // Before any import: ann and bob of three users, 7 channels, 2 groups.
  ASSERT_EQ(config().configuredUsers().size(), 3u);
  struct Case {
    const char* what;
    json danPassword;
  };
  const Case cases[] = {
      {"a number", json{{"i32", 12345}}},
      {"true or false", json{{"bool", true}}},
      {"a bare JSON text", json("secret")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the fake engine recorded, so the user count checked after the import comes from
    // this case alone.
    engine_.clear();
    // Counts only records for which isValid() holds and returns the count as text to build the
    // expected "were" part of each line.
    auto valid = [](const auto& records) {
      return std::to_string(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.isValid(); }));
    };
    // Taken anew for each case because the previous case's import changed the store: the first
    // case expects "were 2", "were 7" and "were 2", later cases "were 2", "were 1" and "were 1".
    const std::string usersBefore = valid(config().configuredUsers());
    const std::string channelsBefore = valid(config().configuredChannels());
    const std::string groupsBefore = valid(config().configuredGroups());
    const RestoreReport report = config().importConfigurationFile(writeMixedFile(c.danPassword), false);
    ASSERT_TRUE(report.ok) << report.error;

    // Only ann and bob are valid: that is what the counts say and what the store holds.
    EXPECT_TRUE(hasLine(report, "Users: 2 stored (were " + usersBefore + ")"));
    EXPECT_TRUE(hasLine(report, "Channels: 1 stored (were " + channelsBefore + ")"));
    EXPECT_TRUE(hasLine(report, "Groups: 1 stored (were " + groupsBefore + ")"));
    // The store under the users key holds only the two valid users, and the engine received the
    // same two.
    auto stored = unarchiveRootArray<ZRKConfiguredUser>(*store_->value(kConfiguredUsersKey));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);
    EXPECT_EQ(engine_.users.size(), 2u);

    struct Expected {
      RecordTable table;
      int identifier;
      std::string name;
      std::string reason;
      std::string line;
    };
    // The report lists left-out records channels first, then groups, then users by identifier, and
    // the loop below checks them by position, so this order must match the report's.
    const std::vector<Expected> expected = {
        {RecordTable::channels, 1, "Chan 1", "it has no abbreviation",
         "Channel 1 \"Chan 1\" was not stored: it has no abbreviation"},
        {RecordTable::groups, 5, "", "it has no name", "Group 5 was not stored: it has no name"},
        {RecordTable::users, 2, "cat", "its password has fewer than 4 characters",
         "User \"cat\" (identifier 2) was not stored: its password has fewer than 4 characters"},
        {RecordTable::users, 3, "dan", "its password is not stored as text",
         "User \"dan\" (identifier 3) was not stored: its password is not stored as text"},
        {RecordTable::users, 4, "e", "its user name has fewer than 2 characters",
         "User \"e\" (identifier 4) was not stored: its user name has fewer than 2 characters"},
        {RecordTable::users, 5, "fay", "its password has fewer than 4 characters",
         "User \"fay\" (identifier 5) was not stored: its password has fewer than 4 characters"},
    };
    // Asserted rather than expected so the indexed loop below cannot read past the end of
    // `notStored`.
    ASSERT_EQ(report.notStored.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const NotStoredRecord& record = report.notStored[i];
      EXPECT_EQ(record.table, expected[i].table) << i;
      EXPECT_EQ(record.identifier, expected[i].identifier) << i;
      EXPECT_EQ(record.name, expected[i].name) << i;
      EXPECT_EQ(record.reason, expected[i].reason) << i;
      // describe() must give the same sentence that the report also lists among its changes.
      EXPECT_EQ(record.describe(), expected[i].line);
      EXPECT_TRUE(hasLine(report, expected[i].line)) << expected[i].line;
    }
    // No secret in the report: neither the short password nor the one of the wrong type.
    for (const std::string& line : report.changes) {
      // The quote after "abc" finds cat's password if it were quoted into a line; "12345" is dan's
      // tagged number from the first case.
      EXPECT_EQ(line.find("abc\""), std::string::npos) << line;
      EXPECT_EQ(line.find("12345"), std::string::npos) << line;
    }
  }
}

TEST_F(ConfigImportReport, ABadlyNamedUserWithAShortPasswordGivesBothReasons) {
  ConfigurationDictionary dictionary;
  dictionary.userData = archiveRootArray(std::vector<ZRKConfiguredUser>{makeUser("ann", 0), makeUser("", 1, "ab")});
  (*dictionary.userData)["$root"]["array"][1]["obj"]["userName"] = json{{"data", "AAAA"}};
  writeFile(path("two.talvo"), configurationFileText(dictionary));
  const RestoreReport report = config().importConfigurationFile(path("two.talvo"), false);
  ASSERT_TRUE(report.ok) << report.error;
  ASSERT_EQ(report.notStored.size(), 1u);
  EXPECT_EQ(report.notStored[0].describe(),
            "A user without a name (identifier 1) was not stored: its user name is not stored as text; its password "
            "has fewer than 4 characters");
  // "were 2" is ann and bob from the fixture; only ann is stored from this file.
  EXPECT_TRUE(hasLine(report, "Users: 1 stored (were 2)"));
}

TEST_F(ConfigImportReport, TheReplacedConfigurationIsKeptAsADatedPrivateCopyAndNeverOverwritten) {
  const std::string before = storeText();
  const fs::path file = writeMixedFile(json{{"i32", 1}});

  const RestoreReport first = config().importConfigurationFile(file, false);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(first.replacedConfigurationCopy);
  const fs::path copy = *first.replacedConfigurationCopy;
  EXPECT_EQ(copy.parent_path(), storeFile().parent_path());
  // rfind with start position 0 tests that the file name begins with the prefix.
  EXPECT_EQ(copy.filename().string().rfind("preferences.json.before-import-", 0), 0u) << copy;
  // The copy is taken before the store is replaced, so it matches the store text byte for byte.
  EXPECT_EQ(readFile(copy), before) << "the copy is the store as it was, in its own form";
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // Only the owner may read or write the copy.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(hasLine(first, "The configuration it replaced was kept as " + copy.string()));
  EXPECT_NE(storeText(), before);

  // The copy brings the old configuration back: put in place of the store, it loads.
  {
    PreferencesStore restored(copy);
    ASSERT_TRUE(restored.open().ok);
    // Loading the copy gives the fixture's 7 channels, 3 users (cat included, since the table
    // keeps invalid users) and 2 groups.
    ZRKConfiguration old(restored, clock_);
    old.loadConfig();
    EXPECT_EQ(old.configuredChannels().size(), 7u);
    EXPECT_EQ(old.configuredUsers().size(), 3u);
    EXPECT_EQ(old.configuredGroups().size(), 2u);
  }

  // A second import in the same second keeps a second copy; the first stays as it was.
  const std::string between = storeText();
  const RestoreReport second = config().importConfigurationFile(file, false);
  ASSERT_TRUE(second.ok) << second.error;
  ASSERT_TRUE(second.replacedConfigurationCopy);
  // With the clock unchanged, the second copy still gets its own path, so the first is not
  // overwritten.
  EXPECT_NE(*second.replacedConfigurationCopy, copy);
  EXPECT_EQ(readFile(copy), before);
  // The second copy holds the store as the first import left it.
  EXPECT_EQ(readFile(*second.replacedConfigurationCopy), between);
}

TEST_F(ConfigImportReport, ARestoreFromTheOnlineBackupKeepsItsOwnCopyAndAFailedCopyStopsTheRestore) {
  // A dictionary of the current configuration, restored as if it came from the online backup, gets
  // a copy with its own name prefix.
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  const RestoreReport online = config().restoreConfigurationDictionary(dictionary, false, RestoreSource::onlineBackup);
  ASSERT_TRUE(online.ok) << online.error;
  ASSERT_TRUE(online.replacedConfigurationCopy);
  EXPECT_EQ(online.replacedConfigurationCopy->filename().string().rfind("preferences.json.before-online-restore-", 0),
            0u);

  // A store that exists but cannot be read cannot be kept: nothing is replaced.
  fs::remove(storeFile());
  // A directory in place of the store file exists but cannot be read as a file, so the copy fails
  // and the import stops before anything changes.
  fs::create_directory(storeFile());
  const std::size_t channelsBefore = config().configuredChannels().size();
  const RestoreReport refused = config().importConfigurationFile(writeMixedFile(json{{"i32", 1}}), false);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("could not be kept aside"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("nothing was restored"), std::string::npos) << refused.error;
  EXPECT_EQ(config().configuredChannels().size(), channelsBefore);
}

}  // namespace
}  // namespace talvo::config_test
