// What a start stores, through the server program itself. A configuration
// folder that already holds program feeds but has never recorded a first
// run (one carried over from an earlier version) has the flag stored by the
// first start, so the first-run steps do not come back at every start. A
// store naming a sound card that is not there (yet) is left as it was: the
// server runs on the first device listed and the card keeps its place.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "model/FirstRunDefaults.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "model/ZRKConfiguration.h"
#include "platform/PreferencesStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

class FirstRunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvo-first-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Loopback only, on a free port, the HTTP service shut (encryption on),
  // nothing announced.
  void prepare(bool flag, const std::string& device = {}) {
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", folder_ / "services.json");
    ::chmod((folder_ / "services.json").c_str(), 0600);
    PreferencesStore store(folder_ / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference = testing::loopbackPreference();
    preference.t3HasRunOnce = flag;
    preference.audioInputDevice = device;
    preference.audioOutputDevice = device;
    ASSERT_TRUE(saveUserPreference(store, preference));
    std::vector<ZRKConfiguredPF> feeds;
    createDefaultPF(feeds, preference, {"N/A"}, nullptr);
    store.setValue(kConfiguredProgramFeedsKey, archiveRootArray(feeds));
    ASSERT_TRUE(store.synchronize());
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool storedFlag() {
    PreferencesStore store(folder_ / "preferences.json");
    EXPECT_TRUE(store.open().ok);
    return loadUserPreference(store).preference.t3HasRunOnce;
  }

  // Starts the server on the folder and stops it once it serves.
  void runOnce() {
    ChildProcess child(
        {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder_.string(), "--audio-backend", "virtual"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForError("Talvo Server started", 60s));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const testing::ProcessResult result = child.finish(60s);
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }

  fs::path folder_;
};

TEST_F(FirstRunProcessTest, AStoreWithFeedsButNoFirstRunHasTheFlagStoredByTheFirstStart) {
  prepare(false);
  ASSERT_FALSE(storedFlag());
  runOnce();
  EXPECT_TRUE(storedFlag());
}

TEST_F(FirstRunProcessTest, AStartWithAMissingDeviceLeavesTheStoreAsItWas) {
  prepare(true, "Desk Interface");
  const fs::path file = folder_ / "preferences.json";
  const std::string storedBefore = readFile(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  runOnce();
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_TRUE(readFile(file) == storedBefore) << "the start and the stop stored something";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace talvo
