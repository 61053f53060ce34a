// What the server says while it starts and stops: a held port, the
// "started" line, leftovers of an interrupted save, the stop signals, the
// configuration folder's mode and the programs' help texts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "app/core/HeadlessServer.h"
#include "model/PreferenceRecordStore.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"
#include "support/Sanitizers.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::environmentWithoutDisplay;
using testing::freeLoopbackPort;
using testing::occurrences;
using testing::offscreenEnvironment;
using testing::ProcessResult;
using testing::unreachableDisplayNumber;

// mkdtemp overwrites the six X's in place, which is why it gets pattern.data() and not a copy. On
// failure the result is an empty path, and callers check for it with ASSERT_FALSE(empty()).
fs::path makeTemporaryFolder(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("talvo-startup-" + name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. That lets the result be compared directly with chmod modes such as 01777.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A UDP port on 127.0.0.1 held without address reuse, as another program would.
struct HeldPort {
  boost::asio::io_context context;
  // Binding to port 0 lets the system pick a free port, which port() then reads back. The socket
  // sits in a unique_ptr so that release() can close it partway through a test while the
  // io_context stays alive.
  std::unique_ptr<boost::asio::ip::udp::socket> socket = std::make_unique<boost::asio::ip::udp::socket>(
      context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port() const { return socket->local_endpoint().port(); }
  // Closing the socket frees the port, so a server that is retrying its bind can take it.
  void release() { socket.reset(); }
};

// ---- The headless server in this process ----------------------------------

class StartupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTemporaryFolder("log");
    ASSERT_FALSE(dir_.empty());
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", dir_ / "services.json");
    // The observer appends each log line with its level under mutex_, because find() and line()
    // read lines_ under the same lock. TearDown clears the observer before lines_ is destroyed.
    SystemLog::shared().setObserver([this](SystemLog::Level level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, text});
    });
  }
  void TearDown() override {
    SystemLog::shared().setObserver(nullptr);
    fs::remove_all(dir_);
  }

  // A port of 0 lets the engine pick any free port. The tests that pass 0 never need to know which
  // one it took.
  HeadlessServerSetup setup(std::uint16_t port) const {
    HeadlessServerSetup s;
    s.configDir = dir_;
    s.bindAddress = boost::asio::ip::make_address("127.0.0.1");
    s.udpPort = port;
    return s;
  }
  struct Line {
    SystemLog::Level level;
    std::string text;
  };
  // The index of the first line containing `text`, if any.
  std::optional<std::size_t> find(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].text.find(text) != std::string::npos) return i;
    }
    return std::nullopt;
  }
  // at() throws on an index outside lines_, so a bad index cannot read past the end.
  Line line(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return lines_.at(index);
  }

  fs::path dir_;
  HeadlessMainExecutor main_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST_F(StartupLogTest, AHeldPortIsAnErrorAndStartedComesOnlyOnceTheSocketListens) {
  HeldPort held;
  const std::string port = std::to_string(held.port());
  HeadlessServer server(setup(held.port()), main_);
  // start() still succeeds on a held port: the bind failure comes later, as an error line from the
  // engine.
  ASSERT_TRUE(server.start()) << server.error();

  // drainUntil runs queued main-thread work until the bind error has been logged, for at most 10
  // s.
  ASSERT_TRUE(main_.drainUntil([&] { return find("Socket cannot bind to specified port " + port).has_value(); }, 10s));
  const Line error = line(*find("Socket cannot bind to specified port " + port));
  EXPECT_EQ(error.level, SystemLog::Level::Error);
  // The line as the engine words it, and only that: the retry is silent.
  EXPECT_EQ(error.text, "Socket cannot bind to specified port " + port + ", '" +
                            boost::system::error_code(EADDRINUSE, boost::system::system_category()).message() + "'");
  // One more drain makes sure a started line queued behind the error would already be in lines_
  // when the next check looks for it.
  main_.drain();
  EXPECT_FALSE(find("Talvo Server started"));

  // Once the port is free, the engine's next retry can bind it.
  held.release();
  // The engine tries again a second after each failure.
  ASSERT_TRUE(main_.drainUntil([&] { return find("Talvo Server started").has_value(); }, 10s));
  const std::optional<std::size_t> listening = find("Socket is open and listening on UDP port " + port);
  const std::optional<std::size_t> started = find("Talvo Server started");
  ASSERT_TRUE(listening);
  // The listening line must come before the started line, which shows that "started" is reported
  // only after the socket is open.
  EXPECT_LT(*listening, *started);
  EXPECT_NE(line(*started).text.find("(UDP port " + port + ")"), std::string::npos) << line(*started).text;
  EXPECT_EQ(line(*started).level, SystemLog::Level::Notice);
}

