// A windowed start stores nothing. A stored sound card that is missing, or
// a computer without any input device, gets the devices in use for this run
// in memory: the settings window's lists show them, and the store file stays
// byte for byte as it was (so the card, once it is back, is found again)
// until an edit saves what the window shows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/core/settings/SettingsWindowRules.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/WindowedShell.h"
#include "model/FirstRunDefaults.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoredDevice = "Desk Interface";

// Reads in binary mode and keeps every byte, so a comparison of two reads shows any change to the
// store at all, even in line endings or whitespace.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A device is the default input only when it has input channels, and the default output only when
// it has output channels; "Speakers" with 0 inputs and 2 outputs is the default output and no
// input.
VirtualDeviceSpec device(const char* uid, const char* name, int inputs, int outputs) {
  VirtualDeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.inputChannels = inputs;
  spec.outputChannels = outputs;
  spec.defaultInput = inputs > 0;
  spec.defaultOutput = outputs > 0;
  return spec;
}

class WindowedStartStore : public ::testing::Test {
 protected:
  // The folder name carries the process id and the test name, so parallel runs and separate tests
  // never share a store; removing it first clears whatever an aborted earlier run left behind.
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("talvo-windowed-start-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "autostart");
  }
  // The shell and its leftover dialogs go first, so nothing of the run is still alive when its
  // folder is deleted.
  void TearDown() override {
    stopShell();
    fs::remove_all(dir_);
  }

  fs::path storeFile() const { return dir_ / "config" / "preferences.json"; }

  // A configuration that has run windowed before (its feeds, the first run
  // and the window layout recorded), naming `input` and `output`.
  void prepareStore(const std::string& input, const std::string& output) {
    // Removing the folder first gives every case in the loop a fresh store, even though an earlier
    // case's edit rewrote the file.
    const fs::path folder = dir_ / "config";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", folder / "services.json");
    fs::permissions(folder / "services.json", fs::perms::owner_read | fs::perms::owner_write);
    PreferencesStore store(storeFile());
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference;
    // Marks the first run as done, so the start treats this as a configuration that has run
    // before.
    preference.t3HasRunOnce = true;
    preference.startAtLogin = false;
    preference.audioInputDevice = input;
    preference.audioOutputDevice = output;
    ASSERT_TRUE(saveUserPreference(store, preference));
    std::vector<ZRKConfiguredPF> feeds;
    createDefaultPF(feeds, preference, {"N/A"}, nullptr);
    store.setValue(kConfiguredProgramFeedsKey, archiveRootArray(feeds));
    store.setValue(kSavedVersionKey, kSavedLayoutVersion);
    // Writes the store to disk before the test reads the file, so the snapshot taken after this
    // call is the state the start must leave untouched.
    ASSERT_TRUE(store.synchronize());
  }

  WindowedShell& startShell(AudioBackend& audio) {
    WindowedShellSetup setup;
    setup.runtime.configDir = dir_ / "config";
    setup.runtime.bindAddress = boost::asio::ip::make_address("127.0.0.1");
    setup.runtime.udpPort = 0;
    setup.runtime.audioBackendOverride = &audio;
    setup.runtime.manualDeviceTicks = true;
    setup.clock = &clock_;
    setup.autostartFolder = dir_ / "autostart";
    shell_ = std::make_unique<WindowedShell>(std::move(setup), main_);
    EXPECT_TRUE(shell_->start()) << shell_->error();
    // Runs the events queued by the start once, so whatever the start posts to the main executor
    // has happened before the checks look at the store.
    QApplication::processEvents();
    return *shell_;
  }

  void stopShell() {
    shell_.reset();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // deleteLater only queues the deletion; the processEvents call after the loop carries it
      // out.
      if (qobject_cast<QMessageBox*>(widget)) widget->deleteLater();
    }
    QApplication::processEvents();
  }

  fs::path dir_;
  ManualClock clock_;
  std::unique_ptr<QObject> mainContext_ = std::make_unique<QObject>();
  QtMainExecutor main_{mainContext_.get()};
  std::unique_ptr<WindowedShell> shell_;
};

