/*
 * Gives each configuration test a fresh folder under the system temp directory, holding a
 * preferences store, a manual clock and a RecordingEngine. Tests seed the store with the store*
 * helpers, then call load() or start() to build a ZRKConfiguration over it. start() also attaches
 * the engine, finishes initialisation and wipes the engine's record, so later assertions see only
 * the calls caused by the test's own edits. reloaded() opens a second store on the same file to
 * check what was actually written to disk. The make* helpers build minimal records for seeding.
 */
#pragma once

// Fixture for the configuration tests: a preferences store in a temporary
// folder, a manual clock, and an engine that records every call in order.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/ConfigurationEngine.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"

namespace talvo::config_test {

namespace fs = std::filesystem;

// Each override appends its own name to calls, so tests can check call order. Most keep the latest
// argument; ports, sample rates and tones keep every argument in arrival order.
class RecordingEngine final : public ConfigurationEngine {
 public:
  void newServerName(const std::string& name) override {
    calls.push_back("newServerName");
    serverName = name;
  }
  void setNewGroups(const std::vector<ZRKConfiguredGroup>& g) override {
    calls.push_back("setNewGroups");
    groups = g;
  }
  void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& u, bool login) override {
    calls.push_back("setNewPossibleUsers");
    users = u;
    sendLogin = login;
  }
  void setNewChannels(const std::vector<ZRKConfiguredChannel>& c) override {
    calls.push_back("setNewChannels");
    channels = c;
  }
  // Only the counts are kept, so tests can check how many users and channels were reported for
  // GPIO but not which ones.
  void setUsedGPIO(const std::vector<ZRKConfiguredUser>& u, const std::vector<ZRKConfiguredChannel>& c) override {
    calls.push_back("setUsedGPIO");
    gpioUsers = u.size();
    gpioChannels = c.size();
  }
  void setNewPFs(const std::vector<ZRKConfiguredPF>& f) override {
    calls.push_back("setNewPFs");
    feeds = f;
  }
  void generateUserJSON() override { calls.push_back("generateUserJSON"); }
  void testTone(int channelNumber, bool on) override {
    calls.push_back("testTone");
    tones.emplace_back(channelNumber, on);
  }
  void setChannelLabels() override { calls.push_back("setChannelLabels"); }
  void setNumberEnabled(int count) override {
    calls.push_back("setNumberEnabled");
    numberEnabled = count;
  }
  void newAudioDeviceInfo(const ZRKUserPreference& preference) override {
    calls.push_back("newAudioDeviceInfo");
    devicePreference = preference;
  }
  void newPort(std::uint16_t port) override {
    calls.push_back("newPort");
    ports.push_back(port);
  }
  void newNetworkInterface(const ZRKUserPreference&) override { calls.push_back("newNetworkInterface"); }
  void newSampleRate(std::int32_t rate) override {
    calls.push_back("newSampleRate");
    sampleRates.push_back(rate);
  }
  void newAnonymousListAccess(const ZRKUserPreference&) override { calls.push_back("newAnonymousListAccess"); }
  void newTallyIPAddress(const ZRKUserPreference&) override { calls.push_back("newTallyIPAddress"); }
  void newGPIOIPAddress(const ZRKUserPreference&) override { calls.push_back("newGPIOIPAddress"); }
  void newFeatureSettings(const ZRKUserPreference& preference) override {
    calls.push_back("newFeatureSettings");
    featurePreference = preference;
  }

  // A full push starts with the server name.
  int pushes() const { return static_cast<int>(std::count(calls.begin(), calls.end(), "newServerName")); }
  // True if the named call happened at least once since the last clear().
  bool called(const std::string& name) const { return std::find(calls.begin(), calls.end(), name) != calls.end(); }
  // Assigning a freshly built engine resets every field at once, including numberEnabled back to
  // -1, so no field can be missed.
  void clear() { *this = RecordingEngine(); }

  std::vector<std::string> calls;
  std::string serverName;
  std::vector<ZRKConfiguredGroup> groups;
  std::vector<ZRKConfiguredUser> users;
  bool sendLogin = false;
  std::vector<ZRKConfiguredChannel> channels;
  std::size_t gpioUsers = 0, gpioChannels = 0;
  std::vector<ZRKConfiguredPF> feeds;
  std::vector<std::pair<int, bool>> tones;
  // -1 means setNumberEnabled has not been called since the last clear().
  int numberEnabled = -1;
  // Stays empty until newAudioDeviceInfo runs and then holds only the latest preference;
  // featurePreference works the same way.
  std::optional<ZRKUserPreference> devicePreference;
  std::vector<std::uint16_t> ports;
  std::vector<std::int32_t> sampleRates;
  std::optional<ZRKUserPreference> featurePreference;
};

// The display name is derived from the user name, so "ann" gets "ann display". The password
// defaults to "secret".
inline ZRKConfiguredUser makeUser(const std::string& name, int userID, const std::string& password = "secret") {
  ZRKConfiguredUser user;
  user.setUserName(name);
  user.setPassword(password);
  user.setDisplayName(name + " display");
  user.setUserID(userID);
  return user;
}

inline ZRKConfiguredChannel makeChannel(int number, const std::string& label) {
  ZRKConfiguredChannel channel;
  channel.setChannelNumber(number);
  channel.setFullLabel(label);
  // substr copes with short labels: "Chan 5" gives "Cha", while "AB" stays "AB".
  channel.setAbbreviation(label.substr(0, 3));
  return channel;
}

