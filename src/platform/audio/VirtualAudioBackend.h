#pragma once

// In-process audio devices. A server without a sound card runs on them (the
// clocked mode delivers blocks at the devices' real pace from a thread of
// its own), and tests drive them by hand (the manual mode delivers a block
// only when pump() is called, on the calling thread, which then stands for
// the audio thread).
//
// In the clocked mode a device keeps the blocks its late clock thread has
// not read yet, up to its buffer's length (VirtualDeviceSpec::bufferFrames),
// and hands them over when the thread comes back; only older ones are lost,
// reported as an overflow with the next input block.
//
// Tests can also make any set-up or start step fail with a chosen status,
// hold the clock thread up, make a device's callbacks stall, unplug a
// device and plug it back, give it an exclusive owner, set what its inputs
// carry, run its clock off the host's by some parts per million and make it
// lose blocks; they read back what the render callback produced, how
// many units are open, and how late the clocked mode's thread woke (so that
// a test on real time can tell a loss the machine caused from one of the
// card's).
//
// Threads: every call may come from any thread. pump() and the clock thread
// call the callbacks without holding the backend's main lock, so a callback
// may not call the backend; stop() waits for a callback in progress.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

struct VirtualDeviceSpec {
  std::string uid;
  std::string name;
  int inputChannels = 0;
  int outputChannels = 0;
  // 44.1 to 48 kHz. Not from a braced list: GCC then warns falsely that
  // the list may be read uninitialised wherever a spec is built inline.
  std::vector<AudioSampleRateRange> sampleRates =
      std::vector<AudioSampleRateRange>(1, AudioSampleRateRange{44100, 48000});
  bool defaultInput = false;
  bool defaultOutput = false;
  // The recorded frames the card keeps for a reader that comes late (the
  // clocked mode): a process held up for less than this loses no block,
  // it gets the blocks it missed back to back, as from a real card. A
  // USB or PCI card under ALSA keeps two to four periods of 1,024 frames
  // (40 to 85 ms) and a sound server in front of it more: 4,800 frames
  // (100 ms at 48 kHz) cover the stops a busy virtual machine or a storm of
  // page faults gives (tens of milliseconds), while a longer stop still
  // loses input and says so, as an overflow.
  int bufferFrames = 4800;
};

// One wake of the clocked mode's thread that came as late as the card's
// buffer is long, or that lost blocks: what a test needs to tell a loss the
// machine caused (the thread kept from the processor past the buffer) from
// one the card caused.
struct VirtualClockLateWake {
  // From when the oldest block not yet handed over fell due on the card's
  // clock to the wake: the age of what the card held. Blocks older than
  // the buffer are lost, so a loss needs at least the buffer's length here.
  std::chrono::nanoseconds late{0};
  // Past the time the thread asked to wake at (the end of a hold asked
  // for, or its next block's time): the machine's own delay.
  std::chrono::nanoseconds overslept{0};
  // Holds asked for through holdClock() since the wake before.
  std::chrono::nanoseconds holdAsked{0};
  std::int64_t blocksLost = 0;  // older than the buffer, lost at this wake
};

// What the clocked mode's thread recorded of the wakes of the last unit
// started on a device, since that start. Written by the thread where it
// already holds the backend's lock, into storage made with the device, so
// the record costs the thread no allocation and no lock of its own.
struct VirtualClockRecord {
  static constexpr std::size_t kLateWakeCapacity = 256;
  std::uint64_t starts = 0;            // units started on the device since it was made
  std::chrono::nanoseconds period{0};  // one block of that unit on the host's clock
  std::uint64_t wakes = 0;             // wakes that handed a block over
  // At the last of them: the blocks fallen due on the card's clock since
  // the start (counted from time alone), and those the card still held,
  // recorded and not yet handed over. On a steady clock offset, every
  // block fallen due was delivered, lost, discarded or is held:
  // periodsDue == blocksDelivered + blocksLost + blocksDiscarded + blocksHeld.
  std::uint64_t periodsDue = 0;
  std::uint64_t blocksHeld = 0;
  std::uint64_t blocksDelivered = 0;  // blocks whose callbacks came
  std::uint64_t blocksLost = 0;       // older than the buffer when the thread came
  std::uint64_t blocksDiscarded = 0;  // lost as a test asked (loseBlocks)
  std::uint64_t overflowReports = 0;  // input blocks that said input was lost
  // The longest of any wake that handed a block over; the thread's
  // oversleep leaves out the holds asked for.
  std::chrono::nanoseconds longestLate{0};
  std::chrono::nanoseconds longestOverslept{0};
  // Wakes as late as the buffer is long, or that lost blocks: how many in
  // all, and the first kLateWakeCapacity of them in order.
  std::uint64_t lateWakeCount = 0;
  std::vector<VirtualClockLateWake> lateWakes;
};

// The steps a test can make fail.
enum class VirtualAudioStep {
  ListDevices,
  SampleRates,
  SetSampleRate,
  ExclusiveOwner,
  SetExclusive,
  FindUnit,
  CreateUnit,
  EnableIO,
  SetCurrentDevice,
  DeviceFormat,
  ClientFormat,
  SetClientFormat,
  MaximumFrames,
  SetBufferFrameSize,
  BufferFrameSize,
  SetInputCallback,
  SetRenderCallback,
  Initialize,
  Uninitialize,
  Start,
  Stop,
};
inline constexpr int kVirtualAudioStepCount = static_cast<int>(VirtualAudioStep::Stop) + 1;

