#include "app/qt/WindowedServer.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <atomic>
#include <iostream>
#include <thread>

#include "app/core/HeadlessServer.h"
#include "app/core/StopSignalWaiter.h"
#include "app/qt/QtAlerts.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/LogView.h"
#include "app/qt/QtViews.h"
#include "app/qt/settings/SettingsWindowHost.h"
#include "app/core/settings/SettingsWindowSeams.h"
#include "platform/NetworkInterfaces.h"
#include "engine/EngineVersion.h"
#include "platform/SystemLog.h"

namespace talvo {

int runWindowedServer(const ServerRuntimeSetup& setup, const ShellStartCommands& commands, const sigset_t& stopSignals,
                      int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Talvo Server"));
  // Hidden windows are the rule: only Quit ends the application.
  QApplication::setQuitOnLastWindowClosed(false);
  QtMainExecutor mainExecutor(&app);

  ServerRuntime runtime(setup, mainExecutor);
  if (!runtime.prepare()) {
    SystemLog::shared().error(runtime.error());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Talvo Server"), QStringLiteral("Talvo Server cannot start"),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromStdString(runtime.error()));
    box.exec();
    return runtime.exitCode();
  }

  QtViews views;
  QtAlerts alerts([&views] { return views.alertParent(); });
  GrantedMicrophonePermission microphone;
  LinuxProcessActivity activity;
  std::unique_ptr<XdgAutostart> autostart = makeAutostart(setup.configDir);
  XdgUrlOpener urlOpener;
  ShellParts parts{.mainExecutor = mainExecutor,
                   .clock = SystemClock::shared(),
                   .alerts = alerts,
                   .views = views,
                   .factory = runtime,
                   .microphone = microphone,
                   .activity = activity,
                   .loginItems = *autostart,
                   .urlOpener = urlOpener,
                   .storePath = runtime.storePath(),
                   .services = runtime.services(),
                   .programVersion = kProgramVersionNum,
                   .bundleVersion = kBundleVersionNum};
  auto delegate = std::make_unique<ZRKAppDelegate>(std::move(parts), commands);
  views.attach(*delegate, QSystemTrayIcon::isSystemTrayAvailable());

  // The settings window needs the loaded configuration, so it is made once
  // the launch has loaded it; a request to show it before then (the launch
  // itself asks) is kept and honoured as soon as it exists.
  std::unique_ptr<AudioHelperDeviceSource> deviceSource;
  std::unique_ptr<KavorMonitorSettingsClient> monitorSettings;
  std::unique_ptr<SettingsWindowHost> settings;
  bool settingsRequested = false;
  views.hooks().show = [&] {
    if (settings) {
      settings->showSettingsWindow();
    } else {
      settingsRequested = true;
    }
  };
  views.hooks().window = [&]() -> QWidget* { return settings ? &settings->window() : nullptr; };

  delegate->applicationDidFinishLaunching();
  if (delegate->configuration() && delegate->store() && delegate->engine()) {
    deviceSource = std::make_unique<AudioHelperDeviceSource>(runtime.audioDevices());
    settings = std::make_unique<SettingsWindowHost>(*delegate->configuration(), *delegate->store(), mainExecutor,
                                                    *deviceSource);
    settings->setEngine(delegate->engine());
    if (runtime.monitor()) {
      monitorSettings = std::make_unique<KavorMonitorSettingsClient>(*runtime.monitor());
      settings->setMonitor(monitorSettings.get());
    }
    settings->sessionStarted(listNetworkInterfaceAddresses());
    // The window's log page: the lines so far, then every new one.
    auto* logPage = new LogView;
    // Line by line, so that the view knows where each ends when the oldest goes.
    for (const std::string& line : delegate->log().lines()) logPage->addLine(QString::fromStdString(line), false);
    settings->window().setHostedView(SettingsViewTag::log, logPage);
    views.hooks().logLineAdded = [logPage](const std::string& line, std::size_t removedChars) {
      logPage->addLine(QString::fromStdString(line), removedChars > 0);
    };
    views.hooks().logViewShown = [&] {
      return settings->window().isVisible() && settings->window().currentView() == SettingsViewTag::log;
    };
    if (settingsRequested) settings->showSettingsWindow();
  }
  if (delegate->engine()) {
    // Only once clients can reach it: a port held by another program keeps
    // the server retrying, and that is not "started".
    delegate->engine()->whenListening([folder = setup.configDir.string()](std::uint16_t port) {
      SystemLog::shared().notice("Talvo Server started with the configuration in " + folder + " (UDP port " +
                                 std::to_string(port) + ")");
    });
  }

  // A stop signal quits as a confirmed Quit does; a second one at once.
  StopSignalWaiter signalWaiter(stopSignals,
                                [&] { mainExecutor.post([&delegate] { delegate->quitAfterPendingBackup(); }); });
  const int exitCode = QApplication::exec();
  signalWaiter.finish();
  if (!delegate->startError().empty()) std::cerr << "talvo-server: " << delegate->startError() << "\n";
  // The window reads the delegate's configuration: it goes first.
  views.hooks() = SettingsWindowHooks{};
  settings.reset();
  monitorSettings.reset();
  delegate.reset();
  return exitCode;
}

}  // namespace talvo
