// The engine on virtual audio devices: which units open in each choice of
// devices and which callback drives the tick, failures at every set-up and
// start step, the render arithmetic with exact values, the watchdog and the
// periodic reset on a manual clock, recording and test tones. The tests pump
// the devices by hand and run the ticks the callbacks ask for on their own
// thread.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/Sanitizers.h"
#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/AudioWatchdog.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;

VirtualDeviceSpec device(std::string uid, std::string name, int inputs, int outputs) {
  VirtualDeviceSpec spec;
  spec.uid = std::move(uid);
  spec.name = std::move(name);
  spec.inputChannels = inputs;
  spec.outputChannels = outputs;
  return spec;
}

std::vector<VirtualDeviceSpec> studioDevices() {
  return {device("duo", "Duo", 4, 4), device("mic", "Mic", 2, 0), device("spk", "Speakers", 0, 4)};
}

std::string pathOf(const ::testing::TestInfo* info) {
  return std::string(info->test_suite_name()) + "-" + info->name();
}

// An engine on the given virtual devices, its device ticks run by the test.
struct DeviceRig {
  DeviceRig(std::string input, std::string output, std::vector<VirtualDeviceSpec> devices = studioDevices(),
            int resetInterval = -1)
      : backend(std::move(devices)), folder(makeFolder()), harness(options(input, output, resetInterval)) {}
  ~DeviceRig() {
    harness.engine.reset();
    fs::remove_all(folder);
  }

  static fs::path makeFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "talvo-audio-" + std::to_string(::getpid()) + "-" + pathOf(info);
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path path = fs::temp_directory_path() / name;
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }

  SessionOptions options(const std::string& input, const std::string& output, int resetInterval) {
    SessionOptions o;
    o.audioBackend = &backend;
    o.manualDeviceTicks = true;
    o.recordingFolder = folder;
    o.preference.audioInputDevice = input;
    o.preference.audioOutputDevice = output;
    o.preference.forceResetInterval = resetInterval;
    return o;
  }

  ZRKAudioHandler& engine() { return *harness.engine; }
  AudioDeviceIO& devices() { return harness.engine->deviceIO(); }
  std::uint64_t ticks() { return harness.engine->mixingTick().stats().ticks; }
  // One block of the device and the ticks it asked for.
  int pumpAndTick(std::string_view uid) {
    backend.pump(uid);
    return devices().runPendingTicks();
  }
  // `count` blocks of the device, one every 10 ms on the clock.
  void blocksAtPace(std::string_view uid, int count) {
    for (int i = 0; i < count; ++i) {
      harness.clock.advance(10ms);
      pumpAndTick(uid);
    }
  }
  void tables(const std::function<void(EngineTables&)>& change) {
    EngineTables tables = *harness.engine->tables();
    change(tables);
    harness.engine->publishTables(std::make_shared<const EngineTables>(tables));
  }
  std::vector<std::string> log() {
    harness.main.drain();
    return harness.delegate.logSnapshot();
  }
  std::size_t logCount(const std::string& line) {
    harness.main.drain();
    return harness.delegate.countLogLines(line);
  }

  VirtualAudioBackend backend;
  fs::path folder;
  SessionHarness harness;
};

// ---- The device list ----------------------------------------------------------------

TEST(AudioDeviceListTest, NeighboursWithOneNameAreNumberedFromTheSecond) {
  VirtualAudioBackend backend({device("a", "Speakers", 0, 2), device("b", "Speakers", 0, 2), device("c", "Mic", 1, 0),
                               device("d", "Mic", 1, 6), device("e", "Speakers", 0, 8)});
  ZRKAudioHelper helper(backend);
  EXPECT_EQ(helper.outputDeviceList(), (std::vector<std::string>{"Speakers", "Speakers 2", "Mic", "Speakers"}));
  // c and d are neighbours in the input list, not in the output list.
  EXPECT_EQ(helper.inputDeviceList(), (std::vector<std::string>{"Mic", "Mic 2"}));
  const auto outputs = helper.audioOutputDeviceArray();
  EXPECT_EQ(outputs[0].whichInstance, 1);
  EXPECT_EQ(outputs[1].whichInstance, 2);
  EXPECT_EQ(outputs[2].whichInstance, 0);
  // Lookups find the first of equal displayed names.
  EXPECT_EQ(helper.numberOfOutputChannels("Speakers"), 2);
  EXPECT_EQ(helper.numberOfOutputChannels("Speakers 2"), 2);
  EXPECT_EQ(helper.numberOfOutputChannels("Mic"), 6);
  EXPECT_EQ(helper.numberOfInputChannels("Mic 2"), 1);
  EXPECT_EQ(helper.numberOfInputChannels("Nothing"), 0);
  EXPECT_EQ(helper.getAudioDeviceForOutputDevice("Speakers 2"), backend.deviceForUID("b"));
  EXPECT_EQ(helper.getAudioDeviceForInputDevice("Nothing"), 0u);
  // A device unplugged after the listing keeps its name but no identifier.
  backend.unplug("b");
  EXPECT_EQ(helper.getAudioDeviceForOutputDevice("Speakers 2"), 0u);
  EXPECT_EQ(helper.outputDeviceList().size(), 4u);
}