class VirtualAudioBackend final : public AudioBackend {
 public:
  enum class Mode {
    Manual,   // blocks only through pump()
    Clocked,  // a thread delivers blocks to started units at their pace
  };

  // What a run without a sound card gets: one device with eight inputs and
  // eight outputs, the default in both directions.
  static std::vector<VirtualDeviceSpec> standardDevices();

  explicit VirtualAudioBackend(std::vector<VirtualDeviceSpec> devices = standardDevices(), Mode mode = Mode::Manual);
  ~VirtualAudioBackend() override;
  VirtualAudioBackend(const VirtualAudioBackend&) = delete;
  VirtualAudioBackend& operator=(const VirtualAudioBackend&) = delete;

  // ---- AudioBackend ----
  std::string_view name() const override { return "virtual"; }
  AudioStatus listDevices(std::vector<AudioDeviceDescription>& devices) override;
  std::uint32_t deviceForUID(std::string_view uid) override;
  AudioStatus availableSampleRates(std::uint32_t deviceID, AudioDirection direction,
                                   std::vector<AudioSampleRateRange>& ranges) override;
  AudioStatus setNominalSampleRate(std::uint32_t deviceID, double sampleRate) override;
  AudioStatus exclusiveOwner(std::uint32_t deviceID, int& pid) override;
  AudioStatus setExclusive(std::uint32_t deviceID, bool exclusive) override;
  AudioStatus requestFullPerformance() override { return kAudioNoError; }
  AudioStatus findUnitComponent() override;
  AudioStatus createUnit(std::unique_ptr<AudioDeviceUnit>& unit) override;

  // ---- Failure injection ----
  // The next `times` calls of the step fail with `status` (times < 0: every
  // call until cleared).
  void failStep(VirtualAudioStep step, AudioStatus status, int times = -1);
  void clearFailures();
  // Runs `action` within every call of the step, as a slow device call
  // would take its time (empty: none). It runs under the backend's lock and
  // must not call the backend.
  void onStep(VirtualAudioStep step, std::function<void()> action);
  // How often the step was called (failed calls included).
  int stepCalls(VirtualAudioStep step) const;

  // ---- Devices ----
  // Another process holds the device exclusively (-1: nobody).
  void setExclusiveOwner(std::string_view uid, int pid);
  int exclusiveOwnerOf(std::string_view uid) const;
  // A stalled device's units stay started but get no callbacks.
  void stall(std::string_view uid, bool stalled);
  // An unplugged device leaves the list, its identifier stops naming it and
  // its units get no more callbacks; plugged back, it is listed again under
  // a new identifier (as a system gives a returning device).
  void unplug(std::string_view uid);
  void replug(std::string_view uid);
  double nominalSampleRate(std::string_view uid) const;

  // What input channel `channel` of the device carries: the samples, played
  // in a loop block after block. Empty: silence (the default).
  void setInputSamples(std::string_view uid, int channel, std::vector<float> samples);

  // The device's sample clock runs `ppm` parts per million fast against the
  // host's (negative: slow), as every real card's crystal is off a little:
  // the clocked mode delivers its blocks that much more often, and
  // blockPeriod() says how long one takes on the host clock, for a test
  // that paces pump() by it.
  void setClockOffset(std::string_view uid, double ppm);
  // One block of the device's first started unit, in host nanoseconds (0
  // when none is started).
  double blockPeriod(std::string_view uid) const;
  // The device's next `count` blocks are lost: their callbacks never come
  // (pump() serves nothing for them; the clocked mode lets their time
  // pass). With `reportOverflow`, the input callback of the block after
  // them says that input was lost, as a card reports an overrun of its
  // buffer; without, nothing tells, as with a driver that drops blocks.
  void loseBlocks(std::string_view uid, int count, bool reportOverflow);
  // The clocked mode's thread is held up for `duration` once, from the next
  // time it wakes, as a busy machine or a stopped process holds it: the
  // devices' clocks run on meanwhile.
  void holdClock(std::chrono::nanoseconds duration);
  // What the clocked mode's thread recorded of the wakes of the last unit
  // started on the device (empty before any start).
  VirtualClockRecord clockRecord(std::string_view uid) const;

  // ---- Pumping (manual mode; also allowed in clocked mode) ----
  // One block for every started unit on the device: its input callback, then
  // its render callback. Returns the number of units served (0 when none is
  // started, or the device is stalled or unplugged).
  int pump(std::string_view uid);
  // What the render callback wrote into output channel `channel` in the last
  // block (block-size samples), empty before any.
  std::vector<float> lastOutput(std::string_view uid, int channel) const;
  // Blocks delivered to the device's units since it was created.
  std::uint64_t blocksDelivered(std::string_view uid) const;

  // ---- Units ----
  int openUnitCount() const;     // created and not yet destroyed
  int startedUnitCount() const;  // started and not stopped
  int initializedUnitCount() const;

  class Unit;
  struct Device;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread clockThread_;
};

}  // namespace talvo
