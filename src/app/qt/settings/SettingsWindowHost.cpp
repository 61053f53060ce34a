#include "app/qt/settings/SettingsWindowHost.h"

#include "model/ZRKConfiguration.h"
#include "platform/PreferencesStore.h"

namespace talvo {

SettingsWindowHost::SettingsWindowHost(ZRKConfiguration& configuration, PreferencesStore& store,
                                       MainExecutor& mainExecutor, const AudioDeviceSource& devices)
    : context_{configuration, alerts_} {
  controller_ = std::make_unique<SettingsWindowController>(context_, devices, mainExecutor, store);
  window_ = std::make_unique<SettingsWindow>(*controller_, alerts_);
}

SettingsWindowHost::~SettingsWindowHost() {
  // The window's boxes answer into the controller: the window goes first.
  window_.reset();
}

void SettingsWindowHost::sessionStarted(const std::vector<NetworkInterfaceAddress>& interfaces) {
  checkSavedLayoutVersion(controller_->store());
  controller_->devices().loadDefaultAudioInputDevices();
  controller_->devices().loadDefaultAudioOutputDevices();
  controller_->devices().getNetworkStuff(interfaces);
  controller_->setControlsForUserPreference();
  controller_->fieldEnabling().refreshFeatureControls();
  window_->refreshViews();
}

void SettingsWindowHost::configurationRestored() {
  controller_->devices().loadDefaultAudioInputDevices();
  controller_->devices().loadDefaultAudioOutputDevices();
  controller_->setControlsForUserPreference();
  controller_->fieldEnabling().refreshFeatureControls();
  window_->switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  window_->refreshViews();
}

void SettingsWindowHost::showSettingsWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace talvo
