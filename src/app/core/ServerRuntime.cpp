/*
 * Builds the real objects behind the shell's factory interface from services.json and the run's
 * setup. `prepare()` must succeed before anything else is made, because it loads the service
 * settings, settles the audio backend and starts the I/O thread pool that the other methods use.
 * Each `create...` method builds a concrete engine or client, keeps a raw pointer to it for
 * `engine()`, `backup()` or `monitor()`, and hands ownership to the shell inside a small adapter
 * that forwards every call unchanged. The audio helper and the background queue are made lazily,
 * on their first request.
 */
#include "app/core/ServerRuntime.h"

#include "app/core/CheckPortForwarding.h"
#include "backup/KavorMonitor.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "platform/DnsSdPublisher.h"
#include "platform/SystemLog.h"
#include "tally/GPIOClientBase.h"
#include "tally/TallyClients.h"

namespace talvo {

namespace {

// Owns the real audio handler and passes each ShellEngine call straight through to it, including
// the listening callback.
class AudioHandlerEngine final : public ShellEngine {
 public:
  explicit AudioHandlerEngine(std::unique_ptr<ZRKAudioHandler> engine) : engine_(std::move(engine)) {}

  void newServerName(const std::string& serverName) override { engine_->newServerName(serverName); }
  void setNewGroups(const std::vector<ZRKConfiguredGroup>& groups) override { engine_->setNewGroups(groups); }
  void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& users, bool sendLogin) override {
    engine_->setNewPossibleUsers(users, sendLogin);
  }
  void setNewChannels(const std::vector<ZRKConfiguredChannel>& channels) override { engine_->setNewChannels(channels); }
  void setUsedGPIO(const std::vector<ZRKConfiguredUser>& users,
                   const std::vector<ZRKConfiguredChannel>& channels) override {
    engine_->setUsedGPIO(users, channels);
  }
  void setNewPFs(const std::vector<ZRKConfiguredPF>& feeds) override { engine_->setNewPFs(feeds); }
  void generateUserJSON() override { engine_->generateUserJSON(); }
  void testTone(int channelNumber, bool turnOn) override { engine_->testTone(channelNumber, turnOn); }
  void setChannelLabels() override { engine_->setChannelLabels(); }
  void setNumberEnabled(int count) override { engine_->setNumberEnabled(count); }
  void newAudioDeviceInfo(const ZRKUserPreference& preference) override { engine_->newAudioDeviceInfo(preference); }
  void newPort(std::uint16_t port) override { engine_->newPort(port); }
  void newNetworkInterface(const ZRKUserPreference& preference) override { engine_->newNetworkInterface(preference); }
  void newSampleRate(std::int32_t sampleRate) override { engine_->newSampleRate(sampleRate); }
  void newAnonymousListAccess(const ZRKUserPreference& preference) override {
    engine_->newAnonymousListAccess(preference);
  }
  void newTallyIPAddress(const ZRKUserPreference& preference) override { engine_->newTallyIPAddress(preference); }
  void newGPIOIPAddress(const ZRKUserPreference& preference) override { engine_->newGPIOIPAddress(preference); }
  void newFeatureSettings(const ZRKUserPreference& preference) override { engine_->newFeatureSettings(preference); }
  void recordInput(bool record) override { engine_->recordInput(record); }
  void startMixingTick() override { engine_->startMixingTick(); }
  std::uint16_t udpPort() const override { return engine_->udpPort(); }
  void whenListening(std::function<void(std::uint16_t)> listening) override {
    engine_->whenListening(std::move(listening));
  }

