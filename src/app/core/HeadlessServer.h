#pragma once

// The server without a window: loads the configuration, creates the engine
// once, hands it the configuration and runs the main executor until asked to
// stop. The Qt shell does the same with its own main thread.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/ServerOptions.h"
#include "engine/ZRKAudioHandler.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "model/ServiceSettings.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/PreferencesStore.h"
#include "platform/SerialQueue.h"
#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

// Reports of the engine while no window shows them: the log receives them.
class LoggingEngineDelegate final : public ZRKAudioHandlerDelegate {
 public:
  void userStatus(const std::string& userName, int status) override;
  void setTally(const TallyArray& tally, int count) override;
  void setDeviceInfo(const std::string& userName, const std::string& pushNotificationToken, int deviceType,
                     const std::string& locale) override;
  void audioError() override { audioFailing.store(true); }
  void audioWorkingFine() override { audioFailing.store(false); }
  void addToLog(const std::string& text) override;
  void toneStopped(int channel) override;
  void tallyStatus(int status) override;
  void gpioStatus(int status) override;

  std::atomic<bool> audioFailing{false};
};

struct HeadlessServerSetup {
  std::filesystem::path configDir;
  std::optional<std::filesystem::path> importFile;
  // Tests bind 127.0.0.1 on a free port.
  std::optional<boost::asio::ip::address> bindAddress;
  std::optional<std::uint16_t> udpPort;
  unsigned ioThreads = 2;
  // --audio-backend; tests and runs without a sound card use the virtual
  // devices.
  AudioBackendKind audioBackend = AudioBackendKind::Virtual;
  // Instead of choosing one (tests: a virtual backend they pump by hand).
  AudioBackend* audioBackendOverride = nullptr;
  // What makes the PortAudio backend for the choice; null: the built-in one.
  AudioBackendFactory portAudioFactory{};
  bool manualDeviceTicks = false;
  std::optional<std::filesystem::path> recordingFolder;
};

class HeadlessServer {
 public:
  HeadlessServer(HeadlessServerSetup setup, MainExecutor& mainExecutor);
  ~HeadlessServer();

  // Loads everything and starts the engine on the calling (main) thread.
  // false with `error()` set when the server cannot start.
  bool start();
  const std::string& error() const { return error_; }
  // The process's exit code after a failed start: 2 when a required audio
  // device is missing, else 1.
  int exitCode() const { return exitCode_; }

  ZRKConfiguration* configuration() { return configuration_.get(); }
  ZRKAudioHandler* engine() { return engine_.get(); }

 private:
  bool fail(std::string message);

  HeadlessServerSetup setup_;
  MainExecutor& mainExecutor_;
  std::string error_;
  int exitCode_ = 1;
  ServiceSettings services_;
  std::unique_ptr<AudioBackend> audioBackend_;
  std::unique_ptr<ZRKAudioHelper> audioHelper_;
  std::unique_ptr<PreferencesStore> store_;
  std::unique_ptr<ZRKConfiguration> configuration_;
  std::unique_ptr<IoContextPool> ioPool_;
  LoggingEngineDelegate delegate_;
  std::unique_ptr<ZRKAudioHandler> engine_;
};

}  // namespace talvo
