/*
 * Simulates audio devices in memory so that tests can drive the audio layer without hardware. The
 * backend owns a Shared block that holds the devices, every open unit, the injected failures and
 * the call counts, all guarded by one main mutex. Every backend and unit call first passes
 * Shared::step, which counts it and may answer an injected failure. Blocks reach a started unit in
 * two ways: in Manual mode when a test calls pump(), and in Clocked mode from a thread that wakes
 * at each unit's block time. In both modes serveUnit reads the input under the main lock, then
 * runs the unit's callbacks with only the unit's callbackMutex held.
 */
#include "platform/audio/VirtualAudioBackend.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <utility>

#include "platform/audio/VirtualCardClock.h"

namespace talvo {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The upper bound for both setMaximumFramesPerBlock and setBufferFrameSize; each accepts 1 to 4096
// frames.
constexpr int kMaxBlockFrames = 4096;

}  // namespace

// One simulated card. Devices are never removed from Shared::devices, so a Device pointer held by
// a unit or by lastOutput() stays valid for as long as Shared lives.
struct VirtualAudioBackend::Device {
  VirtualDeviceSpec spec;
  std::uint32_t id = 0;  // 0 while unplugged
  // Grows on every unplug: a unit made for an earlier plug-in is dead.
  std::uint32_t generation = 0;
  // A stalled device keeps its units started but makes them undeliverable: pump() and the clock
  // thread hand them no block.
  bool stalled = false;
  // Read live by blockPeriodNanos, so a rate change also changes the period of a unit that is
  // already started.
  double nominalRate = 48000;
  // -1 when no process holds the device; otherwise start() and setExclusive() from a different pid
  // answer kAudioDeviceBusy.
  int exclusivePid = -1;
  // One looping sample list per input channel, with inputPosition holding the read index. Both
  // belong to the device, so two units reading the same device advance the same positions.
  std::vector<std::vector<float>> inputSamples;
  std::vector<std::size_t> inputPosition;
  // Input blocks gathered on this device by any unit since it was made; it is never reset, not
  // even by start().
  std::uint64_t blocks = 0;
  // Scales the block rate: 512 frames at 48000 Hz take about 10,666,667 ns, and at +100 ppm about
  // 10,665,600 ns.
  double clockOffsetPpm = 0;
  // Blocks still to lose, and whether the block after them reports it.
  int blocksToLose = 0;
  bool reportLoss = false;
  // Set by a reported lost block or by overflow(); cleared by the next gatherInput of a unit with
  // input enabled, which reports it.
  bool overflowPending = false;
  // The clock record of the last unit started on the device (its serial),
  // kept here so that it outlives the unit; its late wakes go into the
  // array, made with the device, so the clock thread never allocates.
  std::uint64_t recordedUnit = 0;
  SteadyTime recordFrom{};  // the unit's first block fell due then
  VirtualClockRecord record;
  std::array<VirtualClockLateWake, VirtualClockRecord::kLateWakeCapacity> lateWakes{};
  // What the last render wrote; guarded by outputMutex (a leaf lock, taken
  // by the callback's thread after the render).
  mutable std::mutex outputMutex;
  std::vector<std::vector<float>> lastOutput;
};

// State shared by the backend, its units and the clock thread. Each holds it through a shared_ptr,
// so a unit that outlives the backend still finds its devices and its lock.
struct VirtualAudioBackend::Shared {
  Mode mode = Mode::Manual;
  mutable std::mutex mutex;
  // Notified on start, stall, replug, holdClock and destruction, so the clock thread can work out
  // its next wake again.
  std::condition_variable clockWake;
  bool stopping = false;
  std::chrono::nanoseconds clockHold{0};  // the clock thread's next hold-up
  std::vector<std::unique_ptr<Device>> devices;
  // IDs are never reused: a replugged device takes the next number, so an ID from before the
  // unplug finds nothing.
  std::uint32_t nextID = 100;
  // Serials start at 1, so serial 0 can stand for "before every unit" in the serving loops.
  std::uint64_t nextUnitSerial = 1;
  std::vector<Unit*> units;  // every open unit, in creation order
  struct Failure {
    AudioStatus status = kAudioNoError;
    int remaining = 0;  // < 0: every call
  };
  std::array<Failure, kVirtualAudioStepCount> failures{};
  std::array<int, kVirtualAudioStepCount> calls{};
  std::array<std::function<void()>, kVirtualAudioStepCount> actions{};

  // Counts the call, runs its action and answers the injected status, if
  // any. Lock held.
  AudioStatus step(VirtualAudioStep which) {
    // The call is counted and its action run even when no failure is set. The action runs with the
    // main lock held.
    const auto i = static_cast<std::size_t>(which);
    ++calls[i];
    if (actions[i]) actions[i]();
    Failure& failure = failures[i];
    // Example: a failure set with times 2 fails the next two calls and then lets calls pass; with
    // times -1 it fails every call, because remaining is never decremented; with times 0 it never
    // fails.
    if (failure.status == kAudioNoError || failure.remaining == 0) return kAudioNoError;
    if (failure.remaining > 0) --failure.remaining;
    return failure.status;
  }

