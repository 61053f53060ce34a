// The application shell's logic with stand-ins all around: the launch and
// session start in order, the menu's actions, quitting with a pending online
// backup, and the engine's reports reaching the lamps, the users and the log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "ShellFakes.h"
#include "app/core/CheckPortForwarding.h"
#include "model/FirstRunDefaults.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Events;

// Builds the device list for one start: an input device only when inputs is above zero and an
// output device only when outputs is above zero, each marked as the default of its kind. (0, 0)
// returns an empty list, which the start test uses to reach the no-devices alert. (2, 0) returns a
// single input device, and (0, 2) a single output device.
std::vector<VirtualDeviceSpec> devicesWith(int inputs, int outputs) {
  if (inputs == 0 && outputs == 0) return {};
  std::vector<VirtualDeviceSpec> devices;
  if (inputs > 0) {
    VirtualDeviceSpec in;
    in.uid = "virtual:in";
    in.name = "Microphones";
    in.inputChannels = inputs;
    in.defaultInput = true;
    devices.push_back(in);
  }
  if (outputs > 0) {
    VirtualDeviceSpec out;
    out.uid = "virtual:out";
    out.name = "Speakers";
    out.outputChannels = outputs;
    out.defaultOutput = true;
    devices.push_back(out);
  }
  return devices;
}

// Reads a whole file as bytes, in binary mode so no line-ending translation changes the text being
// compared. A missing file leaves the stream failed and yields an empty string.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settings for one harness. devices is what the fake factory offers. makerHost goes into the
// service settings, and the tests with an empty host expect the manual, update and port-check
// actions to report that they are unavailable. microphone is the authorization the fake reports.
// commands are the command-line file commands. backupConfigured decides whether the fake backup
// client counts as set up. The defaults give a start that reaches the running state.
struct HarnessOptions {
  std::vector<VirtualDeviceSpec> devices = VirtualAudioBackend::standardDevices();
  std::string makerHost = "maker.invalid";
  CaptureAuthorization microphone = CaptureAuthorization::authorized;
  ShellStartCommands commands;
  bool backupConfigured = true;
};

// Builds a delegate over fakes that all append to one shared event list, so a test can check the
// order of calls across the factory, views, activity and login items. Building it does not launch
// the delegate: applicationDidFinishLaunching is called separately, which lets a test change a
// fake first.
class ShellHarness {
 public:
  ShellHarness(const fs::path& dir, HarnessOptions options = {})
      : dir_(dir), views(events), factory(events, options.devices), activity(events), loginItems(events) {
    microphone.authorization = options.microphone;
    factory.backupConfigured = options.backupConfigured;
    ServiceSettings services;
    services.makerHost = options.makerHost;
    // The store file is placed in the test's own folder. Each line of command output is kept in
    // output, for tests that check what the command line prints.
    ShellParts parts{.mainExecutor = main,
                     .clock = clock,
                     .alerts = alerts,
                     .views = views,
                     .factory = factory,
                     .microphone = microphone,
                     .activity = activity,
                     .loginItems = loginItems,
                     .urlOpener = opener,
                     .storePath = dir / "preferences.json",
                     .services = services,
                     .programVersion = "3.1",
                     .bundleVersion = "412",
                     .commandOutput = [this](const std::string& line) { output.push_back(line); }};
    // Created after every fake it is handed has been set up from the options.
    delegate = std::make_unique<ZRKAppDelegate>(std::move(parts), options.commands);
  }
  // delegate is the last member declared, so it would be destroyed before the fakes anyway; the
  // explicit reset makes that order visible.
  ~ShellHarness() { delegate.reset(); }