TEST_F(WindowedStartStore, AMissingDeviceIsShownAndUsedButStoredOnlyByTheNextEdit) {
  struct Case {
    const char* name;
    std::vector<VirtualDeviceSpec> devices;
    std::string storedOutput;
    std::string input, output;  // in use and shown
  };
  // In the first case "Desk Interface" is stored for both lists but only "Talvo Virtual Audio"
  // exists, so both fall back to it. In the second case the stored output "Speakers" exists, and
  // with no input device the input in use is empty.
  const Case cases[] = {
      {"the stored card is missing",
       {device("virtual:a", "Talvo Virtual Audio", 8, 8)},
       kStoredDevice,
       "Talvo Virtual Audio",
       "Talvo Virtual Audio"},
      {"no input device at all", {device("virtual:b", "Speakers", 0, 2)}, "Speakers", "", "Speakers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepareStore(kStoredDevice, c.storedOutput);
    const std::string storedBefore = fileText(storeFile());
    struct stat before {};
    ASSERT_EQ(::stat(storeFile().c_str(), &before), 0);

    VirtualAudioBackend audio(c.devices);
    WindowedShell& shell = startShell(audio);
    ASSERT_EQ(shell.delegate().state(), ZRKAppDelegate::State::running);
    ASSERT_NE(shell.settings(), nullptr);
    const ZRKUserPreference& inUse = shell.delegate().configuration()->userPreference();
    EXPECT_EQ(inUse.audioInputDevice, c.input);
    EXPECT_EQ(inUse.audioOutputDevice, c.output);
    const DeviceSelection& lists = shell.settings()->controller().devices();
    // An empty input device is shown as the list's "no input devices" item, not as an empty entry.
    const std::string shownInput = c.input.empty() ? DeviceSelection::kNoInputDevices : std::string(c.input);
    // The index is checked to be at least 0 before it is cast to an unsigned position, because a
    // negative index would turn into a huge one.
    ASSERT_GE(lists.selectedInputDevice(), 0);
    EXPECT_EQ(lists.inputDeviceItems().at(static_cast<std::size_t>(lists.selectedInputDevice())), shownInput);
    ASSERT_GE(lists.selectedOutputDevice(), 0);
    EXPECT_EQ(lists.outputDeviceItems().at(static_cast<std::size_t>(lists.selectedOutputDevice())), c.output);

    struct stat after {};
    ASSERT_EQ(::stat(storeFile().c_str(), &after), 0);
    EXPECT_TRUE(fileText(storeFile()) == storedBefore) << "the start stored something";
    // The same inode and modification time rule out a rewrite that happens to produce the same
    // bytes, whether by replacing the file or by writing it in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // An edit stores the devices the window shows.
    ZRKConfiguration& configuration = *shell.delegate().configuration();
    // Creating a user and setting its name and password are ordinary edits, and each applied edit
    // saves the whole configuration, the in-memory devices included.
    const CommandResult user = configuration.createUser();
    ASSERT_TRUE(user.applied());
    ASSERT_TRUE(configuration.setUserName(user.identifier, "dora").applied());
    ASSERT_TRUE(configuration.setUserPassword(user.identifier, "secret1").applied());
    ASSERT_TRUE(fileText(storeFile()) != storedBefore) << "the edit saved nothing";
    PreferencesStore stored(storeFile());
    ASSERT_TRUE(stored.open().ok);
    const ZRKUserPreference saved = loadUserPreference(stored).preference;
    // After the edit, the saved devices match the ones in use, so the missing "Desk Interface" is
    // no longer in the store.
    EXPECT_EQ(saved.audioInputDevice, c.input);
    EXPECT_EQ(saved.audioOutputDevice, c.output);
    // The shell is stopped inside the loop, so the next case's prepareStore can remove and refill
    // the folder.
    stopShell();
  }
}

}  // namespace
}  // namespace talvo
