/*
 * Keeps the general view's device, feed-input and interface lists in step with the enumerated
 * devices and the stored preference. Each load method picks the stored device or falls back to the
 * first one listed, writes that choice back, then calls the matching fill method. The fill method
 * rebuilds the channel-number lists, notifies the observer and, where the device changed, zeroes
 * the per-channel arrays. HeldSaves blocks saves for the length of a session-start load.
 * changeFromUser_ is false during loads and fills, so the choice handlers return false for
 * selections made by the code itself.
 */
#include "app/core/settings/DeviceSelection.h"

#include <algorithm>

#include "model/ConfigurationEngine.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

namespace {

// Builds "N/A" followed by "1".."count", so index n is channel n: count 2 gives {"N/A","1","2"},
// while count 0 or less gives only "N/A".
std::vector<std::string> numberList(int count) {
  std::vector<std::string> list{"N/A"};
  for (int n = 1; n <= count; ++n) list.push_back(std::to_string(n));
  return list;
}

// Index of the first exact, case-sensitive match, or -1 when the name is absent.
int indexOf(const std::vector<std::string>& items, const std::string& name) {
  const auto found = std::find(items.begin(), items.end(), name);
  return found == items.end() ? -1 : static_cast<int>(found - items.begin());
}

// Holds the saves of one load at the session start.
class HeldSaves {
 public:
  // The flag is set only for a session-start load; a restore load clears it, so its saves go
  // through.
  HeldSaves(bool& held, DeviceSelection::Load load) : held_(held) {
    held_ = load == DeviceSelection::Load::sessionStart;
  }
  // Released on every return path of the load methods, the early returns included.
  ~HeldSaves() { held_ = false; }
  HeldSaves(const HeldSaves&) = delete;
  HeldSaves& operator=(const HeldSaves&) = delete;

 private:
  bool& held_;
};

}  // namespace

// Skips loopback entries, unnamed entries and any interface literally called "Any", so the leading
// "Any" entry stays unique. An interface reported with several addresses appears once, at its
// first position.
std::vector<std::pair<std::string, std::string>> activeInterfacesFrom(
    const std::vector<NetworkInterfaceAddress>& addresses) {
  std::vector<std::pair<std::string, std::string>> interfaces{{"Any", "Any"}};
  for (const NetworkInterfaceAddress& address : addresses) {
    if (address.loopback || address.name.empty() || address.name == "Any") continue;
    const bool listed = std::any_of(interfaces.begin(), interfaces.end(),
                                    [&](const auto& entry) { return entry.first == address.name; });
    if (!listed) interfaces.emplace_back(address.name, address.name);
  }
  return interfaces;
}

// The device choices are saved and pushed, without marking a backup.
void DeviceSelection::saveDevices() {
  // The preference is still changed in memory, so a replacement made during a session-start load
  // applies to this run only.
  if (savesHeld_) return;
  context_.configuration.saveConfig(true, false);
}

void DeviceSelection::listsChanged() {
  if (listsChanged_) listsChanged_();
}

void DeviceSelection::setInputArray(int count) {
  inputArray_ = numberList(count);
  context_.configuration.setInputArray(inputArray_);
}

void DeviceSelection::loadDefaultAudioInputDevices(Load load) {
  const HeldSaves held(savesHeld_, load);
  changeFromUser_ = false;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  inputItems_ = devices_.inputDeviceList();
  inputDevicesListed_ = !inputItems_.empty();
  // With no devices, the stored device is cleared and a single placeholder is shown at index 0.
  // The fill then gets a null device and leaves only "OFF" in the feed list.
  if (!inputDevicesListed_) {
    preference.audioInputDevice.clear();
    saveDevices();
    inputItems_ = {kNoInputDevices};
    selectedInput_ = 0;
    fillAudioInputListForSelectedDevice(nullptr, true);
    return;
  }
  // An empty stored name, or one no longer listed, falls back to index 0. The replacement is
  // written back so the preference matches what is shown.
  selectedInput_ = preference.audioInputDevice.empty() ? 0 : indexOf(inputItems_, preference.audioInputDevice);
  if (selectedInput_ < 0) selectedInput_ = 0;
  const std::string& selected = inputItems_[static_cast<std::size_t>(selectedInput_)];
  if (preference.audioInputDevice != selected) {
    preference.audioInputDevice = selected;
    saveDevices();
  }
  fillAudioInputListForSelectedDevice(&selected, true);
}

