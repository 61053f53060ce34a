// The status menu's online actions on the command line of a server without
// a display: listing the online backups, restoring one (with or without
// this computer's settings) and the monitoring test, against a backup and a
// monitoring service on 127.0.0.1, with their printed results and the exit
// code of the run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/core/HeadlessServer.h"
#include "backup/BackupTestSupport.h"
#include "backup/FakeBackupService.h"
#include "backup/FakeMonitorService.h"
#include "backup/ZRKHelpers.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "backup/ZRKKavorFileInfo.h"
#include "model/ConfigurationDictionary.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup_test::FakeBackupService;
using backup_test::FakeMonitorService;
using backup_test::FakeReply;
using backup_test::SeenRequest;

// services.json gives the server this key and signedJson signs replies with it, so the fake
// service's signatures match what the server checks.
constexpr const char* kSigningKey = "cmd-signing-key";

// The signature is computed over the exact body sent, so the body must not change after signing.
FakeReply signedJson(const std::string& body) {
  return FakeReply{
      200,
      {{"Content-Type", "application/json"}, {"X-Talvo-Signature", ZRKHelpers::hmacForKeyAndData(kSigningKey, body)}},
      body};
}

// One scenario per record: the commands to run, how the fake services behave, and what the run
// must print, store and return.
struct CommandCase {
  // Used both in the temporary folder's name and as the gtest case name, so each case needs its
  // own name.
  const char* name = "";
  bool list = false;
  // Left empty means no restore command. An engaged but empty value is filled from the date text
  // in the test.
  std::optional<std::string> restore;
  bool computerSettings = false;
  bool monitoringTest = false;
  bool listFails = false;
  // Leaves kKavorBackupKey out of the store.
  bool noAccountKey = false;
  bool monitorSilent = false;     // the service takes the test and never answers
  bool stopWhileWaiting = false;  // a stop signal comes while the command waits
  // --restore-backup names the copy 20240201_0830 by the date text the list
  // prints: as printed, or with every space a no-break one (as copied).
  enum class ByDate { no, asPrinted, noBreakSpaces } restoreByDate = ByDate::no;
  int exitCode = 0;
  // In order, each line's start (the date texts follow the machine's locale).
  std::vector<std::string> printed;
  std::vector<std::string> usersAfter;
  // Cases that don't restore this computer's settings expect it to stay at -1. The restore with
  // computer settings expects 5, the value otherServersArchive stores.
  int tallyTypeAfter = -1;  // a setting of this computer's
  // A piece of the delegate's start error that must appear in it. Left empty, the error is not
  // checked.
  std::string errorHas;
};