  // Dereferences the delegate's configuration without a check, so it is only meaningful once a
  // launch has created that configuration.
  ZRKConfiguration& config() { return *delegate->configuration(); }
  // has and indexOf search the shared event list for an exact entry; indexOf returns -1 when the
  // event never happened.
  bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
  std::ptrdiff_t indexOf(const std::string& event) const {
    auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : it - events.begin();
  }
  // Matches a substring of any log line, so a test can look for a phrase without knowing the rest
  // of the line.
  bool logHas(const std::string& text) const {
    for (const std::string& line : delegate->log().lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  Events events;
  HeadlessMainExecutor main;
  ManualClock clock;
  test::FakeAlerts alerts;
  test::FakeViews views;
  test::FakeFactory factory;
  test::FakeMicrophone microphone;
  test::FakeActivity activity;
  test::FakeLoginItems loginItems;
  test::FakeUrlOpener opener;
  std::vector<std::string> output;
  std::unique_ptr<ZRKAppDelegate> delegate;
};

class ShellDelegateTest : public ::testing::Test {
 protected:
  // Each test gets its own empty folder, named after the process id and the test name, so runs in
  // parallel and leftovers from an earlier crash do not share a store. A '/' in the name would
  // otherwise turn into a nested path.
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("talvo-shell-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds and launches in one step. Tests that must change a fake before the launch build a
  // ShellHarness themselves instead.
  std::unique_ptr<ShellHarness> started(HarnessOptions options = {}) {
    auto h = std::make_unique<ShellHarness>(dir_, std::move(options));
    h->delegate->applicationDidFinishLaunching();
    return h;
  }

  // A user that can log in: name, password of four characters or more.
  static int addUser(ZRKConfiguration& config, const std::string& name) {
    // Each of the three steps is expected to apply. The returned identifier is the key that later
    // lookups use, such as views.online or config.user.
    const CommandResult created = config.createUser();
    EXPECT_TRUE(created.applied());
    EXPECT_TRUE(config.setUserName(created.identifier, name).applied());
    // Seven characters, above the four-character minimum that the CSV import test later breaks
    // with a three-character password.
    EXPECT_TRUE(config.setUserPassword(created.identifier, "secret1").applied());
    return created.identifier;
  }

  fs::path dir_;
};

// ---- Launch and session start ---------------------------------------------

TEST_F(ShellDelegateTest, AFirstStartRunsTheSessionStartStepsInOrderAndStoresTheResult) {
  HarnessOptions options;
  auto h = std::make_unique<ShellHarness>(dir_, options);
  // The fake reports the login item as present while the stored setting says off, so the start
  // must remove it; this is the "startAtLogin:0" entry in the list below.
  h->loginItems.starts = true;  // stored setting is off: the entry goes
  h->delegate->applicationDidFinishLaunching();
  ShellHarness& s = *h;

  ASSERT_EQ(s.delegate->state(), ZRKAppDelegate::State::running);
  // The launch order this test pins down: the service clients, then the device list, the activity,
  // the engine on port 20101, the configuration pushed to it piece by piece, the mixing tick, the
  // login item, a second feature push and housekeeping.
  const std::vector<std::string> expected = {"createPortCheck",
                                             "createBackupClient",
                                             "createMonitorClient",
                                             "audioDevices",
                                             "activity:Talvo Must Always Run",
                                             "createEngine:port 20101",
                                             "engine:newFeatureSettings",
                                             "engine:setNewGroups:1",
                                             "engine:setNewPossibleUsers:0",
                                             "engine:setNewChannels:6",
                                             "engine:setUsedGPIO",
                                             "engine:setNewPFs:64",
                                             "engine:generateUserJSON",
                                             "engine:startMixingTick",
                                             "startAtLogin:0",
                                             "engine:newFeatureSettings",
                                             "housekeeping"};
  // The one save after the start pushes once more; everything before is in
  // exactly this order.
  ASSERT_GE(s.events.size(), expected.size());
  // Compares only the first expected.size() events, because the list may go on with the push from
  // the save after the start.
  EXPECT_EQ(std::vector<std::string>(s.events.begin(), s.events.begin() + expected.size()), expected);
  EXPECT_TRUE(s.config().initComplete());
  ASSERT_NE(s.factory.monitor, nullptr);
  // The monitoring client must be switched to exactly what the stored preference says.
  EXPECT_EQ(s.factory.monitor->enabled, std::optional<bool>(s.config().userPreference().enableMonitoring));
  EXPECT_EQ(s.views.lamps.size(), 128u);
  EXPECT_EQ(s.views.lamps[128], "circle-grey");
  EXPECT_TRUE(s.alerts.shown.empty());

  // The default feeds and the first-run flag were stored.
  PreferencesStore store(dir_ / "preferences.json");
  ASSERT_TRUE(store.open().ok);
  EXPECT_TRUE(store.value("ConfiguredProgramFeeds"));
  EXPECT_TRUE(loadUserPreference(store).preference.t3HasRunOnce);
}

// The first-run flag is stored by itself, with the time of the save: a store
// that already holds program feeds (a configuration carried over from an
// earlier version) gets no full save at the end of the start that would
// write it anyway.
TEST_F(ShellDelegateTest, TheFirstStartStoresItsFlagAndSaveTimeWhateverTheStoreHolds) {
  struct Case {
    const char* name;
    bool feedsStored;
    bool flagStored;
    bool saves;  // the start records a save
  };
  // The three stores traced: an empty store saves; feeds with the flag off also save, but the
  // check below expects no backup to be marked, since only the flag is written; feeds with the
  // flag already on record no save.
  for (const Case c : {Case{"an empty store", false, false, true}, Case{"feeds, the flag off", true, false, true},
                       Case{"feeds, the flag on", true, true, false}}) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty folder, so no store is carried over from the case before.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      PreferencesStore store(dir_ / "preferences.json");
      ASSERT_TRUE(store.open().ok);
      ZRKUserPreference preference;
      preference.t3HasRunOnce = c.flagStored;
      ASSERT_TRUE(saveUserPreference(store, preference));
      if (c.feedsStored) {
        std::vector<ZRKConfiguredPF> feeds;
        createDefaultPF(feeds, preference, {"N/A"}, nullptr);
        store.setValue(kConfiguredProgramFeedsKey, archiveRootArray(feeds));
      }
      ASSERT_TRUE(store.synchronize());
    }
    auto h = std::make_unique<ShellHarness>(dir_);
    // Moving the clock 250 s away from its start makes a real save time differ from the 0.0 that
    // means no save was recorded.
    h->clock.advance(std::chrono::seconds(250));  // the save time must be this start's, not a default
    h->delegate->applicationDidFinishLaunching();
    ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
    // A start ends with 64 feeds whether they were stored or created as defaults.
    EXPECT_EQ(h->config().configuredPFs().size(), 64u);
    // Only the start without feeds saves the whole configuration.
    EXPECT_EQ(h->config().kavorBackupNeeded(), !c.feedsStored);

    // Exactly this start's time when a save is expected, otherwise the 0.0 of no save at all.
    EXPECT_EQ(h->config().lastConfigurationSave(), c.saves ? h->clock.nowSeconds() : 0.0);
    PreferencesStore stored(dir_ / "preferences.json");
    ASSERT_TRUE(stored.open().ok);
    EXPECT_TRUE(loadUserPreference(stored).preference.t3HasRunOnce);
  }
}

TEST_F(ShellDelegateTest, TheServerNeedsOneAudioDeviceOfEitherKind) {
  struct Case {
    int inputs, outputs;
    bool runs;
  };
  // One input device alone, one output device alone, and none at all; only the last must stop the
  // server.
  for (const Case c : {Case{2, 0, true}, Case{0, 2, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.inputs) + " inputs, " + std::to_string(c.outputs) + " outputs");
    // The folder is emptied so that each start is a first start.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    HarnessOptions options;
    options.devices = devicesWith(c.inputs, c.outputs);
    auto h = started(options);
    // The engine exists either way: the check comes last.
    EXPECT_TRUE(h->has("createEngine:port 20101"));
    if (c.runs) {
      EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
      EXPECT_TRUE(h->alerts.shown.empty());
      continue;
    }
    ASSERT_EQ(h->alerts.shown.size(), 1u);
    const ShellAlert& alert = h->alerts.shown.front().alert;
    EXPECT_EQ(alert.message, "No Audio Devices Found");
    EXPECT_EQ(alert.style, AlertStyle::critical);
    EXPECT_NE(alert.informativeText.find("NOTE: Talvo Server will now exit."), std::string::npos);
    // The server must not end while the alert is still open; after the answer it ends with code 2,
    // where a refused microphone or a failed import ends with 1.
    EXPECT_FALSE(h->views.terminatedWith);  // not before the user saw it
    h->alerts.answer();
    EXPECT_EQ(h->views.terminatedWith, std::optional<int>(2));
  }
}

// A stored device that is missing at start is replaced for this run only:
// the engine runs on the first device listed (none without input devices),
// the store stays as it was, so a sound card that comes up a little after
// the server keeps its place, and the next edit stores what is in use.
TEST_F(ShellDelegateTest, AMissingDeviceIsReplacedForThisRunOnlyAndStoredByTheNextEdit) {
  struct Case {
    const char* name;
    int inputs, outputs;
    // The devices the engine must run on; an empty input means no input device at all.
    std::string input, output;  // in use
  };
  // With no input device listed, the engine runs with an empty input device, and that empty name
  // is also what the configuration holds and what the next edit stores.
  for (const Case& c : {Case{"both devices gone", 2, 2, "Microphones", "Speakers"},
                        Case{"no input device at all", 0, 2, "", "Speakers"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / "preferences.json";
    {
      // A configuration that has run before, with its feeds.
      PreferencesStore store(file);
      ASSERT_TRUE(store.open().ok);
      ZRKUserPreference preference;
      preference.t3HasRunOnce = true;
      preference.audioInputDevice = "Desk Interface";
      preference.audioOutputDevice = "Desk Interface";
      preference.programFeed = 6;
      ASSERT_TRUE(saveUserPreference(store, preference));
      std::vector<ZRKConfiguredPF> feeds;
      createDefaultPF(feeds, preference, {"N/A"}, nullptr);
      store.setValue(kConfiguredProgramFeedsKey, archiveRootArray(feeds));
      ASSERT_TRUE(store.synchronize());
    }
    // Snapshot of the file's text, inode and modification time, so the checks below catch both a
    // change of content and a rewrite with the same content.
    const std::string storedBefore = fileText(file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    HarnessOptions options;
    options.devices = devicesWith(c.inputs, c.outputs);
    auto h = started(options);
    ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
    EXPECT_EQ(h->factory.engineInputDevice, c.input);
    EXPECT_EQ(h->factory.engineOutputDevice, c.output);
    EXPECT_EQ(h->config().userPreference().audioInputDevice, c.input);

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_TRUE(fileText(file) == storedBefore) << "the start stored something";
    // The inode and modification time must not change: replacing the file, or writing the same
    // bytes again, would fail here even though the text compares equal.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // 0.0 confirms that the start recorded no save of its own.
    EXPECT_EQ(h->config().lastConfigurationSave(), 0.0);

    // Adding a user is an edit, and the test expects that edit to store the devices in use instead
    // of the missing ones from the earlier run.
    addUser(h->config(), "dora");
    PreferencesStore stored(file);
    ASSERT_TRUE(stored.open().ok);
    const ZRKUserPreference saved = loadUserPreference(stored).preference;
    EXPECT_EQ(saved.audioInputDevice, c.input) << "the edit stores the devices in use";
    EXPECT_EQ(saved.audioOutputDevice, c.output);
  }
}

TEST_F(ShellDelegateTest, ADamagedStoreIsKeptAsideReportedAndTheServerStartsWithDefaults) {
  // Text that cannot be parsed as JSON, written where the store is expected.
  std::ofstream(dir_ / "preferences.json") << "{ this is not json";
  auto h = started();
  EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
  ASSERT_EQ(h->alerts.shown.size(), 1u);
  EXPECT_EQ(h->alerts.shown.front().alert.message, "The Stored Configuration Was Damaged");
  EXPECT_EQ(h->alerts.shown.front().alert.style, AlertStyle::warning);
  bool keptAside = false;
  // Looks for a kept-aside copy: any other file in the folder whose name starts with "preferences"
  // and that holds the original damaged text unchanged.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename() != "preferences.json" && entry.path().filename().string().find("preferences") == 0) {
      std::ifstream in(entry.path());
      std::string content((std::istreambuf_iterator<char>(in)), {});
      keptAside = keptAside || content == "{ this is not json";
    }
  }
  EXPECT_TRUE(keptAside);
  // The defaults include six channels, as on a first start.
  EXPECT_EQ(h->config().configuredChannels().size(), 6u);
  EXPECT_TRUE(h->logHas("damaged"));
}

TEST_F(ShellDelegateTest, ARestoreAtStartReachesTheEngineWithOrWithoutThisComputersSettings) {
  const fs::path file = dir_ / "other.talvo";
  {
    // Another server's configuration: another name and port.
    fs::create_directories(dir_ / "other");
    // Another server in its own subfolder, with its own store, exports its configuration with a
    // different name, port and user.
    ShellHarness other(dir_ / "other");
    other.delegate->applicationDidFinishLaunching();
    other.config().userPreference().serverName = "Studio B";
    other.config().userPreference().udpPort = 20555;
    addUser(other.config(), "alice");
    // The block ends here, so the other harness and its delegate are gone before the import
    // starts.
    ASSERT_TRUE(other.delegate->exportConfigurationTo(file).ok);
  }
  for (const bool computerSettings : {false, true}) {
    SCOPED_TRACE(computerSettings ? "with this computer's settings" : "keeping this computer's settings");
    // The store is removed so that each pass starts fresh and the imported file is the only source
    // of the name and the user.
    fs::remove(dir_ / "preferences.json");
    HarnessOptions options;
    options.commands.importFile = file;
    options.commands.importComputerSettings = computerSettings;
    auto h = started(options);
    ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
    EXPECT_EQ(h->config().userPreference().serverName, "Studio B");
    ASSERT_EQ(h->config().configuredUsers().size(), 1u);
    // The other server's port arrives only with its computer settings; otherwise this computer's
    // default port stays in place.
    EXPECT_EQ(h->config().userPreference().udpPort, computerSettings ? 20555 : 20101);
    // The running engine follows at once: the new port only when it came along.
    EXPECT_EQ(h->has("engine:newPort:20555"), computerSettings);
    EXPECT_TRUE(h->logHas("Imported the configuration file"));
  }
}

TEST_F(ShellDelegateTest, AnImportAtStartThatFailsEndsTheStartAndNamesTheFile) {
  // A file that cannot be read as a configuration, named on the command line.
  std::ofstream(dir_ / "broken.talvo") << "{ not a configuration";
  HarnessOptions options;
  options.commands.importFile = dir_ / "broken.talvo";
  auto h = started(options);
  // A failed import ends the start with code 1, and the error text names the file.
  EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::terminated);
  EXPECT_EQ(h->views.terminatedWith, std::optional<int>(1));
  EXPECT_NE(h->delegate->startError().find("broken.talvo"), std::string::npos);
}

TEST_F(ShellDelegateTest, MicrophoneAccessDecidesWhetherTheSessionStarts) {
  struct Case {
    const char* name;
    CaptureAuthorization status;
    std::optional<bool> userAnswer;  // for a request
    bool runs;
    const char* alert;
  };
  // authorized and notOffered run at once; notDetermined waits for the request's answer; denied
  // and restricted stop with their own alerts.
  const Case cases[] = {
      {"authorised", CaptureAuthorization::authorized, std::nullopt, true, ""},
      {"not offered", CaptureAuthorization::notOffered, std::nullopt, true, ""},
      {"asked and granted", CaptureAuthorization::notDetermined, true, true, ""},
      {"asked and refused", CaptureAuthorization::notDetermined, false, false, "Access to Audio Input Devices Denied"},
      {"denied", CaptureAuthorization::denied, std::nullopt, false, "Access to Audio Input Devices Denied"},
      {"restricted", CaptureAuthorization::restricted, std::nullopt, false, "Access to Audio Input Devices Restricted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.microphone = c.status;
    auto h = started(options);
    if (c.userAnswer) {
      // Nothing starts before the user has answered.
      EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::waitingForPermission);
      EXPECT_FALSE(h->has("createEngine:port 20101"));
      ASSERT_TRUE(h->microphone.pendingAnswer);
      // The answer comes on another thread.
      std::thread([&] { h->microphone.pendingAnswer(*c.userAnswer); }).join();
      h->main.drain();
    }
    if (c.runs) {
      EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
      continue;
    }
    EXPECT_FALSE(h->has("createEngine:port 20101"));
    ASSERT_EQ(h->alerts.shown.size(), 1u);
    EXPECT_EQ(h->alerts.shown.front().alert.message, c.alert);
    EXPECT_EQ(h->alerts.shown.front().alert.style, AlertStyle::critical);
    // Closing the alert ends the server with code 1.
    h->alerts.answer();
    EXPECT_EQ(h->views.terminatedWith, std::optional<int>(1));
  }
}

TEST_F(ShellDelegateTest, TheValueListsHoldTheirEntries) {
  const auto db = makeDbArray();
  // 31 entries from "+10 db" to "-20 db", with "0 db" at index 10, so the list goes down one dB
  // per entry: ten steps from +10 to 0, twenty more to -20.
  ASSERT_EQ(db.size(), 31u);
  EXPECT_EQ(db.front(), "+10 db");
  EXPECT_EQ(db[10], "0 db");
  EXPECT_EQ(db.back(), "-20 db");
  const auto duck = makeIfbDuckArray();
  // 33 entries: index 31 is "-31 db" and the last entry is "-∞ db".
  ASSERT_EQ(duck.size(), 33u);
  EXPECT_EQ(duck[31], "-31 db");
  EXPECT_EQ(duck[32], "-∞ db");
  const auto gate = makeGateThresholdArray();
  ASSERT_EQ(gate.size(), 13u);
  EXPECT_EQ(gate[11], "-57 db");
  const auto gpio = makeGpioValuesArray();
  // 128 GPIO values: "N/A" first, then up to "127".
  ASSERT_EQ(gpio.size(), 128u);
  EXPECT_EQ(gpio.front(), "N/A");
  EXPECT_EQ(gpio.back(), "127");
}

// ---- Menu actions -----------------------------------------------------------

TEST_F(ShellDelegateTest, AboutShowsTheVersionAfterTheSettingsWindow) {
  auto h = started();
  // The settings window count is read before the call, because the launch may already have shown
  // it; about must show it once more and then the about view.
  const int shownBefore = h->views.settingsShown;
  h->delegate->about();
  EXPECT_EQ(h->views.settingsShown, shownBefore + 1);
  ASSERT_TRUE(h->views.about);
  // The version text is built from programVersion "3.1" and bundleVersion "412" in the harness
  // parts.
  EXPECT_EQ(h->views.about->version, "Version 3.1 (412)");
  EXPECT_EQ(h->views.about->title, "Talvo Server");
}

TEST_F(ShellDelegateTest, DocumentationAndUpdatesOpenTheMakersAddressesOrSayTheyAreUnavailable) {
  {
    auto h = started();
    h->delegate->showManual();
    h->delegate->checkUpdates();
    // Both addresses are built on the maker host, and the update address carries the program
    // version.
    EXPECT_EQ(h->opener.opened,
              (std::vector<std::string>{"https://maker.invalid/Manuals/Talvo_Manual3-en.pdf",
                                        "https://maker.invalid/talvo_server_updates.php?version=3.1"}));
    EXPECT_TRUE(h->alerts.shown.empty());
  }
  HarnessOptions noHost;
  // Without a host, neither action opens anything, each shows its own alert, and the documentation
  // alert mentions services.json.
  noHost.makerHost = "";
  auto h = started(noHost);
  h->delegate->showManual();
  h->delegate->checkUpdates();
  EXPECT_TRUE(h->opener.opened.empty());
  ASSERT_EQ(h->alerts.shown.size(), 2u);
  EXPECT_EQ(h->alerts.shown[0].alert.message, "Documentation Unavailable");
  EXPECT_EQ(h->alerts.shown[1].alert.message, "Software Updates Unavailable");
  EXPECT_NE(h->alerts.shown[0].alert.informativeText.find("services.json"), std::string::npos);
}

TEST_F(ShellDelegateTest, SavingAndRestoringAFileGoThroughTheFileChoiceAndReportFailures) {
  auto h = started();
  // A user is added so that the exported file holds something the restore below can be seen
  // bringing back.
  addUser(h->config(), "bob");
  // Saved where the user chose.
  h->views.saveAnswer = dir_ / "chosen.talvo";
  h->delegate->exportConfig();
  // The file choice is offered with this default name.
  EXPECT_EQ(h->views.lastChoice->defaultName, "TalvoBackup.talvo");
  EXPECT_TRUE(fs::exists(dir_ / "chosen.talvo"));
  EXPECT_TRUE(h->alerts.shown.empty());
  // A path that cannot be written is reported, not ignored.
  std::ofstream(dir_ / "plainfile") << "x";
  // A path inside a plain file cannot be created, so the export must fail and show a critical
  // alert.
  h->views.saveAnswer = dir_ / "plainfile" / "cannot.talvo";
  h->delegate->exportConfig();
  ASSERT_EQ(h->alerts.shown.size(), 1u);
  EXPECT_EQ(h->alerts.shown[0].alert.style, AlertStyle::critical);

  // Restored from the chosen file, with the check box's choice.
  h->config().deleteUsers({h->config().configuredUsers().front().userID()});
  h->views.openAnswer = dir_ / "chosen.talvo";
  h->delegate->importConfig();
  // The open panel's check box decides whether this computer's settings are restored along with
  // the users.
  EXPECT_EQ(h->views.lastChoice->checkboxTitle, "Restore machine configuration in addition to configured users");
  ASSERT_EQ(h->alerts.shown.size(), 2u);
  EXPECT_EQ(h->alerts.shown[1].alert.message, "Configuration Restore Complete");
  // The completion alert names the file that was restored.
  EXPECT_NE(h->alerts.shown[1].alert.informativeText.find("chosen.talvo"), std::string::npos);

  // Cancelling the choice does nothing.
  h->views.openAnswer.reset();
  h->delegate->importConfig();
  EXPECT_EQ(h->alerts.shown.size(), 2u);
}

TEST_F(ShellDelegateTest, RestoringFromTheOnlineBackupAsksForTheListOrSaysWhyNot) {
  auto h = started();
  h->delegate->importConfigFromCloud();
  // With a configured backup client, the restore action only asks for the list of backups; the
  // answer comes later through kavorBackupListResult.
  EXPECT_EQ(h->factory.backup->listRequests, 1);
  HarnessOptions off;
  off.backupConfigured = false;
  // The second harness starts without a stored file, on a fake backup client that is not
  // configured.
  fs::remove(dir_ / "preferences.json");
  auto g = started(off);
  g->delegate->importConfigFromCloud();
  EXPECT_EQ(g->factory.backup->listRequests, 0);
  ASSERT_EQ(g->alerts.shown.size(), 1u);
  EXPECT_EQ(g->alerts.shown[0].alert.message, "Online Backup Unavailable");
}

TEST_F(ShellDelegateTest, ThePortFieldMustHoldAPortBeforeACheckStarts) {
  struct Case {
    std::string field;
    std::optional<int> port;
  };
  // Accepted fields are whole numbers from 1 to 65535, with surrounding spaces ignored. Empty,
  // zero, 65536, trailing letters and six digits are refused with "Invalid Port Number".
  const Case cases[] = {{"", std::nullopt},    {"0", std::nullopt},      {"65536", std::nullopt},
                        {"12a", std::nullopt}, {"123456", std::nullopt}, {"1", 1},
                        {"65535", 65535},      {" 20101 ", 20101}};
  auto h = started();
  for (const Case& c : cases) {
    SCOPED_TRACE("field '" + c.field + "'");
    // The same delegate is reused for every case, so the recorded alerts and checked ports are
    // cleared first.
    h->alerts.shown.clear();
    h->factory.portsChecked.clear();
    h->delegate->doCheckPortForwarding();
    ASSERT_EQ(h->alerts.shown.size(), 1u);
    EXPECT_EQ(h->alerts.shown[0].alert.message, "Check Port Forwarding Status");
    // The field starts filled with the configured port.
    EXPECT_EQ(h->alerts.shown[0].alert.textField, std::optional<std::string>("20101"));
    // Button 1 with the field's text; drain then runs the work queued for the main thread.
    h->alerts.answerButton(1, c.field);
    h->main.drain();
    if (c.port) {
      EXPECT_EQ(h->factory.portsChecked, std::vector<int>{*c.port});
      // The menu item is disabled while a check is running, and the result call enables it again.
      EXPECT_FALSE(h->views.portMenu.enabled);
      h->delegate->checkPortForwardingResult(true, 0, "");
      EXPECT_TRUE(h->views.portMenu.enabled);
    } else {
      EXPECT_TRUE(h->factory.portsChecked.empty());
      ASSERT_EQ(h->alerts.shown.size(), 2u);
      EXPECT_EQ(h->alerts.shown[1].alert.message, "Invalid Port Number");
    }
  }
  // Cancel starts nothing.
  h->alerts.shown.clear();
  h->factory.portsChecked.clear();
  h->delegate->doCheckPortForwarding();
  // Button 0 is Cancel, even with a valid port in the field.
  h->alerts.answerButton(0, "20101");
  h->main.drain();
  EXPECT_TRUE(h->factory.portsChecked.empty());
}

// The item keeps its title and is disabled only while a check runs; without
// a port-check service, choosing it says what is missing.
TEST_F(ShellDelegateTest, WithoutAPortCheckServiceTheItemKeepsItsTitleAndChoosingItSaysWhatIsMissing) {
  HarnessOptions options;
  options.makerHost = "";
  auto h = started(options);
  // With no host, the port-check client is never created at start.
  EXPECT_FALSE(h->has("createPortCheck"));
  EXPECT_TRUE(h->views.portMenu.enabled);
  EXPECT_EQ(h->views.portMenu.title, "Check Port Forwarding/External Client Access...");
  h->delegate->doCheckPortForwarding();
  ASSERT_EQ(h->alerts.shown.size(), 1u);
  EXPECT_EQ(h->alerts.shown[0].alert.message, "Port Forwarding Check Unavailable");
  // The informative text shows the services.json entry that would supply the host.
  EXPECT_NE(h->alerts.shown[0].alert.informativeText.find("\"maker\": {\"host\""), std::string::npos)
      << h->alerts.shown[0].alert.informativeText;
  EXPECT_TRUE(h->views.portMenu.enabled);
}

TEST_F(ShellDelegateTest, CancellingTheQuitLeavesEverythingAsItWas) {
  auto h = started();
  // A pending backup is marked so that cancelling has something it must leave as it was.
  h->config().setDirtyFlagForKavor();
  h->delegate->killOurself();
  ASSERT_EQ(h->alerts.shown.size(), 1u);
  const ShellAlert& question = h->alerts.shown[0].alert;
  EXPECT_EQ(question.message, "Exit Talvo");
  EXPECT_TRUE(question.applicationModal);
  // Button 0 is Cancel and button 1 is OK, as the quit tests below answer them.
  EXPECT_EQ(question.buttons, (std::vector<std::string>{"Cancel", "OK"}));
  h->alerts.answerButton(0);
  EXPECT_FALSE(h->views.terminatedWith);
  EXPECT_TRUE(h->config().kavorBackupNeeded());
  EXPECT_TRUE(h->factory.backup->uploads.empty());
}

TEST_F(ShellDelegateTest, QuitWithoutAPendingBackupEndsAtOnce) {
  struct Case {
    const char* name;
    bool pending, backupOn, uploadable;
  };
  // Three ways with no upload at quit: nothing pending, online backup turned off, and a backup
  // client that cannot upload.
  for (const Case c : {Case{"nothing pending", false, true, true}, Case{"online backup off", true, false, true},
                       Case{"no account key", true, true, false}}) {
    SCOPED_TRACE(c.name);
    // Removing the store before each start puts every case on a first start.
    fs::remove(dir_ / "preferences.json");
    auto h = started();
    h->config().userPreference().enableOnlineBackup = c.backupOn;
    // The start's own save of the default feeds left a backup pending.
    if (c.pending) {
      h->config().setDirtyFlagForKavor();
    } else {
      h->config().clearKavorBackupNeeded();
    }
    h->factory.backup->uploadable = c.uploadable;
    h->delegate->killOurself();
    // OK ends the server at once with code 0 and sends no upload.
    h->alerts.answerButton(1);
    EXPECT_EQ(h->views.terminatedWith, std::optional<int>(0));
    EXPECT_TRUE(h->factory.backup->uploads.empty());
  }
}

TEST_F(ShellDelegateTest, QuitWithAPendingBackupSendsItOnceAndEndsWithItsResult) {
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success ? "uploaded" : "upload failed");
    fs::remove(dir_ / "preferences.json");
    auto h = started();
    h->config().userPreference().enableOnlineBackup = true;
    h->config().setDirtyFlagForKavor();
    h->delegate->killOurself();
    // OK starts the one upload and clears the pending mark, but the server must stay up until the
    // upload answers.
    h->alerts.answerButton(1);
    ASSERT_EQ(h->factory.backup->uploads.size(), 1u);
    ASSERT_TRUE(h->factory.backup->uploads[0]);
    EXPECT_TRUE(h->delegate->quitAfterKavorBackup());
    EXPECT_FALSE(h->config().kavorBackupNeeded());
    EXPECT_FALSE(h->views.terminatedWith);  // still up while it goes
    BackupUploadOutcome outcome;
    outcome.success = success;
    // The upload's own callback, called as the backup client would; drain runs what the callback
    // queued, and the server ends with code 0 whether or not the upload worked.
    h->factory.backup->pending[0](outcome);
    h->main.drain();
    EXPECT_EQ(h->views.terminatedWith, std::optional<int>(0));
    EXPECT_TRUE(h->logHas(success ? "backed up before quitting" : "quitting without it"));
  }
}

