/*
 * Reconciles the stored audio device choice with the devices the helper lists now.
 * settleAudioDevices picks an input and an output through settle, writes any change back into the
 * preference, and builds the channel-number lists through numbers. Every write to the preference
 * also sets preferenceChanged, so the caller knows the record must be saved.
 */
#include "app/core/AudioDeviceSelection.h"

#include <algorithm>

namespace talvo {

namespace {

// The stored name when listed, else the first listed device ("" with none).
std::string settle(const std::string& stored, const std::vector<std::string>& listed) {
  if (listed.empty()) return "";
  if (std::find(listed.begin(), listed.end(), stored) != listed.end()) return stored;
  return listed.front();
}

// Builds the choice list with "N/A" first, then "1" up to count. For example, count 2 gives
// {"N/A","1","2"}, and a count of zero or below leaves only "N/A".
std::vector<std::string> numbers(int count) {
  std::vector<std::string> list{"N/A"};
  for (int n = 1; n <= count; ++n) list.push_back(std::to_string(n));
  return list;
}

}  // namespace

AudioDeviceSelection settleAudioDevices(ZRKUserPreference& preference, const ZRKAudioHelper& helper) {
  AudioDeviceSelection selection;
  const std::vector<std::string> inputs = helper.inputDeviceList();
  const std::vector<std::string> outputs = helper.outputDeviceList();
  selection.anyDevice = !inputs.empty() || !outputs.empty();

  const std::string input = settle(preference.audioInputDevice, inputs);
  if (input != preference.audioInputDevice) {
    preference.audioInputDevice = input;
    selection.preferenceChanged = true;
  }
  // An empty input means there is neither a stored nor a listed input. The input list then keeps
  // its default {"N/A"}, and programFeed is left untouched.
  if (!input.empty()) {
    const int count = helper.numberOfInputChannels(input);
    selection.inputArray = numbers(count);
    // programFeed may range from 0 to count inclusive, which matches the list's indices, where 0
    // is "N/A". With count 2, a stored 3 or -1 is reset to 0.
    if (preference.programFeed < 0 || preference.programFeed > count) {
      preference.programFeed = 0;
      selection.preferenceChanged = true;
    }
    if (count == 0) {
      preference.channelInput.fill(0);
      selection.preferenceChanged = true;
    }
  }
  // With no output device listed the stored choice stays.
  if (!outputs.empty()) {
    const std::string output = settle(preference.audioOutputDevice, outputs);
    if (output != preference.audioOutputDevice) {
      preference.audioOutputDevice = output;
      selection.preferenceChanged = true;
    }
    const int count = helper.numberOfOutputChannels(output);
    selection.outputArray = numbers(count);
    if (count == 0) {
      preference.channelOutput.fill(0);
      selection.preferenceChanged = true;
    }
  }
  return selection;
}

}  // namespace talvo
