// The server as a process on a real sound-card path: PortAudio's "pulse"
// device on the test sound server (a PulseAudio server of the test's own on
// a private socket), whose blocks drive the ticks, with a listener logged in
// for half a minute. The test plays a known signal into the device: a ramp
// that climbs by one 16-bit step a sample, which the listener hears back
// bit for bit as 16-bit PCM. While a sound card drives the ticks, every
// block it delivers makes one tick carrying that block: the listener hears
// every delivered block once, in order, and its stamps step by exactly one
// period. A tick added for a block the device was thought to have lost is
// heard as silence or as a stamp that steps two periods; a delivered block
// dropped to pay such a tick back, as a ramp that jumps on; a block taken
// twice, as a ramp that runs back. A device on a busy machine does not
// deliver its blocks evenly: it holds a few back and hands them over
// together. The listener's time stamps must still follow the device's
// clock: never ahead of the host clock by more than two periods plus what
// the device's own clock may drift; and its packets keep their sequence
// numbers one after the other and their stamps going forward. What the
// listener's own socket dropped is told apart by the socket's count and
// held against nobody.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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
using testing::TestSoundServer;
using Steady = std::chrono::steady_clock;

constexpr auto kRun = 30s;      // how long the listener listens
constexpr auto kBaseline = 5s;  // the start of the run the lead is measured from
constexpr int kBlockFrames = 480;
constexpr double kPeriod = kBlockFrames / 48000.0;  // one block, seconds
// The least share of the periods listened for that the server sends a
// packet for. A quiet machine's device delivers every block; a busy one's
// loses some in the sound server's plug-in (a duplex unit beside six
// busy loops delivered 83 % of them here, and a listener on a CI machine at
// load 30 heard 63 %). Above one in two, so that a server that sends for
// every other block, or stops half-way, falls below it.
constexpr double kLeastSentShare = 0.55;
// The least share of what the server sent that the listener must hear for
// the run to tell anything.
constexpr double kLeastHeardShare = 0.5;
// The device's clock against the host's, at most. The test sound server's
// null devices are timed by the host's own clock, so their real drift is
// nil; 200 ppm is what a poor sound card's crystal may be off, and leaves
// room for the measurement. It is a bound, not measured from the stamps:
// ticks run for late blocks taken as lost build a lead at a steady rate
// too (thousands of ppm on a busy machine), which a drift measured from the
// stamps would take in and hide.
constexpr double kDriftBound = 200e-6;

// The ramp played into the device: sample n holds (n mod kRampLength) + 1
// in 16-bit units, so it is never silence, and a break in it tells a
// repeat (it runs back) from a gap (it jumps on) and from inserted silence
// (zeros). Device blocks need not start where the player's writes do: the
// ramp is checked sample by sample.
constexpr int kRampLength = 32767;
// The null sink the ramp is played into: float samples at the server's rate
// in one channel pass it unchanged, and its monitor is the server's input.
constexpr const char* kRampSink = "talvo_ramp_sink";

float rampSample(std::uint64_t n) { return static_cast<float>(n % kRampLength + 1) / 32767.0f; }

// What the listener got, in order of arrival, with when it came, how many
// datagrams its socket had dropped for want of room when it was queued
// (the socket's running count), and the samples of a packet of one block
// of 16-bit PCM (else none).
struct Received {
  PacketType type;
  std::uint16_t sequence;
  std::uint32_t timeStamp;
  Steady::time_point at;
  std::uint32_t socketDrops;
  std::vector<std::int16_t> pcm;
};

bool isAudio(PacketType type) {
  return type == PacketType::Audio || type == PacketType::AudioWithPrivateText || type == PacketType::AudioExtended;
}

// A listener at the lowest latency: it is sent every tick's mix as 16-bit
// PCM, exactly as mixed.
ClientHeaderFields pcmListenerFields() {
  ClientHeaderFields fields;
  fields.latency = 0;
  fields.receiveMask = 0x01;
  return fields;
}

