#pragma once

// Our layer over the computer's audio devices: the device list, each
// device's sample rates and exclusive use, and device I/O units that run one
// device's input, output or both with a fixed block size and call back on the
// backend's real-time thread.
//
// The engine drives a unit step by step (enable the directions, choose the
// device, read and set the formats, set the block size, install the
// callbacks, initialise, start), so that every step can fail on its own with
// a status the engine reports with the step's own message. A backend may do
// the real work in any step (PortAudio opens its stream in initialize());
// the earlier steps then only check and record what was asked.
//
// Threads: every call except the two callbacks comes from one thread at a
// time (the engine queue) and may block; a backend bounds a call that can
// hang by a time-out and answers kAudioTimedOut. The callbacks run on the
// backend's own thread; they must not allocate, take the engine's locks or
// post to an executor, and a backend never calls them for a unit after its
// stop() (or destructor) has returned.
//
// This layer includes nothing else of ours.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// 0 is success; anything else is a failure code. Codes made of four
// printable characters are reported as those characters in quotes, others
// as a decimal number (a PortAudio error, for example, is negative).
using AudioStatus = std::int32_t;

constexpr AudioStatus audioFourCharCode(char a, char b, char c, char d) {
  return static_cast<AudioStatus>((static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
                                  (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
                                  (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(d)));
}

inline constexpr AudioStatus kAudioNoError = 0;
// A parameter the call cannot take (a direction the device lacks, a block
// size out of range, a call out of order).
inline constexpr AudioStatus kAudioBadParameter = -50;
// No device has that identifier (any more).
inline constexpr AudioStatus kAudioBadDevice = audioFourCharCode('!', 'd', 'e', 'v');
// The device cannot run at that sample rate or in that format.
inline constexpr AudioStatus kAudioUnsupportedFormat = audioFourCharCode('!', 'd', 'a', 't');
// Another process holds the device exclusively.
inline constexpr AudioStatus kAudioDeviceBusy = audioFourCharCode('h', 'o', 'g', '!');
// The device stopped working or went away while in use.
inline constexpr AudioStatus kAudioDeviceGone = audioFourCharCode('g', 'o', 'n', 'e');
// The backend has no I/O units to offer (its library did not start).
inline constexpr AudioStatus kAudioNoUnit = audioFourCharCode('!', 'u', 'n', 't');
// A device call did not answer within its time-out.
inline constexpr AudioStatus kAudioTimedOut = audioFourCharCode('t', 'i', 'm', 'e');
// Any other failure of the backend's library.
inline constexpr AudioStatus kAudioUnspecified = audioFourCharCode('w', 'h', 'a', 't');

// The status as a report shows it: 'fmt?' (quotes included) when all four
// bytes, most significant first, are printable characters, else decimal.
std::string audioStatusText(AudioStatus status);

enum class AudioDirection { Input, Output };

// A device as the backend lists it. `uid` stays the same for the same device
// from run to run; `deviceID` names it in this run only (0 is never used).
struct AudioDeviceDescription {
  std::uint32_t deviceID = 0;
  std::string uid;
  std::string name;
  int inputChannels = 0;
  int outputChannels = 0;
  bool defaultInput = false;   // the system's default input device
  bool defaultOutput = false;  // the system's default output device

  int channels(AudioDirection direction) const {
    return direction == AudioDirection::Input ? inputChannels : outputChannels;
  }
};

// Nominal sample rates a device runs at: every rate in [minimum, maximum].
struct AudioSampleRateRange {
  double minimum = 0;
  double maximum = 0;
};

// Samples are 32-bit floats, one buffer per channel (non-interleaved).
struct AudioStreamFormat {
  double sampleRate = 0;
  int channels = 0;
  int bitsPerChannel = 32;
};

inline constexpr int kAudioMaxChannels = 256;

// Block sizes a unit accepts (frames per callback).
inline constexpr bool isAudioBlockSize(int frames) {
  return frames == 120 || frames == 240 || frames == 480 || frames == 960;
}

// Called on the backend's thread with one block of the device's input:
// `channels` holds one pointer per device input channel, each to `frames`
// samples, valid only during the call. `overflowed`: the device reports
// that input was lost before this block (it came too late for the device's
// buffer), so the gap before it is a loss, not blocks held back.
class AudioInputCallback {
 public:
  virtual ~AudioInputCallback() = default;
  virtual void audioInput(std::span<const float* const> channels, int frames, bool overflowed) = 0;
};

// Called on the backend's thread for one block of the device's output: fill
// `channels` (one pointer per device output channel, `frames` samples each).
class AudioRenderCallback {
 public:
  virtual ~AudioRenderCallback() = default;
  virtual void audioRender(std::span<float* const> channels, int frames) = 0;
};

// One device I/O unit. The set-up calls come in this order and each may
// fail: enableIO for each direction, setCurrentDevice, the formats, the block
// size, the callbacks, initialize; then start. A unit with input and output
// enabled runs both directions of its device, the input callback before the
// render callback of the same block.
class AudioDeviceUnit {
 public:
  // Stops and releases the unit; no callback runs once it returns.
  virtual ~AudioDeviceUnit() = default;

  virtual AudioStatus enableIO(AudioDirection direction, bool enable) = 0;
  virtual AudioStatus setCurrentDevice(std::uint32_t deviceID) = 0;
  // The device side of a direction's stream.
  virtual AudioStatus deviceFormat(AudioDirection direction, AudioStreamFormat& format) = 0;
  // The server side: what the callbacks see.
  virtual AudioStatus clientFormat(AudioDirection direction, AudioStreamFormat& format) = 0;
  virtual AudioStatus setClientFormat(AudioDirection direction, const AudioStreamFormat& format) = 0;
  virtual AudioStatus setMaximumFramesPerBlock(int frames) = 0;
  // The fixed block size of the device's callbacks.
  virtual AudioStatus setBufferFrameSize(int frames) = 0;
  virtual AudioStatus bufferFrameSize(int& frames) = 0;
  // Null removes a callback. The callback objects must outlive the unit.
  virtual AudioStatus setInputCallback(AudioInputCallback* callback) = 0;
  virtual AudioStatus setRenderCallback(AudioRenderCallback* callback) = 0;
  virtual AudioStatus initialize() = 0;
  virtual AudioStatus uninitialize() = 0;
  virtual AudioStatus start() = 0;
  // Returns once no callback of the unit runs, and none starts after.
  virtual AudioStatus stop() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // "portaudio" or "virtual".
  virtual std::string_view name() const = 0;

  // Every device, in the system's order; a device with inputs and outputs
  // is one entry.
  virtual AudioStatus listDevices(std::vector<AudioDeviceDescription>& devices) = 0;
  // The device with that UID now, 0 when none is present.
  virtual std::uint32_t deviceForUID(std::string_view uid) = 0;

  virtual AudioStatus availableSampleRates(std::uint32_t deviceID, AudioDirection direction,
                                           std::vector<AudioSampleRateRange>& ranges) = 0;
  virtual AudioStatus setNominalSampleRate(std::uint32_t deviceID, double sampleRate) = 0;

  // The process that holds the device exclusively, -1 for none.
  virtual AudioStatus exclusiveOwner(std::uint32_t deviceID, int& pid) = 0;
  // Takes (or gives back) exclusive use of the device for this process.
  virtual AudioStatus setExclusive(std::uint32_t deviceID, bool exclusive) = 0;

  // Asks the system not to trade audio performance for power.
  virtual AudioStatus requestFullPerformance() = 0;

  // Whether the backend can make I/O units at all.
  virtual AudioStatus findUnitComponent() = 0;
  virtual AudioStatus createUnit(std::unique_ptr<AudioDeviceUnit>& unit) = 0;
};

// ---- Choosing a backend ------------------------------------------------------

enum class AudioBackendKind { Auto, PortAudio, Virtual };

// "auto", "portaudio" or "virtual"; false for anything else.
bool parseAudioBackendKind(std::string_view text, AudioBackendKind& kind);

struct AudioBackendChoice {
  std::unique_ptr<AudioBackend> backend;  // null only when `missingRequired`
  // One line for the log when auto fell back to the virtual devices.
  std::string notice;
  // PortAudio was required and found no device (or is not built in).
  bool missingRequired = false;
  std::string error;
};

// auto: PortAudio when it lists at least one device, else the virtual
// devices (clocked) with a notice. portaudio: PortAudio with at least one
// device, else `missingRequired`. virtual: the virtual devices (clocked).
AudioBackendChoice chooseAudioBackend(AudioBackendKind kind);

// Makes the PortAudio backend, or null when it cannot start.
using AudioBackendFactory = std::function<std::unique_ptr<AudioBackend>()>;
// The same choice with the PortAudio backend made by `portAudio` (tests give
// one that finds no device, or none at all); null: makePortAudioBackend.
AudioBackendChoice chooseAudioBackend(AudioBackendKind kind, const AudioBackendFactory& portAudio);

// The PortAudio backend, or null when this build has none or PortAudio does
// not start. Defined by the PortAudio backend's own source file.
std::unique_ptr<AudioBackend> makePortAudioBackend();

}  // namespace talvo
