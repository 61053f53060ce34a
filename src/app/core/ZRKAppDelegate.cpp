/*
 * Runs the server's shell around the engine: the start opens the store, loads the configuration
 * and makes the service clients, waits for microphone permission, then creates the engine and
 * housekeeping and runs any command-line commands. Online commands go step by step through
 * commandStep_: each request arms a deadline, and the service's answer comes back through the same
 * report method a menu action uses, which hands it to the command path while a step waits. Menu
 * actions show alerts whose callbacks, like the main-thread tasks and timers, carry a copy of
 * alive_ and do nothing once the destructor has cleared it. Engine and service reports update the
 * views, the window's log and the system log, with repeated state reports held back through
 * StateLogLine and a timer.
 */
#include "app/core/ZRKAppDelegate.h"

#include <algorithm>
#include <cctype>

#include "app/core/AudioDeviceSelection.h"
#include "app/core/CheckPortForwarding.h"
#include "backup/MonitorConfiguration.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "model/RecordFields.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"

namespace talvo {

namespace {

// Starts with "; " so it continues the sentence before it; each caller adds the closing period.
constexpr const char* kUnavailableHint = "; set the maker's host in services.json (\"maker\": {\"host\": ...})";

// Button indexes follow the list's order, so callers that pass {"Cancel", X} test answer.button ==
// 1 for X.
ShellAlert alertOf(AlertStyle style, std::string message, std::string text, std::vector<std::string> buttons = {"OK"}) {
  ShellAlert alert;
  alert.style = style;
  alert.message = std::move(message);
  alert.informativeText = std::move(text);
  alert.buttons = std::move(buttons);
  return alert;
}

// Joins with a newline between lines and none at the end: {"a", "b"} gives "a\nb", and an empty
// list gives "".
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The port field: 1 to 5 digits and nothing else, 1 .. 65535.
std::optional<int> portFromField(std::string text) {
  // Surrounding white space is trimmed first, so " 8080 " is read as 8080; the five-digit limit
  // keeps std::stoi within int, and "65536" passes the digit checks but fails the range check.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Zero has no sign: 3 gives "+3 db", 0 gives "0 db", -5 gives "-5 db".
std::string dbText(int db) { return (db > 0 ? "+" : "") + std::to_string(db) + " db"; }

}  // namespace

// 31 entries from "+10 db" down to "-20 db", so index i stands for 10 - i dB.
std::vector<std::string> makeDbArray() {
  std::vector<std::string> list;
  for (int db = 10; db >= -20; --db) list.push_back(dbText(db));
  return list;
}

// 32 entries from "0 db" to "-31 db" (index i is -i dB), then "-∞ db" at index 32.
std::vector<std::string> makeIfbDuckArray() {
  std::vector<std::string> list;
  for (int db = 0; db >= -31; --db) list.push_back(dbText(db));
  list.push_back("-∞ db");
  return list;
}

// Steps of 3 from -24 to -57 give 12 entries (index i is -24 - 3i dB), then "-∞ db" at index 12.
std::vector<std::string> makeGateThresholdArray() {
  std::vector<std::string> list;
  for (int db = -24; db >= -57; db -= 3) list.push_back(dbText(db));
  list.push_back("-∞ db");
  return list;
}

// "N/A" takes index 0, so every index from 1 to 127 shows its own number.
std::vector<std::string> makeGpioValuesArray() {
  std::vector<std::string> list{"N/A"};
  for (int i = 1; i <= 127; ++i) list.push_back(std::to_string(i));
  return list;
}

// Only 1 and 2 light the lamp; 0, negatives and any other value give grey.
std::string_view tallyLampImage(int state) {
  if (state == 1) return "circle-red";
  if (state == 2) return "circle-green";
  return "circle-grey";
}

// Same codes as the log text in userStatus: 1 online, 2 stale, anything else offline.
std::string_view userStatusImage(int status) {
  if (status == 1) return "userOnline";
  if (status == 2) return "userStale";
  return "userOffline";
}

// Every lamp starts grey, so the launch shows grey lamps until the engine sends its first tally.
ZRKAppDelegate::ZRKAppDelegate(ShellParts parts, ShellStartCommands commands)
    : parts_(std::move(parts)), commands_(std::move(commands)) {
  tallyImages_.fill(tallyLampImage(0));
}

// The flag goes first, so any alert answer, queued main-thread task or timer that fires later does
// nothing. Housekeeping is reset before the backup and monitor clients because it holds references
// to both, and the engine goes only after the configuration has let go of it.
ZRKAppDelegate::~ZRKAppDelegate() {
  alive_->store(false);
  if (commandDeadline_) commandDeadline_->cancel();
  commandDeadline_.reset();
  if (heldStateLines_) heldStateLines_->cancel();
  heldStateLines_.reset();
  if (housekeeping_) housekeeping_->stop();
  housekeeping_.reset();
  if (portCheck_) portCheck_->stop();
  if (monitor_) monitor_->stop();
  if (backup_) backup_->stop();
  // The configuration must not push into an engine that is going away.
  if (configuration_) configuration_->setEngine(nullptr);
  engine_.reset();
  monitor_.reset();
  backup_.reset();
  portCheck_.reset();
}

// The task is dropped, not run, when it reaches the main thread after the delegate was destroyed.
void ZRKAppDelegate::onMain(std::function<void()> task) {
  parts_.mainExecutor.runOnMainThread([alive = alive_, task = std::move(task)] {
    if (alive->load()) task();
  });
}

// Only the first call counts: its exit code and error are kept, and a later fatal alert, stop or
// quit changes nothing.
void ZRKAppDelegate::terminate(int exitCode, std::string error) {
  if (state_ == State::terminated) return;
  state_ = State::terminated;
  exitCode_ = exitCode;
  startError_ = std::move(error);
  parts_.views.terminate(exitCode);
}

// The error goes to the system log at once; the shell is asked to end only after the user has
// answered the alert, whichever button was pressed.
void ZRKAppDelegate::fatalAlert(ShellAlert alert, int exitCode) {
  const std::string error = alert.message + ": " + alert.informativeText;
  SystemLog::shared().error(error);
  parts_.alerts.showAlert(std::move(alert), [this, alive = alive_, exitCode, error](const AlertAnswer&) {
    if (alive->load()) terminate(exitCode, error);
  });
}

// ---- Launch ---------------------------------------------------------------

void ZRKAppDelegate::applicationDidFinishLaunching() {
  // Each step builds what the next one needs; a store that cannot be opened ends the launch before
  // anything else is made.
  SystemLog& syslog = SystemLog::shared();
  // The store first: the service clients read the account key from it.
  store_ = std::make_unique<PreferencesStore>(parts_.storePath);
  // On failure configuration_ stays null, and the methods that check it do nothing.
  const PreferencesStore::OpenResult opened = store_->open();
  if (!opened.ok) {
    fatalAlert(alertOf(AlertStyle::critical, "The Configuration Cannot Be Read", opened.report), 1);
    return;
  }

  // configuration_ does not exist yet, so these lines never turn the log button red.
  for (const auto& leftover : opened.leftoversRemoved) {
    addToLog("Removed " + leftover.string() + ", left by a save that did not finish");
  }
  configuration_ = std::make_unique<ZRKConfiguration>(*store_, parts_.clock, &parts_.mainExecutor);
  // The observer may be called after the delegate is gone; the flag guards the views.
  configuration_->setBackupIndicatorObserver([this, alive = alive_](BackupIndicator indicator) {
    if (alive->load()) parts_.views.setBackupLamp(backupIndicatorImage(indicator));
  });

  // The service clients, each reporting to this delegate.
  if (!parts_.services.makerHost.empty()) portCheck_ = parts_.factory.createPortCheck(*this);
  backup_ = parts_.factory.createBackupClient(*this, *store_);
  monitor_ = parts_.factory.createMonitorClient(*this, *store_);
  // A client that is present but not configured says why in the system log; the server still
  // starts.
  if (backup_ && !backup_->isConfigured()) syslog.notice(backup_->offReason());
  if (monitor_ && !monitor_->isConfigured()) syslog.notice(monitor_->offReason());

  // The item keeps its title and stays enabled without a port-check
  // service: choosing it says what is missing.
  portCheckMenu_.title = "Check Port Forwarding/External Client Access...";
  portCheckMenu_.enabled = true;
  // The stored menu item is handed to the views again whenever a port check starts or ends.
  parts_.views.setPortCheckMenuItem(portCheckMenu_);
  parts_.views.showSettingsWindow();
  // Lamps are numbered from 1, and lamp n shows tallyImages_[n - 1].
  for (int lamp = 1; lamp <= kTallyCount; ++lamp) parts_.views.setTallyLamp(lamp, tallyImages_[lamp - 1]);

  // The device lists are read once, when the enumerator is made.
  parts_.factory.audioDevices();

  // Lines from loading go to the window's log before any alert, so they are there even if the user
  // never reads the alert.
  const LoadReport loaded = configuration_->loadConfig();
  for (const std::string& line : loaded.logLines) addToLog(line);
  // The store's report comes first, then one line per kept-aside copy, separated by blank lines;
  // with only one copy the text starts "A damaged value was kept aside in <path>" and ends with
  // the line about defaults.
  if (opened.keptAside || !loaded.keptAside.empty()) {
    std::string text = opened.keptAside ? opened.report : std::string();
    for (const auto& copy : loaded.keptAside) {
      text += (text.empty() ? "" : "\n\n") + std::string("A damaged value was kept aside in ") + copy.string();
    }
    text += "\n\nTalvo Server starts with what could be read; missing parts take their defaults.";
    addToLog("The stored configuration was damaged; a copy was kept aside");
    syslog.warning(text);
    parts_.alerts.showAlert(alertOf(AlertStyle::warning, "The Stored Configuration Was Damaged", text),
                            [](const AlertAnswer&) {});
  }
  // Runs without waiting for the damage warning: the alert's callback does nothing.
  finishInitialization();
}

void ZRKAppDelegate::finishInitialization() {
  // Built up front because both the immediate denial and a later denial from the request show it.
  const ShellAlert denied = alertOf(AlertStyle::critical, "Access to Audio Input Devices Denied",
                                    "Without access to Audio Input devices, Talvo Server cannot function properly.\n\n"
                                    "To allow access, allow this program to use the microphone in the system's "
                                    "privacy settings.\n\nTalvo Server will now exit.");
  // notOffered is treated as authorized; only denied and restricted end the program, both with
  // exit code 1.
  switch (parts_.microphone.status()) {
    case CaptureAuthorization::notOffered:
    case CaptureAuthorization::authorized:
      startServerSession();
      return;
    // The state records that the start waits for the user; the answer is moved to the main thread
    // before the session starts or the fatal alert is shown.
    case CaptureAuthorization::notDetermined:
      state_ = State::waitingForPermission;
      parts_.microphone.requestAccess([this, alive = alive_, denied](bool granted) {
        parts_.mainExecutor.runOnMainThread([this, alive, denied, granted] {
          if (!alive->load()) return;
          if (granted) {
            startServerSession();
          } else {
            fatalAlert(denied, 1);
          }
        });
      });
      return;
    case CaptureAuthorization::denied:
      fatalAlert(denied, 1);
      return;
    case CaptureAuthorization::restricted:
      fatalAlert(alertOf(AlertStyle::critical, "Access to Audio Input Devices Restricted",
                         "Without access to Audio Input devices, Talvo Server cannot function properly.\n\n"
                         "The current user does not have permission to access input audio devices.\n\n"
                         "Talvo Server will now exit."),
                 1);
      return;
  }
}

// The order matters: the input array before the default feeds, the engine attached before the
// initial push, and the mixing tick only after the push.
void ZRKAppDelegate::startServerSession() {
  ZRKConfiguration& configuration = *configuration_;
  ZRKUserPreference& preference = configuration.userPreference();

  parts_.activity.beginLatencyCritical("Talvo Must Always Run");

  // The same enumerator made during launch, so the lists are the ones read then.
  ZRKAudioHelper& devices = parts_.factory.audioDevices();
  // A device replaced here is replaced for this run only, the engine taking
  // the one in use: the store keeps the user's choice (a sound card that
  // comes up a little after the server finds it again next time) until an
  // edit saves what the window shows.
  const AudioDeviceSelection selection = settleAudioDevices(preference, devices);
  // Kept on the delegate as well as in the configuration; a restore with computer settings
  // replaces both the same way.
  inputArray_ = selection.inputArray;
  outputArray_ = selection.outputArray;
  // The default feeds take the chosen input device's inputs.
  configuration.setInputArray(selection.inputArray);
  // The default feeds take the input array, so it must be set on the line before.
  configuration.createDefaultProgramFeedsIfNeeded();

  // The engine publishes the service advertisement on its port itself.
  engine_ = parts_.factory.createEngine(*this, preference);
  // Attached before any push, since pushInitialConfiguration sends to this engine.
  configuration.setEngine(engine_.get());
  engine_->newFeatureSettings(preference);
  configuration.setUserProgramFeedStrings();
  configuration.pushInitialConfiguration();
  // The tick runs only once the engine holds the configuration: before, it
  // would age sessions against empty tables.
  engine_->startMixingTick();

  // Only the first run of a store sets and saves the flag; later runs skip the save.
  if (!preference.t3HasRunOnce) {
    preference.t3HasRunOnce = true;
    configuration.saveUserPreferencesOnly(false, true);
  }
  // Feature settings are handed over again after the first-run flag and the login item may have
  // changed.
  setAutoStartState(preference.startAtLogin);
  engine_->newFeatureSettings(preference);

  // The tick holds references to the backup and monitor clients, and reads the audio state through
  // the lambda over monitorStatus_, which audioError and audioWorkingFine set.
  housekeeping_ =
      std::make_unique<HousekeepingTick>(HousekeepingParts{.clock = parts_.clock,
                                                           .queue = parts_.factory.backgroundQueue(),
                                                           .mainExecutor = parts_.mainExecutor,
                                                           .configuration = configuration,
                                                           .backup = *backup_,
                                                           .monitor = *monitor_,
                                                           .monitorStatus = [this] { return monitorStatus_.load(); }});
  // Started before finishInit so the housekeeping exists for any quit that follows.
  housekeeping_->start();

  // A failed save is only logged; the start goes on.
  const SaveResult saved = configuration.finishInit();
  if (saved.performed && !saved.file) addToLog("The configuration could not be saved: " + saved.file.error);
  monitor_->setEnabled(preference.enableMonitoring);
  // Running is set before the device check, so the no-devices alert ends a started session with
  // exit code 2 rather than the 1 used for permission and store errors.
  state_ = State::running;

  // Only a system with neither an input nor an output device ends here; one of either is enough.
  if (devices.inputDeviceList().empty() && devices.outputDeviceList().empty()) {
    fatalAlert(alertOf(AlertStyle::critical, "No Audio Devices Found",
                       "Talvo Server requires an audio input or audio output device to operate properly.\n\n"
                       "NOTE: Talvo Server will now exit.\n\n"
                       "Please restart Talvo Server after at least one audio input or output device has been added "
                       "to the system."),
               2);
    return;
  }
  // The commands run only after the engine and housekeeping exist, so imports reach the engine.
  runStartCommands();
}

// Fixed order: import configuration, import users, export configuration, export users, then the
// online steps, so an export in the same run already includes what was imported.
void ZRKAppDelegate::runStartCommands() {
  // Each command is one the menu offers; a failure ends the start, since
  // the server would otherwise run with something other than was asked.
  if (commands_.importFile) {
    // importConfigurationFrom has already logged the failure; terminate records the error and the
    // exit code 1.
    const RestoreReport report = importConfigurationFrom(*commands_.importFile, commands_.importComputerSettings);
    if (!report.ok) {
      terminate(1, "The configuration file " + commands_.importFile->string() + " was not imported: " + report.error);
      return;
    }
  }
  if (commands_.importUsersFile) {
    const FileOperationResult result =
        importUsersFrom(*commands_.importUsersFile, commands_.referenceUser, commands_.enableImportedUsers);
    if (!result.ok) {
      terminate(1, result.title + ": " + result.text);
      return;
    }
  }
  if (commands_.exportFile) {
    const FileOperationResult result = exportConfigurationTo(*commands_.exportFile);
    if (!result.ok) {
      terminate(1, result.title + ": " + result.text);
      return;
    }
  }
  if (commands_.exportUsersFile) {
    const FileOperationResult result = exportUsersTo(*commands_.exportUsersFile);
    if (!result.ok) {
      terminate(1, result.title + ": " + result.text);
      return;
    }
    // Where the window would offer to show the file, the command line names it.
    std::error_code ec;
    // If the path cannot be made absolute the path as given is printed instead.
    const std::filesystem::path written = std::filesystem::absolute(*commands_.exportUsersFile, ec);
    commandOutput((ec ? *commands_.exportUsersFile : written).string());
  }
  nextOnlineCommand();
}

// Every command output line also lands in the window's log; the output callback is optional.
void ZRKAppDelegate::commandOutput(const std::string& line) {
  addToLog(line);
  if (parts_.commandOutput) parts_.commandOutput(line);
}

// Called after the start commands and after each online step that succeeds. A run with only the
// monitoring test goes none to monitorTest and, on success, back here to finish with 0; a list or
// restore first goes none to listing (and restoring), and only a step of none can start listing,
// so the list is fetched once.
void ZRKAppDelegate::nextOnlineCommand() {
  // Both services ask for the account key; without it they send nothing and
  // no result would ever come.
  const bool accountKey = store_ && !storedAccountKey(*store_).empty();
  const std::string noKey = "no account key is stored (\"" + std::string(kKavorBackupKey) + "\" in preferences.json)";
  const bool wantsList = commands_.listOnlineBackups || commands_.restoreOnlineBackup;
  if (commandStep_ == CommandStep::none && wantsList) {
    // The reason given is the first that applies: no client, then the client's own off reason,
    // then the missing key.
    if (!backup_ || !backup_->isConfigured() || !accountKey) {
      finishCommands(1, "Online backup is unavailable: " + (!backup_ ? std::string("no online backup service is set")
                                                            : !backup_->isConfigured() ? backup_->offReason()
                                                                                       : noKey));
      return;
    }
    // The step is set before the request so kavorBackupListResult hands the answer to the command
    // path.
    commandStep_ = CommandStep::listing;
    armCommandDeadline();
    backup_->retrieveBackupList();
    return;
  }
  // Excludes a test already run and a finished run, so a second pass after the test ends here.
  if (commandStep_ != CommandStep::monitorTest && commandStep_ != CommandStep::done && commands_.monitoringTest) {
    if (!monitor_ || !monitor_->isConfigured() || !accountKey) {
      finishCommands(1,
                     "The monitoring test is unavailable: " + (!monitor_ ? std::string("no monitoring service is set")
                                                               : !monitor_->isConfigured() ? monitor_->offReason()
                                                                                           : noKey));
      return;
    }
    commandStep_ = CommandStep::monitorTest;
    armCommandDeadline();
    monitor_->testConfiguration(configuration_->userPreference().kavorTextType);
    return;
  }
  // Also reached with no online command asked; the run then just ends or stays up as
  // stopAfterCommands says.
  finishCommands(0);
}

// One timer serves every step. Each arming increments commandAttempt_, and the callback acts only
// if both the step and the attempt still match: a listing deadline (attempt 1) that fires after
// the restore was armed (attempt 2) is ignored.
void ZRKAppDelegate::armCommandDeadline() {
  // A service that never answers must not keep a command-line run waiting
  // for ever; the step seen when the time is up tells a late answer apart.
  if (!commandDeadline_) commandDeadline_ = parts_.clock.createTimer(parts_.factory.backgroundQueue());
  const CommandStep step = commandStep_;
  const int attempt = ++commandAttempt_;
  // The timer's queue touches nothing of this delegate but the executor,
  // which outlives it.
  MainExecutor& mainExecutor = parts_.mainExecutor;
  // The timer fires on the background queue; the check and the failure happen on the main thread.
  commandDeadline_->start(
      kCommandWait, std::chrono::nanoseconds::zero(), [this, &mainExecutor, alive = alive_, step, attempt] {
        mainExecutor.runOnMainThread([this, alive, step, attempt] {
          if (!alive->load() || commandStep_ != step || commandAttempt_ != attempt) return;
          finishCommands(1, "No answer from the " +
                                std::string(step == CommandStep::monitorTest ? "monitoring" : "online backup") +
                                " service within " + std::to_string(kCommandWait.count()) + " s");
        });
      });
}

// Once done, commandStep_ matches no step, so later service answers take the menu path in the
// report methods.
void ZRKAppDelegate::finishCommands(int exitCode, const std::string& error) {
  commandStep_ = CommandStep::done;
  if (commandDeadline_) commandDeadline_->cancel();
  // A failure is logged and ends the program with its code; success keeps the server running
  // unless stopAfterCommands asks to quit.
  if (exitCode != 0) {
    addToLog(error);
    terminate(exitCode, error);
    return;
  }
  // Queued: the start must have returned before the application ends.
  if (commands_.stopAfterCommands) {
    // Goes through quitAfterPendingBackup, so a due online backup is still sent first.
    parts_.mainExecutor.post([this, alive = alive_] {
      if (alive->load()) quitAfterPendingBackup();
    });
  }
}

// The list may have been asked for the listing command, for the restore command, or for both.
void ZRKAppDelegate::listResultForCommand(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                                          const std::string& errorString) {
  if (!success) {
    finishCommands(1, "The online backups could not be listed: " + errorString);
    return;
  }
  // A success without a list counts as an empty list.
  const std::vector<ZRKKavorFileInfo> entries = files.value_or(std::vector<ZRKKavorFileInfo>{});
  if (commands_.listOnlineBackups) {
    // Singular only for one: "1 stored configuration", but "0 stored configurations".
    commandOutput(std::to_string(entries.size()) + " stored configuration" + (entries.size() == 1 ? "" : "s") +
                  " in the online backup");
    // Name and date are separated by two spaces.
    for (const ZRKKavorFileInfo& entry : entries) commandOutput(entry.fileName + "  " + entry.fileDateString);
  }
  if (!commands_.restoreOnlineBackup) {
    nextOnlineCommand();
    return;
  }
  // Two copies of one minute show the same date text: the first of them.
  // The date text as printed, or as copied from a terminal that kept a
  // no-break space: both name the same copy.
  const std::string& wanted = *commands_.restoreOnlineBackup;
  // The argument matches a file name exactly or a date after typeableDateText; an entry with no
  // date can match only by name, and find_if takes the first match.
  const std::string wantedDate = typeableDateText(wanted);
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const ZRKKavorFileInfo& entry) {
    return entry.fileName == wanted ||
           (!entry.fileDateString.empty() && typeableDateText(entry.fileDateString) == wantedDate);
  });
  if (found == entries.end()) {
    finishCommands(1, "No stored configuration in the online backup is named '" + wanted + "'");
    return;
  }
  // A new step and a new attempt, so the listing deadline cannot end the restore.
  commandStep_ = CommandStep::restoring;
  armCommandDeadline();
  backup_->restoreBackupFile(found->fileName);
}