TEST_F(StartupLogTest, TheLeftoverOfAnInterruptedSaveIsRemovedAtTheNextStart) {
  {
    // The first server writes preferences.json. Its block ends, so it is destroyed before the
    // leftover is planted and the second server starts.
    HeadlessServer first(setup(0), main_);
    ASSERT_TRUE(first.start()) << first.error();
  }
  const std::string stored = [&] {
    std::ifstream in(dir_ / "preferences.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // What a save cut short by a power failure leaves: the whole store, passwords included.
  const fs::path leftover = dir_ / ".preferences.json.tmp-Q7x2Lm";
  // The leftover is named like a temporary save of the store, with a random suffix, and holds a
  // full copy of the store. notes.txt shows that only files matching that pattern are removed.
  std::ofstream(leftover) << stored;
  const fs::path notOurs = dir_ / "notes.txt";
  std::ofstream(notOurs) << "kept";

  HeadlessServer second(setup(0), main_);
  ASSERT_TRUE(second.start()) << second.error();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(notOurs));
  // The removal is logged with the leftover's full path and a "did not finish" note.
  const std::optional<std::size_t> reported = find(leftover.string());
  ASSERT_TRUE(reported);
  EXPECT_NE(line(*reported).text.find("did not finish"), std::string::npos) << line(*reported).text;
  // The second start still loads the configuration; the count is compared with the value the
  // sample store gives.
  EXPECT_EQ(second.configuration()->configuredPFs().size(), 64u);
}

// ---- The programs themselves ----------------------------------------------

TEST(StartupPrograms, EachProgramExplainsEveryCommandAndOptionOnStandardOutput) {
  struct Case {
    const char* program;
    std::vector<const char*> mentions;
  };
  const Case cases[] = {
      {TALVO_SERVER_BINARY,
       {"--headless", "--config-dir", "--audio-backend", "--import", "--list-backups", "--restore-backup",
        "--test-monitoring", "--no-serve", "--help", "SIGHUP", "Exit codes"}},
      {TALVO_CLIENT_BINARY,
       {"--host", "--port", "--timeout", "--backend", "--help", "discover", "probe", "keyexchange", "sealed-unknown",
        "login", "keepalive", "userlist", "Exit codes"}},
      {TALVO_LOAD_BINARY,
       {"--clients", "--talkers", "--threads", "--seconds", "--capacity", "--stalls", "--help", "Exit codes"}},
  };
  // Each program runs twice, with --help and with -h. Both runs must exit 0, write nothing to
  // stderr and name every listed option, command and section on stdout.
  for (const Case& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      ChildProcess child({c.program, flag});
      ASSERT_TRUE(child.started()) << c.program;
      const ProcessResult result = child.finish(30s);
      EXPECT_TRUE(result.exited) << c.program;
      EXPECT_EQ(result.exitCode, 0) << c.program << " " << flag;
      EXPECT_EQ(result.err, "") << c.program << " " << flag;
      for (const char* mention : c.mentions) {
        EXPECT_NE(result.out.find(mention), std::string::npos) << c.program << " does not mention " << mention;
      }
    }
  }
}

