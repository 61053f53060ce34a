#pragma once

// The settings window with everything it needs, for the shell to own: the
// alert boxes, the rules' context and controller, the record tables with
// their context, and the window. The shell hands over the running pieces as
// they come to exist and shows the window from its menu.

#include <memory>
#include <vector>

#include "app/core/settings/SettingsTablesContext.h"
#include "app/core/settings/SettingsWindowController.h"
#include "app/qt/settings/SettingsAlertBox.h"
#include "app/qt/settings/SettingsTableAlerts.h"
#include "app/qt/settings/SettingsWindow.h"
#include "app/qt/settings/TallyLampsView.h"
#include "platform/NetworkInterfaces.h"

namespace talvo {

class KavorMonitor;
class MainExecutor;
class PreferencesStore;
class ZRKAudioHelper;
class ZRKConfiguration;

class SettingsWindowHost {
 public:
  // `devices` lists the audio devices (the engine's shared enumerator
  // behind AudioHelperDeviceSource); all must outlive the host. The tables'
  // refusals and questions go to `tableAlerts` when given (tests), else to
  // window-modal message boxes on the settings window. `tables` is the
  // tables' context when the shell already has one; else the host makes it.
  SettingsWindowHost(ZRKConfiguration& configuration, PreferencesStore& store, MainExecutor& mainExecutor,
                     const AudioDeviceSource& devices, SettingsTableAlerts* tableAlerts = nullptr,
                     SettingsTablesContext* tables = nullptr);
  ~SettingsWindowHost();
  SettingsWindowHost(const SettingsWindowHost&) = delete;
  SettingsWindowHost& operator=(const SettingsWindowHost&) = delete;

  // Once the session start has made them; null takes them away again.
  void setEngine(ConfigurationEngine* engine) { context_.engine = engine; }
  void setMonitor(MonitorSettingsClient* monitor) { context_.monitor = monitor; }
  void setSystemHooks(SettingsSystemHooks* hooks) { context_.system = hooks; }

  // The session start's part of the window, in order: the remembered sizes'
  // layout version, the device lists (input first), the interfaces, the
  // controls from the record, the settings-dependent controls (which hand
  // the record to the engine), and the keyboard to the input device list.
  void sessionStarted(const std::vector<NetworkInterfaceAddress>& interfaces);
  // After a restore: the device lists again, the controls from the record,
  // the general view.
  void configurationRestored();
  // The menu's "settings" item.
  void showSettingsWindow();
  // A record changed outside the tables (a command, a restore, an import):
  // the tables take the device lists again and show the records.
  void recordsChanged();

  // The 128 tally lamps, in the tally and GPIO view.
  TallyLampsView& tallyLamps() { return *tallyLamps_; }
  SettingsTablesContext& tables() { return *tables_; }
  SettingsWindowController& controller() { return *controller_; }
  SettingsWindow& window() { return *window_; }
  QtSettingsAlertPresenter& alerts() { return alerts_; }

 private:
  void syncTableLists();
  void prepareView(SettingsViewTag view);

  QtSettingsAlertPresenter alerts_;
  SettingsContext context_;
  std::unique_ptr<SettingsTablesContext> ownedTables_;
  SettingsTablesContext* tables_;
  std::unique_ptr<SettingsTableAlerts> ownedTableAlerts_;
  SettingsTableAlerts* tableAlerts_;
  std::unique_ptr<SettingsWindowController> controller_;
  std::unique_ptr<SettingsWindow> window_;
  TallyLampsView* tallyLamps_ = nullptr;  // owned by the window
  bool firstAppearance_ = true;
};

}  // namespace talvo
