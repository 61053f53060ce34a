#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/core/HeadlessServer.h"
#include "backup/FakeBackupService.h"
#include "backup/ZRKHelpers.h"
#include "client/TalvoClient.h"
#include "engine/ZRKAudioHandler.h"
#include "engine/net/PeerAddress.h"
#include "model/PreferenceRecordStore.h"
#include "platform/SystemLog.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class HeadlessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parameterised tests have a '/' in their names.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("talvo-headless-" + std::to_string(::getpid()) + "-" + name);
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

// A configuration file whose settings turn encryption on, imported into a
// running server: the engine follows at once, a plain login is refused.
TEST_F(HeadlessServerTest, ImportingAFileThatTurnsEncryptionOnRefusesPlainLoginsWithoutARestart) {
  const fs::path file = dir_ / "encrypted.talvo";
  {
    // A main thread of its own: reports it still holds go with it.
    HeadlessMainExecutor exportMain;
    HeadlessServer exporter(setup(), exportMain);
    ASSERT_TRUE(exporter.start()) << exporter.error();
    exporter.configuration()->userPreference().enableEncryption = true;
    exporter.configuration()->userPreference().serverName = "Imported";
    ASSERT_TRUE(exporter.configuration()->exportConfigurationFile(file).ok);
    // This computer itself stays plain.
    exporter.configuration()->userPreference().enableEncryption = false;
    exporter.configuration()->userPreference().serverName = "";
    exporter.configuration()->saveUserPreferencesOnly(false, false);
  }
  // The store still says "off": the next server starts plain.
  PreferencesStore store(dir_ / "preferences.json");
  ASSERT_TRUE(store.open().ok);
  ASSERT_FALSE(loadUserPreference(store).preference.enableEncryption);

  HeadlessServer server(setup(), main_);
  ASSERT_TRUE(server.start()) << server.error();
  const std::uint16_t port = waitForPort(server);
  ASSERT_NE(port, 0);
  LoginCredentials nobody;
  nobody.name = "nobody";
  nobody.password = "nothing";
  // Open to the end, so that the clients after the import come from
  // addresses the server has not seen (the kernel may hand a new client the
  // port of a closed one, whose session the server still holds).
  TalvoClient before(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  const auto answered = before.login(nobody, std::chrono::seconds(5));
  ASSERT_TRUE(answered) << "plain logins are answered while encryption is off";
  EXPECT_EQ(answered->status, 3);
  EXPECT_FALSE(before.discover(std::chrono::seconds(5))->publicKey);

  const RestoreReport report = server.configuration()->importConfigurationFile(file, false);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_TRUE(server.engine()->enableEncryption());
  EXPECT_EQ(server.engine()->serverName(), "Imported");

  const auto unknown = [&](const TalvoClient& client) {
    const PeerAddress address(boost::asio::ip::make_address("127.0.0.1"), client.localPort());
    return !server.engine()->sessions().getUserLockedByAddress(address);
  };
  TalvoClient plain(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  ASSERT_TRUE(unknown(plain));
  EXPECT_FALSE(plain.login(nobody, std::chrono::milliseconds(500))) << "a plain login gets no reply";
  TalvoClient sealed(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  ASSERT_TRUE(unknown(sealed));
  ASSERT_TRUE(sealed.exchangeKeys(std::chrono::seconds(5))) << "the server now offers its key";
  const auto reply = sealed.login(nobody, std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 3);
}

// The same through the start-up import (--import).
TEST_F(HeadlessServerTest, TheStartUpImportReachesTheRunningEngine) {
  const fs::path file = dir_ / "encrypted.talvo";
  {
    // A main thread of its own: reports it still holds go with it.
    HeadlessMainExecutor exportMain;
    HeadlessServer exporter(setup(), exportMain);
    ASSERT_TRUE(exporter.start()) << exporter.error();
    exporter.configuration()->userPreference().enableEncryption = true;
    ASSERT_TRUE(exporter.configuration()->exportConfigurationFile(file).ok);
  }
  HeadlessServerSetup s = setup();
  s.importFile = file;
  HeadlessServer server(s, main_);
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_TRUE(server.engine()->enableEncryption());
  const std::uint16_t port = waitForPort(server);
  TalvoClient plain(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  LoginCredentials nobody;
  nobody.name = "nobody";
  nobody.password = "nothing";
  EXPECT_FALSE(plain.login(nobody, std::chrono::milliseconds(500)));
}

// The start's choice of audio backend, with a PortAudio factory standing in
// for the real one: auto falls back to the virtual devices with one warning,
// portaudio stops the start with exit code 2.
struct BackendStartCase {
  const char* name;
  AudioBackendKind kind;
  bool factoryGivesBackend;  // a backend without devices, else none at all
  bool starts;
  int exitCode;
};

class HeadlessBackendStartTest : public HeadlessServerTest, public ::testing::WithParamInterface<BackendStartCase> {};

TEST_P(HeadlessBackendStartTest, MissingPortAudioDevicesFallBackOrStopTheStart) {
  const BackendStartCase c = GetParam();
  std::mutex mutex;
  std::vector<std::pair<SystemLog::Level, std::string>> lines;
  SystemLog::shared().setEchoToStderr(false);
  SystemLog::shared().setObserver([&](SystemLog::Level level, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(level, line);
  });
  HeadlessServerSetup s = setup();
  s.audioBackend = c.kind;
  int factoryCalls = 0;
  s.portAudioFactory = [&]() -> std::unique_ptr<AudioBackend> {
    ++factoryCalls;
    if (!c.factoryGivesBackend) return nullptr;
    return std::make_unique<VirtualAudioBackend>(std::vector<VirtualDeviceSpec>{});
  };
  {
    HeadlessServer server(s, main_);
    EXPECT_EQ(server.start(), c.starts) << server.error();
    EXPECT_EQ(factoryCalls, 1);
    if (c.starts) {
      ASSERT_NE(server.engine(), nullptr);
      EXPECT_NE(waitForPort(server), 0);
    } else {
      EXPECT_EQ(server.exitCode(), c.exitCode);
      EXPECT_EQ(server.engine(), nullptr);
      EXPECT_NE(server.error().find("No audio device"), std::string::npos) << server.error();
    }
  }
  SystemLog::shared().setObserver(nullptr);
  SystemLog::shared().setEchoToStderr(true);
  std::size_t fallbackWarnings = 0;
  std::size_t fallbackMentions = 0;
  for (const auto& [level, line] : lines) {
    if (line.find("virtual audio devices are used instead") == std::string::npos) continue;
    ++fallbackMentions;
    if (level == SystemLog::Level::Warning) ++fallbackWarnings;
  }
  EXPECT_EQ(fallbackWarnings, c.starts ? 1u : 0u);
  EXPECT_EQ(fallbackMentions, fallbackWarnings);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, HeadlessBackendStartTest,
    ::testing::Values(BackendStartCase{"AutoWithoutPortAudio", AudioBackendKind::Auto, false, true, 0},
                      BackendStartCase{"AutoWithoutDevices", AudioBackendKind::Auto, true, true, 0},
                      BackendStartCase{"RequiredWithoutPortAudio", AudioBackendKind::PortAudio, false, false, 2},
                      BackendStartCase{"RequiredWithoutDevices", AudioBackendKind::PortAudio, true, false, 2}),
    [](const ::testing::TestParamInfo<BackendStartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo
