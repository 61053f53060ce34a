// The server as a process, on its virtual audio device, stopped again and
// again for 40 ms (as a busy machine or a paging system stops it) at every
// phase of a listener's frame: the listener's audio packets keep their
// sequence numbers one after the other and their time stamps only go
// forward, never back and never twice. The built-in card keeps what it
// recorded while the server was stopped, as a real card's buffer does, so
// a short stop costs the talkers nothing; a stop longer than that buffer
// loses the periods beyond it, once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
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
constexpr int kShortStops = 100;
constexpr auto kStopLength = 40ms;
constexpr auto kStopEvery = 160ms;
constexpr auto kFrame = 20ms;

// What the listener got, in order of arrival.
struct Received {
  PacketType type;
  std::uint16_t sequence;
  std::uint32_t timeStamp;
  Steady::time_point at;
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
    // A session that sends nothing for 20 s is dropped: the listener says
    // every second that it is still there.
    auto lastKeepalive = Steady::now();
    while (!stopping_) {
      if (Steady::now() - lastKeepalive >= 1s) {
        ClientHeaderFields fields;
        fields.receiveMask = 0x01;
        client_.sendKeepalive(fields, {.activeGroup = 0});
        lastKeepalive = Steady::now();
      }
      const auto packet = client_.receivePacket(50ms);
      if (!packet) continue;
      const auto header = parseServerHeader(*packet);
      if (!header) continue;
      const auto type = static_cast<PacketType>(header->type);
      {
        std::lock_guard lock(mutex_);
        packets_.push_back({type, header->sequence, header->timeStamp, Steady::now()});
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

// The server on its built-in card, a talker and a listener logged in.
class ServerStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    port_ = freeLoopbackPort();
    testing::prepareTalkerListenerFolder(folder_.path, port_, true);
    if (HasFatalFailure()) return;
    server_.emplace(std::vector<std::string>{TALVO_SERVER_BINARY, "--headless", "--config-dir", folder_.path.string(),
                                             "--audio-backend", "virtual"});
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(server_->waitForError("Talvo Server started", 60s));
    talkerClient_ = sealedClient(port_, "talker", 0x00);
    listenerClient_ = sealedClient(port_, "listener", 0x01);
  }
  void TearDown() override { server_.reset(); }

  pid_t pid() const { return server_->pid(); }
  // What the server wrote to standard error.
  std::string stopServer() {
    EXPECT_EQ(::kill(server_->pid(), SIGTERM), 0);
    const testing::ProcessResult result = server_->finish(60s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.err;
  }

  testing::TempFolder folder_{"talvo-stall"};
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> server_;
  std::unique_ptr<TalvoClient> talkerClient_;
  std::unique_ptr<TalvoClient> listenerClient_;
};

// Until no audio has come for half a second (the talker stopped and its
// ring played out), at most `limit`.
void waitForQuiet(const Ear& ear, Steady::duration limit) {
  const auto until = Steady::now() + limit;
  while (Steady::now() < until && Steady::now() - ear.lastAudio() < 500ms) std::this_thread::sleep_for(10ms);
}

// The listener's audio packets: the sequence numbers step by one, the
// stamps by whole frames, one frame unless the talker's ring ran dry in
// between (the held blocks' ticks came before the talker's packets that
// waited out the same stop: the listener hears a moment of silence, no
// frame of the talker's is lost). `dryFrames` counts those frames.
std::vector<Received> audioInFrameSteps(const std::vector<Received>& packets, int& dryFrames) {
  std::vector<Received> audio;
  std::copy_if(packets.begin(), packets.end(), std::back_inserter(audio),
               [](const Received& packet) { return isAudio(packet.type); });
  dryFrames = 0;
  for (std::size_t k = 1; k < audio.size(); ++k) {
    EXPECT_EQ(audio[k].sequence, static_cast<std::uint16_t>(audio[k - 1].sequence + 1)) << describe(audio, k);
    const auto step = static_cast<std::int32_t>(audio[k].timeStamp - audio[k - 1].timeStamp);
    EXPECT_GE(step, kFrameLength) << describe(audio, k);
    EXPECT_EQ(step % kFrameLength, 0) << describe(audio, k);
    if (step > kFrameLength) dryFrames += step / kFrameLength - 1;
  }
  return audio;
}

TEST_F(ServerStallTest, StopsAtEveryPhaseOfAFrameLeaveEveryListenersStampsGoingForward) {
  if (HasFailure()) return;
  Ear ear(*listenerClient_);
  Talker talker(*talkerClient_);
  ASSERT_TRUE(ear.waitForAudio(1, 10s)) << "the listener hears the talker";

  // The listener's packets leave at the end of the tick that completes its
  // frame: the stops are placed after one, each a little later in the frame
  // than the one before, so together they cover the whole frame.
  StopGuard guard{pid()};
  for (int stop = 0; stop < kStops; ++stop) {
    // (A machine too busy to deliver a frame within a second just places
    // this stop at another phase.)
    ear.waitForAudio(ear.audioPackets() + 1, 1s);
    std::this_thread::sleep_until(ear.lastAudio() + std::chrono::microseconds(kFrame) * stop / kStops);
    ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(kStopLength);
    ASSERT_EQ(::kill(pid(), SIGCONT), 0);
  }
  guard.armed = false;
  // The frames caught up after the last stop, and a few more.
  ear.waitForAudio(ear.audioPackets() + 5, 2s);
  talker.stop();
  ear.stop();
  stopServer();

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

// Stopped for 40 ms in every 160 ms, a quarter of the time, the server gets
// from its built-in card every block the card recorded meanwhile, and each
// makes its tick: the listener's frames, heard or dry, span every frame the
// talker sent. A card that kept nothing loses a quarter of them (76 % on
// the card that did). The listener hears nearly all of them: where the
// held blocks' ticks came before the talker's packets that waited out the
// same stop, the talker's ring ran dry for a frame, the listener heard a
// moment of silence, and the talker's latency control later took back the
// delay that added (a frame for each dry one). Measured: 98.6 to 99.1 %
// heard at a load of 27 on eight cores, 95.7 % at 40.
TEST_F(ServerStallTest, OnTheBuiltInCardTheListenerHearsEveryFrameTheTalkerSentThroughShortStops) {
  if (HasFailure()) return;
  Ear ear(*listenerClient_);
  Talker talker(*talkerClient_);
  ASSERT_TRUE(ear.waitForAudio(1, 10s)) << "the listener hears the talker";
  {
    StopGuard guard{pid()};
    for (int stop = 0; stop < kShortStops; ++stop) {
      std::this_thread::sleep_for(kStopEvery - kStopLength);
      ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(kStopLength);
      ASSERT_EQ(::kill(pid(), SIGCONT), 0);
    }
  }
  std::this_thread::sleep_for(500ms);
  talker.stop();
  waitForQuiet(ear, 10s);
  ear.stop();
  stopServer();

  int dryFrames = 0;
  const std::vector<Received> audio = audioInFrameSteps(ear.packets(), dryFrames);
  const std::uint32_t sent = talker.framesSent();
  ASSERT_GE(sent, static_cast<std::uint32_t>(kShortStops) * 8u) << "the talker talked through every stop";
  const std::size_t periods = audio.size() + static_cast<std::size_t>(dryFrames);
  EXPECT_GE(periods * 100, std::size_t{sent} * 99)
      << "the server ran " << periods << " frames' ticks while the talker sent " << sent;
  EXPECT_GE(audio.size() * 100, std::size_t{sent} * 95)
      << "the listener heard " << audio.size() << " frames of the " << sent << " the talker sent";
  // Its latency control may play a pitch period twice here and there; more
  // would be audio heard twice.
  EXPECT_LE(audio.size() * 100, std::size_t{sent} * 102 + 200) << "the talker sent " << sent;
  std::cout << "the listener heard " << audio.size() << " frames of the " << sent << " the talker sent; " << dryFrames
            << " frames dry\n";
}

// A stop of a second is longer than the card's buffer (100 ms): the card
// keeps its last ten blocks and loses the rest, once. (Two seconds without
// a block is a failed device to the watchdog, which restarts it: a stop
// that long starts the card afresh.) The listener's
// stamps follow the ticks (one frame a packet, also across the stop), and
// the time the stamps lost against the host's clock is the stop less the
// ten blocks kept. The talker's frames that piled up meanwhile are drained
// by its latency control: the listener's delay comes back.
TEST_F(ServerStallTest, AStopLongerThanTheBuiltInCardsBufferLosesOnlyThePeriodsBeyondIt) {
  if (HasFailure()) return;
  Ear ear(*listenerClient_);
  Talker talker(*talkerClient_);
  ASSERT_TRUE(ear.waitForAudio(1, 10s)) << "the listener hears the talker";
  std::this_thread::sleep_for(2s);
  Steady::time_point stoppedAt;
  Steady::time_point continuedAt;
  {
    StopGuard guard{pid()};
    stoppedAt = Steady::now();
    ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(pid(), SIGCONT), 0);
    continuedAt = Steady::now();
  }
  std::this_thread::sleep_for(3s);
  talker.stop();
  waitForQuiet(ear, 10s);
  ear.stop();
  const std::string log = stopServer();

  int dryFrames = 0;
  const std::vector<Received> audio = audioInFrameSteps(ear.packets(), dryFrames);
  // A packet leaves when its tick runs; its stamp says where the tick lies
  // on the card's clock. The least lag of arrival behind stamp, before the
  // stop and once the server has settled after it, is the card's own pace.
  auto leastLag = [&](Steady::time_point from, Steady::time_point to) {
    std::optional<Steady::duration> least;
    for (const Received& packet : audio) {
      if (packet.at < from || packet.at >= to) continue;
      const Steady::duration lag = packet.at.time_since_epoch() -
                                   std::chrono::nanoseconds(std::int64_t{packet.timeStamp} * 1'000'000'000 / 48000);
      if (!least || lag < *least) least = lag;
    }
    return least;
  };
  const auto before = leastLag(stoppedAt - 1500ms, stoppedAt);
  const auto after = leastLag(continuedAt + 1s, talker.lastSent());
  ASSERT_TRUE(before && after) << "the listener heard the talker before and after the stop";
  // The stop as the server saw it ends when it got the processor again and
  // ran its first tick, which a busy machine may give it well after the
  // signal to go on: its first packet after the stop.
  const auto firstAfter =
      std::find_if(audio.begin(), audio.end(), [&](const Received& packet) { return packet.at >= continuedAt; });
  ASSERT_NE(firstAfter, audio.end());
  const Steady::duration stop = firstAfter->at - stoppedAt;
  const double keptBlocks = std::chrono::duration<double>(stop - (*after - *before)).count() / 0.010;
  EXPECT_NEAR(keptBlocks, 10.0, 2.5) << "of a " << std::chrono::duration<double>(stop).count() << " s stop";
  // No burst larger than the buffer: its ten blocks make five frames, a
  // block that fell due meanwhile may complete a sixth.
  const auto burst =
      std::count_if(firstAfter, audio.end(), [&](const Received& packet) { return packet.at < firstAfter->at + 5ms; });
  EXPECT_LE(burst, 6);
  // The card says it lost input, and the server's log says so.
  EXPECT_NE(log.find("1 overflow reported by the card"), std::string::npos) << log;
  // Its latency control drains what piled up: the listener's last frame
  // comes within the ceiling of its ring (120 ms at the talker's latency of
  // three frames) and a few periods of the talker's last.
  EXPECT_LT(ear.lastAudio() - talker.lastSent(), 250ms);
  std::cout << "kept " << keptBlocks << " blocks (" << burst << " frames at once) of a "
            << std::chrono::duration<double>(stop).count() << " s stop; the listener's last frame "
            << std::chrono::duration<double>(ear.lastAudio() - talker.lastSent()).count() << " s after the talker's; "
            << dryFrames << " frames dry\n";
}

}  // namespace
}  // namespace talvo
