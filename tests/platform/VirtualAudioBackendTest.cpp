// The virtual audio devices on their own: the manual pump, failures injected
// at each step, stall, unplug and re-plug, exclusive owners, the clocked
// thread, and the choice of backend at start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioDeviceLayer.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo {
namespace {

VirtualDeviceSpec spec(std::string uid, int inputs, int outputs) {
  VirtualDeviceSpec device;
  device.uid = std::move(uid);
  device.name = "Device " + device.uid;
  device.inputChannels = inputs;
  device.outputChannels = outputs;
  return device;
}

// Records every block; the render writes 10 * (its block number) plus the
// first input sample of the same block, so the order of the two callbacks
// shows in the output.
class Recorder final : public AudioInputCallback, public AudioRenderCallback {
 public:
  void audioInput(std::span<const float* const> channels, int frames, bool overflowed) override {
    std::lock_guard lock(mutex);
    if (overflowed) overflows.push_back(inputs.size());
    std::vector<std::vector<float>> block;
    for (const float* channel : channels) block.emplace_back(channel, channel + frames);
    inputs.push_back(std::move(block));
    events.push_back('i');
    if (stopped.load()) calledAfterStop.store(true);
    blocks.fetch_add(1);
  }
  void audioRender(std::span<float* const> channels, int frames) override {
    std::lock_guard lock(mutex);
    const float first = inputs.empty() || inputs.back().empty() ? 0.0f : inputs.back()[0][0];
    ++renders;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      for (int i = 0; i < frames; ++i) channels[c][i] = 10.0f * renders + first + static_cast<float>(c);
    }
    events.push_back('r');
    if (stopped.load()) calledAfterStop.store(true);
    blocks.fetch_add(1);
  }

