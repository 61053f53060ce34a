#pragma once

// The windowed server's parts over a running Qt application: the shell's
// logic over the real runtime, the status menu, the settings window once
// the launch has loaded the configuration, and every hook between them.
// runWindowedServer makes the application object and runs its loop around
// one of these; tests make one under the offscreen platform.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/ServerRuntime.h"
#include "app/core/ZRKAppDelegate.h"
#include "app/core/settings/SettingsWindowSeams.h"
#include "app/qt/QtAlerts.h"
#include "app/qt/QtViews.h"
#include "app/qt/settings/SettingsWindowHost.h"
#include "platform/DesktopIntegration.h"

namespace talvo {

class Clock;
class LogView;
class MainExecutor;

struct WindowedShellSetup {
  ServerRuntimeSetup runtime;
  ShellStartCommands commands;
  // The clock of every time rule; null: the system clock.
  Clock* clock = nullptr;
  // The status menu in the tray (true) or in a small window of its own.
  bool trayAvailable = false;
  // Where the autostart entry goes; none: the desktop's folder from
  // XDG_CONFIG_HOME or HOME.
  std::optional<std::filesystem::path> autostartFolder;
  std::function<void(const std::string&)> commandOutput;
};

class WindowedShell {
 public:
  WindowedShell(WindowedShellSetup setup, MainExecutor& mainExecutor);
  // The settings window goes before the delegate whose configuration it shows.
  ~WindowedShell();
  WindowedShell(const WindowedShell&) = delete;
  WindowedShell& operator=(const WindowedShell&) = delete;

  // Prepares the runtime (false with error() when it cannot), then launches
  // the shell and builds the settings window over what it loaded.
  bool start();
  const std::string& error() const { return runtime_.error(); }
  int exitCode() const { return runtime_.exitCode(); }

  ServerRuntime& runtime() { return runtime_; }
  ZRKAppDelegate& delegate() { return *delegate_; }
  QtViews& views() { return views_; }
  QtAlerts& alerts() { return alerts_; }
  // Null until the launch has loaded the configuration.
  SettingsWindowHost* settings() { return settings_.get(); }
  LoginItems& loginItems() { return *autostart_; }

  // Shows or hides the application's windows in the desktop's task bar.
  void setShownInTaskBar(bool shown);

 private:
  // What the settings window's options and switches hand to the desktop and
  // the shell.
  class SystemHooks final : public SettingsSystemHooks {
   public:
    explicit SystemHooks(WindowedShell& shell) : shell_(shell) {}
    void setAutoStartState(bool startAtLogin) override { shell_.delegate_->setAutoStartState(startAtLogin); }
    void setDockStatus(bool showInDock) override { shell_.setShownInTaskBar(showInDock); }
    void resetMonitorSchedule() override { shell_.delegate_->resetMonitorSchedule(); }

   private:
    WindowedShell& shell_;
  };

  void buildSettingsWindow();
  void connectHooks(LogView& logPage);

  WindowedShellSetup setup_;
  MainExecutor& mainExecutor_;
  ServerRuntime runtime_;
  QtViews views_;
  QtAlerts alerts_;
  GrantedMicrophonePermission microphone_;
  LinuxProcessActivity activity_;
  std::unique_ptr<XdgAutostart> autostart_;
  XdgUrlOpener urlOpener_;
  SystemHooks systemHooks_{*this};
  std::unique_ptr<ZRKAppDelegate> delegate_;
  std::unique_ptr<AudioHelperDeviceSource> deviceSource_;
  std::unique_ptr<KavorMonitorSettingsClient> monitorSettings_;
  std::unique_ptr<SettingsWindowHost> settings_;
  bool settingsRequested_ = false;
};

}  // namespace talvo
