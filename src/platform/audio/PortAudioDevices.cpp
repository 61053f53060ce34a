/*
 * Turns PortAudio's raw device records into the backend's device list, maps PortAudio error
 * numbers to the audio layer's status codes, and turns the sample rates that passed a trial into
 * ranges. describePortAudioDevices filters and numbers the records and builds each identifier with
 * portAudioDeviceUID. The other two functions stand alone, keep no state and touch no PortAudio
 * stream.
 */
#include "platform/audio/PortAudioDevices.h"

#include <portaudio.h>

#include <algorithm>
#include <map>
#include <utility>

namespace talvo {

// Instance 1 gets no suffix, so a device that appears only once keeps the plain "<host
// API>:<name>" form.
std::string portAudioDeviceUID(const std::string& hostApi, const std::string& name, int instance) {
  std::string uid = hostApi + ":" + name;
  if (instance > 1) uid += "#" + std::to_string(instance);
  return uid;
}

std::vector<PortAudioDeviceEntry> describePortAudioDevices(const std::vector<PortAudioDeviceInfo>& devices) {
  std::vector<PortAudioDeviceEntry> entries;
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const PortAudioDeviceInfo& info : devices) {
    const int inputs = std::clamp(info.maxInputChannels, 0, kAudioMaxChannels);
    const int outputs = std::clamp(info.maxOutputChannels, 0, kAudioMaxChannels);
    // The skip comes before the instance count, so a twin record with no channels, or one with a
    // negative index, never shifts the "#2" of a usable device.
    if ((inputs == 0 && outputs == 0) || info.index < 0) continue;
    // Example: two ALSA records both named "USB Card" get instances 1 and 2, giving "ALSA:USB
    // Card" and then "ALSA:USB Card#2".
    const int instance = ++seen[{info.hostApi, info.name}];
    PortAudioDeviceEntry entry;
    entry.info = info;
    AudioDeviceDescription& d = entry.description;
    // Index 0 becomes ID 1, so no listed device ever gets ID 0.
    d.deviceID = static_cast<std::uint32_t>(info.index) + 1;
    d.uid = portAudioDeviceUID(info.hostApi, info.name, instance);
    d.name = info.defaultHostApi ? info.name : info.name + " (" + info.hostApi + ")";
    d.inputChannels = inputs;
    d.outputChannels = outputs;
    d.defaultInput = info.defaultInput && inputs > 0;
    d.defaultOutput = info.defaultOutput && outputs > 0;
    // Decided by text alone: only an ALSA record whose name contains "(hw:" counts as a device one
    // process holds alone.
    entry.exclusiveByNature = info.hostApi == "ALSA" && info.name.find("(hw:") != std::string::npos;
    entries.push_back(std::move(entry));
  }
  return entries;
}

AudioStatus audioStatusFromPortAudio(int paError) {
  switch (paError) {
    case paNoError:
      return kAudioNoError;
    case paNotInitialized:
    case paHostApiNotFound:
    case paInvalidHostApi:
      return kAudioNoUnit;
    case paInvalidDevice:
      return kAudioBadDevice;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
      return kAudioUnsupportedFormat;
    case paInvalidFlag:
    case paBadIODeviceCombination:
    case paBufferTooBig:
    case paBufferTooSmall:
    case paNullCallback:
    case paBadStreamPtr:
    case paIncompatibleHostApiSpecificStreamInfo:
    case paStreamIsStopped:
    case paStreamIsNotStopped:
      return kAudioBadParameter;
    case paDeviceUnavailable:
      return kAudioDeviceBusy;
    case paTimedOut:
      return kAudioTimedOut;
    case paUnanticipatedHostError:
    case paInternalError:
      return kAudioUnspecified;
    default:
      // Any other value is returned unchanged, so the caller still sees which PortAudio error it
      // was.
      return paError;
  }
}

// Example: {48000, 44100, 48000} sorts to {44100, 48000, 48000}, loses the repeat, and yields
// [44100,44100] and [48000,48000]. An empty list yields no ranges.
std::vector<AudioSampleRateRange> sampleRateRanges(std::vector<double> supportedRates) {
  std::sort(supportedRates.begin(), supportedRates.end());
  supportedRates.erase(std::unique(supportedRates.begin(), supportedRates.end()), supportedRates.end());
  std::vector<AudioSampleRateRange> ranges;
  ranges.reserve(supportedRates.size());
  for (double rate : supportedRates) ranges.push_back({rate, rate});
  return ranges;
}

}  // namespace talvo