// A group whose slots 1.. hold the given channels (number and label).
inline ZRKConfiguredGroup makeGroup(int number, const std::string& name,
                                    const std::vector<ZRKConfiguredChannel>& slotChannels = {}) {
  ZRKConfiguredGroup group;
  group.setGroupNumber(number);
  group.setGroupName(name);
  // Slot i of the group takes slotChannels[i] and records both that channel's full label and its
  // number.
  for (std::size_t slot = 0; slot < slotChannels.size(); ++slot) {
    group.setGroupChannel(slot, slotChannels[slot].fullLabel());
    group.setGroupChannelInt(slot, slotChannels[slot].channelNumber());
  }
  return group;
}

inline ZRKConfiguredPF makeFeed(int number, const std::string& source = "OFF", bool isDefault = false) {
  ZRKConfiguredPF feed;
  feed.setPfNumber(number);
  // The feed name is the number as text, so feed 4 is named "4".
  feed.setFeedName(std::to_string(number));
  feed.setFeedSource(source);
  // The index is computed from the source name, so a feed built here never has a source and an
  // index that disagree.
  feed.setFeedSourceIndex(ZRKConfiguredPF::feedSourceIndexForSource(source));
  feed.setIsDefault(isDefault);
  return feed;
}

// numberedChannels(3, 5) gives channels 5, 6 and 7, labelled "Chan 5" to "Chan 7".
inline std::vector<ZRKConfiguredChannel> numberedChannels(int count, int first = 0) {
  std::vector<ZRKConfiguredChannel> channels;
  for (int i = 0; i < count; ++i) channels.push_back(makeChannel(first + i, "Chan " + std::to_string(first + i)));
  return channels;
}

inline std::string readFile(const fs::path& path) {
  // Read in binary mode, so carriage returns come back exactly as stored.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const std::string& text) {
  // trunc replaces any earlier content. Binary mode writes "\r\n" as given, which the line-ending
  // tests rely on.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name combines the process id with the suite and test names, so concurrent runs
    // and separate tests never share a store.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        "talvo-config-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
    // Parameterised test names contain '/', which would otherwise split the name into nested
    // folders.
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / name;
    // Clears leftovers from an earlier run with the same name, so every test starts from an empty
    // store.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The store file is storeFile() inside the fresh folder.
    store_ = std::make_unique<PreferencesStore>(storeFile());
    store_->open();
  }
  // Deletes the whole folder, including the store file and any CSV files a test wrote.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path storeFile() const { return dir_ / "preferences.json"; }
  fs::path path(const std::string& name) const { return dir_ / name; }

  // Stored lists, as an earlier run would have saved them.
  template <class T>
  void storeList(const char* key, const std::vector<T>& records) {
    // Saves the records as one archived root array under the key, replacing any stored value. Call
    // this before load() so the configuration reads it.
    store_->setValue(key, archiveRootArray(records));
  }
  void storeUsers(const std::vector<ZRKConfiguredUser>& users) { storeList(kConfiguredUsersKey, users); }
  void storeChannels(const std::vector<ZRKConfiguredChannel>& channels) { storeList(kConfiguredChannelsKey, channels); }
  void storeGroups(const std::vector<ZRKConfiguredGroup>& groups) { storeList(kConfiguredGroupsKey, groups); }
  void storeFeeds(const std::vector<ZRKConfiguredPF>& feeds) { storeList(kConfiguredProgramFeedsKey, feeds); }
  void storePreference(const ZRKUserPreference& preference) {
    store_->setValue(kPreferencesKey, archiveRootObject(preference));
  }

  // Loads what the store holds, as at launch.
  LoadReport load() {
    // Each call builds a new configuration over the current store contents. A test can therefore
    // re-seed the store and call start() again.
    config_ = std::make_unique<ZRKConfiguration>(*store_, clock_);
    // Every backup indicator the configuration reports is recorded in arrival order.
    config_->setBackupIndicatorObserver([this](BackupIndicator i) { indicators_.push_back(i); });
    return config_->loadConfig();
  }
  // Loads, then finishes the session start with the engine attached, so
  // that every later accepted edit saves and pushes.
  LoadReport start() {
    LoadReport report = load();
    // The engine is attached only after loading. finishInit() then runs the session start, and
    // clear() discards the calls it made, so pushes() counts only pushes caused by the test.
    config_->setEngine(&engine_);
    config_->finishInit();
    engine_.clear();
    return report;
  }

  // A second launch: the store file read back and loaded afresh.
  std::unique_ptr<ZRKConfiguration> reloaded() {
    // A second store object on the same file, so the result reflects what reached the file rather
    // than store_'s memory. It is kept in a member so it stays alive alongside the returned
    // configuration built over it.
    reloadedStore_ = std::make_unique<PreferencesStore>(storeFile());
    reloadedStore_->open();
    auto config = std::make_unique<ZRKConfiguration>(*reloadedStore_, clock_);
    config->loadConfig();
    return config;
  }

  // Raw file contents, compared byte for byte to show a refused operation wrote nothing.
  std::string storeText() const { return readFile(storeFile()); }

  // Valid only after load() or start() has built the configuration.
  ZRKConfiguration& config() { return *config_; }

  fs::path dir_;
  // One clock is shared by every configuration the fixture builds, including reloaded ones.
  ManualClock clock_;
  std::unique_ptr<PreferencesStore> store_;
  std::unique_ptr<PreferencesStore> reloadedStore_;
  // Replaced on each load(), so the previous configuration is destroyed.
  std::unique_ptr<ZRKConfiguration> config_;
  RecordingEngine engine_;
  // Filled by the observer set in load().
  std::vector<BackupIndicator> indicators_;
};

}  // namespace talvo::config_test
