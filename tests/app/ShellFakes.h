#pragma once

// Stand-ins for everything around the shell's logic: they record what the
// shell asked of them, in one shared list of events where order matters.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/ShellInterfaces.h"
#include "app/core/ZRKAppDelegate.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "platform/Clock.h"
#include "platform/DesktopIntegration.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::test {

using Events = std::vector<std::string>;

// Keeps every alert with its callback, and nothing is answered until the test calls answer or
// answerButton.
class FakeAlerts final : public ShellAlerts {
 public:
  // The answered flag is what answer() uses to find the oldest alert still waiting, so shown
  // alerts are never removed.
  struct Shown {
    ShellAlert alert;
    std::function<void(const AlertAnswer&)> done;
    bool answered = false;
  };
  void showAlert(ShellAlert alert, std::function<void(const AlertAnswer&)> done) override {
    shown.push_back(Shown{std::move(alert), std::move(done)});
  }
  // Answers the oldest unanswered alert.
  void answer(AlertAnswer answer = {}) {
    for (Shown& s : shown) {
      if (s.answered) continue;
      // The flag is set before the callback runs, so an alert shown or answered from inside the
      // callback goes to the next waiting entry and not back to this one.
      s.answered = true;
      auto done = s.done;  // the answer may show further alerts
      done(answer);
      // Returning right after the callback means the loop never goes on over iterators that a
      // push_back made inside the callback may have invalidated.
      return;
    }
    // Reached when nothing was shown or every alert is already answered.
    throw std::logic_error("no alert to answer");
  }
  void answerButton(std::size_t button, std::string text = {}) {
    AlertAnswer a;
    a.button = button;
    a.text = std::move(text);
    answer(a);
  }
  // A std::deque keeps element addresses across push_back, so the pointer stays usable while
  // further alerts are added. It is null when no alert was shown.
  const ShellAlert* last() const { return shown.empty() ? nullptr : &shown.back().alert; }
  std::size_t unanswered() const {
    std::size_t n = 0;
    for (const Shown& s : shown) n += s.answered ? 0 : 1;
    return n;
  }
  std::deque<Shown> shown;
};

// Writes most calls into public fields for the test to read, and only terminate also goes into the
// shared event list.
class FakeViews final : public ShellViews {
 public:
  explicit FakeViews(Events& events) : events_(events) {}
  void showSettingsWindow() override { ++settingsShown; }
  void showAboutWindow(const AboutInfo& info) override { about = info; }
  // Keyed by lamp number, so a later call for the same lamp replaces the earlier image.
  void setTallyLamp(int lamp, std::string_view image) override { lamps[lamp] = std::string(image); }
  // Holds only the latest status per user, while onlineReports counts every call, repeats
  // included.
  void setUserOnlineStatus(int userID, int status, std::string_view image) override {
    online[userID] = {status, std::string(image)};
    ++onlineReports;
  }
  // Mirrors a log that drops old text from its front: with text "abcdef", removedChars 2 and line
  // "gh", the text becomes "cdefgh". std::string::erase clamps the count, so removing more than is
  // held just empties the text.
  void logLineAdded(const std::string& line, std::size_t removedChars) override {
    text.erase(0, removedChars);
    text += line;
  }
  bool logViewShown() const override { return logShown; }
  void setLogButtonImage(std::string_view image) override { logButton = std::string(image); }
  void setPortCheckMenuItem(const MenuItemState& item) override { portMenu = item; }
  void setBackupLamp(std::string_view image) override { backupLamp = std::string(image); }
  void channelToneStopped(int channelNumber) override { tonesStopped.push_back(channelNumber); }
  void setTallyStatus(int status) override { tallyStatuses.push_back(status); }
  void setGPIOStatus(int status) override { gpioStatuses.push_back(status); }
  void setMonitoringStatus(bool success) override { monitoringStatuses.push_back(success); }
  void configurationRestored(bool computerSettings) override { restores.push_back(computerSettings); }
  // Answers synchronously with saveAnswer, which stays an empty optional unless the test sets it,
  // so the done callback runs before this call returns.
  void chooseFileToSave(const FileChoice& choice,
                        std::function<void(std::optional<std::filesystem::path>)> done) override {
    lastChoice = choice;
    done(saveAnswer);
  }
  // Like chooseFileToSave, it answers at once, using openAnswer and openChecked.
  void chooseFileToOpen(const FileChoice& choice,
                        std::function<void(std::optional<std::filesystem::path>, bool)> done) override {
    lastChoice = choice;
    done(openAnswer, openChecked);
  }
  // Goes into the shared list so a test can see where termination came relative to engine and
  // factory calls, such as "terminate:0".
  void terminate(int exitCode) override {
    events_.push_back("terminate:" + std::to_string(exitCode));
    terminatedWith = exitCode;
  }

