#include "app/qt/WindowedShell.h"

#include <QApplication>

#include "app/core/HeadlessServer.h"
#include "app/qt/LogView.h"
#include "app/qt/settings/AdvancedSettingsView.h"
#include "app/qt/settings/SettingsTableModel.h"
#include "engine/EngineVersion.h"
#include "model/ZRKConfiguration.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SystemLog.h"

namespace talvo {

WindowedShell::WindowedShell(WindowedShellSetup setup, MainExecutor& mainExecutor)
    : setup_(std::move(setup)),
      mainExecutor_(mainExecutor),
      runtime_(setup_.runtime, mainExecutor, setup_.clock ? *setup_.clock : SystemClock::shared()),
      alerts_([this] { return views_.alertParent(); }) {}

WindowedShell::~WindowedShell() {
  // The window reads the delegate's configuration: it goes first.
  views_.hooks() = SettingsWindowHooks{};
  settings_.reset();
  monitorSettings_.reset();
  delegate_.reset();
}

bool WindowedShell::start() {
  if (!runtime_.prepare()) return false;
  autostart_ = makeAutostart(setup_.runtime.configDir, setup_.autostartFolder);
  ShellParts parts{.mainExecutor = mainExecutor_,
                   .clock = setup_.clock ? *setup_.clock : SystemClock::shared(),
                   .alerts = alerts_,
                   .views = views_,
                   .factory = runtime_,
                   .microphone = microphone_,
                   .activity = activity_,
                   .loginItems = *autostart_,
                   .urlOpener = urlOpener_,
                   .storePath = runtime_.storePath(),
                   .services = runtime_.services(),
                   .programVersion = kProgramVersionNum,
                   .bundleVersion = kBundleVersionNum,
                   .commandOutput = setup_.commandOutput};
  delegate_ = std::make_unique<ZRKAppDelegate>(std::move(parts), setup_.commands);
  views_.attach(*delegate_, setup_.trayAvailable);
  // Where the menu is, for whoever reads the log of a server they cannot
  // see: named from what the views did, so it cannot name a place they
  // chose against.
  SystemLog::shared().notice("Talvo Server runs with a display: its menu is " + views_.menuPlace());

  // The settings window needs the loaded configuration, so it is made once
  // the launch has loaded it; a request to show it before then (the launch
  // itself asks) is kept and honoured as soon as it exists.
  views_.hooks().show = [this] {
    if (settings_) {
      settings_->showSettingsWindow();
    } else {
      settingsRequested_ = true;
    }
  };
  views_.hooks().window = [this]() -> QWidget* { return settings_ ? &settings_->window() : nullptr; };

  delegate_->applicationDidFinishLaunching();
  if (delegate_->configuration() && delegate_->store() && delegate_->engine()) buildSettingsWindow();
  if (delegate_->engine()) {
    // Only once clients can reach it: a port held by another program keeps
    // the server retrying, and that is not "started".
    delegate_->engine()->whenListening([folder = setup_.runtime.configDir.string()](std::uint16_t port) {
      SystemLog::shared().notice("Talvo Server started with the configuration in " + folder + " (UDP port " +
                                 std::to_string(port) + ")");
    });
  }
  return true;
}

void WindowedShell::buildSettingsWindow() {
  deviceSource_ = std::make_unique<AudioHelperDeviceSource>(runtime_.audioDevices());
  settings_ = std::make_unique<SettingsWindowHost>(*delegate_->configuration(), *delegate_->store(), mainExecutor_,
                                                   *deviceSource_);
  settings_->setEngine(delegate_->engine());
  settings_->setSystemHooks(&systemHooks_);
  if (runtime_.monitor()) {
    monitorSettings_ = std::make_unique<KavorMonitorSettingsClient>(*runtime_.monitor());
    settings_->setMonitor(monitorSettings_.get());
  }
  settings_->sessionStarted(listNetworkInterfaceAddresses());
  // The window's log page: the lines so far, then every new one, line by
  // line so that the view knows where each ends when the oldest goes.
  auto* logPage = new LogView;
  for (const std::string& line : delegate_->log().lines()) logPage->addLine(QString::fromStdString(line), false);
  settings_->window().setHostedView(SettingsViewTag::log, logPage);
  settings_->window().advancedView()->setRecordHandler([this](bool on) { delegate_->startStopRecording(on); });
  connectHooks(*logPage);
  // What the launch drew before the window existed.
  for (int lamp = 1; lamp <= kTallyCount; ++lamp) settings_->tallyLamps().setLamp(lamp, views_.tallyImage(lamp));
  settings_->controller().monitoring().setOnlineBackupLamp(views_.backupLamp());
  setShownInTaskBar(delegate_->configuration()->userPreference().showInDock);
  // Through the views, which place the status window beside it.
  if (settingsRequested_) views_.showSettingsWindow();
}

void WindowedShell::connectHooks(LogView& logPage) {
  SettingsWindowHooks& hooks = views_.hooks();
  SettingsWindowHost& settings = *settings_;
  hooks.logLineAdded = [&logPage](const std::string& line, std::size_t removedChars) {
    logPage.addLine(QString::fromStdString(line), removedChars > 0);
  };
  // The log is current or not, whether the window is in sight or not: a
  // window hidden on the log page comes back to the lines, which follow to
  // the newest, and needs no mark.
  hooks.logViewShown = [&settings] { return settings.window().currentView() == SettingsViewTag::log; };
  hooks.setLogButtonImage = [&settings](std::string_view image) { settings.window().setLogButtonImage(image); };
  hooks.setTallyLamp = [&settings](int lamp, std::string_view image) { settings.tallyLamps().setLamp(lamp, image); };
  hooks.setUserOnlineStatus = [&settings](int, int, std::string_view) {
    emit SettingsTablesHub::of(settings.tables()).userStatusChanged();
  };
  hooks.setBackupLamp = [&settings](std::string_view image) {
    settings.controller().monitoring().setOnlineBackupLamp(image);
  };
  hooks.channelToneStopped = [&settings](int) { settings.recordsChanged(); };
  hooks.setTallyStatus = [&settings](int status) { settings.controller().fieldEnabling().tallyStatus(status); };
  hooks.setGPIOStatus = [&settings](int status) { settings.controller().fieldEnabling().gpioStatus(status); };
  hooks.setMonitoringStatus = [&settings](bool success) { settings.controller().monitoring().monitorStatus(success); };
  hooks.configurationRestored = [this, &settings](bool computerSettings) {
    settings.configurationRestored();
    if (computerSettings) setShownInTaskBar(delegate_->configuration()->userPreference().showInDock);
  };
}

void WindowedShell::setShownInTaskBar(bool shown) {
  // A tool window gets no entry of its own in the task bar. The window that
  // stands in for the tray keeps its entry: without a tray it is the only
  // way back to the menu.
  QWidget* windows[] = {settings_ ? &settings_->window() : nullptr, views_.logWindow(), views_.aboutWindow()};
  for (QWidget* window : windows) {
    if (window == nullptr || window->testAttribute(Qt::WA_WState_Created) == false) {
      if (window != nullptr) window->setWindowFlag(Qt::Tool, !shown);
      continue;
    }
    if (window->windowFlags().testFlag(Qt::Tool) == !shown) continue;
    const bool visible = window->isVisible();
    const QPoint position = window->pos();
    window->setWindowFlag(Qt::Tool, !shown);
    // Changing the flags hides a shown window; it comes back where it was.
    if (visible) {
      window->move(position);
      window->show();
    }
  }
}

}  // namespace talvo
