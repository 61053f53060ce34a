// CSV user lists: the line parser, quoting, whole-file reading and the
// import and export through the configuration.

#include <functional>

#include "config_test_support.h"
#include "model/CSVUserList.h"
#include "support/TempFolder.h"

namespace talvo::config_test {
namespace {

using Fields = std::vector<std::string>;

TEST(CSVLine, ParsesFieldsQuotesAndTrimming) {
  struct Case {
    std::string line;
    std::optional<Fields> fields;
  };
  // Rules shown by the table: blanks outside fields are trimmed, and so are blanks inside quotes.
  // A trailing comma opens an empty field unless only a tab follows it. A trailing \r is dropped.
  // Quotes in mid-field are removed and protect the commas between them. A doubled quote inside
  // quotes gives one quote. An unclosed quote makes the line unreadable (nullopt).
  const std::vector<Case> cases = {
      {"", Fields{}},
      {"   ", Fields{}},
      {"a,b", Fields{"a", "b"}},
      {"a,b,", Fields{"a", "b", ""}},
      {" a , b ", Fields{"a", "b"}},
      {"ann,\"Smith, Ann\"", Fields{"ann", "Smith, Ann"}},
      {"\"  padded  \",x", Fields{"padded", "x"}},
      {"\"a\"\"b\",c", Fields{"a\"b", "c"}},
      {"\"\"\"\"", Fields{"\""}},
      {"\"\",x", Fields{"", "x"}},
      {"x,\"\"", Fields{"x", ""}},
      {"\"\"", Fields{""}},
      {"a,b\r", Fields{"a", "b"}},
      {"\r", Fields{}},
      {"ab\"c,d\"e", Fields{"abc,de"}},
      {"\"open,b", std::nullopt},
      {"a,\"b\"\"", std::nullopt},
      {"a,b, ", Fields{"a", "b", ""}},
      {"a,b,\t", Fields{"a", "b"}},
      {"a,b, \t ", Fields{"a", "b"}},
      {"a,\"\",\t", Fields{"a", ""}},
      {"caf\xC3\xA9,\xC2\xA0x\xC2\xA0", Fields{"caf\xC3\xA9", "x"}},
  };
  for (const Case& c : cases) {
    // The line is printed on failure, so a failing case is identified.
    EXPECT_EQ(parseCSVLine(c.line), c.fields) << "line: " << c.line;
  }
}

TEST(CSVLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // A value is quoted only when it holds a comma or a quote, and inner quotes are doubled. Spaces
  // alone never cause quoting, so "  spaced " passes through unchanged.
  for (const Case& c : {Case{"plain", "plain"}, Case{"", ""}, Case{"a,b", "\"a,b\""},
                        Case{"say \"hi\"", "\"say \"\"hi\"\"\""}, Case{"  spaced ", "  spaced "}}) {
    EXPECT_EQ(quoteCSVIfNeeded(c.value), c.quoted);
    // The empty value parses to no fields, and the parser trims the leading spaces of "  spaced ",
    // so neither can read back as itself. Both are skipped.
    if (!c.value.empty() && c.value.front() != ' ') {
      EXPECT_EQ(parseCSVLine(quoteCSVIfNeeded(c.value)), Fields{c.value}) << "reads back";
    }
  }
}

TEST(CSVFile, ExportIsSortedWithHeaderAndFinalLineFeed) {
  // The IDs run zed 0, Amy 1, bob 2, but the expected output lists rows by user name. The quoted
  // display name shows the quoting rules applied on export, and no password column is written.
  std::vector<ZRKConfiguredUser> users{makeUser("zed", 0), makeUser("Amy", 1), makeUser("bob", 2)};
  users[1].setDisplayName("Amy \"the boss\", FOH");
  EXPECT_EQ(usersCSVText(users),
            "User Name,Display Name\n"
            "Amy,\"Amy \"\"the boss\"\", FOH\"\n"
            "bob,bob display\n"
            "zed,zed display\n");
}

TEST(CSVFile, ColumnsAreFoundByNameInAnyOrder) {
  // The header is matched after trimming and without regard to case. Unknown columns such as Notes
  // are ignored, and the helper list is ordered user name, display name, password, whatever their
  // order in the file. csvIndex is the position in the header, so USER NAME, the third header
  // field, has index 2.
  const CSVUserFile file = parseCSVUserFile(" display name ,Notes,USER NAME,Password\nAnn A.,x,ann,pass1\n", "");
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.columns.size(), 3u);
  EXPECT_EQ(file.columns[0].csvType, CSVHelper::userName);
  EXPECT_EQ(file.columns[0].csvIndex, 2);
  EXPECT_EQ(file.columns[0].columnName, "USER NAME");
  EXPECT_TRUE(file.columns[0].isRequired);
  EXPECT_EQ(file.columns[2].csvType, CSVHelper::password);
  // Password is optional; the user name is required.
  EXPECT_FALSE(file.columns[2].isRequired);
  ASSERT_EQ(file.users.size(), 1u);
  EXPECT_EQ(file.users[0].userName, "ann");
  EXPECT_EQ(file.users[0].displayName, "Ann A.");
  EXPECT_EQ(file.users[0].password, "pass1");
}

// A header that names a column twice: the first occurrence is the column,
// whichever column it is and wherever the second stands.
TEST(CSVFile, AColumnNamedTwiceIsItsFirstOccurrence) {
  struct Case {
    std::string text;
    int type;
    int index;
    std::string userName, displayName;
    std::optional<std::string> password;
  };
  // Each case repeats one column name later in the header, with different spacing or case. The
  // value under the repeat is ignored, and the first column supplies the user's field.
  const std::vector<Case> cases = {
      {"User Name,Display Name,user name\nann,Ann,zed\n", CSVHelper::userName, 0, "ann", "Ann", std::nullopt},
      {"Display Name,User Name, DISPLAY NAME \nFirst,ann,Second\n", CSVHelper::displayName, 0, "ann", "First",
       std::nullopt},
      {"Password,User Name,Display Name,PASSWORD\nfirst-pass,ann,Ann,second-pass\n", CSVHelper::password, 0, "ann",
       "Ann", "first-pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CSVUserFile file = parseCSVUserFile(c.text, "fallback");
    ASSERT_TRUE(file.ok) << file.error;
    const auto column = std::find_if(file.columns.begin(), file.columns.end(),
                                     [&](const CSVHelper& helper) { return helper.csvType == c.type; });
    ASSERT_NE(column, file.columns.end());
    EXPECT_EQ(column->csvIndex, c.index);
    // The repeated name never adds a second helper of the same type.
    EXPECT_EQ(std::count_if(file.columns.begin(), file.columns.end(),
                            [&](const CSVHelper& helper) { return helper.csvType == c.type; }),
              1);
    ASSERT_EQ(file.users.size(), 1u);
    EXPECT_EQ(file.users[0].userName, c.userName);
    EXPECT_EQ(file.users[0].displayName, c.displayName);
    EXPECT_EQ(file.users[0].password, c.password);
  }
}

TEST(CSVFile, ByteOrderMarkAndLineEndingsReadTheSame) {
  const std::string lf = "User Name,Display Name\nann,Ann\nbob,\"Bob, B\"\n";
  std::string crlf;
  // Builds the CRLF variant by replacing each line feed, so all four inputs carry the same
  // records.
  for (char c : lf) {
    if (c == '\n')
      crlf += "\r\n";
    else
      crlf += c;
  }
  // Every combination of UTF-8 byte order mark and line ending must give the same users.
  for (const std::string& text : {lf, crlf, "\xEF\xBB\xBF" + lf, "\xEF\xBB\xBF" + crlf}) {
    const CSVUserFile file = parseCSVUserFile(text, "fallback");
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.users.size(), 2u);
    EXPECT_EQ(file.users[1].userName, "bob");
    EXPECT_EQ(file.users[1].displayName, "Bob, B");
    EXPECT_EQ(file.users[1].lineNumber, 3);
    // Without a Password column the parsed user has no password. The fallback passed in is not
    // copied into it.
    EXPECT_FALSE(file.users[1].password.has_value());
  }
}

TEST(CSVFile, ALineEndingInACommaAndATabHasTheHeadersFieldCount) {
  // Spreadsheet exports pad lines this way; a comma followed by spaces only
  // still opens an empty last field.
  const CSVUserFile tabbed = parseCSVUserFile("User Name,Display Name\nann,Ann,\t\nbob,Bob\n", "fallback");
  // The comma followed by a tab is dropped, so the first record keeps the header's two fields.
  ASSERT_TRUE(tabbed.ok) << tabbed.error;
  ASSERT_EQ(tabbed.users.size(), 2u);
  EXPECT_EQ(tabbed.users[0].displayName, "Ann");

  const CSVUserFile spaced = parseCSVUserFile("User Name,Display Name\nann,Ann,  \n", "fallback");
  // A comma followed only by spaces opens a third, empty field, and the field count no longer
  // matches.
  EXPECT_FALSE(spaced.ok);
  EXPECT_EQ(spaced.error, "Format error on line 2, expected 2 values, got 3 values");
}

TEST(CSVFile, RefusalsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"User Name,Password\nann,pass\n",
       "CSV header does not contain all of the required fields 'User Name,Display Name'"},
      {"User Name,Display Name\nann,Ann\n\nbob,Bob,extra\n", "Format error on line 4, expected 2 values, got 3 values"},
      {"User Name,Display Name\nann,Ann,\n", "Format error on line 2, expected 2 values, got 3 values"},
      {"User Name,Display Name\nann,Ann\n   \nbob,Bob\n", "Format error on line 3, expected 2 values, got 0 values"},
      // A lone carriage return is no empty line: a line without fields.
      {"User Name,Display Name\r\nann,Ann\r\n\r\nbob,Bob\r\n",
       "Format error on line 3, expected 2 values, got 0 values"},
      {"User Name,Display Name\nann,Ann\n\r\nbob,Bob\n", "Format error on line 3, expected 2 values, got 0 values"},
      {"\nUser Name,Display Name\nann,Ann\n", "Format error on line 2, expected 0 values, got 2 values"},
      {"User Name,Display Name\nann,\"Ann\n", "Format error on line 2, missing end quote"},
      {"User Name,Display Name\nAnn,1\nbob,2\ncat,3\nANN,4\n", "Duplicate user name 'ANN' found on line 5"},
      {"User Name,Display Name,Password\nann,Ann,abc\n",
       "Length error on line 2, User Name must be at least 2 characters and Passwords must be at least 4 characters "
       "long"},
      {"User Name,Display Name\na,A\n",
       "Length error on line 2, User Name must be at least 2 characters and Passwords must be at least 4 characters "
       "long"},
  };
  for (const Case& c : cases) {
    const CSVUserFile file = parseCSVUserFile(c.text, "secret");
    EXPECT_FALSE(file.ok) << c.text;
    EXPECT_EQ(file.error, c.error);
    // A refusal never returns the users read before the faulty line.
    EXPECT_TRUE(file.users.empty());
  }
}