void DeviceSelection::fillAudioInputListForSelectedDevice(const std::string* device, bool fromInit) {
  // Reset first, so a null device leaves zero inputs and a feed list of only "OFF".
  numInputs_ = 0;
  if (fromInit) changeFromUser_ = false;
  feedItems_ = {"OFF"};
  if (device == nullptr) {
    selectedFeed_ = 0;
    return;
  }
  ZRKUserPreference& preference = context_.configuration.userPreference();
  // A negative channel count from the enumerator is treated as zero.
  numInputs_ = std::max(0, devices_.numberOfInputChannels(*device));
  setInputArray(numInputs_);
  for (int n = 1; n <= numInputs_; ++n) feedItems_.push_back(std::to_string(n));
  listsChanged();
  // On a load, the stored feed input is kept if it still names a channel, with 0 meaning OFF. For
  // example, programFeed 3 on a two-channel device resets to 0 and is saved.
  if (fromInit) {
    if (preference.programFeed >= 0 && preference.programFeed <= numInputs_) {
      selectedFeed_ = preference.programFeed;
    } else {
      preference.programFeed = 0;
      saveDevices();
      selectedFeed_ = 0;
    }
    // With channels present, the loaded per-channel inputs are kept. A load on a device without
    // channels, or any choice made by hand, falls through and zeroes them.
    if (numInputs_ > 0) {
      changeFromUser_ = true;
      return;
    }
  } else {
    // A choice made by hand always returns the feed input to OFF, saving only when it was not
    // already OFF.
    if (preference.programFeed != 0) {
      preference.programFeed = 0;
      saveDevices();
    }
    selectedFeed_ = 0;
  }
  preference.channelInput.fill(0);
  saveDevices();
  changeFromUser_ = true;
}

void DeviceSelection::loadDefaultAudioOutputDevices(Load load) {
  const HeldSaves held(savesHeld_, load);
  changeFromUser_ = false;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  outputItems_ = devices_.outputDeviceList();
  if (outputItems_.empty()) {
    // The stored choice stays for when the device comes back.
    selectedOutput_ = -1;
    changeFromUser_ = true;
    return;
  }
  selectedOutput_ = preference.audioOutputDevice.empty() ? 0 : indexOf(outputItems_, preference.audioOutputDevice);
  if (selectedOutput_ < 0) selectedOutput_ = 0;
  const std::string& selected = outputItems_[static_cast<std::size_t>(selectedOutput_)];
  if (preference.audioOutputDevice != selected) {
    preference.audioOutputDevice = selected;
    saveDevices();
  }
  fillAudioOutputListForSelectedDevice(selected, true);
}

void DeviceSelection::fillAudioOutputListForSelectedDevice(const std::string& device, bool fromInit) {
  if (fromInit) changeFromUser_ = false;
  numOutputs_ = std::max(0, devices_.numberOfOutputChannels(device));
  // The legacy outputs only seed a new configuration for the device they
  // were chosen with.
  const bool cleared = !fromInit || numOutputs_ == 0;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  if (cleared) preference.channelOutput.fill(0);
  outputArray_ = numberList(numOutputs_);
  listsChanged();
  if (cleared) saveDevices();
  changeFromUser_ = true;
}

// Replaces both lists on each call. Loopback names are kept apart so shownInterfaces can add one
// back only when it is the stored choice.
void DeviceSelection::getNetworkStuff(const std::vector<NetworkInterfaceAddress>& addresses) {
  activeInterfaces_ = activeInterfacesFrom(addresses);
  loopbackInterfaces_.clear();
  for (const NetworkInterfaceAddress& address : addresses) {
    if (address.loopback && !address.name.empty()) loopbackInterfaces_.push_back(address.name);
  }
}

