#pragma once

// The computer's real audio devices, through PortAudio.
//
// Every PortAudio call runs on one thread shared by all PortAudio backends
// of the process (PortAudio is not safe to call from two threads at once),
// and the calls that can hang (starting the library, opening, starting,
// stopping and closing a stream, trying a format) are bounded by a time-out:
// the caller gets kAudioTimedOut and the engine goes on. The device list is
// read once, when the backend is made: PortAudio sees devices plugged in
// later only after a restart of the process.
//
// A unit opens one PortAudio stream in initialize(), with 32-bit float
// samples, one buffer per channel and the fixed block size asked for; a
// unit with both directions opens one full-duplex stream, whose callback
// hands the input block over before it asks for the output block. A stream
// that PortAudio ends by itself (its thread stops on a host error) while
// the unit runs is started again at once, with a log line, as long as each
// restart brings blocks; otherwise it stays silent for the engine's
// watchdog to find.
//
// Exclusive use: PortAudio cannot say which process holds a device. A
// device that another process holds fails to open with kAudioDeviceBusy.
// An ALSA hardware device is held alone by whoever opens it, so taking it
// exclusively succeeds; a shared device (a sound server's, ALSA's mixing
// plug-ins) cannot be held alone and the request fails with
// kAudioBadParameter.
//
// Failures: PortAudio's errors become the layer's codes where one fits, else
// they keep PortAudio's own number; the PortAudio text of the last failure is
// kept (lastErrorText()) and logged once until it changes or a call succeeds.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioDeviceLayer.h"
#include "platform/audio/PortAudioDevices.h"

namespace talvo {

class PortAudioBackend final : public AudioBackend {
 public:
  struct Options {
    // Starting PortAudio probes every device ALSA's configuration names; it
    // happens once, at the server's start, and a slow machine must not be
    // taken for one without devices.
    std::chrono::nanoseconds startTimeout = std::chrono::seconds(60);
    std::chrono::nanoseconds callTimeout = std::chrono::seconds(5);  // any other call
  };

  // Null when PortAudio does not start (or does not answer in time).
  static std::unique_ptr<PortAudioBackend> create(Options options);
  ~PortAudioBackend() override;
  PortAudioBackend(const PortAudioBackend&) = delete;
  PortAudioBackend& operator=(const PortAudioBackend&) = delete;

  // ---- AudioBackend ----
  std::string_view name() const override { return "portaudio"; }
  AudioStatus listDevices(std::vector<AudioDeviceDescription>& devices) override;
  std::uint32_t deviceForUID(std::string_view uid) override;
  AudioStatus availableSampleRates(std::uint32_t deviceID, AudioDirection direction,
                                   std::vector<AudioSampleRateRange>& ranges) override;
  AudioStatus setNominalSampleRate(std::uint32_t deviceID, double sampleRate) override;
  AudioStatus exclusiveOwner(std::uint32_t deviceID, int& pid) override;
  AudioStatus setExclusive(std::uint32_t deviceID, bool exclusive) override;
  // Linux offers no such hint through PortAudio; nothing to ask.
  AudioStatus requestFullPerformance() override { return kAudioNoError; }
  AudioStatus findUnitComponent() override;
  AudioStatus createUnit(std::unique_ptr<AudioDeviceUnit>& unit) override;

  // The devices with PortAudio's own records behind them.
  std::vector<PortAudioDeviceEntry> entries() const;
  // The last failure with PortAudio's text, "" after a success.
  std::string lastErrorText() const;

  // Queues `work` on PortAudio's call thread behind every call before it;
  // tests occupy the thread with it to see what a hung call does.
  static void postToCallThread(std::function<void()> work);

  struct Session;
  class Unit;

 private:
  explicit PortAudioBackend(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session_;
};

}  // namespace talvo
