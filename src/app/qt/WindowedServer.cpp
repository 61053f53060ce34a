#include "app/qt/WindowedServer.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <atomic>
#include <iostream>
#include <thread>

#include "app/core/HeadlessServer.h"
#include "app/qt/QtAlerts.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/QtViews.h"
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
  delegate->applicationDidFinishLaunching();
  if (delegate->engine()) {
    // Only once clients can reach it: a port held by another program keeps
    // the server retrying, and that is not "started".
    delegate->engine()->whenListening([folder = setup.configDir.string()](std::uint16_t port) {
      SystemLog::shared().notice("Talvo Server started with the configuration in " + folder + " (UDP port " +
                                 std::to_string(port) + ")");
    });
  }

  // A stop signal quits as a confirmed Quit does; a second one at once.
  std::atomic<bool> loopEnded{false};
  std::thread signalWaiter([&] {
    for (;;) {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      if (loopEnded.load()) return;
      SystemLog::shared().notice(std::string("Talvo Server stopping (") + stopSignalName(signal) + ")");
      mainExecutor.post([&delegate] { delegate->quitAfterPendingBackup(); });
    }
  });
  const int exitCode = QApplication::exec();
  loopEnded.store(true);
  ::kill(::getpid(), SIGTERM);
  signalWaiter.join();
  if (!delegate->startError().empty()) std::cerr << "talvo-server: " << delegate->startError() << "\n";
  delegate.reset();
  return exitCode;
}

}  // namespace talvo