void ZRKAppDelegate::restoreResultForCommand(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                                             const std::string& errorString) {
  // Set whenever the step was restoring, which is the only way here.
  const std::string& wanted = *commands_.restoreOnlineBackup;
  if (!success || !dictionary) {
    finishCommands(1, "The stored configuration '" + wanted + "' could not be fetched: " + errorString);
    return;
  }
  const bool computerSettings = commands_.restoreComputerSettings;
  // The restore's change lines are logged even when it fails, before the failure ends the run.
  const RestoreReport report =
      configuration_->restoreConfigurationDictionary(*dictionary, computerSettings, RestoreSource::onlineBackup);
  for (const std::string& line : report.changes) addToLog(line);
  if (!report.ok) {
    finishCommands(1, "The stored configuration '" + wanted + "' was not restored: " + report.error);
    return;
  }
  // The monitor follows the restored preference, and the views reload with or without the computer
  // settings.
  if (computerSettings) settleRestoredComputerSettings();
  if (monitor_) monitor_->setEnabled(configuration_->userPreference().enableMonitoring);
  parts_.views.configurationRestored(computerSettings);
  commandOutput("Restored the stored configuration '" + wanted + "' from the online backup" +
                (computerSettings ? " with this computer's settings" : ", keeping this computer's settings"));
  // Goes on to the monitoring test if one was asked.
  nextOnlineCommand();
}

