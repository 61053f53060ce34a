#include "platform/audio/PortAudioBackend.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <glob.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "platform/SystemLog.h"
#include "platform/audio/AudioCallThread.h"

namespace talvo {

namespace {

constexpr int kMaxBlockFrames = 4096;

// PortAudio is one library per process and not safe from two threads at
// once, so every backend shares one call thread. It lives as long as the
// process: a thread left behind by a hung call must never run beside a new
// one.
AudioCallThread& portAudioThread() {
  static AudioCallThread* thread = new AudioCallThread();
  return *thread;
}

// Opening PortAudio probes every ALSA and JACK device the configuration
// names and both libraries write each failed probe to standard error; on a
// server those lines are noise in the log, and the backend reports what
// matters itself.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

// ALSA loads a device's plug-in to probe it and unloads it after. The AC-3
// encoder plug-in's codec libraries set up state on load that nothing frees,
// and the unload orphans it: some 12 KB lost on every start of PortAudio,
// which leak checkers report. Kept loaded, it sets up once and stays
// reachable.
void keepLeakyAlsaPluginsLoaded() {
  for (const char* pattern :
       {"/usr/lib/*/alsa-lib/libasound_module_pcm_a52.so", "/usr/lib/alsa-lib/libasound_module_pcm_a52.so",
        "/usr/lib64/alsa-lib/libasound_module_pcm_a52.so"}) {
    glob_t found{};
    if (::glob(pattern, 0, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        // Never closed: the handle is held on purpose for the process's life.
        ::dlopen(found.gl_pathv[i], RTLD_LAZY | RTLD_NODELETE);
      }
    }
    ::globfree(&found);
  }
}

void prepareProbe() {
  static bool done = false;  // the call thread's only
  if (done) return;
  done = true;
  snd_lib_error_set_handler(&quietAlsa);
  jack_set_error_function(&quietJack);
  jack_set_info_function(&quietJack);
  keepLeakyAlsaPluginsLoaded();
}

std::vector<PortAudioDeviceInfo> readDevices() {
  std::vector<PortAudioDeviceInfo> devices;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  const PaDeviceIndex defaultInput = Pa_GetDefaultInputDevice();
  const PaDeviceIndex defaultOutput = Pa_GetDefaultOutputDevice();
  const PaHostApiIndex defaultHostApi = Pa_GetDefaultHostApi();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* device = Pa_GetDeviceInfo(i);
    if (device == nullptr) continue;
    const PaHostApiInfo* hostApi = Pa_GetHostApiInfo(device->hostApi);
    PortAudioDeviceInfo info;
    info.index = i;
    info.hostApi = hostApi != nullptr && hostApi->name != nullptr ? hostApi->name : "";
    info.defaultHostApi = device->hostApi == defaultHostApi;
    info.name = device->name != nullptr ? device->name : "";
    info.maxInputChannels = device->maxInputChannels;
    info.maxOutputChannels = device->maxOutputChannels;
    info.defaultInput = i == defaultInput;
    info.defaultOutput = i == defaultOutput;
    info.defaultSampleRate = device->defaultSampleRate;
    info.lowInputLatency = device->defaultLowInputLatency;
    info.lowOutputLatency = device->defaultLowOutputLatency;
    devices.push_back(std::move(info));
  }
  return devices;
}

// What one open stream and its callback share. The stream's callback reads
// it on PortAudio's thread, so it lives as long as the stream does (every
// call that closes the stream holds it), however early the unit goes away.
struct StreamBox {
  PaStream* stream = nullptr;  // the call thread's only
  AudioInputCallback* input = nullptr;
  AudioRenderCallback* render = nullptr;
  int inputChannels = 0;
  int outputChannels = 0;
  std::string deviceName;         // fixed once made
  std::weak_ptr<StreamBox> self;  // fixed once made; for work posted from PortAudio's thread
  // The gate: the server's callbacks run only while it is open, and
  // closing it waits for a block in progress, so stop() keeps its promise
  // even when PortAudio does not answer.
  std::atomic<bool> running{false};
  std::atomic<int> inFlight{0};
  // For restarting a stream that ended by itself: whether a block came
  // since the last (re)start, and how many restarts in a row brought none.
  std::atomic<bool> delivered{false};
  int restartsWithoutBlocks = 0;  // the call thread's only
};

// At most this many restarts in a row that bring no block; after them the
// stream stays ended and the engine's watchdog deals with a silent device.
constexpr int kMaxRestartsWithoutBlocks = 3;

int streamCallback(const void* input, void* output, unsigned long frameCount, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags flags, void* userData) {
  auto& box = *static_cast<StreamBox*>(userData);
  const int frames = static_cast<int>(frameCount);
  auto* const* outputs = static_cast<float* const*>(output);
  box.inFlight.fetch_add(1);
  if (outputs != nullptr) {
    for (int c = 0; c < box.outputChannels; ++c) std::fill_n(outputs[c], frames, 0.0f);
  }
  if (box.running.load()) {
    box.delivered.store(true, std::memory_order_relaxed);
    if (input != nullptr && box.input != nullptr) {
      box.input->audioInput(std::span<const float* const>(static_cast<const float* const*>(input), box.inputChannels),
                            frames, (flags & paInputOverflow) != 0);
    }
    if (outputs != nullptr && box.render != nullptr) {
      box.render->audioRender(std::span<float* const>(outputs, box.outputChannels), frames);
    }
  }
  box.inFlight.fetch_sub(1);
  return paContinue;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// On the call thread: starts again a stream that PortAudio ended while its
// gate was open. Work queued behind this (a stop, a close) still comes after.
void restartEndedStream(StreamBox& box) {
  if (!box.running.load() || box.stream == nullptr) return;
  box.restartsWithoutBlocks = box.delivered.exchange(false) ? 0 : box.restartsWithoutBlocks + 1;
  if (box.restartsWithoutBlocks > kMaxRestartsWithoutBlocks) {
    SystemLog::shared().warning("PortAudio: the stream on " + quoted(box.deviceName) +
                                " ended by itself and does not run again");
    return;
  }
  Pa_AbortStream(box.stream);  // joins the ended thread; a stream must be stopped before it starts again
  const PaError error = Pa_StartStream(box.stream);
  SystemLog::shared().warning("PortAudio: the stream on " + quoted(box.deviceName) + " ended by itself; " +
                              (error == paNoError
                                   ? std::string("started again")
                                   : std::string("starting it again failed: ") + Pa_GetErrorText(error)));
}

// PortAudio's stream thread ends on a host error it does not recover from,
// and the stream then stays silent: ALSA's plug-in for PulseAudio, asked for
// the output delay before the server's first timing report (a busy machine
// makes that window long), answers with an I/O error, and a full-duplex
// stream ends right after its start or a few blocks in. A stream that ends
// while its gate is open was not stopped by us, so it is started again on
// the call thread. Runs on PortAudio's stream thread as it ends.
void streamFinished(void* userData) {
  auto& box = *static_cast<StreamBox*>(userData);
  if (!box.running.load()) return;  // stopped or closed by us
  if (auto held = box.self.lock()) portAudioThread().post([held] { restartEndedStream(*held); });
}

// Closes the gate and waits until no callback is inside it.
void closeGate(StreamBox& box) {
  box.running.store(false);
  while (box.inFlight.load() != 0) std::this_thread::yield();
}

// On the call thread.
void closeStream(StreamBox& box) {
  if (box.stream == nullptr) return;
  Pa_AbortStream(box.stream);
  Pa_CloseStream(box.stream);
  box.stream = nullptr;
}

}  // namespace

struct PortAudioBackend::Session {
  Options options;
  std::vector<PortAudioDeviceEntry> devices;  // fixed once made
  // Whether this session's Pa_Initialize succeeded; read and written on the
  // call thread only (a start that timed out may still succeed later).
  std::shared_ptr<bool> started = std::make_shared<bool>(false);

