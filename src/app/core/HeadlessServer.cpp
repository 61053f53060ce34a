/*
 * Runs the server without a display. LoggingAlerts writes each alert to the system log and answers
 * it at once, and HeadlessViews ignores everything except terminate, which stops the main
 * executor. HeadlessServer builds ShellParts from its setup and runtime, hands them to a
 * ZRKAppDelegate and drives its launch. quit only reaches the delegate after start has made one.
 */
#include "app/core/HeadlessServer.h"

#include <unistd.h>

#include <cstdlib>

#include "engine/EngineVersion.h"
#include "platform/SystemLog.h"

namespace talvo {

void LoggingAlerts::showAlert(ShellAlert alert, std::function<void(const AlertAnswer&)> done) {
  std::string line = alert.message;
  if (!alert.informativeText.empty()) line += ": " + alert.informativeText;
  // Newlines become spaces so that a multi-line alert stays on one log line. For example, "Title"
  // with text "a\n\nb" logs as "Title: a  b".
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  SystemLog& log = SystemLog::shared();
  switch (alert.style) {
    case AlertStyle::critical:
      log.error(line);
      break;
    case AlertStyle::warning:
      log.warning(line);
      break;
    case AlertStyle::informational:
      log.notice(line);
      break;
  }
  done(AlertAnswer{});
}

void HeadlessViews::terminate(int) {
  terminated_.store(true);
  mainExecutor_.stop();
}

ShellStartCommands startCommandsOf(const ServerOptions& options) {
  ShellStartCommands commands;
  commands.importFile = options.importFile;
  // The single --with-computer-settings flag is split between two commands. Here it applies to the
  // file import only when a file was named, and below it applies to the restore only when a backup
  // name was given.
  commands.importComputerSettings = options.importComputerSettings && options.importFile.has_value();
  commands.importUsersFile = options.importUsersFile;
  commands.referenceUser = options.referenceUser;
  commands.enableImportedUsers = options.enableImportedUsers;
  commands.exportFile = options.exportFile;
  commands.exportUsersFile = options.exportUsersFile;
  commands.listOnlineBackups = options.listOnlineBackups;
  commands.restoreOnlineBackup = options.restoreOnlineBackup;
  commands.restoreComputerSettings = options.importComputerSettings && options.restoreOnlineBackup.has_value();
  commands.monitoringTest = options.monitoringTest;
  commands.stopAfterCommands = options.noServe;
  return commands;
}

std::unique_ptr<XdgAutostart> makeAutostart(const std::filesystem::path& configDir,
                                            const std::optional<std::filesystem::path>& folder) {
  std::error_code ec;
  // If this executable's path cannot be read, the entry falls back to the name talvo-server.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = "talvo-server";
  // The folder is made absolute so the entry does not depend on the working directory. This call
  // resets ec, and if it fails the folder is passed on as given.
  const std::filesystem::path configFolder = std::filesystem::absolute(configDir, ec);
  return std::make_unique<XdgAutostart>(
      folder ? *folder : XdgAutostart::defaultFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
      std::vector<std::string>{self.string(), "--config-dir", (ec ? configDir : configFolder).string()});
}

HeadlessServer::HeadlessServer(HeadlessServerSetup setup, HeadlessMainExecutor& mainExecutor)
    : setup_(std::move(setup)),
      mainExecutor_(mainExecutor),
      runtime_(static_cast<const ServerRuntimeSetup&>(setup_), mainExecutor,
               setup_.clock ? *setup_.clock : SystemClock::shared()),
      views_(mainExecutor) {
  // setup.importFile fills commands.importFile only when the commands name no file, so an import
  // already in the commands wins.
  if (setup_.importFile && !setup_.commands.importFile) setup_.commands.importFile = setup_.importFile;
}

HeadlessServer::~HeadlessServer() {
  // The delegate stops what it made while the runtime's threads still run.
  delegate_.reset();
}

bool HeadlessServer::fail(std::string message, int exitCode) {
  error_ = std::move(message);
  exitCode_ = exitCode;
  SystemLog::shared().error(error_);
  return false;
}

bool HeadlessServer::start() {
  // The runtime's own error text and exit code are passed on unchanged.
  if (!runtime_.prepare()) return fail(runtime_.error(), runtime_.exitCode());
  // An autostart entry is made only when no LoginItems was supplied, because the parts below need
  // a reference either way. No folder is passed, so the desktop's default folder is used.
  if (!setup_.loginItems) autostart_ = makeAutostart(setup_.configDir);
  ShellParts parts{.mainExecutor = mainExecutor_,
                   .clock = setup_.clock ? *setup_.clock : SystemClock::shared(),
                   .alerts = alerts_,
                   .views = views_,
                   .factory = runtime_,
                   .microphone = setup_.microphone ? *setup_.microphone : grantedMicrophone_,
                   .activity = activity_,
                   .loginItems = setup_.loginItems ? *setup_.loginItems : *autostart_,
                   .urlOpener = setup_.urlOpener ? *setup_.urlOpener : urlOpener_,
                   .storePath = runtime_.storePath(),
                   .services = runtime_.services(),
                   .programVersion = kProgramVersionNum,
                   .bundleVersion = kBundleVersionNum,
                   .commandOutput = setup_.commandOutput};
  delegate_ = std::make_unique<ZRKAppDelegate>(std::move(parts), setup_.commands);
  delegate_->applicationDidFinishLaunching();
  // Without a display every alert is answered at once, so the start has
  // run its course here.
  if (delegate_->state() == ZRKAppDelegate::State::terminated) {
    // A start that has terminated is always a failure here. An empty start error gets a generic
    // text, and an exit code of 0 becomes 1 so the process never reports success.
    return fail(delegate_->startError().empty() ? "Talvo Server ended during its start" : delegate_->startError(),
                delegate_->exitCode() == 0 ? 1 : delegate_->exitCode());
  }
  if (delegate_->state() != ZRKAppDelegate::State::running) return fail("Talvo Server did not start", 1);
  // Only once clients can reach it: a port held by another program keeps
  // the server retrying, and that is not "started".
  delegate_->engine()->whenListening([folder = setup_.configDir.string()](std::uint16_t port) {
    SystemLog::shared().notice("Talvo Server started with the configuration in " + folder + " (UDP port " +
                               std::to_string(port) + ")");
  });
  return true;
}

void HeadlessServer::quit() {
  if (delegate_) {
    // With a delegate, the stop goes through it. Before start has made one, the main loop is
    // stopped directly.
    delegate_->stopSignalled();
  } else {
    mainExecutor_.stop();
  }
}

}  // namespace talvo
