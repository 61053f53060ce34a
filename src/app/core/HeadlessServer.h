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
#include "backup/HousekeepingTick.h"
#include "backup/KavorMonitor.h"
#include "backup/ZRKKavorBackupToCloud.h"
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
  void addErrorToLog(const std::string& text) override;
  void toneStopped(int channel) override;
  void tallyStatus(int status) override;
  void gpioStatus(int status) override;

  std::atomic<bool> audioFailing{false};
};

// Results of the backup and monitoring clients while no window shows them:
// the log receives them. A failed upload is marked pending again (on the
// main thread) so the housekeeping tick retries it.
class LoggingServiceReports final : public KavorBackupProtocol, public KavorMonitorProtocol {
 public:
  LoggingServiceReports(const PreferencesStore& store, std::function<void()> uploadFailed)
      : store_(store), uploadFailed_(std::move(uploadFailed)) {}
  void kavorBackupResult(bool success, int status, const std::string& errorString) override;
  void kavorBackupListResult(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                             const std::string& errorString) override;
  void kavorRestoreFileResult(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                              const std::string& errorString) override;
  void kavorMonitorTestResult(bool success, int status, const std::string& errorString) override;
  void kavorMonitorStatus(bool success, int status, const std::string& errorString) override;
  // The saved server name: read from the store, which any thread may do.
  std::string kavorGetOurMachineName() override;

 private:
  const PreferencesStore& store_;
  std::function<void()> uploadFailed_;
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
  ZRKKavorBackupToCloud* backup() { return backup_.get(); }
  KavorMonitor* monitor() { return monitor_.get(); }

  // The final upload at quit, when a backup is pending: waits for its
  // result, at most 20 s. Main thread, after the main loop has ended.
  QuitUploadOutcome uploadBeforeQuit();

 private:
  bool fail(std::string message);
  void startServiceClients();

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
  // Work posted to the main thread checks this; cleared when the server goes.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<LoggingServiceReports> serviceReports_;
  std::unique_ptr<ZRKKavorBackupToCloud> backup_;
  std::unique_ptr<KavorMonitor> monitor_;
  std::unique_ptr<SerialQueue> housekeepingQueue_;
  std::unique_ptr<HousekeepingTick> housekeeping_;
};

}  // namespace talvo