  Device* byID(std::uint32_t id) {
    // Unplugged devices carry ID 0, so a zero ID must never match them.
    if (id == 0) return nullptr;
    for (auto& device : devices) {
      if (device->id == id) return device.get();
    }
    return nullptr;
  }

  // Finds unplugged devices too, which lets the test hooks and replug() reach a device while it is
  // out.
  Device* byUID(std::string_view uid) {
    for (auto& device : devices) {
      if (device->spec.uid == uid) return device.get();
    }
    return nullptr;
  }

  const Device* byUID(std::string_view uid) const { return const_cast<Shared*>(this)->byUID(uid); }
};

// A device unit bound to one device. It is set up through the setters before initialize(); after
// that the setters answer kAudioBadParameter. It registers itself in Shared::units for as long as
// it exists.
class VirtualAudioBackend::Unit final : public AudioDeviceUnit {
 public:
  explicit Unit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    serial_ = shared_->nextUnitSerial++;
    shared_->units.push_back(this);
  }

  // Halting first waits out any block in progress. Only then is the unit removed from the list,
  // under the lock, so the clock thread and pump() can no longer find it.
  ~Unit() override {
    halt();
    std::lock_guard lock(shared_->mutex);
    auto& units = shared_->units;
    units.erase(std::remove(units.begin(), units.end(), this), units.end());
  }

  AudioStatus enableIO(AudioDirection direction, bool enable) override {
    std::lock_guard lock(shared_->mutex);
    // The injected status is checked before the unit's own state, so a test failure answers even
    // where the state would also refuse.
    if (AudioStatus s = shared_->step(VirtualAudioStep::EnableIO)) return s;
    if (initialized_) return kAudioBadParameter;
    (direction == AudioDirection::Input ? inputEnabled_ : outputEnabled_) = enable;
    return kAudioNoError;
  }

  AudioStatus setCurrentDevice(std::uint32_t deviceID) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::SetCurrentDevice)) return s;
    if (initialized_) return kAudioBadParameter;
    Device* device = shared_->byID(deviceID);
    if (!device) return kAudioBadDevice;
    device_ = device;
    // Remembering the generation lets alive() tell that this plug-in was later unplugged, even
    // after a replug gives the device a nonzero ID again.
    generation_ = device->generation;
    // Client formats reset to the device's nominal rate and full channel counts, at 32 bits.
    inputFormat_ = AudioStreamFormat{device->nominalRate, device->spec.inputChannels, 32};
    outputFormat_ = AudioStreamFormat{device->nominalRate, device->spec.outputChannels, 32};
    return kAudioNoError;
  }

  AudioStatus deviceFormat(AudioDirection direction, AudioStreamFormat& format) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::DeviceFormat)) return s;
    if (!alive()) return kAudioBadDevice;
    const int channels =
        direction == AudioDirection::Input ? device_->spec.inputChannels : device_->spec.outputChannels;
    // A direction in which the device has no channels is a bad parameter, not a missing device.
    if (channels == 0) return kAudioBadParameter;
    format = AudioStreamFormat{device_->nominalRate, channels, 32};
    return kAudioNoError;
  }

  AudioStatus clientFormat(AudioDirection direction, AudioStreamFormat& format) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::ClientFormat)) return s;
    if (!alive()) return kAudioBadDevice;
    format = direction == AudioDirection::Input ? inputFormat_ : outputFormat_;
    return kAudioNoError;
  }

  AudioStatus setClientFormat(AudioDirection direction, const AudioStreamFormat& format) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::SetClientFormat)) return s;
    if (!alive() || initialized_) return kAudioBadParameter;
    const int deviceChannels =
        direction == AudioDirection::Input ? device_->spec.inputChannels : device_->spec.outputChannels;
    // Example: with an 8-output device, 2 output channels are accepted, while 0 or 9 give
    // kAudioBadParameter.
    if (format.channels < 1 || format.channels > deviceChannels || format.channels > kAudioMaxChannels) {
      return kAudioBadParameter;
    }
    // The devices never resample.
    if (format.sampleRate != device_->nominalRate || format.bitsPerChannel != 32) return kAudioUnsupportedFormat;
    (direction == AudioDirection::Input ? inputFormat_ : outputFormat_) = format;
    return kAudioNoError;
  }

  AudioStatus setMaximumFramesPerBlock(int frames) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::MaximumFrames)) return s;
    if (frames < 1 || frames > kMaxBlockFrames || initialized_) return kAudioBadParameter;
    maximumFrames_ = frames;
    return kAudioNoError;
  }

  AudioStatus setBufferFrameSize(int frames) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::SetBufferFrameSize)) return s;
    if (frames < 1 || frames > kMaxBlockFrames || initialized_) return kAudioBadParameter;
    bufferFrames_ = frames;
    return kAudioNoError;
  }

  // Answers even without a device, with the default of 512 until a size is set.
  AudioStatus bufferFrameSize(int& frames) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::BufferFrameSize)) return s;
    frames = bufferFrames_;
    return kAudioNoError;
  }

  AudioStatus setInputCallback(AudioInputCallback* callback) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::SetInputCallback)) return s;
    if (initialized_) return kAudioBadParameter;
    inputCallback_ = callback;
    return kAudioNoError;
  }

  AudioStatus setRenderCallback(AudioRenderCallback* callback) override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::SetRenderCallback)) return s;
    if (initialized_) return kAudioBadParameter;
    renderCallback_ = callback;
    return kAudioNoError;
  }

  AudioStatus initialize() override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::Initialize)) return s;
    // A second initialize() succeeds without rebuilding anything.
    if (initialized_) return kAudioNoError;
    if (!alive() || (!inputEnabled_ && !outputEnabled_)) return kAudioBadParameter;
    // Example: setBufferFrameSize(2048) with the default maximum of 1024 fails here, not in the
    // setter.
    if (bufferFrames_ > maximumFrames_) return kAudioBadParameter;
    if (inputEnabled_ && device_->spec.inputChannels == 0) return kAudioBadParameter;
    if (outputEnabled_ && device_->spec.outputChannels == 0) return kAudioBadParameter;
    // Every buffer the callbacks use is made here, so a block allocates
    // nothing.
    const auto frames = static_cast<std::size_t>(bufferFrames_);
    inputBuffers_.assign(inputEnabled_ ? static_cast<std::size_t>(inputFormat_.channels) : 0,
                         std::vector<float>(frames, 0.0f));
    outputBuffers_.assign(outputEnabled_ ? static_cast<std::size_t>(outputFormat_.channels) : 0,
                          std::vector<float>(frames, 0.0f));
    inputPointers_.clear();
    for (auto& buffer : inputBuffers_) inputPointers_.push_back(buffer.data());
    outputPointers_.clear();
    for (auto& buffer : outputBuffers_) outputPointers_.push_back(buffer.data());
    if (outputEnabled_) {
      std::lock_guard output(device_->outputMutex);
      // One row per output channel, with capacity reserved for a whole block, so runBlock's assign
      // of the same length reuses that storage.
      device_->lastOutput.assign(outputBuffers_.size(), {});
      for (auto& row : device_->lastOutput) row.reserve(frames);
    }
    initialized_ = true;
    return kAudioNoError;
  }

  AudioStatus uninitialize() override {
    // Halting comes before the injected status, so a failing uninitialize() still stops the unit,
    // although initialized_ stays true.
    halt();
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::Uninitialize)) return s;
    initialized_ = false;
    return kAudioNoError;
  }

  AudioStatus start() override {
    std::lock_guard lock(shared_->mutex);
    if (AudioStatus s = shared_->step(VirtualAudioStep::Start)) return s;
    if (!initialized_) return kAudioBadParameter;
    // Order of checks: injected status, then not initialized (bad parameter), then device gone,
    // then the device held by another process (busy).
    if (!alive()) return kAudioDeviceGone;
    if (device_->exclusivePid >= 0 && device_->exclusivePid != ::getpid()) return kAudioDeviceBusy;
    started_ = true;
    // How many blocks the card's own buffer holds: a spec buffer of 2048 frames with 512-frame
    // blocks gives 4. The result of the division rounds down.
    const int keptBlocks = device_->spec.bufferFrames / std::max(bufferFrames_, 1);
    const SteadyTime firstDue = std::chrono::steady_clock::now() + blockPeriod();
    clock_.start(firstDue, keptBlocks);
    Device& device = *device_;
    // The clock record starts afresh for this unit; only its count of starts carries over from the
    // previous unit.
    const std::uint64_t starts = device.record.starts + 1;
    device.record = VirtualClockRecord{};
    device.record.starts = starts;
    device.record.period = blockPeriod();
    device.recordedUnit = serial_;
    device.recordFrom = firstDue;
    // Wakes the clock thread so it can plan for the new first block time.
    shared_->clockWake.notify_all();
    return kAudioNoError;
  }

  AudioStatus stop() override {
    {
      std::lock_guard lock(shared_->mutex);
      // A stop() failed by a test leaves the unit running.
      if (AudioStatus s = shared_->step(VirtualAudioStep::Stop)) return s;
    }
    // Called outside the lock because halt() takes the main lock and then callbackMutex itself.
    halt();
    return kAudioNoError;
  }

  // Stops whatever a test injected: a unit going away must never be called
  // back again.
  void halt() {
    {
      std::lock_guard lock(shared_->mutex);
      started_ = false;
    }
    // A block in progress finishes first.
    std::lock_guard callback(callbackMutex_);
  }

  // ---- Used by the backend, main lock held ----
  bool alive() const { return device_ != nullptr && device_->id != 0 && device_->generation == generation_; }
  bool deliverable() const { return started_ && alive() && !device_->stalled; }
  bool started() const { return started_; }
  bool initialized() const { return initialized_; }
  std::uint64_t serial() const { return serial_; }
  Device* device() const { return device_; }
  VirtualCardClock& clock() { return clock_; }
  std::chrono::nanoseconds blockPeriod() const { return std::chrono::nanoseconds(std::llround(blockPeriodNanos())); }
  // Falls back to 48000 Hz with no offset when the unit has no device, so the period stays finite.
  double blockPeriodNanos() const {
    const double rate = device_ != nullptr && device_->nominalRate > 0 ? device_->nominalRate : 48000.0;
    const double offset = device_ != nullptr ? device_->clockOffsetPpm : 0.0;
    return 1e9 * bufferFrames_ / (rate * (1 + offset * 1e-6));
  }
  // A lost block: its time passes, no callback comes. Main lock held.
  bool loseBlock() {
    // The block's time has passed but nothing is delivered. The clock record counts the block only
    // while it belongs to this unit.
    if (device_ == nullptr || device_->blocksToLose <= 0) return false;
    --device_->blocksToLose;
    if (device_->reportLoss) device_->overflowPending = true;
    if (device_->recordedUnit == serial_) ++device_->record.blocksDiscarded;
    return true;
  }

  // Notes a wake of the clock thread that hands this unit's oldest held
  // block over (after losing `dropped` older ones): `late` since that block
  // fell due, `overslept` past the time the thread asked to wake at, after
  // `holdAsked` of holds a test asked for. Main lock held; no allocation.
  void noteWake(SteadyTime now, std::chrono::nanoseconds late, std::chrono::nanoseconds overslept,
                std::chrono::nanoseconds holdAsked, std::int64_t dropped) {
    // Only the unit that owns the device's record writes to it; a zero period would make the
    // divisions below meaningless.
    if (device_ == nullptr || device_->recordedUnit != serial_) return;
    Device& device = *device_;
    VirtualClockRecord& record = device.record;
    const std::chrono::nanoseconds period = blockPeriod();
    if (period <= std::chrono::nanoseconds::zero()) return;
    record.period = period;
    ++record.wakes;
    // Example: with the first block due at T and a 10 ms period, a wake at T+25 ms gives 3 periods
    // due.
    record.periodsDue =
        now >= device.recordFrom ? static_cast<std::uint64_t>((now - device.recordFrom) / period) + 1 : 0;
    const SteadyTime next = clock_.nextDue();
    // Measured from the clock's next due time after this wake: blocks that are already due again
    // and still waiting.
    record.blocksHeld = now >= next ? static_cast<std::uint64_t>((now - next) / period) + 1 : 0;
    record.blocksLost += static_cast<std::uint64_t>(std::max<std::int64_t>(dropped, 0));
    record.longestLate = std::max(record.longestLate, late);
    record.longestOverslept = std::max(record.longestOverslept, overslept);
    // As late as the buffer the card was made with is long: from here on
    // a block is lost.
    const std::chrono::nanoseconds buffer = period * (device.spec.bufferFrames / std::max(bufferFrames_, 1));
    if (dropped > 0 || late >= buffer) {
      // The count goes on past the array's capacity while entries stop being stored, so
      // clockRecord can show more late wakes than it lists.
      if (record.lateWakeCount < device.lateWakes.size()) {
        device.lateWakes[record.lateWakeCount] = VirtualClockLateWake{late, overslept, holdAsked, dropped};
      }
      ++record.lateWakeCount;
    }
  }
  std::mutex& callbackMutex() { return callbackMutex_; }

  // Blocks the card recorded but nobody read before its buffer filled up:
  // their sound went by (the input moves on past it) and the next input
  // block says input was lost. Main lock held.
  void overflow(std::int64_t blocks) {
    if (device_ == nullptr || !inputEnabled_) return;
    Device& device = *device_;
    device.overflowPending = true;
    for (std::size_t c = 0; c < device.inputSamples.size(); ++c) {
      const std::size_t length = device.inputSamples[c].size();
      if (length == 0) continue;
      // Parsed as ((blocks % length) * frames) % length, which equals blocks * frames mod length
      // while keeping the product small. Example: length 1000, 3 blocks of 512 frames: 1536 mod
      // 1000 moves the position 536 frames.
      const auto skipped = static_cast<std::size_t>(blocks) % length * static_cast<std::size_t>(bufferFrames_) % length;
      device.inputPosition[c] = (device.inputPosition[c] + skipped) % length;
    }
  }

  // Fills the input buffers from the device's input samples. Main lock held.
  void gatherInput() {
    Device& device = *device_;
    // The lost-input flag is consumed here, so only one block reports each overflow.
    overflowed_ = inputEnabled_ && device.overflowPending;
    if (inputEnabled_) device.overflowPending = false;
    const auto frames = static_cast<std::size_t>(bufferFrames_);
    for (std::size_t c = 0; c < inputBuffers_.size(); ++c) {
      float* out = inputBuffers_[c].data();
      // A channel with no samples set gives silence.
      if (c >= device.inputSamples.size() || device.inputSamples[c].empty()) {
        std::fill_n(out, frames, 0.0f);
        continue;
      }
      const std::vector<float>& samples = device.inputSamples[c];
      std::size_t& at = device.inputPosition[c];
      for (std::size_t i = 0; i < frames; ++i) {
        out[i] = samples[at];
        at = at + 1 < samples.size() ? at + 1 : 0;
      }
    }
    ++device.blocks;
    if (device.recordedUnit == serial_) {
      ++device.record.blocksDelivered;
      if (overflowed_) ++device.record.overflowReports;
    }
  }

  // The callbacks of one block; callbackMutex held, main lock not.
  void runBlock() {
    // Input is handed over before the render is asked for, so a render can already use the same
    // block's input.
    if (inputEnabled_ && inputCallback_ != nullptr) {
      inputCallback_->audioInput(std::span<const float* const>(inputPointers_.data(), inputPointers_.size()),
                                 bufferFrames_, overflowed_);
    }
    if (outputEnabled_ && renderCallback_ != nullptr) {
      // Output is zeroed first, so a render that writes nothing leaves silence rather than the
      // last block.
      for (auto& buffer : outputBuffers_) std::fill(buffer.begin(), buffer.end(), 0.0f);
      renderCallback_->audioRender(std::span<float* const>(outputPointers_.data(), outputPointers_.size()),
                                   bufferFrames_);
      // Copied under the leaf lock so lastOutput() never reads a half-written row, without holding
      // the main lock during the copy.
      std::lock_guard output(device_->outputMutex);
      for (std::size_t c = 0; c < outputBuffers_.size() && c < device_->lastOutput.size(); ++c) {
        device_->lastOutput[c].assign(outputBuffers_[c].begin(), outputBuffers_[c].end());
      }
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t serial_ = 0;
  Device* device_ = nullptr;
  std::uint32_t generation_ = 0;
  // As a device unit starts: output on, input off.
  bool inputEnabled_ = false;
  bool outputEnabled_ = true;
  AudioStreamFormat inputFormat_{};
  AudioStreamFormat outputFormat_{};
  int maximumFrames_ = 1024;
  int bufferFrames_ = 512;
  AudioInputCallback* inputCallback_ = nullptr;
  AudioRenderCallback* renderCallback_ = nullptr;
  bool initialized_ = false;
  bool started_ = false;
  VirtualCardClock clock_;   // the clocked mode's timing
  bool overflowed_ = false;  // the block being served reports lost input
  std::vector<std::vector<float>> inputBuffers_;
  std::vector<std::vector<float>> outputBuffers_;
  std::vector<const float*> inputPointers_;
  std::vector<float*> outputPointers_;
  std::mutex callbackMutex_;
};

namespace {

// Serves one block of `unit` when it takes blocks. `lock` holds the main
// lock on entry and on return; it is released while the callbacks run.
bool serveUnit(VirtualAudioBackend::Unit& unit, std::unique_lock<std::mutex>& lock) {
  // A lost block still returns false without any callback.
  if (!unit.deliverable() || unit.loseBlock()) return false;
  // callbackMutex is taken while the main lock is still held. A halt() that clears started_ after
  // this point therefore waits for this block, and the lock order is always main lock first, then
  // callbackMutex.
  std::unique_lock callback(unit.callbackMutex());
  // Input is gathered under the main lock because it changes device state that other units and
  // test hooks share.
  unit.gatherInput();
  lock.unlock();
  unit.runBlock();
  callback.unlock();
  lock.lock();
  return true;
}

// The first unit after `serial` that belongs to `device`. Main lock held.
VirtualAudioBackend::Unit* nextUnitOf(const std::vector<VirtualAudioBackend::Unit*>& units,
                                      const VirtualAudioBackend::Device* device, std::uint64_t serial) {
  for (VirtualAudioBackend::Unit* unit : units) {
    if (unit->serial() > serial && unit->device() == device) return unit;
  }
  return nullptr;
}

}  // namespace

// One 8-in/8-out device that is the default for both directions. It has no sample-rate ranges, so
// its nominal rate is 48000 and setNominalSampleRate always answers kAudioUnsupportedFormat.
std::vector<VirtualDeviceSpec> VirtualAudioBackend::standardDevices() {
  VirtualDeviceSpec device;
  device.uid = "virtual:talvo-1";
  device.name = "Talvo Virtual Audio";
  device.inputChannels = 8;
  device.outputChannels = 8;
  device.defaultInput = true;
  device.defaultOutput = true;
  return {device};
}

VirtualAudioBackend::VirtualAudioBackend(std::vector<VirtualDeviceSpec> devices, Mode mode)
    : shared_(std::make_shared<Shared>()) {
  shared_->mode = mode;
  for (auto& spec : devices) {
    auto device = std::make_unique<Device>();
    device->spec = std::move(spec);
    device->id = shared_->nextID++;
    const auto& rates = device->spec.sampleRates;
    const bool has48k =
        std::any_of(rates.begin(), rates.end(), [](const auto& r) { return r.minimum <= 48000 && 48000 <= r.maximum; });
    // Example: ranges {44100} and {96000} do not cover 48000, so the nominal rate is 44100, the
    // first range's minimum rather than the lowest overall.
    device->nominalRate = has48k || rates.empty() ? 48000 : rates.front().minimum;
    // A negative input count gives no input channels.
    device->inputSamples.resize(static_cast<std::size_t>(std::max(device->spec.inputChannels, 0)));
    device->inputPosition.resize(device->inputSamples.size(), 0);
    shared_->devices.push_back(std::move(device));
  }
  // Only the clocked mode has a thread; in manual mode blocks come from pump() alone.
  if (mode == Mode::Clocked) {
    clockThread_ = std::thread([shared = shared_] {
      std::unique_lock lock(shared->mutex);
      // When the thread asked to wake (none: until notified), and the holds
      // a test asked for since it last served the units: what the record
      // tells apart from the machine's own delay.
      SteadyTime askedWake = SteadyTime::min();
      std::chrono::nanoseconds holdsAsked{0};
      while (!shared->stopping) {
        // A test's hold sleeps with the lock released, so other calls go on. The wake time asked
        // for is recorded, so any delay past the hold counts as oversleeping.
        if (shared->clockHold > std::chrono::nanoseconds::zero()) {
          const auto hold = std::exchange(shared->clockHold, std::chrono::nanoseconds::zero());
          holdsAsked += hold;
          lock.unlock();
          askedWake = std::chrono::steady_clock::now() + hold;
          std::this_thread::sleep_for(hold);
          lock.lock();
          continue;
        }
        const SteadyTime now = std::chrono::steady_clock::now();
        // Zero before any timed wait, and zero when the thread woke on time or early.
        const std::chrono::nanoseconds overslept =
            askedWake != SteadyTime::min() && now > askedWake ? now - askedWake : std::chrono::nanoseconds::zero();
        SteadyTime earliest = SteadyTime::max();
        std::uint64_t serial = 0;
        // Units are served one at a time (the lock is let go during the
        // callbacks), found again by serial so that a unit closed meanwhile
        // is never touched.
        for (;;) {
          Unit* due = nullptr;
          for (Unit* unit : shared->units) {
            if (unit->serial() > serial && unit->started()) {
              due = unit;
              break;
            }
          }
          if (due == nullptr) break;
          serial = due->serial();
          // An undeliverable unit only has time passed on its clock and gets no block.
          if (!due->deliverable()) {
            due->clock().passTime(now, due->blockPeriod());
            continue;
          }
          // Taken before wake(), which moves the next due time on.
          const std::chrono::nanoseconds late = now - due->clock().nextDue();
          const VirtualCardClock::Step step = due->clock().wake(now, due->blockPeriod());
          if (step.dropped > 0) due->overflow(step.dropped);
          if (!step.deliver) continue;
          // Noted before the block is served: the unit may go once the
          // lock is let go.
          due->noteWake(now, late, overslept, holdsAsked, step.dropped);
          serveUnit(*due, lock);
        }
        // Holds asked for count only toward the wakes that served units after them.
        holdsAsked = std::chrono::nanoseconds::zero();
        for (Unit* unit : shared->units) {
          if (unit->started()) earliest = std::min(earliest, unit->clock().nextWake());
        }
        // serveUnit drops the lock, so the destructor may have set stopping and notified in the
        // meantime. Waiting now would miss that notification.
        if (shared->stopping) break;
        if (earliest == SteadyTime::max()) {
          askedWake = SteadyTime::min();
          shared->clockWake.wait(lock);
        } else {
          askedWake = earliest;
          shared->clockWake.wait_until(lock, earliest);
        }
      }
    });
  }
}

// The flag is set under the lock and the thread is woken and joined. Units that outlive the
// backend get no more clocked blocks.
VirtualAudioBackend::~VirtualAudioBackend() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->clockWake.notify_all();
  if (clockThread_.joinable()) clockThread_.join();
}

