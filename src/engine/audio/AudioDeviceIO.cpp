/*
 * Opens the input and output audio units through a backend and turns their callbacks into mixing
 * ticks. The input callback copies each block into a ring slot, and the render callback plays the
 * next program slot. Each callback then queues a tick request on its own single-producer ring and
 * posts a semaphore. A pump thread drains both rings and runs each request on the engine queue;
 * with manual ticks there is no pump, and the caller runs runPendingTicks instead. Two timers on
 * the engine queue check for silence and losses every second, and for periodic resets every
 * minute. A generation counter, bumped at every set-up and close, makes requests left from an
 * earlier set-up do nothing.
 */
#include "engine/audio/AudioDeviceIO.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "engine/ZRKAudioHandler.h"
#include "engine/audio/AudioWatchdog.h"
#include "engine/audio/MixTables.h"
#include "engine/audio/MixingTick.h"

namespace talvo {

namespace {

constexpr auto kWatchdogPeriod = std::chrono::seconds(1);
constexpr auto kResetCheckPeriod = std::chrono::seconds(60);
// Used for both the maximum frames per slice and the buffer size. For example, at a 48 kHz engine
// rate these are 5 ms and 10 ms blocks.
constexpr int kUllBlockFrames = 240;
constexpr int kBlockFrames = 480;

// Monotonic and independent of the engine clock, which may be manual; only used to measure how
// long a block takes to become packets.
std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Tick requests ---------------------------------------------------------------

bool TickRequestRing::hasRoom() const {
  // The unsigned subtraction stays right across wrap-around: head 2 and tail 4294967295 give 3
  // items in use.
  return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire) < kSize;
}

bool TickRequestRing::push(const DeviceTickRequest& request) {
  const std::uint32_t head = head_.load(std::memory_order_relaxed);
  // Only the callback that owns this ring pushes, and only the drain pops. The acquire load of
  // tail pairs with pop's release, so the slot is really free.
  if (head - tail_.load(std::memory_order_acquire) >= kSize) return false;
  items_[head % kSize] = request;
  // The release store publishes the item before the new head becomes visible to pop.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

bool TickRequestRing::pop(DeviceTickRequest& request) {
  const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
  // Equal indices mean the ring is empty; the acquire load pairs with push's release, so the item
  // is complete.
  if (tail == head_.load(std::memory_order_acquire)) return false;
  request = items_[tail % kSize];
  // Hands the slot back to the producer only after the copy out is done.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

// ---- Life ----------------------------------------------------------------------------

AudioDeviceIO::AudioDeviceIO(ZRKAudioHandler& engine, AudioDeviceOptions options)
    : engine_(engine), backend_(options.backend), helper_(options.helper), manualTicks_(options.manualTicks) {
  // A backend without a helper gets a private helper owned here; helper_ always points at
  // whichever helper is in use.
  if (backend_ != nullptr && helper_ == nullptr) {
    ownHelper_ = std::make_unique<ZRKAudioHelper>(*backend_);
    helper_ = ownHelper_.get();
  }
  // The factory may be absent or return null; either way recording falls back to a file on disk.
  std::unique_ptr<RecordFile> file = options.recordFileFactory ? options.recordFileFactory() : nullptr;
  if (!file) file = makeDiskRecordFile();
  recorder_ = std::make_unique<InputRecorder>(options.recordingPath, std::move(file),
                                              [&engine](const std::string& text) { engine.reportAudioMessage(text); });
  // The periodic reset interval counts from construction until the first reset.
  lastAutoResetTime_.store(engine_.clock().nowSeconds());
  // The semaphore counts wake-ups. The pump drains everything per wake, so surplus posts only
  // cause empty passes.
  sem_init(&wake_, 0, 0);
  // With manual ticks no thread is made, and requests wait until runPendingTicks is called.
  if (!manualTicks_) pump_ = std::thread([this] { pumpLoop(); });
}

AudioDeviceIO::~AudioDeviceIO() {
  // Units first: once they are gone no callback can reach this object.
  inputUnit_.reset();
  outputUnit_.reset();
  if (watchdogTimer_) watchdogTimer_->cancel();
  if (resetTimer_) resetTimer_->cancel();
  pumpStopping_.store(true);
  // The post wakes a pump blocked in sem_wait so it sees the stop flag; the semaphore is destroyed
  // only after the join.
  sem_post(&wake_);
  if (pump_.joinable()) pump_.join();
  sem_destroy(&wake_);
}

void AudioDeviceIO::start() {
  // Once stopped, the object never restarts.
  if (stopped_.load()) return;
  kickoffAudio();
  scheduleChecks();
}

void AudioDeviceIO::scheduleChecks() {
  // Each timer is made once and reused if start runs again.
  if (!watchdogTimer_) watchdogTimer_ = engine_.clock().createTimer(engine_.engineQueue());
  if (!resetTimer_) resetTimer_ = engine_.clock().createTimer(engine_.engineQueue());
  // The timers fire on the engine queue (a manual clock fires them on the
  // thread that advances it, the one that runs its ticks too).
  auto check = [this](void (AudioDeviceIO::*run)()) {
    return [this, run] {
      // A timer firing after stop does nothing, even if it races with the cancel.
      if (!stopped_.load()) (this->*run)();
    };
  };
  // Both timers fire first after one full period, then every period.
  watchdogTimer_->start(kWatchdogPeriod, kWatchdogPeriod, check(&AudioDeviceIO::monitorRecord));
  resetTimer_->start(kResetCheckPeriod, kResetCheckPeriod, check(&AudioDeviceIO::monitorTimer));
}

void AudioDeviceIO::stop() {
  // The exchange makes stop run once; later calls return at once.
  if (stopped_.exchange(true)) return;
  if (watchdogTimer_) watchdogTimer_->cancel();
  if (resetTimer_) resetTimer_->cancel();
  // The pump is joined before the devices close, so no drained request runs during the close;
  // requests still queued are never run.
  pumpStopping_.store(true);
  sem_post(&wake_);
  if (pump_.joinable()) pump_.join();
  std::optional<std::string> lossLine;
  // Closing, releasing the units and finishing the recording run on the engine queue, serialized
  // with the timer checks and ticks that use the same state.
  engine_.engineQueue().sync([this, &lossLine] {
    if (inputRunning_.load() || outputRunning_.load()) closeAudioDevices();
    inputUnit_.reset();
    outputUnit_.reset();
    recorder_->finish();
    lossLine = pendingLossLine();
  });
  // Written from here, not from the queue: the server stops the devices
  // as it ends, after its main loop, which would never run a line posted
  // to it now.
  if (lossLine) engine_.reportAudioMessage(*lossLine);
}

AudioDeviceCounters AudioDeviceIO::counters() const {
  // Each field is a separate atomic load, so the fields may come from slightly different moments.
  AudioDeviceCounters counters;
  counters.inputBlocks = inputBlocks_.load();
  counters.outputBlocks = outputBlocks_.load();
  counters.ignoredBlocks = ignoredBlocks_.load();
  counters.blocksWithoutRoom = blocksWithoutRoom_.load();
  counters.inputOverflows = inputOverflows_.load();
  counters.deviceTicks = deviceTicks_.load();
  counters.resets = resets_.load();
  counters.lastBlockToPacketsSeconds = lastBlockToPackets_.load();
  return counters;
}

// ---- Errors ----------------------------------------------------------------------

bool AudioDeviceIO::checkError(AudioStatus status, std::string_view message) {
  // Returns true on failure so callers can write `if (checkError(...)) return false;`. The report
  // is the message followed by the status text in parentheses.
  if (status == kAudioNoError) return false;
  engine_.reportAudioError(std::string(message) + " (" + audioStatusText(status) + ")");
  return true;
}

// ---- Set-up ------------------------------------------------------------------------

// Exclusive use of a device: refused when another process holds it; taken
// for this process when nobody does and the hog-mode option is on.
bool AudioDeviceIO::exclusiveAccess(std::uint32_t device, bool refuseOthers, std::string_view refusal) {
  // An owner of -1 means nobody holds the device.
  int owner = -1;
  const AudioStatus status = backend_->exclusiveOwner(device, owner);
  // Refusal only applies to another process's hold; a hold by this process passes. A failing owner
  // query skips both branches and returns true.
  if (status == kAudioNoError && owner >= 0 && owner != ::getpid() && refuseOthers) {
    std::string text(refusal);
    const std::string name = ZRKAudioHandler::processNameForPID(owner);
    // The refusal text must contain "%@", which is replaced by the owner's process name; both
    // callers' texts do.
    text.replace(text.find("%@"), 2, name);
    engine_.reportAudioError(text);
    return false;
  }
  // Hog mode is taken only when nobody holds the device and the engine's hog-mode option is on.
  if (status == kAudioNoError && owner < 0 && engine_.hogMode()) {
    if (checkError(backend_->setExclusive(device, true), "Couldn't set hog mode")) return false;
  }
  return true;
}

bool AudioDeviceIO::setSampleRate(std::uint32_t device, AudioDirection direction, std::string_view countMessage,
                                  std::string_view unsupportedMessage, std::string_view setMessage) {
  std::vector<AudioSampleRateRange> ranges;
  if (checkError(backend_->availableSampleRates(device, direction, ranges), countMessage)) return false;
  const double rate = engine_.systemSampleRate();
  bool supported = false;
  // The rate is supported if any range holds it, bounds included. Ranges [44100,44100] and
  // [48000,48000] accept 48000; an empty list accepts nothing.
  for (const auto& range : ranges) supported = supported || (range.minimum <= rate && rate <= range.maximum);
  if (!supported) {
    // The server never resamples.
    engine_.reportAudioError(std::string(unsupportedMessage));
    return false;
  }
  return !checkError(backend_->setNominalSampleRate(device, rate), setMessage);
}

bool AudioDeviceIO::setClientSide(AudioDeviceUnit& unit, AudioDirection direction, std::string_view deviceMessage,
                                  std::string_view clientMessage, std::string_view setMessage) {
  AudioStreamFormat device;
  if (checkError(unit.deviceFormat(direction, device), deviceMessage)) return false;
  AudioStreamFormat client;
  if (checkError(unit.clientFormat(direction, client), clientMessage)) return false;
  // The client format keeps its other fields and takes the engine rate and the device's channel
  // count. A device with 8 channels yields an 8-channel client format.
  client.sampleRate = engine_.systemSampleRate();
  client.channels = device.channels;
  return !checkError(unit.setClientFormat(direction, client), setMessage);
}

bool AudioDeviceIO::configureAndInitializeAudioInput() {
  // Duplex is recomputed each set-up; the gates are cleared for the render path to start afresh.
  gates_.clear();
  isDuplex_.store(false);
  const std::string record = engine_.recordDeviceName();
  // No record device or no backend returns false without reporting an error, so a missing input
  // alone is not a failure.
  if (record.empty() || backend_ == nullptr) return false;

  if (checkError(backend_->findUnitComponent(), "Can't get HAL unit for input device")) return false;
  std::unique_ptr<AudioDeviceUnit> unit;
  // The unit stays local until it is fully initialized; any early return destroys it and leaves
  // inputUnit_ untouched.
  if (checkError(backend_->createUnit(unit), "Couldn't create audio component for input device")) return false;

  desiredDeviceInput_ = helper_->getAudioDeviceForInputDevice(record);
  // A device id of 0 means no hardware device matches the UID.
  if (desiredDeviceInput_ == 0) {
    engine_.reportAudioError("Can't find hardware device for input device UID " + record);
    return false;
  }
  const std::string playback = engine_.playbackDeviceName();
  if (!playback.empty()) {
    desiredDeviceOutput_ = helper_->getAudioDeviceForOutputDevice(playback);
    // When playback uses the same hardware device, this one unit also renders output, and
    // configureAndInitializeAudioOutput declines to make a second unit.
    if (desiredDeviceOutput_ == desiredDeviceInput_) {
      outputChannels_.store(helper_->numberOfOutputChannels(playback));
      isDuplex_.store(true);
    }
  }
  const bool duplex = isDuplex_.load();
  // Only a duplex device is checked for another process's exclusive hold here.
  if (duplex && !exclusiveAccess(desiredDeviceInput_, true,
                                 "Input/Output device is exclusively owned by process '%@' and cannot be used")) {
    return false;
  }
  inputChannels_.store(helper_->numberOfInputChannels(record));
  if (!setSampleRate(desiredDeviceInput_, AudioDirection::Input, "Can't get available sample rates for input device",
                     "Input device does not support the desired sample rate",
                     "Couldn't set desired sample rate on input device")) {
    return false;
  }
  if (checkError(unit->enableIO(AudioDirection::Input, true), "Couldn't enable input on input I/O unit")) return false;
  // Output on the input unit is switched on only in duplex, and off otherwise.
  if (checkError(unit->enableIO(AudioDirection::Output, duplex), "Couldn't enable/disable output on input I/O unit")) {
    return false;
  }
  if (checkError(unit->setCurrentDevice(desiredDeviceInput_),
                 "Couldn't associate HAL device with I/O unit input device")) {
    return false;
  }
  if (!setClientSide(*unit, AudioDirection::Input, "Couldn't get device ASBD from input device input scope",
                     "Couldn't get ASBD from input device output scope",
                     "Couldn't set new ASBD on input device output scope")) {
    return false;
  }
  if (duplex &&
      !setClientSide(*unit, AudioDirection::Output, "Couldn't get device ASBD from output device output scope",
                     "Couldn't get ASBD from output device input scope",
                     "Couldn't set ASBD from output device input scope")) {
    return false;
  }
  // ULL mode halves the block: 240 frames instead of 480.
  const int block = engine_.ullMode() ? kUllBlockFrames : kBlockFrames;
  if (checkError(unit->setMaximumFramesPerBlock(block), "Error setting maximum frames per slice on input device")) {
    return false;
  }
  if (checkError(unit->setBufferFrameSize(block), "Error setting buffer frame size on input device")) return false;
  int frames = 0;
  if (checkError(unit->bufferFrameSize(frames), "Couldn't get buffer frame size from input device")) return false;
  if (checkError(unit->setInputCallback(this), "Couldn't set input device callback")) return false;
  // The render callback is installed on the input unit only when that unit also drives output.
  if (duplex && checkError(unit->setRenderCallback(this), "Couldn't set output device callback")) return false;
  if (checkError(unit->initialize(), "Couldn't initialize input device")) return false;
  // Ownership passes to the member only after initialize succeeds.
  inputUnit_ = std::move(unit);
  return true;
}

bool AudioDeviceIO::configureAndInitializeAudioOutput() {
  const std::string playback = engine_.playbackDeviceName();
  // In duplex the input unit already drives the output device, so no output unit is made.
  if (isDuplex_.load() || playback.empty() || backend_ == nullptr) return false;

  if (checkError(backend_->findUnitComponent(), "Can't get HAL unit for output device")) return false;
  std::unique_ptr<AudioDeviceUnit> unit;
  if (checkError(backend_->createUnit(unit), "Couldn't open component for output device")) return false;
  if (checkError(unit->enableIO(AudioDirection::Input, false), "Couldn't disable input on output device I/O unit")) {
    return false;
  }
  if (checkError(unit->enableIO(AudioDirection::Output, true), "Couldn't enable output on output device I/O unit")) {
    return false;
  }
  desiredDeviceOutput_ = helper_->getAudioDeviceForOutputDevice(playback);
  if (desiredDeviceOutput_ == 0) {
    engine_.reportAudioError("Can't find hardware device for output device UID " + playback);
    return false;
  }
  outputChannels_.store(helper_->numberOfOutputChannels(playback));
  // The output device is refused if another process holds it exclusively, and may be hogged
  // otherwise.
  if (!exclusiveAccess(desiredDeviceOutput_, true,
                       "Output device is exclusively owned by process '%@' and cannot be used")) {
    return false;
  }
  if (!setSampleRate(desiredDeviceOutput_, AudioDirection::Output, "Can't get available sample rates for output device",
                     "Output device does not support the desired sample rate",
                     "Couldn't set desired sample rate on output device")) {
    return false;
  }
  if (checkError(unit->setCurrentDevice(desiredDeviceOutput_),
                 "Couldn't associate HAL device with output I/O unit for output device")) {
    return false;
  }
  if (!setClientSide(*unit, AudioDirection::Output, "Couldn't get device ASBD from output device output scope",
                     "Couldn't get ASBD from output device input scope",
                     "Couldn't set ASBD from output device input scope")) {
    return false;
  }
  const int block = engine_.ullMode() ? kUllBlockFrames : kBlockFrames;
  if (checkError(unit->setMaximumFramesPerBlock(block), "Error setting maximum frames per slice on output device")) {
    return false;
  }
  if (checkError(unit->setBufferFrameSize(block), "Error setting mixer buffer frame size on output device")) {
    return false;
  }
  if (checkError(unit->setRenderCallback(this), "Couldn't set output device callback")) return false;
  if (checkError(unit->initialize(), "Couldn't initialize output device")) return false;
  outputUnit_ = std::move(unit);
  return true;
}

// Always returns true. The outcome shows in the running flags and the engine's audio error.
bool AudioDeviceIO::initializeAudioDevices() {
  inputChannels_.store(0);
  outputChannels_.store(0);
  // Cleared first so that the error checks below reflect only this set-up.
  engine_.clearAudioError();
  // Blocks of an earlier set-up still queued are dropped.
  generation_.fetch_add(1);
  // The next request that arrives from a device again switches ticking from the fallback timer to
  // the device.
  deviceTicked_ = false;
  if (backend_ != nullptr) {
    backend_->requestFullPerformance();
    // The rings are made once and reset at each set-up. Without a backend they stay null, and
    // callbacks ignore their blocks.
    if (!rings_) rings_ = std::make_unique<DeviceRings>();
    rings_->reset();
  }
  inputTicksUnqueued_.store(0);
  outputTicksUnqueued_.store(0);
  const double now = engine_.clock().nowSeconds();
  // The callback stamps start at now so the watchdog does not count the time before set-up as
  // silence.
  lastCallback_.store(now);
  if (configureAndInitializeAudioInput()) {
    lastInputCallbackTime_.store(now);
    inputRunning_.store(true);
  }
  if (configureAndInitializeAudioOutput()) {
    lastOutputCallbackTime_.store(now);
    outputRunning_.store(true);
  }
  // Until the first block arrives the timer keeps the ticks coming.
  ensureFallbackTimer();
  // Units start only if configuration raised no error. A failed input start sets the error and so
  // skips the output start.
  if (!engine_.audioError() && (inputRunning_.load() || outputRunning_.load())) {
    if (inputRunning_.load()) {
      if (!checkError(inputUnit_->start(), "AudioOutputUnitStart input failed")) {
        engine_.reportAudioMessage("Input audio device initialized and running");
      }
    }
    if (outputRunning_.load() && !engine_.audioError()) {
      if (!checkError(outputUnit_->start(), "AudioOutputUnitStart output failed")) {
        engine_.reportAudioMessage("Output audio device initialized and running");
      }
    }
  }
  // Opening a device can take seconds when its driver or sound server is
  // slow to answer: its silence counts from its start, so that it gets the
  // watchdog's whole span for a first block, not what the opening left.
  const double started = engine_.clock().nowSeconds();
  auto atLeast = [started](std::atomic<double>& stamp) {
    double seen = stamp.load();
    // The compare-and-swap raises a stamp to `started` only if it is older. For example, with a
    // stamp of 10.0 and an open that took until 13.0, the stamp becomes 13.0, while a callback
    // stamp of 13.2 is kept.
    while (seen < started && !stamp.compare_exchange_weak(seen, started)) {
    }
  };
  atLeast(lastCallback_);
  if (inputRunning_.load()) atLeast(lastInputCallbackTime_);
  if (outputRunning_.load()) atLeast(lastOutputCallbackTime_);
  // Also covers a set-up where neither device was configured, closing any unit left half made.
  if (engine_.audioError() || (!inputRunning_.load() && !outputRunning_.load())) {
    // No unit is left open after a failed set-up or start.
    closeAudioDevices();
  }
  return true;
}

void AudioDeviceIO::releaseExclusive(std::uint32_t device) {
  int owner = -1;
  // Hog mode is released only if this process holds it; a device owned by another process is left
  // alone.
  if (backend_->exclusiveOwner(device, owner) == kAudioNoError && owner == ::getpid()) {
    checkError(backend_->setExclusive(device, false), "Couldn't release hog mode");
  }
}

void AudioDeviceIO::closeAudioDevices() {
  if (inputRunning_.load() && inputUnit_) {
    // The input device is hogged only in duplex, so only then is it released.
    if (isDuplex_.load()) releaseExclusive(desiredDeviceInput_);
    checkError(inputUnit_->stop(), "AudioOutputUnitStop input failed");
  }
  if (outputRunning_.load() && outputUnit_) {
    releaseExclusive(desiredDeviceOutput_);
    checkError(outputUnit_->stop(), "AudioOutputUnitStop output failed");
  }
  // stop() returns once no callback runs, so the units (and the buffers
  // they own) go at once; a unit set up but never marked running goes too.
  if (inputUnit_) checkError(inputUnit_->uninitialize(), "Couldn't unInitialize input unit");
  inputUnit_.reset();
  inputRunning_.store(false);
  if (outputUnit_) checkError(outputUnit_->uninitialize(), "Couldn't unInitialize output unit");
  outputUnit_.reset();
  outputRunning_.store(false);
  isDuplex_.store(false);
  // Requests queued before the close carry the old generation and are dropped.
  generation_.fetch_add(1);
  // A restart starts the counts of a new set-up: what this one lost is
  // written now rather than held for the interval. The stop writes its own.
  if (!stopped_.load()) {
    if (const auto line = pendingLossLine()) engine_.reportAudioMessage(*line);
  }
}

void AudioDeviceIO::kickoffAudio() {
  const bool running = inputRunning_.load() || outputRunning_.load();
  // The devices are reopened when there is an error, when new devices are flagged, or when nothing
  // runs. The new-devices flag is cleared even if the reopen fails.
  if (engine_.audioError() || engine_.newAudioDevices() || !running) {
    if (running) closeAudioDevices();
    initializeAudioDevices();
    engine_.clearNewAudioDevices();
  }
  // The working-fine report goes out on every kickoff that ends with a running device and no
  // error.
  if ((inputRunning_.load() || outputRunning_.load()) && !engine_.audioError()) tellWorkingFine();
}

void AudioDeviceIO::tellWorkingFine() { engine_.reportAudioWorkingFine(); }

void AudioDeviceIO::ensureFallbackTimer() {
  // The exchange makes repeated calls harmless; only the first starts the mixing tick.
  if (fallbackRunning_.exchange(true)) return;
  engine_.mixingTick().start(engine_.engineQueue(), engine_.systemSampleRate());
}

void AudioDeviceIO::cancelFallbackTimer() {
  // Stops the mixing tick only if this object started it.
  if (!fallbackRunning_.exchange(false)) return;
  engine_.mixingTick().stop();
}

// ---- Watchdog and reset ----------------------------------------------------------

void AudioDeviceIO::monitorRecord() {
  // Collects one snapshot of the stamps and flags; decideWatchdog chooses a UI failure text and
  // whether to kick off audio again.
  WatchdogInputs in;
  in.now = engine_.clock().nowSeconds();
  // Loss lines are written first, once a second at most, from counts the callbacks only increment.
  reportLosses(in.now);
  in.lastCallback = lastCallback_.load();
  in.lastInputCallbackTime = lastInputCallbackTime_.load();
  in.lastOutputCallbackTime = lastOutputCallbackTime_.load();
  in.inputRunning = inputRunning_.load();
  in.outputRunning = outputRunning_.load();
  in.audioError = engine_.audioError();
  in.newAudioDevices = engine_.newAudioDevices();
  const WatchdogDecision decision = decideWatchdog(in);
  if (!decision.failure.empty()) engine_.setUIAudioError(std::string(decision.failure));
  if (decision.kickoff) kickoffAudio();
}

// The callbacks may not allocate, lock or log, so they only count what
// they lose; the line is written here. The watchdog's run is the cheapest
// place off their path: it already runs once a second on the engine queue,
// whereas the tick runs a hundred times a second or more and every check
// added to it costs on the hot path, for a line that may come at most once
// per interval anyway.
void AudioDeviceIO::reportLosses(double now) {
  const auto line = lossReport_.lineIfDue(blocksWithoutRoom_.load(std::memory_order_relaxed),
                                          inputOverflows_.load(std::memory_order_relaxed), now);
  if (line) engine_.reportAudioMessage(*line);
}

// The callbacks no longer run: their counts are final for this set-up.
std::optional<std::string> AudioDeviceIO::pendingLossLine() {
  return lossReport_.pendingLine(blocksWithoutRoom_.load(std::memory_order_relaxed),
                                 inputOverflows_.load(std::memory_order_relaxed), engine_.clock().nowSeconds());
}

int AudioDeviceIO::localHour() const {
  // Taken from the engine clock's wall time, so a manual clock also controls the hour; localtime_r
  // is the reentrant form.
  const std::time_t wall = std::chrono::system_clock::to_time_t(engine_.clock().wallNow());
  std::tm local{};
  localtime_r(&wall, &local);
  return local.tm_hour;
}

void AudioDeviceIO::monitorTimer() {
  const double now = engine_.clock().nowSeconds();
  // periodicResetDue decides from the configured interval, the last reset and the local hour.
  if (!periodicResetDue(engine_.forceResetInterval(), now, lastAutoResetTime_.load(), localHour())) return;
  ZRKAudioHandler::logToConsole(5, "Performing audio reset");
  // The next interval counts from this reset.
  lastAutoResetTime_.store(now);
  resets_.fetch_add(1);
  // Only flags the devices as new; kickoffAudio treats the flag as a reason to close and reopen
  // them.
  engine_.markNewAudioDevices();
}

// ---- Callbacks -------------------------------------------------------------------

void AudioDeviceIO::audioInput(std::span<const float* const> channels, int frames, bool overflowed) {
  DeviceRings* rings = rings_.get();
  // Before the first set-up the rings are null. Blocks of a size isAudioBlockSize rejects are
  // counted as ignored and dropped.
  if (rings == nullptr || !isAudioBlockSize(frames)) {
    ignoredBlocks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  inputBlocks_.fetch_add(1, std::memory_order_relaxed);
  if (overflowed) inputOverflows_.fetch_add(1, std::memory_order_relaxed);
  // With the request ring full the engine is far behind: this callback's
  // tick runs before the next request's, without its block.
  if (!inputRequests_.hasRoom()) {
    inputTicksUnqueued_.fetch_add(1, std::memory_order_relaxed);
    blocksWithoutRoom_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Fields: slot (-1 for no block), frames, generation, steady arrival, engine-clock arrival,
  // ticks owed before it.
  DeviceTickRequest request{
      -1, frames, generation_.load(std::memory_order_acquire), steadyNanos(), engine_.clock().now().count(), 0};
  // A slot whose tick has not run yet is never overwritten: that tick must
  // hear its own block.
  const std::uint64_t filled = rings->inputSlotsFilled.load(std::memory_order_relaxed);
  // Filled minus released is the number of slots still waiting for their tick. When it reaches
  // kInputRingSlots the block is dropped and the request goes out with slot -1.
  if (filled - rings->inputSlotsReleased.load(std::memory_order_acquire) < kInputRingSlots) {
    const int slot = rings->inputRingSlot.load(std::memory_order_relaxed);
    const std::span<DeviceRow> rows = rings->inputSlot(slot);
    const std::size_t count = std::min(channels.size(), rows.size());
    // Only as many channels as both sides have are copied; rows beyond the device's channels keep
    // whatever they held.
    for (std::size_t k = 0; k < count; ++k) std::copy_n(channels[k], frames, rows[k].begin());
    rings->inputRingSlot.store((slot + 1) % kInputRingSlots, std::memory_order_relaxed);
    // Published with release after the copy; the render callback reads it to find the newest input
    // block.
    rings->lastInputSlot.store(slot, std::memory_order_release);
    rings->inputSlotsFilled.store(filled + 1, std::memory_order_relaxed);
    request.slot = slot;
  } else {
    blocksWithoutRoom_.fetch_add(1, std::memory_order_relaxed);
  }
  // The exchange hands every tick owed so far to this request and restarts the count.
  request.ticksBefore = inputTicksUnqueued_.exchange(0, std::memory_order_relaxed);
  // Always succeeds: room was checked above, and this callback is the ring's only producer.
  inputRequests_.push(request);
  sem_post(&wake_);
}

void AudioDeviceIO::audioRender(std::span<float* const> channels, int frames) {
  DeviceRings* rings = rings_.get();
  if (rings == nullptr || !isAudioBlockSize(frames)) {
    ignoredBlocks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int read = rings->outputReadSlot.load(std::memory_order_relaxed);
  const int write = rings->outputWriteSlot.load(std::memory_order_acquire);
  const int input = rings->lastInputSlot.load(std::memory_order_acquire);
  // With read equal to write no program block is waiting, and the render gets an empty program.
  const auto program =
      write == read ? std::span<const DeviceRow>{} : std::span<const DeviceRow>(rings->outputSlot(read));
  renderDeviceOutput(channels, frames, program, rings->inputSlot(input), renderParameters_, engine_.runtimeState(),
                     gates_);
  // A consumed slot is handed back to the writer with release only after rendering.
  if (write != read) rings->outputReadSlot.store((read + 1) % kOutputRingSlots, std::memory_order_release);
  outputBlocks_.fetch_add(1, std::memory_order_relaxed);
  if (!outputRequests_.hasRoom()) {
    outputTicksUnqueued_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const DeviceTickRequest request{-1,
                                  frames,
                                  generation_.load(std::memory_order_acquire),
                                  steadyNanos(),
                                  engine_.clock().now().count(),
                                  outputTicksUnqueued_.exchange(0, std::memory_order_relaxed)};
  outputRequests_.push(request);
  sem_post(&wake_);
}

// ---- Ticks the callbacks asked for -------------------------------------------------

void AudioDeviceIO::handleRequest(const DeviceTickRequest& request, bool fromInput) {
  // Requests from an earlier set-up, or arriving after stop, do nothing.
  if (stopped_.load() || request.generation != generation_.load()) return;
  const double now = engine_.clock().nowSeconds();
  if (fromInput) {
    lastInputCallbackTime_.store(now);
  } else {
    lastOutputCallbackTime_.store(now);
    // While an input device runs, its callbacks drive the ticks; output requests only refresh the
    // output stamp.
    if (inputRunning_.load()) return;
  }
  if (!deviceTicked_) {
    // The first block of this set-up that drives a tick: the devices drive
    // the tick from now on.
    deviceTicked_ = true;
    // From the first device request on, the fallback timer stops, and the mixing tick follows the
    // device.
    cancelFallbackTimer();
    engine_.mixingTick().followDevice();
  }
  // One tick per callback, in the order they came: first those of the
  // callbacks that found no room in the request ring (without their
  // blocks), then this one's with its block. The callback's arrival, not
  // the moment its tick starts, is when its tick was due.
  const auto arrival = std::chrono::nanoseconds(request.arrivedClock);
  for (std::uint32_t k = 0; k < request.ticksBefore; ++k) {
    engine_.mixingTick().pollRecord(-1, request.frames, arrival);
  }
  engine_.mixingTick().pollRecord(request.slot, request.frames, arrival);
  // Frees the input slot only after its tick has heard it, and only when the request carried a
  // block.
  if (request.slot >= 0 && rings_) rings_->inputSlotsReleased.fetch_add(1, std::memory_order_release);
  deviceTicks_.fetch_add(1 + request.ticksBefore, std::memory_order_relaxed);
  // Seconds from the callback's arrival to the end of its tick, on the steady clock.
  lastBlockToPackets_.store(static_cast<double>(steadyNanos() - request.arrivedNanos) * 1e-9);
}

void AudioDeviceIO::drainRequests(const std::function<void(const DeviceTickRequest&, bool)>& run) {
  DeviceTickRequest request;
  for (;;) {
    bool any = false;
    // One request from each ring per pass, so a busy input ring cannot starve the output requests.
    if (inputRequests_.pop(request)) {
      run(request, true);
      any = true;
    }
    if (outputRequests_.pop(request)) {
      run(request, false);
      any = true;
    }
    if (!any) return;
  }
}

// Manual-tick entry: runs every queued request on the caller's thread and returns how many ran.
int AudioDeviceIO::runPendingTicks() {
  int ran = 0;
  drainRequests([&](const DeviceTickRequest& request, bool fromInput) {
    handleRequest(request, fromInput);
    ++ran;
  });
  return ran;
}

void AudioDeviceIO::pumpLoop() {
  while (!pumpStopping_.load()) {
    // Any nonzero return, such as an interrupted wait, simply waits again.
    while (sem_wait(&wake_) != 0) {
    }
    // Checked right after a wake, because stop posts the semaphore to end this loop.
    if (pumpStopping_.load()) return;
    drainRequests([this](const DeviceTickRequest& request, bool fromInput) {
      if (pumpStopping_.load()) return;
      // The pump blocks until the engine queue has run each tick, so ticks keep their order and
      // state such as deviceTicked_ is touched only on that queue.
      engine_.engineQueue().sync([&] { handleRequest(request, fromInput); });
    });
  }
}

}  // namespace talvo
