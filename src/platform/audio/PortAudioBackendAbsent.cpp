// The build without a PortAudio backend: the backend's own source file
// (which defines makePortAudioBackend) replaces this one.

#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

std::unique_ptr<AudioBackend> makePortAudioBackend() { return nullptr; }

}  // namespace talvo