 private:
  // ServerRuntime::engine_ points at this same object, which is released when the adapter is
  // destroyed.
  std::unique_ptr<ZRKAudioHandler> engine_;
};

// The engine of a run that only carries out file commands (--no-serve): it
// takes every setting and serves nobody, so the client port, the audio
// devices, the tally sources and the announcements are never opened.
class NotServingEngine final : public ShellEngine {
 public:
  // Starts from the preference's port so that udpPort() reports the configured port even though no
  // socket is ever bound.
  explicit NotServingEngine(std::uint16_t port) : port_(port) {}
  void newServerName(const std::string&) override {}
  void setNewGroups(const std::vector<ZRKConfiguredGroup>&) override {}
  void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>&, bool) override {}
  void setNewChannels(const std::vector<ZRKConfiguredChannel>&) override {}
  void setUsedGPIO(const std::vector<ZRKConfiguredUser>&, const std::vector<ZRKConfiguredChannel>&) override {}
  void setNewPFs(const std::vector<ZRKConfiguredPF>&) override {}
  void generateUserJSON() override {}
  void testTone(int, bool) override {}
  void setChannelLabels() override {}
  void setNumberEnabled(int) override {}
  void newAudioDeviceInfo(const ZRKUserPreference&) override {}
  // The one setting this engine keeps: later port changes stay visible through udpPort().
  void newPort(std::uint16_t port) override { port_ = port; }
  void newNetworkInterface(const ZRKUserPreference&) override {}
  void newSampleRate(std::int32_t) override {}
  void newAnonymousListAccess(const ZRKUserPreference&) override {}
  void newTallyIPAddress(const ZRKUserPreference&) override {}
  void newGPIOIPAddress(const ZRKUserPreference&) override {}
  void newFeatureSettings(const ZRKUserPreference&) override {}
  void recordInput(bool) override {}
  void startMixingTick() override {}
  std::uint16_t udpPort() const override { return port_; }
  // It never listens.
  void whenListening(std::function<void(std::uint16_t)>) override {}

 private:
  std::uint16_t port_;
};

// Owns the cloud backup client; ServerRuntime::backup_ points at the wrapped object.
class BackupClientAdapter final : public ShellBackupClient {
 public:
  explicit BackupClientAdapter(std::unique_ptr<ZRKKavorBackupToCloud> client) : client_(std::move(client)) {}
  bool canUpload() const override { return client_->canUpload(); }
  void kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                          std::function<void(const BackupUploadOutcome&)> finished) override {
    client_->kavorBackupToCloud(dictionary, std::move(finished));
  }
  bool isConfigured() const override { return client_->isConfigured(); }
  std::string offReason() const override { return client_->offReason(); }
  void retrieveBackupList() override { client_->retrieveBackupList(); }
  void restoreBackupFile(const std::string& fileName) override { client_->restoreBackupFile(fileName); }
  void stop() override { client_->stop(); }

 private:
  std::unique_ptr<ZRKKavorBackupToCloud> client_;
};

// Owns the monitoring client; ServerRuntime::monitor_ points at the wrapped object.
class MonitorClientAdapter final : public ShellMonitorClient {
 public:
  explicit MonitorClientAdapter(std::unique_ptr<KavorMonitor> client) : client_(std::move(client)) {}
  void sendStatusToMonitor(int status) override { client_->sendStatusToMonitor(status); }
  bool isConfigured() const override { return client_->isConfigured(); }
  std::string offReason() const override { return client_->offReason(); }
  void setEnabled(bool enabled) override { client_->setEnabled(enabled); }
  void testConfiguration(int which) override { client_->testConfiguration(which); }
  void stop() override { client_->stop(); }

 private:
  std::unique_ptr<KavorMonitor> client_;
};

}  // namespace

// Only stores its inputs. Nothing is read or opened until prepare().
ServerRuntime::ServerRuntime(ServerRuntimeSetup setup, MainExecutor& mainExecutor, Clock& clock)
    : setup_(std::move(setup)), mainExecutor_(mainExecutor), clock_(clock) {}

// The queue was built on the pool, so it is released before the pool stops. The pool is null when
// prepare() failed before reaching it or was never called.
ServerRuntime::~ServerRuntime() {
  backgroundQueue_.reset();
  if (ioPool_) ioPool_->stop();
}

// The steps run in order and stop at the first failure. A services.json error leaves exitCode_ at
// 1. A missing required audio device sets it to 2. The pool is created only after both checks
// pass.
bool ServerRuntime::prepare() {
  ServiceSettingsResult services = loadServiceSettings(setup_.configDir / "services.json");
  if (!services.ok) {
    error_ = services.error;
    return false;
  }
  services_ = services.settings;

  // With an override, nothing is chosen and audioBackend_ stays empty, so the runtime never owns
  // or destroys a backend that the caller supplied.
  backend_ = setup_.audioBackendOverride;
  if (backend_ == nullptr) {
    AudioBackendChoice choice = chooseAudioBackend(setup_.audioBackend, setup_.portAudioFactory);
    if (choice.missingRequired) {
      exitCode_ = 2;
      error_ = choice.error;
      return false;
    }
    // A notice from the choice is only logged as a warning, and the start goes on with the backend
    // that was returned.
    if (!choice.notice.empty()) SystemLog::shared().warning(choice.notice);
    audioBackend_ = std::move(choice.backend);
    backend_ = audioBackend_.get();
  }
  // The thread count comes from the setup, which defaults to 2.
  ioPool_ = std::make_unique<IoContextPool>(setup_.ioThreads);
  return true;
}