AudioStatus VirtualAudioBackend::listDevices(std::vector<AudioDeviceDescription>& devices) {
  std::lock_guard lock(shared_->mutex);
  if (AudioStatus s = shared_->step(VirtualAudioStep::ListDevices)) return s;
  // A failed step leaves the caller's list untouched; on success only plugged devices are listed.
  devices.clear();
  for (const auto& device : shared_->devices) {
    if (device->id == 0) continue;
    AudioDeviceDescription description;
    description.deviceID = device->id;
    description.uid = device->spec.uid;
    description.name = device->spec.name;
    description.inputChannels = device->spec.inputChannels;
    description.outputChannels = device->spec.outputChannels;
    description.defaultInput = device->spec.defaultInput;
    description.defaultOutput = device->spec.defaultOutput;
    devices.push_back(std::move(description));
  }
  return kAudioNoError;
}

// Not a step, so tests cannot make it fail and it is not counted. It gives 0 both for an unknown
// UID and for an unplugged device.
std::uint32_t VirtualAudioBackend::deviceForUID(std::string_view uid) {
  std::lock_guard lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  return device ? device->id : 0;
}

// The direction is ignored: both directions report the spec's ranges exactly as given.
AudioStatus VirtualAudioBackend::availableSampleRates(std::uint32_t deviceID, AudioDirection,
                                                      std::vector<AudioSampleRateRange>& ranges) {
  std::lock_guard lock(shared_->mutex);
  if (AudioStatus s = shared_->step(VirtualAudioStep::SampleRates)) return s;
  const Device* device = shared_->byID(deviceID);
  if (!device) return kAudioBadDevice;
  ranges = device->spec.sampleRates;
  return kAudioNoError;
}

