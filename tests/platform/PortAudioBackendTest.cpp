// The PortAudio backend on a real device path: a PulseAudio server started
// by the test (null sink and null source), reached through ALSA's plug-in.
// Where no server can start, the tests say so and are skipped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

#include "TestSoundServer.h"
#include "platform/SystemLog.h"
#include "platform/audio/PortAudioBackend.h"
#include "support/Sanitizers.h"

namespace talvo {
namespace {

using testing::TestSoundServer;

constexpr auto kAudioWait = std::chrono::seconds(30);  // real audio at real pace; generous for loaded machines

// Counts blocks and remembers one input block that carried sound. The test
// waits on a condition; the production callbacks never lock, these may.
class Recorder final : public AudioInputCallback, public AudioRenderCallback {
 public:
  explicit Recorder(double toneHz = 0) : toneHz_(toneHz) {}

  void audioInput(std::span<const float* const> channels, int frames, bool) override {
    if (stopped_.load()) calledAfterStop_.store(true);
    inputChannels_.store(static_cast<int>(channels.size()));
    lastInputFrames_.store(frames);
    // A block of the tone: 480 frames at 48 kHz of 1 kHz are ten periods,
    // twenty sign changes, at the amplitude rendered (the sink and its
    // monitor keep it). A loaded machine may let the stream run dry now and
    // then, leaving a short gap in a block, so a block with at least fifteen
    // sign changes counts, and the test asks for several.
    float peak = 0;
    int crossings = 0;
    for (int i = 0; i < frames; ++i) {
      peak = std::max(peak, std::fabs(channels[0][i]));
      if (i > 0 && (channels[0][i - 1] < 0) != (channels[0][i] < 0)) ++crossings;
    }
    std::lock_guard lock(mutex_);
    ++inputBlocks_;
    lastPeak_ = peak;
    lastCrossings_ = crossings;
    if (frames == 480 && crossings >= 15 && crossings <= 21 && std::fabs(peak - 0.5f) <= 0.05f) ++toneBlocks_;
    changed_.notify_all();
  }

  void audioRender(std::span<float* const> channels, int frames) override {
    if (stopped_.load()) calledAfterStop_.store(true);
    outputChannels_.store(static_cast<int>(channels.size()));
    lastRenderFrames_.store(frames);
    if (toneHz_ > 0) {
      for (int i = 0; i < frames; ++i) {
        const float sample = static_cast<float>(0.5 * std::sin(phase_));
        phase_ += 2 * std::numbers::pi * toneHz_ / 48000.0;
        for (float* channel : channels) channel[i] = sample;
      }
    }
    std::lock_guard lock(mutex_);
    ++renderBlocks_;
    changed_.notify_all();
  }

  // Waits until the predicate holds or kAudioWait passes.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kAudioWait, [&] { return predicate(*this); });
  }

  int inputBlocks() const { return inputBlocks_; }  // lock held (in waitFor) or after stop
  int renderBlocks() const { return renderBlocks_; }
  int toneBlocks() const { return toneBlocks_; }
  float lastPeak() const { return lastPeak_; }
  int lastCrossings() const { return lastCrossings_; }
  int lastInputFrames() const { return lastInputFrames_.load(); }
  int lastRenderFrames() const { return lastRenderFrames_.load(); }
  int inputChannels() const { return inputChannels_.load(); }
  int outputChannels() const { return outputChannels_.load(); }
  void markStopped() { stopped_.store(true); }
  bool calledAfterStop() const { return calledAfterStop_.load(); }
  int counted() {
    std::lock_guard lock(mutex_);
    return inputBlocks_ + renderBlocks_;
  }
  int tonesHeard() {
    std::lock_guard lock(mutex_);
    return toneBlocks_;
  }