  std::mutex mutex;
  std::vector<std::vector<std::vector<float>>> inputs;
  std::string events;
  // The input blocks (numbered from 0) that reported lost input.
  std::vector<std::size_t> overflows;
  int renders = 0;
  std::atomic<int> blocks{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> calledAfterStop{false};
};

struct UnitPlan {
  bool input = true;
  bool output = true;
  int frames = 4;
};

// The set-up a unit goes through, in its order. Answers the step that
// failed (or Start's successor, Stop, when all passed) and its status.
struct SetUpResult {
  VirtualAudioStep failedAt = VirtualAudioStep::Stop;
  AudioStatus status = kAudioNoError;
};

SetUpResult bringUp(VirtualAudioBackend& backend, std::string_view uid, Recorder& recorder,
                    std::unique_ptr<AudioDeviceUnit>& unit, UnitPlan plan = {}) {
  auto fail = [](VirtualAudioStep step, AudioStatus status) { return SetUpResult{step, status}; };
  std::vector<AudioDeviceDescription> devices;
  if (AudioStatus s = backend.listDevices(devices)) return fail(VirtualAudioStep::ListDevices, s);
  const std::uint32_t id = backend.deviceForUID(uid);
  std::vector<AudioSampleRateRange> rates;
  if (AudioStatus s = backend.availableSampleRates(id, AudioDirection::Input, rates)) {
    return fail(VirtualAudioStep::SampleRates, s);
  }
  if (AudioStatus s = backend.setNominalSampleRate(id, 48000)) return fail(VirtualAudioStep::SetSampleRate, s);
  int owner = 0;
  if (AudioStatus s = backend.exclusiveOwner(id, owner)) return fail(VirtualAudioStep::ExclusiveOwner, s);
  if (AudioStatus s = backend.setExclusive(id, false)) return fail(VirtualAudioStep::SetExclusive, s);
  if (AudioStatus s = backend.findUnitComponent()) return fail(VirtualAudioStep::FindUnit, s);
  if (AudioStatus s = backend.createUnit(unit)) return fail(VirtualAudioStep::CreateUnit, s);
  if (AudioStatus s = unit->enableIO(AudioDirection::Input, plan.input)) return fail(VirtualAudioStep::EnableIO, s);
  if (AudioStatus s = unit->enableIO(AudioDirection::Output, plan.output)) return fail(VirtualAudioStep::EnableIO, s);
  if (AudioStatus s = unit->setCurrentDevice(id)) return fail(VirtualAudioStep::SetCurrentDevice, s);
  for (AudioDirection direction : {AudioDirection::Input, AudioDirection::Output}) {
    if ((direction == AudioDirection::Input && !plan.input) || (direction == AudioDirection::Output && !plan.output)) {
      continue;
    }
    AudioStreamFormat device;
    if (AudioStatus s = unit->deviceFormat(direction, device)) return fail(VirtualAudioStep::DeviceFormat, s);
    AudioStreamFormat client;
    if (AudioStatus s = unit->clientFormat(direction, client)) return fail(VirtualAudioStep::ClientFormat, s);
    client.channels = device.channels;
    if (AudioStatus s = unit->setClientFormat(direction, client)) return fail(VirtualAudioStep::SetClientFormat, s);
  }
  if (AudioStatus s = unit->setMaximumFramesPerBlock(plan.frames)) return fail(VirtualAudioStep::MaximumFrames, s);
  if (AudioStatus s = unit->setBufferFrameSize(plan.frames)) return fail(VirtualAudioStep::SetBufferFrameSize, s);
  int frames = 0;
  if (AudioStatus s = unit->bufferFrameSize(frames)) return fail(VirtualAudioStep::BufferFrameSize, s);
  if (frames != plan.frames) return fail(VirtualAudioStep::BufferFrameSize, kAudioBadParameter);
  if (AudioStatus s = unit->setInputCallback(&recorder)) return fail(VirtualAudioStep::SetInputCallback, s);
  if (AudioStatus s = unit->setRenderCallback(&recorder)) return fail(VirtualAudioStep::SetRenderCallback, s);
  if (AudioStatus s = unit->initialize()) return fail(VirtualAudioStep::Initialize, s);
  if (AudioStatus s = unit->start()) return fail(VirtualAudioStep::Start, s);
  return {};
}

// ---- Manual pump ------------------------------------------------------------------

TEST(VirtualAudioBackendTest, PumpRunsInputThenRenderOfEachBlockAndLoopsTheInputSamples) {
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  backend.setInputSamples("duo", 0, {1, 2, 3});
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  EXPECT_EQ(backend.pump("duo"), 0);  // nothing set up yet
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit).status, kAudioNoError);
  EXPECT_EQ(backend.openUnitCount(), 1);
  EXPECT_EQ(backend.startedUnitCount(), 1);

  ASSERT_EQ(backend.pump("duo"), 1);
  ASSERT_EQ(backend.pump("duo"), 1);
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.events, "irir");
    ASSERT_EQ(recorder.inputs.size(), 2u);
    EXPECT_EQ(recorder.inputs[0][0], (std::vector<float>{1, 2, 3, 1}));
    EXPECT_EQ(recorder.inputs[1][0], (std::vector<float>{2, 3, 1, 2}));
    EXPECT_EQ(recorder.inputs[1][1], (std::vector<float>{0, 0, 0, 0}));  // silence by default
  }
  // The second render: 10 * 2 + first input sample 2 (+ channel number).
  EXPECT_EQ(backend.lastOutput("duo", 0), (std::vector<float>{22, 22, 22, 22}));
  EXPECT_EQ(backend.lastOutput("duo", 1), (std::vector<float>{23, 23, 23, 23}));
  EXPECT_EQ(backend.blocksDelivered("duo"), 2u);

  ASSERT_EQ(unit->stop(), kAudioNoError);
  EXPECT_EQ(backend.startedUnitCount(), 0);
  EXPECT_EQ(backend.pump("duo"), 0);
  EXPECT_EQ(backend.blocksDelivered("duo"), 2u);
  unit.reset();
  EXPECT_EQ(backend.openUnitCount(), 0);
}

TEST(VirtualAudioBackendTest, SetUpRefusesWhatTheDeviceCannotDo) {
  VirtualAudioBackend backend({spec("mic", 2, 0)});
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  // Output on a device without outputs: the format read fails.
  const SetUpResult noOutput = bringUp(backend, "mic", recorder, unit);
  EXPECT_EQ(noOutput.failedAt, VirtualAudioStep::DeviceFormat);
  EXPECT_EQ(noOutput.status, kAudioBadParameter);
  // A sample rate outside the device's ranges.
  EXPECT_EQ(backend.setNominalSampleRate(backend.deviceForUID("mic"), 96000), kAudioUnsupportedFormat);
  EXPECT_EQ(backend.nominalSampleRate("mic"), 48000);
  EXPECT_EQ(backend.setNominalSampleRate(backend.deviceForUID("mic"), 44100), kAudioNoError);
  EXPECT_EQ(backend.nominalSampleRate("mic"), 44100);
  // An identifier that names no device.
  EXPECT_EQ(backend.setNominalSampleRate(9999, 48000), kAudioBadDevice);
  // Starting before initialising.
  std::unique_ptr<AudioDeviceUnit> bare;
  ASSERT_EQ(backend.createUnit(bare), kAudioNoError);
  EXPECT_EQ(bare->start(), kAudioBadParameter);
  EXPECT_EQ(backend.startedUnitCount(), 0);
}