// ---- Modes ---------------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  const char* input;
  const char* output;
  bool inputRunning;
  bool outputRunning;
  bool duplex;
  int openUnits;
  const char* tickingDevice;  // the device whose blocks drive the tick, "" for the timer
  const char* silentDevice;   // a running device whose blocks drive no tick
};

class AudioModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AudioModeTest, OpensTheUnitsAndTicksFromTheRightSource) {
  const ModeCase& mode = GetParam();
  DeviceRig rig(mode.input, mode.output);
  rig.engine().startMixingTick();
  EXPECT_EQ(rig.devices().inputRunning(), mode.inputRunning);
  EXPECT_EQ(rig.devices().outputRunning(), mode.outputRunning);
  EXPECT_EQ(rig.devices().isDuplex(), mode.duplex);
  EXPECT_EQ(rig.backend.openUnitCount(), mode.openUnits);
  EXPECT_EQ(rig.backend.startedUnitCount(), mode.openUnits);
  // Until a device block arrives the timer ticks.
  EXPECT_TRUE(rig.devices().fallbackTimerRunning());
  EXPECT_EQ(rig.logCount("Input audio device initialized and running"), mode.inputRunning ? 1u : 0u);
  EXPECT_EQ(rig.logCount("Output audio device initialized and running"), mode.outputRunning ? 1u : 0u);
  EXPECT_EQ(rig.harness.delegate.audioWorkingFines.load(), mode.openUnits > 0 ? 1 : 0);