TEST(StartupPrograms, AnEmptyConfigDirIsAnErrorNotTheDefaultFolder) {
  // The empty value is given both after "=" and as a separate argument. Both forms must end with
  // exit code 1 and a message, instead of falling back to the default folder.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{TALVO_SERVER_BINARY, "--headless", "--config-dir="},
        std::vector<std::string>{TALVO_SERVER_BINARY, "--headless", "--config-dir", ""}}) {
    ChildProcess child(args);
    ASSERT_TRUE(child.started());
    const ProcessResult result = child.finish(30s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("--config-dir needs a folder name"), std::string::npos) << result.err;
  }
}

class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTemporaryFolder("process");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A configuration folder whose server listens on 127.0.0.1 only ("lo"),
  // on a free port, with its HTTP service shut (encryption on) and nothing
  // announced.
  void prepareFolder(const fs::path& folder, std::uint16_t port) {
    // The loopback-only services file is copied in and limited to owner read and write. The
    // preferences then set the port, the "lo" interface and encryption.
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", folder / "services.json");
    ::chmod((folder / "services.json").c_str(), 0600);
    PreferencesStore store(folder / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference;
    preference.udpPort = port;
    preference.interface = "lo";
    preference.enableEncryption = true;
    ASSERT_TRUE(saveUserPreference(store, preference));
  }

  fs::path root_;
};

TEST_F(StartupProcessTest, EveryStopSignalEndsTheServerCleanlyWithItsStopLine) {
  // Each signal gets its own folder and a fresh free port, so the second run does not collide with
  // the first.
  for (const auto& [signal, name] : {std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGTERM, "SIGTERM"}}) {
    const fs::path folder = root_ / name;
    ASSERT_TRUE(fs::create_directory(folder));
    const std::uint16_t port = freeLoopbackPort();
    prepareFolder(folder, port);
    ChildProcess child(
        {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.string(), "--audio-backend", "virtual"});
    ASSERT_TRUE(child.started());
    // The signal is sent only after the started line has appeared on the child's error output, so
    // every run is stopped while it is serving.
    ASSERT_TRUE(child.waitForError("Talvo Server started", 60s)) << name;
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    const ProcessResult result = child.finish(60s);
    EXPECT_TRUE(result.exited) << name << ": " << result.err;
    EXPECT_EQ(result.exitCode, 0) << name;
    // The stop line names the signal, and the port printed with it must be the one configured for
    // this run.
    EXPECT_NE(result.err.find(std::string("Talvo Server stopping (") + name + ")"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("(UDP port " + std::to_string(port) + ")"), std::string::npos) << result.err;
  }
}