// ---- Failure injection ---------------------------------------------------------------

struct InjectionCase {
  VirtualAudioStep step;
  AudioStatus status;
};

class VirtualAudioInjectionTest : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(VirtualAudioInjectionTest, TheStepFailsWithTheStatusOnceAndTheNextSetUpRuns) {
  const InjectionCase c = GetParam();
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  backend.failStep(c.step, c.status, 1);
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  const int before = backend.stepCalls(c.step);
  const SetUpResult failed = bringUp(backend, "duo", recorder, unit);
  EXPECT_EQ(failed.failedAt, c.step);
  EXPECT_EQ(failed.status, c.status);
  EXPECT_EQ(backend.stepCalls(c.step), before + 1);
  EXPECT_EQ(backend.startedUnitCount(), 0);
  EXPECT_EQ(backend.pump("duo"), 0);
  EXPECT_EQ(recorder.blocks.load(), 0);

  // Injected once: the set-up runs through now.
  unit.reset();
  const SetUpResult again = bringUp(backend, "duo", recorder, unit);
  EXPECT_EQ(again.status, kAudioNoError) << static_cast<int>(again.failedAt);
  EXPECT_EQ(backend.pump("duo"), 1);
  EXPECT_EQ(recorder.blocks.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, VirtualAudioInjectionTest,
                         ::testing::Values(InjectionCase{VirtualAudioStep::ListDevices, kAudioUnspecified},
                                           InjectionCase{VirtualAudioStep::SampleRates, kAudioBadDevice},
                                           InjectionCase{VirtualAudioStep::SetSampleRate, kAudioUnsupportedFormat},
                                           InjectionCase{VirtualAudioStep::ExclusiveOwner, kAudioUnspecified},
                                           InjectionCase{VirtualAudioStep::SetExclusive, kAudioDeviceBusy},
                                           InjectionCase{VirtualAudioStep::FindUnit, kAudioNoUnit},
                                           InjectionCase{VirtualAudioStep::CreateUnit, kAudioNoUnit},
                                           InjectionCase{VirtualAudioStep::EnableIO, kAudioBadParameter},
                                           InjectionCase{VirtualAudioStep::SetCurrentDevice, kAudioBadDevice},
                                           InjectionCase{VirtualAudioStep::DeviceFormat, kAudioUnsupportedFormat},
                                           InjectionCase{VirtualAudioStep::ClientFormat, kAudioUnspecified},
                                           InjectionCase{VirtualAudioStep::SetClientFormat, kAudioUnsupportedFormat},
                                           InjectionCase{VirtualAudioStep::MaximumFrames, kAudioBadParameter},
                                           InjectionCase{VirtualAudioStep::SetBufferFrameSize, -9986},
                                           InjectionCase{VirtualAudioStep::BufferFrameSize, kAudioUnspecified},
                                           InjectionCase{VirtualAudioStep::SetInputCallback, kAudioUnspecified},
                                           InjectionCase{VirtualAudioStep::SetRenderCallback, kAudioUnspecified},
                                           InjectionCase{VirtualAudioStep::Initialize, kAudioDeviceBusy},
                                           InjectionCase{VirtualAudioStep::Start, kAudioDeviceGone}));

TEST(VirtualAudioBackendTest, AStepFailsAsOftenAsAskedOrUntilCleared) {
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  std::vector<AudioDeviceDescription> devices;
  backend.failStep(VirtualAudioStep::ListDevices, kAudioUnspecified, 2);
  EXPECT_EQ(backend.listDevices(devices), kAudioUnspecified);
  EXPECT_EQ(backend.listDevices(devices), kAudioUnspecified);
  EXPECT_EQ(backend.listDevices(devices), kAudioNoError);
  EXPECT_EQ(devices.size(), 1u);
  backend.failStep(VirtualAudioStep::ListDevices, kAudioTimedOut);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(backend.listDevices(devices), kAudioTimedOut);
  backend.clearFailures();
  EXPECT_EQ(backend.listDevices(devices), kAudioNoError);
  EXPECT_EQ(backend.stepCalls(VirtualAudioStep::ListDevices), 9);
}

TEST(VirtualAudioBackendTest, AFailedStopLeavesTheUnitRunningAndAFailedUninitializeKeepsItSetUp) {
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit).status, kAudioNoError);
  backend.failStep(VirtualAudioStep::Stop, kAudioUnspecified, 1);
  EXPECT_EQ(unit->stop(), kAudioUnspecified);
  EXPECT_EQ(backend.startedUnitCount(), 1);
  EXPECT_EQ(backend.pump("duo"), 1);
  EXPECT_EQ(unit->stop(), kAudioNoError);
  EXPECT_EQ(backend.pump("duo"), 0);
  backend.failStep(VirtualAudioStep::Uninitialize, kAudioUnspecified, 1);
  EXPECT_EQ(unit->uninitialize(), kAudioUnspecified);
  EXPECT_EQ(backend.initializedUnitCount(), 1);
  EXPECT_EQ(unit->uninitialize(), kAudioNoError);
  EXPECT_EQ(backend.initializedUnitCount(), 0);
}