// ---- File commands --------------------------------------------------------

FileOperationResult ZRKAppDelegate::exportConfigurationTo(const std::filesystem::path& path) {
  // The configuration may already have titled the result; only an empty title is replaced, and a
  // failure keeps the configuration's text.
  FileOperationResult result = configuration_->exportConfigurationFile(path);
  if (result.ok && result.title.empty()) {
    result.title = "Configuration Saved";
    result.text = "The configuration was saved to '" + path.string() + "'";
  } else if (!result.ok && result.title.empty()) {
    result.title = "Configuration Not Saved";
  }
  addToLog(result.title + ": " + result.text);
  return result;
}

// Shared by the menu and the start command; both get the same logging and settling.
RestoreReport ZRKAppDelegate::importConfigurationFrom(const std::filesystem::path& path, bool computerSettings) {
  RestoreReport report = configuration_->importConfigurationFile(path, computerSettings);
  if (!report.ok) {
    addToLog("The configuration file '" + path.string() + "' was not imported: " + report.error);
    return report;
  }
  // Change lines are logged only on success; a failure returns after one line.
  for (const std::string& line : report.changes) addToLog(line);
  addToLog("Imported the configuration file '" + path.string() + "'" +
           (computerSettings ? " with this computer's settings" : ", keeping this computer's settings"));
  if (computerSettings) settleRestoredComputerSettings();
  if (monitor_) monitor_->setEnabled(configuration_->userPreference().enableMonitoring);
  parts_.views.configurationRestored(computerSettings);
  return report;
}

