// talvo-server: loads the configuration, starts the server and runs until
// SIGINT, SIGTERM or SIGHUP (a closed terminal or session stops it cleanly,
// pending backup included, instead of killing it mid-save).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "app/core/ServerOptions.h"
#include "app/core/HeadlessServer.h"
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

  HeadlessMainExecutor mainExecutor;
  HeadlessServerSetup setup;
  setup.configDir = options.configDir;
  setup.importFile = options.importFile;
  if (!parseAudioBackendKind(options.audioBackend, setup.audioBackend)) return fail("unknown audio backend");
  auto server = std::make_unique<HeadlessServer>(setup, mainExecutor);
  if (!server->start()) return server->exitCode();

  int stopSignal = 0;
  std::thread signalWaiter([&] {
    sigwait(&stopSignals, &stopSignal);
    mainExecutor.stop();
  });
  mainExecutor.run();
  signalWaiter.join();
  const char* signalName = stopSignal == SIGHUP ? "SIGHUP" : stopSignal == SIGINT ? "SIGINT" : "SIGTERM";
  SystemLog::shared().notice(std::string("Talvo Server stopping (") + signalName + ")");
  if (server->uploadBeforeQuit() == QuitUploadOutcome::uploaded) {
    SystemLog::shared().notice("The pending configuration change was backed up before stopping");
  }
  server.reset();
  return 0;
}