TEST(CSVFile, HeaderOnlyOrEmptyFileHasNoUsers) {
  // A header alone, an empty text, and blank lines alone are all accepted, each with no users.
  for (const char* text : {"User Name,Display Name\n", "", "\n\n"}) {
    const CSVUserFile file = parseCSVUserFile(text, "secret");
    EXPECT_TRUE(file.ok) << file.error;
    EXPECT_TRUE(file.users.empty());
  }
}

// ---- Import and export through the configuration ----

class CSVImport : public ConfigFixture {
 protected:
  void SetUp() override {
    // Seeds groups 0 and 1 and three users. The reference user (ID 0) carries settings a copy
    // would visibly inherit, plus device fields a copy must not inherit. "Operator" has ID 1 and
    // "third" has ID 3, so ID 2 is free. start() makes each accepted import save and push.
    ConfigFixture::SetUp();
    storeGroups({makeGroup(0, "Crew"), makeGroup(1, "Stage")});
    ZRKConfiguredUser reference = makeUser("reference", 0, "refpass");
    reference.setAdmin(true);
    reference.setEnabled(true);
    reference.setMicGainString("6 db");
    reference.setTallyID("9");
    reference.setPushNotificationToken("reference-token");
    reference.setDeviceType(3);
    reference.setUserLocale("de_CH");
    ZRKConfiguredUserGroup stage(1);
    stage.setChannelTalk(2, true);
    stage.setChannelListen(2, true);
    reference.setGroups({ZRKConfiguredUserGroup(0), stage});
    ZRKConfiguredUser existing = makeUser("Operator", 1, "oldpass");
    existing.setEnabled(true);
    existing.setPushNotificationToken("operator-token");
    storeUsers({reference, existing, makeUser("third", 3)});
    start();
  }