AudioStatus VirtualAudioBackend::setNominalSampleRate(std::uint32_t deviceID, double sampleRate) {
  std::lock_guard lock(shared_->mutex);
  if (AudioStatus s = shared_->step(VirtualAudioStep::SetSampleRate)) return s;
  Device* device = shared_->byID(deviceID);
  if (!device) return kAudioBadDevice;
  const auto& rates = device->spec.sampleRates;
  // The rate only has to fall inside some range, bounds included. Units set to a device earlier
  // keep their old client format, so their setClientFormat at the old rate then fails.
  if (!std::any_of(rates.begin(), rates.end(),
                   [&](const auto& r) { return r.minimum <= sampleRate && sampleRate <= r.maximum; })) {
    return kAudioUnsupportedFormat;
  }
  device->nominalRate = sampleRate;
  return kAudioNoError;
}

AudioStatus VirtualAudioBackend::exclusiveOwner(std::uint32_t deviceID, int& pid) {
  std::lock_guard lock(shared_->mutex);
  if (AudioStatus s = shared_->step(VirtualAudioStep::ExclusiveOwner)) return s;
  const Device* device = shared_->byID(deviceID);
  if (!device) return kAudioBadDevice;
  pid = device->exclusivePid;
  return kAudioNoError;
}

AudioStatus VirtualAudioBackend::setExclusive(std::uint32_t deviceID, bool exclusive) {
  std::lock_guard lock(shared_->mutex);
  if (AudioStatus s = shared_->step(VirtualAudioStep::SetExclusive)) return s;
  Device* device = shared_->byID(deviceID);
  if (!device) return kAudioBadDevice;
  const int self = ::getpid();
  // The owning process may take or release its own hold; a hold by any other pid makes the call
  // fail with kAudioDeviceBusy.
  if (device->exclusivePid >= 0 && device->exclusivePid != self) return kAudioDeviceBusy;
  device->exclusivePid = exclusive ? self : -1;
  return kAudioNoError;
}