class HeadlessCommandsTest : public ::testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override {
    std::string name = GetParam().name;
    // The process id and case name keep concurrent runs and different cases out of each other's
    // folders, and remove_all clears anything left from an earlier run.
    dir_ = fs::temp_directory_path() / ("talvo-commands-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    // The test CA goes into ca.pem, which services.json names as the TLS CA file, so the server
    // accepts the fake services' certificates.
    certificates_ = backup_test::makeTestCertificates();
    std::ofstream(dir_ / "ca.pem") << certificates_.caPem;
    // Built once per case and served by the fake's restore endpoint, so every restore brings back
    // erin and frank.
    storedArchive_ = otherServersArchive();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Another server's configuration as the backup service keeps it: users
  // erin and frank, and a tally source of its own.
  std::string otherServersArchive() {
    // A store of its own under other/, so building the archive never touches the configuration
    // folder the server will use.
    fs::create_directories(dir_ / "other");
    PreferencesStore store(dir_ / "other" / "preferences.json");
    EXPECT_TRUE(store.open().ok);
    ZRKUserPreference preference;
    preference.tallyType = 5;
    preference.tallyPort = 20110;
    store.setValue(kPreferencesKey, archiveRootObject(preference));
    store.setValue(kConfiguredUsersKey,
                   archiveRootArray(std::vector<ZRKConfiguredUser>{config_test::makeUser("erin", 0, "pass1"),
                                                                   config_test::makeUser("frank", 1, "pass2")}));
    ManualClock clock;
    ZRKConfiguration configuration(store, clock, nullptr);
    // Loading goes through ZRKConfiguration, so the archive holds what a real configuration saves
    // and not just the two values set here.
    configuration.loadConfig();
    return configurationFileText(configuration.createSaveDictionary(false, false));
  }

  // Points the backup and monitoring settings at the fake services and turns announcing and DNS-SD
  // off. The local store holds the single user alice, with encryption and monitoring off.
  void prepare(const std::string& backupHost, const std::string& monitorHost, const std::string& monitorKey,
               bool accountKey) {
    const nlohmann::json services = {
        {"announce", {{"enabled", false}, {"address", "127.0.0.1"}, {"port", 20118}}},
        {"dnssd", {{"enabled", false}}},
        {"backup", {{"host", backupHost}, {"signing_key", kSigningKey}}},
        {"monitor", {{"hosts", {monitorHost}}, {"aad", backup_test::kTestMonitorAadHex}, {"service_key", monitorKey}}},
        {"tls", {{"ca_file", (dir_ / "ca.pem").string()}}},
        {"machine", {{"serial", "cmd-0001"}}}};
    // Written before the preference store, and both must exist before the server is built.
    std::ofstream(dir_ / "config" / "services.json") << services.dump();
    PreferencesStore store(dir_ / "config" / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference;
    preference.enableEncryption = false;
    preference.enableMonitoring = false;
    preference.emailArray = {"ops@example.com"};
    preference.t3HasRunOnce = true;
    ASSERT_TRUE(saveUserPreference(store, preference));
    store.setValue(kConfiguredUsersKey,
                   archiveRootArray(std::vector<ZRKConfiguredUser>{config_test::makeUser("alice", 0, "pass3")}));
    // Without this key the ListWithoutAccountKey case fails with exit code 1.
    if (accountKey) store.setValue(kKavorBackupKey, "cmd-account");
    ASSERT_TRUE(store.synchronize());
  }

  fs::path dir_;
  backup_test::TestCertificates certificates_;
  std::string storedArchive_;
  ManualClock clock_;
  HeadlessMainExecutor main_;
};

TEST_P(HeadlessCommandsTest, TheOnlineActionsRunPrintTheirResultsAndSetTheExitCode) {
  const CommandCase c = GetParam();
  // Replies depend on the request target: the list endpoint gives two copy names or a 503, the
  // file endpoint gives the other server's archive, and anything else gets a plain OK.
  FakeBackupService backup(certificates_, [&](const SeenRequest& request) {
    if (request.target.starts_with("/kavor_restore_list.php")) {
      if (c.listFails) return FakeReply{503, {{"Content-Type", "text/plain"}}, "down for maintenance"};
      return signedJson(R"({"payload":["20240131_2359","20240201_0830"]})");
    }
    if (request.target.starts_with("/kavor_restore_file.php"))
      return signedJson(backup_test::restoreFileBody(storedArchive_));
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  FakeMonitorService monitor;
  // When the test is silent, the monitoring service takes the test request and never answers.
  monitor.setAnswerTests(!c.monitorSilent);
  // Called after both fakes exist, since it needs their hosts and the monitor's public key.
  prepare(backup.host(), monitor.host(), monitor.publicKeyBase64(), !c.noAccountKey);

  HeadlessServerSetup setup;
  setup.configDir = dir_ / "config";
  setup.bindAddress = boost::asio::ip::make_address("127.0.0.1");
  setup.udpPort = 0;
  setup.serve = false;
  setup.clock = &clock_;
  setup.commands.listOnlineBackups = c.list;
  setup.commands.restoreOnlineBackup = c.restore;
  std::string printedDate;
  if (c.restoreByDate != CommandCase::ByDate::no) {
    // The date text as this machine's locale writes it, the way the list prints it.
    printedDate = BackupDateFormatter().format(*backupFileNameDate("20240201_0830"));
    // The two checks below make sure the formatter writes plain spaces only, so replacing them
    // changes the text in a way the server must still accept.
    ASSERT_FALSE(printedDate.empty());
    EXPECT_EQ(printedDate.find("\u202f"), std::string::npos) << "only spaces one can type";
    EXPECT_EQ(printedDate.find("\u00a0"), std::string::npos) << "only spaces one can type";
    std::string typed;
    for (const char ch : printedDate) {
      typed += ch == ' ' && c.restoreByDate == CommandCase::ByDate::noBreakSpaces ? std::string("\u202f")
                                                                                  : std::string(1, ch);
    }
    setup.commands.restoreOnlineBackup = typed;
  }
  setup.commands.restoreComputerSettings = c.computerSettings;
  setup.commands.monitoringTest = c.monitoringTest;
  // With this set, the run reaches the terminated state by itself once the commands finish, which
  // is what the drain below waits for.
  setup.commands.stopAfterCommands = true;
  std::vector<std::string> printed;
  setup.commandOutput = [&](const std::string& line) { printed.push_back(line); };
  int exitCode = -1;
  std::vector<std::string> usersAfter;
  // -2 differs from every expected value, so a run that never reads the setting back fails the
  // comparison.
  int tallyTypeAfter = -2;
  {
    // The scope ends the server before the expectations below, so everything they compare is
    // copied out inside it.
    HeadlessServer server(setup, main_);
    // A command that fails before anything is sent ends the start itself.
    const bool started = server.start();
    // A command that fails before sending anything makes start() return false, and the server's
    // error must then be the delegate's start error.
    if (!started) {
      EXPECT_EQ(server.error(), server.delegate()->startError());
    }
    // The request must reach the service before time moves on, otherwise advancing the clock could
    // happen before the wait even starts.
    if (started && c.monitorSilent) {
      // Once the service has the request, its answer is given up after a minute.
      ASSERT_TRUE(monitor.waitFor([](const auto& frames) {
        for (const auto& frame : frames) {
          if (frame.type() == "ts") return true;
        }
        return false;
      }));
      main_.drain();
      if (c.stopWhileWaiting) {
        server.quit();  // as the stop signal's handler does
      } else {
        // The manual clock moves only here, one second past kCommandWait, so the wait runs out
        // without the test sleeping.
        clock_.advance(ZRKAppDelegate::kCommandWait + 1s);
      }
    }
    // The results come from the services' I/O; the run ends by itself.
    ASSERT_TRUE(main_.drainUntil([&] { return server.delegate()->state() == ZRKAppDelegate::State::terminated; }, 60s))
        << c.name;
    // When the start failed, the exit code comes from the server, because the delegate never ran
    // the commands.
    exitCode = started ? server.delegate()->exitCode() : server.exitCode();
    for (const auto& user : server.configuration()->configuredUsers()) usersAfter.push_back(user.userName());
    tallyTypeAfter = server.configuration()->userPreference().tallyType;
    if (!c.errorHas.empty()) {
      EXPECT_NE(server.delegate()->startError().find(c.errorHas), std::string::npos) << server.delegate()->startError();
    }
  }
  EXPECT_EQ(exitCode, c.exitCode) << c.name;
  // The number of printed lines must match exactly, while each line is checked only by its start
  // because the date texts follow the locale.
  ASSERT_EQ(printed.size(), c.printed.size()) << c.name;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    EXPECT_TRUE(printed[i].starts_with(c.printed[i])) << c.name << ": " << printed[i];
  }
  EXPECT_EQ(usersAfter, c.usersAfter) << c.name;
  EXPECT_EQ(tallyTypeAfter, c.tallyTypeAfter) << c.name;
  // The service must have received a "ts" frame, whatever the command printed.
  if (c.monitoringTest) {
    EXPECT_TRUE(monitor.waitFor([](const auto& frames) {
      for (const auto& frame : frames) {
        if (frame.type() == "ts") return true;
      }
      return false;
    }));
  }
  // A restore by name fetched exactly that copy.
  if (c.restore && c.exitCode == 0) {
    bool fetched = false;
    for (const SeenRequest& request : backup.requests()) {
      fetched = fetched || request.target.ends_with("&file_name=20240201_0830");
    }
    EXPECT_TRUE(fetched) << c.name;
  }
}

// Every case from a plain record: designated initialisers would leave the
// unnamed fields to a warning.
std::vector<CommandCase> commandCases() {
  // One record is reused. Most cases reset it with CommandCase{}, but
  // RestoreWithThisComputersSettings keeps the restore name and users of the case before it.
  std::vector<CommandCase> cases;
  CommandCase c;
  c.name = "List";
  c.list = true;
  c.printed = {"2 stored configurations in the online backup", "20240131_2359  ", "20240201_0830  "};
  c.usersAfter = {"alice"};
  cases.push_back(c);

  c = CommandCase{};
  c.name = "RestoreByFileNameKeepingThisComputersSettings";
  c.restore = "20240201_0830";
  c.printed = {
      "Restored the stored configuration '20240201_0830' from the online backup, keeping this computer's "
      "settings"};
  c.usersAfter = {"erin", "frank"};
  cases.push_back(c);

  // Inherits restore "20240201_0830" and users erin and frank, and adds the computer's settings,
  // so the tally type becomes the other server's 5.
  c.name = "RestoreWithThisComputersSettings";
  c.computerSettings = true;
  c.printed = {
      "Restored the stored configuration '20240201_0830' from the online backup with this computer's "
      "settings"};
  c.tallyTypeAfter = 5;
  cases.push_back(c);

  c = CommandCase{};
  c.name = "RestoreOfAnUnknownCopy";
  // Not one of the two names the fake list returns, so the restore stops with exit code 1 and
  // alice stays.
  c.restore = "20991231_2359";
  c.exitCode = 1;
  c.usersAfter = {"alice"};
  c.errorHas = "No stored configuration in the online backup is named '20991231_2359'";
  cases.push_back(c);

  c = CommandCase{};
  c.name = "ListThatTheServiceRefuses";
  c.list = true;
  c.listFails = true;
  c.exitCode = 1;
  c.usersAfter = {"alice"};
  c.errorHas = "The online backups could not be listed";
  cases.push_back(c);

  c = CommandCase{};
  c.name = "MonitoringTest";
  c.monitoringTest = true;
  c.printed = {"Talvo Vell Email/SMS Test Successful"};
  c.usersAfter = {"alice"};
  cases.push_back(c);
  c = CommandCase{};
  // The service stays silent and the test advances the clock past the wait, so the command ends
  // with exit code 1.
  c.name = "MonitoringTestWithoutAnswer";
  c.monitoringTest = true;
  c.monitorSilent = true;
  c.exitCode = 1;
  c.usersAfter = {"alice"};
  c.errorHas = "No answer from the monitoring service within 60 s";
  cases.push_back(c);

  c = CommandCase{};
  // Same silent service, but quit() arrives before the wait runs out, which gives a different
  // error.
  c.name = "StopSignalWhileTheMonitoringTestWaits";
  c.monitoringTest = true;
  c.monitorSilent = true;
  c.stopWhileWaiting = true;
  c.exitCode = 1;
  c.usersAfter = {"alice"};
  c.errorHas = "Stopped while the monitoring test was still waiting for the service's answer";
  cases.push_back(c);

  // Both variants restore the copy chosen by its printed date, once typed as printed and once with
  // no-break spaces.
  for (const auto byDate : {CommandCase::ByDate::asPrinted, CommandCase::ByDate::noBreakSpaces}) {
    c = CommandCase{};
    c.name = byDate == CommandCase::ByDate::asPrinted ? "RestoreByTheDateTextAsPrinted"
                                                      : "RestoreByTheDateTextWithNoBreakSpaces";
    c.restoreByDate = byDate;
    // An engaged empty value, so the test later checks that exactly 20240201_0830 was fetched.
    c.restore = "";  // set from the date text in the test
    c.printed = {"Restored the stored configuration '"};
    c.usersAfter = {"erin", "frank"};
    cases.push_back(c);
  }

  c = CommandCase{};
  c.name = "ListWithoutAccountKey";
  c.list = true;
  c.noAccountKey = true;
  c.exitCode = 1;
  c.usersAfter = {"alice"};
  c.errorHas = "no account key is stored";
  cases.push_back(c);
  return cases;
}

// The generator uses each record's name as the gtest case name, so names must be valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Commands, HeadlessCommandsTest, ::testing::ValuesIn(commandCases()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace talvo
