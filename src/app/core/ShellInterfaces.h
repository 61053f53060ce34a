#pragma once

// What the application shell's logic (ZRKAppDelegate) needs from around it,
// as small interfaces: the alerts and views a user sees (Qt windows, or the
// log when there is no display), the engine and the service clients it
// creates, and the desktop facilities. Tests give it stand-ins for each.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/KavorBackupProtocol.h"
#include "backup/KavorMonitor.h"
#include "backup/KavorMonitorProtocol.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "engine/ZRKAudioHandlerDelegate.h"
#include "model/ConfigurationEngine.h"
#include "model/ZRKUserPreference.h"

namespace talvo {

class PreferencesStore;
class SerialQueue;
class ZRKAudioHelper;

// ---- Alerts ----

enum class AlertStyle { informational, warning, critical };

struct ShellAlert {
  AlertStyle style = AlertStyle::informational;
  std::string message;                     // the alert's message text
  std::string informativeText;             // outside text may be part of it: shown as text, never as markup
  std::vector<std::string> buttons{"OK"};  // in order; the first is the default
  // The quit confirmation is modal to the whole application; every other
  // alert belongs to the settings window.
  bool applicationModal = false;
  // A text field under the text, holding this (the port to test).
  std::optional<std::string> textField;
  // A list to choose one entry from, the first selected.
  std::vector<std::string> choices;
};

struct AlertAnswer {
  std::size_t button = 0;  // index into ShellAlert::buttons
  std::string text;        // the text field's content
  std::size_t choice = 0;  // index into ShellAlert::choices
};

class ShellAlerts {
 public:
  virtual ~ShellAlerts() = default;
  // `done` is called once, on the main thread, when the user answered.
  virtual void showAlert(ShellAlert alert, std::function<void(const AlertAnswer&)> done) = 0;
};

// ---- Views ----

struct FileChoice {
  std::string title;
  std::string defaultName;  // save only
  std::string extension;    // without the dot
  // Open only: a check box under the file list, initially off ("" none).
  std::string checkboxTitle;
};

struct MenuItemState {
  std::string title;
  bool enabled = true;
  std::string toolTip;
};

struct AboutInfo {
  std::string title;
  std::string version;  // "Version 3.1 (412)"
  std::string notice;
};

class ShellViews {
 public:
  virtual ~ShellViews() = default;
  // The settings window (built elsewhere); shown before every dialog.
  virtual void showSettingsWindow() = 0;
  virtual void showAboutWindow(const AboutInfo& info) = 0;
  // Lamp 1..128.
  virtual void setTallyLamp(int lamp, std::string_view image) = 0;
  virtual void setUserOnlineStatus(int userID, int status, std::string_view image) = 0;
  // A line was appended to the log; `removedChars` characters were taken
  // from the start of the log first (the oldest line, when it was full).
  virtual void logLineAdded(const std::string& line, std::size_t removedChars) = 0;
  // Whether the log is the settings window's current view, hidden window
  // or not: lines that arrive while another view is current are unseen.
  virtual bool logViewShown() const = 0;
  virtual void setLogButtonImage(std::string_view image) = 0;
  virtual void setPortCheckMenuItem(const MenuItemState& item) = 0;
  virtual void setBackupLamp(std::string_view image) = 0;
  // The status lamps of the tally source and the GPIO device (0 new
  // settings, 1 working, 2 failing) and the monitoring link's last report.
  // Nothing to show without a display.
  virtual void setTallyStatus(int /*status*/) {}
  virtual void setGPIOStatus(int /*status*/) {}
  virtual void setMonitoringStatus(bool /*success*/) {}
  // A restore replaced the records (and, with this computer's settings, the
  // preference record): every open view shows them again at once.
  virtual void configurationRestored(bool /*computerSettings*/) {}
  // A channel's test-tone switch went off (the engine's tone ended).
  virtual void channelToneStopped(int channelNumber) = 0;
  virtual void chooseFileToSave(const FileChoice& choice,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void chooseFileToOpen(const FileChoice& choice,
                                std::function<void(std::optional<std::filesystem::path>, bool checked)> done) = 0;
  // Ends the application's main loop; the process then exits with `exitCode`.
  virtual void terminate(int exitCode) = 0;
};

// ---- Engine and service clients ----

// The intercom engine as the shell drives it.
class ShellEngine : public ConfigurationEngine {
 public:
  virtual void recordInput(bool record) = 0;
  // The mixing tick starts once the engine holds the configuration.
  virtual void startMixingTick() = 0;
  virtual std::uint16_t udpPort() const = 0;
  // Runs `listening` on the main thread once the UDP socket listens (at
  // once, there, when it already does): "started" means clients can reach us.
  virtual void whenListening(std::function<void(std::uint16_t port)> listening) = 0;
};

class ShellBackupClient : public BackupUploadTarget {
 public:
  virtual bool isConfigured() const = 0;
  virtual std::string offReason() const = 0;
  virtual void retrieveBackupList() = 0;
  virtual void restoreBackupFile(const std::string& fileName) = 0;
  virtual void stop() = 0;
};

class ShellMonitorClient : public MonitorStatusTarget {
 public:
  virtual bool isConfigured() const = 0;
  virtual std::string offReason() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  // Asks the service to send alert text `which` (0 lost, 1 error, 2
  // recovered) to the contacts; the result comes as a test result.
  virtual void testConfiguration(int which) = 0;
  virtual void stop() = 0;
};

// Results of the port-forwarding check, on any thread.
class PortForwardingProtocol {
 public:
  virtual ~PortForwardingProtocol() = default;
  virtual void checkPortForwardingResult(bool success, int status, const std::string& errorString) = 0;
};

class PortCheckClient {
 public:
  virtual ~PortCheckClient() = default;
  // Starts one check; the result arrives later through the delegate.
  virtual void checkPortForwarding(int port) = 0;
  virtual void stop() = 0;
};

// Makes what the shell creates during its start.
class ShellFactory {
 public:
  virtual ~ShellFactory() = default;
  // The computer's audio devices, read once when made.
  virtual ZRKAudioHelper& audioDevices() = 0;
  virtual std::unique_ptr<ShellEngine> createEngine(ZRKAudioHandlerDelegate& delegate,
                                                    const ZRKUserPreference& preference) = 0;
  virtual std::unique_ptr<ShellBackupClient> createBackupClient(KavorBackupProtocol& delegate,
                                                                const PreferencesStore& store) = 0;
  virtual std::unique_ptr<ShellMonitorClient> createMonitorClient(KavorMonitorProtocol& delegate,
                                                                  const PreferencesStore& store) = 0;
  virtual std::unique_ptr<PortCheckClient> createPortCheck(PortForwardingProtocol& delegate) = 0;
  // The queue of the housekeeping tick.
  virtual SerialQueue& backgroundQueue() = 0;
};

}  // namespace talvo
