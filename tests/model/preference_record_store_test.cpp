/*
 * Tests loading and saving ZRKUserPreference through a PreferencesStore backed by one JSON file in
 * a per-test temporary directory. loadUserPreference returns the preference, a flag for whether
 * defaults were used, and report lines; the last line describes the reset interval. The reset
 * interval is stored under its own key, apart from the saved record, and is read back into
 * forceResetInterval. Each test calls open() on a store before using it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "model/PreferenceRecordStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class PreferenceRecordStoreTest : public ::testing::Test {
 protected:
  // The path holds the process id and the test name, so concurrent runs and separate tests never
  // share a file. Old contents are removed before the directory is created.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-prefrec-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "preferences.json"; }
  fs::path dir_;
};

// An empty store gives defaults, and the last report line is the one for interval 0.
TEST_F(PreferenceRecordStoreTest, FirstLoadGivesDefaultsAndDailyResetLine) {
  PreferencesStore store(file());
  store.open();
  auto r = loadUserPreference(store);
  EXPECT_TRUE(r.usedDefaults);
  EXPECT_EQ(r.preference, ZRKUserPreference());
  ASSERT_FALSE(r.reports.empty());
  EXPECT_EQ(r.reports.back(), "Audio devices will reset automatically at 3AM daily");
}

// The inner block destroys the first store before the second opens the same file, so the load
// reads what reached the disk.
TEST_F(PreferenceRecordStoreTest, SavedRecordLoadsBackWithResetInterval) {
  {
    PreferencesStore store(file());
    store.open();
    ZRKUserPreference p;
    p.serverName = "Truck B";
    p.udpPort = 30000;
    store.setValue(kResetIntervalKey, 15);
    ASSERT_TRUE(saveUserPreference(store, p));
  }
  PreferencesStore store(file());
  ASSERT_TRUE(store.open().ok);
  auto r = loadUserPreference(store);
  EXPECT_FALSE(r.usedDefaults);
  EXPECT_EQ(r.preference.serverName, "Truck B");
  EXPECT_EQ(r.preference.udpPort, 30000);
  EXPECT_EQ(r.preference.forceResetInterval, 15);
  EXPECT_EQ(r.reports.back(), "Audio devices will reset every 15 minutes");
}

// A value under the preferences key that is not an archive gives defaults. The first report says
// the record "could not be read", and exactly one file whose name contains ".damaged-" is left
// beside the store file.
TEST_F(PreferenceRecordStoreTest, UndecodableRecordFallsBackWithReportAndKeepsCopy) {
  {
    PreferencesStore store(file());
    store.open();
    store.setValue(kPreferencesKey, nlohmann::json{{"not", "an archive"}});
    ASSERT_TRUE(store.synchronize());
  }
  PreferencesStore store(file());
  ASSERT_TRUE(store.open().ok);
  auto r = loadUserPreference(store);
  EXPECT_TRUE(r.usedDefaults);
  EXPECT_EQ(r.preference, ZRKUserPreference());
  ASSERT_GE(r.reports.size(), 2u);
  EXPECT_NE(r.reports.front().find("could not be read"), std::string::npos);
  int kept = 0;
  for (auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) ++kept;
  EXPECT_EQ(kept, 1);
}

// Each log line depends only on the interval: 0 gives the daily 3AM reset, a positive value gives
// every N minutes, and -1 gives no automatic reset.
TEST(ResetIntervalLogLine, SaysMinutes) {
  EXPECT_EQ(resetIntervalLogLine(0), "Audio devices will reset automatically at 3AM daily");
  EXPECT_EQ(resetIntervalLogLine(30), "Audio devices will reset every 30 minutes");
  EXPECT_EQ(resetIntervalLogLine(-1), "Audio devices will not reset automatically");
}

}  // namespace
}  // namespace talvo