TEST_F(ShellDelegateTest, QuitWaitsTwentySecondsAtMostForThePendingBackupAndSaysSo) {
  auto h = started();
  h->config().userPreference().enableOnlineBackup = true;
  h->config().setDirtyFlagForKavor();
  h->delegate->quitAfterPendingBackup();
  ASSERT_EQ(h->factory.backup->uploads.size(), 1u);
  EXPECT_TRUE(h->logHas("waiting at most 20 s"));
  // At 19 s the server is still waiting; the second that follows reaches 20 s, and only then does
  // it end.
  h->clock.advance(std::chrono::seconds(19));
  h->main.drain();
  EXPECT_FALSE(h->views.terminatedWith);
  h->clock.advance(std::chrono::seconds(1));
  h->main.drain();
  EXPECT_EQ(h->views.terminatedWith, std::optional<int>(0));
  EXPECT_TRUE(h->logHas("did not finish within 20 s; quitting without it"));
  // The late answer changes nothing.
  h->factory.backup->pending[0](BackupUploadOutcome{true, 200, ""});
  h->main.drain();
  EXPECT_EQ(std::count(h->events.begin(), h->events.end(), "terminate:0"), 1);
}

TEST_F(ShellDelegateTest, ASecondQuitWhileTheBackupGoesEndsAtOnce) {
  auto h = started();
  h->config().userPreference().enableOnlineBackup = true;
  h->config().setDirtyFlagForKavor();
  h->delegate->quitAfterPendingBackup();
  EXPECT_FALSE(h->views.terminatedWith);
  // A second quit while the upload is out ends at once and sends no second upload.
  h->delegate->quitAfterPendingBackup();
  EXPECT_EQ(h->views.terminatedWith, std::optional<int>(0));
  EXPECT_EQ(h->factory.backup->uploads.size(), 1u);
}

