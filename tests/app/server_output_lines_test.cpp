// What the server as a process writes, read while it still runs: a line on
// standard output reaches the file it is sent to at once, not at exit.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using testing::freeLoopbackPort;
using testing::sealedClient;
using Steady = std::chrono::steady_clock;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "talvo-output-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    if (!path.empty()) fs::remove_all(path);
  }
};

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// A sealed packet too short to hold a nonce and a tag makes the OpenSSL
// path write its line on standard output. The server's standard output is
// a file here, as under a service manager or a shell's redirection: the
// line is in the file while the server still runs.
TEST(ServerOutputLinesTest, AStandardOutputLineReachesItsFileWhileTheServerRuns) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::uint16_t port = freeLoopbackPort();
  testing::prepareTalkerListenerFolder(folder.path, port, true);
  if (HasFatalFailure()) return;
  const fs::path output = folder.path / "standard-output.txt";
  // libsodium told there is no AES hardware: the server seals and opens
  // with OpenSSL, the path that writes the line. The checker's run-time
  // library then no longer comes first, which is harmless here.
  const char* checkerOptions = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string(checkerOptions ? checkerOptions : "") + (checkerOptions ? ":" : "") + "verify_asan_link_order=0";
  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.path.string(), "--audio-backend", "virtual"},
      environmentWith({{"LD_PRELOAD", TALVO_NO_AES_HARDWARE}, {"ASAN_OPTIONS", asanOptions}}), output.string());
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s)) << server.errorSoFar();
  auto client = sealedClient(port, "talker", 0x00);
  if (HasFailure()) return;

  Bytes tooShort(1 + 20, 0xA5);
  tooShort[0] = kSealedMarker;
  ASSERT_TRUE(client->sendRaw(tooShort));
  const std::string line = "Weird catch error message too short\n";
  const auto until = Steady::now() + 5s;
  std::string written = fileText(output);
  while (written.find(line) == std::string::npos && Steady::now() < until) {
    std::this_thread::sleep_for(20ms);
    written = fileText(output);
  }
  EXPECT_NE(written.find(line), std::string::npos) << "standard output so far: '" << written << "'";
  EXPECT_EQ(server.errorSoFar().find("Talvo Server stopping"), std::string::npos) << "the server still runs";

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(testing::occurrences(fileText(output), line), 1u) << "written once";
}

}  // namespace
}  // namespace talvo
