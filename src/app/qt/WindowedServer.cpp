#include "app/qt/WindowedServer.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <iostream>

#include "app/core/StopSignalWaiter.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/WindowedShell.h"
#include "platform/SystemLog.h"

namespace talvo {

int runWindowedServer(const ServerRuntimeSetup& setup, const ShellStartCommands& commands, const sigset_t& stopSignals,
                      int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Talvo Server"));
  // Hidden windows are the rule: only Quit ends the application.
  QApplication::setQuitOnLastWindowClosed(false);
  QtMainExecutor mainExecutor(&app);

  WindowedShellSetup shellSetup;
  shellSetup.runtime = setup;
  shellSetup.commands = commands;
  shellSetup.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  shellSetup.commandOutput = [](const std::string& line) { std::cout << line << std::endl; };
  auto shell = std::make_unique<WindowedShell>(std::move(shellSetup), mainExecutor);
  if (!shell->start()) {
    SystemLog::shared().error(shell->error());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Talvo Server"), QStringLiteral("Talvo Server cannot start"),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromStdString(shell->error()));
    box.exec();
    return shell->exitCode();
  }

  // A stop signal quits as a confirmed Quit does; a second one at once. A
  // command still waiting for its service ends the run with 1, as headless.
  ZRKAppDelegate& delegate = shell->delegate();
  StopSignalWaiter signalWaiter(stopSignals, [&] { mainExecutor.post([&delegate] { delegate.stopSignalled(); }); });
  const int exitCode = QApplication::exec();
  signalWaiter.finish();
  if (!delegate.startError().empty()) std::cerr << "talvo-server: " << delegate.startError() << "\n";
  shell.reset();
  return exitCode;
}

}  // namespace talvo