// Called after a restore or import that brought this computer's settings.
void ZRKAppDelegate::settleRestoredComputerSettings() {
  // The restored devices may not exist here: the same settling as at start.
  const AudioDeviceSelection selection =
      settleAudioDevices(configuration_->userPreference(), parts_.factory.audioDevices());
  inputArray_ = selection.inputArray;
  outputArray_ = selection.outputArray;
  configuration_->setInputArray(selection.inputArray);
  // Only when settling changed the preference is it saved and the engine told of the devices.
  if (selection.preferenceChanged) {
    configuration_->saveUserPreferencesOnly(false, false);
    if (engine_) engine_->newAudioDeviceInfo(configuration_->userPreference());
  }
  // The restored start-at-login choice is applied to the login items.
  setAutoStartState(configuration_->userPreference().startAtLogin);
}

// Unchanged state touches nothing; a failure is only logged.
void ZRKAppDelegate::setAutoStartState(bool startAtLogin) {
  if (parts_.loginItems.startsAtLogin() == startAtLogin) return;
  const FileResult changed = parts_.loginItems.setStartAtLogin(startAtLogin);
  if (!changed) addToLog("Start at login could not be changed: " + changed.error);
}

// Does nothing before the session started the housekeeping.
void ZRKAppDelegate::resetMonitorSchedule() {
  if (housekeeping_) housekeeping_->resetMonitorClock();
}