 private:
  const double toneHz_;
  double phase_ = 0;  // the render thread's only
  std::mutex mutex_;
  std::condition_variable changed_;
  int inputBlocks_ = 0;
  int renderBlocks_ = 0;
  int toneBlocks_ = 0;
  float lastPeak_ = 0;
  int lastCrossings_ = 0;
  std::atomic<int> lastInputFrames_{0};
  std::atomic<int> lastRenderFrames_{0};
  std::atomic<int> inputChannels_{0};
  std::atomic<int> outputChannels_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> calledAfterStop_{false};
};

class PortAudioOnASoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::kUnderThreadSanitizer) {
      // The sound server's client library (reached through ALSA's plug-in)
      // is not instrumented and orders its threads in ways the checker
      // cannot see, so every run would report its own internals.
      GTEST_SKIP() << "the sound server's client library is not instrumented for ThreadSanitizer";
    }
    std::string why;
    server_ = TestSoundServer::start(why);
    if (!server_) GTEST_SKIP() << "no sound server: " << why;
    backend_ = PortAudioBackend::create({});
    ASSERT_NE(backend_, nullptr) << "PortAudio did not start";
    std::vector<AudioDeviceDescription> devices;
    ASSERT_EQ(backend_->listDevices(devices), kAudioNoError);
    for (const auto& d : devices) {
      if (d.uid == "ALSA:pulse") pulse_ = d;
    }
    ASSERT_NE(pulse_.deviceID, 0u) << "PortAudio does not list the sound server's device";
  }

  void TearDown() override {
    backend_.reset();
    server_.reset();
  }

  // The engine's set-up order for one unit on the server's device, with
  // `channels` on each enabled direction at 48 kHz.
  std::unique_ptr<AudioDeviceUnit> setUpUnit(bool input, bool output, int frames, int channels, Recorder& recorder) {
    std::unique_ptr<AudioDeviceUnit> unit;
    EXPECT_EQ(backend_->findUnitComponent(), kAudioNoError);
    EXPECT_EQ(backend_->createUnit(unit), kAudioNoError);
    if (!unit) return nullptr;
    EXPECT_EQ(backend_->setNominalSampleRate(pulse_.deviceID, 48000), kAudioNoError);
    EXPECT_EQ(unit->enableIO(AudioDirection::Input, input), kAudioNoError);
    EXPECT_EQ(unit->enableIO(AudioDirection::Output, output), kAudioNoError);
    EXPECT_EQ(unit->setCurrentDevice(pulse_.deviceID), kAudioNoError);
    for (AudioDirection direction : {AudioDirection::Input, AudioDirection::Output}) {
      if (direction == AudioDirection::Input ? !input : !output) continue;
      AudioStreamFormat device;
      AudioStreamFormat client;
      EXPECT_EQ(unit->deviceFormat(direction, device), kAudioNoError);
      EXPECT_EQ(device.sampleRate, 48000);
      EXPECT_EQ(device.channels, pulse_.channels(direction));
      EXPECT_EQ(unit->clientFormat(direction, client), kAudioNoError);
      client.channels = channels;
      EXPECT_EQ(unit->setClientFormat(direction, client), kAudioNoError);
    }
    EXPECT_EQ(unit->setMaximumFramesPerBlock(frames), kAudioNoError);
    EXPECT_EQ(unit->setBufferFrameSize(frames), kAudioNoError);
    int readBack = 0;
    EXPECT_EQ(unit->bufferFrameSize(readBack), kAudioNoError);
    EXPECT_EQ(readBack, frames);
    EXPECT_EQ(unit->setInputCallback(input ? &recorder : nullptr), kAudioNoError);
    EXPECT_EQ(unit->setRenderCallback(output ? &recorder : nullptr), kAudioNoError);
    const AudioStatus initialized = unit->initialize();
    EXPECT_EQ(initialized, kAudioNoError) << backend_->lastErrorText();
    return initialized == kAudioNoError ? std::move(unit) : nullptr;
  }

  std::unique_ptr<TestSoundServer> server_;
  std::unique_ptr<PortAudioBackend> backend_;
  AudioDeviceDescription pulse_;
};

