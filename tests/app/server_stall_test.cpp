// The server as a process, on its virtual audio device, stopped again and
// again for 40 ms (as a busy machine or a paging system stops it) at every
// phase of a listener's frame: the listener's audio packets keep their
// sequence numbers one after the other and their time stamps only go
// forward, never back and never twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "app/core/HeadlessServer.h"
#include "client/TalvoClient.h"
#include "engine/EngineTables.h"
#include "engine/audio/OpusCodec.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using Steady = std::chrono::steady_clock;

constexpr int kStops = 60;
constexpr auto kStopLength = 40ms;
constexpr auto kFrame = 20ms;
constexpr auto kReplyWait = 10s;

std::uint16_t freeLoopbackPort() {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// A configuration folder whose server listens on 127.0.0.1 only, on `port`,
// with encryption on (its HTTP service shut) and nothing announced: "talker"
// talks on the first channel, "listener" hears it.
void prepareFolder(const fs::path& folder, std::uint16_t port) {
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
  config.userPreference().enableEncryption = true;
  ASSERT_TRUE(config.saveUserPreferencesOnly(false, false).file.ok);
}

std::unique_ptr<TalvoClient> loggedIn(std::uint16_t port, const char* name, std::uint8_t receiveMask) {
  auto client = std::make_unique<TalvoClient>(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  EXPECT_TRUE(client->exchangeKeys(kReplyWait)) << name;
  LoginCredentials credentials;
  credentials.name = name;
  credentials.password = "secret1";
  const auto reply = client->login(credentials, kReplyWait);
  EXPECT_TRUE(reply && reply->status == 0) << name << (reply ? " got status " + std::to_string(reply->status) : "");
  ClientHeaderFields fields;
  fields.receiveMask = receiveMask;
  EXPECT_TRUE(client->sendKeepalive(fields, {.activeGroup = 0})) << name;
  return client;
}

// Talks a steady 1 kHz tone, one 20 ms frame on the frame's schedule,
// until told to stop.
class Talker {
 public:
  explicit Talker(TalvoClient& client) : client_(client) {
    thread_ = std::thread([this] { talk(); });
  }
  ~Talker() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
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
      std::this_thread::sleep_until(start + (k + 1) * kFrame);
    }
  }

  TalvoClient& client_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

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
  prepareFolder(folder, port);
  if (HasFatalFailure()) return;

  ChildProcess server(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder.string(), "--audio-backend", "virtual"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.waitForError("Talvo Server started", 60s));
  auto talkerClient = loggedIn(port, "talker", 0x00);
  auto listenerClient = loggedIn(port, "listener", 0x01);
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