  const std::string ticking = mode.tickingDevice;
  if (ticking.empty()) {
    const auto before = rig.ticks();
    rig.harness.clock.advance(100ms);
    EXPECT_EQ(rig.ticks() - before, 11u) << "the first at once, then one every 10 ms";
    EXPECT_EQ(rig.engine().audioError(), std::string(mode.name) == "BothMissing");
    return;
  }
  for (int block = 0; block < 5; ++block) EXPECT_EQ(rig.pumpAndTick(ticking), mode.duplex ? 2 : 1);
  EXPECT_FALSE(rig.devices().fallbackTimerRunning());
  // A device tick stamps lastCallback as the timer's ticks do.
  EXPECT_EQ(rig.devices().lastCallback(), rig.harness.clock.nowSeconds());
  const auto afterDevice = rig.ticks();
  EXPECT_EQ(rig.devices().counters().deviceTicks, 5u);
  // The timer no longer ticks; the other direction's blocks do not either.
  rig.harness.clock.advance(100ms);
  EXPECT_EQ(rig.ticks(), afterDevice);
  if (*mode.silentDevice != '\0') {
    const double before = rig.devices().lastOutputCallbackTime();
    rig.pumpAndTick(mode.silentDevice);
    EXPECT_EQ(rig.ticks(), afterDevice);
    EXPECT_GT(rig.devices().lastOutputCallbackTime(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioModeTest,
                         ::testing::Values(ModeCase{"Duplex", "Duo", "Duo", true, false, true, 1, "duo", ""},
                                           ModeCase{"Separate", "Mic", "Speakers", true, true, false, 2, "mic", "spk"},
                                           ModeCase{"InputOnly", "Mic", "", true, false, false, 1, "mic", ""},
                                           ModeCase{"OutputOnly", "", "Speakers", false, true, false, 1, "spk", ""},
                                           ModeCase{"None", "", "", false, false, false, 0, "", ""},
                                           ModeCase{"BothMissing", "Gone In", "Gone Out", false, false, false, 0, "",
                                                    ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioModeTest, TimerTicksWithoutDevicesAtTheRateOfTheSampleRate) {
  DeviceRig rig("", "");
  const double start = rig.harness.clock.nowSeconds();
  const auto before = rig.ticks();
  rig.engine().startMixingTick();
  // The first tick runs at once, not one period later.
  rig.harness.clock.advance(0ms);
  EXPECT_EQ(rig.ticks() - before, 1u);
  EXPECT_EQ(rig.devices().lastCallback(), start);
  rig.harness.clock.advance(1s);
  EXPECT_EQ(rig.ticks() - before, 101u);
  // A timer tick stamps lastCallback too: the watchdog sees no failure.
  EXPECT_EQ(rig.devices().lastCallback(), rig.harness.clock.nowSeconds());
  EXPECT_FALSE(rig.engine().audioError());
}

// ---- Failure injection ---------------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* input;
  const char* output;
  VirtualAudioStep step;
  AudioStatus status;
  const char* message;  // the whole reported line
};

class AudioFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AudioFailureTest, ReportsTheStepLeavesNoUnitAndKeepsTicking) {
  const FailureCase& failure = GetParam();
  DeviceRig rig(failure.input, failure.output);
  rig.backend.failStep(failure.step, failure.status);
  rig.engine().startMixingTick();
  EXPECT_TRUE(rig.engine().audioError());
  EXPECT_EQ(rig.harness.delegate.audioErrors.load(), 1);
  EXPECT_EQ(rig.logCount(failure.message), 1u) << ::testing::PrintToString(rig.log());
  EXPECT_EQ(rig.backend.openUnitCount(), 0);
  EXPECT_FALSE(rig.devices().inputRunning());
  EXPECT_FALSE(rig.devices().outputRunning());
  const auto before = rig.ticks();
  rig.harness.clock.advance(50ms);
  EXPECT_EQ(rig.ticks() - before, 6u) << "the first at once, then one every 10 ms";
  // The watchdog retries every second; the same failure is logged once.
  rig.harness.clock.advance(3s);
  EXPECT_EQ(rig.logCount(failure.message), 1u);
  EXPECT_EQ(rig.backend.openUnitCount(), 0);
  // Once the step works again the next retry brings audio back.
  rig.backend.clearFailures();
  rig.harness.clock.advance(1s);
  EXPECT_FALSE(rig.engine().audioError());
  EXPECT_GT(rig.backend.openUnitCount(), 0);
  EXPECT_GE(rig.harness.delegate.audioWorkingFines.load(), 1);
}

constexpr AudioStatus kFmt = audioFourCharCode('f', 'm', 't', '?');

INSTANTIATE_TEST_SUITE_P(
    Steps, AudioFailureTest,
    ::testing::Values(FailureCase{"InFindUnit", "Mic", "", VirtualAudioStep::FindUnit, kFmt,
                                  "Can't get HAL unit for input device ('fmt?')"},
                      FailureCase{"InCreate", "Mic", "", VirtualAudioStep::CreateUnit, -50,
                                  "Couldn't create audio component for input device (-50)"},
                      FailureCase{"InRates", "Mic", "", VirtualAudioStep::SampleRates, kFmt,
                                  "Can't get available sample rates for input device ('fmt?')"},
                      FailureCase{"InSetRate", "Mic", "", VirtualAudioStep::SetSampleRate, kFmt,
                                  "Couldn't set desired sample rate on input device ('fmt?')"},
                      FailureCase{"InEnable", "Mic", "", VirtualAudioStep::EnableIO, kFmt,
                                  "Couldn't enable input on input I/O unit ('fmt?')"},
                      FailureCase{"InDevice", "Mic", "", VirtualAudioStep::SetCurrentDevice, kFmt,
                                  "Couldn't associate HAL device with I/O unit input device ('fmt?')"},
                      FailureCase{"InDeviceFormat", "Mic", "", VirtualAudioStep::DeviceFormat, kFmt,
                                  "Couldn't get device ASBD from input device input scope ('fmt?')"},
                      FailureCase{"InClientFormat", "Mic", "", VirtualAudioStep::ClientFormat, kFmt,
                                  "Couldn't get ASBD from input device output scope ('fmt?')"},
                      FailureCase{"InSetFormat", "Mic", "", VirtualAudioStep::SetClientFormat, kFmt,
                                  "Couldn't set new ASBD on input device output scope ('fmt?')"},
                      FailureCase{"InMaxFrames", "Mic", "", VirtualAudioStep::MaximumFrames, kFmt,
                                  "Error setting maximum frames per slice on input device ('fmt?')"},
                      FailureCase{"InBufferSize", "Mic", "", VirtualAudioStep::SetBufferFrameSize, kFmt,
                                  "Error setting buffer frame size on input device ('fmt?')"},
                      FailureCase{"InReadBufferSize", "Mic", "", VirtualAudioStep::BufferFrameSize, kFmt,
                                  "Couldn't get buffer frame size from input device ('fmt?')"},
                      FailureCase{"InCallback", "Mic", "", VirtualAudioStep::SetInputCallback, kFmt,
                                  "Couldn't set input device callback ('fmt?')"},
                      FailureCase{"DuplexRender", "Duo", "Duo", VirtualAudioStep::SetRenderCallback, kFmt,
                                  "Couldn't set output device callback ('fmt?')"},
                      FailureCase{"InInitialize", "Mic", "", VirtualAudioStep::Initialize, kFmt,
                                  "Couldn't initialize input device ('fmt?')"},
                      FailureCase{"InStart", "Mic", "", VirtualAudioStep::Start, kFmt,
                                  "AudioOutputUnitStart input failed ('fmt?')"},
                      FailureCase{"OutFindUnit", "", "Speakers", VirtualAudioStep::FindUnit, kFmt,
                                  "Can't get HAL unit for output device ('fmt?')"},
                      FailureCase{"OutCreate", "", "Speakers", VirtualAudioStep::CreateUnit, kFmt,
                                  "Couldn't open component for output device ('fmt?')"},
                      FailureCase{"OutDisableInput", "", "Speakers", VirtualAudioStep::EnableIO, kFmt,
                                  "Couldn't disable input on output device I/O unit ('fmt?')"},
                      FailureCase{"OutRates", "", "Speakers", VirtualAudioStep::SampleRates, kFmt,
                                  "Can't get available sample rates for output device ('fmt?')"},
                      FailureCase{"OutSetRate", "", "Speakers", VirtualAudioStep::SetSampleRate, kFmt,
                                  "Couldn't set desired sample rate on output device ('fmt?')"},
                      FailureCase{"OutDevice", "", "Speakers", VirtualAudioStep::SetCurrentDevice, kFmt,
                                  "Couldn't associate HAL device with output I/O unit for output device ('fmt?')"},
                      FailureCase{"OutDeviceFormat", "", "Speakers", VirtualAudioStep::DeviceFormat, kFmt,
                                  "Couldn't get device ASBD from output device output scope ('fmt?')"},
                      FailureCase{"OutClientFormat", "", "Speakers", VirtualAudioStep::ClientFormat, kFmt,
                                  "Couldn't get ASBD from output device input scope ('fmt?')"},
                      FailureCase{"OutSetFormat", "", "Speakers", VirtualAudioStep::SetClientFormat, kFmt,
                                  "Couldn't set ASBD from output device input scope ('fmt?')"},
                      FailureCase{"OutMaxFrames", "", "Speakers", VirtualAudioStep::MaximumFrames, kFmt,
                                  "Error setting maximum frames per slice on output device ('fmt?')"},
                      FailureCase{"OutBufferSize", "", "Speakers", VirtualAudioStep::SetBufferFrameSize, kFmt,
                                  "Error setting mixer buffer frame size on output device ('fmt?')"},
                      FailureCase{"OutCallback", "", "Speakers", VirtualAudioStep::SetRenderCallback, kFmt,
                                  "Couldn't set output device callback ('fmt?')"},
                      FailureCase{"OutInitialize", "", "Speakers", VirtualAudioStep::Initialize, kFmt,
                                  "Couldn't initialize output device ('fmt?')"},
                      FailureCase{"OutStart", "", "Speakers", VirtualAudioStep::Start, kFmt,
                                  "AudioOutputUnitStart output failed ('fmt?')"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::testing

namespace talvo::testing {
namespace {

TEST(AudioFailureTest, MissingDevicesAreNamedAndAnotherOwnerIsRefused) {
  {
    DeviceRig rig("Gone In", "Gone Out");
    rig.engine().startMixingTick();
    EXPECT_EQ(rig.logCount("Can't find hardware device for input device UID Gone In"), 1u);
    EXPECT_EQ(rig.logCount("Can't find hardware device for output device UID Gone Out"), 1u);
  }
  {
    DeviceRig rig("Duo", "Duo");
    const int other = static_cast<int>(::getppid());
    rig.backend.setExclusiveOwner("duo", other);
    rig.engine().startMixingTick();
    EXPECT_EQ(rig.logCount("Input/Output device is exclusively owned by process '" +
                           ZRKAudioHandler::processNameForPID(other) + "' and cannot be used"),
              1u);
    EXPECT_EQ(rig.backend.openUnitCount(), 0);
  }
  {
    // Hog mode takes a free device for this process and gives it back.
    SessionOptions options;
    VirtualAudioBackend backend(studioDevices());
    options.audioBackend = &backend;
    options.manualDeviceTicks = true;
    options.preference.audioInputDevice = "Duo";
    options.preference.audioOutputDevice = "Duo";
    options.preference.hogMode = true;
    SessionHarness harness(options);
    harness.engine->startMixingTick();
    EXPECT_EQ(backend.exclusiveOwnerOf("duo"), static_cast<int>(::getpid()));
    harness.engine.reset();
    EXPECT_EQ(backend.exclusiveOwnerOf("duo"), -1);
  }
}

TEST(AudioFailureTest, StatusTextsQuoteFourPrintableCharactersElseDecimal) {
  EXPECT_EQ(audioStatusText(audioFourCharCode('f', 'm', 't', '?')), "'fmt?'");
  EXPECT_EQ(audioStatusText(-50), "-50");
  EXPECT_EQ(audioStatusText(audioFourCharCode('a', 'b', '\n', 'd')),
            std::to_string(audioFourCharCode('a', 'b', '\n', 'd')));
  EXPECT_EQ(audioStatusText(-9996), "-9996");
}

// ---- Render arithmetic -------------------------------------------------------------------

std::vector<float> constant(float value) { return std::vector<float>(480, value); }

class RenderTest : public ::testing::Test {
 protected:
  RenderTest() : rig("Duo", "Duo") {
    rig.tables([](EngineTables& t) {
      t.inputMap[0] = 0;
      t.inputUsed[0] = 1;
      t.outputMap[0] = 0;
      t.ifbMap[0] = 1;
      t.ifbLevel[0] = 0.5f;
      t.ifbDuckLevel[0] = 0.25f;
      t.gateLevel[0] = 0.01f;
      t.ifbDucksOnInput[0] = 1;
      t.outputMap[1] = 1;
      t.ifbMap[1] = 2;
      t.ifbDuckLevel[1] = 0.5f;
      t.outputGain[1] = 0.5f;
      // Two channels on output 2: the later one's result is played.
      t.outputMap[2] = 2;
      t.ifbMap[2] = 3;
      t.outputMap[3] = 2;
      // Output 3: no channel.
    });
    rig.backend.setInputSamples("duo", 1, constant(0.4f));
    rig.backend.setInputSamples("duo", 2, constant(0.2f));
    rig.backend.setInputSamples("duo", 3, constant(0.8f));
    rig.engine().startMixingTick();
  }
  // One block in and out, then the tick it asked for.
  void block() { rig.pumpAndTick("duo"); }
  std::vector<float> out(int channel) { return rig.backend.lastOutput("duo", channel); }

  DeviceRig rig;
};

TEST_F(RenderTest, FoldbackGateDuckAndUnmappedOutputs) {
  block();
  // Nothing ticked yet: the output ring is empty and every output silent.
  for (int o = 0; o < 4; ++o) EXPECT_EQ(out(o), constant(0.0f)) << o;
  block();
  // Gate closed: program (silent, nobody talks) plus the foldback at its level.
  EXPECT_EQ(out(0), constant(0.4f * 0.5f));
  EXPECT_EQ(out(1), constant(0.2f * 1.0f));
  EXPECT_EQ(out(2), constant(0.0f));
  EXPECT_EQ(out(3), constant(0.0f));

  // Exactly the gate level does not open the gate (mean square 0.01).
  rig.tables([](EngineTables& t) { t.gateLevel[0] = 0.25f; });
  rig.backend.setInputSamples("duo", 0, constant(0.5f));
  block();
  block();
  EXPECT_EQ(out(0), constant(0.4f * 0.5f));
  // Above it the gate opens: the own input joins at the foldback level and
  // the foldback is ducked.
  rig.tables([](EngineTables& t) { t.gateLevel[0] = 0.2f; });
  block();
  block();
  EXPECT_EQ(out(0), constant(0.0f + 0.5f * 0.5f + 0.4f * (0.25f * 0.5f)));
  // The gate holds 1.5 s after the last loud block, then closes.
  rig.backend.setInputSamples("duo", 0, constant(0.0f));
  rig.harness.clock.advance(1400ms);
  block();
  block();
  EXPECT_EQ(out(0), constant(0.0f + 0.0f * 0.5f + 0.4f * (0.25f * 0.5f)));
  rig.harness.clock.advance(200ms);
  block();
  block();
  EXPECT_EQ(out(0), constant(0.4f * 0.5f));
}

TEST_F(RenderTest, ToneReplacesTheOutputScaledByItsGainAndDucksTheFoldback) {
  block();
  rig.engine().testTone(1, true);
  rig.engine().engineQueue().sync([] {});
  block();  // this tick writes the tone's first 480 samples
  block();
  const auto& tone = testToneTable();
  const std::vector<float> got = out(1);
  ASSERT_EQ(got.size(), 480u);
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(got[i], std::clamp(tone[i] * 0.5f, -1.0f, 1.0f) + 0.2f * (0.5f * 1.0f)) << i;
  }
  block();
  const std::vector<float> next = out(1);
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_EQ(next[i], std::clamp(tone[480 + i] * 0.5f, -1.0f, 1.0f) + 0.2f * (0.5f * 1.0f)) << i;
  }
}

// ---- Watchdog and reset ----------------------------------------------------------------

TEST(AudioWatchdogTest, AStalledDeviceIsReportedRestartedAndTheTimerStandsIn) {
  DeviceRig rig("Mic", "");
  rig.engine().startMixingTick();
  rig.blocksAtPace("mic", 100);
  const int starts = rig.backend.stepCalls(VirtualAudioStep::Start);
  const auto ticks = rig.ticks();
  rig.backend.stall("mic", true);
  rig.harness.clock.advance(1900ms);
  EXPECT_EQ(rig.ticks(), ticks);  // nothing ticks while the device stalls
  EXPECT_EQ(rig.logCount("General audio device failure"), 0u);
  rig.harness.clock.advance(1s);
  EXPECT_EQ(rig.logCount("General audio device failure"), 1u);
  EXPECT_EQ(rig.backend.stepCalls(VirtualAudioStep::Start), starts + 1);
  EXPECT_EQ(rig.backend.openUnitCount(), 1);
  // The restarted device still stalls: the timer keeps the ticks coming.
  EXPECT_TRUE(rig.devices().fallbackTimerRunning());
  const auto afterRestart = rig.ticks();
  rig.harness.clock.advance(500ms);
  EXPECT_EQ(rig.ticks() - afterRestart, 50u);
  // The device recovers: its blocks drive the tick again.
  rig.backend.stall("mic", false);
  rig.blocksAtPace("mic", 300);
  EXPECT_FALSE(rig.devices().fallbackTimerRunning());
  EXPECT_FALSE(rig.engine().audioError());
  EXPECT_EQ(rig.logCount("Input audio device failure"), 0u);
}

// Opening a device can take seconds on a busy machine (a sound server that
// is slow to answer). Its silence is counted from when it started, not from
// when its opening began: a device that opened slowly gets its two seconds
// for a first block like any other, and one that then stays silent is still
// reported.
TEST(AudioWatchdogTest, ADeviceThatTookLongToOpenHasItsTwoSecondsFromItsStart) {
  for (const VirtualAudioStep slow : {VirtualAudioStep::CreateUnit, VirtualAudioStep::Initialize,
                                      VirtualAudioStep::Start}) {
    SCOPED_TRACE(static_cast<int>(slow));
    DeviceRig rig("Mic", "");
    rig.engine().startMixingTick();
    rig.blocksAtPace("mic", 100);
    const int starts = rig.backend.stepCalls(VirtualAudioStep::Start);
    rig.backend.onStep(slow, [&] { rig.harness.clock.stall(1500ms); });
    // A reset restarts the device within the watchdog's next second.
    rig.engine().markNewAudioDevices();
    Clock::Duration startedAt{};
    while (rig.backend.stepCalls(VirtualAudioStep::Start) == starts) {
      ASSERT_LT(rig.harness.clock.now(), Clock::Duration(std::chrono::hours(1)));
      rig.harness.clock.advance(10ms);
      startedAt = rig.harness.clock.now();
    }
    rig.backend.onStep(slow, nullptr);
    // No block since: nothing is reported within two seconds of the start.
    while (rig.harness.clock.now() - startedAt < 1900ms) rig.harness.clock.advance(10ms);
    EXPECT_EQ(rig.logCount("Input audio device failure"), 0u);
    EXPECT_EQ(rig.logCount("General audio device failure"), 0u);
    while (rig.harness.clock.now() - startedAt < 3100ms) rig.harness.clock.advance(10ms);
    EXPECT_EQ(rig.logCount("General audio device failure") + rig.logCount("Input audio device failure"), 1u)
        << "a device that never delivers is reported";
  }
}

TEST(AudioWatchdogTest, AnUnpluggedInputIsReportedAndRetriedEverySecond) {
  DeviceRig rig("Mic", "Speakers");
  rig.engine().startMixingTick();
  rig.backend.unplug("mic");
  // No block of the input ever came: the timer ticks, the input is missed.
  rig.harness.clock.advance(2500ms);
  EXPECT_EQ(rig.logCount("Input audio device failure"), 1u);
  EXPECT_EQ(rig.logCount("Can't find hardware device for input device UID Mic"), 1u);
  // Retried every second without repeating the report; the output runs on.
  const int creates = rig.backend.stepCalls(VirtualAudioStep::CreateUnit);
  rig.harness.clock.advance(3s);
  EXPECT_GE(rig.backend.stepCalls(VirtualAudioStep::CreateUnit), creates + 3);
  EXPECT_EQ(rig.logCount("Can't find hardware device for input device UID Mic"), 1u);
  rig.backend.replug("mic");
  rig.harness.clock.advance(1s);
  EXPECT_TRUE(rig.devices().inputRunning());
  EXPECT_FALSE(rig.engine().audioError());
}

TEST(AudioWatchdogTest, DecisionTable) {
  WatchdogInputs running;
  running.now = 100;
  running.lastCallback = 99;
  running.lastInputCallbackTime = 99;
  running.lastOutputCallbackTime = 99;
  running.inputRunning = true;
  running.outputRunning = true;
  EXPECT_FALSE(decideWatchdog(running).kickoff);
  auto with = [&](auto change) {
    WatchdogInputs in = running;
    change(in);
    return decideWatchdog(in);
  };
  EXPECT_EQ(with([](auto& in) { in.lastCallback = 98; }).failure, "General audio device failure");
  EXPECT_EQ(with([](auto& in) { in.lastInputCallbackTime = 98; }).failure, "Input audio device failure");
  EXPECT_EQ(with([](auto& in) { in.lastOutputCallbackTime = 98; }).failure, "Output audio device failure");
  EXPECT_TRUE(with([](auto& in) { in.lastOutputCallbackTime = 98; }).kickoff);
  EXPECT_TRUE(with([](auto& in) { in.lastCallback = 98.01; }).failure.empty());
  // An error already reported is not repeated, but the restart is tried.
  const auto repeated = with([](auto& in) {
    in.lastCallback = 90;
    in.audioError = true;
  });
  EXPECT_TRUE(repeated.failure.empty());
  EXPECT_TRUE(repeated.kickoff);
  EXPECT_TRUE(with([](auto& in) { in.newAudioDevices = true; }).kickoff);
  const auto idle = with([](auto& in) {
    in.inputRunning = false;
    in.outputRunning = false;
    in.lastCallback = 0;
  });
  EXPECT_FALSE(idle.kickoff);
  EXPECT_TRUE(idle.failure.empty());
}

TEST(AudioWatchdogTest, ResetSchedule) {
  EXPECT_TRUE(periodicResetDue(15, 1000 + 900, 1000, 12));
  EXPECT_FALSE(periodicResetDue(15, 1000 + 899, 1000, 12));
  EXPECT_FALSE(periodicResetDue(-1, 1e9, 0, 3));
  EXPECT_TRUE(periodicResetDue(0, 36000, 0, 3));
  EXPECT_FALSE(periodicResetDue(0, 35999, 0, 3));
  EXPECT_FALSE(periodicResetDue(0, 1e6, 0, 2));
  EXPECT_FALSE(periodicResetDue(0, 1e6, 0, 4));
}

TEST(AudioWatchdogTest, ResetEveryFifteenMinutesRestartsTheDevices) {
  if (test::kUnderThreadSanitizer) {
    // A quarter of an hour of 10 ms timer ticks outlasts the test's time
    // under the checker; the schedule's table runs in every build.
    GTEST_SKIP() << "run in the optimised and address-checked builds";
  }
  // Without devices the timer ticks; a due reset asks for a restart, which
  // the watchdog carries out within the second.
  for (int interval : {15, -1}) {
    DeviceRig rig("", "", studioDevices(), interval);
    rig.engine().startMixingTick();
    for (int minute = 0; minute < 61; ++minute) {
      rig.harness.clock.advance(60s);
      EXPECT_FALSE(rig.engine().newAudioDevices()) << "the watchdog restarts within a second";
    }
    EXPECT_EQ(rig.devices().counters().resets, interval > 0 ? 4u : 0u);
  }
}

TEST(AudioWatchdogTest, DailyResetOnceInTheThreeOClockHour) {
  if (test::kUnderSlowSanitizer) {
    // Three hours of 10 ms timer ticks take the sanitizers minutes; the
    // schedule itself is checked in every build by ResetSchedule.
    GTEST_SKIP() << "run in the optimised build";
  }
  DeviceRig rig("Mic", "", studioDevices(), 0);
  // Local 02:00 on the wall clock, ten hours after the engine started.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 0;
  local.tm_mday = 10;
  local.tm_hour = 2;
  local.tm_isdst = -1;
  rig.harness.clock.advance(std::chrono::hours(10));
  rig.harness.clock.setWallTime(std::chrono::system_clock::from_time_t(std::mktime(&local)));
  rig.engine().startMixingTick();
  // The minute checks fire against the wall time, which the manual clock
  // keeps in step with its monotonic time.
  for (int minute = 0; minute < 60 * 3; ++minute) rig.harness.clock.advance(60s);
  EXPECT_EQ(rig.devices().counters().resets, 1u);
}

// ---- Recording and tones ------------------------------------------------------------------

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::int16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

TEST(AudioRecordingTest, DeviceInputOneGoesToAWavFileValidWhileItGrows) {
  DeviceRig rig("Mic", "");
  rig.backend.setInputSamples("mic", 0, {1.0f, -1.0f, 1.2f, 0.5f, -1.5f, 0.0f});
  rig.engine().startMixingTick();
  rig.engine().recordInput(true);
  rig.blocksAtPace("mic", 150);
  const fs::path path = rig.folder / "TalvoRecord.wav";
  // Cut off now (as by a crash): the header states the first whole second.
  const auto partial = readFile(path);
  ASSERT_EQ(partial.size(), 44u + 150 * 960);
  EXPECT_EQ(std::string(partial.begin(), partial.begin() + 4), "RIFF");
  EXPECT_EQ(le32(partial, 4), 96036u);
  EXPECT_EQ(le32(partial, 24), 48000u);
  EXPECT_EQ(le32(partial, 40), 96000u);
  EXPECT_LE(44u + le32(partial, 40), partial.size());

  rig.engine().recordInput(false);
  rig.harness.clock.advance(10ms);
  rig.pumpAndTick("mic");
  EXPECT_FALSE(rig.devices().recorder().recording());
  const auto whole = readFile(path);
  ASSERT_EQ(whole.size(), 44u + 150 * 960);
  EXPECT_EQ(le32(whole, 4), 150u * 960 + 36);
  EXPECT_EQ(le32(whole, 40), 150u * 960);
  const std::vector<std::int16_t> expected{32767, -32767, 32767, 16384, -32768, 0};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(le16(whole, 44 + 2 * i), expected[i % 6]) << i;
}

TEST(AudioRecordingTest, TicksWithoutInputNeitherRecordNorFinish) {
  DeviceRig rig("", "");
  rig.engine().startMixingTick();
  rig.engine().recordInput(true);
  rig.harness.clock.advance(500ms);
  EXPECT_FALSE(fs::exists(rig.folder / "TalvoRecord.wav"));
  EXPECT_TRUE(rig.engine().recordRequested());
}

// A file that takes `room` bytes and then reports a full disk.
class SmallDisk final : public RecordFile {
 public:
  explicit SmallDisk(std::size_t room) : room_(room) {}
  bool open(const fs::path&, std::string&) override {
    bytes.clear();
    return true;
  }
  std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data, std::string& error) override {
    const std::size_t fits = offset >= room_ ? 0 : std::min<std::size_t>(data.size(), room_ - offset);
    if (bytes.size() < offset + fits) bytes.resize(offset + fits);
    std::copy_n(data.begin(), fits, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    if (fits < data.size()) error = "No space left on device";
    return fits;
  }
  void truncate(std::uint64_t length) override { bytes.resize(length); }
  void close() override { closed = true; }

  std::vector<std::uint8_t> bytes;
  bool closed = false;

 private:
  std::size_t room_;
};

TEST(AudioRecordingTest, AFullDiskStopsTheRecordingAndKeepsWhatWasWritten) {
  auto disk = std::make_unique<SmallDisk>(44 + 1000);
  SmallDisk* file = disk.get();
  std::vector<std::string> reports;
  InputRecorder recorder("/nowhere/TalvoRecord.wav", std::move(disk),
                         [&](const std::string& r) { reports.push_back(r); });
  recorder.request(true);
  const std::vector<float> block(480, 0.25f);
  recorder.step(block, 48000);
  recorder.step(block, 48000);
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(recorder.requested());  // not re-opened (and emptied) by the next tick
  EXPECT_TRUE(file->closed);
  ASSERT_EQ(file->bytes.size(), 44u + 1000);
  EXPECT_EQ(le32(file->bytes, 40), 1000u);
  EXPECT_EQ(le32(file->bytes, 4), 1036u);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().find("No space left on device"), std::string::npos) << reports.back();
  recorder.step(block, 48000);
  EXPECT_EQ(file->bytes.size(), 44u + 1000);
}

TEST(AudioRecordingTest, StopsBeforeTheLimitAWavHeaderCanState) {
  auto disk = std::make_unique<SmallDisk>(1u << 20);
  SmallDisk* file = disk.get();
  std::vector<std::string> reports;
  InputRecorder recorder(
      "/nowhere/TalvoRecord.wav", std::move(disk), [&](const std::string& r) { reports.push_back(r); }, 2000);
  recorder.request(true);
  const std::vector<float> block(480, 0.25f);
  recorder.step(block, 48000);
  recorder.step(block, 48000);
  recorder.step(block, 48000);  // would pass 2000 bytes
  EXPECT_FALSE(recorder.recording());
  EXPECT_EQ(le32(file->bytes, 40), 1920u);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().find("4 GiB"), std::string::npos);
  EXPECT_EQ(kMaxWavDataLength + 36, 0xFFFFFFFFull - 1);
}

TEST(AudioToneTest, StartStopAndNaturalEnd) {
  DeviceRig rig("", "");
  rig.engine().startMixingTick();
  rig.harness.clock.advance(0ms);  // the timer's first tick, at once
  auto& state = rig.engine().runtimeState();
  auto toneOf = [&](int c) { return std::pair(state.toneCount[c].load(), state.tonePosition[c].load()); };
  auto set = [&](int c, bool on) {
    rig.engine().testTone(c, on);
    rig.engine().engineQueue().sync([] {});
  };
  set(0, true);
  set(1, true);
  rig.harness.clock.advance(1s);
  EXPECT_EQ(toneOf(0), std::pair(50, 0));
  set(0, true);  // running: not restarted
  EXPECT_EQ(toneOf(0), std::pair(50, 0));
  set(1, false);  // stopped by hand: no report
  EXPECT_EQ(toneOf(1), std::pair(kToneFrames, kFrameLength));
  rig.harness.clock.advance(9s);
  rig.harness.main.drain();
  EXPECT_EQ(rig.harness.delegate.tonesStopped, std::vector<int>{0});
  EXPECT_EQ(toneOf(0), std::pair(kToneFrames, 0));
  set(0, true);  // ended: nothing until turned off
  EXPECT_EQ(toneOf(0), std::pair(kToneFrames, 0));
  set(0, false);
  EXPECT_EQ(toneOf(0), std::pair(kToneFrames, kFrameLength));
  set(0, true);
  EXPECT_EQ(toneOf(0), std::pair(0, 0));
}

}  // namespace
}  // namespace talvo::testing
