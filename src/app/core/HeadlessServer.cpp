#include "app/core/HeadlessServer.h"

#include <future>

#include "backup/MonitorConfiguration.h"
#include "app/core/AudioDeviceSelection.h"
#include "platform/SystemLog.h"
#include "tally/TallyClients.h"
#include "tally/GPIOClientBase.h"

namespace talvo {

void LoggingEngineDelegate::userStatus(const std::string& userName, int status) {
  static constexpr const char* kStatus[] = {"offline", "online", "not responding"};
  const char* text = status >= 0 && status <= 2 ? kStatus[status] : "unknown";
  SystemLog::shared().info("User " + userName + " is " + text);
}

void LoggingEngineDelegate::setTally(const TallyArray&, int) {}

void LoggingEngineDelegate::setDeviceInfo(const std::string& userName, const std::string&, int deviceType,
                                          const std::string& locale) {
  // The push token is a secret of the client's; it is never logged.
  SystemLog::shared().info("User " + userName + " uses device type " + std::to_string(deviceType) +
                           (locale.empty() ? "" : " (" + locale + ")"));
}

void LoggingEngineDelegate::addToLog(const std::string& text) { SystemLog::shared().notice(text); }

void LoggingEngineDelegate::addErrorToLog(const std::string& text) { SystemLog::shared().error(text); }

void LoggingEngineDelegate::toneStopped(int channel) {
  SystemLog::shared().info("Test tone stopped on channel " + std::to_string(channel + 1));
}

void LoggingEngineDelegate::tallyStatus(int status) {
  SystemLog::shared().info("Tally status " + std::to_string(status));
}

void LoggingEngineDelegate::gpioStatus(int status) {
  SystemLog::shared().info("GPIO status " + std::to_string(status));
}

void LoggingServiceReports::kavorBackupResult(bool success, int status, const std::string& errorString) {
  if (success) {
    SystemLog::shared().info("The configuration was backed up online");
    return;
  }
  SystemLog::shared().warning("The online backup failed" + (status ? " (HTTP " + std::to_string(status) + ")" : "") +
                              (errorString.empty() ? "" : ": " + errorString));
  if (uploadFailed_) uploadFailed_();
}

void LoggingServiceReports::kavorBackupListResult(bool success,
                                                  const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                                                  const std::string& errorString) {
  if (success)
    SystemLog::shared().info(std::to_string(files ? files->size() : 0) + " stored configurations found online");
  else
    SystemLog::shared().warning("The list of stored configurations could not be fetched: " + errorString);
}

void LoggingServiceReports::kavorRestoreFileResult(bool success, const std::optional<ConfigurationDictionary>&,
                                                   const std::string& errorString) {
  if (!success) SystemLog::shared().warning("A stored configuration could not be fetched: " + errorString);
}

void LoggingServiceReports::kavorMonitorTestResult(bool success, int, const std::string& errorString) {
  if (success)
    SystemLog::shared().notice("The monitoring service sent the test messages");
  else
    SystemLog::shared().warning("The monitoring test failed: " + errorString);
}

void LoggingServiceReports::kavorMonitorStatus(bool success, int, const std::string& errorString) {
  if (success)
    SystemLog::shared().info("The monitoring service is reachable");
  else
    SystemLog::shared().warning(errorString);
}

std::string LoggingServiceReports::kavorGetOurMachineName() {
  const std::optional<ZRKUserPreference> preference = storedPreferenceRecord(store_);
  return preference ? preference->serverName : std::string();
}

HeadlessServer::HeadlessServer(HeadlessServerSetup setup, MainExecutor& mainExecutor)
    : setup_(std::move(setup)), mainExecutor_(mainExecutor) {}

HeadlessServer::~HeadlessServer() {
  // Timers and the tick first, then the service clients (their results no
  // longer reported), then the engine.
  alive_->store(false);
  if (housekeeping_) housekeeping_->stop();
  housekeeping_.reset();
  if (monitor_) monitor_->stop();
  if (backup_) backup_->stop();
  monitor_.reset();
  backup_.reset();
  // The configuration must not push into an engine that is going away, and
  // the engine needs its I/O pool while it stops.
  if (configuration_) configuration_->setEngine(nullptr);
  engine_.reset();
  if (ioPool_) ioPool_->stop();
}

bool HeadlessServer::fail(std::string message) {
  error_ = std::move(message);
  SystemLog::shared().error(error_);
  return false;
}

bool HeadlessServer::start() {
  SystemLog& log = SystemLog::shared();

  ServiceSettingsResult services = loadServiceSettings(setup_.configDir / "services.json");
  if (!services.ok) return fail(services.error);
  services_ = services.settings;

  store_ = std::make_unique<PreferencesStore>(setup_.configDir / "preferences.json");
  PreferencesStore::OpenResult opened = store_->open();
  if (!opened.ok) return fail(opened.report);
  if (opened.keptAside) log.warning(opened.report);
  for (const auto& leftover : opened.leftoversRemoved)
    log.notice("Removed " + leftover.string() + ", left by a save that did not finish");

  configuration_ = std::make_unique<ZRKConfiguration>(*store_, SystemClock::shared(), &mainExecutor_);
  LoadReport loaded = configuration_->loadConfig();
  for (const auto& line : loaded.logLines) log.notice(line);

  AudioBackend* backend = setup_.audioBackendOverride;
  if (backend == nullptr) {
    AudioBackendChoice choice = chooseAudioBackend(setup_.audioBackend, setup_.portAudioFactory);
    if (choice.missingRequired) {
      exitCode_ = 2;
      return fail(choice.error);
    }
    if (!choice.notice.empty()) log.warning(choice.notice);
    audioBackend_ = std::move(choice.backend);
    backend = audioBackend_.get();
  }
  audioHelper_ = std::make_unique<ZRKAudioHelper>(*backend);
  const AudioDeviceSelection devices = settleAudioDevices(configuration_->userPreference(), *audioHelper_);
  if (!devices.anyDevice) {
    exitCode_ = 2;
    return fail(
        "No Audio Devices Found: Talvo Server requires an audio input or audio output device to operate "
        "properly.");
  }
  if (devices.preferenceChanged) configuration_->saveUserPreferencesOnly(false, false);
  // First-run feeds take the chosen input device's inputs.
  configuration_->setInputArray(devices.inputArray);
  configuration_->createDefaultProgramFeedsIfNeeded();
  log.notice("Audio devices (" + std::string(backend->name()) + "): input \"" +
             configuration_->userPreference().audioInputDevice + "\", output \"" +
             configuration_->userPreference().audioOutputDevice + "\"");

  ioPool_ = std::make_unique<IoContextPool>(setup_.ioThreads);
  EngineEnvironment environment{.mainExecutor = mainExecutor_,
                                .ioPool = *ioPool_,
                                .clock = SystemClock::shared(),
                                .clientAad = services_.clientAad,
                                .hostName = std::nullopt,
                                .bindAddress = setup_.bindAddress,
                                .udpPort = setup_.udpPort};
  environment.audioBackend = backend;
  environment.audioHelper = audioHelper_.get();
  environment.manualDeviceTicks = setup_.manualDeviceTicks;
  environment.recordingFolder = setup_.recordingFolder;
  if (services_.announce.enabled) environment.announce = services_.announce;
  environment.push.host = services_.pushHost;
  environment.push.caFile = services_.tlsCaFile;
  if (services_.dnssdEnabled) environment.dnssdPublisher = [] { return makeAvahiPublisher(); };
  TallyEnvironment tallyEnvironment(*ioPool_, SystemClock::shared());
  tallyEnvironment.caFile = services_.tlsCaFile;
  environment.tallyClientFactory = makeTallyClientFactory(tallyEnvironment);
  environment.gpioClientFactory = makeGPIOClientFactory(GPIOEnvironment(*ioPool_, SystemClock::shared()));
  engine_ = std::make_unique<ZRKAudioHandler>(&delegate_, configuration_->userPreference(), environment);

  configuration_->setEngine(engine_.get());
  configuration_->pushInitialConfiguration();
  // The tick runs only once the engine holds the configuration: before, it
  // would age sessions against empty tables.
  engine_->startMixingTick();
  SaveResult saved = configuration_->finishInit();
  if (saved.performed && !saved.file) log.error("The configuration could not be saved: " + saved.file.error);
  if (!configuration_->userPreference().t3HasRunOnce) {
    configuration_->userPreference().t3HasRunOnce = true;
    configuration_->saveUserPreferencesOnly(false, false);
  }

  if (setup_.importFile) {
    RestoreReport report = configuration_->importConfigurationFile(*setup_.importFile, false);
    if (!report.ok)
      return fail("The configuration file " + setup_.importFile->string() + " was not imported: " + report.error);
    for (const auto& line : report.changes) log.notice(line);
    log.notice("Imported the configuration file " + setup_.importFile->string());
  }

  startServiceClients();

  // Only once clients can reach it: a port held by another program keeps
  // the server retrying, and that is not "started".
  engine_->whenListening([folder = setup_.configDir.string(), alive = alive_](std::uint16_t port) {
    if (alive->load())
      SystemLog::shared().notice("Talvo Server started with the configuration in " + folder + " (UDP port " +
                                 std::to_string(port) + ")");
  });
  return true;
}

void HeadlessServer::startServiceClients() {
  SystemLog& log = SystemLog::shared();
  serviceReports_ = std::make_unique<LoggingServiceReports>(*store_, [this, alive = alive_] {
    mainExecutor_.post([this, alive] {
      if (alive->load() && configuration_->userPreference().enableOnlineBackup) configuration_->setDirtyFlagForKavor();
    });
  });
  backup_ = std::make_unique<ZRKKavorBackupToCloud>(serviceReports_.get(),
                                                    BackupClientSetup::fromServiceSettings(services_), *store_);
  if (!backup_->isConfigured()) log.notice(backup_->offReason());
  monitor_ = std::make_unique<KavorMonitor>(serviceReports_.get(), MonitorSetup::fromServiceSettings(services_),
                                            *store_, *ioPool_, SystemClock::shared());
  if (!monitor_->isConfigured()) log.notice(monitor_->offReason());
  monitor_->setEnabled(configuration_->userPreference().enableMonitoring);

  housekeepingQueue_ = std::make_unique<SerialQueue>(*ioPool_, "com.brenwick.deraruzever.delegate_bgqueue");
  housekeeping_ = std::make_unique<HousekeepingTick>(
      HousekeepingParts{.clock = SystemClock::shared(),
                        .queue = *housekeepingQueue_,
                        .mainExecutor = mainExecutor_,
                        .configuration = *configuration_,
                        .backup = *backup_,
                        .monitor = *monitor_,
                        .monitorStatus = [this] { return delegate_.audioFailing.load() ? 1 : 0; }});
  housekeeping_->start();
}

QuitUploadOutcome HeadlessServer::uploadBeforeQuit() {
  if (!housekeeping_) return QuitUploadOutcome::nothingPending;
  auto result = std::make_shared<std::promise<QuitUploadOutcome>>();
  std::future<QuitUploadOutcome> outcome = result->get_future();
  housekeeping_->uploadBeforeQuit([result](QuitUploadOutcome value) { result->set_value(value); });
  return outcome.get();
}

}  // namespace talvo