  // Writes the text to users.csv in the test folder and imports it. The reference is a user ID, 0
  // by default, and force asks for a forced update of existing users.
  FileOperationResult import(const std::string& text, bool force = false, int reference = 0) {
    const fs::path file = path("users.csv");
    writeFile(file, text);
    return config().openCSVFileByPath(file, reference, force);
  }
};

TEST_F(CSVImport, NewUsersAreDisabledCopiesOfTheReferenceWithTheirOwnIdentifiers) {
  const FileOperationResult result = import("User Name,Display Name\nann,Ann\nbob,Bob\ncat,Cat\n");
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.title, "CSV File Import Complete");
  EXPECT_EQ(result.text, "Added 3 new users and updated 0 existing users");
  EXPECT_EQ(result.added, 3);
  std::vector<int> ids;
  for (const auto& u : config().configuredUsers()) ids.push_back(u.userID());
  // New users are appended after the stored ones and take free identifiers from the lowest up: ID
  // 2 first, then 4 and 5.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 3, 2, 4, 5}));

  const ZRKConfiguredUser& ann = *config().user(2);
  EXPECT_EQ(ann.userName(), "ann");
  EXPECT_FALSE(ann.enabled());
  // New users are disabled and get mic gain "0 db" rather than the reference's "6 db". All other
  // copied settings come from the reference.
  EXPECT_EQ(ann.micGainString(), "0 db");
  EXPECT_EQ(ann.password(), "refpass") << "without a password column the reference's password";
  EXPECT_TRUE(ann.admin());
  EXPECT_EQ(ann.tallyIDNumber(), 9);
  ASSERT_EQ(ann.groups().size(), 2u);
  EXPECT_TRUE(ann.groups()[1].channelTalk(2));
  EXPECT_EQ(ann.pushNotificationToken(), "") << "the reference's device is not theirs";
  EXPECT_EQ(ann.deviceType(), 0);
  EXPECT_EQ(ann.userLocale(), "");
  // One push for the whole import, not one per user.
  EXPECT_EQ(engine_.pushes(), 1);
  EXPECT_TRUE(config().kavorBackupNeeded());
  // The added users reached the store, since a fresh load finds all six.
  EXPECT_EQ(reloaded()->configuredUsers().size(), 6u);
}