  mutable std::mutex mutex;  // guards the fields below
  std::map<std::uint32_t, double> nominalRates;
  std::string lastError;
  std::string lastLogged;

  ~Session() {
    // Queued behind every stream's clean-up, so PortAudio stops last.
    portAudioThread().post([started = started] {
      if (*started) Pa_Terminate();
    });
  }

  const PortAudioDeviceEntry* byID(std::uint32_t id) const {
    for (const auto& entry : devices) {
      if (entry.description.deviceID == id) return &entry;
    }
    return nullptr;
  }

  double nominalRate(const PortAudioDeviceEntry& entry) const {
    std::lock_guard lock(mutex);
    auto it = nominalRates.find(entry.description.deviceID);
    return it != nominalRates.end() ? it->second : entry.info.defaultSampleRate;
  }

  // A failure is logged once: the engine retries a failing device every
  // second, and the same line each time would bury the log. It is logged
  // again only when it changes or after audio ran again (a stream started).
  void noteFailure(std::string text) {
    std::lock_guard lock(mutex);
    lastError = text;
    if (text == lastLogged) return;
    lastLogged = text;
    SystemLog::shared().warning("PortAudio: " + text);
  }

  void noteSuccess() {
    std::lock_guard lock(mutex);
    lastError.clear();
  }