// ---- Stall, unplug, re-plug ------------------------------------------------------------

TEST(VirtualAudioBackendTest, AStalledDeviceStaysStartedButDeliversNothingUntilItRuns) {
  VirtualAudioBackend backend({spec("duo", 2, 2), spec("other", 1, 1)});
  Recorder recorder;
  Recorder otherRecorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  std::unique_ptr<AudioDeviceUnit> other;
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit).status, kAudioNoError);
  ASSERT_EQ(bringUp(backend, "other", otherRecorder, other).status, kAudioNoError);
  backend.stall("duo", true);
  EXPECT_EQ(backend.pump("duo"), 0);
  EXPECT_EQ(backend.pump("other"), 1);  // only the stalled device stops
  EXPECT_EQ(recorder.blocks.load(), 0);
  EXPECT_EQ(backend.startedUnitCount(), 2);
  backend.stall("duo", false);
  EXPECT_EQ(backend.pump("duo"), 1);
  EXPECT_EQ(recorder.blocks.load(), 2);
}

// A device that loses blocks: their callbacks never come; the block after
// them says input was lost when the device reports its overruns, and says
// nothing when it does not.
TEST(VirtualAudioBackendTest, LostBlocksNeverComeAndTheNextReportsTheOverflowWhenAsked) {
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit).status, kAudioNoError);
  ASSERT_EQ(backend.pump("duo"), 1);  // input block 0
  backend.loseBlocks("duo", 2, true);
  EXPECT_EQ(backend.pump("duo"), 0);
  EXPECT_EQ(backend.pump("duo"), 0);
  ASSERT_EQ(backend.pump("duo"), 1);  // input block 1: after the loss
  ASSERT_EQ(backend.pump("duo"), 1);
  backend.loseBlocks("duo", 1, false);
  EXPECT_EQ(backend.pump("duo"), 0);
  ASSERT_EQ(backend.pump("duo"), 1);  // input block 3: the loss went untold
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.inputs.size(), 4u);
  EXPECT_EQ(recorder.overflows, std::vector<std::size_t>{1});
  EXPECT_EQ(recorder.events, "iriririr");
}

// A device's clock off the host's: its block, measured on the host clock, is
// that many parts per million shorter (fast) or longer (slow).
TEST(VirtualAudioBackendTest, ADeviceClockOffTheHostsShortensOrLengthensItsBlocks) {
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  EXPECT_EQ(backend.blockPeriod("duo"), 0.0) << "no unit started";
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit, UnitPlan{true, true, 480}).status, kAudioNoError);
  const struct {
    double ppm;
    double nanos;
  } cases[] = {{0, 10'000'000.0}, {50, 10'000'000.0 / 1.00005}, {-500, 10'000'000.0 / 0.9995}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    backend.setClockOffset("duo", c.ppm);
    EXPECT_NEAR(backend.blockPeriod("duo"), c.nanos, 1e-3);
  }
}

