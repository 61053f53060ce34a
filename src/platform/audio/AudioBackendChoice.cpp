/*
 * Turns a backend name into a kind and picks the audio backend for it: the virtual devices when
 * asked for, else PortAudio when it starts and lists at least one device. When PortAudio fails, a
 * required PortAudio choice comes back with no backend, missingRequired set and an error, while
 * Auto falls back to clocked virtual devices with a notice. A status is also rendered as a quoted
 * four-character code when all its bytes print.
 */
#include <cctype>

#include "platform/audio/AudioDeviceLayer.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo {

std::string audioStatusText(AudioStatus status) {
  const auto bits = static_cast<std::uint32_t>(status);
  // The bytes are taken high byte first; if any one does not print, the decimal value is returned
  // instead.
  const char code[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                        static_cast<char>(bits)};
  bool printable = true;
  for (char c : code) printable = printable && std::isprint(static_cast<unsigned char>(c)) != 0;
  if (printable) return "'" + std::string(code, 4) + "'";
  return std::to_string(status);
}

// The match is exact and case-sensitive; on an unknown name, kind is left untouched and false is
// returned.
bool parseAudioBackendKind(std::string_view text, AudioBackendKind& kind) {
  if (text == "auto") {
    kind = AudioBackendKind::Auto;
  } else if (text == "portaudio") {
    kind = AudioBackendKind::PortAudio;
  } else if (text == "virtual") {
    kind = AudioBackendKind::Virtual;
  } else {
    return false;
  }
  return true;
}

namespace {

bool listsAnyDevice(AudioBackend& backend) {
  std::vector<AudioDeviceDescription> devices;
  // A failed listing counts the same as an empty one.
  return backend.listDevices(devices) == kAudioNoError && !devices.empty();
}

std::unique_ptr<AudioBackend> clockedVirtualDevices() {
  return std::make_unique<VirtualAudioBackend>(VirtualAudioBackend::standardDevices(),
                                               VirtualAudioBackend::Mode::Clocked);
}

}  // namespace

AudioBackendChoice chooseAudioBackend(AudioBackendKind kind) { return chooseAudioBackend(kind, nullptr); }

AudioBackendChoice chooseAudioBackend(AudioBackendKind kind, const AudioBackendFactory& portAudioFactory) {
  AudioBackendChoice choice;
  if (kind == AudioBackendKind::Virtual) {
    choice.backend = clockedVirtualDevices();
    return choice;
  }
  // A null factory falls back to makePortAudioBackend; a null backend from either means PortAudio
  // did not start.
  std::unique_ptr<AudioBackend> portAudio = portAudioFactory ? portAudioFactory() : makePortAudioBackend();
  if (portAudio && listsAnyDevice(*portAudio)) {
    choice.backend = std::move(portAudio);
    return choice;
  }
  const std::string why = portAudio ? "PortAudio finds no audio device" : "PortAudio does not start";
  if (kind == AudioBackendKind::PortAudio) {
    choice.missingRequired = true;
    choice.error = "No audio device: " + why + " (--audio-backend portaudio)";
    return choice;
  }
  choice.backend = clockedVirtualDevices();
  choice.notice = "No audio device: " + why + "; the virtual audio devices are used instead";
  return choice;
}

}  // namespace talvo
