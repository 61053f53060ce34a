// talvo-server: loads the configuration, starts the server and runs until
// SIGINT, SIGTERM or SIGHUP (a closed terminal or session stops it cleanly,
// pending backup included, instead of killing it mid-save), or Quit in the
// tray menu. With a display (DISPLAY or WAYLAND_DISPLAY set, and
// answering) it shows the tray menu and its windows; without one, or with
// --headless or --no-serve, it runs without Qt.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "app/core/HeadlessServer.h"
#include "app/core/ServerOptions.h"
#include "app/core/StopSignalWaiter.h"
#include "app/qt/WindowedServer.h"
#include "platform/AtomicFile.h"
#include "platform/DisplayProbe.h"
#include "platform/MainExecutor.h"
#include "platform/SystemLog.h"

using namespace talvo;

namespace {

int fail(const std::string& message) {
  SystemLog::shared().error(message);
  return 1;
}

// One server per configuration folder: the store and the port are not
// shared. The descriptor stays open (and locked) for the life of the process.
bool takeInstanceLock(const std::filesystem::path& dir, std::string& error) {
  const std::string path = (dir / ".lock").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open the lock file " + path;
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "another talvo-server is already running with " + dir.string();
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line whatever standard output is (a file, a pipe, the journal):
  // what the server prints there reaches it at once, not when the process
  // ends. Set before anything is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerOptionsResult parsed = parseServerOptions(args, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (!parsed.ok) {
    std::cerr << "talvo-server: " << parsed.error << "\n" << serverUsage();
    return 1;
  }
  const ServerOptions& options = parsed.options;
  if (options.showHelp) {
    std::cout << serverUsage();
    return 0;
  }

  // A folder that exists keeps its mode (it may be shared, like /tmp); the
  // files in it are written 0600 all the same.
  if (FileResult made = createFolderIfMissing(options.configDir); !made)
    return fail("cannot create the configuration folder: " + made.error);

  std::string lockError;
  if (!takeInstanceLock(options.configDir, lockError)) return fail(lockError);

  // Block the stop signals before any thread starts, so only the waiting
  // thread below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ServerRuntimeSetup runtimeSetup;
  runtimeSetup.configDir = options.configDir;
  if (!parseAudioBackendKind(options.audioBackend, runtimeSetup.audioBackend)) return fail("unknown audio backend");

  const DisplayEnvironment displayEnvironment = displayEnvironmentOfProcess();
  bool display = displayNamed(displayEnvironment) && !options.headless && !options.noServe;
  if (display) {
    // The toolkit would end the process at a display it cannot reach: this
    // server runs without a window instead.
    std::string why;
    if (!displayReachable(displayEnvironment, why)) {
      SystemLog::shared().warning("The display cannot be reached (" + why + "); running without a window");
      display = false;
    }
  }
  if (display) {
    return runWindowedServer(runtimeSetup, startCommandsOf(options), stopSignals, argc, argv);
  }

  HeadlessMainExecutor mainExecutor;
  HeadlessServerSetup setup;
  static_cast<ServerRuntimeSetup&>(setup) = runtimeSetup;
  setup.serve = !options.noServe;
  setup.commands = startCommandsOf(options);
  setup.commandOutput = [](const std::string& line) { std::cout << line << std::endl; };
  auto server = std::make_unique<HeadlessServer>(setup, mainExecutor);
  if (!server->start()) return server->exitCode();
  // A stop signal quits as Quit in the menu does: a pending online backup
  // goes first (at most 20 s), then the main loop ends; a second signal
  // quits at once. With --no-serve the run also ends once the last command's
  // result is in (online backup and monitoring answer later), and a change
  // the commands made is backed up first. Serving or not, a command that
  // failed, or was stopped while it still waited for its service, ends the
  // run with 1.
  StopSignalWaiter signalWaiter(stopSignals, [&] { mainExecutor.post([&server] { server->quit(); }); });
  mainExecutor.run();
  signalWaiter.finish();
  const int exitCode = server->delegate()->exitCode();
  server.reset();
  return exitCode;
}
