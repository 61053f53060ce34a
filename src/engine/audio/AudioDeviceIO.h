#pragma once

// The engine's connection to one input device and one output device: their
// set-up, start, close and restart, the two device callbacks, the ticks the
// callbacks drive, the one-second watchdog and the periodic reset, and the
// recording of device input 1.
//
// What drives the tick: the input callback, else (no input running) the
// output callback, else the fallback timer (480 frames every 10 ms at
// 48 kHz). The driving callbacks are the clock: each gets exactly one tick,
// in the order they came, with its own block when the engine had room for
// it (a free input slot and a free place in the request ring), else
// without; none is added or left out, whatever their times. The timer also runs from every (re)initialisation until the
// first device block arrives, so a device that starts but never calls back
// leaves no gap in the ticks.
//
// Threads:
//   engine queue   set-up, start, close, kickoff, the watchdog and reset
//                  checks, and every tick (the device ticks are run there by
//                  the tick pump thread, which waits for each);
//   audio threads  the callbacks: they copy floats between the device and
//                  the rings, step the ring indexes, queue a tick request in
//                  a preallocated lock-free ring and wake the pump with a
//                  semaphore. They allocate nothing, take no lock and post
//                  to no executor.
// What the callbacks lose (blocks without room, overflows the card
// reports) they only count; the watchdog's run writes the log line, and
// the devices' close or stop writes what is still held back then.
// The watchdog's timers, like the fallback tick's, run where the clock fires
// them: on the engine queue, or for a manual clock on the thread that
// advances it. In manual tick mode (tests) there is no pump thread either:
// whoever calls runPendingTicks() runs the queued ticks, so a test that
// drives a manual clock runs everything on its own thread.

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/audio/DeviceLossReport.h"
#include "engine/audio/DeviceRender.h"
#include "engine/audio/InputRecorder.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "platform/Clock.h"
#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

class ZRKAudioHandler;

struct AudioDeviceOptions {
  AudioBackend* backend = nullptr;   // null: no devices, the timer ticks
  ZRKAudioHelper* helper = nullptr;  // null with a backend: one of our own
  bool manualTicks = false;
  std::filesystem::path recordingPath;
  std::function<std::unique_ptr<RecordFile>()> recordFileFactory{};
};

// A tick asked for by a callback.
struct DeviceTickRequest {
  std::int32_t slot = -1;  // its block's input slot; -1: none
  std::int32_t frames = 0;
  std::uint32_t generation = 0;   // the set-up it belongs to
  std::int64_t arrivedNanos = 0;  // steady clock, when the block arrived
  std::int64_t arrivedClock = 0;  // the engine's clock, the same moment
  // Callbacks just before this one that found the request ring full: their
  // ticks run first, in order, without their blocks.
  std::uint32_t ticksBefore = 0;
};

// One producer (a device callback), one consumer (the tick pump).
class TickRequestRing {
 public:
  // Producer only: whether a push would succeed now (the consumer only
  // ever makes more room).
  bool hasRoom() const;
  bool push(const DeviceTickRequest& request);
  bool pop(DeviceTickRequest& request);

 private:
  static constexpr std::uint32_t kSize = 32;
  std::array<DeviceTickRequest, kSize> items_{};
  std::atomic<std::uint32_t> head_{0};  // next to write
  std::atomic<std::uint32_t> tail_{0};  // next to read
};

struct AudioDeviceCounters {
  std::uint64_t inputBlocks = 0;
  std::uint64_t outputBlocks = 0;
  std::uint64_t ignoredBlocks = 0;  // block size a tick cannot take
  // Driving callbacks whose block the engine had no room for (its input
  // slots or its request ring full: the engine that far behind); each
  // still got its tick, without the block.
  std::uint64_t blocksWithoutRoom = 0;
  std::uint64_t inputOverflows = 0;  // the device said it lost input
  std::uint64_t deviceTicks = 0;     // ticks a callback drove
  std::uint64_t resets = 0;          // periodic resets
  // The last device block's time from its arrival to the end of its tick
  // (its packets handed to the socket), in seconds.
  double lastBlockToPacketsSeconds = 0;
};

class AudioDeviceIO final : public AudioInputCallback, public AudioRenderCallback {
 public:
  AudioDeviceIO(ZRKAudioHandler& engine, AudioDeviceOptions options);
  ~AudioDeviceIO() override;
  AudioDeviceIO(const AudioDeviceIO&) = delete;
  AudioDeviceIO& operator=(const AudioDeviceIO&) = delete;

  // Starts audio (kickoff) and the watchdog and reset checks. Engine queue.
  void start();
  // Stops the checks, the pump and the devices, and completes a recording.
  // Not on the engine queue (it waits for it).
  void stop();

  // ---- Engine queue ----
  void kickoffAudio();
  bool initializeAudioDevices();
  bool configureAndInitializeAudioInput();
  bool configureAndInitializeAudioOutput();
  void closeAudioDevices();
  // Reports "<message> (<code>)" and answers true when `status` is a failure.
  bool checkError(AudioStatus status, std::string_view message);
  void monitorRecord();
  void monitorTimer();

  // Manual tick mode: runs the ticks the callbacks asked for; returns how many.
  int runPendingTicks();