// Made on first use from the backend chosen in prepare(), then reused, so the devices are read
// once.
ZRKAudioHelper& ServerRuntime::audioDevices() {
  if (!audioHelper_) audioHelper_ = std::make_unique<ZRKAudioHelper>(*backend_);
  return *audioHelper_;
}

// Created on first request and run on the I/O pool, so prepare() must have succeeded first.
SerialQueue& ServerRuntime::backgroundQueue() {
  if (!backgroundQueue_) {
    backgroundQueue_ = std::make_unique<SerialQueue>(*ioPool_, "com.brenwick.deraruzever.delegate_bgqueue");
  }
  return *backgroundQueue_;
}

// A --no-serve run gets a NotServingEngine. No ZRKAudioHandler is made, engine_ stays null, and
// this branch never touches the audio helper, the pool or the backend.
std::unique_ptr<ShellEngine> ServerRuntime::createEngine(ZRKAudioHandlerDelegate& delegate,
                                                         const ZRKUserPreference& preference) {
  if (!setup_.serve) return std::make_unique<NotServingEngine>(static_cast<std::uint16_t>(preference.udpPort));
  // The bind address and UDP port come from the setup, so tests can pin them. hostName is left
  // unset.
  EngineEnvironment environment{.mainExecutor = mainExecutor_,
                                .ioPool = *ioPool_,
                                .clock = clock_,
                                .clientAad = services_.clientAad,
                                .hostName = std::nullopt,
                                .bindAddress = setup_.bindAddress,
                                .udpPort = setup_.udpPort};
  environment.audioBackend = backend_;
  // Calling audioDevices() here creates the helper if the shell has not asked for it yet.
  environment.audioHelper = &audioDevices();
  environment.manualDeviceTicks = setup_.manualDeviceTicks;
  environment.recordingFolder = setup_.recordingFolder;
  // When announcing is disabled, environment.announce keeps its default value.
  if (services_.announce.enabled) environment.announce = services_.announce;
  environment.push.host = services_.pushHost;
  environment.push.caFile = services_.tlsCaFile;
  // This passes a factory, not a publisher: each call of the lambda makes a new Avahi publisher.
  if (services_.dnssdEnabled) environment.dnssdPublisher = [] { return makeAvahiPublisher(); };
  // The tally and GPIO client factories share the pool and clock with the engine. Only the tally
  // environment is given the CA file.
  TallyEnvironment tallyEnvironment(*ioPool_, clock_);
  tallyEnvironment.caFile = services_.tlsCaFile;
  environment.tallyClientFactory = makeTallyClientFactory(tallyEnvironment);
  environment.gpioClientFactory = makeGPIOClientFactory(GPIOEnvironment(*ioPool_, clock_));
  auto engine = std::make_unique<ZRKAudioHandler>(&delegate, preference, environment);
  // The raw pointer is taken before ownership moves into the adapter. It stays valid while the
  // shell holds the returned engine.
  engine_ = engine.get();
  return std::make_unique<AudioHandlerEngine>(std::move(engine));
}

// Each call makes a fresh client and repoints backup_ at it. The connection settings come from
// services.json, and the store is passed through unchanged.
std::unique_ptr<ShellBackupClient> ServerRuntime::createBackupClient(KavorBackupProtocol& delegate,
                                                                     const PreferencesStore& store) {
  auto client =
      std::make_unique<ZRKKavorBackupToCloud>(&delegate, BackupClientSetup::fromServiceSettings(services_), store);
  backup_ = client.get();
  return std::make_unique<BackupClientAdapter>(std::move(client));
}

// Like the backup client, but monitoring also runs on the shared pool and clock, so it needs
// prepare() to have run.
std::unique_ptr<ShellMonitorClient> ServerRuntime::createMonitorClient(KavorMonitorProtocol& delegate,
                                                                       const PreferencesStore& store) {
  auto client =
      std::make_unique<KavorMonitor>(&delegate, MonitorSetup::fromServiceSettings(services_), store, *ioPool_, clock_);
  monitor_ = client.get();
  return std::make_unique<MonitorClientAdapter>(std::move(client));
}

// Not tracked by the runtime. Each check client talks to services_.makerHost and uses the
// configured CA file.
std::unique_ptr<PortCheckClient> ServerRuntime::createPortCheck(PortForwardingProtocol& delegate) {
  return std::make_unique<CheckPortForwarding>(delegate, services_.makerHost, services_.tlsCaFile);
}

}  // namespace talvo
