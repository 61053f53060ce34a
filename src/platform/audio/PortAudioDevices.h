#pragma once

// What the PortAudio backend makes of PortAudio's own device records: the
// identifiers, names and channel counts the device list shows, and the
// layer's status for a PortAudio error. Plain functions, so that tests can
// feed them any list a machine might give.

#include <string>
#include <vector>

#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

// One device as PortAudio describes it.
struct PortAudioDeviceInfo {
  int index = -1;       // PortAudio's device index in this run
  std::string hostApi;  // the host API's name ("ALSA", "OSS", ...)
  bool defaultHostApi = false;
  std::string name;
  int maxInputChannels = 0;
  int maxOutputChannels = 0;
  bool defaultInput = false;  // PortAudio's default input device
  bool defaultOutput = false;
  double defaultSampleRate = 0;
  double lowInputLatency = 0;  // seconds, PortAudio's suggestion for live use
  double lowOutputLatency = 0;
};

// One device of the backend's list.
struct PortAudioDeviceEntry {
  PortAudioDeviceInfo info;
  AudioDeviceDescription description;
  // Opening the device keeps every other process out of it (an ALSA
  // hardware device); shared devices (a sound server's, ALSA's mixing
  // plug-ins) can never be held alone.
  bool exclusiveByNature = false;
};

// The device list: devices with no channel in either direction are left
// out; channel counts are capped at kAudioMaxChannels. The UID is
// "<host API>:<device name>", and a device whose host API and name repeat an
// earlier device's gets "#2", "#3", ... after it, so every UID of a list is
// different and the same hardware keeps its UID from run to run. Devices of
// the default host API show their own name; others show the host API in
// brackets after it, so that the same card seen through two host APIs never
// shows one name for two devices. The identifier is PortAudio's index + 1.
std::vector<PortAudioDeviceEntry> describePortAudioDevices(const std::vector<PortAudioDeviceInfo>& devices);

std::string portAudioDeviceUID(const std::string& hostApi, const std::string& name, int instance);

// The layer's status for a PortAudio error (a PaError); errors the layer
// has no code for keep their own (negative) number.
AudioStatus audioStatusFromPortAudio(int paError);

// The rates the backend offers to try: PortAudio cannot list a device's
// rates, only say whether one works.
inline constexpr double kPortAudioCandidateRates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                                                      44100, 48000, 88200, 96000, 176400, 192000};

// One range per supported rate, lowest first, each rate once.
std::vector<AudioSampleRateRange> sampleRateRanges(std::vector<double> supportedRates);

}  // namespace talvo