// ---- Engine reports ---------------------------------------------------------

TEST_F(ShellDelegateTest, TallyReportsLightTheLampsTheyCover) {
  auto h = started();
  TallyArray tally{};
  tally[0] = 1;
  tally[1] = 2;
  tally[2] = 3;
  tally[4] = 1;
  // The count passed below is 5, so this entry lies past it and its lamp must stay grey.
  tally[5] = 1;  // beyond the count
  // From a tally client's queue: it moves to the main thread itself.
  std::thread([&] { h->delegate->setTally(tally, 5); }).join();
  EXPECT_EQ(h->views.lamps[1], "circle-grey");  // not yet: queued for the main thread
  h->main.drain();
  // Lamp n shows entry n-1: entry 0 is 1 and lamp 1 is red, entry 1 is 2 and lamp 2 is green,
  // entry 2 is 3 and lamp 3 is grey, entry 4 is 1 and lamp 5 is red.
  EXPECT_EQ(h->views.lamps[1], "circle-red");
  EXPECT_EQ(h->views.lamps[2], "circle-green");
  EXPECT_EQ(h->views.lamps[3], "circle-grey");
  EXPECT_EQ(h->views.lamps[5], "circle-red");
  EXPECT_EQ(h->views.lamps[6], "circle-grey");
  EXPECT_EQ(h->delegate->tallyImage(5), "circle-red");
  EXPECT_EQ(h->delegate->tallyImage(6), "circle-grey");
}