TEST_F(CSVImport, ExistingUserKeepsItsPasswordWithoutAPasswordColumn) {
  // The name is matched without regard to case. An unforced update keeps the stored spelling and
  // password and changes only the display name.
  ASSERT_TRUE(import("User Name,Display Name\nOPERATOR,New Display\n").ok);
  const ZRKConfiguredUser& op = *config().user(1);
  EXPECT_EQ(op.displayName(), "New Display");
  EXPECT_EQ(op.password(), "oldpass");
  EXPECT_EQ(op.userName(), "Operator");

  const FileOperationResult withPasswords = import("User Name,Display Name,Password\noperator,Op,newpass\n");
  ASSERT_TRUE(withPasswords.ok);
  // The singular "user" is used for a count of 1.
  EXPECT_EQ(withPasswords.text, "Added 0 new users and updated 1 existing user");
  EXPECT_EQ(config().user(1)->password(), "newpass");
  EXPECT_FALSE(config().user(1)->admin()) << "the reference's settings only when asked";
}

TEST_F(CSVImport, ForcedUpdateTakesTheReferenceSettingsButKeepsTheUsersOwn) {
  // force = true: the reference's settings replace the user's, while the ID, enabled flag,
  // password and push token stay the user's own.
  ASSERT_TRUE(import("User Name,Display Name\noperator,Op\n", true).ok);
  const ZRKConfiguredUser& op = *config().user(1);
  EXPECT_TRUE(op.admin());
  EXPECT_EQ(op.tallyIDNumber(), 9);
  EXPECT_EQ(op.groups().size(), 2u);
  // A forced update also takes the user name's spelling from the file.
  EXPECT_EQ(op.userName(), "operator") << "the file's spelling";
  EXPECT_EQ(op.displayName(), "Op");
  EXPECT_EQ(op.userID(), 1);
  EXPECT_TRUE(op.enabled());
  EXPECT_EQ(op.password(), "oldpass");
  EXPECT_EQ(op.pushNotificationToken(), "operator-token");
}

