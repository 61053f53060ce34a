// What the server as a process writes: a line on standard output reaches
// the file it is sent to at once, not at exit; the count of lines the
// limit left out is not lost when the server stops; a taken HTTP port is
// one line for the whole start.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "ServerProcessSupport.h"
#include "engine/net/ClientPackets.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::fileText;
using testing::freeLoopbackPort;
using testing::sealedClient;
using Steady = std::chrono::steady_clock;

struct Folder : testing::TempFolder {
  Folder() : TempFolder("talvo-output") {}
};

// This process's environment without a display, with each of `settings`
// set (replacing what the environment held under that name).
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> result;
  for (const std::string& entry : testing::environmentWithoutDisplay({})) {
    bool replaced = false;
    for (const auto& [name, value] : settings) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) result.push_back(entry);
  }
  for (const auto& [name, value] : settings) result.push_back(name + "=" + value);
  return result;
}

// libsodium told there is no AES hardware: the server seals and opens
// with OpenSSL, the path that writes the open failures' lines. The
// checker's run-time library then no longer comes first, which is harmless
// here.
std::vector<std::string> openSslSealingEnvironment() {
  const char* checkerOptions = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string(checkerOptions ? checkerOptions : "") + (checkerOptions ? ":" : "") + "verify_asan_link_order=0";
  return environmentWith({{"LD_PRELOAD", TALVO_NO_AES_HARDWARE}, {"ASAN_OPTIONS", asanOptions}});
}

// A sealed packet too short to hold a nonce and a tag: an open failure.
Bytes tooShortSealedPacket() {
  Bytes packet(1 + 20, 0xA5);
  packet[0] = kSealedMarker;
  return packet;
}

// The server on the OpenSSL sealing path, its standard output going to
// `output`, started, with a talker logged in sealed (check HasFailure()).
void startOnOpenSsl(const fs::path& folder, const fs::path& output, std::optional<ChildProcess>& server,
                    std::unique_ptr<TalvoClient>& client) {
  const std::uint16_t port = freeLoopbackPort();
  testing::prepareTalkerListenerFolder(folder, port, true);
  if (::testing::Test::HasFatalFailure()) return;
  server.emplace(std::vector<std::string>{TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.string(),
                                          "--audio-backend", "virtual"},
                 openSslSealingEnvironment(), output.string());
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(server->waitForError("Talvo Server started", 60s)) << server->errorSoFar();
  client = sealedClient(port, "talker", 0x00);
}

// A sealed packet too short to hold a nonce and a tag makes the OpenSSL
// path write its line on standard output. The server's standard output is
// a file here, as under a service manager or a shell's redirection: the
// line is in the file while the server still runs.
TEST(ServerOutputLinesTest, AStandardOutputLineReachesItsFileWhileTheServerRuns) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const fs::path output = folder.path / "standard-output.txt";
  std::optional<ChildProcess> server;
  std::unique_ptr<TalvoClient> client;
  startOnOpenSsl(folder.path, output, server, client);
  if (HasFailure()) return;

  ASSERT_TRUE(client->sendRaw(tooShortSealedPacket()));
  const std::string line = "Weird catch error message too short\n";
  const auto until = Steady::now() + 5s;
  std::string written = fileText(output);
  while (written.find(line) == std::string::npos && Steady::now() < until) {
    std::this_thread::sleep_for(20ms);
    written = fileText(output);
  }
  EXPECT_NE(written.find(line), std::string::npos) << "standard output so far: '" << written << "'";
  EXPECT_EQ(server->errorSoFar().find("Talvo Server stopping"), std::string::npos) << "the server still runs";

  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  const testing::ProcessResult result = server->finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(testing::occurrences(fileText(output), line), 1u) << "written once";
}

// More open failures at once than the limit lets through (one line a
// second), and the server stopped within that second: the count of the
// lines left out is written as the server stops, not lost with it (the
// sweep that writes it otherwise comes only once the second has passed).
TEST(ServerOutputLinesTest, TheCountOfLinesLeftOutIsWrittenWhenTheServerStopsWithinTheSecond) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const fs::path output = folder.path / "standard-output.txt";
  std::optional<ChildProcess> server;
  std::unique_ptr<TalvoClient> client;
  startOnOpenSsl(folder.path, output, server, client);
  if (HasFailure()) return;

  constexpr std::size_t kFailures = 12;
  const auto sent = Steady::now();
  for (std::size_t k = 0; k < kFailures; ++k) ASSERT_TRUE(client->sendRaw(tooShortSealedPacket()));
  // The server opens one client's datagrams in the order they came: once
  // the reply to a login sent after them is back, it has met every failure.
  const auto reply = client->login(testing::talkerListenerLogin("talker"), 10s);
  ASSERT_TRUE(reply && reply->status == 0);
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  const auto stopAsked = Steady::now() - sent;
  const testing::ProcessResult result = server->finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;

  const std::string written = fileText(output);
  const std::size_t shown = testing::occurrences(written, "Weird catch error message too short\n");
  std::size_t leftOut = 0;
  std::size_t countLines = 0;
  const std::regex countLine(R"(Weird catch error: (\d+) lines? left out\n)");
  for (auto it = std::sregex_iterator(written.begin(), written.end(), countLine); it != std::sregex_iterator(); ++it) {
    leftOut += std::stoul((*it)[1].str());
    ++countLines;
  }
  RecordProperty("stop_asked_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(stopAsked).count()));
  EXPECT_GE(shown, 1u) << written;
  EXPECT_LT(shown, kFailures) << "the limit left lines out: " << written;
  EXPECT_GE(countLines, 1u) << "the count of the lines left out is written: " << written;
  EXPECT_EQ(shown + leftOut, kFailures) << "every failure shown or counted: " << written;
}

// A TCP port on 127.0.0.1, held listening, whose number is free for UDP:
// the server's clients get their port, its HTTP service finds the number
// taken.
struct HeldTcpPort {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  HeldTcpPort() {
    for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
      boost::asio::ip::tcp::acceptor tcp(context, {boost::asio::ip::make_address("127.0.0.1"), 0}, false);
      const std::uint16_t number = tcp.local_endpoint().port();
      boost::system::error_code error;
      boost::asio::ip::udp::socket udp(context);
      udp.open(boost::asio::ip::udp::v4());
      udp.bind({boost::asio::ip::make_address("127.0.0.1"), number}, error);
      if (error) continue;
      acceptor = std::move(tcp);
      port = number;
    }
  }
};

// The shell asks the HTTP service to start several times while the server
// starts, with the same port and settings each time: a port that is taken
// is one line in the log, not one per start.
TEST(ServerOutputLinesTest, ATakenHttpPortIsOneLineForTheWholeStart) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  HeldTcpPort held;
  ASSERT_NE(held.port, 0);
  testing::prepareTalkerListenerFolder(folder.path, held.port, false);
  if (HasFatalFailure()) return;
  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.path.string(), "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s)) << server.errorSoFar();
  const std::string failure = "HTTP service cannot listen on TCP port " + std::to_string(held.port) + " (";
  ASSERT_TRUE(server.waitForError(failure, 30s)) << server.errorSoFar();
  // Every start asked during the start has run once the server has stopped
  // (its HTTP service takes them in order before it ends).
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(testing::occurrences(result.err, failure), 1u) << result.err;
}

}  // namespace
}  // namespace talvo
