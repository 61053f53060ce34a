// The server as a process on its built-in card, stopped twice for half a
// second (longer than the card's buffer, so each stop loses input): both
// losses reach its log, the second one too when the server is stopped
// while the interval between two loss lines still holds it back.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "ServerProcessSupport.h"
#include "support/TempFolder.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kLossLine = "Sound card input lost, the server fell behind the card: ";

// Continues the stopped server if a check ends the test mid-stop.
struct StopGuard {
  pid_t pid;
  ~StopGuard() { ::kill(pid, SIGCONT); }
};

void stopFor(pid_t pid, std::chrono::milliseconds length) {
  StopGuard guard{pid};
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(length);
}

TEST(ServerLossLineTest, ALossHeldBackByTheIntervalBetweenLinesIsWrittenWhenTheServerStops) {
  testing::TempFolder folder("talvo-loss-line");
  ASSERT_FALSE(folder.path.empty());
  const std::uint16_t port = testing::freeLoopbackPort();
  testing::prepareTalkerListenerFolder(folder.path, port, true);
  if (HasFatalFailure()) return;
  ChildProcess server(std::vector<std::string>{TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.path.string(),
                                               "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s)) << server.errorSoFar();
  ASSERT_TRUE(server.waitForError("Input audio device initialized and running", 10s)) << server.errorSoFar();
  std::this_thread::sleep_for(1s);

  // The first loss is written at the watchdog's next run, and holds the
  // next line back for the interval (ten seconds).
  stopFor(server.pid(), 500ms);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server.waitForError(kLossLine, 10s)) << "the first stop's loss is written\n" << server.errorSoFar();
  const auto firstLine = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  // A busy machine may have stopped the server itself meanwhile; whatever
  // the card lost up to here is in the log before the second stop.
  const std::size_t beforeSecondStop = server.errorSoFar().size();
  stopFor(server.pid(), 500ms);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
  const auto stoppedAt = std::chrono::steady_clock::now();
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;

  // (On a machine so slow that the interval ran out before the stop, the
  // watchdog wrote the second line itself: what follows holds either way.)
  const double sinceFirstLine = std::chrono::duration<double>(stoppedAt - firstLine).count();
  const testing::ReportedLosses all = testing::reportedLosses(result.err);
  const testing::ReportedLosses afterSecondStop = testing::reportedLosses(result.err, beforeSecondStop);
  ASSERT_GE(afterSecondStop.lines, 1u) << "the second stop's loss is written as the server stops, " << sinceFirstLine
                                       << " s after the first line\n"
                                       << result.err;
  EXPECT_GE(afterSecondStop.overflows, 1u) << result.err;
  EXPECT_GE(all.overflows, 2u) << "each stop cost the card input once\n" << result.err;
}

}  // namespace
}  // namespace talvo