FileOperationResult ZRKAppDelegate::exportUsersTo(const std::filesystem::path& path) {
  const FileOperationResult result = configuration_->exportUsersToCSVFile(path);
  addToLog(result.title + ": " + result.text);
  return result;
}

// The user IDs before the import tell the users it added.
FileOperationResult ZRKAppDelegate::importUsersFrom(const std::filesystem::path& path,
                                                    const std::optional<std::string>& referenceUser, bool enableAdded) {
  ZRKConfiguration& configuration = *configuration_;
  std::vector<int> before;
  for (const ZRKConfiguredUser& user : configuration.configuredUsers()) before.push_back(user.userID());
  // Without a reference user (a fresh server has none to copy) the new
  // users take a new user's defaults and need a password from the file.
  std::optional<ZRKConfiguredUser> reference;
  if (referenceUser) {
    // User names are one name in any letter case, as at login.
    for (const ZRKConfiguredUser& user : configuration.configuredUsers()) {
      // The first user whose name matches wins.
      if (compareIgnoringCase(user.userName(), *referenceUser) == 0) {
        reference = user;
        break;
      }
    }
    // A missing reference user ends the import before the file is read.
    if (!reference) {
      FileOperationResult missing;
      missing.title = "User CSV File Import Error";
      missing.text = "No user is named '" + *referenceUser + "'";
      addToLog(missing.title + ": " + missing.text);
      return missing;
    }
  }
  FileOperationResult result = configuration.openCSVFileWithReference(path, reference, false);
  addToLog(result.title + ": " + result.text);
  // Only a successful import enables its users.
  if (result.ok && enableAdded) {
    std::vector<int> added;
    for (const ZRKConfiguredUser& user : configuration.configuredUsers()) {
      // A user is new when its ID was not in the list taken before the import.
      if (std::find(before.begin(), before.end(), user.userID()) == before.end()) added.push_back(user.userID());
    }
    for (const int userID : added) {
      const CommandResult enabled = configuration.setUserEnabled(userID, true);
      const ZRKConfiguredUser* user = configuration.user(userID);
      // A user the configuration cannot find is named by an empty string.
      if (!enabled.applied()) {
        addToLog("User '" + (user ? user->userName() : std::string()) + "' was not enabled: " + enabled.title +
                 (enabled.text.empty() ? "" : " (" + enabled.text + ")"));
      }
    }
    // Counts the users the import added, whether or not each enable applied.
    addToLog("Enabled " + std::to_string(added.size()) + " imported user" + (added.size() == 1 ? "" : "s"));
  }
  return result;
}

// Success shows nothing: the result was already logged.
void ZRKAppDelegate::reportFileResult(const FileOperationResult& result) {
  if (result.ok) return;
  parts_.alerts.showAlert(alertOf(AlertStyle::critical, result.title, result.text), [](const AlertAnswer&) {});
}

// ---- Status menu ----------------------------------------------------------

void ZRKAppDelegate::showWindow() { parts_.views.showSettingsWindow(); }

void ZRKAppDelegate::about() {
  showWindow();
  AboutInfo info;
  info.title = "Talvo Server";
  // Reads "Version <program version> (<bundle version>)".
  info.version = "Version " + parts_.programVersion + " (" + parts_.bundleVersion + ")";
  info.notice = "Copyright \u00a9 Talvo Server developers. All rights reserved.";
  parts_.views.showAboutWindow(info);
}

void ZRKAppDelegate::openMakerAddress(const std::string& path, const std::string& what) {
  if (parts_.services.makerHost.empty()) {
    parts_.alerts.showAlert(alertOf(AlertStyle::informational, what + " Unavailable",
                                    "No address is set for " + what + kUnavailableHint + "."),
                            [](const AlertAnswer&) {});
    return;
  }
  std::string error;
  const std::string url = "https://" + parts_.services.makerHost + path;
  if (!parts_.urlOpener.openUrl(url, error)) {
    addToLog(what + " could not be opened: " + error);
    parts_.alerts.showAlert(alertOf(AlertStyle::critical, what + " Could Not Be Opened", error),
                            [](const AlertAnswer&) {});
  }
}

void ZRKAppDelegate::showManual() { openMakerAddress(kDocumentationPath, "Documentation"); }

void ZRKAppDelegate::checkUpdates() {
  showWindow();
  // Only a page is opened: nothing is downloaded or installed by the server.
  openMakerAddress(kUpdatesPath + parts_.programVersion, "Software Updates");
}

void ZRKAppDelegate::exportConfig() {
  showWindow();
  FileChoice choice;
  choice.title = "Save Talvo Server Configuration";
  choice.defaultName = "TalvoBackup.talvo";
  choice.extension = "talvo";
  // A cancelled dialog gives no path and nothing happens.
  parts_.views.chooseFileToSave(choice, [this, alive = alive_](std::optional<std::filesystem::path> path) {
    if (!alive->load() || !path) return;
    reportFileResult(exportConfigurationTo(*path));
  });
}

