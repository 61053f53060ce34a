// Records when a PortAudio device's callbacks really arrive, for replaying
// through the tick schedule: one line per callback with its arrival on the
// host's monotonic clock, its frame count and PortAudio's status flags
// (input overflow and underflow, output overflow and underflow, priming).
//
//   talvo-callback-capture [--frames 480|240] [--duplex] [--seconds N] [--out FILE]
//
// It runs on the test sound server (a PulseAudio server of its own, on a
// private socket, with a null sink and a null source, as the PortAudio
// tests use) unless PULSE_SERVER already names one, and opens ALSA's
// "pulse" device for input only or for input and output. The callback only
// stores into a preallocated array; the lines are written after the stream
// stops. Lines starting with '#' describe the run.
//
// A trace shows what a real device does on a busy machine: callbacks held
// back and handed over together, bursts, and blocks really lost (an
// overflow, or a gap that never comes back). To see losses, stop the
// process for a moment while it records (kill -STOP, then -CONT).

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/platform/TestSoundServer.h"

namespace {

struct Arrival {
  std::int64_t nanos;
  unsigned long frames;
  unsigned long flags;
};

// Filled by PortAudio's callback thread only; read after the stream stopped.
struct Capture {
  std::vector<Arrival> arrivals;
  std::atomic<std::size_t> count{0};
};

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int onBlock(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags flags, void* data) {
  const std::int64_t now = steadyNanos();
  auto& capture = *static_cast<Capture*>(data);
  if (output != nullptr) {
    auto* const* channels = static_cast<float* const*>(output);
    for (int c = 0; c < 2; ++c) std::memset(channels[c], 0, frames * sizeof(float));
  }
  const std::size_t at = capture.count.load(std::memory_order_relaxed);
  if (at >= capture.arrivals.size()) return paComplete;
  capture.arrivals[at] = {now, frames, flags};
  capture.count.store(at + 1, std::memory_order_release);
  return paContinue;
}

std::atomic<bool> interrupted{false};

// ALSA and JACK write every failed device probe to standard error.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

void onSignal(int) { interrupted.store(true); }

int usage() {
  std::cerr << "usage: talvo-callback-capture [--frames 480|240] [--duplex] [--seconds N] [--out FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long frames = 480;
  bool duplex = false;
  double seconds = 20;
  std::string outPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--duplex") {
      duplex = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (frames == 0 || frames > 4096 || seconds <= 0 || seconds > 3600) return usage();

  std::unique_ptr<talvo::testing::TestSoundServer> server;
  if (std::getenv("PULSE_SERVER") == nullptr) {
    std::string why;
    server = talvo::testing::TestSoundServer::start(why);
    if (!server) {
      std::cerr << "no sound server: " << why << "\n";
      return 1;
    }
  }
  snd_lib_error_set_handler(&quietAlsa);
  jack_set_error_function(&quietJack);
  jack_set_info_function(&quietJack);
  if (Pa_Initialize() != paNoError) {
    std::cerr << "PortAudio did not start\n";
    return 1;
  }
  PaDeviceIndex device = paNoDevice;
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info != nullptr && info->name != nullptr && std::string(info->name) == "pulse") device = i;
  }
  if (device == paNoDevice) {
    std::cerr << "PortAudio lists no \"pulse\" device\n";
    Pa_Terminate();
    return 1;
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  const PaStreamParameters in{device, 2, paFloat32 | paNonInterleaved, info->defaultLowInputLatency, nullptr};
  const PaStreamParameters out{device, 2, paFloat32 | paNonInterleaved, info->defaultLowOutputLatency, nullptr};
  Capture capture;
  capture.arrivals.resize(static_cast<std::size_t>(seconds * 48000.0 / static_cast<double>(frames) * 2) + 1000);
  PaStream* stream = nullptr;
  PaError error = Pa_OpenStream(&stream, &in, duplex ? &out : nullptr, 48000, frames, paNoFlag, &onBlock, &capture);
  if (error != paNoError) {
    std::cerr << "cannot open the stream: " << Pa_GetErrorText(error) << "\n";
    Pa_Terminate();
    return 1;
  }
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  const std::int64_t started = steadyNanos();
  error = Pa_StartStream(stream);
  if (error != paNoError) {
    std::cerr << "cannot start the stream: " << Pa_GetErrorText(error) << "\n";
    Pa_CloseStream(stream);
    Pa_Terminate();
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!interrupted.load() && std::chrono::steady_clock::now() < until && Pa_IsStreamActive(stream) == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::int64_t ended = steadyNanos();
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();

  std::ofstream file;
  if (!outPath.empty()) file.open(outPath);
  std::ostream& text = outPath.empty() ? std::cout : file;
  const std::size_t count = capture.count.load(std::memory_order_acquire);
  text << "# talvo-callback-capture: PortAudio \"pulse\" on the test sound server, "
       << (duplex ? "duplex" : "input only") << ", " << frames << " frames at 48000 Hz\n"
       << "# recorded " << static_cast<double>(ended - started) * 1e-9 << " s, " << count << " callbacks\n"
       << "# arrival_ns frames flags (1 input underflow, 2 input overflow, 4 output underflow, 8 output overflow, "
          "16 priming output); arrivals from the stream's start\n";
  for (std::size_t i = 0; i < count; ++i) {
    const Arrival& a = capture.arrivals[i];
    text << (a.nanos - started) << ' ' << a.frames << ' ' << a.flags << '\n';
  }
  return text.good() ? 0 : 1;
}
