// The server as a process, on its virtual audio device, stopped again and
// again for 40 ms (as a busy machine or a paging system stops it) at every
// phase of a listener's frame: the listener's audio packets keep their
// sequence numbers one after the other and their time stamps only go
// forward, never back and never twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ProgramEnvironment.h"
#include "ServerProcessSupport.h"
#include "client/TalvoClient.h"
#include "engine/EngineTables.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::freeLoopbackPort;
using testing::sealedClient;
using testing::Talker;
using Steady = std::chrono::steady_clock;

constexpr int kStops = 60;
constexpr auto kStopLength = 40ms;
constexpr auto kFrame = 20ms;

// What the listener got, in order of arrival.
struct Received {
  PacketType type;
  std::uint16_t sequence;
  std::uint32_t timeStamp;
};

class Ear {
 public:
  explicit Ear(TalvoClient& client) : client_(client) {
    thread_ = std::thread([this] { listen(); });
  }
  ~Ear() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Until `count` audio packets have come in all, at most `limit`.
  bool waitForAudio(std::uint64_t count, Steady::duration limit) const {
    const auto until = Steady::now() + limit;
    while (audioPackets_.load() < count) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // How many audio packets came, and when the last one did.
  std::uint64_t audioPackets() const { return audioPackets_.load(); }
  Steady::time_point lastAudio() const { return Steady::time_point(Steady::duration(lastAudio_.load())); }
  std::vector<Received> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  void listen() {
    while (!stopping_) {
      const auto packet = client_.receivePacket(50ms);
      if (!packet) continue;
      const auto header = parseServerHeader(*packet);
      if (!header) continue;
      const auto type = static_cast<PacketType>(header->type);
      {
        std::lock_guard lock(mutex_);
        packets_.push_back({type, header->sequence, header->timeStamp});
      }
      if (type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended) {
        lastAudio_ = Steady::now().time_since_epoch().count();
        ++audioPackets_;
      }
    }
  }

  TalvoClient& client_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> audioPackets_{0};
  std::atomic<Steady::rep> lastAudio_{0};
  mutable std::mutex mutex_;
  std::vector<Received> packets_;
  std::thread thread_;
};

// Continues the stopped server when a check ends the test between a stop
// and its end (the server is ours and not yet reaped then).
struct StopGuard {
  pid_t pid;
  bool armed = true;
  ~StopGuard() {
    if (armed) ::kill(pid, SIGCONT);
  }
};

bool isAudio(PacketType type) {
  return type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended;
}

std::string describe(const std::vector<Received>& packets, std::size_t at) {
  std::ostringstream text;
  for (std::size_t i = at >= 3 ? at - 3 : 0; i < std::min(packets.size(), at + 3); ++i) {
    text << (i == at ? " >" : "  ") << "type " << static_cast<int>(packets[i].type) << " seq " << packets[i].sequence
         << " ts " << packets[i].timeStamp << "\n";
  }
  return text.str();
}

TEST(ServerStallTest, StopsAtEveryPhaseOfAFrameLeaveEveryListenersStampsGoingForward) {
  std::string pattern = (fs::temp_directory_path() / "talvo-stall-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  struct Cleanup {
    fs::path folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{folder};
  const std::uint16_t port = freeLoopbackPort();
  testing::prepareTalkerListenerFolder(folder, port, true);
  if (HasFatalFailure()) return;

  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.string(), "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s));
  auto talkerClient = sealedClient(port, "talker", 0x00);
  auto listenerClient = sealedClient(port, "listener", 0x01);
  if (HasFailure()) return;
  Ear ear(*listenerClient);
  Talker talker(*talkerClient);
  ASSERT_TRUE(ear.waitForAudio(1, 10s)) << "the listener hears the talker";

  // The listener's packets leave at the end of the tick that completes its
  // frame: the stops are placed after one, each a little later in the frame
  // than the one before, so together they cover the whole frame.
  StopGuard guard{server.pid()};
  for (int stop = 0; stop < kStops; ++stop) {
    // (A machine too busy to deliver a frame within a second just places
    // this stop at another phase.)
    ear.waitForAudio(ear.audioPackets() + 1, 1s);
    std::this_thread::sleep_until(ear.lastAudio() + std::chrono::microseconds(kFrame) * stop / kStops);
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(kStopLength);
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  }
  guard.armed = false;
  // The frames caught up after the last stop, and a few more.
  ear.waitForAudio(ear.audioPackets() + 5, 2s);
  talker.stop();
  ear.stop();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const testing::ProcessResult result = server.finish(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;

  const std::vector<Received> packets = ear.packets();
  std::vector<std::size_t> audio;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (isAudio(packets[i].type)) audio.push_back(i);
  }
  ASSERT_GE(audio.size(), std::size_t{kStops}) << "too few frames to say anything";
  std::size_t wholeFrameSteps = 0;
  for (std::size_t k = 1; k < audio.size(); ++k) {
    const Received& before = packets[audio[k - 1]];
    const Received& after = packets[audio[k]];
    EXPECT_EQ(after.sequence, static_cast<std::uint16_t>(before.sequence + 1)) << describe(packets, audio[k]);
    const auto step = static_cast<std::int32_t>(after.timeStamp - before.timeStamp);
    EXPECT_GT(step, 0) << "a stamp ran back or repeated\n" << describe(packets, audio[k]);
    if (step == kFrameLength) ++wholeFrameSteps;
  }
  // Keepalives carry their tick's stamp too (the same as the audio packet
  // of that tick): never one before an earlier packet's.
  std::optional<std::uint32_t> lastStamp;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!isAudio(packets[i].type) && packets[i].type != PacketType::Keepalive) continue;
    if (lastStamp) {
      EXPECT_GE(static_cast<std::int32_t>(packets[i].timeStamp - *lastStamp), 0) << describe(packets, i);
    }
    lastStamp = packets[i].timeStamp;
  }
  RecordProperty("audioPackets", static_cast<int>(audio.size()));
  RecordProperty("wholeFrameSteps", static_cast<int>(wholeFrameSteps));
}

}  // namespace
}  // namespace talvo
