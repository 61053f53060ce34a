#pragma once

// The chosen input and output devices at start: a stored device that is no
// longer listed is replaced by the first listed one, an empty choice takes
// the first listed one, and the device input and output numbers the tables
// offer follow the chosen devices' channel counts.

#include <string>
#include <vector>

#include "engine/audio/ZRKAudioDevice.h"
#include "model/ZRKUserPreference.h"

namespace talvo {

struct AudioDeviceSelection {
  bool preferenceChanged = false;               // the record changed (a restore saves it at once)
  std::vector<std::string> inputArray{"N/A"};   // "N/A", "1" .. input count
  std::vector<std::string> outputArray{"N/A"};  // "N/A", "1" .. output count
  bool anyDevice = false;                       // at least one input or output device is listed
};

AudioDeviceSelection settleAudioDevices(ZRKUserPreference& preference, const ZRKAudioHelper& helper);

}  // namespace talvo
