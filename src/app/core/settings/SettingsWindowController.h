#pragma once

// Everything the settings window's views work on, in one place: the parts
// that hold the rules, wired to each other (the options and the field
// enabling refresh the monitoring view as their rules ask), and one
// observer that tells the views to show the record again.

#include <functional>
#include <vector>

#include "app/core/settings/DeviceSelection.h"
#include "app/core/settings/FieldEnabling.h"
#include "app/core/settings/GeneralSettings.h"
#include "app/core/settings/MonitoringSettings.h"
#include "app/core/settings/OptionsSettings.h"
#include "app/core/settings/SettingsWindowRules.h"
#include "app/core/settings/SettingsWindowSeams.h"

namespace talvo {

class MainExecutor;
class PreferencesStore;

class SettingsWindowController {
 public:
  // Everything passed in must outlive the controller; `store` keeps the
  // window sizes.
  SettingsWindowController(SettingsContext& context, const AudioDeviceSource& devices, MainExecutor& mainExecutor,
                           PreferencesStore& store);
  SettingsWindowController(const SettingsWindowController&) = delete;
  SettingsWindowController& operator=(const SettingsWindowController&) = delete;

  // Told whenever a part changed what the views show (the window's own
  // views). Replaces an earlier one; the listeners below stay.
  void setChangedObserver(std::function<void()> observer) { changed_ = std::move(observer); }
  // Told after that observer, for the other views of the same record (the
  // record tables); listeners are never replaced.
  void addChangedListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  // After a load or a restore: the view's own state from the record, then
  // the views show it.
  void setControlsForUserPreference();

  SettingsContext& context() { return context_; }
  GeneralSettings& general() { return general_; }
  DeviceSelection& devices() { return devices_; }
  OptionsSettings& options() { return options_; }
  FieldEnabling& fieldEnabling() { return fieldEnabling_; }
  MonitoringSettings& monitoring() { return monitoring_; }
  SettingsViewSwitcher& switcher() { return switcher_; }
  PreferencesStore& store() { return store_; }

 private:
  void changed() {
    if (changed_) changed_();
    for (const auto& listener : listeners_) listener();
  }

  SettingsContext& context_;
  PreferencesStore& store_;
  GeneralSettings general_;
  DeviceSelection devices_;
  OptionsSettings options_;
  FieldEnabling fieldEnabling_;
  MonitoringSettings monitoring_;
  SettingsViewSwitcher switcher_;
  std::function<void()> changed_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace talvo