// (Folders the server creates are made 0700 by createFolderIfMissing, tested
// with the file layer: a new folder here would have no loopback-only
// services.json, and its server would announce itself on the network.)
TEST_F(StartupProcessTest, AnExistingFolderKeepsItsModeAndTheStoreStaysPrivate) {
  // Open to others as /tmp is, or readable as a home folder often is: the
  // server must not change either.
  for (const mode_t mode : {mode_t{01777}, mode_t{0755}}) {
    // The folder is named by the mode's decimal value: 01777 gives "mode-1023" and 0755 gives
    // "mode-493".
    const fs::path folder = root_ / ("mode-" + std::to_string(mode));
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    prepareFolder(folder, freeLoopbackPort());
    ChildProcess child(
        {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.string(), "--audio-backend", "virtual"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForError("Talvo Server started", 60s)) << folder;
    // The modes are checked while the server runs and again after it stops. The folder must keep
    // the mode set above, and the store must stay at 0600 both times.
    EXPECT_EQ(modeOf(folder), mode) << folder;
    EXPECT_EQ(modeOf(folder / "preferences.json"), 0600u);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_EQ(child.finish(60s).exitCode, 0);
    EXPECT_EQ(modeOf(folder), mode) << folder;
    EXPECT_EQ(modeOf(folder / "preferences.json"), 0600u);
  }
}

TEST_F(StartupProcessTest, ANamedDisplayThatCannotBeReachedGivesOneLineAndAHeadlessRun) {
  const int number = unreachableDisplayNumber();
  const fs::path folder = root_ / "display";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::uint16_t port = freeLoopbackPort();
  prepareFolder(folder, port);
  // There is no --headless here: the run falls back to headless only because DISPLAY names a
  // display number that cannot be reached.
  ChildProcess child({TALVO_SERVER_BINARY, "--config-dir", folder.string(), "--audio-backend", "virtual"},
                     environmentWithoutDisplay({"DISPLAY=:" + std::to_string(number)}));
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForError("Talvo Server started", 60s));
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const ProcessResult result = child.finish(60s);
  EXPECT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The unreachable display is reported exactly once, the message names its number, and the server
  // still starts on its port.
  EXPECT_EQ(occurrences(result.err, "The display cannot be reached"), 1u) << result.err;
  EXPECT_NE(result.err.find(":" + std::to_string(number)), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(UDP port " + std::to_string(port) + ")"), std::string::npos) << result.err;
}

// The windowed server as a process, drawing off screen: it starts, serves
// and stops on a signal as the headless one does.
TEST_F(StartupProcessTest, TheWindowedServerStartsAndStopsCleanlyOffScreen) {
  // Qt is not built with the thread checker: the synchronisation inside its
  // own threads is invisible to it (as for the Qt view tests, left out of
  // that build).
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << "Qt's own threads are not visible to ThreadSanitizer";
  const fs::path folder = root_ / "windowed";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::uint16_t port = freeLoopbackPort();
  prepareFolder(folder, port);
  // offscreenEnvironment lets the windowed server draw without a real display, with root_ passed
  // in for whatever files it needs.
  ChildProcess child({TALVO_SERVER_BINARY, "--config-dir", folder.string(), "--audio-backend", "virtual"},
                     offscreenEnvironment(root_));
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForError("Talvo Server started", 60s));
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const ProcessResult result = child.finish(60s);
  EXPECT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // No unreachable-display line may appear, and the "runs with a display" line proves the windowed
  // path was taken.
  EXPECT_EQ(result.err.find("cannot be reached"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Talvo Server runs with a display"), std::string::npos) << "ran windowed: " << result.err;
  // Off screen there is no tray: the menu is in its own window, named by its title.
  EXPECT_NE(result.err.find("Talvo Server runs with a display: its menu is in the \"Talvo Server\" window (the desktop "
                            "has no tray)\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Talvo Server stopping (SIGTERM)"), std::string::npos) << result.err;
}

TEST_F(StartupProcessTest, NoServeFileCommandsNeverOpenTheClientPort) {
  const fs::path folder = root_ / "noserve";
  ASSERT_TRUE(fs::create_directory(folder));
  // The configured port is held: a server that tried to open it would say so.
  HeldPort held;
  // The held port is written into the preferences as the server's port. A server that tried to
  // bind it would log a "Socket" error.
  prepareFolder(folder, held.port());
  const fs::path exported = root_ / "exported.talvo";
  // The same export runs once headless and once without --headless. The export file is removed
  // before each round, so its existence proves that this round wrote it.
  for (const bool headless : {true, false}) {
    fs::remove(exported);
    std::vector<std::string> args = {TALVO_SERVER_BINARY, "--config-dir", folder.string(),   "--audio-backend",
                                     "virtual",           "--export",     exported.string(), "--no-serve"};
    if (headless) args.push_back("--headless");
    ChildProcess child(args, environmentWithoutDisplay({}));
    ASSERT_TRUE(child.started());
    const ProcessResult result = child.finish(60s);
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::exists(exported)) << result.err;
    // Neither a socket line nor the started line may appear, which shows that --no-serve never
    // opened the client port.
    EXPECT_EQ(result.err.find("Socket"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Talvo Server started"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace talvo