// Does nothing but the step, so tests can make unit lookup fail.
AudioStatus VirtualAudioBackend::findUnitComponent() {
  std::lock_guard lock(shared_->mutex);
  return shared_->step(VirtualAudioStep::FindUnit);
}

AudioStatus VirtualAudioBackend::createUnit(std::unique_ptr<AudioDeviceUnit>& unit) {
  {
    std::lock_guard lock(shared_->mutex);
    // The step is checked in its own scope because the Unit constructor takes the same
    // non-recursive lock.
    if (AudioStatus s = shared_->step(VirtualAudioStep::CreateUnit)) return s;
  }
  unit = std::make_unique<Unit>(shared_);
  return kAudioNoError;
}

// Replaces any earlier failure of that step; times follows the rule in Shared::step.
void VirtualAudioBackend::failStep(VirtualAudioStep step, AudioStatus status, int times) {
  std::lock_guard lock(shared_->mutex);
  shared_->failures[static_cast<std::size_t>(step)] = Shared::Failure{status, times};
}

// The action runs inside Shared::step with the main lock held, so it must not call any method that
// takes that lock.
void VirtualAudioBackend::onStep(VirtualAudioStep step, std::function<void()> action) {
  std::lock_guard lock(shared_->mutex);
  shared_->actions[static_cast<std::size_t>(step)] = std::move(action);
}