TEST(VirtualAudioBackendTest, AnUnpluggedDeviceLeavesTheListAndComesBackUnderANewIdentifier) {
  VirtualAudioBackend backend({spec("duo", 2, 2), spec("other", 1, 1)});
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit).status, kAudioNoError);
  const std::uint32_t first = backend.deviceForUID("duo");
  ASSERT_NE(first, 0u);

  backend.unplug("duo");
  std::vector<AudioDeviceDescription> devices;
  ASSERT_EQ(backend.listDevices(devices), kAudioNoError);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uid, "other");
  EXPECT_EQ(backend.deviceForUID("duo"), 0u);
  EXPECT_EQ(backend.pump("duo"), 0);
  AudioStreamFormat format;
  EXPECT_EQ(unit->deviceFormat(AudioDirection::Input, format), kAudioBadDevice);
  EXPECT_EQ(backend.setNominalSampleRate(first, 48000), kAudioBadDevice);

  backend.replug("duo");
  const std::uint32_t second = backend.deviceForUID("duo");
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  ASSERT_EQ(backend.listDevices(devices), kAudioNoError);
  EXPECT_EQ(devices.size(), 2u);
  // The unit made for the earlier plug-in stays dead; a new one runs.
  EXPECT_EQ(backend.pump("duo"), 0);
  EXPECT_EQ(unit->start(), kAudioDeviceGone);
  EXPECT_EQ(recorder.blocks.load(), 0);
  unit.reset();
  Recorder fresh;
  ASSERT_EQ(bringUp(backend, "duo", fresh, unit).status, kAudioNoError);
  EXPECT_EQ(backend.pump("duo"), 1);
  EXPECT_EQ(fresh.blocks.load(), 2);
}

// ---- Exclusive use -------------------------------------------------------------------------

TEST(VirtualAudioBackendTest, ADeviceHeldByAnotherProcessRefusesExclusiveUseAndStart) {
  VirtualAudioBackend backend({spec("duo", 2, 2)});
  const std::uint32_t id = backend.deviceForUID("duo");
  const int stranger = ::getpid() + 1;
  int owner = 0;
  ASSERT_EQ(backend.exclusiveOwner(id, owner), kAudioNoError);
  EXPECT_EQ(owner, -1);

  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  backend.setExclusiveOwner("duo", stranger);
  ASSERT_EQ(backend.exclusiveOwner(id, owner), kAudioNoError);
  EXPECT_EQ(owner, stranger);
  EXPECT_EQ(backend.setExclusive(id, true), kAudioDeviceBusy);
  const SetUpResult refused = bringUp(backend, "duo", recorder, unit);
  // The set-up's own release of exclusive use is refused first.
  EXPECT_EQ(refused.failedAt, VirtualAudioStep::SetExclusive);
  EXPECT_EQ(refused.status, kAudioDeviceBusy);
  EXPECT_EQ(backend.exclusiveOwnerOf("duo"), stranger);

  backend.setExclusiveOwner("duo", -1);
  ASSERT_EQ(backend.setExclusive(id, true), kAudioNoError);
  EXPECT_EQ(backend.exclusiveOwnerOf("duo"), ::getpid());
  ASSERT_EQ(backend.setExclusive(id, false), kAudioNoError);
  EXPECT_EQ(backend.exclusiveOwnerOf("duo"), -1);

  // Taken by another process between set-up and start: start is refused.
  ASSERT_EQ(backend.createUnit(unit), kAudioNoError);
  ASSERT_EQ(unit->setCurrentDevice(id), kAudioNoError);
  ASSERT_EQ(unit->setRenderCallback(&recorder), kAudioNoError);
  ASSERT_EQ(unit->initialize(), kAudioNoError);
  backend.setExclusiveOwner("duo", stranger);
  EXPECT_EQ(unit->start(), kAudioDeviceBusy);
  EXPECT_EQ(backend.startedUnitCount(), 0);
}