  int settingsShown = 0;
  std::vector<int> tallyStatuses;
  std::vector<int> gpioStatuses;
  std::vector<bool> monitoringStatuses;
  std::vector<bool> restores;
  std::optional<AboutInfo> about;
  std::map<int, std::string> lamps;
  std::map<int, std::pair<int, std::string>> online;
  int onlineReports = 0;
  std::string text;
  bool logShown = false;
  std::string logButton;
  MenuItemState portMenu;
  std::string backupLamp;
  std::vector<int> tonesStopped;
  std::optional<FileChoice> lastChoice;
  std::optional<std::filesystem::path> saveAnswer;
  std::optional<std::filesystem::path> openAnswer;
  bool openChecked = false;
  std::optional<int> terminatedWith;

 private:
  Events& events_;
};

// Turns each call into an "engine:"-prefixed event, with collections reduced to their size:
// setNewGroups with three groups records "engine:setNewGroups:3".
class FakeEngine final : public ShellEngine {
 public:
  explicit FakeEngine(Events& events) : events_(events) {}
  void newServerName(const std::string& name) override { add("newServerName:" + name); }
  void setNewGroups(const std::vector<ZRKConfiguredGroup>& g) override { add("setNewGroups:" + n(g)); }
  // The bool argument is ignored, so both values record the same event.
  void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& u, bool) override {
    add("setNewPossibleUsers:" + n(u));
  }
  void setNewChannels(const std::vector<ZRKConfiguredChannel>& c) override { add("setNewChannels:" + n(c)); }
  void setUsedGPIO(const std::vector<ZRKConfiguredUser>&, const std::vector<ZRKConfiguredChannel>&) override {
    add("setUsedGPIO");
  }
  void setNewPFs(const std::vector<ZRKConfiguredPF>& f) override { add("setNewPFs:" + n(f)); }
  void generateUserJSON() override { add("generateUserJSON"); }
  // Channel 4 switched on records "engine:testTone:4:1".
  void testTone(int channel, bool on) override { add("testTone:" + std::to_string(channel) + ":" + (on ? "1" : "0")); }
  void setChannelLabels() override { add("setChannelLabels"); }
  void setNumberEnabled(int count) override { add("setNumberEnabled:" + std::to_string(count)); }
  void newAudioDeviceInfo(const ZRKUserPreference&) override { add("newAudioDeviceInfo"); }
  void newPort(std::uint16_t port) override { add("newPort:" + std::to_string(port)); }
  void newNetworkInterface(const ZRKUserPreference&) override { add("newNetworkInterface"); }
  void newSampleRate(std::int32_t rate) override { add("newSampleRate:" + std::to_string(rate)); }
  void newAnonymousListAccess(const ZRKUserPreference&) override { add("newAnonymousListAccess"); }
  void newTallyIPAddress(const ZRKUserPreference&) override { add("newTallyIPAddress"); }
  void newGPIOIPAddress(const ZRKUserPreference&) override { add("newGPIOIPAddress"); }
  void newFeatureSettings(const ZRKUserPreference&) override { add("newFeatureSettings"); }
  void recordInput(bool record) override { add(std::string("recordInput:") + (record ? "1" : "0")); }
  void startMixingTick() override { add("startMixingTick"); }
  std::uint16_t udpPort() const override { return 20101; }
  // The event is recorded before the callback runs, and the callback runs synchronously with
  // udpPort(), so anything it records comes right after "engine:whenListening".
  void whenListening(std::function<void(std::uint16_t)> listening) override {
    add("whenListening");
    listening(udpPort());
  }

 private:
  // Works for any container with size(), and it is what puts the counts into the event strings.
  template <class V>
  static std::string n(const V& v) {
    return std::to_string(v.size());
  }
  void add(std::string e) { events_.push_back("engine:" + std::move(e)); }
  Events& events_;
};

// Records each upload's dictionary and parks its completion. The shell sees no outcome until the
// test calls an entry in pending.
class FakeBackup final : public ShellBackupClient {
 public:
  bool canUpload() const override { return uploadable; }
  void kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                          std::function<void(const BackupUploadOutcome&)> finished) override {
    uploads.push_back(dictionary);
    pending.push_back(std::move(finished));
  }
  bool isConfigured() const override { return configured; }
  // The reason is empty exactly when configured is true.
  std::string offReason() const override { return configured ? "" : "Online backup is off: no backup host is set"; }
  void retrieveBackupList() override { ++listRequests; }
  void restoreBackupFile(const std::string& fileName) override { restored.push_back(fileName); }
  void stop() override {}

  bool uploadable = true;
  bool configured = true;
  std::vector<std::optional<ConfigurationDictionary>> uploads;
  std::vector<std::function<void(const BackupUploadOutcome&)>> pending;
  int listRequests = 0;
  std::vector<std::string> restored;
};

// enabled stays empty until setEnabled is called, so a test can tell "never set" apart from "set
// to false".
class FakeMonitor final : public ShellMonitorClient {
 public:
  void sendStatusToMonitor(int status) override { statuses.push_back(status); }
  bool isConfigured() const override { return true; }
  std::string offReason() const override { return ""; }
  void setEnabled(bool on) override { enabled = on; }
  void testConfiguration(int which) override { tests.push_back(which); }
  void stop() override {}
  std::vector<int> statuses;
  std::vector<int> tests;
  std::optional<bool> enabled;
};