void ZRKAppDelegate::importConfig() {
  showWindow();
  FileChoice choice;
  choice.title = "Restore Talvo Server Configuration";
  choice.extension = "talvo";
  choice.checkboxTitle = "Restore machine configuration in addition to configured users";
  // The checkbox decides whether this computer's settings are restored as well.
  parts_.views.chooseFileToOpen(
      choice, [this, alive = alive_](std::optional<std::filesystem::path> path, bool checked) {
        if (!alive->load() || !path) return;
        const RestoreReport report = importConfigurationFrom(*path, checked);
        if (report.ok) {
          // The change lines appear one per line under the file name.
          parts_.alerts.showAlert(alertOf(AlertStyle::informational, "Configuration Restore Complete",
                                          "Restored from '" + path->string() + "'.\n\n" + joined(report.changes)),
                                  [](const AlertAnswer&) {});
        } else {
          parts_.alerts.showAlert(alertOf(AlertStyle::critical, "Configuration Restore Failed",
                                          "'" + path->string() + "' was not restored: " + report.error),
                                  [](const AlertAnswer&) {});
        }
      });
}

// Only the request starts here; the list arrives in kavorBackupListResult, which shows the choice.
void ZRKAppDelegate::importConfigFromCloud() {
  showWindow();
  if (!backup_ || !backup_->isConfigured()) {
    parts_.alerts.showAlert(alertOf(AlertStyle::informational, "Online Backup Unavailable",
                                    backup_ ? backup_->offReason() : std::string("No online backup service is set")),
                            [](const AlertAnswer&) {});
    return;
  }
  backup_->retrieveBackupList();
}

void ZRKAppDelegate::doCheckPortForwarding() {
  showWindow();
  if (!portCheck_) {
    parts_.alerts.showAlert(alertOf(AlertStyle::informational, "Port Forwarding Check Unavailable",
                                    std::string("No port-check service is set") + kUnavailableHint + "."),
                            [](const AlertAnswer&) {});
    return;
  }
  // Buttons are "Cancel" (0) and "Test" (1).
  ShellAlert alert = alertOf(AlertStyle::warning, "Check Port Forwarding Status",
                             "This test will verify that Talvo Clients outside of your network can connect to this "
                             "Talvo Server successfully.\n\n"
                             "This will verify that your UDP and/or TCP port is forwarded properly in your network "
                             "firewall.\n\n"
                             "NOTE: this test can take up to 20 seconds to complete.\n\n"
                             "Enter the external port to test below",
                             {"Cancel", "Test"});
  // The field starts with the configured UDP port.
  alert.textField = std::to_string(configuration_->userPreference().udpPort);
  parts_.alerts.showAlert(std::move(alert), [this, alive = alive_](const AlertAnswer& answer) {
    if (!alive->load() || answer.button != 1) return;
    const std::optional<int> port = portFromField(answer.text);
    // The port is checked in portFromField; an invalid one just shows a warning, and the user must
    // choose the item again.
    if (!port) {
      parts_.alerts.showAlert(
          alertOf(AlertStyle::warning, "Invalid Port Number", "Port number must be between 1 and 65535"),
          [](const AlertAnswer&) {});
      return;
    }
    // After the alert has gone.
    parts_.mainExecutor.post([this, alive, port = *port] {
      if (!alive->load()) return;
      // The menu item stays disabled until checkPortForwardingResult enables it again.
      portCheckMenu_.enabled = false;
      parts_.views.setPortCheckMenuItem(portCheckMenu_);
      portCheck_->checkPortForwarding(port);
    });
  });
}

void ZRKAppDelegate::checkPortForwardingResult(bool success, int status, const std::string& errorString) {
  // The menu item is enabled again whatever the outcome.
  onMain([this, success, status, errorString] {
    portCheckMenu_.enabled = true;
    parts_.views.setPortCheckMenuItem(portCheckMenu_);
    const ZRKUserPreference& preference = configuration_->userPreference();
    // The alert text also depends on whether encryption is on and TCP is left open.
    parts_.alerts.showAlert(
        portCheckResultAlert(success, status, errorString, preference.enableEncryption, preference.leaveTCPOpen),
        [](const AlertAnswer&) {});
  });
}

void ZRKAppDelegate::killOurself() {
  showWindow();
  ShellAlert alert =
      alertOf(AlertStyle::warning, "Exit Talvo",
              "You are about to close Talvo, which will stop all remote communication", {"Cancel", "OK"});
  // Modal to the application, so nothing else can be used until it is answered.
  alert.applicationModal = true;
  parts_.alerts.showAlert(std::move(alert), [this, alive = alive_](const AlertAnswer& answer) {
    // OK is index 1; quitting still waits for a due backup.
    if (alive->load() && answer.button == 1) quitAfterPendingBackup();
  });
}

// With an online step waiting, the stop fails the command run with code 1 instead of quitting
// normally; finishCommands sets the step to done, so a second signal takes the normal quit path.
void ZRKAppDelegate::stopSignalled() {
  std::string waiting;
  switch (commandStep_) {
    case CommandStep::listing:
      waiting = "the list of online backups";
      break;
    case CommandStep::restoring:
      waiting = "the restore of '" + commands_.restoreOnlineBackup.value_or(std::string()) + "' from the online backup";
      break;
    case CommandStep::monitorTest:
      waiting = "the monitoring test";
      break;
    case CommandStep::none:
    case CommandStep::done:
      quitAfterPendingBackup();
      return;
  }
  finishCommands(
      1, "Stopped while " + waiting + " was still waiting for the service's answer; the command did not finish");
}

// A quit before the session started has no housekeeping and ends at once with code 0.
void ZRKAppDelegate::quitAfterPendingBackup() {
  // A second quit while the backup is under way finds nothing pending and
  // ends at once.
  if (quitting_ || !housekeeping_) {
    terminate(0);
    return;
  }
  // Set before the upload so a second quit takes the first branch.
  quitting_ = true;
  if (housekeeping_->uploadDueAtQuit()) {
    quitAfterKavorBackup_ = true;
    addToLog("Sending the pending online backup before quitting (waiting at most " +
             std::to_string(HousekeepingTick::kQuitWait.count()) + " s)");
  }
  // The outcome is moved to the main thread, logged, and then the program ends with 0 whatever the
  // outcome.
  housekeeping_->uploadBeforeQuit([this, alive = alive_](QuitUploadOutcome outcome) {
    parts_.mainExecutor.runOnMainThread([this, alive, outcome] {
      if (!alive->load()) return;
      switch (outcome) {
        case QuitUploadOutcome::nothingPending:
          break;
        case QuitUploadOutcome::uploaded:
          addToLog("The pending configuration change was backed up before quitting");
          break;
        case QuitUploadOutcome::failed:
          addToLog("The final online backup failed; quitting without it");
          break;
        case QuitUploadOutcome::timedOut:
          addToLog("The final online backup did not finish within " +
                   std::to_string(HousekeepingTick::kQuitWait.count()) + " s; quitting without it");
          break;
      }
      terminate(0);
    });
  });
}