// ---- Clocked mode ---------------------------------------------------------------------------

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(VirtualAudioBackendTest, TheClockedDevicesDeliverOnTheirOwnThreadAndNeverAfterStop) {
  VirtualAudioBackend backend({spec("duo", 2, 2)}, VirtualAudioBackend::Mode::Clocked);
  Recorder recorder;
  std::unique_ptr<AudioDeviceUnit> unit;
  ASSERT_EQ(bringUp(backend, "duo", recorder, unit, UnitPlan{true, true, 480}).status, kAudioNoError);
  ASSERT_TRUE(waitFor([&] { return recorder.blocks.load() >= 6; }));
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.events.size(), 6u);
    // Input before render in every block.
    for (std::size_t i = 0; i + 1 < recorder.events.size(); i += 2) {
      EXPECT_EQ(recorder.events.substr(i, 2), "ir");
    }
  }
  // A stall stops the clocked blocks as well.
  backend.stall("duo", true);
  const std::uint64_t stalledAt = backend.blocksDelivered("duo");
  backend.stall("duo", false);
  ASSERT_TRUE(waitFor([&] { return backend.blocksDelivered("duo") > stalledAt + 2; }));

  ASSERT_EQ(unit->stop(), kAudioNoError);
  recorder.stopped.store(true);
  const std::uint64_t atStop = backend.blocksDelivered("duo");
  // The clock runs on for other units; this one gets nothing more.
  Recorder other;
  std::unique_ptr<AudioDeviceUnit> second;
  ASSERT_EQ(bringUp(backend, "duo", other, second, UnitPlan{false, true, 480}).status, kAudioNoError);
  ASSERT_TRUE(waitFor([&] { return other.blocks.load() >= 3; }));
  EXPECT_FALSE(recorder.calledAfterStop.load());
  EXPECT_GE(backend.blocksDelivered("duo"), atStop + 3);
  unit.reset();
  second.reset();
  EXPECT_EQ(backend.openUnitCount(), 0);
}

// Notes each input block's first sample (the inputs carry their sample
// numbers) and whether it reported lost input.
class BlockNotes final : public AudioInputCallback {
 public:
  struct Note {
    std::int64_t first;
    bool overflowed;
  };
  void audioInput(std::span<const float* const> channels, int, bool overflowed) override {
    std::lock_guard lock(mutex);
    notes.push_back({static_cast<std::int64_t>(channels[0][0]), overflowed});
    count.fetch_add(1);
  }
  std::vector<Note> copy() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::mutex mutex;
  std::vector<Note> notes;
  std::atomic<int> count{0};
};

// The blocks a wake that came `late` loses on a card that keeps
// `bufferBlocks`: those older than the buffer, the block due at the wake
// counted.
std::int64_t blocksOlderThanTheBuffer(std::chrono::nanoseconds late, std::chrono::nanoseconds period,
                                      std::int64_t bufferBlocks) {
  return std::max<std::int64_t>(late / period + 1 - bufferBlocks, 0);
}