TEST_F(ShellDelegateTest, UserStatusReachesTheUserOfExactlyThatName) {
  auto h = started();
  const int alice = addUser(h->config(), "Alice");
  h->delegate->userStatus("Alice", 1);
  // The status number and the image name both reach the view for this user's identifier.
  EXPECT_EQ(h->views.online[alice], std::make_pair(1, std::string("userOnline")));
  EXPECT_EQ(h->config().user(alice)->onlineStatus(), 1);
  h->delegate->userStatus("Alice", 2);
  EXPECT_EQ(h->views.online[alice].second, "userStale");
  h->delegate->userStatus("Alice", 7);
  // Status 7 shows as offline, as do other numbers that are not 1 or 2.
  EXPECT_EQ(h->views.online[alice].second, "userOffline");
  // Names match case by case, so a report for a differently cased name leaves the user's status at
  // 7.
  h->delegate->userStatus("ALICE", 1);
  EXPECT_EQ(h->config().user(alice)->onlineStatus(), 7);
}

TEST_F(ShellDelegateTest, DeviceInformationIsSavedOnlyWhenItChanged) {
  auto h = started();
  addUser(h->config(), "carol");
  h->delegate->setDeviceInfo("carol", "token-1", 2, "de_CH");
  // Clearing the pending mark here lets the last check show that no device-information save marks
  // an online backup.
  h->config().clearKavorBackupNeeded();
  const double firstSave = h->config().lastConfigurationSave();
  struct Case {
    const char* name;
    std::string token;
    int type;
    std::string locale;
    bool saves;
  };
  const Case cases[] = {{"unchanged", "token-1", 2, "de_CH", false},
                        {"new token", "token-2", 2, "de_CH", true},
                        {"new type", "token-2", 3, "de_CH", true},
                        {"new locale", "token-2", 3, "fr_CH", true}};
  double last = firstSave;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock moves one second per case, so each real save records a time different from the one
    // before.
    h->clock.advance(std::chrono::seconds(1));
    // The count of user pushes to the engine before and after the call shows whether the call
    // saved.
    const std::size_t pushes = std::count(h->events.begin(), h->events.end(), "engine:generateUserJSON");
    h->delegate->setDeviceInfo("carol", c.token, c.type, c.locale);
    const std::size_t after = std::count(h->events.begin(), h->events.end(), "engine:generateUserJSON");
    EXPECT_EQ(after - pushes, c.saves ? 1u : 0u);
    EXPECT_EQ(h->config().lastConfigurationSave() != last, c.saves);
    last = h->config().lastConfigurationSave();
  }
  // Not marked for an online backup.
  EXPECT_FALSE(h->config().kavorBackupNeeded());
}

TEST_F(ShellDelegateTest, TheLogKeepsItsLast200WholeLines) {
  auto h = started();
  // The lines written by the launch are counted first; the 250 added lines must push all of them
  // out.
  const std::size_t before = h->delegate->log().lines().size();
  for (int i = 1; i <= 250; ++i) h->delegate->addToLog("line " + std::to_string(i));
  const auto& lines = h->delegate->log().lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_NE(lines.front().find(" - line 51\n"), std::string::npos);
  EXPECT_NE(lines.back().find(" - line 250\n"), std::string::npos);
  // The view holds exactly the same text.
  EXPECT_EQ(h->views.text, h->delegate->log().text());
  EXPECT_GT(before, 0u);  // the launch's lines were among those that fell out
}

TEST_F(ShellDelegateTest, TheLogButtonTurnsRedOnlyAfterTheStartAndWhileTheLogIsNotShown) {
  HarnessOptions options;
  auto h = std::make_unique<ShellHarness>(dir_, options);
  h->delegate->applicationDidFinishLaunching();
  // Lines of the launch did not mark it.
  EXPECT_FALSE(h->delegate->log().lines().empty());
  EXPECT_EQ(h->views.logButton, "");
  h->views.logShown = true;
  // A line added while the log is shown leaves the button as it is; only one added while it is
  // hidden turns it red.
  h->delegate->addToLog("seen");
  EXPECT_EQ(h->views.logButton, "");
  h->views.logShown = false;
  h->delegate->addToLog("unseen");
  EXPECT_EQ(h->views.logButton, "logRed");
}

TEST_F(ShellDelegateTest, AnEndedToneSwitchesTheChannelOffAndHandsTheFlagsToTheEngine) {
  auto h = started();
  const int channel = h->config().configuredChannels().front().channelNumber();
  ASSERT_TRUE(h->config().setChannelTestTone(channel, true).applied());
  // Events are cleared so that only what toneStopped causes is checked.
  h->events.clear();
  h->delegate->toneStopped(channel);
  EXPECT_FALSE(h->config().channel(channel)->testTone());
  EXPECT_EQ(h->views.tonesStopped, std::vector<int>{channel});
  // The engine is told that the tone for this channel is off.
  EXPECT_TRUE(h->has("engine:testTone:" + std::to_string(channel) + ":0"));
  // Already off, or no such channel: nothing.
  h->events.clear();
  h->delegate->toneStopped(channel);
  // 999 is not a configured channel, so nothing must happen.
  h->delegate->toneStopped(999);
  EXPECT_TRUE(h->events.empty());
  EXPECT_EQ(h->views.tonesStopped.size(), 1u);
}

TEST_F(ShellDelegateTest, TheRecordButtonStartsAndStopsTheRecording) {
  auto h = started();
  h->events.clear();
  h->delegate->startStopRecording(true);
  h->delegate->startStopRecording(false);
  EXPECT_EQ(h->events, (Events{"engine:recordInput:1", "engine:recordInput:0"}));
}

