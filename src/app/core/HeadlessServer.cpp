#include "app/core/HeadlessServer.h"

#include "app/core/AudioDeviceSelection.h"
#include "platform/SystemLog.h"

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

void LoggingEngineDelegate::toneStopped(int channel) {
  SystemLog::shared().info("Test tone stopped on channel " + std::to_string(channel + 1));
}

void LoggingEngineDelegate::tallyStatus(int status) {
  SystemLog::shared().info("Tally status " + std::to_string(status));
}

void LoggingEngineDelegate::gpioStatus(int status) {
  SystemLog::shared().info("GPIO status " + std::to_string(status));
}

HeadlessServer::HeadlessServer(HeadlessServerSetup setup, MainExecutor& mainExecutor)
    : setup_(std::move(setup)), mainExecutor_(mainExecutor) {}

HeadlessServer::~HeadlessServer() {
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

  log.notice("Talvo Server started with the configuration in " + setup_.configDir.string() + " (UDP port " +
             std::to_string(engine_->udpPort()) + ")");
  return true;
}

}  // namespace talvo