TEST_F(PortAudioOnASoundServer, ListsTheServersDeviceWithChannelsRatesAndAStableUID) {
  EXPECT_EQ(backend_->name(), "portaudio");
  EXPECT_EQ(pulse_.name, "pulse");
  EXPECT_GT(pulse_.inputChannels, 0);
  EXPECT_GT(pulse_.outputChannels, 0);
  EXPECT_EQ(backend_->deviceForUID("ALSA:pulse"), pulse_.deviceID);
  EXPECT_EQ(backend_->deviceForUID("ALSA:no such device"), 0u);

  std::vector<AudioDeviceDescription> devices;
  ASSERT_EQ(backend_->listDevices(devices), kAudioNoError);
  int defaultInputs = 0;
  int defaultOutputs = 0;
  for (const auto& d : devices) {
    defaultInputs += d.defaultInput ? 1 : 0;
    defaultOutputs += d.defaultOutput ? 1 : 0;
  }
  EXPECT_EQ(defaultInputs, 1);
  EXPECT_EQ(defaultOutputs, 1);

  for (AudioDirection direction : {AudioDirection::Input, AudioDirection::Output}) {
    std::vector<AudioSampleRateRange> ranges;
    ASSERT_EQ(backend_->availableSampleRates(pulse_.deviceID, direction, ranges), kAudioNoError);
    const bool has48k = std::any_of(ranges.begin(), ranges.end(),
                                    [](const auto& r) { return r.minimum <= 48000 && 48000 <= r.maximum; });
    EXPECT_TRUE(has48k);
  }
  std::vector<AudioSampleRateRange> ranges;
  EXPECT_EQ(backend_->availableSampleRates(999999, AudioDirection::Input, ranges), kAudioBadDevice);
  EXPECT_EQ(backend_->setNominalSampleRate(999999, 48000), kAudioBadDevice);
}

TEST_F(PortAudioOnASoundServer, ASharedDeviceCannotBeHeldAloneAndSaysWhyOnceUntilAudioRuns) {
  std::mutex mutex;
  int logged = 0;
  SystemLog::shared().setObserver([&](SystemLog::Level, const std::string& line) {
    std::lock_guard lock(mutex);
    if (line.find("exclusive use of \"pulse\" is not possible") != std::string::npos) ++logged;
  });
  struct StopObserving {
    ~StopObserving() { SystemLog::shared().setObserver(nullptr); }
  } stopObserving;
  auto loggedLines = [&] {
    std::lock_guard lock(mutex);
    return logged;
  };

  int pid = 0;
  EXPECT_EQ(backend_->exclusiveOwner(pulse_.deviceID, pid), kAudioNoError);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(backend_->setExclusive(pulse_.deviceID, true), kAudioBadParameter);
  EXPECT_NE(backend_->lastErrorText().find("exclusive use of \"pulse\" is not possible"), std::string::npos)
      << backend_->lastErrorText();
  EXPECT_EQ(backend_->setExclusive(pulse_.deviceID, true), kAudioBadParameter);
  EXPECT_EQ(loggedLines(), 1);  // the engine's retries do not repeat it
  EXPECT_EQ(backend_->setExclusive(pulse_.deviceID, false), kAudioNoError);

  Recorder recorder;
  auto unit = setUpUnit(false, true, 480, 2, recorder);
  ASSERT_NE(unit, nullptr);
  ASSERT_EQ(unit->start(), kAudioNoError);
  EXPECT_TRUE(backend_->lastErrorText().empty());
  EXPECT_EQ(unit->stop(), kAudioNoError);
  EXPECT_EQ(backend_->setExclusive(pulse_.deviceID, true), kAudioBadParameter);
  EXPECT_EQ(loggedLines(), 2);  // audio ran in between: said again
}

TEST_F(PortAudioOnASoundServer, SetUpStepsRefuseWhatTheDeviceCannotTake) {
  std::unique_ptr<AudioDeviceUnit> unit;
  ASSERT_EQ(backend_->createUnit(unit), kAudioNoError);
  ASSERT_EQ(backend_->setNominalSampleRate(pulse_.deviceID, 48000), kAudioNoError);
  EXPECT_EQ(unit->setCurrentDevice(999999), kAudioBadDevice);
  AudioStreamFormat format;
  EXPECT_EQ(unit->deviceFormat(AudioDirection::Output, format), kAudioBadDevice);  // no device yet
  ASSERT_EQ(unit->setCurrentDevice(pulse_.deviceID), kAudioNoError);
  ASSERT_EQ(unit->clientFormat(AudioDirection::Output, format), kAudioNoError);
  AudioStreamFormat tooMany = format;
  tooMany.channels = pulse_.outputChannels + 1;
  EXPECT_EQ(unit->setClientFormat(AudioDirection::Output, tooMany), kAudioBadParameter);
  AudioStreamFormat otherRate = format;
  otherRate.sampleRate = 44100;  // the server never resamples
  EXPECT_EQ(unit->setClientFormat(AudioDirection::Output, otherRate), kAudioUnsupportedFormat);
  EXPECT_EQ(unit->setBufferFrameSize(0), kAudioBadParameter);
  ASSERT_EQ(unit->setMaximumFramesPerBlock(240), kAudioNoError);
  ASSERT_EQ(unit->setBufferFrameSize(480), kAudioNoError);
  EXPECT_EQ(unit->initialize(), kAudioBadParameter);  // block larger than the maximum
  EXPECT_EQ(unit->start(), kAudioBadParameter);       // not initialised
  ASSERT_EQ(unit->enableIO(AudioDirection::Output, false), kAudioNoError);
  ASSERT_EQ(unit->setMaximumFramesPerBlock(480), kAudioNoError);
  EXPECT_EQ(unit->initialize(), kAudioBadParameter);  // no direction enabled
}