// Actions and call counts are kept.
void VirtualAudioBackend::clearFailures() {
  std::lock_guard lock(shared_->mutex);
  shared_->failures.fill(Shared::Failure{});
}

int VirtualAudioBackend::stepCalls(VirtualAudioStep step) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls[static_cast<std::size_t>(step)];
}

// A test can mark any pid as the holder, such as another process's, so that start() and
// setExclusive() answer busy.
void VirtualAudioBackend::setExclusiveOwner(std::string_view uid, int pid) {
  std::lock_guard lock(shared_->mutex);
  if (Device* device = shared_->byUID(uid)) device->exclusivePid = pid;
}

int VirtualAudioBackend::exclusiveOwnerOf(std::string_view uid) const {
  std::lock_guard lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  return device ? device->exclusivePid : -1;
}

void VirtualAudioBackend::stall(std::string_view uid, bool stalled) {
  {
    std::lock_guard lock(shared_->mutex);
    if (Device* device = shared_->byUID(uid)) device->stalled = stalled;
  }
  shared_->clockWake.notify_all();
}

// Units made earlier stay registered but are dead: start() answers kAudioDeviceGone and the format
// queries kAudioBadDevice. The exclusive hold is released.
void VirtualAudioBackend::unplug(std::string_view uid) {
  std::lock_guard lock(shared_->mutex);
  Device* device = shared_->byUID(uid);
  if (!device || device->id == 0) return;
  device->id = 0;
  ++device->generation;
  device->exclusivePid = -1;
}