  // ---- Read by the tick and the tests ----
  bool inputRunning() const { return inputRunning_.load(); }
  bool outputRunning() const { return outputRunning_.load(); }
  bool isDuplex() const { return isDuplex_.load(); }
  int inputChannels() const { return inputChannels_.load(); }
  int outputChannels() const { return outputChannels_.load(); }
  double lastCallback() const { return lastCallback_.load(); }
  double lastInputCallbackTime() const { return lastInputCallbackTime_.load(); }
  double lastOutputCallbackTime() const { return lastOutputCallbackTime_.load(); }
  double lastAutoResetTime() const { return lastAutoResetTime_.load(); }
  bool fallbackTimerRunning() const { return fallbackRunning_.load(); }
  AudioDeviceCounters counters() const;
  ZRKAudioHelper* helper() const { return helper_; }

  // The tick's stamp (every tick, whatever drove it).
  void stampTick(double now) { lastCallback_.store(now); }
  // The rings, once a device was set up (null before).
  DeviceRings* rings() { return rings_.get(); }
  GateState& gates() { return gates_; }
  RenderParameters& renderParameters() { return renderParameters_; }
  InputRecorder& recorder() { return *recorder_; }
  // Gate hold times start again (a device change); applied by the next tick.
  void requestGateReset() { gateResetWanted_.store(true); }
  bool takeGateReset() { return gateResetWanted_.exchange(false); }

  // ---- Device callbacks (audio threads) ----
  void audioInput(std::span<const float* const> channels, int frames, bool overflowed) override;
  void audioRender(std::span<float* const> channels, int frames) override;

 private:
  struct SetUpUnit;
  void ensureFallbackTimer();
  void cancelFallbackTimer();
  void handleRequest(const DeviceTickRequest& request, bool fromInput);
  void pumpLoop();
  void drainRequests(const std::function<void(const DeviceTickRequest&, bool)>& run);
  bool exclusiveAccess(std::uint32_t device, bool refuseOthers, std::string_view refusal);
  bool setSampleRate(std::uint32_t device, AudioDirection direction, std::string_view countMessage,
                     std::string_view unsupportedMessage, std::string_view setMessage);
  bool setClientSide(AudioDeviceUnit& unit, AudioDirection direction, std::string_view deviceMessage,
                     std::string_view clientMessage, std::string_view setMessage);
  void releaseExclusive(std::uint32_t device);
  void tellWorkingFine();
  void scheduleChecks();
  void reportLosses(double now);
  std::optional<std::string> pendingLossLine();
  int localHour() const;

  ZRKAudioHandler& engine_;
  AudioBackend* backend_;
  ZRKAudioHelper* helper_;
  std::unique_ptr<ZRKAudioHelper> ownHelper_;
  const bool manualTicks_;

  // Set up and closed on the engine queue only.
  std::unique_ptr<AudioDeviceUnit> inputUnit_;
  std::unique_ptr<AudioDeviceUnit> outputUnit_;
  std::uint32_t desiredDeviceInput_ = 0;
  std::uint32_t desiredDeviceOutput_ = 0;
  std::atomic<bool> inputRunning_{false};
  std::atomic<bool> outputRunning_{false};
  std::atomic<bool> isDuplex_{false};
  std::atomic<int> inputChannels_{0};
  std::atomic<int> outputChannels_{0};
  std::atomic<bool> fallbackRunning_{false};
  // Ticks since the last set-up that came from a device callback.
  bool deviceTicked_ = false;

  std::atomic<double> lastCallback_{0};
  std::atomic<double> lastInputCallbackTime_{0};
  std::atomic<double> lastOutputCallbackTime_{0};
  std::atomic<double> lastAutoResetTime_{0};

  std::unique_ptr<DeviceRings> rings_;
  GateState gates_;
  RenderParameters renderParameters_;
  std::atomic<bool> gateResetWanted_{false};
  std::unique_ptr<InputRecorder> recorder_;

  // The callbacks' side.
  std::atomic<std::uint32_t> generation_{0};
  TickRequestRing inputRequests_;
  TickRequestRing outputRequests_;
  sem_t wake_{};
  std::atomic<bool> pumpStopping_{false};
  std::thread pump_;
  std::atomic<std::uint64_t> inputBlocks_{0};
  std::atomic<std::uint64_t> outputBlocks_{0};
  std::atomic<std::uint64_t> ignoredBlocks_{0};
  std::atomic<std::uint64_t> blocksWithoutRoom_{0};
  std::atomic<std::uint64_t> inputOverflows_{0};
  // Callbacks whose requests found their ring full, not yet carried by a
  // request (each written by its own callback only; reset with the rings).
  std::atomic<std::uint32_t> inputTicksUnqueued_{0};
  std::atomic<std::uint32_t> outputTicksUnqueued_{0};
  std::atomic<std::uint64_t> deviceTicks_{0};
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<double> lastBlockToPackets_{0};

  // The log line of the input lost above; the engine queue only.
  DeviceLossReport lossReport_;

  std::unique_ptr<Timer> watchdogTimer_;
  std::unique_ptr<Timer> resetTimer_;
  std::atomic<bool> stopped_{false};
};

}  // namespace talvo
