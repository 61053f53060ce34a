#pragma once

// One audio device as the device lists show it, and the shared enumerator
// that lists the computer's devices once.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

class ZRKAudioDevice {
 public:
  ZRKAudioDevice(std::string uid, std::string name, std::int32_t channels, bool isDefault, std::uint32_t deviceID)
      : isDefault(isDefault),
        deviceChannels(channels),
        deviceID(deviceID),
        deviceUID(std::move(uid)),
        deviceName(std::move(name)) {}

  // The device's key everywhere else: its name, numbered from the second of
  // a run of neighbours with the same name ("USB Audio", "USB Audio 2").
  std::string displayedDeviceName() const;

  bool isDefault = false;
  std::int32_t deviceChannels = 0;
  std::int32_t comboIndex = 0;
  std::int32_t whichInstance = 0;
  std::uint32_t deviceID = 0;
  std::string deviceUID;
  std::string deviceName;
};

// Gives the same-named neighbours in a list their instance numbers.
void numberDeviceInstances(std::vector<ZRKAudioDevice>& devices);

// Lists the devices when created; the lists then describe the devices
// present at that moment until the process starts again. Lookups by
// displayed name are safe from any thread.
class ZRKAudioHelper {
 public:
  explicit ZRKAudioHelper(AudioBackend& backend);

  // Rebuilds both lists from the backend; a failing list read keeps the old
  // lists.
  void fillAudioDevices();

  std::vector<ZRKAudioDevice> audioInputDeviceArray() const;
  std::vector<ZRKAudioDevice> audioOutputDeviceArray() const;
  std::vector<std::string> inputDeviceList() const;
  std::vector<std::string> outputDeviceList() const;
  std::int32_t numberOfInputChannels(std::string_view displayedName) const;
  std::int32_t numberOfOutputChannels(std::string_view displayedName) const;
  // The identifier the backend now gives the named device's UID, 0 when no
  // listed device has that name (or its device is gone).
  std::uint32_t getAudioDeviceForInputDevice(std::string_view displayedName) const;
  std::uint32_t getAudioDeviceForOutputDevice(std::string_view displayedName) const;

  AudioBackend& backend() const { return backend_; }

 private:
  AudioBackend& backend_;
  mutable std::mutex mutex_;             // leaf lock
  std::vector<ZRKAudioDevice> inputs_;   // guarded by mutex_
  std::vector<ZRKAudioDevice> outputs_;  // guarded by mutex_
};

}  // namespace talvo
