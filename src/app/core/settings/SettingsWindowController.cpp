#include "app/core/settings/SettingsWindowController.h"

namespace talvo {

SettingsWindowController::SettingsWindowController(SettingsContext& context, const AudioDeviceSource& devices,
                                                   MainExecutor& mainExecutor, PreferencesStore& store)
    : context_(context),
      store_(store),
      general_(context),
      devices_(context, devices),
      options_(context),
      fieldEnabling_(context, mainExecutor),
      monitoring_(context) {
  // Options and field enabling can alter what the monitoring view depends on, so both refresh it.
  options_.setKavorRefresh([this] { monitoring_.refresh(); });
  fieldEnabling_.setKavorRefresh([this] { monitoring_.refresh(); });
  options_.setChangedObserver([this] { changed(); });
  fieldEnabling_.setChangedObserver([this] { changed(); });
  monitoring_.setChangedObserver([this] { changed(); });
  devices_.setListsChangedObserver([this] { changed(); });
}

void SettingsWindowController::setControlsForUserPreference() {
  // The controls are set before the refresh so that the refresh reads the loaded preference.
  monitoring_.setControlsFromPreference();
  monitoring_.refresh();
  changed();
}

}  // namespace talvo
