#pragma once

// The virtual sound card most device tests run on: "Desk" (uid "desk"),
// two inputs and no outputs, chosen as the engine's input device, its
// ticks run by the test on the manual clock.

#include <vector>

#include "SessionTestSupport.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {

inline std::vector<VirtualDeviceSpec> deskDevices() {
  VirtualDeviceSpec desk;
  desk.uid = "desk";
  desk.name = "Desk";
  desk.inputChannels = 2;
  return {desk};
}

inline SessionOptions deskOptions(VirtualAudioBackend& backend) {
  SessionOptions o;
  o.audioBackend = &backend;
  o.manualDeviceTicks = true;
  o.preference.audioInputDevice = "Desk";
  return o;
}

}  // namespace talvo::testing
