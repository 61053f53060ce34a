// The server as a process on a real sound-card path: PortAudio's "pulse"
// device on the test sound server (a PulseAudio server of the test's own on
// a private socket), whose blocks drive the ticks, with a listener logged in
// for half a minute while a talker talks. A device on a busy machine does
// not deliver its blocks evenly: it holds a few back and hands them over
// together. The listener's time stamps must still follow the device's
// clock: never ahead of the host clock by more than two periods plus what
// the device's own clock may drift; and its packets keep their sequence
// numbers one after the other and their stamps going forward.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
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
#include "platform/TestSoundServer.h"
#include "support/Sanitizers.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::freeLoopbackPort;
using testing::sealedClient;
using testing::Talker;
using testing::TestSoundServer;
using Steady = std::chrono::steady_clock;

constexpr auto kRun = 30s;                 // how long the listener listens
constexpr auto kBaseline = 5s;             // the start of the run the lead is measured from
constexpr double kPeriod = 480 / 48000.0;  // one block, seconds
// The device's clock against the host's, at most. The test sound server's
// null devices are timed by the host's own clock, so their real drift is
// nil; 200 ppm is what a poor sound card's crystal may be off, and leaves
// room for the measurement. It is a bound, not measured from the stamps:
// ticks run for late blocks taken as lost build a lead at a steady rate
// too (thousands of ppm on a busy machine), which a drift measured from the
// stamps would take in and hide.
constexpr double kDriftBound = 200e-6;

// What the listener got, in order of arrival, with when it came.
struct Received {
  PacketType type;
  std::uint16_t sequence;
  std::uint32_t timeStamp;
  Steady::time_point at;
};

bool isAudio(PacketType type) {
  return type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended;
}

// Listens on its own thread, and says every second that it is still there
// and what it hears (a session that sends nothing for 20 s is dropped).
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
  std::uint64_t audioPackets() const { return audioPackets_.load(); }
  // When the first audio packet came (none yet: nullopt).
  std::optional<Steady::time_point> firstAudio() const {
    std::lock_guard lock(mutex_);
    return firstAudio_;
  }
  std::vector<Received> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  void listen() {
    Steady::time_point keptAlive = Steady::now();
    while (!stopping_) {
      if (Steady::now() - keptAlive >= 1s) {
        ClientHeaderFields fields;
        fields.receiveMask = 0x01;
        client_.sendKeepalive(fields, {.activeGroup = 0});
        keptAlive = Steady::now();
      }
      const auto packet = client_.receivePacket(50ms);
      const Steady::time_point at = Steady::now();
      if (!packet) continue;
      const auto header = parseServerHeader(*packet);
      if (!header) continue;
      const auto type = static_cast<PacketType>(header->type);
      std::lock_guard lock(mutex_);
      packets_.push_back({type, header->sequence, header->timeStamp, at});
      if (isAudio(type)) {
        if (!firstAudio_) firstAudio_ = at;
        ++audioPackets_;
      }
    }
  }

  TalvoClient& client_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> audioPackets_{0};
  mutable std::mutex mutex_;
  std::optional<Steady::time_point> firstAudio_;
  std::vector<Received> packets_;
  std::thread thread_;
};

std::string describe(const std::vector<Received>& packets, std::size_t at) {
  std::ostringstream text;
  for (std::size_t i = at >= 3 ? at - 3 : 0; i < std::min(packets.size(), at + 3); ++i) {
    text << (i == at ? " >" : "  ") << "type " << static_cast<int>(packets[i].type) << " seq " << packets[i].sequence
         << " ts " << packets[i].timeStamp << "\n";
  }
  return text.str();
}

// Reads the server's output while waiting (a full pipe would stop it) until
// `done` holds or `limit` passes.
bool waitDraining(ChildProcess& server, const std::function<bool()>& done, Steady::duration limit) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > until) return false;
    server.waitForError("\x01 never written", 100ms);
  }
  return true;
}

class ServerOnASoundCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::kUnderThreadSanitizer) {
      // The server's PortAudio reaches the sound server through its client
      // library, which is not instrumented for the checker.
      GTEST_SKIP() << "the sound server's client library is not instrumented for ThreadSanitizer";
    }
    std::string why;
    sound_ = TestSoundServer::start(why);
    if (!sound_) GTEST_SKIP() << "no sound server: " << why;
    std::string pattern = (fs::temp_directory_path() / "talvo-sound-card-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
    sound_.reset();
  }

  // Runs the server with the device "pulse" as its input and `output` as
  // its output device ("pulse" too: one duplex unit), the channel that
  // "talker" talks on fed by the device's input 1, and checks what its
  // listener hears for kRun.
  void listenFor30Seconds(const std::string& output) {
    const std::uint16_t port = freeLoopbackPort();
    testing::prepareTalkerListenerFolder(folder_, port, true, [&](ZRKConfiguration& config) {
      config.userPreference().audioInputDevice = "pulse";
      config.userPreference().audioOutputDevice = output;
      const ZRKConfiguredGroup* group = config.group(0);
      ASSERT_NE(group, nullptr);
      ASSERT_TRUE(
          config.setChannelText(group->groupChannelInt(0), ZRKConfiguration::ChannelText::inputNumber, "1").applied());
    });
    if (HasFatalFailure()) return;
    for (int attempt = 1;; ++attempt) {
      if (listenOnce(port, output, attempt == 1) || HasFailure()) return;
    }
  }

  // One run of the server; false when its device never ran at its start
  // and `mayRunAgain`.
  bool listenOnce(std::uint16_t port, const std::string& output, bool mayRunAgain) {
    // The sound server's socket reaches the server through this process's
    // environment.
    ChildProcess server(
        {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder_.string(), "--audio-backend", "portaudio"});
    EXPECT_TRUE(server.started());
    EXPECT_TRUE(server.waitForError("Talvo Server started", 60s));
    EXPECT_TRUE(server.waitForError("Input audio device initialized and running", 30s))
        << "the device must drive the ticks, not the fallback timer";
    if (HasFailure()) return true;
    auto talkerClient = sealedClient(port, "talker", 0x00);
    auto listenerClient = sealedClient(port, "listener", 0x01);
    if (HasFailure()) return true;
    Ear ear(*listenerClient);
    Talker talker(*talkerClient);
    EXPECT_TRUE(waitDraining(
        server, [&] { return ear.audioPackets() > 0; }, 10s))
        << "the listener hears the talker";
    if (HasFailure()) return true;
    // A device that ran drove the first tick at once. One that gave no
    // block for the watchdog's two seconds from its start (on a busy
    // machine the test sound server's ALSA plug-in can hold a new duplex
    // stream that long and then end it) was reported, and the first ticks
    // came from the fallback timer: such a run would measure the timer, not
    // the device, so the server runs once more. A device failure later in
    // the run fails the test below.
    server.waitForError("\x01 never written", 200ms);  // what was written before the first packet
    if (mayRunAgain && server.errorSoFar().find("audio device failure") != std::string::npos) {
      std::cerr << "the device gave no block at its start; running the server again:\n" << server.errorSoFar();
      talker.stop();
      ear.stop();
      ::kill(server.pid(), SIGTERM);
      server.finish(60s);
      return false;
    }
    const Steady::time_point first = *ear.firstAudio();
    waitDraining(
        server, [&] { return Steady::now() - first >= kRun; }, kRun + 10s);
    talker.stop();
    ear.stop();
    EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
    const testing::ProcessResult result = server.finish(60s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("audio device failure"), std::string::npos)
        << "the device stopped and the timer took over:\n"
        << result.err;
    // One duplex unit says only that the input runs; an output unit of its
    // own says so too.
    EXPECT_EQ(result.err.find("Output audio device initialized and running") != std::string::npos, output != "pulse")
        << result.err;

    const std::vector<Received> packets = ear.packets();
    std::vector<std::size_t> audio;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (isAudio(packets[i].type)) audio.push_back(i);
    }
    // 50 frames a second; a loaded machine may starve the talker of a few.
    EXPECT_GE(audio.size(), 1000u) << "too few frames to say anything";
    if (audio.size() < 1000u) return true;
    for (std::size_t k = 1; k < audio.size(); ++k) {
      const Received& before = packets[audio[k - 1]];
      const Received& after = packets[audio[k]];
      EXPECT_EQ(after.sequence, static_cast<std::uint16_t>(before.sequence + 1)) << describe(packets, audio[k]);
      EXPECT_GT(static_cast<std::int32_t>(after.timeStamp - before.timeStamp), 0) << "a stamp ran back or repeated\n"
                                                                                  << describe(packets, audio[k]);
    }
    std::optional<std::uint32_t> lastStamp;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (!isAudio(packets[i].type) && packets[i].type != PacketType::Keepalive) continue;
      if (lastStamp) {
        EXPECT_GE(static_cast<std::int32_t>(packets[i].timeStamp - *lastStamp), 0) << describe(packets, i);
      }
      lastStamp = packets[i].timeStamp;
    }

    // The lead of the stamps on the host clock. For each packet, its slip:
    // the time that passed until it arrived since the first packet less the
    // time its stamp says passed. A packet that left or arrived late slips
    // more, never less, so the least slip of the first seconds is where the
    // stamps stood against the host clock, and the least slip of the run
    // the most they led it. On a busy machine whole seconds of packets come
    // tens of milliseconds late (the sound server hands blocks over in
    // chunks, the processes wait their turn), so the start is measured over
    // five seconds: they hold packets that left and arrived at once.
    const Received& origin = packets[audio.front()];
    auto slip = [&](const Received& r) {  // arrival less stamp time, seconds
      const double stamped = static_cast<std::int32_t>(r.timeStamp - origin.timeStamp) / 48000.0;
      return std::chrono::duration<double>(r.at - origin.at).count() - stamped;
    };
    std::vector<double> floors;  // each second's least slip, for the report
    double reference = std::numeric_limits<double>::infinity();
    double leastSlip = std::numeric_limits<double>::infinity();
    double span = 0;
    for (std::size_t k : audio) {
      const double s = slip(packets[k]);
      span = std::chrono::duration<double>(packets[k].at - origin.at).count();
      if (packets[k].at - origin.at <= kBaseline) reference = std::min(reference, s);
      leastSlip = std::min(leastSlip, s);
      const auto second = static_cast<std::size_t>(span);
      if (floors.size() <= second) floors.resize(second + 1, std::numeric_limits<double>::infinity());
      floors[second] = std::min(floors[second], s);
    }
    const double lead = reference - leastSlip;
    const double allowed = 2 * kPeriod + kDriftBound * span;
    RecordProperty("leadMicroseconds", static_cast<int>(lead * 1e6));
    RecordProperty("leadPpm", static_cast<int>(lead / span * 1e6));
    std::ostringstream seconds;
    for (const double f : floors) {
      if (std::isinf(f)) {
        seconds << " -";
      } else {
        seconds << " " << std::lround(f * 1e3);
      }
    }
    EXPECT_LE(lead, allowed) << "over " << span << " s the stamps led the host clock by " << lead * 1e3 << " ms ("
                             << lead / span * 1e6 << " ppm); allowed " << allowed * 1e3
                             << " ms; each second's least slip, ms:" << seconds.str();
    return true;
  }

  std::unique_ptr<TestSoundServer> sound_;
  fs::path folder_;
};

// Input on "pulse", output on "default" (the same sound server through
// another device name): two units, the input's blocks drive the ticks.
TEST_F(ServerOnASoundCardTest, InputUnitDrivenStampsNeverLeadTheHostClockForHalfAMinute) {
  listenFor30Seconds("default");
}

// Input and output on "pulse": one duplex unit drives the ticks.
TEST_F(ServerOnASoundCardTest, DuplexUnitDrivenStampsNeverLeadTheHostClockForHalfAMinute) {
  listenFor30Seconds("pulse");
}

}  // namespace
}  // namespace talvo
