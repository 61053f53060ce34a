#include <gtest/gtest.h>

#include <fstream>

#include "app/core/HeadlessServer.h"
#include "client/TalvoClient.h"
#include "model/PreferenceRecordStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class HeadlessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-headless-" + std::to_string(::getpid()) + "-" +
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
  // The socket opens on the engine queue; reports arrive on this thread.
  std::uint16_t waitForPort(HeadlessServer& server) {
    main_.drainUntil([&] { return server.engine()->boundPort() != 0; }, std::chrono::seconds(10));
    return server.engine()->boundPort();
  }

  fs::path dir_;
  HeadlessMainExecutor main_;
};

TEST_F(HeadlessServerTest, FirstStartMakesAndSavesTheDefaultConfigurationAndAnswersClients) {
  {
    HeadlessServer server(setup(), main_);
    ASSERT_TRUE(server.start()) << server.error();
    ZRKConfiguration& config = *server.configuration();
    EXPECT_EQ(config.configuredChannels().size(), 6u);
    EXPECT_EQ(config.configuredGroups().size(), 1u);
    EXPECT_EQ(config.configuredPFs().size(), 64u);
    EXPECT_TRUE(config.initComplete());

    const std::uint16_t port = waitForPort(server);
    ASSERT_NE(port, 0);
    TalvoClient client(TalvoClient::Options{.host = "127.0.0.1", .port = port});
    auto info = client.discover(std::chrono::seconds(5));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->version.empty());
  }
  // What the first start made was saved: a second start loads it.
  PreferencesStore store(dir_ / "preferences.json");
  ASSERT_TRUE(store.open().ok);
  EXPECT_TRUE(store.value("ConfiguredProgramFeeds"));
  EXPECT_TRUE(store.value("ConfiguredChannels"));
  auto preference = loadUserPreference(store);
  EXPECT_FALSE(preference.usedDefaults);
  EXPECT_TRUE(preference.preference.t3HasRunOnce);
}

TEST_F(HeadlessServerTest, BadServiceSettingsStopTheStartWithAClearError) {
  std::ofstream(dir_ / "services.json") << R"({"announce": {"adress": "127.0.0.1"}})";
  HeadlessServer server(setup(), main_);
  EXPECT_FALSE(server.start());
  EXPECT_NE(server.error().find("adress"), std::string::npos);
  EXPECT_EQ(server.engine(), nullptr);
}

TEST_F(HeadlessServerTest, AnImportFileThatCannotBeReadStopsTheStartAndChangesNothing) {
  std::ofstream(dir_ / "broken.talvo") << "{ not a configuration";
  HeadlessServerSetup s = setup();
  s.importFile = dir_ / "broken.talvo";
  HeadlessServer server(s, main_);
  EXPECT_FALSE(server.start());
  EXPECT_NE(server.error().find("broken.talvo"), std::string::npos);
  ASSERT_NE(server.configuration(), nullptr);
  EXPECT_EQ(server.configuration()->configuredChannels().size(), 6u);
}

}  // namespace
}  // namespace talvo
