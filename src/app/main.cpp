// talvo-server: loads the configuration, starts the server and runs until
// SIGINT, SIGTERM or SIGHUP (a closed terminal or session stops it cleanly,
// pending backup included, instead of killing it mid-save), or Quit in the
// tray menu. With a display (DISPLAY or WAYLAND_DISPLAY set) it shows the
// tray menu and its windows; without one, or with --headless, it runs
// without Qt.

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

#include "app/core/ServerOptions.h"
#include "app/core/HeadlessServer.h"
#include "app/core/StopSignalWaiter.h"
#include "app/qt/WindowedServer.h"
#include "platform/AtomicFile.h"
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

  const bool display = (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) ||
                       (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY"));
  if (display && !options.headless && !options.noServe) {
    return runWindowedServer(runtimeSetup, startCommandsOf(options), stopSignals, argc, argv);
  }

  HeadlessMainExecutor mainExecutor;
  HeadlessServerSetup setup;
  static_cast<ServerRuntimeSetup&>(setup) = runtimeSetup;
  setup.commands = startCommandsOf(options);
  auto server = std::make_unique<HeadlessServer>(setup, mainExecutor);
  if (!server->start()) return server->exitCode();
  if (options.noServe) {
    // Stops as a quit does: a change the commands made is backed up first.
    server->quit();
    mainExecutor.run();
    server.reset();
    return 0;
  }

  // A stop signal quits as Quit in the menu does: a pending online backup
  // goes first (at most 20 s), then the main loop ends. A second signal
  // quits at once.
  StopSignalWaiter signalWaiter(stopSignals, [&] { mainExecutor.post([&server] { server->quit(); }); });
  mainExecutor.run();
  signalWaiter.finish();
  server.reset();
  return 0;
}