// Appends to a vector owned by the factory, so every port check from every FakePortCheck lands in
// FakeFactory::portsChecked.
class FakePortCheck final : public PortCheckClient {
 public:
  explicit FakePortCheck(std::vector<int>& ports) : ports_(ports) {}
  void checkPortForwarding(int port) override { ports_.push_back(port); }
  void stop() override {}

 private:
  std::vector<int>& ports_;
};

// Each creation or accessor call adds an event, so a test can check the order in which the shell
// asks for its parts. The engine and clients it builds belong to the caller.
class FakeFactory final : public ShellFactory {
 public:
  // pool_ is declared before queue_, so it is constructed first and already exists when queue_ is
  // built from it here. Reordering those members would hand queue_ an unbuilt pool.
  FakeFactory(Events& events, std::vector<VirtualDeviceSpec> devices)
      : events_(events), backend_(std::move(devices)), queue_(pool_, "test.delegate_bgqueue") {}
  // The destructor body runs before any member is destroyed, so the pool is stopped while queue_
  // still exists.
  ~FakeFactory() override { pool_.stop(); }

  // Built on the first call only, so "audioDevices" appears once in the events however often the
  // shell asks.
  ZRKAudioHelper& audioDevices() override {
    if (!helper_) {
      events_.push_back("audioDevices");
      helper_ = std::make_unique<ZRKAudioHelper>(backend_);
    }
    return *helper_;
  }
  // Records the preference's port and keeps both device names for the test. The factory keeps no
  // pointer to the engine it returns.
  std::unique_ptr<ShellEngine> createEngine(ZRKAudioHandlerDelegate&, const ZRKUserPreference& preference) override {
    events_.push_back("createEngine:port " + std::to_string(preference.udpPort));
    engineInputDevice = preference.audioInputDevice;
    engineOutputDevice = preference.audioOutputDevice;
    auto engine = std::make_unique<FakeEngine>(events_);
    return engine;
  }
  std::unique_ptr<ShellBackupClient> createBackupClient(KavorBackupProtocol&, const PreferencesStore&) override {
    events_.push_back("createBackupClient");
    auto client = std::make_unique<FakeBackup>();
    // backupConfigured is copied at creation, so a test must set it before the shell asks for the
    // client.
    client->configured = backupConfigured;
    // A non-owning pointer that stays usable only while the shell keeps the client it was handed.
    backup = client.get();
    return client;
  }
  std::unique_ptr<ShellMonitorClient> createMonitorClient(KavorMonitorProtocol&, const PreferencesStore&) override {
    events_.push_back("createMonitorClient");
    auto client = std::make_unique<FakeMonitor>();
    monitor = client.get();
    return client;
  }
  std::unique_ptr<PortCheckClient> createPortCheck(PortForwardingProtocol&) override {
    events_.push_back("createPortCheck");
    return std::make_unique<FakePortCheck>(portsChecked);
  }
  // Every call adds "housekeeping", so the count of these events equals the number of times the
  // shell asked for the queue.
  SerialQueue& backgroundQueue() override {
    events_.push_back("housekeeping");
    return queue_;
  }

  bool backupConfigured = true;
  // The devices the engine was made with.
  std::string engineInputDevice, engineOutputDevice;
  FakeBackup* backup = nullptr;
  FakeMonitor* monitor = nullptr;
  std::vector<int> portsChecked;

 private:
  Events& events_;
  VirtualAudioBackend backend_;
  // Declared after backend_, so the helper is destroyed before the backend it was built from.
  std::unique_ptr<ZRKAudioHelper> helper_;
  IoContextPool pool_{1};
  SerialQueue queue_;
};

// status() reports authorization, which starts as authorized. A request is only stored, and the
// shell hears nothing until the test calls pendingAnswer.
class FakeMicrophone final : public MicrophonePermission {
 public:
  CaptureAuthorization status() override { return authorization; }
  void requestAccess(std::function<void(bool)> answer) override { pendingAnswer = std::move(answer); }
  CaptureAuthorization authorization = CaptureAuthorization::authorized;
  std::function<void(bool)> pendingAnswer;
};

class FakeActivity final : public ProcessActivity {
 public:
  explicit FakeActivity(Events& events) : events_(events) {}
  // Records "activity:" followed by the reason, in the shared order.
  void beginLatencyCritical(const std::string& reason) override { events_.push_back("activity:" + reason); }

 private:
  Events& events_;
};

class FakeLoginItems final : public LoginItems {
 public:
  explicit FakeLoginItems(Events& events) : events_(events) {}
  // Records the request, remembers it for startsAtLogin, and returns a default FileResult.
  FileResult setStartAtLogin(bool start) override {
    events_.push_back(std::string("startAtLogin:") + (start ? "1" : "0"));
    starts = start;
    return {};
  }
  bool startsAtLogin() const override { return starts; }
  bool starts = false;

 private:
  Events& events_;
};

class FakeUrlOpener final : public UrlOpener {
 public:
  // Every URL is recorded and reported as opened, and the error text is left untouched.
  bool openUrl(const std::string& url, std::string&) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

}  // namespace talvo::test
