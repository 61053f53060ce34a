#pragma once

// The application shell's logic, the same with a window and without one:
// the launch and the microphone permission, the server session start (the
// engine is created here once), the engine's reports (tally lamps, users'
// online states, the log), the status menu's actions, the port-forwarding
// check, the log of the last 200 lines, the tone and recording controls,
// the About window's data, and the online backup's results. What the user
// sees goes through ShellAlerts and ShellViews; what it creates comes from
// ShellFactory.
//
// Threads: everything runs on the main thread. The engine's and the
// clients' reports that arrive elsewhere move there first
// (MainExecutor::runOnMainThread); audioError and audioWorkingFine only set
// an atomic word.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/ShellInterfaces.h"
#include "app/core/ShellLog.h"
#include "backup/HousekeepingTick.h"
#include "engine/net/StateLogLine.h"
#include "model/ServiceSettings.h"
#include "model/ZRKConfiguration.h"
#include "platform/DesktopIntegration.h"

namespace talvo {

class Clock;
class MainExecutor;
class Timer;
class PreferencesStore;

struct ShellParts {
  MainExecutor& mainExecutor;
  Clock& clock;
  ShellAlerts& alerts;
  ShellViews& views;
  ShellFactory& factory;
  MicrophonePermission& microphone;
  ProcessActivity& activity;
  LoginItems& loginItems;
  UrlOpener& urlOpener;
  std::filesystem::path storePath;  // preferences.json
  ServiceSettings services;
  std::string programVersion;  // short version, "3.1"
  std::string bundleVersion;   // build, "412"
  // Where the command line's online commands print their results (one line
  // each); none: the log only.
  std::function<void(const std::string&)> commandOutput;
};

// What the start does once the session runs: the file commands of the
// command line, in this order.
struct ShellStartCommands {
  std::optional<std::filesystem::path> importFile;
  bool importComputerSettings = false;  // the restore that brings this computer's settings along
  std::optional<std::filesystem::path> importUsersFile;
  std::optional<std::string> referenceUser;  // the imported users' settings; none: a new user's defaults
  // Imported users start disabled; without a display there is no table to
  // enable them in, so the command line may ask for it.
  bool enableImportedUsers = false;
  std::optional<std::filesystem::path> exportFile;
  std::optional<std::filesystem::path> exportUsersFile;
  // Then the menu's online actions that a server without a display cannot
  // show: the list of stored online backups, the restore of one (named by
  // its file name or its date text) and the monitoring test. Their results
  // arrive later; a failure ends the server as a failed file command does.
  bool listOnlineBackups = false;
  std::optional<std::string> restoreOnlineBackup;
  bool restoreComputerSettings = false;  // the restore brings this computer's settings along
  bool monitoringTest = false;
  // Quit (a pending backup first) once every command has succeeded.
  bool stopAfterCommands = false;
};

// The value lists of the settings tables.
std::vector<std::string> makeDbArray();             // "+10 db" .. "0 db" .. "-20 db"
std::vector<std::string> makeIfbDuckArray();        // "0 db" .. "-31 db", "-∞ db"
std::vector<std::string> makeGateThresholdArray();  // "-24 db" .. "-57 db" by 3, "-∞ db"
std::vector<std::string> makeGpioValuesArray();     // "N/A", "1" .. "127"

// Texts of the lamps.
std::string_view tallyLampImage(int state);
std::string_view userStatusImage(int status);

class ZRKAppDelegate final : public ZRKAudioHandlerDelegate,
                             public KavorBackupProtocol,
                             public KavorMonitorProtocol,
                             public PortForwardingProtocol {
 public:
  enum class State { created, waitingForPermission, running, terminated };

  static constexpr const char* kDocumentationPath = "/Manuals/Talvo_Manual3-en.pdf";
  static constexpr const char* kUpdatesPath = "/talvo_server_updates.php?version=";
  // How long a command-line online action waits for its service's answer.
  static constexpr std::chrono::seconds kCommandWait{60};

  ZRKAppDelegate(ShellParts parts, ShellStartCommands commands = {});
  // Timers and the tick first, then the service clients, then the engine.
  ~ZRKAppDelegate() override;
  ZRKAppDelegate(const ZRKAppDelegate&) = delete;
  ZRKAppDelegate& operator=(const ZRKAppDelegate&) = delete;

  // ---- Launch and session start ----
  void applicationDidFinishLaunching();
  void finishInitialization();
  void startServerSession();
  State state() const { return state_; }
  int exitCode() const { return exitCode_; }
  // Why the start ended the application ("" when it did not).
  const std::string& startError() const { return startError_; }

  // ---- Status menu ----
  void about();
  void showWindow();
  void showManual();
  void exportConfig();
  void importConfig();
  void importConfigFromCloud();
  void checkUpdates();
  void doCheckPortForwarding();
  // Asks first; "OK" quits once a pending online backup has gone.
  void killOurself();
  // The quit without the question (a stop signal): sends a pending online
  // backup first, waiting for it at most 20 s, then ends the application.
  void quitAfterPendingBackup();
  // A stop signal. A command-line command still waiting for a service's
  // answer never finished: the run ends at once with exit code 1 and says
  // which. Otherwise it is the quit above.
  void stopSignalled();
  MenuItemState portCheckMenuItem() const { return portCheckMenu_; }

  // ---- The file commands (menu and command line) ----
  FileOperationResult exportConfigurationTo(const std::filesystem::path& path);
  RestoreReport importConfigurationFrom(const std::filesystem::path& path, bool computerSettings);
  FileOperationResult exportUsersTo(const std::filesystem::path& path);
  // New users start disabled unless `enableAdded`.
  FileOperationResult importUsersFrom(const std::filesystem::path& path,
                                      const std::optional<std::string>& referenceUser, bool enableAdded = false);

  // ---- Recording ----
  void startStopRecording(bool on);

  // ---- What the settings window's options hand to the shell ----
  // Makes the desktop's autostart entry agree with the flag.
  void setAutoStartState(bool startAtLogin);
  // The next housekeeping tick reports to the monitoring service at once.
  void resetMonitorSchedule();

  // ---- ZRKAudioHandlerDelegate ----
  void userStatus(const std::string& userName, int status) override;
  void setTally(const TallyArray& tally, int count) override;
  void setDeviceInfo(const std::string& userName, const std::string& pushNotificationToken, int deviceType,
                     const std::string& locale) override;
  void audioError() override;
  void audioWorkingFine() override;
  void addToLog(const std::string& text) override;
  void addErrorToLog(const std::string& text) override;
  void toneStopped(int channel) override;
  void tallyStatus(int status) override;
  void gpioStatus(int status) override;

  // ---- KavorBackupProtocol (any thread) ----
  void kavorBackupResult(bool success, int status, const std::string& errorString) override;
  void kavorBackupListResult(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                             const std::string& errorString) override;
  void kavorRestoreFileResult(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                              const std::string& errorString) override;

  // ---- KavorMonitorProtocol (any thread) ----
  void kavorMonitorTestResult(bool success, int status, const std::string& errorString) override;
  void kavorMonitorStatus(bool success, int status, const std::string& errorString) override;
  std::string kavorGetOurMachineName() override;

  // ---- PortForwardingProtocol (any thread) ----
  void checkPortForwardingResult(bool success, int status, const std::string& errorString) override;

  // ---- State for the views and tests ----
  ZRKConfiguration* configuration() { return configuration_.get(); }
  PreferencesStore* store() { return store_.get(); }
  ShellEngine* engine() { return engine_.get(); }
  ShellBackupClient* backupClient() { return backup_.get(); }
  ShellMonitorClient* monitorClient() { return monitor_.get(); }
  HousekeepingTick* housekeeping() { return housekeeping_.get(); }
  const ShellLog& log() const { return log_; }
  std::string_view tallyImage(int lamp) const { return tallyImages_.at(static_cast<std::size_t>(lamp - 1)); }
  int monitorStatus() const { return monitorStatus_.load(); }
  bool quitAfterKavorBackup() const { return quitAfterKavorBackup_; }
  const std::vector<std::string>& inputArray() const { return inputArray_; }
  const std::vector<std::string>& outputArray() const { return outputArray_; }

 private:
  void addToShellLog(const std::string& text);
  void terminate(int exitCode, std::string error = {});
  void fatalAlert(ShellAlert alert, int exitCode);
  void runStartCommands();
  // The online commands, one after the other as their results arrive.
  void nextOnlineCommand();
  void finishCommands(int exitCode, const std::string& error = {});
  void armCommandDeadline();
  void commandOutput(const std::string& line);
  void listResultForCommand(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                            const std::string& errorString);
  void restoreResultForCommand(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                               const std::string& errorString);
  // After a restore that took this computer's settings: the devices settle
  // as at start, the autostart entry follows the restored flag.
  void settleRestoredComputerSettings();
  void reportFileResult(const FileOperationResult& result);
  void restoreFromOnlineBackup(const ZRKKavorFileInfo& entry);
  void confirmOnlineRestore(const ZRKKavorFileInfo& entry);
  void openMakerAddress(const std::string& path, const std::string& what);
  // Runs `task` on the main thread while this delegate lives.
  void onMain(std::function<void()> task);
  // A state line through its limit (main thread); a held-back state is
  // written once a line is due again.
  void writeStateLine(StateLogLine& line, std::string_view text);
  void armHeldStateLines();
  void flushHeldStateLines();
  template <class Each>
  void forEachStateLine(Each&& each);

  ShellParts parts_;
  ShellStartCommands commands_;
  State state_ = State::created;
  int exitCode_ = 0;
  std::string startError_;

  ShellLog log_;
  std::array<std::string_view, kTallyCount> tallyImages_{};
  MenuItemState portCheckMenu_;
  std::vector<std::string> inputArray_{"N/A"};
  std::vector<std::string> outputArray_{"N/A"};
  bool quitAfterKavorBackup_ = false;
  bool quitting_ = false;
  enum class CommandStep { none, listing, restoring, monitorTest, done };
  CommandStep commandStep_ = CommandStep::none;
  int commandAttempt_ = 0;
  std::unique_ptr<Timer> commandDeadline_;
  std::atomic<int> monitorStatus_{0};
  // The log lines of states that peers can change again and again: a tally
  // source or GPIO device that keeps failing (a display that refuses
  // connections is reported every 200 ms), a monitoring service that keeps
  // dropping the link. The lamps take every report; the log takes changes.
  // Main thread.
  StateLogLine tallyStatusLine_{"Tally status"};
  StateLogLine gpioStatusLine_{"GPIO status"};
  StateLogLine monitorStatusLine_{"The monitoring link", 3, 600.0};
  // Each user's online state, by the name the engine reports.
  std::map<std::string, StateLogLine> userStatusLines_;
  std::unique_ptr<Timer> heldStateLines_;

  std::unique_ptr<PreferencesStore> store_;
  std::unique_ptr<ZRKConfiguration> configuration_;
  std::unique_ptr<PortCheckClient> portCheck_;
  std::unique_ptr<ShellBackupClient> backup_;
  std::unique_ptr<ShellMonitorClient> monitor_;
  std::unique_ptr<ShellEngine> engine_;
  std::unique_ptr<HousekeepingTick> housekeeping_;
  // Work queued for the main thread checks this first.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace talvo
