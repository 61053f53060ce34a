#pragma once

// The server without a window: the shell's own start (ZRKAppDelegate over
// the real ServerRuntime), with alerts and views that write to the log
// instead of showing anything. The windowed server runs the same start with
// Qt views.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/ServerOptions.h"
#include "app/core/ServerRuntime.h"
#include "app/core/ZRKAppDelegate.h"
#include "platform/DesktopIntegration.h"
#include "platform/MainExecutor.h"

namespace talvo {

// Alerts without a display: each goes to the log at its style's level and
// is answered at once with its first (default) button, so a question is
// never answered yes for the user.
class LoggingAlerts final : public ShellAlerts {
 public:
  void showAlert(ShellAlert alert, std::function<void(const AlertAnswer&)> done) override;
};

// Views without a display: nothing to show; a file to choose is never
// chosen (the command line names files instead). terminate stops the main
// loop.
class HeadlessViews final : public ShellViews {
 public:
  explicit HeadlessViews(HeadlessMainExecutor& mainExecutor) : mainExecutor_(mainExecutor) {}
  void showSettingsWindow() override {}
  void showAboutWindow(const AboutInfo&) override {}
  void setTallyLamp(int, std::string_view) override {}
  void setUserOnlineStatus(int, int, std::string_view) override {}
  void logLineAdded(const std::string&, std::size_t) override {}
  bool logViewShown() const override { return false; }
  void setLogButtonImage(std::string_view) override {}
  void setPortCheckMenuItem(const MenuItemState&) override {}
  void setBackupLamp(std::string_view) override {}
  void channelToneStopped(int) override {}
  void chooseFileToSave(const FileChoice&, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  void chooseFileToOpen(const FileChoice&,
                        std::function<void(std::optional<std::filesystem::path>, bool)> done) override {
    done(std::nullopt, false);
  }
  void terminate(int exitCode) override;
  bool terminated() const { return terminated_.load(); }

 private:
  HeadlessMainExecutor& mainExecutor_;
  std::atomic<bool> terminated_{false};
};

struct HeadlessServerSetup : ServerRuntimeSetup {
  std::optional<std::filesystem::path> importFile;
  ShellStartCommands commands;  // importFile, when set, is used for commands.importFile
  // The desktop stand-ins; null: the Linux ones.
  MicrophonePermission* microphone = nullptr;
  LoginItems* loginItems = nullptr;
  UrlOpener* urlOpener = nullptr;
  // Where the online commands print their results; none: the log only.
  std::function<void(const std::string&)> commandOutput;
  // The clock of every time rule; null: the system clock.
  Clock* clock = nullptr;
};

class HeadlessServer {
 public:
  HeadlessServer(HeadlessServerSetup setup, HeadlessMainExecutor& mainExecutor);
  ~HeadlessServer();

  // Loads everything and starts the engine on the calling (main) thread.
  // false with `error()` set when the server cannot start.
  bool start();
  const std::string& error() const { return error_; }
  // The process's exit code after a failed start: 2 when a required audio
  // device is missing, else 1.
  int exitCode() const { return exitCode_; }

  ZRKConfiguration* configuration() { return delegate_ ? delegate_->configuration() : nullptr; }
  ZRKAudioHandler* engine() { return runtime_.engine(); }
  ZRKKavorBackupToCloud* backup() { return runtime_.backup(); }
  KavorMonitor* monitor() { return runtime_.monitor(); }
  ZRKAppDelegate* delegate() { return delegate_.get(); }

  // A stop signal: quits once a pending online backup has gone (at most
  // 20 s), then ends the main loop; a command still waiting for a service
  // ends the run at once with exit code 1. Main thread.
  void quit();

 private:
  bool fail(std::string message, int exitCode);

  HeadlessServerSetup setup_;
  HeadlessMainExecutor& mainExecutor_;
  std::string error_;
  int exitCode_ = 1;
  ServerRuntime runtime_;
  LoggingAlerts alerts_;
  HeadlessViews views_;
  GrantedMicrophonePermission grantedMicrophone_;
  LinuxProcessActivity activity_;
  std::unique_ptr<XdgAutostart> autostart_;
  XdgUrlOpener urlOpener_;
  std::unique_ptr<ZRKAppDelegate> delegate_;
};

// The file commands the command line asks for.
ShellStartCommands startCommandsOf(const ServerOptions& options);

// The login-items stand-in of this process: an XDG autostart entry that
// starts this executable headless with the same configuration folder.
// `folder`: where the entry goes; none: the desktop's folder.
std::unique_ptr<XdgAutostart> makeAutostart(const std::filesystem::path& configDir,
                                            const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace talvo
