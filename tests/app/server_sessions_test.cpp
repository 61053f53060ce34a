// The server as a process, talked to by protocol clients on 127.0.0.1: a
// forged key packet from a logged-in client's address (a key the derivation
// refuses) leaves what the client hears sealed under its own keys, and a
// client that logs in again and again writes one "is online" line.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "app/core/HeadlessServer.h"
#include "client/TalvoClient.h"
#include "engine/audio/OpusCodec.h"
#include "support/RefusedClientKeys.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using Steady = std::chrono::steady_clock;

constexpr auto kReplyWait = 10s;

std::uint16_t freeLoopbackPort() {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// A configuration folder whose server listens on 127.0.0.1 only, on `port`,
// announcing nothing: "talker" talks on the first channel, "listener" hears
// it.
void prepareFolder(const fs::path& folder, std::uint16_t port, bool encryption) {
  fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", folder / "services.json");
  fs::permissions(folder / "services.json", fs::perms::owner_read | fs::perms::owner_write);
  HeadlessMainExecutor main;
  HeadlessServerSetup setup;
  setup.configDir = folder;
  setup.serve = false;
  HeadlessServer server(setup, main);
  ASSERT_TRUE(server.start()) << server.error();
  ZRKConfiguration& config = *server.configuration();
  for (const char* name : {"talker", "listener"}) {
    const CommandResult created = config.createUser();
    ASSERT_TRUE(created.applied());
    ASSERT_TRUE(config.setUserName(created.identifier, name).applied());
    ASSERT_TRUE(config.setUserPassword(created.identifier, "secret1").applied());
    ASSERT_TRUE(config.setUserEnabled(created.identifier, true).applied());
    if (std::string(name) == "talker") {
      ASSERT_TRUE(config.setUserTalk(created.identifier, 0, true).applied());
    } else {
      ASSERT_TRUE(config.setUserListen(created.identifier, 0, true).applied());
    }
  }
  config.userPreference().udpPort = port;
  config.userPreference().interface = "lo";
  config.userPreference().enableEncryption = encryption;
  ASSERT_TRUE(config.saveUserPreferencesOnly(false, false).file.ok);
}

LoginCredentials credentials(const char* name) {
  LoginCredentials credentials;
  credentials.name = name;
  credentials.password = "secret1";
  return credentials;
}

// A client with its own keys, logged in sealed, that has said which slots
// of group 0 it hears.
std::unique_ptr<TalvoClient> sealedClient(std::uint16_t port, const char* name, std::uint8_t receiveMask) {
  auto client = std::make_unique<TalvoClient>(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  EXPECT_TRUE(client->exchangeKeys(kReplyWait)) << name;
  const auto reply = client->login(credentials(name), kReplyWait);
  EXPECT_TRUE(reply && reply->status == 0) << name << (reply ? " got status " + std::to_string(reply->status) : "");
  ClientHeaderFields fields;
  fields.receiveMask = receiveMask;
  EXPECT_TRUE(client->sendKeepalive(fields, {.activeGroup = 0})) << name;
  return client;
}

// Talks a steady 1 kHz tone, one 20 ms frame on the frame's schedule, until
// it goes.
class Talker {
 public:
  explicit Talker(TalvoClient& client) : client_(client) {
    thread_ = std::thread([this] { talk(); });
  }
  ~Talker() {
    stopping_ = true;
    thread_.join();
  }

 private:
  void talk() {
    OpusMonoEncoder coder;
    std::vector<float> frame(kFrameLength);
    std::array<std::uint8_t, 600> payload{};
    const auto start = Steady::now();
    for (std::uint32_t k = 0; !stopping_; ++k) {
      for (int i = 0; i < kFrameLength; ++i) {
        frame[static_cast<std::size_t>(i)] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * (k * kFrameLength + i) / 48000.0));
      }
      const int length = coder.encode(frame, payload);
      if (length > 0) {
        ClientHeaderFields fields;
        fields.sequence = static_cast<std::uint16_t>(k);
        fields.timeStamp = k * kFrameLength;
        fields.transmitMask = 0x01;
        ClientAudio audio;
        audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
        client_.sendAudio(fields, audio);
      }
      std::this_thread::sleep_until(start + (k + 1) * 20ms);
    }
  }

  TalvoClient& client_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

bool isAudio(const Bytes& packet) {
  if (packet.size() <= 13) return false;
  const auto type = static_cast<PacketType>(packet[13]);
  return type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended;
}

// What reached a client until `audioWanted` audio packets had come (or the
// time was up), by kind.
struct Heard {
  int audio = 0;
  int sealed = 0;
  int notSealed = 0;  // plain packets, no-key notices, anything that did not open
};

Heard listen(TalvoClient& client, int audioWanted, Steady::duration limit) {
  Heard heard;
  const auto until = Steady::now() + limit;
  while (heard.audio < audioWanted && Steady::now() < until) {
    const auto received = client.receive(100ms);
    if (!received) continue;
    if (received->kind != ClientReceived::Kind::Sealed) {
      ++heard.notSealed;
      continue;
    }
    ++heard.sealed;
    if (isAudio(received->bytes)) ++heard.audio;
  }
  return heard;
}

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "talvo-sessions-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    if (!path.empty()) fs::remove_all(path);
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(ServerSessionsTest, AForgedKeyPacketLeavesWhatAListenerHearsSealedUnderItsOwnKeys) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::uint16_t port = freeLoopbackPort();
  prepareFolder(folder.path, port, true);
  if (HasFatalFailure()) return;
  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.path.string(), "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s));
  auto talkerClient = sealedClient(port, "talker", 0x00);
  auto listener = sealedClient(port, "listener", 0x01);
  if (HasFailure()) return;
  Talker talker(*talkerClient);
  const Heard before = listen(*listener, 10, kReplyWait);
  ASSERT_EQ(before.audio, 10) << "the listener hears the talker";
  EXPECT_EQ(before.notSealed, 0);

  for (const testing::RefusedClientKey& refused : testing::refusedClientKeys()) {
    SCOPED_TRACE(refused.name);
    // From the listener's own address, as anyone who can forge it could.
    ASSERT_TRUE(listener->sendRaw(buildClientPublicKeyPacket(refused.key)));
    const Heard after = listen(*listener, 25, kReplyWait);
    EXPECT_EQ(after.audio, 25) << "the audio goes on";
    EXPECT_EQ(after.notSealed, 0) << "every packet to the listener is sealed under its own keys";
  }
  // The listener's own sealed packets still open: its keepalive is taken
  // and its login stands (a repeated login gets status 0).
  const auto reply = listener->login(credentials("listener"), kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

// 300 logins from one address (as a replayed login packet would make them)
// write "User talker is online" once.
TEST(ServerSessionsTest, RepeatedLoginsFromOneAddressWriteOneOnlineLine) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::uint16_t port = freeLoopbackPort();
  prepareFolder(folder.path, port, false);
  if (HasFatalFailure()) return;
  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.path.string(), "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s));

  TalvoClient talker(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  for (int k = 0; k < 300; ++k) {
    const auto reply = talker.login(credentials("talker"), kReplyWait);
    ASSERT_TRUE(reply) << "login " << k;
    ASSERT_EQ(reply->status, 0) << "login " << k;
  }
  // Another user's line comes after every report of the talker's logins.
  TalvoClient listener(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  ASSERT_EQ(listener.login(credentials("listener"), kReplyWait)->status, 0);
  ASSERT_TRUE(server.waitForError("User listener is online", 30s));

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(occurrences(result.err, "User talker is online"), 1u) << result.err.substr(0, 4000);
  EXPECT_EQ(occurrences(result.err, "User listener is online"), 1u);
}

}  // namespace
}  // namespace talvo