TEST_F(CSVImport, AnyFaultLeavesTheConfigurationUntouched) {
  const std::vector<ZRKConfiguredUser> before = config().configuredUsers();
  const std::string stored = storeText();
  for (const std::string& text :
       {std::string("User Name,Display Name\nann,Ann\nbob,Bob\nANN,Again\n"), std::string("Name,Display Name\nann,A\n"),
        std::string("User Name,Display Name\noperator,Op\nann,\"open\n"),
        std::string("User Name,Display Name\nann,\xFF\xFE\n"),
        std::string("User Name,Display Name\r\nann,Ann\r\n\r\nbob,Bob\r\n")}) {
    const FileOperationResult result = import(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.title, "User CSV File Import Error");
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(config().configuredUsers(), before);
    EXPECT_EQ(storeText(), stored);
  }
  // None of the refusals pushed to the engine.
  EXPECT_EQ(engine_.pushes(), 0);
  // Reference ID 77 belongs to no user, so the import is refused.
  EXPECT_EQ(import("User Name,Display Name\nann,Ann\n", false, 77).title, "User CSV File Import Error")
      << "no reference user";
  // A path that does not exist also fails.
  const FileOperationResult missing = config().openCSVFileByPath(path("absent.csv"), 0, false);
  EXPECT_FALSE(missing.ok);
}

