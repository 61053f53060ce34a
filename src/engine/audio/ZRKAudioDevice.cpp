/*
 * Builds one list of input devices and one of output devices from the backend's device list, and
 * answers lookups by each device's displayed name. Devices with the same name that sit next to
 * each other in a list are numbered, so that their displayed names differ. fillAudioDevices builds
 * both lists without the lock and swaps them in under mutex_. Every query copies or searches under
 * the same lock; the two device lookups release it before they ask the backend about a UID.
 */
#include "engine/audio/ZRKAudioDevice.h"

#include <cstdio>

namespace talvo {

std::string ZRKAudioDevice::displayedDeviceName() const {
  // Instance 0 and instance 1 both show the bare name. For example, three adjacent "USB" entries
  // display as "USB", "USB 2" and "USB 3".
  if (whichInstance == 0 || whichInstance == 1) return deviceName;
  return deviceName + " " + std::to_string(whichInstance);
}

// Only runs of equal, adjacent names are numbered. For A, A, B: i=0 sees nextEqual and gets 1, and
// counter becomes 2. At i=1, previousEqual holds, so it gets 2 and counter resets to 1. B is left
// untouched.
void numberDeviceInstances(std::vector<ZRKAudioDevice>& devices) {
  int counter = 1;
  bool previousEqual = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const bool nextEqual = i + 1 < devices.size() && devices[i].deviceName == devices[i + 1].deviceName;
    if (nextEqual || previousEqual) devices[i].whichInstance = counter;
    counter = nextEqual ? counter + 1 : 1;
    previousEqual = nextEqual;
  }
}

ZRKAudioHelper::ZRKAudioHelper(AudioBackend& backend) : backend_(backend) { fillAudioDevices(); }

void ZRKAudioHelper::fillAudioDevices() {
  std::vector<AudioDeviceDescription> devices;
  // When listing fails, the lists from before stay in place.
  if (const AudioStatus status = backend_.listDevices(devices); status != kAudioNoError) {
    std::fprintf(stderr, "Reading the audio device list failed: %i\n", static_cast<int>(status));
    return;
  }
  // Index 0 holds inputs and index 1 holds outputs, matching directions[].
  std::vector<ZRKAudioDevice> lists[2];
  const AudioDirection directions[2] = {AudioDirection::Input, AudioDirection::Output};
  for (int d = 0; d < 2; ++d) {
    for (const AudioDeviceDescription& device : devices) {
      const int channels = device.channels(directions[d]);
      // A device the backend cannot find again by its UID, or without
      // channels in this direction, is not offered.
      if (channels <= 0 || device.uid.empty() || backend_.deviceForUID(device.uid) == 0) continue;
      const bool isDefault = d == 0 ? device.defaultInput : device.defaultOutput;
      lists[d].emplace_back(device.uid, device.name, channels, isDefault, device.deviceID);
    }
    numberDeviceInstances(lists[d]);
  }
  // The lock is held only for the swap, so the backend calls above never run under it.
  std::lock_guard lock(mutex_);
  inputs_ = std::move(lists[0]);
  outputs_ = std::move(lists[1]);
}

std::vector<ZRKAudioDevice> ZRKAudioHelper::audioInputDeviceArray() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<ZRKAudioDevice> ZRKAudioHelper::audioOutputDeviceArray() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

namespace {

std::vector<std::string> names(const std::vector<ZRKAudioDevice>& devices) {
  std::vector<std::string> list;
  for (const auto& device : devices) list.push_back(device.displayedDeviceName());
  return list;
}

// Returns the first match. The pointer points into the vector, so it is usable only while the
// caller holds mutex_.
const ZRKAudioDevice* find(const std::vector<ZRKAudioDevice>& devices, std::string_view displayedName) {
  for (const auto& device : devices) {
    if (device.displayedDeviceName() == displayedName) return &device;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> ZRKAudioHelper::inputDeviceList() const {
  std::lock_guard lock(mutex_);
  return names(inputs_);
}

std::vector<std::string> ZRKAudioHelper::outputDeviceList() const {
  std::lock_guard lock(mutex_);
  return names(outputs_);
}

std::int32_t ZRKAudioHelper::numberOfInputChannels(std::string_view displayedName) const {
  std::lock_guard lock(mutex_);
  const ZRKAudioDevice* device = find(inputs_, displayedName);
  return device ? device->deviceChannels : 0;
}

std::int32_t ZRKAudioHelper::numberOfOutputChannels(std::string_view displayedName) const {
  std::lock_guard lock(mutex_);
  const ZRKAudioDevice* device = find(outputs_, displayedName);
  return device ? device->deviceChannels : 0;
}

std::uint32_t ZRKAudioHelper::getAudioDeviceForInputDevice(std::string_view displayedName) const {
  // The UID is copied so that the lock is released before calling the backend. An unknown name
  // gives 0, the same value that fillAudioDevices treats as not found.
  std::string uid;
  {
    std::lock_guard lock(mutex_);
    const ZRKAudioDevice* device = find(inputs_, displayedName);
    if (!device) return 0;
    uid = device->deviceUID;
  }
  return backend_.deviceForUID(uid);
}

std::uint32_t ZRKAudioHelper::getAudioDeviceForOutputDevice(std::string_view displayedName) const {
  std::string uid;
  {
    std::lock_guard lock(mutex_);
    const ZRKAudioDevice* device = find(outputs_, displayedName);
    if (!device) return 0;
    uid = device->deviceUID;
  }
  return backend_.deviceForUID(uid);
}

}  // namespace talvo