// ---- Recording and tones --------------------------------------------------

void ZRKAppDelegate::startStopRecording(bool on) {
  // Without an engine the request is ignored.
  if (engine_) engine_->recordInput(on);
}

void ZRKAppDelegate::toneStopped(int channel) {
  // Null before the configuration exists or for an unknown channel.
  const ZRKConfiguredChannel* found = configuration_ ? configuration_->channel(channel) : nullptr;
  if (!found || !found->testTone()) return;
  // Handing the flags to the engine again returns its tone from ended to
  // off, from where it can start again.
  configuration_->setChannelTestTone(channel, false);
  parts_.views.channelToneStopped(channel);
}

// ---- Engine reports -------------------------------------------------------

void ZRKAppDelegate::userStatus(const std::string& userName, int status) {
  // Codes 0 to 2 name a state; any other code is logged as offline.
  static constexpr const char* kStatus[] = {"offline", "online", "not responding"};
  // Every login packet reports its user online (a replayed one too): the
  // log takes the changes, the users table every report. The engine reports
  // configured accounts only, so the lines stay as few as the accounts.
  StateLogLine& line = userStatusLines_.try_emplace(userName, "User " + userName).first->second;
  writeStateLine(line, "User " + userName + " is " + (status >= 0 && status <= 2 ? kStatus[status] : "offline"));
  if (!configuration_) return;
  // A negative ID means no configured user has this name, and the view is left alone.
  const int userID = configuration_->setUserOnlineStatus(userName, status);
  if (userID >= 0) parts_.views.setUserOnlineStatus(userID, status, userStatusImage(status));
}

void ZRKAppDelegate::setTally(const TallyArray& tally, int count) {
  // The array is copied into the task, so the caller's array may change after this returns.
  onMain([this, tally, count] {
    // At most kTallyCount lamps, and only as many as the report holds; the others keep their last
    // image.
    for (int i = 0; i < kTallyCount && i < count; ++i) {
      tallyImages_[static_cast<std::size_t>(i)] = tallyLampImage(tally[static_cast<std::size_t>(i)]);
      parts_.views.setTallyLamp(i + 1, tallyImages_[static_cast<std::size_t>(i)]);
    }
  });
}

void ZRKAppDelegate::setDeviceInfo(const std::string& userName, const std::string& pushNotificationToken,
                                   int deviceType, const std::string& locale) {
  if (configuration_) configuration_->setUserDeviceInfo(userName, pushNotificationToken, deviceType, locale);
}

// The housekeeping tick notices the change and reports it at once.
void ZRKAppDelegate::audioError() { monitorStatus_.store(1); }
// Both stores go through the atomic that the housekeeping lambda reads.
void ZRKAppDelegate::audioWorkingFine() { monitorStatus_.store(0); }

void ZRKAppDelegate::addErrorToLog(const std::string& text) {
  // The system log gets it at error level; the window's log shows it like
  // any other line.
  SystemLog::shared().error(text);
  addToShellLog(text);
}

// Notice level in the system log, then the window's log.
void ZRKAppDelegate::addToLog(const std::string& text) {
  SystemLog::shared().notice(text);
  addToShellLog(text);
}

// The view gets the new line and the length of the line that fell out of the last 200, so it trims
// its start without rebuilding.
void ZRKAppDelegate::addToShellLog(const std::string& text) {
  const ShellLog::Added added = log_.add(text, parts_.clock.wallNow());
  parts_.views.logLineAdded(added.line, added.removedChars);
  // Only after the configuration is fully up, and only while the log view is hidden, does a line
  // turn the log button red.
  if (configuration_ && configuration_->initComplete() && !parts_.views.logViewShown()) {
    parts_.views.setLogButtonImage("logRed");
  }
}

void ZRKAppDelegate::tallyStatus(int status) {
  onMain([this, status] {
    // The line may be held back; the view is updated at every report.
    writeStateLine(tallyStatusLine_, "Tally status " + std::to_string(status));
    parts_.views.setTallyStatus(status);
  });
}

void ZRKAppDelegate::gpioStatus(int status) {
  onMain([this, status] {
    writeStateLine(gpioStatusLine_, "GPIO status " + std::to_string(status));
    parts_.views.setGPIOStatus(status);
  });
}

// The monitor's line is written as a warning, the others as info. report gives text only when it
// is to be written now; the held-lines timer is re-armed after every report.
void ZRKAppDelegate::writeStateLine(StateLogLine& line, std::string_view text) {
  const bool warning = &line == &monitorStatusLine_;
  if (auto written = line.report(text, parts_.clock.nowSeconds())) {
    SystemLog::shared().write(warning ? SystemLog::Level::Warning : SystemLog::Level::Info, *written);
  }
  armHeldStateLines();
}

template <class Each>
void ZRKAppDelegate::forEachStateLine(Each&& each) {
  // The three fixed lines first, then one line per user seen.
  for (StateLogLine* line : {&tallyStatusLine_, &gpioStatusLine_, &monitorStatusLine_}) each(*line);
  for (auto& [name, line] : userStatusLines_) each(line);
}

// Arms the timer for the earliest flush time of any line; with none due, nothing is armed.
void ZRKAppDelegate::armHeldStateLines() {
  std::optional<double> due;
  forEachStateLine([&](const StateLogLine& line) {
    if (const auto at = line.flushDue(); at && (!due || *at < *due)) due = at;
  });
  if (!due) return;
  // Created lazily on the background queue and reused.
  if (!heldStateLines_) heldStateLines_ = parts_.clock.createTimer(parts_.factory.backgroundQueue());
  // At least a millisecond: a due time a rounding error short of now must
  // not re-arm the timer for the same instant again and again.
  const auto delay = std::chrono::duration<double>(std::max(0.001, *due - parts_.clock.nowSeconds()));
  // The timer's queue touches nothing of this delegate but the executor,
  // which outlives it.
  MainExecutor& mainExecutor = parts_.mainExecutor;
  heldStateLines_->start(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), std::chrono::nanoseconds::zero(),
                         [this, &mainExecutor, alive = alive_] {
                           mainExecutor.runOnMainThread([this, alive] {
                             if (alive->load()) flushHeldStateLines();
                           });
                         });
}

// Writes every line whose held text is due now, then arms for the next earliest.
void ZRKAppDelegate::flushHeldStateLines() {
  const double now = parts_.clock.nowSeconds();
  forEachStateLine([&](StateLogLine& line) {
    if (auto written = line.flush(now)) {
      SystemLog::shared().write(&line == &monitorStatusLine_ ? SystemLog::Level::Warning : SystemLog::Level::Info,
                                *written);
    }
  });
  armHeldStateLines();
}