// Without a reference user there is no password to give a new user: a
// file without a Password column (an export, say) updates existing users,
// who keep their own passwords, and a line that would add a user stops
// the import at that line, before anything changes.
TEST_F(CSVImport, WithoutAReferenceUserOnlyExistingUsersNeedNoPassword) {
  const fs::path file = path("users.csv");
  auto importWithoutReference = [&](const std::string& text) {
    writeFile(file, text);
    // std::nullopt means no reference user at all, unlike an ID that matches nobody.
    return config().openCSVFileWithReference(file, std::nullopt, false);
  };
  // All three names match existing users, some only without regard to case, so nothing needs a
  // password.
  const FileOperationResult updated =
      importWithoutReference("User Name,Display Name\nREFERENCE,Ref\noperator,Op\nthird,Third\n");
  ASSERT_TRUE(updated.ok) << updated.text;
  EXPECT_EQ(updated.text, "Added 0 new users and updated 3 existing users");
  EXPECT_EQ(config().user(0)->password(), "refpass");
  EXPECT_EQ(config().user(1)->password(), "oldpass");
  EXPECT_EQ(config().user(1)->displayName(), "Op");
  // The kept password is also the one stored, as a fresh load shows.
  EXPECT_EQ(reloaded()->user(1)->password(), "oldpass") << "as stored";

  const std::vector<ZRKConfiguredUser> before = config().configuredUsers();
  const std::string stored = storeText();
  // Cleared so the pushes() check below counts only the refused import.
  engine_.clear();
  // The first fault in the file is the one reported: the new user on line
  // 3 comes before the short name on line 4.
  const FileOperationResult refused =
      importWithoutReference("User Name,Display Name\noperator,Changed\nnewbie,New\nx,X\n");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.title, "User CSV File Import Error");
  // The message names the line and the user, and points to both ways out: a Password column or the
  // --reference-user option.
  EXPECT_TRUE(refused.text.starts_with("Password missing on line 3, 'newbie' is a new user")) << refused.text;
  EXPECT_NE(refused.text.find("Password column"), std::string::npos) << refused.text;
  EXPECT_NE(refused.text.find("--reference-user"), std::string::npos) << refused.text;
  EXPECT_EQ(config().configuredUsers(), before);
  EXPECT_EQ(storeText(), stored) << "the store stays as it was";
  EXPECT_EQ(engine_.pushes(), 0);

  // With passwords in the file the new users take a new user's defaults.
  const FileOperationResult added = importWithoutReference("User Name,Display Name,Password\nnewbie,New,np4ss\n");
  ASSERT_TRUE(added.ok) << added.text;
  const ZRKConfiguredUser& newbie = config().configuredUsers().back();
  EXPECT_EQ(newbie.userName(), "newbie");
  EXPECT_EQ(newbie.password(), "np4ss");
  EXPECT_FALSE(newbie.admin()) << "not the first user's settings";
  // Without a reference, added users get a new user's defaults: not admin, tally ID 0.
  EXPECT_EQ(newbie.tallyIDNumber(), 0);
}

TEST_F(CSVImport, ImportThatCannotBeStoredIsReportedAsFailed) {
  // The CSV file is placed outside the store's folder, because that folder is about to be removed.
  const testing::TempFolder elsewhere("talvo-csv-source");
  ASSERT_FALSE(elsewhere.path.empty());
  const fs::path file = elsewhere.path / "users.csv";
  writeFile(file, "User Name,Display Name\nann,Ann\n");
  // The store's folder becomes a plain file: the store can no longer be
  // written (permissions would not stop a test run as root).
  fs::remove_all(storeFile().parent_path());
  writeFile(storeFile().parent_path(), "not a folder");

  // Reading the file succeeds, but saving fails. The result must say so rather than report
  // success.
  const FileOperationResult result = config().openCSVFileByPath(file, 0, false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.title, "CSV File Import Failed");
  EXPECT_NE(result.text.find("could not be stored"), std::string::npos) << result.text;
}

TEST_F(CSVImport, FileWithMoreUsersThanAConfigurationHoldsIsRefusedWhole) {
  std::string text = "User Name,Display Name\n";
  // 1025 users, more than one configuration holds according to the expected refusal.
  for (int i = 0; i < 1025; ++i) text += "crew" + std::to_string(i) + ",Crew\n";
  const auto before = config().configuredUsers();
  const FileOperationResult result = import(text);
  EXPECT_FALSE(result.ok);
  // The message states how many users the file holds.
  EXPECT_NE(result.text.find("1025 users"), std::string::npos) << result.text;
  EXPECT_EQ(config().configuredUsers(), before);
  EXPECT_EQ(engine_.pushes(), 0);
}