TEST(VirtualAudioBackendTest, AHeldUpClockGetsEveryBlockItMissedInOrderAndLosesOnlyWhatIsOlderThanTheBuffer) {
  constexpr int kFrames = 480;
  VirtualDeviceSpec card = spec("card", 1, 0);
  ASSERT_EQ(card.bufferFrames, 4800) << "the figures below are for a buffer of ten blocks";
  constexpr std::int64_t kBufferBlocks = 10;
  VirtualAudioBackend backend({card}, VirtualAudioBackend::Mode::Clocked);
  // Every input sample is its own number, over 20 s of blocks (exact in a
  // float), so each block says where it lies on the card's clock.
  std::vector<float> numbers(std::size_t{kFrames} * 2000);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<float>(i);
  backend.setInputSamples("card", 0, std::move(numbers));
  Recorder unused;
  BlockNotes notes;
  std::unique_ptr<AudioDeviceUnit> unit;
  // bringUp gives the unit the recorder; the notes take its place, and
  // the clock starts again with them.
  ASSERT_EQ(bringUp(backend, "card", unused, unit, UnitPlan{true, false, kFrames}).status, kAudioNoError);
  ASSERT_EQ(unit->stop(), kAudioNoError);
  ASSERT_EQ(unit->uninitialize(), kAudioNoError);
  ASSERT_EQ(unit->setInputCallback(&notes), kAudioNoError);
  ASSERT_EQ(unit->initialize(), kAudioNoError);
  ASSERT_EQ(unit->start(), kAudioNoError);

  ASSERT_TRUE(waitFor([&] { return notes.count.load() >= 10; }));
  backend.holdClock(std::chrono::milliseconds(40));
  ASSERT_TRUE(waitFor([&] { return notes.count.load() >= 30; }));
  const std::size_t beforeLongHold = notes.copy().size();
  constexpr auto kLongHold = std::chrono::seconds(3);
  backend.holdClock(kLongHold);
  ASSERT_TRUE(waitFor([&] { return notes.count.load() >= static_cast<int>(beforeLongHold) + 40; }));
  unit->stop();

  const std::vector<BlockNotes::Note> heard = notes.copy();
  const VirtualClockRecord record = backend.clockRecord("card");
  ASSERT_EQ(record.period, std::chrono::milliseconds(10));
  ASSERT_EQ(record.lateWakes.size(), record.lateWakeCount) << "the record kept every late wake";
  struct Gap {
    std::size_t block;  // the first block heard after it
    std::int64_t lost;
  };
  std::vector<Gap> gaps;
  for (std::size_t k = 0; k < heard.size(); ++k) {
    ASSERT_EQ(heard[k].first % kFrames, 0) << "block " << k << " starts inside a block";
    if (k == 0) continue;
    const std::int64_t step = (heard[k].first - heard[k - 1].first) / kFrames;
    ASSERT_GE(step, 1) << "block " << k << " ran back or came twice";
    // Lost input is reported with the first block after it, and only there.
    EXPECT_EQ(heard[k].overflowed, step > 1) << "block " << k;
    if (step > 1) gaps.push_back({k, step - 1});
  }

  // Each gap is one wake the card's thread made later than the buffer is
  // long (the three seconds asked for, or the machine keeping the thread
  // from the processor), and it lost exactly the blocks that lateness put
  // beyond the buffer; the 40 ms hold alone lost nothing.
  std::vector<VirtualClockLateWake> losses;
  for (const VirtualClockLateWake& wake : record.lateWakes) {
    const std::int64_t explained = blocksOlderThanTheBuffer(wake.late, record.period, kBufferBlocks);
    EXPECT_EQ(wake.blocksLost, explained)
        << "a wake " << wake.late.count() / 1000 << " us late, " << wake.overslept.count() / 1000
        << " us past its time, after holds of " << wake.holdAsked.count() / 1000 << " us";
    if (wake.blocksLost > 0) losses.push_back(wake);
  }
  // A loss before the first block heard has no gap to show.
  if (!heard.empty() && heard[0].overflowed && !losses.empty()) losses.erase(losses.begin());
  ASSERT_EQ(gaps.size(), losses.size()) << "every gap a late wake's, and every late wake's loss a gap";
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    EXPECT_EQ(gaps[g].lost, losses[g].blocksLost) << "the gap before block " << gaps[g].block;
  }
  EXPECT_EQ(record.overflowReports, static_cast<std::uint64_t>(gaps.size()) + (heard[0].overflowed ? 1 : 0));

  // Every block that fell due on the card's clock up to its thread's last
  // wake was heard, lost in a gap above, or still held: none went missing
  // unsaid (the input would not show it, as it moves on only by what was
  // read or reported lost).
  EXPECT_EQ(record.blocksDelivered, heard.size());
  EXPECT_EQ(record.periodsDue, record.blocksDelivered + record.blocksLost + record.blocksDiscarded + record.blocksHeld)
      << record.blocksDelivered << " heard, " << record.blocksLost << " lost, " << record.blocksHeld << " held";
  EXPECT_EQ(record.blocksDiscarded, 0u);

  // The three seconds held 300 blocks (301 when the hold began as one fell
  // due); the card kept ten of them and lost the rest, in one gap after
  // the blocks heard before it.
  std::vector<std::size_t> longHold;
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    if (losses[g].holdAsked >= kLongHold) longHold.push_back(g);
  }
  ASSERT_EQ(longHold.size(), 1u) << "the long hold lost blocks, once";
  EXPECT_GE(gaps[longHold[0]].block, beforeLongHold);
  EXPECT_GE(gaps[longHold[0]].lost, 300 - kBufferBlocks);
}

// ---- Status text ------------------------------------------------------------------------------

