// Lines a peer can repeat, through the assembled shell: the real runtime
// (engine on 127.0.0.1 with its GPIO clients) under ZRKAppDelegate, with
// views that record what reaches them, on a manual clock. A TSL 3.1 display
// that refuses connections is reported failing at every attempt, one every
// 200 ms: the lamp takes each report, the log the change.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "ShellFakes.h"
#include "app/core/ServerRuntime.h"
#include "model/PreferenceRecordStore.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that is bound but never listens: every connection to
// it is refused at once.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class LogRecorder {
 public:
  LogRecorder() {
    SystemLog::shared().setEchoToStderr(false);
    SystemLog::shared().setObserver([this](SystemLog::Level, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogRecorder() {
    SystemLog::shared().setObserver(nullptr);
    SystemLog::shared().setEchoToStderr(true);
  }
  std::vector<std::string> startingWith(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ShellRepeatedLogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-shell-lines-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", dir_ / "services.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for the engine's I/O (a refused connection) to come back as a
  // report on the main thread; time rules stay on the manual clock.
  bool drainUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      main_.drain();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  fs::path dir_;
  HeadlessMainExecutor main_;
  ManualClock clock_;
};

TEST_F(ShellRepeatedLogLinesTest, ADisplayThatRefusesConnectionsLightsTheLampEachTimeAndLogsTheChangeOnce) {
  LogRecorder log;
  RefusingPort display;
  {
    PreferencesStore store(dir_ / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference;
    preference.enableEncryption = false;
    preference.gpioType = 1;  // TSL 3.1 display
    preference.gpioIPAddress = "127.0.0.1";
    preference.gpioPort = display.port();
    preference.startAtLogin = false;
    preference.t3HasRunOnce = true;
    ASSERT_TRUE(saveUserPreference(store, preference));
    ASSERT_TRUE(store.synchronize());
  }
  VirtualAudioBackend audio(VirtualAudioBackend::standardDevices());
  ServerRuntimeSetup setup;
  setup.configDir = dir_;
  setup.bindAddress = boost::asio::ip::make_address("127.0.0.1");
  setup.udpPort = 0;
  setup.audioBackendOverride = &audio;
  setup.manualDeviceTicks = true;
  ServerRuntime runtime(setup, main_, clock_);
  ASSERT_TRUE(runtime.prepare()) << runtime.error();

  test::Events events;
  test::FakeAlerts alerts;
  test::FakeViews views(events);
  test::FakeMicrophone microphone;
  test::FakeActivity activity(events);
  test::FakeLoginItems loginItems(events);
  test::FakeUrlOpener opener;
  ZRKAppDelegate delegate(ShellParts{.mainExecutor = main_,
                                     .clock = clock_,
                                     .alerts = alerts,
                                     .views = views,
                                     .factory = runtime,
                                     .microphone = microphone,
                                     .activity = activity,
                                     .loginItems = loginItems,
                                     .urlOpener = opener,
                                     .storePath = runtime.storePath(),
                                     .services = runtime.services(),
                                     .programVersion = "3.1",
                                     .bundleVersion = "412",
                                     .commandOutput = {}},
                          {});
  delegate.applicationDidFinishLaunching();
  ASSERT_EQ(delegate.state(), ZRKAppDelegate::State::running) << delegate.startError();

  // Ten seconds of the client's 200 ms runs: each connects, is refused and
  // reports failing.
  auto failures = [&] { return std::count(views.gpioStatuses.begin(), views.gpioStatuses.end(), 2); };
  for (int run = 0; run < 50; ++run) {
    const auto before = failures();
    clock_.advance(200ms);
    ASSERT_TRUE(drainUntil([&] { return failures() > before; })) << "run " << run;
  }
  EXPECT_GE(failures(), 50);

  // The log: one line per change of what the lamp shows, not one per report.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < views.gpioStatuses.size(); ++i) {
    if (i == 0 || views.gpioStatuses[i] != views.gpioStatuses[i - 1]) {
      expected.push_back("GPIO status " + std::to_string(views.gpioStatuses[i]));
    }
  }
  EXPECT_EQ(log.startingWith("GPIO status"), expected);
  EXPECT_EQ(log.startingWith("GPIO status 2").size(), 1u);
}

}  // namespace
}  // namespace talvo