  void noteRunning() {
    std::lock_guard lock(mutex);
    lastError.clear();
    lastLogged.clear();
  }

  // Runs a PortAudio call on the call thread within the time-out and
  // answers the layer's status; `what` and `device` name it in the report.
  AudioStatus call(std::string_view what, std::string_view device, std::function<PaError()> work,
                   std::chrono::nanoseconds timeout) {
    struct Outcome {
      PaError error = paNoError;
      std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool earlierCallHangs = portAudioThread().hung();
    const AudioStatus status = portAudioThread().run(
        [outcome, work = std::move(work)] {
          outcome->error = work();
          if (outcome->error != paNoError) {
            outcome->text = Pa_GetErrorText(outcome->error);
            const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            if (outcome->error == paUnanticipatedHostError && host != nullptr && host->errorText != nullptr) {
              outcome->text += std::string(": ") + host->errorText;
            }
          }
          return kAudioNoError;
        },
        timeout);
    std::string subject(what);
    if (!device.empty()) subject += " on " + quoted(device);
    if (status == kAudioTimedOut && earlierCallHangs) {
      noteFailure(subject + " was not tried: an earlier PortAudio call has not returned");
      return kAudioTimedOut;
    }
    if (status == kAudioTimedOut) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
      noteFailure(subject + " did not answer within " + std::to_string(ms) + " ms");
      return kAudioTimedOut;
    }
    if (outcome->error == paNoError) {
      noteSuccess();
      return kAudioNoError;
    }
    noteFailure(subject + " failed: " + outcome->text + " (" + std::to_string(outcome->error) + ")");
    return audioStatusFromPortAudio(outcome->error);
  }