TEST_F(CSVImport, MoreNewUsersThanFreeIdentifiersIsRefused) {
  std::vector<ZRKConfiguredUser> users;
  // IDs 0 to 1022 are taken, leaving exactly one free identifier.
  for (int id = 0; id < 1023; ++id) users.push_back(makeUser("user" + std::to_string(id), id));
  storeUsers(users);
  // start() again rebuilds the configuration over the re-seeded store.
  start();
  const FileOperationResult refused = import("User Name,Display Name\nnew1,N\nnew2,N\n");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("1 user identifier"), std::string::npos) << refused.text;
  EXPECT_EQ(config().configuredUsers().size(), 1023u);
  // One new user plus an update of user5 needs only the one free identifier, which new1 receives
  // as ID 1023.
  EXPECT_TRUE(import("User Name,Display Name\nnew1,N\nuser5,Five\n").ok);
  EXPECT_EQ(config().user(1023)->userName(), "new1");
}

TEST_F(CSVImport, ExportReadsBackThroughImport) {
  // A display name with a comma and quotes tests that export quoting and import parsing are
  // inverse.
  config().setUserDisplayName(3, "Third, \"the\" one");
  const fs::path file = path("TalvoUsers.csv");
  const FileOperationResult exported = config().exportUsersToCSVFile(file);
  ASSERT_TRUE(exported.ok);
  EXPECT_EQ(exported.text, "Successfully exported 3 users to file '" + file.string() + "'");
  // The export must not contain the reference's password.
  EXPECT_EQ(readFile(file).find("refpass"), std::string::npos) << "no passwords";

  // Changed after export, so the import must restore the exported name.
  config().setUserDisplayName(3, "changed");
  const FileOperationResult imported = config().openCSVFileByPath(file, 0, false);
  ASSERT_TRUE(imported.ok) << imported.text;
  EXPECT_EQ(imported.updated, 3);
  EXPECT_EQ(config().user(3)->displayName(), "Third, \"the\" one");
  // The export has no Password column, so importing it keeps stored passwords.
  EXPECT_EQ(config().user(1)->password(), "oldpass");

  // taken.csv becomes a non-empty folder, which export cannot replace with a file.
  fs::create_directories(path("taken.csv") / "x");
  const FileOperationResult refused = config().exportUsersToCSVFile(path("taken.csv"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.title, "CSV File Export Failed");
}

// A forced update starts the existing user afresh from the reference: every
// setting the reference carries reaches it, while what belongs to the
// account itself, or to the device it last logged in from, stays.
class CSVForcedUpdate : public ConfigFixture {
 protected:
  void SetUp() override {
    // The reference differs from the existing user in every field the test checks, so each check
    // below can tell which user a value came from.
    ConfigFixture::SetUp();
    storeGroups({makeGroup(0, "Crew"), makeGroup(1, "Stage")});
    ZRKConfiguredUser reference = makeUser("reference", 0, "refpass");
    reference.setEnabled(true);
    reference.setMicGainString("6 db");
    reference.setLockSettings(true);
    reference.setLockChannels(true);
    reference.setAdmin(true);
    reference.setTalentTally(true);
    reference.setTallyID("9");
    reference.setGpioID("12");
    reference.setAllowedProgramFeeds(0b1010);
    reference.setPushNotificationToken("reference-token");
    reference.setDeviceType(3);
    reference.setUserLocale("de_CH");
    ZRKConfiguredUserGroup crew(0), stage(1);
    // kSlotCount is the number of channel slots, checked one by one below.
    for (std::size_t slot = 0; slot < ZRKConfiguredUser::kSlotCount; ++slot) {
      // The reverse of a new user's flags, which talk and listen on slot 1 only.
      reference.setChannelTalk(slot, slot != 0);
      reference.setChannelListen(slot, slot != 0);
      crew.setChannelTalk(slot, slot != 0);
      crew.setChannelListen(slot, slot != 0);
    }
    // Gives the stage group a listen flag, so the reference's groups differ from the existing
    // user's.
    stage.setChannelListen(4, true);
    reference.setGroups({crew, stage});
    ZRKConfiguredUser existing = makeUser("Operator", 1, "oldpass");
    existing.setMicGainString("-3 db");
    existing.setPushNotificationToken("operator-token");
    existing.setDeviceType(2);
    existing.setUserLocale("fr_FR");
    storeUsers({reference, existing});
    start();
  }

  FileOperationResult import(const std::string& text) {
    const fs::path file = path("users.csv");
    writeFile(file, text);
    return config().openCSVFileByPath(file, 0, true);
  }
};

TEST_F(CSVForcedUpdate, EverySettingOfTheReferenceReachesTheUserButItsOwnStay) {
  using U = ZRKConfiguredUser;
  struct Field {
    std::string name;
    std::function<bool(const U&, const U&)> same;
  };
  // Turns a getter into a comparison of two users, so each field is named once and checked the
  // same way.
  auto field = [](std::string name, auto get) {
    return Field{std::move(name), [get](const U& a, const U& b) { return get(a) == get(b); }};
  };
  std::vector<Field> taken = {
      field("lockSettings", [](const U& u) { return u.lockSettings(); }),
      field("lockChannels", [](const U& u) { return u.lockChannels(); }),
      field("admin", [](const U& u) { return u.admin(); }),
      field("talentTally", [](const U& u) { return u.talentTally(); }),
      field("tallyID", [](const U& u) { return u.tallyID(); }),
      field("tallyIDNumber", [](const U& u) { return u.tallyIDNumber(); }),
      field("gpioID", [](const U& u) { return u.gpioID(); }),
      field("gpioIDNumber", [](const U& u) { return u.gpioIDNumber(); }),
      field("allowedProgramFeeds", [](const U& u) { return u.allowedProgramFeeds(); }),
      field("groups", [](const U& u) { return u.groups(); }),
  };
  for (std::size_t slot = 0; slot < U::kSlotCount; ++slot) {
    const std::string n = std::to_string(slot + 1);
    // Field names count slots from 1, so slot 0 is reported as channel1.
    taken.push_back(field("channel" + n + "Talk", [slot](const U& u) { return u.channelTalk(slot); }));
    taken.push_back(field("channel" + n + "Listen", [slot](const U& u) { return u.channelListen(slot); }));
  }
  const std::vector<Field> kept = {
      field("enabled", [](const U& u) { return u.enabled(); }),
      field("micGainString", [](const U& u) { return u.micGainString(); }),
      field("userID", [](const U& u) { return u.userID(); }),
      field("password", [](const U& u) { return u.password(); }),
      field("pushNotificationToken", [](const U& u) { return u.pushNotificationToken(); }),
      field("deviceType", [](const U& u) { return u.deviceType(); }),
      field("userLocale", [](const U& u) { return u.userLocale(); }),
  };

  const U reference = *config().user(0);
  const U before = *config().user(1);
  ASSERT_TRUE(import("User Name,Display Name\noperator,Op\n").ok);
  const U& after = *config().user(1);
  for (const Field& f : taken) {
    // Fails if the reference and the user already agree on a field, since the check after the
    // import would then prove nothing.
    ASSERT_FALSE(f.same(reference, before)) << f.name << " is the same on both users";
    EXPECT_TRUE(f.same(after, reference)) << f.name << " was not taken from the reference";
  }
  for (const Field& f : kept) {
    ASSERT_FALSE(f.same(reference, before)) << f.name << " is the same on both users";
    // The user's own fields must keep their values from before the import.
    EXPECT_TRUE(f.same(after, before)) << f.name << " was taken from the reference";
  }
  EXPECT_EQ(after.displayName(), "Op");
  // What was taken was stored, not only shown.
  const std::unique_ptr<ZRKConfiguration> again = reloaded();
  const ZRKConfiguredUser* stored = again->user(1);
  ASSERT_NE(stored, nullptr);
  // talentTally and gpioIDNumber come from the reference, and the reload shows they were stored.
  EXPECT_TRUE(stored->talentTally());
  EXPECT_EQ(stored->gpioIDNumber(), 12);
}

}  // namespace
}  // namespace talvo::config_test