std::unique_ptr<TalvoClient> pcmListener(std::uint16_t port) {
  auto client = std::make_unique<TalvoClient>(TalvoClient::Options{.host = "127.0.0.1", .port = port});
  EXPECT_TRUE(client->exchangeKeys(10s));
  const auto reply = client->login(testing::talkerListenerLogin("listener"), 10s, pcmListenerFields());
  EXPECT_TRUE(reply && reply->status == 0) << (reply ? "status " + std::to_string(reply->status) : "no reply");
  EXPECT_TRUE(client->sendKeepalive(pcmListenerFields(), {.activeGroup = 0}));
  return client;
}

// Listens on its own thread, and says every second that it is still there
// and what it hears (a session that sends nothing for 20 s is dropped).
// The server sends a packet a period whether or not anyone reads it: on a
// busy machine this thread can wait its turn for a second and more, and a
// socket with the system's default room (about 90 of these packets) then
// drops the rest, which the test would take for packets the server never
// sent. So the socket gets room for the whole run where the system allows
// it, and says what it dropped all the same: every datagram carries the
// socket's count of drops, which tells the listener's losses from the
// server's.
class Ear {
 public:
  Ear(TalvoClient& client, std::uint16_t serverPort) : client_(client), serverPort_(serverPort) {
    socket_ = client_.duplicateSocket();
    if (socket_ < 0) {
      ADD_FAILURE() << "the listener's socket cannot be duplicated";
      return;
    }
    roomAsked();
    const int on = 1;
    if (::setsockopt(socket_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
      ADD_FAILURE() << "the listener's socket cannot count its drops: " << std::strerror(errno);
    }
    packets_.reserve(static_cast<std::size_t>(2 * std::chrono::duration<double>(kRun).count() / kPeriod));
    thread_ = std::thread([this] { listen(); });
  }
  ~Ear() {
    stop();
    if (socket_ >= 0) ::close(socket_);
  }
  Ear(const Ear&) = delete;
  Ear& operator=(const Ear&) = delete;

  void stop() {
    if (!stopping_.exchange(true)) stoppedAt_ = Steady::now();
    if (thread_.joinable()) thread_.join();
  }
  // When it stopped listening.
  Steady::time_point stoppedAt() const { return stoppedAt_; }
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
  // The room the socket got for datagrams waiting to be read, bytes.
  int room() const {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    ::getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return bytes;
  }

 private:
  // Room for the whole run's packets: the privileged call may pass the
  // system's ceiling, the ordinary one is held to it.
  void roomAsked() const {
    const int wanted = 16 << 20;
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) == 0) return;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  }

  void listen() {
    Steady::time_point keptAlive = Steady::now();
    std::vector<std::uint8_t> datagram(65536);
    while (!stopping_) {
      if (Steady::now() - keptAlive >= 1s) {
        client_.sendKeepalive(pcmListenerFields(), {.activeGroup = 0});
        keptAlive = Steady::now();
      }
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      std::uint32_t drops = 0;
      const std::optional<std::size_t> length = receive(datagram, drops);
      const Steady::time_point at = Steady::now();
      if (!length) continue;
      take(ByteSpan(datagram.data(), *length), at, drops);
    }
  }

  // One datagram from the server and the socket's drop count when it was
  // queued; nullopt for anything else.
  std::optional<std::size_t> receive(std::vector<std::uint8_t>& datagram, std::uint32_t& drops) const {
    sockaddr_in sender{};
    iovec piece{datagram.data(), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(socket_, &message, MSG_DONTWAIT);
    if (length < 0 || sender.sin_port != htons(serverPort_)) return std::nullopt;
    // The count comes only once the socket has dropped something.
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(&drops, CMSG_DATA(part), sizeof drops);
      }
    }
    return static_cast<std::size_t>(length);
  }

  void take(ByteSpan datagram, Steady::time_point at, std::uint32_t drops) {
    std::optional<Bytes> opened;
    if (!datagram.empty() && datagram[0] == kSealedMarker) {
      opened = client_.open(datagram);
      if (!opened) return;
      datagram = ByteSpan(*opened);
    }
    const auto header = parseServerHeader(datagram);
    if (!header) return;
    const auto type = static_cast<PacketType>(header->type);
    std::vector<std::int16_t> pcm;
    if (isAudio(type)) {
      const auto audio = TalvoClient::parseServerAudio(datagram);
      if (audio && audio->mainPayload.size() == 2u * kBlockFrames) {
        pcm.resize(kBlockFrames);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
          pcm[i] = static_cast<std::int16_t>(audio->mainPayload[2 * i] | audio->mainPayload[2 * i + 1] << 8);
        }
      }
    }
    std::lock_guard lock(mutex_);
    packets_.push_back({type, header->sequence, header->timeStamp, at, drops, std::move(pcm)});
    if (isAudio(type)) {
      if (!firstAudio_) firstAudio_ = at;
      ++audioPackets_;
    }
  }

  TalvoClient& client_;
  std::uint16_t serverPort_;
  int socket_ = -1;
  std::atomic<bool> stopping_{false};
  Steady::time_point stoppedAt_;  // set by the thread that stops it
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