// One duplex unit: a 1 kHz tone rendered to the null sink comes back through
// the sink's monitor as the unit's input, block after block; with two
// channels and with every channel the device offers (as the engine opens it).
TEST_F(PortAudioOnASoundServer, ADuplexUnitHearsItsRenderedToneBackThroughTheSinkMonitor) {
  for (int channels : {2, pulse_.outputChannels}) {
    SCOPED_TRACE(channels);
    Recorder recorder(1000.0);
    auto unit = setUpUnit(true, true, 480, channels, recorder);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->start(), kAudioNoError) << backend_->lastErrorText();
    const bool heard = recorder.waitFor([](const Recorder& r) { return r.toneBlocks() >= 3; });
    EXPECT_EQ(unit->stop(), kAudioNoError);
    recorder.markStopped();
    ASSERT_TRUE(heard) << "input blocks " << recorder.inputBlocks() << ", render blocks " << recorder.renderBlocks()
                       << ", last input block: peak " << recorder.lastPeak() << ", " << recorder.lastCrossings()
                       << " sign changes";

    EXPECT_EQ(recorder.lastInputFrames(), 480);
    EXPECT_EQ(recorder.lastRenderFrames(), 480);
    EXPECT_EQ(recorder.inputChannels(), channels);
    EXPECT_EQ(recorder.outputChannels(), channels);
    // Every tone block heard was rendered first.
    EXPECT_GE(recorder.renderBlocks(), recorder.toneBlocks());
    EXPECT_EQ(unit->uninitialize(), kAudioNoError);
    EXPECT_FALSE(recorder.calledAfterStop());
  }
}

