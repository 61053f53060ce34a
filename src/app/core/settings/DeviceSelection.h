#pragma once

// The general view's choices of audio input and output device, of the
// device input used as feed input, and of the network interface: the lists
// come from the live device enumerator and the host's interfaces; a stored
// choice that is gone is replaced (saved at once after a restore, for the
// run only at the session start, until an edit saves); the device input and
// output numbers that the channel and feed tables offer follow the chosen
// devices. A device chosen by hand, the one in use too, starts its numbers
// afresh; the feed input and the interface change only when another is
// chosen.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/settings/SettingsWindowSeams.h"
#include "platform/NetworkInterfaces.h"

namespace talvo {

// "Any", then every interface other than loopback, in the host's order,
// each once: (name the preference stores, name the list shows).
std::vector<std::pair<std::string, std::string>> activeInterfacesFrom(
    const std::vector<NetworkInterfaceAddress>& addresses);

class DeviceSelection {
 public:
  static constexpr const char* kNoInputDevices = "No Input Audio Devices Found";

  DeviceSelection(SettingsContext& context, const AudioDeviceSource& devices) : context_(context), devices_(devices) {}

  // Told when inputArray or outputArray changed (the channel table reloads)
  // and when the feed input changed (the feed assignment table reloads).
  void setListsChangedObserver(std::function<void()> observer) { listsChanged_ = std::move(observer); }

  // Why the lists are loaded. At the session start the choices were
  // already settled for this run and nothing is stored: the store keeps the
  // user's devices until an edit saves. After a restore a replaced choice
  // is saved (and pushed) at once.
  enum class Load { sessionStart, restore };

  // At the session start and after a restore, input first.
  void loadDefaultAudioInputDevices(Load load);
  void loadDefaultAudioOutputDevices(Load load);
  void fillAudioInputListForSelectedDevice(const std::string* device, bool fromInit);
  void fillAudioOutputListForSelectedDevice(const std::string& device, bool fromInit);
  // Once at launch.
  void getNetworkStuff(const std::vector<NetworkInterfaceAddress>& addresses);

  // The user's choices; true when something changed.
  bool inputDeviceChosen(const std::string& name);
  bool programFeedChosen(int index);
  bool outputDeviceChosen(const std::string& name);
  bool networkInterfaceChosen(const std::string& shownName);

  // ---- What the combo boxes show ----
  const std::vector<std::string>& inputDeviceItems() const { return inputItems_; }
  int selectedInputDevice() const { return selectedInput_; }
  const std::vector<std::string>& outputDeviceItems() const { return outputItems_; }
  int selectedOutputDevice() const { return selectedOutput_; }
  const std::vector<std::string>& programFeedItems() const { return feedItems_; }
  int selectedProgramFeed() const { return selectedFeed_; }
  std::vector<std::string> interfaceItems() const;
  int selectedInterface() const;

  const std::vector<std::string>& inputArray() const { return inputArray_; }
  const std::vector<std::string>& outputArray() const { return outputArray_; }
  int numInputs() const { return numInputs_; }
  int numOutputs() const { return numOutputs_; }
  bool changeFromUser() const { return changeFromUser_; }

 private:
  void saveDevices();
  // "Any", the host's interfaces, and a loopback interface when it is the
  // stored one: (name stored, name shown).
  std::vector<std::pair<std::string, std::string>> shownInterfaces() const;
  void setInputArray(int count);
  void listsChanged();

  SettingsContext& context_;
  const AudioDeviceSource& devices_;
  std::function<void()> listsChanged_;
  // While a session start's load runs: its saves are not made.
  bool savesHeld_ = false;

  std::vector<std::string> inputItems_;
  int selectedInput_ = -1;
  bool inputDevicesListed_ = false;
  std::vector<std::string> outputItems_;
  int selectedOutput_ = -1;
  std::vector<std::string> feedItems_{"OFF"};
  int selectedFeed_ = 0;
  std::vector<std::string> inputArray_{"N/A"};
  std::vector<std::string> outputArray_{"N/A"};
  int numInputs_ = 0;
  int numOutputs_ = 0;
  std::vector<std::pair<std::string, std::string>> activeInterfaces_{{"Any", "Any"}};
  std::vector<std::string> loopbackInterfaces_;
  bool changeFromUser_ = true;
};

}  // namespace talvo
