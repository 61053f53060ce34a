// The server as a process, on its virtual audio device, stopped again and
// again for 40 ms (as a busy machine or a paging system stops it) at every
// phase of a listener's frame: the listener's audio packets keep their
// sequence numbers one after the other and their time stamps only go
// forward, never back and never twice. The built-in card keeps what it
// recorded while the server was stopped, as a real card's buffer does, so
// a short stop costs the talkers nothing; a stop longer than that buffer
// loses the periods beyond it, once.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "engine/net/ClientPackets.h"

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
// The server's block on the built-in card (480 frames at 48 kHz: one mixing
// tick, half a listener's frame) and what the card keeps for a late reader
// (4,800 frames). Written out rather than read from the card's defaults, so
// that a card keeping less fails here.
constexpr auto kBlock = 10ms;
constexpr int kCardKeptBlocks = 10;
// The talker's ring at its latency of three frames: its jitter target, and
// its ceiling (two frames more), where it starts to drain, dropping frames
// until it is below the target.
constexpr int kJitterTargetFrames = 3;
constexpr int kRingCeilingFrames = 6;

// What the listener got, in order of arrival.
struct Received {
  PacketType type;
  std::uint16_t sequence;
  std::uint32_t timeStamp;
  Steady::time_point at;    // when the listener read it
  Steady::time_point sent;  // when its socket took it in: on loopback, when the server sent it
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
  // The socket's own receive times, read beside each datagram: a busy
  // machine may run this thread long after a packet came, and what the
  // tests weigh is when the server sent it.
  void listen() {
    const int socket = client_.duplicateSocket();
    const int on = 1;
    const bool stamped = socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    EXPECT_TRUE(stamped) << "the listener's socket stamps what it receives";
    std::vector<std::uint8_t> buffer(65536);
    // A session that sends nothing for 20 s is dropped: the listener says
    // every second that it is still there.
    auto lastKeepalive = Steady::now();
    while (stamped && !stopping_) {
      if (Steady::now() - lastKeepalive >= 1s) {
        ClientHeaderFields fields;
        fields.receiveMask = 0x01;
        client_.sendKeepalive(fields, {.activeGroup = 0});
        lastKeepalive = Steady::now();
      }
      pollfd poller{socket, POLLIN, 0};
      if (::poll(&poller, 1, 50) <= 0) continue;
      iovec part{buffer.data(), buffer.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t length = ::recvmsg(socket, &message, MSG_DONTWAIT);
      const Steady::time_point now = Steady::now();
      timespec wallNow{};
      ::clock_gettime(CLOCK_REALTIME, &wallNow);
      if (length <= 0) continue;
      // The stamp is on the wall clock: how long ago it was, on the steady one.
      Steady::time_point sent = now;
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec wallSent{};
        std::memcpy(&wallSent, CMSG_DATA(item), sizeof wallSent);
        sent = now - std::chrono::nanoseconds((std::int64_t{wallNow.tv_sec} - wallSent.tv_sec) * 1'000'000'000 +
                                              (wallNow.tv_nsec - wallSent.tv_nsec));
      }
      ByteSpan datagram(buffer.data(), static_cast<std::size_t>(length));
      std::optional<Bytes> opened;
      if (datagram.front() == kSealedMarker) {
        opened = client_.open(datagram);
        if (!opened) continue;
        datagram = ByteSpan(*opened);
      }
      const auto header = parseServerHeader(datagram);
      if (!header) continue;
      const auto type = static_cast<PacketType>(header->type);
      {
        std::lock_guard lock(mutex_);
        packets_.push_back({type, header->sequence, header->timeStamp, now, std::min(sent, now)});
      }
      if (type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended) {
        lastAudio_ = now.time_since_epoch().count();
        ++audioPackets_;
      }
    }
    if (socket >= 0) ::close(socket);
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

// One stop the test made: from just before the signal to stop to just
// after the signal to go on returned.
struct Stop {
  Steady::time_point from;
  Steady::time_point to;
};

// A tick's place on the card's clock against the host's: when its packet
// went less where its stamp lies. Each tick's stamp is one period after the
// one before, so this grows by exactly the periods the card never had a
// tick for (lost to its buffer's overflow, or finding no room in the
// engine) and otherwise only by how late the server ran the tick, never
// less: the least over a stretch of time is the card's place then.
struct Lag {
  Steady::time_point sent;
  Steady::duration lag;
  std::int64_t stamp;  // the packet's stamp, unwrapped from the first
};

std::vector<Lag> lagsOf(const std::vector<Received>& audio) {
  std::vector<Lag> lags;
  std::int64_t stamp = 0;
  for (std::size_t k = 0; k < audio.size(); ++k) {
    if (k > 0) stamp += static_cast<std::int32_t>(audio[k].timeStamp - audio[k - 1].timeStamp);
    lags.push_back({audio[k].sent,
                    audio[k].sent.time_since_epoch() - std::chrono::nanoseconds(stamp * 1'000'000'000 / 48000), stamp});
  }
  return lags;
}

std::optional<Steady::duration> leastLag(const std::vector<Lag>& lags, Steady::time_point from, Steady::time_point to) {
  std::optional<Steady::duration> least;
  for (const Lag& lag : lags) {
    if (lag.sent < from || lag.sent >= to) continue;
    if (!least || lag.lag < *least) least = lag.lag;
  }
  return least;
}

// A stretch of time in which the server sent the listener nothing from its
// ticks (audio, or a keepalive with its tick's stamp): its process stopped,
// its card's reader held up, or the talker's ring ran dry. The engine may
// have been running behind its card when it began (it keeps up to ten
// blocks), and the card's reader was silent that much longer: as much as
// the packet before it went later than the packets since the silence
// before.
struct Silence {
  Steady::time_point from;
  Steady::time_point to;
  Steady::duration behind{};  // how much later than its best the packet before it went
  Steady::duration length() const { return to - from; }
  Steady::duration ofTheCard() const { return to - from + behind; }
};

// Those that began before `until` (when the talker stopped: the silence
// after its last frame played out accounts for nothing).
std::vector<Silence> silencesOf(const std::vector<Received>& packets, Steady::time_point until) {
  std::vector<Received> ticks;
  std::copy_if(packets.begin(), packets.end(), std::back_inserter(ticks),
               [](const Received& packet) { return isAudio(packet.type) || packet.type == PacketType::Keepalive; });
  std::vector<Steady::duration> lags;
  std::int64_t stamp = 0;
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    if (k > 0) stamp += static_cast<std::int32_t>(ticks[k].timeStamp - ticks[k - 1].timeStamp);
    lags.push_back(ticks[k].sent.time_since_epoch() - std::chrono::nanoseconds(stamp * 1'000'000'000 / 48000));
  }
  std::vector<Silence> silences;
  for (std::size_t k = 1; k < ticks.size() && ticks[k - 1].sent < until; ++k) {
    // Weighed against the packets since the silence before (where the card
    // may have lost what this silence is to account for), within a second.
    Steady::duration least = lags[k - 1];
    for (std::size_t j = k - 1; j-- > 0 && ticks[j].sent > ticks[k - 1].sent - 1s;) {
      if (ticks[j + 1].sent - ticks[j].sent > kFrame * 3 / 2) break;
      least = std::min(least, lags[j]);
    }
    silences.push_back({ticks[k - 1].sent, ticks[k].sent, lags[k - 1] - least});
  }
  return silences;
}

double seconds(Steady::duration length) { return std::chrono::duration<double>(length).count(); }

// The most blocks the card can have lost in a silence of the server: the
// blocks that fell due in it, less the ten it keeps. The card's reader woke
// for the last block before the silence no earlier than a period before
// the last packet went, and for the first after it no later than the
// first packet went; the engine sends a frame's packet within the period
// after its block came. A loss elsewhere has no silence to account for it.
std::int64_t blocksLostAtMost(Steady::duration silence) {
  const std::int64_t due = (silence + kBlock - Steady::duration(1)) / kBlock;
  return std::max<std::int64_t>(0, due - (kCardKeptBlocks - 1));
}

// The frames that fell due in a gap longer than two frames: a tick that
// comes while the talker's frame is that late finds its ring, a frame or
// more deep, dry.
std::int64_t framesWithin(Steady::duration gap) { return gap > 2 * kFrame ? (gap + kFrame - 1ns) / kFrame : 0; }

std::string describeSilences(const std::vector<Silence>& silences, Steady::time_point origin) {
  std::vector<Silence> longest = silences;
  std::sort(longest.begin(), longest.end(), [](const Silence& a, const Silence& b) { return a.length() > b.length(); });
  longest.resize(std::min<std::size_t>(longest.size(), 5));
  std::ostringstream text;
  text << "the server's longest silences:";
  for (const Silence& silence : longest) {
    text << " " << seconds(silence.length()) * 1000 << " ms at " << seconds(silence.from - origin) << " s;";
  }
  return text.str();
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
// makes its tick: the card's clock, as the listener's stamps tell it, loses
// against the host's only where a silence of the server was longer than the
// card's buffer (a busy machine stops the process longer than the test asks
// now and then). A card that kept nothing would lose three blocks of every
// stop. The listener hears every frame the talker sent, or a moment of
// silence in its place where the held blocks' ticks came before the
// talker's packets that waited out the same stop (or a frame the talker's
// own thread sent late): the talker's latency control later takes back the
// delay that added, a frame for each dry one.
TEST_F(ServerStallTest, OnTheBuiltInCardTheListenerHearsEveryFrameTheTalkerSentThroughShortStops) {
  if (HasFailure()) return;
  Ear ear(*listenerClient_);
  Talker talker(*talkerClient_);
  ASSERT_TRUE(ear.waitForAudio(1, 10s)) << "the listener hears the talker";
  // A second before the first stop and after the last places the card's
  // clock against the host's.
  std::this_thread::sleep_for(1s);
  std::vector<Stop> stops;
  {
    StopGuard guard{pid()};
    for (int stop = 0; stop < kShortStops; ++stop) {
      std::this_thread::sleep_for(kStopEvery - kStopLength);
      Stop made;
      made.from = Steady::now();
      ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(kStopLength);
      ASSERT_EQ(::kill(pid(), SIGCONT), 0);
      made.to = Steady::now();
      stops.push_back(made);
    }
  }
  std::this_thread::sleep_for(1s);
  talker.stop();
  waitForQuiet(ear, 10s);
  ear.stop();
  const std::string log = stopServer();

  int dryFrames = 0;
  const std::vector<Received> packets = ear.packets();
  const std::vector<Received> audio = audioInFrameSteps(packets, dryFrames);
  const std::uint32_t sent = talker.framesSent();
  ASSERT_GE(sent, static_cast<std::uint32_t>(kShortStops) * 8u) << "the talker talked through every stop";
  const std::vector<Lag> lags = lagsOf(audio);
  const auto before = leastLag(lags, audio.front().sent, stops.front().from);
  const auto after = leastLag(lags, stops.back().to + 300ms, talker.lastSent());
  ASSERT_TRUE(before && after) << "the listener heard the talker before the first stop and after the last";
  const std::int64_t lostBlocks = std::llround(seconds(*after - *before) / seconds(kBlock));
  const std::vector<Silence> silences = silencesOf(packets, talker.lastSent());
  const testing::ReportedLosses reported = testing::reportedLosses(log);
  std::int64_t accounted = static_cast<std::int64_t>(reported.blocksWithoutRoom);
  for (const Silence& silence : silences) accounted += blocksLostAtMost(silence.ofTheCard());
  std::ostringstream stopLengths;
  Steady::duration longestStop{};
  for (const Stop& stop : stops) longestStop = std::max(longestStop, stop.to - stop.from);
  stopLengths << "the longest stop made " << seconds(longestStop) * 1000 << " ms; "
              << describeSilences(silences, audio.front().sent);
  EXPECT_LE(lostBlocks, accounted) << "the card's clock lost " << lostBlocks << " blocks against the host's; "
                                   << stopLengths.str() << "\n"
                                   << log;
  // Whatever the card lost, the server says so.
  if (lostBlocks > 0) {
    EXPECT_GT(reported.overflows + reported.blocksWithoutRoom, 0u) << log;
  }

  // A dry frame: the talker's frame came later than its ring ran, in a
  // silence of the server or a gap of the talker's own. The frames that
  // came in a bunch after such a gap may find the ring at its ceiling
  // instead (the server took them in before its ticks caught up), and it
  // drains them.
  std::int64_t dryAccounted = 0;
  for (const Silence& silence : silences) dryAccounted += framesWithin(silence.length());
  const std::vector<Steady::time_point> sendTimes = talker.sendTimes();
  for (std::size_t k = 1; k < sendTimes.size(); ++k) dryAccounted += framesWithin(sendTimes[k] - sendTimes[k - 1]);
  EXPECT_LE(dryFrames, dryAccounted) << stopLengths.str();
  // Every frame the talker sent is heard, or was drained or stands for
  // delay its latency control took back, as far as the gaps above and the
  // ticks the card lost account for: a drain takes the ring below its
  // target, which a stretch by pitch periods may not have made up by the
  // end, and the last frame may be heard in part.
  const std::int64_t heard = static_cast<std::int64_t>(audio.size());
  const std::int64_t lostFrames = (std::max<std::int64_t>(lostBlocks, 0) + 1) / 2;
  EXPECT_LE(std::int64_t{sent} - heard, dryAccounted + lostFrames + kJitterTargetFrames + 1)
      << "the listener heard " << heard << " frames of the " << sent << " the talker sent; " << dryFrames
      << " dry; the card lost " << lostBlocks << " blocks";
  // Its latency control may play a pitch period twice while the ring is
  // below its reference, never more than fills it to its ceiling; more
  // would be audio heard twice.
  EXPECT_LE(heard, std::int64_t{sent} + kRingCeilingFrames) << "the talker sent " << sent;
  std::cout << "the listener heard " << heard << " frames of the " << sent << " the talker sent; " << dryFrames
            << " frames dry (" << dryAccounted << " accounted for); the card lost " << lostBlocks << " blocks ("
            << accounted << " accounted for); " << stopLengths.str() << "\n";
}

// A stop of a second is longer than the card's buffer (100 ms): the card
// keeps its last ten blocks and loses the rest, once. (Two seconds without
// a block is a failed device to the watchdog, which restarts it: a stop
// that long starts the card afresh.) The listener's stamps follow the ticks
// (one frame a packet, also across the stop), and the time the card's clock
// lost against the host's is the server's silence less the ten blocks
// kept. The talker's frames that piled up meanwhile are drained by its
// latency control: the listener's delay comes back. (How the card paces
// the blocks it kept, four at once and the rest at twice its pace, depends
// on when a busy machine runs its reader: VirtualCardClockCases and
// BuiltInCardBurstTest check it in emulated time.)
TEST_F(ServerStallTest, AStopLongerThanTheBuiltInCardsBufferLosesOnlyThePeriodsBeyondIt) {
  if (HasFailure()) return;
  Ear ear(*listenerClient_);
  Talker talker(*talkerClient_);
  ASSERT_TRUE(ear.waitForAudio(1, 10s)) << "the listener hears the talker";
  std::this_thread::sleep_for(2s);
  Stop stop;
  Steady::time_point continuing;  // just before the signal to go on
  {
    StopGuard guard{pid()};
    stop.from = Steady::now();
    ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1s);
    continuing = Steady::now();
    ASSERT_EQ(::kill(pid(), SIGCONT), 0);
    stop.to = Steady::now();
  }
  std::this_thread::sleep_for(3s);
  talker.stop();
  waitForQuiet(ear, 10s);
  ear.stop();
  const std::string log = stopServer();

  int dryFrames = 0;
  const std::vector<Received> packets = ear.packets();
  const std::vector<Received> audio = audioInFrameSteps(packets, dryFrames);
  const std::vector<Lag> lags = lagsOf(audio);
  const auto before = leastLag(lags, stop.from - 1500ms, stop.from);
  const auto after = leastLag(lags, stop.to + 1s, talker.lastSent());
  ASSERT_TRUE(before && after) << "the listener heard the talker before and after the stop";
  // The server's silence that held the stop: from its last packet before
  // to its first after, as they went (the listener may read them later).
  const std::vector<Silence> silences = silencesOf(packets, talker.lastSent());
  const auto held = std::max_element(silences.begin(), silences.end(), [&](const Silence& a, const Silence& b) {
    auto overlap = [&](const Silence& silence) { return silence.from <= stop.to && silence.to >= stop.from; };
    return std::make_pair(overlap(a), a.length()) < std::make_pair(overlap(b), b.length());
  });
  ASSERT_NE(held, silences.end());
  ASSERT_TRUE(held->from <= stop.to && held->to >= stop.from) << "the server sent nothing while stopped";
  // Blocks the card may have lost elsewhere in the time measured, and
  // silences that may have cost an overflow of their own.
  std::int64_t elsewhere = static_cast<std::int64_t>(testing::reportedLosses(log).blocksWithoutRoom);
  for (auto silence = silences.begin(); silence != silences.end(); ++silence) {
    if (silence == held || blocksLostAtMost(silence->ofTheCard()) == 0) continue;
    if (silence->to > stop.from - 1500ms && silence->from < talker.lastSent()) {
      elsewhere += blocksLostAtMost(silence->ofTheCard());
    }
  }
  // The blocks the card kept: from the first after the stop to the one its
  // reader found due when the server went on. That frame would have gone,
  // had the card not been held, where its stamp lies on the card's clock
  // after the loss; the reader went on no earlier than the signal to go on
  // and no later than the frame went. (The frame may have begun in a block
  // the card handed over before the stop.)
  const auto firstAfter = std::find_if(lags.begin(), lags.end(), [&](const Lag& lag) { return lag.sent > held->from; });
  ASSERT_NE(firstAfter, lags.end());
  const Steady::time_point dueFirstAfter = Steady::time_point(std::chrono::duration_cast<Steady::duration>(
      std::chrono::nanoseconds(firstAfter->stamp * 1'000'000'000 / 48000) + *after));
  // (Blocks the engine was behind with when the stop came were handed
  // over before it.)
  const double keptAtLeast = seconds(continuing - dueFirstAfter - held->behind) / seconds(kBlock);
  const double keptAtMost = seconds(firstAfter->sent - dueFirstAfter) / seconds(kBlock) + 2;
  EXPECT_LE(keptAtLeast, kCardKeptBlocks + 1) << "of a " << seconds(held->length()) << " s silence";
  EXPECT_GE(keptAtMost + static_cast<double>(elsewhere), kCardKeptBlocks - 1)
      << "of a " << seconds(held->length()) << " s silence; " << describeSilences(silences, audio.front().sent);
  // The card says it lost input, and the server's log says so. (How many
  // times is not bounded here: a busy machine may hold the card's thread
  // past its buffer while the listener cannot see it, before the listener
  // logged in or after the talker's last frame. That the card reports a
  // gap once, with the block after it, the card's own tests check against
  // its thread's record of every late wake.)
  EXPECT_GE(testing::reportedLosses(log).overflows, 1u) << log;
  // Its latency control drains what piled up: when the talker's last frame
  // went, its ring held no more than its ceiling, so the listener heard
  // that many frames after it at most (and the last one itself). The tick
  // then running lies on the card's clock where the host's time less the
  // card's lag puts it.
  const std::int64_t stampAtLastSend =
      std::chrono::duration_cast<std::chrono::nanoseconds>(talker.lastSent().time_since_epoch() - *after).count() *
      48000 / 1'000'000'000;
  const auto heardAfter =
      std::count_if(lags.begin(), lags.end(), [&](const Lag& lag) { return lag.stamp > stampAtLastSend; });
  EXPECT_LE(heardAfter, kRingCeilingFrames + 1);
  std::cout << "kept " << keptAtLeast << " to " << keptAtMost << " blocks of a " << seconds(held->length())
            << " s silence (a " << seconds(stop.to - stop.from) << " s stop); " << heardAfter
            << " frames heard after the talker's last; " << dryFrames << " frames dry; "
            << describeSilences(silences, audio.front().sent) << "\n";
}

}  // namespace
}  // namespace talvo