TEST_F(ShellDelegateTest, AudioStateReportsSetTheMonitoringWordFromAnyThread) {
  auto h = started();
  // Both calls come from other threads and are read back without a drain: error sets the
  // monitoring status to 1, working fine sets it to 0.
  std::thread([&] { h->delegate->audioError(); }).join();
  EXPECT_EQ(h->delegate->monitorStatus(), 1);
  std::thread([&] { h->delegate->audioWorkingFine(); }).join();
  EXPECT_EQ(h->delegate->monitorStatus(), 0);
}

// ---- Online backup results ---------------------------------------------------

// The result draws the lamp; marking the change pending again is the
// housekeeping tick's, from the answer to the upload it started.
TEST_F(ShellDelegateTest, AnUploadResultSetsTheLampOnlyWhileOnlineBackupIsOn) {
  auto h = started();
  h->config().userPreference().enableOnlineBackup = false;
  h->config().clearKavorBackupNeeded();
  // A marker value that shows whether the result call drew the lamp at all.
  h->views.backupLamp = "unchanged";
  // With online backup off, a failure changes neither the lamp nor the pending mark.
  h->delegate->kavorBackupResult(false, 500, "server error");
  h->main.drain();
  EXPECT_FALSE(h->config().kavorBackupNeeded());
  EXPECT_EQ(h->views.backupLamp, "unchanged");

  h->config().userPreference().enableOnlineBackup = true;
  // Sent from another thread; the lamp only changes after drain runs the queued work.
  std::thread([&] { h->delegate->kavorBackupResult(false, 500, "server error"); }).join();
  h->main.drain();
  EXPECT_EQ(h->views.backupLamp, "server_status_error");
  h->delegate->kavorBackupResult(true, 200, "");
  h->main.drain();
  EXPECT_EQ(h->views.backupLamp, "server_status_connected");
}

// A failing service, as the backup client answers: the result to the
// delegate (the lamp), then the upload's answer to the tick (pending again).
TEST_F(ShellDelegateTest, AFailedUploadKeepsTheErrorLampAndIsTriedAtEveryTickUntilOneSucceeds) {
  auto h = started();
  test::FakeBackup& backup = *h->factory.backup;
  h->config().userPreference().enableOnlineBackup = true;
  // This save puts the lamp into progress, after drain, until the upload's result arrives.
  h->config().saveUserPreferencesOnly(true, true);
  h->main.drain();
  EXPECT_EQ(h->views.backupLamp, "server_status_inprogress");
  // Moves the clock one second at a time and drains after each step, so timers fire in order as
  // they would in real time.
  auto walk = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      h->clock.advance(std::chrono::seconds(1));
      h->main.drain();
    }
  };
  // Answers as the backup client does: first the result to the delegate for the lamp, then the
  // oldest pending upload callback for the housekeeping tick.
  auto answer = [&](bool success) {
    BackupUploadOutcome outcome;
    outcome.success = success;
    outcome.status = success ? 200 : 503;
    h->delegate->kavorBackupResult(outcome.success, outcome.status, outcome.errorString);
    auto finished = std::move(backup.pending.front());
    backup.pending.erase(backup.pending.begin());
    finished(outcome);
    h->main.drain();
  };
  // The first upload goes out within 310 s of the save.
  walk(310);
  ASSERT_EQ(backup.uploads.size(), 1u);
  EXPECT_EQ(h->views.backupLamp, "server_status_inprogress") << "until the result comes";
  // Three failures in a row: each keeps the backup pending and the error lamp, and the next tick
  // within 10 s sends another upload.
  for (std::size_t upload = 2; upload <= 4; ++upload) {
    answer(false);
    EXPECT_TRUE(h->config().kavorBackupNeeded());
    EXPECT_EQ(h->views.backupLamp, "server_status_error");
    walk(10);
    ASSERT_EQ(backup.uploads.size(), upload) << "the next tick tries again";
    EXPECT_EQ(h->views.backupLamp, "server_status_error") << "a retry does not hide the failure";
  }
  answer(true);
  EXPECT_FALSE(h->config().kavorBackupNeeded());
  EXPECT_EQ(h->views.backupLamp, "server_status_connected");
  // 600 s after the success, no further upload goes out.
  walk(600);
  EXPECT_EQ(backup.uploads.size(), 4u) << "the success ends the retries";
}

TEST_F(ShellDelegateTest, TheBackupListLeadsThroughAChoiceAndAConfirmationToTheFirstCopyOfThatDate) {
  auto h = started();
  // The second and third files share the label shown to the user.
  const std::vector<ZRKKavorFileInfo> files = {{"20260101_1200", "1 Jan 2026 12:00"},
                                               {"20260102_0900", "2 Jan 2026 09:00"},
                                               {"20260102_0901", "2 Jan 2026 09:00"}};
  h->delegate->kavorBackupListResult(true, files, "");
  h->main.drain();
  ASSERT_EQ(h->alerts.shown.size(), 1u);
  EXPECT_EQ(h->alerts.shown[0].alert.message, "Available Configurations to Restore from Talvo Vell");
  EXPECT_EQ(h->alerts.shown[0].alert.choices.size(), 3u);
  AlertAnswer pick;
  pick.button = 1;
  // Button 1 with the third file chosen; the confirmation that follows quotes that file's label.
  pick.choice = 2;
  h->alerts.answer(pick);
  ASSERT_EQ(h->alerts.shown.size(), 2u);
  EXPECT_NE(h->alerts.shown[1].alert.informativeText.find("'2 Jan 2026 09:00'"), std::string::npos);
  h->alerts.answerButton(1);
  // The restore asks for the first file with that label, not the chosen third one.
  EXPECT_EQ(h->factory.backup->restored, std::vector<std::string>{"20260102_0900"});

  // Cancel at the confirmation asks for nothing.
  h->delegate->kavorBackupListResult(true, files, "");
  h->main.drain();
  h->alerts.answer(pick);
  h->alerts.answerButton(0);
  EXPECT_EQ(h->factory.backup->restored.size(), 1u);
}

TEST_F(ShellDelegateTest, AnEmptyOrFailedBackupListIsReported) {
  auto h = started();
  // An empty list and a failed one, both queued and drained together, give two alerts in that
  // order.
  h->delegate->kavorBackupListResult(true, std::vector<ZRKKavorFileInfo>{}, "");
  h->delegate->kavorBackupListResult(false, std::nullopt, "<b>timed out</b>");
  h->main.drain();
  ASSERT_EQ(h->alerts.shown.size(), 2u);
  EXPECT_EQ(h->alerts.shown[0].alert.message, "No Talvo Vell Configuration Backup Files Found");
  EXPECT_EQ(h->alerts.shown[0].alert.style, AlertStyle::informational);
  EXPECT_EQ(h->alerts.shown[1].alert.style, AlertStyle::critical);
  // The error text is quoted in the alert as it came, markup included.
  EXPECT_NE(h->alerts.shown[1].alert.informativeText.find("Error is '<b>timed out</b>'"), std::string::npos);
}

TEST_F(ShellDelegateTest, AFetchedConfigurationIsRestoredKeepingThisComputersSettings) {
  auto h = started();
  addUser(h->config(), "dave");
  h->config().userPreference().serverName = "Fetched";
  h->config().userPreference().udpPort = 20999;
  // The dictionary is taken from the edited state and the state is then changed back, so the
  // restore has something to bring in.
  const ConfigurationDictionary fetched = h->config().createSaveDictionary(false, false);
  h->config().userPreference().serverName = "Here";
  h->config().userPreference().udpPort = 20101;
  h->config().deleteUsers({h->config().configuredUsers().front().userID()});

  // A failed fetch shows no alert and leaves the configuration as it was.
  h->delegate->kavorRestoreFileResult(false, std::nullopt, "bad signature");
  h->main.drain();
  EXPECT_TRUE(h->alerts.shown.empty());
  EXPECT_EQ(h->config().userPreference().serverName, "Here");

  h->delegate->kavorRestoreFileResult(true, fetched, "");
  h->main.drain();
  ASSERT_EQ(h->alerts.shown.size(), 1u);
  EXPECT_EQ(h->alerts.shown[0].alert.message, "Configuration Restore from Talvo Vell Complete");
  EXPECT_EQ(h->config().userPreference().serverName, "Fetched");
  // The fetched name and user come in, but this computer's port stays, and no backup is marked.
  EXPECT_EQ(h->config().userPreference().udpPort, 20101);
  EXPECT_EQ(h->config().configuredUsers().size(), 1u);
  EXPECT_FALSE(h->config().kavorBackupNeeded());
}