// Plays the ramp into a sink of the test sound server with the sound
// server's own player, fed from a thread through a socket. The player holds
// two seconds in its buffer, which covers a busy machine; should it still
// run dry, the sink plays silence in the ramp's place and the player says
// so in its log.
class RampPlayer {
 public:
  static constexpr const char* kPlayer = "/usr/bin/pacat";

  RampPlayer(const std::string& sink, const fs::path& log) : log_(log) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    feed_ = ends[0];
    const int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args = {kPlayer,        "--playback",       "--raw",
                                     "--verbose",    "--device=" + sink, "--format=float32le",
                                     "--rate=48000", "--channels=1",     "--volume=65536"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFile, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFile, STDERR_FILENO);
    if (logFile < 0 || posix_spawn(&pid_, kPlayer, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (logFile >= 0) ::close(logFile);
    if (pid_ > 0) thread_ = std::thread([this] { play(); });
  }
  ~RampPlayer() { stop(); }
  RampPlayer(const RampPlayer&) = delete;
  RampPlayer& operator=(const RampPlayer&) = delete;

  bool started() const { return pid_ > 0; }
  // What the player wrote, and how often it said it ran dry.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t underruns() const { return testing::occurrences(log(), "Stream underrun"); }

  void stop() {
    stopping_ = true;
    // The player's end closes with it, so a feed waiting for room ends too.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    if (feed_ >= 0) ::close(feed_);
    feed_ = -1;
  }

 private:
  void play() {
    std::vector<float> chunk(kBlockFrames * 10);
    std::uint64_t n = 0;
    while (!stopping_) {
      for (float& sample : chunk) sample = rampSample(n++);
      const auto* bytes = reinterpret_cast<const char*>(chunk.data());
      std::size_t left = chunk.size() * sizeof(float);
      while (left > 0) {
        const ssize_t sent = ::send(feed_, bytes, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes += sent;
        left -= static_cast<std::size_t>(sent);
      }
    }
  }

  fs::path log_;
  int feed_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What the listener heard of the ramp, from its first sample on: the
// breaks in it and where the first were. The engine moves whole blocks, so
// its faults show where one block ends and the next begins; a break inside
// a block is the device path's own (on a machine loaded far beyond its
// means the sound server's plug-in can hand over a block that skips or
// repeats part of what was played), counted apart.
struct RampHeard {
  std::uint64_t samples = 0;
  int ranBack = 0;  // between blocks: samples heard before came again
  std::int64_t ranBackSamples = 0;
  int jumped = 0;  // between blocks: samples never heard
  std::int64_t jumpedSamples = 0;
  int silences = 0;  // between blocks: silence, a period without the device's input
  std::int64_t silentSamples = 0;
  int insideBlocks = 0;                     // breaks of any kind inside a block
  int foreign = 0;                          // packets without one block of 16-bit PCM, or samples off the ramp
  std::vector<std::int64_t> skippedBefore;  // per packet: the samples the ramp jumped on at its start
  std::vector<std::string> firstBreaks;     // the first few, where and what

  std::string summary() const {
    std::ostringstream text;
    text << samples << " ramp samples heard; between blocks: ran back " << ranBack << " times (" << ranBackSamples
         << " samples), jumped on " << jumped << " times (" << jumpedSamples << " samples), silent " << silences
         << " times (" << silentSamples << " samples in all); " << insideBlocks << " breaks inside blocks; " << foreign
         << " packets or samples off the ramp";
    if (!firstBreaks.empty()) text << "; first breaks:";
    for (const std::string& at : firstBreaks) text << "\n  " << at;
    return text.str();
  }
};

// Per audio packet heard: how many audio packets just before it the
// listener's socket dropped. Sequence numbers step only for audio packets
// sent, and each datagram carries the socket's drop count when it was
// queued: the packets missing between two heard are the listener's as far
// as its socket dropped as many (a keepalive it dropped counts there too).
std::vector<int> droppedBefore(const std::vector<Received>& packets, const std::vector<std::size_t>& audio) {
  std::vector<int> dropped(audio.size(), 0);
  for (std::size_t k = 1; k < audio.size(); ++k) {
    const Received& before = packets[audio[k - 1]];
    const Received& after = packets[audio[k]];
    const int missing = static_cast<std::int16_t>(after.sequence - before.sequence) - 1;
    const auto socketDropped = static_cast<std::int64_t>(after.socketDrops - before.socketDrops);
    dropped[k] = static_cast<int>(std::clamp<std::int64_t>(missing, 0, socketDropped));
  }
  return dropped;
}

// Follows the ramp through the listener's audio packets in order. A sample
// that is not the one after the last is a break: zero is silence; a later
// ramp sample is a jump on, an earlier one a run back (the ramp's cycle is
// 0.68 s: a distance of more than half of it is taken the other way). The
// ramp goes on through packets the listener's socket dropped, a block each.
RampHeard hearRamp(const std::vector<Received>& packets, const std::vector<std::size_t>& audio,
                   const std::vector<int>& dropped) {
  RampHeard heard;
  std::optional<int> last;
  bool silent = false;
  auto note = [&](const Received& packet, std::size_t i, const std::string& what) {
    if (heard.firstBreaks.size() >= 8) return;
    heard.firstBreaks.push_back("seq " + std::to_string(packet.sequence) + " ts " + std::to_string(packet.timeStamp) +
                                " sample " + std::to_string(i) + ": " + what);
  };
  heard.skippedBefore.assign(audio.size(), 0);
  for (std::size_t p = 0; p < audio.size(); ++p) {
    const Received& packet = packets[audio[p]];
    if (last && dropped[p] > 0) last = (*last - 1 + dropped[p] * kBlockFrames) % kRampLength + 1;
    if (packet.pcm.empty()) {
      if (last) {
        ++heard.foreign;
        note(packet, 0, "no block of 16-bit PCM");
      }
      continue;
    }
    for (std::size_t i = 0; i < packet.pcm.size(); ++i) {
      const int sample = packet.pcm[i];
      if (!last) {
        if (sample == 0) continue;  // before the ramp reached the device
        last = sample;
        ++heard.samples;
        continue;
      }
      if (sample == 0) {
        if (!silent) {
          ++(i == 0 ? heard.silences : heard.insideBlocks);
          note(packet, i, "silence after " + std::to_string(*last));
        }
        silent = true;
        ++heard.silentSamples;
        continue;
      }
      silent = false;
      if (sample < 0 || sample > kRampLength) {
        ++heard.foreign;
        note(packet, i, std::to_string(sample) + " is no ramp sample");
        continue;
      }
      ++heard.samples;
      const int expected = *last % kRampLength + 1;
      const int ahead = (sample - expected + kRampLength) % kRampLength;
      if (ahead != 0) {
        const bool on = ahead < kRampLength / 2;
        note(packet, i,
             std::to_string(sample) + " after " + std::to_string(*last) + (on ? ": jumped on" : ": ran back"));
        if (i != 0) {
          ++heard.insideBlocks;
        } else if (on) {
          ++heard.jumped;
          heard.jumpedSamples += ahead;
          heard.skippedBefore[p] = ahead;
        } else {
          ++heard.ranBack;
          heard.ranBackSamples += kRampLength - ahead;
        }
      }
      last = sample;
    }
  }
  return heard;
}

// Of what the server sent the listener, between its first and its last
// audio packet heard: the sequence numbers tell how many it sent, the
// socket's drop count how many of those the listener's own socket lost.
struct Delivery {
  std::uint64_t heard = 0;
  std::uint64_t sent = 0;
  std::uint64_t listenerDropped = 0;
  double listened = 0;  // seconds, from the first audio packet until the listener stopped
  int room = 0;         // the listener socket's room, bytes

  double heardShare() const { return sent == 0 ? 0 : static_cast<double>(heard) / static_cast<double>(sent); }
  double sentShare() const { return listened <= 0 ? 0 : static_cast<double>(sent) * kPeriod / listened; }
  std::string summary() const {
    std::ostringstream text;
    text << sent << " audio packets sent in " << listened << " s of listening (" << std::lround(sentShare() * 100)
         << " % of its periods); " << heard << " heard, " << listenerDropped << " dropped by the listener's socket ("
         << room << " bytes of room)";
    return text.str();
  }
};

Delivery tallyDelivery(const std::vector<Received>& packets, const std::vector<std::size_t>& audio, const Ear& ear) {
  Delivery delivery;
  delivery.heard = audio.size();
  delivery.sent = 1;
  for (std::size_t k = 1; k < audio.size(); ++k) {
    const auto step = static_cast<std::int16_t>(packets[audio[k]].sequence - packets[audio[k - 1]].sequence);
    delivery.sent += static_cast<std::uint64_t>(std::max<int>(step, 0));
  }
  delivery.listenerDropped = packets[audio.back()].socketDrops - packets[audio.front()].socketDrops;
  delivery.listened = std::chrono::duration<double>(ear.stoppedAt() - packets[audio.front()].at).count();
  delivery.room = ear.room();
  return delivery;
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
  // its output device ("pulse" too: one duplex unit), the listener's
  // channel fed by the device's input 1 at unity gain with its gate open on
  // anything but silence, the ramp played into the device, and checks what
  // the listener hears for kRun.
  void listenFor30Seconds(const std::string& output) {
    if (::access(RampPlayer::kPlayer, X_OK) != 0) {
      GTEST_SKIP() << RampPlayer::kPlayer << " is not installed (scripts/setup installs pulseaudio-utils)";
    }
    // The ramp's own sink, whose monitor is the server's input; the server's
    // output goes to the sound server's first sink, never into the ramp.
    const std::string loaded = sound_->command(std::string("load-module module-null-sink sink_name=") + kRampSink +
                                               " format=float32le rate=48000 channels=1 channel_map=mono");
    ASSERT_EQ(loaded.find("fail"), std::string::npos) << loaded;
    ASSERT_NE(sound_->command("list-sinks").find(kRampSink), std::string::npos) << "the ramp's sink is missing";
    sound_->command(std::string("set-sink-volume ") + kRampSink + " 65536");
    sound_->command(std::string("set-source-volume ") + kRampSink + ".monitor 65536");
    RampPlayer player(kRampSink, folder_ / "player.log");
    ASSERT_TRUE(player.started());

    const std::uint16_t port = freeLoopbackPort();
    testing::prepareTalkerListenerFolder(folder_, port, true, [&](ZRKConfiguration& config) {
      config.userPreference().audioInputDevice = "pulse";
      config.userPreference().audioOutputDevice = output;
      const ZRKConfiguredGroup* group = config.group(0);
      ASSERT_NE(group, nullptr);
      const int channel = group->groupChannelInt(0);
      using Text = ZRKConfiguration::ChannelText;
      ASSERT_TRUE(config.setChannelText(channel, Text::inputNumber, "1").applied());
      ASSERT_TRUE(config.setChannelText(channel, Text::inputLevel, "0 db").applied());
      ASSERT_TRUE(config.setChannelText(channel, Text::inputGate, "-\u221e db").applied());
    });
    if (HasFatalFailure()) return;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      if (listenOnce(port, output, player, attempt < kAttempts) || HasFailure()) return;
    }
  }

  // This process's environment with the sound server's default source
  // pointed at the monitor of the ramp's sink. A duplex unit plays into the
  // ramp's sink too: its two halves must run on one device's clock, as a
  // sound card's do (on two null sinks, each timed on its own, the unit
  // stumbles on a busy machine and its input skips and repeats); its own
  // stream there is muted (see muteServerInRampSink).
  static std::vector<std::string> serverEnvironment(bool duplex) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("PULSE_SOURCE=") || (duplex && text.starts_with("PULSE_SINK="))) continue;
      environment.emplace_back(text);
    }
    environment.push_back(std::string("PULSE_SOURCE=") + kRampSink + ".monitor");
    if (duplex) environment.push_back(std::string("PULSE_SINK=") + kRampSink);
    return environment;
  }

  // Mutes every stream the server plays into the ramp's sink, so none of
  // its output mixes into the ramp (a muted stream adds nothing); true once
  // one was found and muted.
  bool muteServerInRampSink() const {
    const std::string list = sound_->command("list-sink-inputs");
    bool muted = false;
    for (std::size_t at = list.find("index: "); at != std::string::npos;) {
      const std::size_t next = list.find("index: ", at + 1);
      const std::string entry = list.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (entry.find(kRampSink) != std::string::npos && entry.find("talvo-server") != std::string::npos) {
        const std::string index = entry.substr(7, entry.find('\n') - 7);
        muted = sound_->command("set-sink-input-mute " + index + " 1").find("fail") == std::string::npos;
      }
      at = next;
    }
    return muted;
  }

  // One run of the server; false when the run cannot tell (its device never
  // ran at its start, or the player ran dry) and `mayRunAgain`.
  bool listenOnce(std::uint16_t port, const std::string& output, const RampPlayer& player, bool mayRunAgain) {
    const std::size_t underrunsBefore = player.underruns();
    // The sound server's socket reaches the server through this process's
    // environment.
    ChildProcess server(
        {TALVO_SERVER_BINARY, "--headless", "--config-dir", folder_.string(), "--audio-backend", "portaudio"},
        serverEnvironment(output == "pulse"));
    EXPECT_TRUE(server.started());
    EXPECT_TRUE(server.waitForError("Talvo Server started", 60s));
    EXPECT_TRUE(server.waitForError("Input audio device initialized and running", 30s))
        << "the device must drive the ticks, not the fallback timer";
    if (HasFailure()) return true;
    if (output == "pulse") {
      EXPECT_TRUE(waitDraining(
          server, [&] { return muteServerInRampSink(); }, 20s))
          << "the server's stream in the ramp's sink was not muted:\n"
          << sound_->command("list-sink-inputs");
      if (HasFailure()) return true;
    }
    auto listenerClient = pcmListener(port);
    if (HasFailure()) return true;
    Ear ear(*listenerClient, port);
    EXPECT_TRUE(waitDraining(
        server, [&] { return ear.audioPackets() > 0; }, 20s))
        << "the listener hears the device's input; the player said:\n"
        << player.log();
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
      ear.stop();
      ::kill(server.pid(), SIGTERM);
      server.finish(60s);
      return false;
    }
    const Steady::time_point first = *ear.firstAudio();
    waitDraining(
        server, [&] { return Steady::now() - first >= kRun; }, kRun + 10s);
    ear.stop();
    // The player plays on until the server has stopped: its end is no
    // silence in the run.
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
    // Silence the player let into the sink is no fault of the server's,
    // and would hide one: such a run tells nothing of the ramp.
    const std::size_t underruns = player.underruns() - underrunsBefore;
    if (underruns > 0 && mayRunAgain && !HasFailure()) {
      std::cerr << "the ramp's player ran dry " << underruns << " times; running the server again\n";
      return false;
    }
    EXPECT_EQ(underruns, 0u) << "the ramp's player ran dry: the run cannot tell silence the server added\n"
                             << player.log();

    const std::vector<Received> packets = ear.packets();
    std::vector<std::size_t> audio;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (isAudio(packets[i].type)) audio.push_back(i);
    }
    if (audio.empty()) {
      ADD_FAILURE() << "the listener heard no audio";
      return true;
    }
    const Delivery delivery = tallyDelivery(packets, audio, ear);
    std::cerr << "the listener: " << delivery.summary() << "\n";
    RecordProperty("packetsSent", static_cast<int>(delivery.sent));
    RecordProperty("listenerSocketDrops", static_cast<int>(delivery.listenerDropped));
    // What the listener's socket dropped says nothing of the server; a run
    // that lost most of what was sent there cannot tell what it heard.
    if (delivery.heardShare() < kLeastHeardShare) {
      if (mayRunAgain && !HasFailure()) {
        std::cerr << "the listener's socket dropped most of what was sent; running the server again\n";
        return false;
      }
      ADD_FAILURE() << "the listener's socket dropped most of what was sent: the run cannot tell; "
                    << delivery.summary();
    }
    // A sound card on a busy machine loses blocks of its own (what a device
    // loses is lost), so the server is held to a share of the periods the
    // listener listened for, not to a count.
    EXPECT_GE(delivery.sentShare(), kLeastSentShare)
        << "too few packets sent for the time listened: " << delivery.summary();
    checkRamp(packets, audio);
    for (std::size_t k = 1; k < audio.size(); ++k) {
      const Received& before = packets[audio[k - 1]];
      const Received& after = packets[audio[k]];
      const auto step = static_cast<std::int16_t>(after.sequence - before.sequence);
      EXPECT_GE(step, 1) << "a sequence number ran back or repeated\n" << describe(packets, audio[k]);
      // The packets missing here that the listener's socket dropped (its
      // count also takes any keepalive it dropped) were sent; any more the
      // server never sent.
      EXPECT_LE(step - 1, static_cast<int>(after.socketDrops - before.socketDrops))
          << "sequence numbers skipped that the listener's socket did not drop\n"
          << describe(packets, audio[k]);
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
    checkLead(packets, audio);
    return true;
  }

  // Every block the device delivered heard once, in order: the ramp goes
  // on sample by sample and the stamps step by one period. Allowed, counted
  // and reported, are the losses the design accepts: a jump on where the
  // stamps still step by one period (samples lost before the block reached
  // the server: what a device loses is lost), any break inside a block (the
  // device path's), and stamps that step by several periods where the ramp
  // jumped on at least as far (ticks that ran for blocks the engine had no
  // room for); a quiet machine has none. Packets the listener's own socket
  // dropped are no loss of the server's: the ramp and the stamps go on
  // through them a period each. Silence between blocks (a period
  // without the device's input), a run back between blocks (a block heard
  // twice) and a stamp step the ramp did not follow (a period added, or a
  // stamp that ran back) are not allowed.
  void checkRamp(const std::vector<Received>& packets, const std::vector<std::size_t>& audio) {
    const std::vector<int> dropped = droppedBefore(packets, audio);
    const RampHeard heard = hearRamp(packets, audio, dropped);
    int offPeriod = 0;
    std::int64_t offPeriods = 0;
    int unheardTicks = 0;
    int droppedTicks = 0;
    std::ostringstream firstOffPeriods;
    for (std::size_t k = 1; k < audio.size(); ++k) {
      const auto step = static_cast<std::int32_t>(packets[audio[k]].timeStamp - packets[audio[k - 1]].timeStamp);
      if (step == kBlockFrames) continue;
      // Ticks the listener did not hear: packets its socket dropped (their
      // sequence numbers are missing; the ramp went on through them), and
      // ticks that ran for blocks the engine had no room for (no packet
      // went out; the ramp moved on as far as the stamps did).
      const int withoutBlocks = step / kBlockFrames - 1 - dropped[k];
      if (step > kBlockFrames && step % kBlockFrames == 0 && withoutBlocks >= 0 &&
          heard.skippedBefore[k] >= withoutBlocks * kBlockFrames) {
        droppedTicks += dropped[k];
        unheardTicks += withoutBlocks;
        continue;
      }
      ++offPeriod;
      offPeriods += std::llabs(step - kBlockFrames) / kBlockFrames;
      if (offPeriod <= 8) {
        firstOffPeriods << "\n  seq " << packets[audio[k]].sequence << " ts " << packets[audio[k]].timeStamp
                        << ": stepped " << static_cast<double>(step) / kBlockFrames << " periods";
      }
    }
    RecordProperty("rampJumps", heard.jumped);
    RecordProperty("rampJumpedSamples", static_cast<int>(heard.jumpedSamples));
    RecordProperty("rampBreaksInsideBlocks", heard.insideBlocks);
    RecordProperty("unheardTicks", unheardTicks);
    std::cerr << "the listener: " << heard.summary() << "; " << offPeriod << " stamp steps of other than one period ("
              << offPeriods << " periods) the ramp did not follow; " << unheardTicks << " ticks without their blocks, "
              << droppedTicks << " whose packets its socket dropped\n";
    // Most of what it heard is the ramp: silence before the ramp reached
    // the device is not all there was.
    EXPECT_GE(heard.samples, audio.size() * kBlockFrames / 2) << heard.summary();
    EXPECT_EQ(heard.ranBack + heard.silences + heard.foreign, 0)
        << "the listener heard a block twice, or silence in the device's place: " << heard.summary() << "; "
        << offPeriod << " stamp steps of other than one period (" << offPeriods << " periods)";
    EXPECT_EQ(offPeriod, 0) << offPeriod << " stamp steps of other than one period (" << offPeriods
                            << " periods) the ramp did not follow; first:" << firstOffPeriods.str() << "\n"
                            << heard.summary();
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
  void checkLead(const std::vector<Received>& packets, const std::vector<std::size_t>& audio) {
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
  }

  std::unique_ptr<TestSoundServer> sound_;
  fs::path folder_;
};

// Input on "pulse", output on "default" (the same sound server through
// another device name): two units, the input's blocks drive the ticks.
TEST_F(ServerOnASoundCardTest, InputUnitDrivenListenerHearsEveryBlockOnceAtTheDevicesPaceForHalfAMinute) {
  listenFor30Seconds("default");
}

// Input and output on "pulse": one duplex unit drives the ticks.
TEST_F(ServerOnASoundCardTest, DuplexUnitDrivenListenerHearsEveryBlockOnceAtTheDevicesPaceForHalfAMinute) {
  listenFor30Seconds("pulse");
}

}  // namespace
}  // namespace talvo