void VirtualAudioBackend::replug(std::string_view uid) {
  {
    std::lock_guard lock(shared_->mutex);
    Device* device = shared_->byUID(uid);
    if (!device || device->id != 0) return;
    // Example: with one device, first 100 and unplugged, a replug makes it 101.
    device->id = shared_->nextID++;
  }
  shared_->clockWake.notify_all();
}

double VirtualAudioBackend::nominalSampleRate(std::string_view uid) const {
  std::lock_guard lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  return device ? device->nominalRate : 0;
}

void VirtualAudioBackend::setInputSamples(std::string_view uid, int channel, std::vector<float> samples) {
  std::lock_guard lock(shared_->mutex);
  Device* device = shared_->byUID(uid);
  // A channel outside the device's input channels is ignored; a new list is read from its start.
  if (!device || channel < 0 || static_cast<std::size_t>(channel) >= device->inputSamples.size()) return;
  device->inputSamples[static_cast<std::size_t>(channel)] = std::move(samples);
  device->inputPosition[static_cast<std::size_t>(channel)] = 0;
}

void VirtualAudioBackend::setClockOffset(std::string_view uid, double ppm) {
  std::lock_guard lock(shared_->mutex);
  if (Device* device = shared_->byUID(uid)) device->clockOffsetPpm = ppm;
}

