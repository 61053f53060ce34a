// The headless server runs the shell's own start and stops through the
// shell's quit, as a stop signal asks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/core/HeadlessServer.h"
#include "client/TalvoClient.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class ShellHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-shellheadless-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", dir_ / "services.json");
  }
  void TearDown() override { fs::remove_all(dir_); }
  HeadlessServerSetup setup() const {
    HeadlessServerSetup s;
    s.configDir = dir_;
    s.bindAddress = boost::asio::ip::make_address("127.0.0.1");
    s.udpPort = 0;
    return s;
  }
  fs::path dir_;
  HeadlessMainExecutor main_;
};

TEST_F(ShellHeadlessTest, FirstAccountsFromACsvFileLogInAndAQuitStopsTheServer) {
  std::ofstream(dir_ / "users.csv") << "User Name,Display Name,Password\nanna,Anna Lindqvist,anna-pass\n";
  HeadlessServerSetup s = setup();
  s.commands.importUsersFile = dir_ / "users.csv";
  s.commands.enableImportedUsers = true;
  HeadlessServer server(s, main_);
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_NE(server.delegate(), nullptr);
  // The start the windowed server runs: the housekeeping tick is there.
  EXPECT_NE(server.delegate()->housekeeping(), nullptr);
  ASSERT_TRUE(main_.drainUntil([&] { return server.engine()->boundPort() != 0; }, std::chrono::seconds(10)));

  TalvoClient client(TalvoClient::Options{.host = "127.0.0.1", .port = server.engine()->boundPort()});
  const auto info = client.discover(std::chrono::seconds(5));
  ASSERT_TRUE(info);
  if (info->publicKey) {
    ASSERT_TRUE(client.sendKeyExchange(*info->publicKey));
  }
  LoginCredentials credentials;
  credentials.name = "anna";
  credentials.password = "anna-pass";
  const auto reply = client.login(credentials, std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  // The shell saw the login.
  EXPECT_TRUE(main_.drainUntil([&] { return server.configuration()->configuredUsers()[0].onlineStatus() == 1; },
                               std::chrono::seconds(5)));

  // Nothing pending: the quit ends the main loop at once.
  server.configuration()->clearKavorBackupNeeded();
  server.quit();
  EXPECT_EQ(server.delegate()->state(), ZRKAppDelegate::State::terminated);
  main_.run();  // returns: the quit stopped it
}

}  // namespace
}  // namespace talvo
