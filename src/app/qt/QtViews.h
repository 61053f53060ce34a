#pragma once

// The windowed shell's views: the status item (a tray icon with its menu,
// or a small window with the same menu where the desktop has no tray), the
// About window, the log view and the file dialogs. The settings window is
// built elsewhere and plugs in through SettingsWindowHooks; until it does,
// "Settings..." shows a window with the log.

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/core/ShellInterfaces.h"
#include "app/qt/AboutWindow.h"
#include "app/qt/LogView.h"

namespace talvo {

class ZRKAppDelegate;

// What the settings window offers the shell, wired by whoever builds it.
struct SettingsWindowHooks {
  std::function<void()> show;        // shows and raises it
  std::function<QWidget*()> window;  // the window alerts belong to
  std::function<bool()> logViewShown;
  std::function<void(std::string_view image)> setLogButtonImage;
  std::function<void(int lamp, std::string_view image)> setTallyLamp;
  std::function<void(int userID, int status, std::string_view image)> setUserOnlineStatus;
  std::function<void(std::string_view image)> setBackupLamp;
  std::function<void(int channelNumber)> channelToneStopped;
  std::function<void(int status)> setTallyStatus;
  std::function<void(int status)> setGPIOStatus;
  std::function<void(bool success)> setMonitoringStatus;
  std::function<void(bool computerSettings)> configurationRestored;
  // Each new log line, for the settings window's log page.
  std::function<void(const std::string& line, std::size_t removedChars)> logLineAdded;
};

// The status menu's items, in order, with the delegate's actions.
class StatusMenu final : public QMenu {
  Q_OBJECT
 public:
  explicit StatusMenu(ZRKAppDelegate& delegate, QWidget* parent = nullptr);
  QAction* portCheckAction() const { return portCheck_; }
  void setPortCheckItem(const MenuItemState& item);

 private:
  QAction* portCheck_ = nullptr;
};

// Where the desktop has no tray: a small window whose menu bar holds the
// status menu.
class StatusWindow final : public QWidget {
  Q_OBJECT
 public:
  // `closing` runs when the user closes the window: it stands for the
  // status item, so closing it asks to quit as Quit in its menu does.
  StatusWindow(QMenu* menu, std::function<void()> closing, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> closing_;
};

// Stands in for the settings window until it exists: the log view.
class LogWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit LogWindow(QWidget* parent = nullptr);
  LogView* logView() const { return log_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  LogView* log_;
};

// The status item's picture: drawn, so nothing has to be installed.
QIcon statusIcon();

class QtViews final : public ShellViews {
 public:
  QtViews();
  ~QtViews() override;

  // Builds the status menu over the delegate and shows it: in the tray when
  // one is offered (`trayAvailable`) and the desktop really has one, else in
  // its own small window.
  void attach(ZRKAppDelegate& delegate, bool trayAvailable);
  // Where attach put the menu, in words for the log: "in the desktop's
  // tray" or "in the \"<title>\" window (the desktop has no tray)".
  std::string menuPlace() const;
  SettingsWindowHooks& hooks() { return hooks_; }

  StatusMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  StatusWindow* statusWindow() const { return statusWindow_.get(); }
  AboutWindow* aboutWindow() const { return about_.get(); }
  LogWindow* logWindow() const { return logWindow_.get(); }
  // The window alerts belong to.
  QWidget* alertParent() const;
  std::string_view tallyImage(int lamp) const { return tally_.at(static_cast<std::size_t>(lamp - 1)); }
  std::string_view logButtonImage() const { return logButton_; }
  std::string_view backupLamp() const { return backupLamp_; }
  int terminatedWith() const { return terminatedWith_; }

  // ShellViews
  void showSettingsWindow() override;
  void showAboutWindow(const AboutInfo& info) override;
  void setTallyLamp(int lamp, std::string_view image) override;
  void setUserOnlineStatus(int userID, int status, std::string_view image) override;
  void logLineAdded(const std::string& line, std::size_t removedChars) override;
  bool logViewShown() const override;
  void setLogButtonImage(std::string_view image) override;
  void setPortCheckMenuItem(const MenuItemState& item) override;
  void setBackupLamp(std::string_view image) override;
  void channelToneStopped(int channelNumber) override;
  void setTallyStatus(int status) override;
  void setGPIOStatus(int status) override;
  void setMonitoringStatus(bool success) override;
  void configurationRestored(bool computerSettings) override;
  void chooseFileToSave(const FileChoice& choice,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  void chooseFileToOpen(const FileChoice& choice,
                        std::function<void(std::optional<std::filesystem::path>, bool checked)> done) override;
  void terminate(int exitCode) override;

 private:
  SettingsWindowHooks hooks_;
  std::unique_ptr<StatusMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<StatusWindow> statusWindow_;
  std::unique_ptr<AboutWindow> about_;
  std::unique_ptr<LogWindow> logWindow_;
  // Without a tray the status window is the only way to the menu: placed
  // once beside the window that the launch shows, and raised over it.
  void keepStatusWindowInSight(QWidget* shown);

  MenuItemState pendingPortCheck_;
  bool firstAppearance_ = true;
  bool statusWindowPlaced_ = false;
  std::array<std::string_view, kTallyCount> tally_{};
  std::string_view logButton_ = "logNormal";
  std::string_view backupLamp_ = "server_status_none";
  int terminatedWith_ = -1;
};

}  // namespace talvo
