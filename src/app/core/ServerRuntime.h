#pragma once

// What the shell creates, for real: the audio devices of the chosen
// backend, the engine on a pool of I/O threads, the online backup and
// monitoring clients and the port-forwarding check, all set up from
// services.json. The windowed and the headless server both start through
// ZRKAppDelegate with this factory; only their alerts and views differ.

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/ShellInterfaces.h"
#include "engine/ZRKAudioHandler.h"
#include "engine/audio/ZRKAudioDevice.h"
#include "model/ServiceSettings.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/audio/AudioDeviceLayer.h"

namespace talvo {

class KavorMonitor;
class ZRKKavorBackupToCloud;

struct ServerRuntimeSetup {
  std::filesystem::path configDir;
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
  // false (--no-serve): the engine takes the settings but serves nobody; the
  // client port is never opened.
  bool serve = true;
};

class ServerRuntime final : public ShellFactory {
 public:
  ServerRuntime(ServerRuntimeSetup setup, MainExecutor& mainExecutor, Clock& clock = SystemClock::shared());
  // The I/O pool stops last: whatever it made is gone by then.
  ~ServerRuntime() override;

  // Reads services.json and chooses the audio backend. False with `error`
  // (and `exitCode`: 2 when a required audio device is missing, else 1).
  bool prepare();
  const std::string& error() const { return error_; }
  int exitCode() const { return exitCode_; }
  const ServiceSettings& services() const { return services_; }
  std::filesystem::path storePath() const { return setup_.configDir / "preferences.json"; }

  // What was made, for the tests and the views; null before.
  ZRKAudioHandler* engine() const { return engine_; }
  ZRKKavorBackupToCloud* backup() const { return backup_; }
  KavorMonitor* monitor() const { return monitor_; }

  // ShellFactory
  ZRKAudioHelper& audioDevices() override;
  std::unique_ptr<ShellEngine> createEngine(ZRKAudioHandlerDelegate& delegate,
                                            const ZRKUserPreference& preference) override;
  std::unique_ptr<ShellBackupClient> createBackupClient(KavorBackupProtocol& delegate,
                                                        const PreferencesStore& store) override;
  std::unique_ptr<ShellMonitorClient> createMonitorClient(KavorMonitorProtocol& delegate,
                                                          const PreferencesStore& store) override;
  std::unique_ptr<PortCheckClient> createPortCheck(PortForwardingProtocol& delegate) override;
  SerialQueue& backgroundQueue() override;

 private:
  ServerRuntimeSetup setup_;
  MainExecutor& mainExecutor_;
  Clock& clock_;
  std::string error_;
  int exitCode_ = 1;
  ServiceSettings services_;
  std::unique_ptr<IoContextPool> ioPool_;
  std::unique_ptr<SerialQueue> backgroundQueue_;
  std::unique_ptr<AudioBackend> audioBackend_;
  AudioBackend* backend_ = nullptr;
  std::unique_ptr<ZRKAudioHelper> audioHelper_;
  ZRKAudioHandler* engine_ = nullptr;
  ZRKKavorBackupToCloud* backup_ = nullptr;
  KavorMonitor* monitor_ = nullptr;
};

}  // namespace talvo
