// The engine's audio-device side: what it hands the device I/O at start,
// the recording switch and the reports of working audio.

#include "engine/ZRKAudioHandler.h"
#include "engine/audio/AudioDeviceIO.h"

namespace talvo {

namespace {

constexpr const char* kRecordingFileName = "TalvoRecord.wav";

}  // namespace

std::unique_ptr<AudioDeviceIO> ZRKAudioHandler::makeDeviceIO(const EngineEnvironment& environment) {
  AudioDeviceOptions options;
  options.backend = environment.audioBackend;
  options.helper = environment.audioHelper;
  options.manualTicks = environment.manualDeviceTicks;
  options.recordingPath =
      (environment.recordingFolder ? *environment.recordingFolder : documentsFolder()) / kRecordingFileName;
  options.recordFileFactory = environment.recordFileFactory;
  return std::make_unique<AudioDeviceIO>(*this, std::move(options));
}

void ZRKAudioHandler::recordInput(bool record) { deviceIO_->recorder().request(record); }

bool ZRKAudioHandler::recordRequested() const { return deviceIO_->recorder().requested(); }

void ZRKAudioHandler::reportAudioWorkingFine() {
  {
    std::lock_guard lock(audioErrorMutex_);
    lastAudioErrorLogged_.clear();
  }
  if (delegate_) delegate_->audioWorkingFine();
}

}  // namespace talvo