// ---- File commands of the command line -------------------------------------------

TEST_F(ShellDelegateTest, AFreshServerTakesItsFirstAccountsFromACsvFile) {
  // The second line's display name is quoted because it holds a comma.
  std::ofstream(dir_ / "users.csv")
      << "User Name,Display Name,Password\nanna,Anna A,pass1234\nben,\"Ben, B\",word5678\n";
  HarnessOptions options;
  options.commands.importUsersFile = dir_ / "users.csv";
  options.commands.exportUsersFile = dir_ / "out.csv";
  auto h = started(options);
  ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
  ASSERT_EQ(h->config().configuredUsers().size(), 2u);
  EXPECT_EQ(h->config().configuredUsers()[0].userName(), "anna");
  EXPECT_EQ(h->config().configuredUsers()[1].displayName(), "Ben, B");
  std::ifstream in(dir_ / "out.csv");
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  // The export has no password column and quotes the field that holds a comma again.
  EXPECT_EQ(written, "User Name,Display Name\nanna,Anna A\nben,\"Ben, B\"\n");
  // Stored: a restart keeps them.
  h.reset();
  auto again = started();
  EXPECT_EQ(again->config().configuredUsers().size(), 2u);
}

TEST_F(ShellDelegateTest, ImportedUsersStartDisabledUnlessTheCommandLineAsksToEnableThem) {
  std::ofstream(dir_ / "users.csv") << "User Name,Display Name,Password\nanna,Anna A,pass1234\nbo,Bo,word5678\n";
  for (const bool enable : {false, true}) {
    SCOPED_TRACE(enable ? "enabled" : "as imported");
    // Each pass starts without a store, so the import runs on a fresh server.
    fs::remove(dir_ / "preferences.json");
    HarnessOptions options;
    options.commands.importUsersFile = dir_ / "users.csv";
    options.commands.enableImportedUsers = enable;
    auto h = started(options);
    ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running);
    ASSERT_EQ(h->config().configuredUsers().size(), 2u);
    const ZRKConfiguredUser& anna = h->config().configuredUsers()[0];
    const ZRKConfiguredUser& bo = h->config().configuredUsers()[1];
    EXPECT_EQ(anna.enabled(), enable);
    EXPECT_EQ(bo.enabled(), enable);
    EXPECT_EQ(h->logHas("Enabled 2 imported users"), enable);
    // The users are imported disabled, unless the command line asks, in which case both are
    // enabled and the log says so.
    EXPECT_EQ(h->config().enabledUserCount(), enable ? 2 : 0);
  }
}

// Without --reference-user the new users copy a new user's defaults, and
// that template is never a user: it takes no identifier, and an import that
// stops stores nothing and marks no backup.
TEST_F(ShellDelegateTest, ACsvImportWithoutAReferenceUserLeavesNoTrace) {
  std::ofstream(dir_ / "users.csv") << "User Name,Display Name,Password\nanna,Anna A,pass1234\nben,Ben B,word5678\n";
  {
    HarnessOptions options;
    options.commands.importUsersFile = dir_ / "users.csv";
    auto h = started(options);
    ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running) << h->delegate->startError();
    std::vector<int> ids;
    for (const ZRKConfiguredUser& user : h->config().configuredUsers()) {
      ids.push_back(user.userID());
      // The new users show their feeds and belong to every configured group, as a new user would
      // by default.
      EXPECT_FALSE(user.allowedProgramFeedsString().empty()) << user.userName() << " shows its feeds";
      EXPECT_EQ(user.groups().size(), h->config().configuredGroups().size()) << "a membership of every group";
    }
    // The template takes no identifier, so the first imported user on a fresh server gets 0.
    EXPECT_EQ(ids, (std::vector<int>{0, 1})) << "the first user on a fresh server is 0";
  }
  // The third line's password is too short: the import stops.
  std::ofstream(dir_ / "bad.csv") << "User Name,Display Name,Password\ncarl,Carl C,pass1234\ndora,Dora D,abc\n";
  // The store's inode and text are taken before the failing import, to show afterwards that the
  // file was not written again.
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "preferences.json").c_str(), &before), 0);
  const std::string storedBefore = fileText(dir_ / "preferences.json");
  HarnessOptions options;
  options.commands.importUsersFile = dir_ / "bad.csv";
  auto h = started(options);
  EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::terminated);
  // The error names the line where the password is too short.
  EXPECT_NE(h->delegate->startError().find("Length error on line 3"), std::string::npos) << h->delegate->startError();
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "preferences.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the store was not written again";
  EXPECT_EQ(fileText(dir_ / "preferences.json"), storedBefore);
  EXPECT_FALSE(h->config().kavorBackupNeeded()) << "no backup is marked";
  std::vector<int> ids;
  for (const ZRKConfiguredUser& user : h->config().configuredUsers()) ids.push_back(user.userID());
  // The users from the first import are still there, with the same identifiers.
  EXPECT_EQ(ids, (std::vector<int>{0, 1}));
}

// Where the window offers to show the exported file, the command line
// prints its path.
TEST_F(ShellDelegateTest, ACsvExportFromTheCommandLinePrintsTheFilesPath) {
  HarnessOptions options;
  options.commands.exportUsersFile = dir_ / "out.csv";
  auto h = started(options);
  ASSERT_EQ(h->delegate->state(), ZRKAppDelegate::State::running) << h->delegate->startError();
  EXPECT_TRUE(fs::exists(dir_ / "out.csv"));
  // The printed line must be the absolute path of the exported file.
  EXPECT_NE(std::find(h->output.begin(), h->output.end(), fs::absolute(dir_ / "out.csv").string()), h->output.end())
      << ::testing::PrintToString(h->output);
}

TEST_F(ShellDelegateTest, ACsvImportNamingAnUnknownReferenceUserChangesNothing) {
  std::ofstream(dir_ / "users.csv") << "User Name,Display Name,Password\nanna,Anna A,pass1234\n";
  HarnessOptions options;
  options.commands.importUsersFile = dir_ / "users.csv";
  // No user of this name exists, so the import stops and the error names it.
  options.commands.referenceUser = "nobody";
  auto h = started(options);
  EXPECT_EQ(h->delegate->state(), ZRKAppDelegate::State::terminated);
  EXPECT_NE(h->delegate->startError().find("nobody"), std::string::npos);
  // Nothing is imported.
  EXPECT_TRUE(h->config().configuredUsers().empty());
}

// ---- The port check's reply and result ---------------------------------------------

TEST(PortCheckReply, RepliesAreJudgedByTypeBodyAndStatus) {
  struct Case {
    const char* name;
    bool transportOk;
    std::string type, body;
    bool success;
    int status;
    std::string error;
  };
  // A JSON object with a numeric status succeeds, charset parameter or not; a wrong type, empty
  // body, broken JSON, an array, an object without status or a status given as text fail, each
  // with its own message; a failed transport names the transport's error.
  const Case cases[] = {
      {"status 2", true, "application/json", R"({"status": 2})", true, 2, ""},
      {"with charset", true, "application/json; charset=utf-8", R"({"status": 0})", true, 0, ""},
      {"html page", true, "text/html", "<html/>", false, 0, "Bad response type, type is text/html"},
      {"empty body", true, "application/json", "", false, 0, "Empty JSON data"},
      {"not json", true, "application/json", "{oops", false, 0, "JSON parse error, error is"},
      {"array", true, "application/json", "[1]", false, 0, "JSON general format error"},
      {"empty object", true, "application/json", "{}", false, 0, "JSON general format error"},
      {"status as text", true, "application/json", R"({"status": "0"})", false, 0, "JSON general format error"},
      {"no connection", false, "", "", false, 0, "could not be reached: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsResponse response;
    response.transportOk = c.transportOk;
    // Set in every case, but the expected text only contains it in the case where the transport
    // fails.
    response.transportError = "refused";
    response.status = 200;
    // The type header is only sent when the case names a type.
    if (!c.type.empty()) response.headers.emplace_back("Content-Type", c.type);
    response.body = c.body;
    const PortCheckOutcome outcome = checkPortCheckReply(response);
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.errorString.find(c.error), std::string::npos) << outcome.errorString;
  }
  // The check's address is built from the host and the port.
  EXPECT_EQ(portCheckUrl("maker.invalid", 20101), "https://maker.invalid/port_open_checker.php?port=20101");
}