  // Whether the device runs at `rate` in each direction it has, or in the
  // one given.
  AudioStatus supportedRates(const PortAudioDeviceEntry& entry, const std::vector<double>& candidates,
                             const AudioDirection* only, std::vector<double>& supported) {
    auto rates = std::make_shared<std::vector<double>>();
    const int index = entry.info.index;
    const int inputs = only == nullptr || *only == AudioDirection::Input ? entry.description.inputChannels : 0;
    const int outputs = only == nullptr || *only == AudioDirection::Output ? entry.description.outputChannels : 0;
    const AudioStatus status = call(
        "Pa_IsFormatSupported", entry.description.name,
        [rates, candidates, index, inputs, outputs] {
          const PaStreamParameters in{index, inputs, paFloat32 | paNonInterleaved, 0, nullptr};
          const PaStreamParameters out{index, outputs, paFloat32 | paNonInterleaved, 0, nullptr};
          for (double rate : candidates) {
            if (Pa_IsFormatSupported(inputs > 0 ? &in : nullptr, outputs > 0 ? &out : nullptr, rate) ==
                paFormatIsSupported) {
              rates->push_back(rate);
            }
          }
          return paNoError;
        },
        options.callTimeout);
    if (status == kAudioNoError) supported = *rates;
    return status;
  }
};

class PortAudioBackend::Unit final : public AudioDeviceUnit {
 public:
  explicit Unit(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  ~Unit() override {
    if (!box_) return;
    closeGate(*box_);
    // PortAudio may still call the callback until the stream is closed;
    // the box goes with the clean-up, so nothing it reads is freed first.
    portAudioThread().post([box = box_] { closeStream(*box); });
  }

  AudioStatus enableIO(AudioDirection direction, bool enable) override {
    if (box_) return kAudioBadParameter;
    (direction == AudioDirection::Input ? inputEnabled_ : outputEnabled_) = enable;
    return kAudioNoError;
  }

  AudioStatus setCurrentDevice(std::uint32_t deviceID) override {
    if (box_) return kAudioBadParameter;
    const PortAudioDeviceEntry* entry = session_->byID(deviceID);
    if (entry == nullptr) return kAudioBadDevice;
    device_ = entry;
    const double rate = session_->nominalRate(*entry);
    inputFormat_ = AudioStreamFormat{rate, entry->description.inputChannels, 32};
    outputFormat_ = AudioStreamFormat{rate, entry->description.outputChannels, 32};
    return kAudioNoError;
  }

  AudioStatus deviceFormat(AudioDirection direction, AudioStreamFormat& format) override {
    if (device_ == nullptr) return kAudioBadDevice;
    const int channels = device_->description.channels(direction);
    if (channels == 0) return kAudioBadParameter;
    format = AudioStreamFormat{session_->nominalRate(*device_), channels, 32};
    return kAudioNoError;
  }

  AudioStatus clientFormat(AudioDirection direction, AudioStreamFormat& format) override {
    if (device_ == nullptr) return kAudioBadDevice;
    format = direction == AudioDirection::Input ? inputFormat_ : outputFormat_;
    return kAudioNoError;
  }

  AudioStatus setClientFormat(AudioDirection direction, const AudioStreamFormat& format) override {
    if (device_ == nullptr || box_) return kAudioBadParameter;
    const int deviceChannels = device_->description.channels(direction);
    if (format.channels < 1 || format.channels > deviceChannels) return kAudioBadParameter;
    // The server never resamples: the stream runs at the device's rate.
    if (format.sampleRate != session_->nominalRate(*device_) || format.bitsPerChannel != 32) {
      return kAudioUnsupportedFormat;
    }
    (direction == AudioDirection::Input ? inputFormat_ : outputFormat_) = format;
    return kAudioNoError;
  }

  AudioStatus setMaximumFramesPerBlock(int frames) override {
    if (frames < 1 || frames > kMaxBlockFrames || box_) return kAudioBadParameter;
    maximumFrames_ = frames;
    return kAudioNoError;
  }

  AudioStatus setBufferFrameSize(int frames) override {
    if (frames < 1 || frames > kMaxBlockFrames || box_) return kAudioBadParameter;
    bufferFrames_ = frames;
    return kAudioNoError;
  }

  AudioStatus bufferFrameSize(int& frames) override {
    frames = bufferFrames_;
    return kAudioNoError;
  }

  AudioStatus setInputCallback(AudioInputCallback* callback) override {
    if (box_) return kAudioBadParameter;
    inputCallback_ = callback;
    return kAudioNoError;
  }

  AudioStatus setRenderCallback(AudioRenderCallback* callback) override {
    if (box_) return kAudioBadParameter;
    renderCallback_ = callback;
    return kAudioNoError;
  }

  AudioStatus initialize() override {
    if (box_) return kAudioNoError;
    if (device_ == nullptr || (!inputEnabled_ && !outputEnabled_)) return kAudioBadParameter;
    if (bufferFrames_ > maximumFrames_) return kAudioBadParameter;
    if (inputEnabled_ && device_->description.inputChannels == 0) return kAudioBadParameter;
    if (outputEnabled_ && device_->description.outputChannels == 0) return kAudioBadParameter;
    const double rate = session_->nominalRate(*device_);
    if ((inputEnabled_ && inputFormat_.sampleRate != rate) || (outputEnabled_ && outputFormat_.sampleRate != rate)) {
      return kAudioUnsupportedFormat;
    }

    auto box = std::make_shared<StreamBox>();
    box->input = inputEnabled_ ? inputCallback_ : nullptr;
    box->render = outputEnabled_ ? renderCallback_ : nullptr;
    box->inputChannels = inputEnabled_ ? inputFormat_.channels : 0;
    box->outputChannels = outputEnabled_ ? outputFormat_.channels : 0;
    box->deviceName = device_->description.name;
    box->self = box;
    const int index = device_->info.index;
    const PaStreamParameters in{index, box->inputChannels, paFloat32 | paNonInterleaved, device_->info.lowInputLatency,
                                nullptr};
    const PaStreamParameters out{index, box->outputChannels, paFloat32 | paNonInterleaved,
                                 device_->info.lowOutputLatency, nullptr};
    const bool withInput = inputEnabled_;
    const bool withOutput = outputEnabled_;
    const auto frames = static_cast<unsigned long>(bufferFrames_);
    const AudioStatus status = session_->call(
        "Pa_OpenStream", device_->description.name,
        [box, in, out, withInput, withOutput, rate, frames] {
          const PaError opened = Pa_OpenStream(&box->stream, withInput ? &in : nullptr, withOutput ? &out : nullptr,
                                               rate, frames, paNoFlag, &streamCallback, box.get());
          if (opened != paNoError) return opened;
          const PaError watched = Pa_SetStreamFinishedCallback(box->stream, &streamFinished);
          if (watched != paNoError) closeStream(*box);
          return watched;
        },
        session_->options.callTimeout);
    if (status == kAudioTimedOut) {
      // Should the open still succeed, the stream is closed right after.
      portAudioThread().post([box] { closeStream(*box); });
    }
    if (status != kAudioNoError) return status;
    box_ = std::move(box);
    return kAudioNoError;
  }

  AudioStatus uninitialize() override {
    if (!box_) return kAudioNoError;
    closeGate(*box_);
    started_ = false;
    auto box = std::move(box_);
    return session_->call(
        "Pa_CloseStream", device_->description.name,
        [box] {
          const PaError error = Pa_CloseStream(box->stream);
          box->stream = nullptr;
          return error;
        },
        session_->options.callTimeout);
  }

  AudioStatus start() override {
    if (!box_) return kAudioBadParameter;
    if (started_) return kAudioNoError;
    box_->running.store(true);
    const AudioStatus status = session_->call(
        "Pa_StartStream", device_->description.name,
        [box = box_] {
          box->delivered.store(false);
          box->restartsWithoutBlocks = 0;
          return Pa_StartStream(box->stream);
        },
        session_->options.callTimeout);
    if (status != kAudioNoError) {
      closeGate(*box_);
      return status;
    }
    session_->noteRunning();
    started_ = true;
    return kAudioNoError;
  }

  AudioStatus stop() override {
    if (!box_ || !started_) return kAudioNoError;
    closeGate(*box_);
    started_ = false;
    return session_->call(
        "Pa_AbortStream", device_->description.name, [box = box_] { return Pa_AbortStream(box->stream); },
        session_->options.callTimeout);
  }

 private:
  std::shared_ptr<Session> session_;
  const PortAudioDeviceEntry* device_ = nullptr;  // in session_->devices, fixed
  // As a device unit starts: output on, input off.
  bool inputEnabled_ = false;
  bool outputEnabled_ = true;
  AudioStreamFormat inputFormat_{};
  AudioStreamFormat outputFormat_{};
  int maximumFrames_ = 1024;
  int bufferFrames_ = 512;
  AudioInputCallback* inputCallback_ = nullptr;
  AudioRenderCallback* renderCallback_ = nullptr;
  std::shared_ptr<StreamBox> box_;  // set while initialised
  bool started_ = false;
};

std::unique_ptr<PortAudioBackend> PortAudioBackend::create(Options options) {
  auto session = std::make_shared<Session>();
  session->options = options;
  auto devices = std::make_shared<std::vector<PortAudioDeviceInfo>>();
  const AudioStatus status = session->call(
      "Pa_Initialize", "",
      [devices, started = session->started]() -> PaError {
        prepareProbe();
        const PaError error = Pa_Initialize();
        if (error != paNoError) return error;
        *started = true;
        *devices = readDevices();
        return paNoError;
      },
      options.startTimeout);
  if (status != kAudioNoError) return nullptr;  // the session's end balances a start that came late
  session->devices = describePortAudioDevices(*devices);
  return std::unique_ptr<PortAudioBackend>(new PortAudioBackend(std::move(session)));
}

PortAudioBackend::PortAudioBackend(std::shared_ptr<Session> session) : session_(std::move(session)) {}

PortAudioBackend::~PortAudioBackend() = default;

AudioStatus PortAudioBackend::listDevices(std::vector<AudioDeviceDescription>& devices) {
  devices.clear();
  for (const auto& entry : session_->devices) devices.push_back(entry.description);
  return kAudioNoError;
}

std::uint32_t PortAudioBackend::deviceForUID(std::string_view uid) {
  for (const auto& entry : session_->devices) {
    if (entry.description.uid == uid) return entry.description.deviceID;
  }
  return 0;
}

AudioStatus PortAudioBackend::availableSampleRates(std::uint32_t deviceID, AudioDirection direction,
                                                   std::vector<AudioSampleRateRange>& ranges) {
  const PortAudioDeviceEntry* entry = session_->byID(deviceID);
  if (entry == nullptr) return kAudioBadDevice;
  if (entry->description.channels(direction) == 0) return kAudioBadParameter;
  std::vector<double> supported;
  const std::vector<double> candidates(std::begin(kPortAudioCandidateRates), std::end(kPortAudioCandidateRates));
  if (AudioStatus s = session_->supportedRates(*entry, candidates, &direction, supported)) return s;
  ranges = sampleRateRanges(std::move(supported));
  return kAudioNoError;
}

AudioStatus PortAudioBackend::setNominalSampleRate(std::uint32_t deviceID, double sampleRate) {
  const PortAudioDeviceEntry* entry = session_->byID(deviceID);
  if (entry == nullptr) return kAudioBadDevice;
  std::vector<double> supported;
  if (AudioStatus s = session_->supportedRates(*entry, {sampleRate}, nullptr, supported)) return s;
  if (supported.empty()) {
    session_->noteFailure(quoted(entry->description.name) + " does not run at " +
                          std::to_string(static_cast<long>(sampleRate)) + " Hz");
    return kAudioUnsupportedFormat;
  }
  std::lock_guard lock(session_->mutex);
  session_->nominalRates[deviceID] = sampleRate;
  return kAudioNoError;
}

AudioStatus PortAudioBackend::exclusiveOwner(std::uint32_t deviceID, int& pid) {
  if (session_->byID(deviceID) == nullptr) return kAudioBadDevice;
  // PortAudio cannot tell; a device held elsewhere fails to open instead.
  pid = -1;
  return kAudioNoError;
}

AudioStatus PortAudioBackend::setExclusive(std::uint32_t deviceID, bool exclusive) {
  const PortAudioDeviceEntry* entry = session_->byID(deviceID);
  if (entry == nullptr) return kAudioBadDevice;
  // Opening a hardware device already holds it alone; nothing to take or
  // give back.
  if (exclusive && !entry->exclusiveByNature) {
    session_->noteFailure("exclusive use of " + quoted(entry->description.name) +
                          " is not possible: the device is shared with other programs");
    return kAudioBadParameter;
  }
  return kAudioNoError;
}

AudioStatus PortAudioBackend::findUnitComponent() { return kAudioNoError; }

AudioStatus PortAudioBackend::createUnit(std::unique_ptr<AudioDeviceUnit>& unit) {
  unit = std::make_unique<Unit>(session_);
  return kAudioNoError;
}

std::vector<PortAudioDeviceEntry> PortAudioBackend::entries() const { return session_->devices; }

std::string PortAudioBackend::lastErrorText() const {
  std::lock_guard lock(session_->mutex);
  return session_->lastError;
}

void PortAudioBackend::postToCallThread(std::function<void()> work) { portAudioThread().post(std::move(work)); }

std::unique_ptr<AudioBackend> makePortAudioBackend() { return PortAudioBackend::create({}); }

}  // namespace talvo