// ---- Online backup results ------------------------------------------------

// The housekeeping tick decides when a failed upload is tried again and logs
// each change of outcome; here only the lamp follows the result.
void ZRKAppDelegate::kavorBackupResult(bool success, int /*status*/, const std::string& /*errorString*/) {
  // With online backup off the result leaves the lamp alone.
  onMain([this, success] {
    if (!configuration_->userPreference().enableOnlineBackup) return;
    parts_.views.setBackupLamp(success ? "server_status_connected" : "server_status_error");
  });
}

void ZRKAppDelegate::kavorBackupListResult(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                                           const std::string& errorString) {
  onMain([this, success, files, errorString] {
    // An answer during the listing command goes only to the command path; no alert is shown.
    if (commandStep_ == CommandStep::listing) {
      listResultForCommand(success, files, errorString);
      return;
    }
    if (!success) {
      parts_.alerts.showAlert(
          alertOf(AlertStyle::critical, "Error Retrieving Talvo Vell Configuration Backup File List",
                  "Check your network settings and internet connectivity and try again.\n\n"
                  "Error is '" +
                      errorString + "'"),
          [](const AlertAnswer&) {});
      return;
    }
    // A missing list and an empty one give the same alert.
    if (!files || files->empty()) {
      parts_.alerts.showAlert(alertOf(AlertStyle::informational, "No Talvo Vell Configuration Backup Files Found",
                                      "No configuration backup files have been found for your Talvo Vell subscription"),
                              [](const AlertAnswer&) {});
      return;
    }
    ShellAlert choose = alertOf(AlertStyle::informational, "Available Configurations to Restore from Talvo Vell",
                                "Please select from the following backup configurations found in Talvo Vell, then "
                                "press 'Restore'",
                                {"Cancel", "Restore"});
    // The choices are the date texts, in the list's order, so answer.choice indexes files.
    for (const ZRKKavorFileInfo& entry : *files) choose.choices.push_back(entry.fileDateString);
    parts_.alerts.showAlert(std::move(choose), [this, alive = alive_, files](const AlertAnswer& answer) {
      // Cancel, a closed delegate or an index past the list does nothing.
      if (!alive->load() || answer.button != 1 || answer.choice >= files->size()) return;
      // Two copies of one minute show the same text: the first of them.
      const std::string& chosen = (*files)[answer.choice].fileDateString;
      for (const ZRKKavorFileInfo& entry : *files) {
        if (entry.fileDateString == chosen) {
          confirmOnlineRestore(entry);
          return;
        }
      }
    });
  });
}

// The file name is captured; the answer arrives in kavorRestoreFileResult.
void ZRKAppDelegate::confirmOnlineRestore(const ZRKKavorFileInfo& entry) {
  parts_.alerts.showAlert(
      alertOf(AlertStyle::informational, "About to Restore Previous Configuration From Talvo Vell",
              "You are about to restore the automatic backup configuration dated '" + entry.fileDateString +
                  "' from Talvo Vell.\n\nThis operation cannot be undone.\n\nPress 'Restore' to proceed",
              {"Cancel", "Restore"}),
      [this, alive = alive_, fileName = entry.fileName](const AlertAnswer& answer) {
        // Restore is button 1.
        if (alive->load() && answer.button == 1) backup_->restoreBackupFile(fileName);
      });
}

void ZRKAppDelegate::kavorRestoreFileResult(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                                            const std::string& errorString) {
  onMain([this, success, dictionary, errorString] {
    // During the restore command the answer goes only to the command path.
    if (commandStep_ == CommandStep::restoring) {
      restoreResultForCommand(success, dictionary, errorString);
      return;
    }
    if (!success || !dictionary) {
      // Not shown as an alert (the configuration is unchanged), but logged.
      if (!errorString.empty()) addToLog("A stored configuration could not be fetched: " + errorString);
      return;
    }
    // A restore from the menu never takes this computer's settings.
    const RestoreReport report =
        configuration_->restoreConfigurationDictionary(*dictionary, false, RestoreSource::onlineBackup);
    for (const std::string& line : report.changes) addToLog(line);
    if (!report.ok) {
      parts_.alerts.showAlert(
          alertOf(AlertStyle::critical, "Configuration Restore from Talvo Vell Failed", report.error),
          [](const AlertAnswer&) {});
      return;
    }
    // The views reload without computer settings, as restored.
    parts_.views.configurationRestored(false);
    parts_.alerts.showAlert(alertOf(AlertStyle::informational, "Configuration Restore from Talvo Vell Complete", ""),
                            [](const AlertAnswer&) {});
  });
}

// ---- Monitoring results ---------------------------------------------------

void ZRKAppDelegate::kavorMonitorTestResult(bool success, int, const std::string& errorString) {
  // The log line and the alert appear for a menu test and a command test alike.
  onMain([this, success, errorString] {
    addToLog(success ? std::string("The monitoring service sent the test messages")
                     : "The monitoring test failed: " + errorString);
    if (success) {
      parts_.alerts.showAlert(alertOf(AlertStyle::informational, "Talvo Vell Email/SMS Test Successful",
                                      "Check your corresponding email inboxes and cellular phones to insure receipt "
                                      "of messages."),
                              [](const AlertAnswer&) {});
    } else {
      parts_.alerts.showAlert(alertOf(AlertStyle::critical, "Talvo Vell Email/SMS Test FAILED", errorString),
                              [](const AlertAnswer&) {});
    }
    // Only a waiting command test continues; a menu test ends here.
    if (commandStep_ != CommandStep::monitorTest) return;
    if (!success) {
      finishCommands(1, "Talvo Vell Email/SMS Test FAILED: " + errorString);
      return;
    }
    // On success the run goes on to whatever online step is left.
    commandOutput("Talvo Vell Email/SMS Test Successful");
    nextOnlineCommand();
  });
}

void ZRKAppDelegate::kavorMonitorStatus(bool success, int, const std::string& errorString) {
  onMain([this, success, errorString] {
    // A working link is a quiet state: it writes nothing, but the next
    // failure is a change again.
    writeStateLine(monitorStatusLine_, success ? std::string() : errorString);
    parts_.views.setMonitoringStatus(success);
  });
}

std::string ZRKAppDelegate::kavorGetOurMachineName() {
  // Any thread: read from the store, not from the live record.
  const std::optional<ZRKUserPreference> preference = store_ ? storedPreferenceRecord(*store_) : std::nullopt;
  // Empty when there is no store or no stored record.
  return preference ? preference->serverName : std::string();
}

}  // namespace talvo