TEST(PortCheckReply, TheResultAlertFollowsTheStatusBits) {
  struct Case {
    int status;
    bool encryption, leaveTCPOpen;
    AlertStyle style;
    std::string text;
  };
  // Status 0 is success for both protocols, 1 means TCP is not forwarded, 2 means UDP is not, 3
  // means neither, and 4 is not a known status. With status 1, encryption on and leaveTCPOpen off,
  // TCP is not needed and the alert is informational.
  const Case cases[] = {
      {3, false, false, AlertStyle::critical, "Neither UDP or TCP are forwarded properly."},
      {0, false, false, AlertStyle::informational, "Both UDP and TCP ports are forwarded properly!"},
      {2, false, false, AlertStyle::critical, "TCP is forwarded correctly but UDP is NOT."},
      {1, true, false, AlertStyle::informational, "TCP is not required for your current configuration"},
      {1, true, true, AlertStyle::critical, "UDP is forwarded correctly but TCP is NOT."},
      {1, false, false, AlertStyle::critical, "UDP is forwarded correctly but TCP is NOT."},
      {4, false, false, AlertStyle::critical, "Unknown status response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const ShellAlert alert = portCheckResultAlert(true, c.status, "", c.encryption, c.leaveTCPOpen);
    EXPECT_EQ(alert.message, "Port Forwarding Test Results");
    EXPECT_EQ(alert.style, c.style);
    EXPECT_NE(alert.informativeText.find(c.text), std::string::npos) << alert.informativeText;
  }
  // A failed check gets its own title, and the error text becomes the whole informative text.
  const ShellAlert failed = portCheckResultAlert(false, 0, "Empty JSON data", false, false);
  EXPECT_EQ(failed.message, "Port Forwarding Verify Error");
  EXPECT_EQ(failed.informativeText, "Empty JSON data");
}

// The reports that arrive on the clients' queues reach the views on the
// main thread: the tally and GPIO lamps, the monitoring lamp, and the
// monitoring test's alert in the texts the user knows.
TEST_F(ShellDelegateTest, SourceAndMonitoringReportsReachTheViewsAndTheTestResultIsAnAlert) {
  auto h = started();
  h->delegate->tallyStatus(1);
  h->delegate->gpioStatus(2);
  h->delegate->kavorMonitorStatus(false, 0, "link down");
  h->delegate->kavorMonitorStatus(true, 0, "");
  // The reports are only queued; one drain delivers them all, in the order they were sent.
  h->main.drain();
  EXPECT_EQ(h->views.tallyStatuses, (std::vector<int>{1}));
  EXPECT_EQ(h->views.gpioStatuses, (std::vector<int>{2}));
  EXPECT_EQ(h->views.monitoringStatuses, (std::vector<bool>{false, true}));

  const std::size_t before = h->alerts.shown.size();
  h->delegate->kavorMonitorTestResult(false, 0, "relay refused");
  h->delegate->kavorMonitorTestResult(true, 0, "");
  h->main.drain();
  // Exactly two new alerts, failure first; menu results go to the alerts and not to the command
  // output.
  ASSERT_EQ(h->alerts.shown.size(), before + 2);
  const ShellAlert& failed = h->alerts.shown[before].alert;
  EXPECT_EQ(failed.message, "Talvo Vell Email/SMS Test FAILED");
  EXPECT_EQ(failed.informativeText, "relay refused");
  EXPECT_EQ(failed.style, AlertStyle::critical);
  const ShellAlert& passed = h->alerts.shown[before + 1].alert;
  EXPECT_EQ(passed.message, "Talvo Vell Email/SMS Test Successful");
  EXPECT_EQ(passed.style, AlertStyle::informational);
  EXPECT_TRUE(h->output.empty()) << "menu results are not command output";
}

// A tally source that answers and fails by turns: every report reaches the
// lamp; the log tells the first few changes, holds the rest and writes the
// state they ended in, with their count, once a line is due again.
TEST_F(ShellDelegateTest, ATallySourceThatKeepsChangingLightsTheLampEachTimeAndLogsFewLines) {
  std::vector<std::string> lines;
  // The shared log's observer collects the tally lines and echo to stderr is turned off; both are
  // set back at the end of the test.
  SystemLog::shared().setEchoToStderr(false);
  SystemLog::shared().setObserver([&](SystemLog::Level, const std::string& line) {
    if (line.starts_with("Tally status")) lines.push_back(line);
  });
  auto h = started();
  // 40 reports alternating 1 and 2, 100 ms apart, so they cover four seconds.
  for (int i = 0; i < 40; ++i) {
    h->delegate->tallyStatus(i % 2 == 0 ? 1 : 2);
    h->clock.advance(std::chrono::milliseconds(100));
  }
  h->main.drain();
  // The lamp takes every report, while the log has written only the first three.
  EXPECT_EQ(h->views.tallyStatuses.size(), 40u);
  EXPECT_EQ(lines, (std::vector<std::string>{"Tally status 1", "Tally status 2", "Tally status 1"}));
  // The source settles on failing; no report comes after it.
  h->clock.advance(std::chrono::seconds(60));
  h->main.drain();
  // The shared log is set back so later tests see their lines and the echo again.
  SystemLog::shared().setObserver(nullptr);
  SystemLog::shared().setEchoToStderr(true);
  EXPECT_EQ(lines, (std::vector<std::string>{"Tally status 1", "Tally status 2", "Tally status 1",
                                             "Tally status 2 (36 changes left out)"}));
}

// A user's online state as the log tells it: one line per change, never
// one for a repeated report (every login packet reports its user online
// again), each user on its own; a user whose state keeps flipping gets the
// first few changes, then the state they ended in with their count once a
// line is due again. The users table takes every report.
TEST_F(ShellDelegateTest, UserStatusLinesAreWrittenOnChangeEachUserOnItsOwn) {
  std::vector<std::string> lines;
  SystemLog::shared().setEchoToStderr(false);
  SystemLog::shared().setObserver([&](SystemLog::Level, const std::string& line) {
    if (line.starts_with("User ")) lines.push_back(line);
  });
  auto h = started();
  const int alice = addUser(h->config(), "Alice");
  const int bob = addUser(h->config(), "Bob");
  const int reportsBefore = h->views.onlineReports;
  // 300 identical online reports for one user give one line; the table still counts every one.
  for (int i = 0; i < 300; ++i) h->delegate->userStatus("Alice", 1);
  h->delegate->userStatus("Bob", 1);
  h->delegate->userStatus("Bob", 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"User Alice is online", "User Bob is online"}));
  // 300 reports for the first user and two for the second.
  EXPECT_EQ(h->views.onlineReports - reportsBefore, 302);

  // Alice flips 40 times; Bob's changes are his own and still written.
  for (int i = 0; i < 40; ++i) {
    // 40 reports alternating offline and online; the last, i = 39, reports online.
    h->delegate->userStatus("Alice", i % 2 == 0 ? 0 : 1);
    h->clock.advance(std::chrono::milliseconds(100));
  }
  // The second user's change is written even though the first user's lines are being held.
  h->delegate->userStatus("Bob", 2);
  h->main.drain();
  EXPECT_EQ(h->views.online[alice], std::make_pair(1, std::string("userOnline")));
  EXPECT_EQ(h->views.online[bob], std::make_pair(2, std::string("userStale")));
  EXPECT_EQ(lines, (std::vector<std::string>{"User Alice is online", "User Bob is online", "User Alice is offline",
                                             "User Alice is online", "User Bob is not responding"}));
  // After sixty quiet seconds the first user's held changes end in one line with the final state
  // and their count.
  h->clock.advance(std::chrono::seconds(60));
  h->main.drain();
  SystemLog::shared().setObserver(nullptr);
  SystemLog::shared().setEchoToStderr(true);
  EXPECT_EQ(lines, (std::vector<std::string>{"User Alice is online", "User Bob is online", "User Alice is offline",
                                             "User Alice is online", "User Bob is not responding",
                                             "User Alice is online (38 changes left out)"}));
}

// A restore tells the views, so that the open tables redraw at once.
TEST_F(ShellDelegateTest, ARestoreTellsTheViews) {
  auto h = started();
  const fs::path file = dir_ / "copy.talvo";
  ASSERT_TRUE(h->delegate->exportConfigurationTo(file).ok);
  // Two restores from the same file, without and then with this computer's settings.
  ASSERT_TRUE(h->delegate->importConfigurationFrom(file, false).ok);
  ASSERT_TRUE(h->delegate->importConfigurationFrom(file, true).ok);
  // The views are told of each restore, with the flag of whether computer settings came along.
  EXPECT_EQ(h->views.restores, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace talvo