std::vector<std::pair<std::string, std::string>> DeviceSelection::shownInterfaces() const {
  std::vector<std::pair<std::string, std::string>> shown = activeInterfaces_;
  // Loopback is no choice to offer, but a server bound to it must say so
  // rather than show "Any".
  const std::string& stored = context_.configuration.userPreference().interface;
  // A stored loopback name is not in the active list, so it is appended as its own entry. Any
  // other stored name that is missing is not added.
  const bool listed = std::any_of(shown.begin(), shown.end(), [&](const auto& entry) { return entry.first == stored; });
  if (!listed &&
      std::find(loopbackInterfaces_.begin(), loopbackInterfaces_.end(), stored) != loopbackInterfaces_.end()) {
    shown.emplace_back(stored, stored);
  }
  return shown;
}

bool DeviceSelection::inputDeviceChosen(const std::string& name) {
  // Refused while a load or fill runs, and while the list holds only the no-devices placeholder.
  if (!changeFromUser_ || name.empty() || !inputDevicesListed_) return false;
  const int index = indexOf(inputItems_, name);
  ZRKUserPreference& preference = context_.configuration.userPreference();
  // The device in use chosen again counts as a new choice: the feed input
  // and the legacy inputs start afresh and the devices restart.
  if (index < 0) return false;
  selectedInput_ = index;
  preference.audioInputDevice = name;
  saveDevices();
  // fromInit false resets the feed input to OFF and zeroes the channel inputs.
  fillAudioInputListForSelectedDevice(&name, false);
  if (context_.engine) context_.engine->newAudioDeviceInfo(preference);
  return true;
}

bool DeviceSelection::programFeedChosen(int index) {
  if (!changeFromUser_ || !inputDevicesListed_) return false;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  // An out-of-range index, or the feed already stored, is no change. Unlike the device choices,
  // this save bypasses saveDevices, so a session-start hold does not apply. It also forces new
  // login info after the user feed strings are rebuilt.
  if (index < 0 || index >= static_cast<int>(feedItems_.size()) || index == preference.programFeed) return false;
  selectedFeed_ = index;
  preference.programFeed = index;
  context_.configuration.setUserProgramFeedStrings();
  listsChanged();
  context_.configuration.setForceNewLoginInfo(true);
  context_.configuration.saveConfig(true, true);
  if (context_.engine) context_.engine->newAudioDeviceInfo(preference);
  return true;
}

bool DeviceSelection::outputDeviceChosen(const std::string& name) {
  if (!changeFromUser_ || name.empty()) return false;
  // No emptiness check is needed here: with an empty list the index is -1 and the choice is
  // refused.
  const int index = indexOf(outputItems_, name);
  ZRKUserPreference& preference = context_.configuration.userPreference();
  // As for the input: choosing the device in use again clears the legacy
  // outputs.
  if (index < 0) return false;
  selectedOutput_ = index;
  preference.audioOutputDevice = name;
  saveDevices();
  fillAudioOutputListForSelectedDevice(name, false);
  if (context_.engine) context_.engine->newAudioDeviceInfo(preference);
  return true;
}

bool DeviceSelection::networkInterfaceChosen(const std::string& shownName) {
  if (!changeFromUser_ || shownName.empty()) return false;
  // The match is made on the shown name, but the stored name is what gets saved. Choosing the
  // interface already stored is no change.
  const auto interfaces = shownInterfaces();
  const auto entry =
      std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& e) { return e.second == shownName; });
  if (entry == interfaces.end()) return false;
  ZRKUserPreference& preference = context_.configuration.userPreference();
  if (entry->first == preference.interface) return false;
  preference.interface = entry->first;
  context_.configuration.saveConfig(true, true);
  if (context_.engine) context_.engine->newNetworkInterface(preference);
  return true;
}

std::vector<std::string> DeviceSelection::interfaceItems() const {
  std::vector<std::string> items;
  for (const auto& entry : shownInterfaces()) items.push_back(entry.second);
  return items;
}

int DeviceSelection::selectedInterface() const {
  const std::string& stored = context_.configuration.userPreference().interface;
  const auto interfaces = shownInterfaces();
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (interfaces[i].first == stored) return static_cast<int>(i);
  }
  // A stored interface that is not shown selects "Any" at index 0, leaving the stored value
  // untouched.
  return 0;
}

}  // namespace talvo