TEST(AudioStatusTextTest, FourPrintableCharactersAreQuotedOthersAreDecimal) {
  const std::vector<std::pair<AudioStatus, std::string>> cases{
      {kAudioDeviceBusy, "'hog!'"},
      {kAudioTimedOut, "'time'"},
      {kAudioBadParameter, "-50"},
      {-9986, "-9986"},
      {audioFourCharCode('f', 'm', 't', '?'), "'fmt?'"},
      {1, "1"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(audioStatusText(status), text) << status;
}

// ---- The backend choice -------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  AudioBackendKind kind;
  int portAudioDevices;  // -1: the factory gives no backend
  bool expectPortAudio;
  bool expectVirtual;
  bool expectMissing;
  const char* noticeHas;  // "" for no notice
};

class AudioBackendChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(AudioBackendChoiceTest, ChoosesAsAskedAndFallsBackOnlyForAuto) {
  const ChoiceCase c = GetParam();
  AudioBackend* made = nullptr;
  int factoryCalls = 0;
  auto factory = [&]() -> std::unique_ptr<AudioBackend> {
    ++factoryCalls;
    if (c.portAudioDevices < 0) return nullptr;
    std::vector<VirtualDeviceSpec> devices;
    for (int i = 0; i < c.portAudioDevices; ++i) devices.push_back(spec("pa-" + std::to_string(i), 2, 2));
    auto backend = std::make_unique<VirtualAudioBackend>(std::move(devices));
    made = backend.get();
    return backend;
  };
  AudioBackendChoice choice = chooseAudioBackend(c.kind, factory);
  EXPECT_EQ(factoryCalls, c.kind == AudioBackendKind::Virtual ? 0 : 1);
  EXPECT_EQ(choice.missingRequired, c.expectMissing);
  if (c.expectMissing) {
    EXPECT_EQ(choice.backend, nullptr);
    EXPECT_NE(choice.error.find("No audio device"), std::string::npos) << choice.error;
  } else {
    ASSERT_NE(choice.backend, nullptr);
    EXPECT_TRUE(choice.error.empty());
  }
  if (c.expectPortAudio) {
    EXPECT_EQ(choice.backend.get(), made);
  }
  if (c.expectVirtual) {
    ASSERT_NE(choice.backend, nullptr);
    EXPECT_NE(choice.backend.get(), made);
    EXPECT_EQ(choice.backend->name(), "virtual");
    // The stand-in devices: one with eight inputs and outputs.
    std::vector<AudioDeviceDescription> devices;
    ASSERT_EQ(choice.backend->listDevices(devices), kAudioNoError);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].inputChannels, 8);
    EXPECT_EQ(devices[0].outputChannels, 8);
  }
  if (std::string(c.noticeHas).empty()) {
    EXPECT_TRUE(choice.notice.empty()) << choice.notice;
  } else {
    EXPECT_NE(choice.notice.find(c.noticeHas), std::string::npos) << choice.notice;
    EXPECT_EQ(choice.notice.find('\n'), std::string::npos);  // one line
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AudioBackendChoiceTest,
    ::testing::Values(
        ChoiceCase{"VirtualAsked", AudioBackendKind::Virtual, 2, false, true, false, ""},
        ChoiceCase{"AutoWithDevices", AudioBackendKind::Auto, 2, true, false, false, ""},
        ChoiceCase{"AutoNoDevice", AudioBackendKind::Auto, 0, false, true, false, "finds no audio device"},
        ChoiceCase{"AutoNoBackend", AudioBackendKind::Auto, -1, false, true, false, "PortAudio does not start"},
        ChoiceCase{"RequiredWithDevices", AudioBackendKind::PortAudio, 1, true, false, false, ""},
        ChoiceCase{"RequiredNoDevice", AudioBackendKind::PortAudio, 0, false, false, true, ""},
        ChoiceCase{"RequiredNoBackend", AudioBackendKind::PortAudio, -1, false, false, true, ""}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(AudioBackendKindTest, ParsesTheThreeNamesOnly) {
  AudioBackendKind kind = AudioBackendKind::Virtual;
  EXPECT_TRUE(parseAudioBackendKind("auto", kind));
  EXPECT_EQ(kind, AudioBackendKind::Auto);
  EXPECT_TRUE(parseAudioBackendKind("portaudio", kind));
  EXPECT_EQ(kind, AudioBackendKind::PortAudio);
  EXPECT_TRUE(parseAudioBackendKind("virtual", kind));
  EXPECT_EQ(kind, AudioBackendKind::Virtual);
  for (const char* bad : {"", "alsa", "Auto", "virtual "}) EXPECT_FALSE(parseAudioBackendKind(bad, kind)) << bad;
  EXPECT_EQ(kind, AudioBackendKind::Virtual);
}

}  // namespace
}  // namespace talvo