// PortAudio ends a stream's thread on a host error it does not recover
// from, and the stream falls silent (on a busy machine ALSA's plug-in for
// the sound server fails a delay query made before the server's first
// timing report, and a duplex stream ends at its start). Here the sound
// server ends the unit's playback stream itself. That reaches PortAudio
// either as an overrun, which it recovers from by itself, or as an error
// that ends its thread, so the stream is ended again until the backend has
// had to start it again: each time the tone is heard again.
TEST_F(PortAudioOnASoundServer, AStreamThatEndsByItselfIsStartedAgain) {
  std::mutex mutex;
  int restarts = 0;
  SystemLog::shared().setObserver([&](SystemLog::Level, const std::string& line) {
    std::lock_guard lock(mutex);
    if (line == "PortAudio: the stream on \"pulse\" ended by itself; started again") ++restarts;
  });
  struct StopObserving {
    ~StopObserving() { SystemLog::shared().setObserver(nullptr); }
  } stopObserving;
  auto restartsLogged = [&] {
    std::lock_guard lock(mutex);
    return restarts;
  };

  Recorder recorder(1000.0);
  auto unit = setUpUnit(true, true, 480, 2, recorder);
  ASSERT_NE(unit, nullptr);
  ASSERT_EQ(unit->start(), kAudioNoError) << backend_->lastErrorText();
  ASSERT_TRUE(recorder.waitFor([](const Recorder& r) { return r.toneBlocks() >= 3; }));

  // The unit's playback stream on the sound server; on a busy machine it
  // may be between an end by itself and its restart for a moment.
  auto sinkInput = [&]() -> std::optional<std::string> {
    for (int tries = 0; tries < 250; ++tries) {
      const std::string inputs = server_->command("list-sink-inputs");
      const auto at = inputs.find("index: ");
      if (at != std::string::npos) return inputs.substr(at + 7, inputs.find('\n', at) - at - 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  };
  for (int ended = 0; ended < 10 && restartsLogged() == 0; ++ended) {
    SCOPED_TRACE(ended);
    const std::optional<std::string> index = sinkInput();
    ASSERT_TRUE(index) << server_->command("list-sink-inputs");
    const std::string killed = server_->command("kill-sink-input " + *index);
    // Gone already: the stream ended by itself in between, which is what
    // this test brings about; its restart is looked for all the same.
    if (killed.starts_with("No sink input found")) continue;
    ASSERT_EQ(killed, "");
    // The old stream's blocks, and the tone still in the sink, end with it;
    // twenty tone blocks more are only heard from a stream that runs again.
    const int toneAtEnd = recorder.tonesHeard();
    const bool heardAgain = recorder.waitFor([&](const Recorder& r) { return r.toneBlocks() >= toneAtEnd + 20; });
    ASSERT_TRUE(heardAgain) << "input blocks " << recorder.inputBlocks() << ", render blocks "
                            << recorder.renderBlocks();
  }
  EXPECT_EQ(unit->stop(), kAudioNoError);
  recorder.markStopped();
  EXPECT_GE(restartsLogged(), 1);
  EXPECT_FALSE(recorder.calledAfterStop());
}

// After stop() returns the unit's callbacks are over: another unit runs on
// meanwhile and the stopped one's count stands still; started again, it
// runs again.
TEST_F(PortAudioOnASoundServer, StopEndsTheCallbacksAndAStoppedUnitStartsAgain) {
  Recorder first;
  Recorder second;
  auto input = setUpUnit(true, false, 480, 1, first);
  auto output = setUpUnit(false, true, 240, 2, second);
  ASSERT_NE(input, nullptr);
  ASSERT_NE(output, nullptr);

  ASSERT_EQ(input->start(), kAudioNoError) << backend_->lastErrorText();
  ASSERT_TRUE(first.waitFor([](const Recorder& r) { return r.inputBlocks() >= 5; }));
  ASSERT_EQ(input->stop(), kAudioNoError);
  first.markStopped();
  const int countAtStop = first.counted();
  EXPECT_EQ(first.renderBlocks(), 0);  // input only
  EXPECT_EQ(first.lastInputFrames(), 480);

  ASSERT_EQ(output->start(), kAudioNoError) << backend_->lastErrorText();
  ASSERT_TRUE(second.waitFor([](const Recorder& r) { return r.renderBlocks() >= 20; }));
  EXPECT_EQ(second.inputBlocks(), 0);  // output only
  EXPECT_EQ(second.lastRenderFrames(), 240);
  EXPECT_EQ(first.counted(), countAtStop);
  EXPECT_FALSE(first.calledAfterStop());

  Recorder again;
  input.reset();  // released while stopped: the next unit gets the device
  auto restarted = setUpUnit(true, false, 480, 1, again);
  ASSERT_NE(restarted, nullptr);
  ASSERT_EQ(restarted->start(), kAudioNoError);
  EXPECT_TRUE(again.waitFor([](const Recorder& r) { return r.inputBlocks() >= 5; }));
  EXPECT_EQ(output->stop(), kAudioNoError);
  EXPECT_EQ(restarted->stop(), kAudioNoError);
}

// A PortAudio call that does not answer: the caller gets kAudioTimedOut
// with the call named, later calls are refused at once instead of queueing
// behind it, and once it returns PortAudio serves calls again. The call
// thread is held by the test, so nothing here waits on a clock.
TEST_F(PortAudioOnASoundServer, AHungPortAudioCallTimesOutAndTheBackendRecovers) {
  auto impatient = PortAudioBackend::create({std::chrono::seconds(15), std::chrono::nanoseconds(0)});
  ASSERT_NE(impatient, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  PortAudioBackend::postToCallThread([released, &entered] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();

  std::vector<AudioSampleRateRange> ranges;
  EXPECT_EQ(impatient->availableSampleRates(pulse_.deviceID, AudioDirection::Output, ranges), kAudioTimedOut);
  EXPECT_EQ(impatient->lastErrorText(), "Pa_IsFormatSupported on \"pulse\" did not answer within 0 ms");
  // Refused while the first call still hangs, whatever its own time-out.
  EXPECT_EQ(backend_->setNominalSampleRate(pulse_.deviceID, 48000), kAudioTimedOut);
  EXPECT_EQ(backend_->lastErrorText(),
            "Pa_IsFormatSupported on \"pulse\" was not tried: an earlier PortAudio call has not returned");
  std::unique_ptr<AudioDeviceUnit> unit;
  ASSERT_EQ(impatient->createUnit(unit), kAudioNoError);
  ASSERT_EQ(unit->setCurrentDevice(pulse_.deviceID), kAudioNoError);
  EXPECT_EQ(unit->initialize(), kAudioTimedOut);
  EXPECT_EQ(unit->start(), kAudioBadParameter);  // nothing was opened

  release.set_value();
  std::promise<void> drained;
  PortAudioBackend::postToCallThread([&drained] { drained.set_value(); });
  drained.get_future().wait();
  unit.reset();
  impatient.reset();

  Recorder recorder;
  auto working = setUpUnit(false, true, 480, 2, recorder);
  ASSERT_NE(working, nullptr);
  ASSERT_EQ(working->start(), kAudioNoError);
  EXPECT_TRUE(recorder.waitFor([](const Recorder& r) { return r.renderBlocks() >= 5; }));
  EXPECT_EQ(working->stop(), kAudioNoError);
}

TEST_F(PortAudioOnASoundServer, AutoChoosesPortAudioWhenItListsADevice) {
  backend_.reset();
  for (AudioBackendKind kind : {AudioBackendKind::Auto, AudioBackendKind::PortAudio}) {
    AudioBackendChoice choice = chooseAudioBackend(kind);
    ASSERT_NE(choice.backend, nullptr);
    EXPECT_EQ(choice.backend->name(), "portaudio");
    EXPECT_TRUE(choice.notice.empty());
    EXPECT_FALSE(choice.missingRequired);
  }
}

// With the client pointed at a server that is not there, a machine without
// sound cards of its own lists no device: auto falls back to the virtual
// devices with its one notice, and a required PortAudio reports none found.
TEST(PortAudioWithoutDevices, AutoFallsBackAndARequiredPortAudioReportsNoneFound) {
  if (test::kUnderThreadSanitizer) {
    // PortAudio's probe reaches the sound server's client library through
    // ALSA's plug-in even with no server; that library is not instrumented.
    GTEST_SKIP() << "the sound server's client library is not instrumented for ThreadSanitizer";
  }
  ::setenv("PULSE_SERVER", "unix:/nonexistent/talvo-no-server", 1);
  ::setenv("PULSE_CLIENTCONFIG", "/nonexistent/talvo-client.conf", 1);
  struct Restore {
    ~Restore() {
      ::unsetenv("PULSE_SERVER");
      ::unsetenv("PULSE_CLIENTCONFIG");
    }
  } restore;
  {
    auto backend = PortAudioBackend::create({});
    ASSERT_NE(backend, nullptr) << "PortAudio starts without any device";
    std::vector<AudioDeviceDescription> devices;
    ASSERT_EQ(backend->listDevices(devices), kAudioNoError);
    if (!devices.empty()) GTEST_SKIP() << "this machine has audio devices of its own: " << devices.front().uid;
  }
  AudioBackendChoice automatic = chooseAudioBackend(AudioBackendKind::Auto);
  ASSERT_NE(automatic.backend, nullptr);
  EXPECT_EQ(automatic.backend->name(), "virtual");
  EXPECT_FALSE(automatic.missingRequired);
  EXPECT_NE(automatic.notice.find("PortAudio finds no audio device"), std::string::npos) << automatic.notice;

  AudioBackendChoice required = chooseAudioBackend(AudioBackendKind::PortAudio);
  EXPECT_EQ(required.backend, nullptr);
  EXPECT_TRUE(required.missingRequired);
  EXPECT_NE(required.error.find("PortAudio finds no audio device"), std::string::npos) << required.error;
}

}  // namespace
}  // namespace talvo
