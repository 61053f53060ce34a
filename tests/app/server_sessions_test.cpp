// The server as a process, talked to by protocol clients on 127.0.0.1: a
// forged key packet from a logged-in client's address (a key the derivation
// refuses) leaves what the client hears sealed under its own keys, and a
// client that logs in again and again writes one "is online" line.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "ServerProcessSupport.h"
#include "support/RefusedClientKeys.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::freeLoopbackPort;
using testing::occurrences;
using testing::sealedClient;
using testing::Talker;
using testing::talkerListenerLogin;
using Steady = std::chrono::steady_clock;

constexpr auto kReplyWait = 10s;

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

struct Folder : testing::TempFolder {
  Folder() : TempFolder("talvo-sessions") {}
};

TEST(ServerSessionsTest, AForgedKeyPacketLeavesWhatAListenerHearsSealedUnderItsOwnKeys) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::uint16_t port = freeLoopbackPort();
  testing::prepareTalkerListenerFolder(folder.path, port, true);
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
  const auto reply = listener->login(talkerListenerLogin("listener"), kReplyWait);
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
  testing::prepareTalkerListenerFolder(folder.path, port, false);
  if (HasFatalFailure()) return;
  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.path.string(), "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s));

  TalvoClient talker(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  for (int k = 0; k < 300; ++k) {
    const auto reply = talker.login(talkerListenerLogin("talker"), kReplyWait);
    ASSERT_TRUE(reply) << "login " << k;
    ASSERT_EQ(reply->status, 0) << "login " << k;
  }
  // Another user's line comes after every report of the talker's logins.
  TalvoClient listener(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  ASSERT_EQ(listener.login(talkerListenerLogin("listener"), kReplyWait)->status, 0);
  ASSERT_TRUE(server.waitForError("User listener is online", 30s));

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(occurrences(result.err, "User talker is online"), 1u) << result.err.substr(0, 4000);
  EXPECT_EQ(occurrences(result.err, "User listener is online"), 1u);
}

}  // namespace
}  // namespace talvo