// The period of the first started unit on the device, in nanoseconds; 0 when there is none or the
// UID is unknown.
double VirtualAudioBackend::blockPeriod(std::string_view uid) const {
  std::lock_guard lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  if (!device) return 0;
  for (const Unit* unit : shared_->units) {
    if (unit->device() == device && unit->started()) return unit->blockPeriodNanos();
  }
  return 0;
}

void VirtualAudioBackend::loseBlocks(std::string_view uid, int count, bool reportOverflow) {
  std::lock_guard lock(shared_->mutex);
  Device* device = shared_->byUID(uid);
  if (!device) return;
  // Replaces any count still pending; a negative count means no loss.
  device->blocksToLose = std::max(count, 0);
  device->reportLoss = reportOverflow;
}

void VirtualAudioBackend::holdClock(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(shared_->mutex);
    // Taken once by the clock thread, which zeroes it. A second call before it is taken replaces
    // the first.
    shared_->clockHold = duration;
  }
  shared_->clockWake.notify_all();
}

VirtualClockRecord VirtualAudioBackend::clockRecord(std::string_view uid) const {
  std::lock_guard lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  if (!device) return {};
  VirtualClockRecord record = device->record;
  // Only the stored late wakes are copied, at most the array's capacity, while lateWakeCount may
  // be larger.
  const auto kept = std::min<std::uint64_t>(record.lateWakeCount, device->lateWakes.size());
  record.lateWakes.assign(device->lateWakes.begin(), device->lateWakes.begin() + static_cast<std::ptrdiff_t>(kept));
  return record;
}

// Serves each unit of the device once, in creation order, and returns how many actually received a
// block; undeliverable units and lost blocks are not counted.
int VirtualAudioBackend::pump(std::string_view uid) {
  std::unique_lock lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  if (!device) return 0;
  int served = 0;
  std::uint64_t serial = 0;
  while (Unit* unit = nextUnitOf(shared_->units, device, serial)) {
    serial = unit->serial();
    if (serveUnit(*unit, lock)) ++served;
  }
  return served;
}

std::vector<float> VirtualAudioBackend::lastOutput(std::string_view uid, int channel) const {
  const Device* device = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    device = shared_->byUID(uid);
  }
  // The main lock is already let go; the device pointer stays valid because devices are never
  // removed, and its rows are read under the leaf lock.
  if (!device) return {};
  std::lock_guard output(device->outputMutex);
  if (channel < 0 || static_cast<std::size_t>(channel) >= device->lastOutput.size()) return {};
  return device->lastOutput[static_cast<std::size_t>(channel)];
}

std::uint64_t VirtualAudioBackend::blocksDelivered(std::string_view uid) const {
  std::lock_guard lock(shared_->mutex);
  const Device* device = shared_->byUID(uid);
  // Counts blocks from every unit and every start on the device, and 0 for an unknown UID.
  return device ? device->blocks : 0;
}

// Counts every unit not yet destroyed, whatever its state or device.
int VirtualAudioBackend::openUnitCount() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->units.size());
}

int VirtualAudioBackend::startedUnitCount() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(
      std::count_if(shared_->units.begin(), shared_->units.end(), [](const Unit* unit) { return unit->started(); }));
}

int VirtualAudioBackend::initializedUnitCount() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(std::count_if(shared_->units.begin(), shared_->units.end(),
                                        [](const Unit* unit) { return unit->initialized(); }));
}

}  // namespace talvo
