// The command-line commands through the program itself: talvo-server as a
// process, headless or windowed off screen, on 127.0.0.1. A serving run
// ends with the same exit code as a --no-serve one when an online command
// fails or is stopped while it waits for the backup service; a CSV user
// list without passwords, as the export writes it, imports with and
// without a reference user.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "backup/FakeBackupService.h"
#include "backup/ZRKHelpers.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "model/ZRKConfiguration.h"
#include "model/config_test_support.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"
#include "support/Sanitizers.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup_test::FakeBackupService;
using backup_test::FakeReply;
using backup_test::SeenRequest;
using testing::ChildProcess;
using testing::environmentWithoutDisplay;
using testing::freeLoopbackPort;
using testing::offscreenEnvironment;
using testing::ProcessResult;

constexpr const char* kSigningKey = "program-signing-key";

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvo-program-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "config";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // services.json on 127.0.0.1 only: nothing announced, the backup service
  // (when given) a fake one whose certificate the CA file vouches for.
  void writeServices(const std::string& backupHost, const std::string& caPem) {
    nlohmann::json services = {{"announce", {{"enabled", false}, {"address", "127.0.0.1"}, {"port", 20118}}},
                               {"dnssd", {{"enabled", false}}},
                               {"machine", {{"serial", "program-0001"}}}};
    if (!backupHost.empty()) {
      std::ofstream(root_ / "ca.pem") << caPem;
      services["backup"] = {{"host", backupHost}, {"signing_key", kSigningKey}};
      services["tls"] = {{"ca_file", (root_ / "ca.pem").string()}};
    }
    std::ofstream(folder_ / "services.json") << services.dump();
    fs::permissions(folder_ / "services.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // A server on a free port of "lo" with its HTTP service shut (encryption
  // on), no online backup of its own, the account key the online commands
  // need, and these users.
  void writePreferences(const std::vector<ZRKConfiguredUser>& users) {
    PreferencesStore store(folder_ / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference = testing::loopbackPreference();
    preference.enableOnlineBackup = false;
    preference.enableMonitoring = false;
    preference.t3HasRunOnce = true;
    ASSERT_TRUE(saveUserPreference(store, preference));
    store.setValue(kConfiguredUsersKey, archiveRootArray(users));
    store.setValue(kKavorBackupKey, "program-account");
    ASSERT_TRUE(store.synchronize());
  }

  std::vector<ZRKConfiguredUser> storedUsers() const {
    PreferencesStore store(folder_ / "preferences.json");
    EXPECT_TRUE(store.open().ok);
    ManualClock clock;
    ZRKConfiguration configuration(store, clock, nullptr);
    configuration.loadConfig();
    return configuration.configuredUsers();
  }

  ProcessResult runToEnd(std::vector<std::string> options) {
    std::vector<std::string> args = {TALVO_SERVER_BINARY, "--headless",      "--config-dir",
                                     folder_.string(),    "--audio-backend", "virtual"};
    args.insert(args.end(), options.begin(), options.end());
    ChildProcess child(args, environmentWithoutDisplay({}));
    EXPECT_TRUE(child.started());
    return child.finish(60s);
  }

  fs::path root_;
  fs::path folder_;
};

// ---- The exit code of a serving run ----------------------------------------

// The backup service's answer to the list: held back until the test lets
// it go, so that a stop signal can come while the command waits.
class HeldAnswer {
 public:
  void arrived() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitForArrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

struct ServingCase {
  const char* name;
  bool windowed;
  enum class ListAnswer { listed, refused, heldUntilStopped } answer;
  int exitCode;
  const char* logged;
};

void PrintTo(const ServingCase& c, std::ostream* os) { *os << c.name; }

class ServingRunExitCode : public ProgramTest, public ::testing::WithParamInterface<ServingCase> {};

TEST_P(ServingRunExitCode, IsOneWhenTheCommandFailedOrWasStoppedAndZeroAfterASuccess) {
  const ServingCase c = GetParam();
  // Qt is not built with the thread checker (as for the Qt view tests).
  if (c.windowed && test::kUnderThreadSanitizer) GTEST_SKIP() << "Qt's own threads are not visible to ThreadSanitizer";
  const backup_test::TestCertificates certificates = backup_test::makeTestCertificates();
  HeldAnswer held;
  FakeBackupService backup(certificates, [&](const SeenRequest& request) {
    if (!request.target.starts_with("/kavor_restore_list.php"))
      return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
    if (c.answer == ServingCase::ListAnswer::refused)
      return FakeReply{503, {{"Content-Type", "text/plain"}}, "down for maintenance"};
    if (c.answer == ServingCase::ListAnswer::heldUntilStopped) held.arrived();
    const std::string body = R"({"payload":["20240131_2359","20240201_0830"]})";
    return FakeReply{
        200,
        {{"Content-Type", "application/json"}, {"X-Talvo-Signature", ZRKHelpers::hmacForKeyAndData(kSigningKey, body)}},
        body};
  });
  // The service's thread must not be left waiting when it is stopped.
  struct Release {
    HeldAnswer& held;
    ~Release() { held.release(); }
  } release{held};
  writeServices(backup.host(), certificates.caPem);
  writePreferences({config_test::makeUser("alice", 0, "pass3")});

  std::vector<std::string> args = {TALVO_SERVER_BINARY, "--config-dir", folder_.string(),
                                   "--audio-backend",   "virtual",      "--list-backups"};
  std::vector<std::string> environment = environmentWithoutDisplay({});
  if (c.windowed) {
    // A display that is not there, drawn off screen.
    environment = offscreenEnvironment(root_);
  } else {
    args.push_back("--headless");
  }
  ChildProcess child(args, environment);
  ASSERT_TRUE(child.started());
  switch (c.answer) {
    case ServingCase::ListAnswer::listed:
      // The command is done and the server goes on serving until stopped.
      ASSERT_TRUE(child.waitForError(c.logged, 60s)) << c.name;
      ASSERT_TRUE(child.waitForError("Talvo Server started", 60s)) << c.name;
      ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
      break;
    case ServingCase::ListAnswer::heldUntilStopped:
      ASSERT_TRUE(held.waitForArrival()) << c.name;
      ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
      break;
    case ServingCase::ListAnswer::refused:
      break;  // the failure ends the run by itself
  }
  const ProcessResult result = child.finish(60s);
  ASSERT_TRUE(result.exited) << c.name << ": " << result.err;
  EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
  EXPECT_NE(result.err.find(c.logged), std::string::npos) << c.name << ": " << result.err;
  if (c.windowed) {
    EXPECT_EQ(result.err.find("cannot be reached"), std::string::npos) << "ran windowed: " << result.err;
    EXPECT_NE(result.err.find("Talvo Server runs with a display"), std::string::npos) << "ran windowed: " << result.err;
    // Off screen there is no tray: the menu is in its own window, named by its title.
    EXPECT_NE(
        result.err.find("Talvo Server runs with a display: its menu is in the \"Talvo Server\" window (the desktop "
                        "has no tray)\n"),
        std::string::npos)
        << result.err;
  } else {
    EXPECT_EQ(result.err.find("Talvo Server runs with a display"), std::string::npos) << "ran headless: " << result.err;
  }
  if (c.answer == ServingCase::ListAnswer::listed) {
    EXPECT_NE(result.out.find("2 stored configurations in the online backup\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("20240201_0830  "), std::string::npos) << result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Program, ServingRunExitCode,
    ::testing::Values(ServingCase{"Listed", false, ServingCase::ListAnswer::listed, 0,
                                  "2 stored configurations in the online backup"},
                      ServingCase{"Refused", false, ServingCase::ListAnswer::refused, 1,
                                  "The online backups could not be listed"},
                      ServingCase{"StoppedWhileWaiting", false, ServingCase::ListAnswer::heldUntilStopped, 1,
                                  "Stopped while the list of online backups was still waiting"},
                      ServingCase{"WindowedRefused", true, ServingCase::ListAnswer::refused, 1,
                                  "The online backups could not be listed"},
                      ServingCase{"WindowedStoppedWhileWaiting", true, ServingCase::ListAnswer::heldUntilStopped, 1,
                                  "Stopped while the list of online backups was still waiting"}),
    [](const ::testing::TestParamInfo<ServingCase>& info) { return std::string(info.param.name); });

// ---- CSV user lists without passwords --------------------------------------

// What the export writes names no password: read back, it updates the
// users, who keep their passwords. A line that would add a user stops the
// import there, naming what it needs, and leaves the store as it was; with
// a reference user (named in any letter case) the new user takes that
// user's settings and password.
TEST_F(ProgramTest, AnExportedUserListImportsBackWithAndWithoutAReferenceUser) {
  writeServices("", "");
  ZRKConfiguredUser anna = config_test::makeUser("anna", 0, "anna-pass");
  anna.setDisplayName("Anna");
  anna.setAdmin(true);
  anna.setTallyID("9");
  ZRKConfiguredUser ben = config_test::makeUser("ben", 1, "ben-pass");
  writePreferences({anna, ben});

  const fs::path exported = root_ / "users.csv";
  const ProcessResult exportRun = runToEnd({"--export-users", exported.string(), "--no-serve"});
  ASSERT_EQ(exportRun.exitCode, 0) << exportRun.err;
  std::string list = fileText(exported);
  ASSERT_EQ(list.find("Password"), std::string::npos) << list;
  const std::string::size_type at = list.find("anna,Anna\n");
  ASSERT_NE(at, std::string::npos) << list;
  list.replace(at, 10, "anna,Anna Lind\n");
  std::ofstream(exported, std::ios::trunc) << list;

  const ProcessResult updated = runToEnd({"--import-users", exported.string(), "--no-serve"});
  EXPECT_EQ(updated.exitCode, 0) << updated.err;
  std::vector<ZRKConfiguredUser> users = storedUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].displayName(), "Anna Lind");
  EXPECT_EQ(users[0].password(), "anna-pass");
  EXPECT_EQ(users[1].password(), "ben-pass");

  std::ofstream(exported, std::ios::app) << "carl,Carl C\n";
  const std::string storedBefore = fileText(folder_ / "preferences.json");
  const ProcessResult refused = runToEnd({"--import-users", exported.string(), "--no-serve"});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find("Password missing on line 4, 'carl' is a new user and needs a password"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--reference-user"), std::string::npos) << refused.err;
  EXPECT_EQ(fileText(folder_ / "preferences.json"), storedBefore) << "the store stays byte for byte as it was";

  const ProcessResult referenced =
      runToEnd({"--import-users", exported.string(), "--reference-user", "ANNA", "--no-serve"});
  EXPECT_EQ(referenced.exitCode, 0) << referenced.err;
  users = storedUsers();
  ASSERT_EQ(users.size(), 3u);
  const ZRKConfiguredUser& carl = users[2];
  EXPECT_EQ(carl.userName(), "carl");
  EXPECT_EQ(carl.password(), "anna-pass") << "the reference user's password";
  EXPECT_TRUE(carl.admin()) << "and settings";
  EXPECT_EQ(carl.tallyIDNumber(), 9);
  EXPECT_FALSE(carl.enabled());
  EXPECT_EQ(users[1].password(), "ben-pass");
}

}  // namespace
}  // namespace talvo
