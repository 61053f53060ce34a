// The server as a process on a real sound-card path: PortAudio's "pulse"
// device on the test sound server (a PulseAudio server of the test's own on
// a private socket), whose blocks drive the ticks, with a listener logged in
// for half a minute. The test plays a known signal into the device: two
// interleaved ramps of 16-bit steps that tell where each sample lies for
// hours, which the listener hears back bit for bit as 16-bit PCM. While a sound card drives the ticks, every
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
// numbers one after the other and their stamps going forward. Each loss
// passes only with its account: what the listener's own socket dropped, by
// the socket's count; ticks without their blocks, by the server's loss
// lines; the device path's own losses, by the ramp inside its blocks.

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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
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
#include "engine/audio/AudioWatchdog.h"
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
// How long the listener may wait after the run for the device's path to
// hand over what the sink had played by its end; only a server that
// stopped sending comes near it.
constexpr auto kCatchUp = 60s;
constexpr int kBlockFrames = 480;
constexpr double kPeriod = kBlockFrames / 48000.0;  // one block, seconds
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

// The ramp played into the device: two ramps interleaved, so that where
// a sample lies in the signal is known for hours, longer than any loss a
// run can see. Even samples count the pairs through a cycle of kLowSteps
// (values 1 to 16383); odd ones count those cycles (16384 to 32767), so a
// sample tells by its value which of the two it is, and two in a row tell
// where they lie. It is never silence, and a break in it tells a repeat (it
// runs back) from a gap (it jumps on, by as much as was lost) and from
// inserted silence (zeros). Each value is a whole 16-bit step in a float,
// which the sound server, the device's float blocks and the server's 16-bit
// PCM pass unchanged. Device blocks need not start where the player's
// writes do: the ramp is checked sample by sample.
constexpr int kLowSteps = 16383;
constexpr int kHighFirst = 16384;
constexpr int kHighSteps = 16384;
constexpr std::int64_t kRampCycle = std::int64_t{2} * kLowSteps * kHighSteps;  // samples, about 3 h
// The null sink the ramp is played into: float samples at the server's rate
// in one channel pass it unchanged, and its monitor is the server's input.
constexpr const char* kRampSink = "talvo_ramp_sink";

int rampValue(std::int64_t n) {
  const std::int64_t pair = n % kRampCycle / 2;
  if (n % 2 == 0) return static_cast<int>(pair % kLowSteps) + 1;
  return kHighFirst + static_cast<int>(pair / kLowSteps % kHighSteps);
}
float rampSample(std::int64_t n) { return static_cast<float>(rampValue(n)) / 32767.0f; }

// Where in the ramp's cycle the first of two samples heard one after the
// other lies; nullopt when the two do not follow each other in the ramp.
std::optional<std::int64_t> rampPosition(int first, int second) {
  const auto low = [](int v) { return v >= 1 && v <= kLowSteps; };
  const auto high = [](int v) { return v >= kHighFirst && v < kHighFirst + kHighSteps; };
  std::int64_t n = 0;
  if (low(first) && high(second)) {
    n = 2 * (std::int64_t{second - kHighFirst} * kLowSteps + (first - 1));
  } else if (high(first) && low(second)) {
    // The low sample is the next pair's, which may start a new cycle.
    const std::int64_t nextPair = std::int64_t{first - kHighFirst + (second == 1 ? 1 : 0)} * kLowSteps + (second - 1);
    n = (2 * nextPair - 1 + kRampCycle) % kRampCycle;
  } else {
    return std::nullopt;
  }
  if (rampValue(n) != first || rampValue(n + 1) != second) return std::nullopt;
  return n;
}

std::optional<std::int64_t> rampAfter(const std::vector<std::int16_t>& pcm);

// How far `to` lies after `from` in the ramp's cycle, either way: negative
// when it lies before (a run back).
std::int64_t rampDistance(std::int64_t from, std::int64_t to) {
  std::int64_t ahead = ((to - from) % kRampCycle + kRampCycle) % kRampCycle;
  return ahead < kRampCycle / 2 ? ahead : ahead - kRampCycle;
}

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
  // Where in the ramp the sample after the last audio packet heard lies
  // (none heard, or it cannot be read: nullopt).
  std::optional<std::int64_t> rampHeardUpTo() const {
    std::lock_guard lock(mutex_);
    for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
      if (isAudio(it->type)) return rampAfter(it->pcm);
    }
    return std::nullopt;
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
    std::int64_t n = 0;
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
  std::int64_t insideJumpedSamples = 0;     // what the device path lost inside blocks
  int foreign = 0;                          // packets without one block of 16-bit PCM, or samples off the ramp
  std::vector<std::int64_t> skippedBefore;  // per packet: the samples the ramp jumped on at its start
  std::vector<std::string> firstBreaks;     // the first few, where and what

  std::string summary() const {
    std::ostringstream text;
    text << samples << " ramp samples heard; between blocks: ran back " << ranBack << " times (" << ranBackSamples
         << " samples), jumped on " << jumped << " times (" << jumpedSamples << " samples), silent " << silences
         << " times (" << silentSamples << " samples in all); " << insideBlocks << " breaks inside blocks ("
         << insideJumpedSamples << " samples jumped over); " << foreign << " packets or samples off the ramp";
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

// Where the sample after a packet's last lies in the ramp, read from its
// last two samples; nullopt when they are no two samples in a row of it.
std::optional<std::int64_t> rampAfter(const std::vector<std::int16_t>& pcm) {
  if (pcm.size() < 2) return std::nullopt;
  const auto at = rampPosition(pcm[pcm.size() - 2], pcm.back());
  if (!at) return std::nullopt;
  return *at + 2;
}

// How far the sink had played the ramp at `when`, at least. The sink plays
// it on the host's clock (a player that ran dry fails the run), so it played
// sample n at t0 + n / 48000 for some t0; a packet can only arrive after the
// sink played its last sample, so the earliest t0 any packet allows is no
// earlier than the real one. nullopt: no packet placed in the ramp.
std::optional<std::int64_t> rampPlayedBy(const std::vector<Received>& packets, Steady::time_point when) {
  std::optional<double> start;  // t0, seconds from `when`
  for (const Received& packet : packets) {
    if (!isAudio(packet.type)) continue;
    const std::optional<std::int64_t> after = rampAfter(packet.pcm);
    if (!after) continue;
    const double t0 = std::chrono::duration<double>(packet.at - when).count() - static_cast<double>(*after) / 48000.0;
    if (!start || t0 < *start) start = t0;
  }
  if (!start) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(-*start * 48000.0)) % kRampCycle;
}

// Follows the ramp through the listener's audio packets in order. A sample
// that is not the one after the last is a break: zero is silence; any other
// is placed in the ramp by the sample after it, and is a jump on or a run
// back by as much as it lies from the one expected (the ramp's cycle is
// hours long: nothing a run sees is taken the wrong way). The ramp goes on
// through packets the listener's socket dropped, a block each.
RampHeard hearRamp(const std::vector<Received>& packets, const std::vector<std::size_t>& audio,
                   const std::vector<int>& dropped) {
  RampHeard heard;
  std::int64_t last = -1;  // where the last sample heard lies in the ramp; -1: not yet placed
  bool silent = false;
  auto note = [&](const Received& packet, std::size_t i, const std::string& what) {
    if (heard.firstBreaks.size() >= 8) return;
    heard.firstBreaks.push_back("seq " + std::to_string(packet.sequence) + " ts " + std::to_string(packet.timeStamp) +
                                " sample " + std::to_string(i) + ": " + what);
  };
  heard.skippedBefore.assign(audio.size(), 0);
  for (std::size_t p = 0; p < audio.size(); ++p) {
    const Received& packet = packets[audio[p]];
    if (last >= 0 && dropped[p] > 0) last = (last + std::int64_t{dropped[p]} * kBlockFrames) % kRampCycle;
    if (packet.pcm.empty()) {
      if (last >= 0) {
        ++heard.foreign;
        note(packet, 0, "no block of 16-bit PCM");
      }
      continue;
    }
    for (std::size_t i = 0; i < packet.pcm.size(); ++i) {
      const int sample = packet.pcm[i];
      // Where this sample lies, read with the next; -1: it cannot be read.
      const std::int64_t here =
          i + 1 < packet.pcm.size() ? rampPosition(sample, packet.pcm[i + 1]).value_or(-1) : std::int64_t{-1};
      if (last < 0) {
        // Silence before the ramp reached the device, or the odd sample
        // that cannot yet be placed.
        if (here >= 0) {
          last = here;
          ++heard.samples;
        }
        continue;
      }
      if (sample == 0) {
        if (!silent) {
          ++(i == 0 ? heard.silences : heard.insideBlocks);
          note(packet, i, "silence after " + std::to_string(last));
        }
        silent = true;
        ++heard.silentSamples;
        continue;
      }
      silent = false;
      // A sample whose value the one expected has, and which the next does
      // not place elsewhere, goes on (the low ramp's values repeat).
      if (sample == rampValue(last + 1) && (here < 0 || here == (last + 1) % kRampCycle)) {
        last = (last + 1) % kRampCycle;
        ++heard.samples;
        continue;
      }
      if (here < 0) {
        // Off the ramp, or a break just before the block's end that the
        // next block cannot place: followed again from where it can be.
        ++(i == 0 || sample < 0 ? heard.foreign : heard.insideBlocks);
        note(packet, i, std::to_string(sample) + " after " + std::to_string(rampValue(last)) + " cannot be placed");
        last = -1;
        continue;
      }
      ++heard.samples;
      const std::int64_t ahead = rampDistance(last + 1, here);
      note(packet, i,
           "at " + std::to_string(here) + " after " + std::to_string(last) +
               (ahead > 0 ? ": jumped on " : ": ran back ") + std::to_string(std::llabs(ahead)) + " samples");
      if (i != 0) {
        ++heard.insideBlocks;
        if (ahead > 0) heard.insideJumpedSamples += ahead;
      } else if (ahead > 0) {
        ++heard.jumped;
        heard.jumpedSamples += ahead;
        heard.skippedBefore[p] = ahead;
      } else {
        ++heard.ranBack;
        heard.ranBackSamples -= ahead;
      }
      last = here;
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
  std::string summary() const {
    std::ostringstream text;
    text << sent << " audio packets sent in " << listened << " s of listening; " << heard << " heard, "
         << listenerDropped << " dropped by the listener's socket (" << room << " bytes of room)";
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

// When a line of the server's log was written (its stamp: local time with
// the zone's offset, to the millisecond); nullopt when it has none.
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& line) {
  std::tm parts{};
  std::istringstream text(line);
  int millis = 0;
  char dot = 0;
  std::string zone;
  text >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S") >> dot >> millis;
  if (text.fail() || dot != '.' || !(text >> zone) || zone.size() < 5 || (zone[0] != '+' && zone[0] != '-')) {
    return std::nullopt;
  }
  const int hours = std::stoi(zone.substr(1, 2));
  const int minutes = std::stoi(zone.substr(3, 2));
  const int offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  const std::time_t utc = ::timegm(&parts) - offset;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::milliseconds(millis);
}

// Asks the test's own sound server something every tenth of a second and
// keeps each time it took a second or more to answer. The sound server's
// main loop, which answers, also carries every block between its devices
// and their streams: while it is held up (a busy machine starves the test's
// sound server now and then), so are the server's device callbacks.
class SoundServerWatch {
 public:
  using Wall = std::chrono::system_clock;
  struct Stall {
    Wall::time_point asked;
    Wall::time_point answered;
  };

  explicit SoundServerWatch(const TestSoundServer& sound) : sound_(sound) {
    thread_ = std::thread([this] { watch(); });
  }
  ~SoundServerWatch() { stop(); }
  SoundServerWatch(const SoundServerWatch&) = delete;
  SoundServerWatch& operator=(const SoundServerWatch&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Called once stopped.
  const std::vector<Stall>& stalls() const { return stalls_; }
  double longestWait() const {
    double longest = 0;
    for (const Stall& s : stalls_)
      longest = std::max(longest, std::chrono::duration<double>(s.answered - s.asked).count());
    return longest;
  }
  // Whether the sound server kept a question waiting for `atLeast` of the
  // `span` before `until`.
  bool heldUp(Wall::time_point until, std::chrono::duration<double> span, std::chrono::duration<double> atLeast) const {
    const auto from = until - std::chrono::duration_cast<Wall::duration>(span);
    for (const Stall& s : stalls_) {
      const auto overlap = std::min(s.answered, until) - std::max(s.asked, from);
      if (overlap >= std::chrono::duration_cast<Wall::duration>(atLeast)) return true;
    }
    return false;
  }

 private:
  void watch() {
    while (!stopping_) {
      const Wall::time_point asked = Wall::now();
      sound_.command("stat");
      const Wall::time_point answered = Wall::now();
      if (answered - asked >= 1s) stalls_.push_back({asked, answered});
      std::this_thread::sleep_for(100ms);
    }
  }

  const TestSoundServer& sound_;
  std::atomic<bool> stopping_{false};
  std::vector<Stall> stalls_;  // the watching thread's until it is stopped
  std::thread thread_;
};

// Whether every device failure in the server's log came while the test's
// own sound server was held up for most of the watchdog's wait before it:
// then the sound server, not the server, stopped the device's blocks, and
// the run cannot tell anything of the server. None: false.
bool failuresFromAStarvedSoundServer(const std::string& log, const SoundServerWatch& watch) {
  std::istringstream lines(log);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    if (line.find("audio device failure") == std::string::npos) continue;
    any = true;
    const auto at = loggedAt(line);
    // The watchdog runs once a second, and says so at its first run after
    // kWatchdogSilence without a block; the stall must cover all but the
    // last half second of that silence.
    if (!at || !watch.heldUp(*at, std::chrono::duration<double>(kWatchdogSilence + 1.0),
                             std::chrono::duration<double>(kWatchdogSilence - 0.5))) {
      return false;
    }
  }
  return any;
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
    SoundServerWatch soundServerWatch(*sound_);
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
    // The ramp is the sink's clock, and the sink plays on the host's: the
    // listener listens on until it has heard the ramp as far as the sink
    // had played it when the half minute ended, however far behind the
    // device's path then was. What it did not hear up to there each has
    // its account below.
    const std::optional<std::int64_t> playedBy = rampPlayedBy(ear.packets(), Steady::now());
    const bool caughtUp = waitDraining(
        server,
        [&] {
          const std::optional<std::int64_t> heardUpTo = ear.rampHeardUpTo();
          return server.errorSoFar().find("audio device failure") != std::string::npos ||
                 (playedBy && heardUpTo && rampDistance(*playedBy, *heardUpTo) >= 0);
        },
        kCatchUp);
    ear.stop();
    // The player plays on until the server has stopped: its end is no
    // silence in the run.
    EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
    const testing::ProcessResult result = server.finish(60s);
    soundServerWatch.stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A device whose blocks the test's own sound server held back for the
    // watchdog's wait ended for the sound server's sake, not the server's:
    // such a run cannot tell, as one whose device never started.
    if (failuresFromAStarvedSoundServer(result.err, soundServerWatch) && mayRunAgain && !HasFailure()) {
      std::cerr << "the device failed while the test's sound server was held up; running the server again:\n"
                << result.err;
      return false;
    }
    EXPECT_EQ(result.err.find("audio device failure"), std::string::npos)
        << "the device stopped and the timer took over; the test's sound server kept a question waiting "
        << soundServerWatch.longestWait() << " s at the longest:\n"
        << result.err;
    EXPECT_TRUE(playedBy) << "the listener heard no two samples of the ramp in a row";
    EXPECT_TRUE(caughtUp) << "the listener never heard the ramp as far as the sink had played it when the run ended: "
                             "the server stopped sending the device's input";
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
    checkRamp(packets, audio, testing::reportedLosses(result.err));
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
  // on sample by sample and the stamps step by one period. A loss passes
  // only with its account, and a quiet machine has none:
  // - Packets the listener's own socket dropped, as its count says: the
  //   ramp and the stamps go on through them a period each.
  // - Stamps that step by several periods where the ramp jumped on at least
  //   as far: ticks that ran for blocks the engine had no room for, which
  //   the server's loss lines count; the listener hears no more of them
  //   than the server reported.
  // - Breaks inside a block, which the engine, moving whole blocks, cannot
  //   make: the device path's own (on a busy machine the sound server's
  //   plug-in loses a piece of what was played here and there), measured
  //   by the ramp. So is a jump by part of a block where one begins. Its
  //   pieces end anywhere in the server's blocks, so its jumps by whole
  //   blocks that fall just where a block begins, which look like blocks
  //   the engine skipped, are no more than the breaks seen inside blocks
  //   and the overflows the card reported.
  // Silence between blocks (a period without the device's input), a run
  // back between blocks (a block heard twice) and a stamp step the ramp did
  // not follow (a period added, or a stamp that ran back) are not allowed.
  void checkRamp(const std::vector<Received>& packets, const std::vector<std::size_t>& audio,
                 const testing::ReportedLosses& reported) {
    const std::vector<int> dropped = droppedBefore(packets, audio);
    const RampHeard heard = hearRamp(packets, audio, dropped);
    int offPeriod = 0;
    std::int64_t offPeriods = 0;
    int unheardTicks = 0;
    int droppedTicks = 0;
    int edgeLosses = 0;      // by whole blocks, which the engine might have skipped
    int partEdgeLosses = 0;  // by part of a block: the device path's
    std::ostringstream firstOffPeriods;
    std::ostringstream firstEdgeLosses;
    for (std::size_t k = 1; k < audio.size(); ++k) {
      const auto step = static_cast<std::int32_t>(packets[audio[k]].timeStamp - packets[audio[k - 1]].timeStamp);
      // Where the ramp jumped on further than the ticks without blocks.
      auto edgeLoss = [&](int withoutBlocks) {
        const std::int64_t beyond = heard.skippedBefore[k] - std::int64_t{withoutBlocks} * kBlockFrames;
        // Between the listener's first two packets, where its session
        // began, the ramp has been seen to jump on in a third of the runs
        // and nowhere else on a quiet machine: not held against the device
        // or the engine.
        if (beyond <= 0 || k == 1) return;
        // The engine moves whole blocks: a jump by part of one is the
        // device path's, wherever it falls.
        if (beyond % kBlockFrames != 0) {
          ++partEdgeLosses;
          return;
        }
        if (++edgeLosses <= 8) {
          firstEdgeLosses << "\n  seq " << packets[audio[k]].sequence << " ts " << packets[audio[k]].timeStamp
                          << ": the ramp jumped on " << beyond << " samples";
        }
      };
      if (step == kBlockFrames) {
        edgeLoss(0);
        continue;
      }
      // Ticks the listener did not hear: packets its socket dropped (their
      // sequence numbers are missing; the ramp went on through them), and
      // ticks that ran for blocks the engine had no room for (no packet
      // went out; the ramp moved on as far as the stamps did).
      const int withoutBlocks = step / kBlockFrames - 1 - dropped[k];
      if (step > kBlockFrames && step % kBlockFrames == 0 && withoutBlocks >= 0 &&
          heard.skippedBefore[k] >= withoutBlocks * kBlockFrames) {
        droppedTicks += dropped[k];
        unheardTicks += withoutBlocks;
        edgeLoss(withoutBlocks);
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
    RecordProperty("rampJumpsWhereBlocksBegan", edgeLosses);
    std::cerr << "the listener: " << heard.summary() << "; " << offPeriod << " stamp steps of other than one period ("
              << offPeriods << " periods) the ramp did not follow; " << unheardTicks << " ticks without their blocks, "
              << droppedTicks << " whose packets its socket dropped; " << edgeLosses
              << " jumps on by whole blocks just where a block began (" << partEdgeLosses
              << " by part of one); the server reported " << reported.blocksWithoutRoom << " blocks without room and "
              << reported.overflows << " overflows\n";
    // Most of what it heard is the ramp: silence before the ramp reached
    // the device is not all there was.
    EXPECT_GE(heard.samples, audio.size() * kBlockFrames / 2) << heard.summary();
    EXPECT_EQ(heard.ranBack + heard.silences + heard.foreign, 0)
        << "the listener heard a block twice, or silence in the device's place: " << heard.summary() << "; "
        << offPeriod << " stamp steps of other than one period (" << offPeriods << " periods)";
    EXPECT_EQ(offPeriod, 0) << offPeriod << " stamp steps of other than one period (" << offPeriods
                            << " periods) the ramp did not follow; first:" << firstOffPeriods.str() << "\n"
                            << heard.summary();
    EXPECT_LE(static_cast<std::uint64_t>(unheardTicks), reported.blocksWithoutRoom)
        << "ticks ran without their blocks that the server did not report as blocks it had no room for";
    EXPECT_LE(static_cast<std::uint64_t>(edgeLosses),
              static_cast<std::uint64_t>(heard.insideBlocks) + reported.overflows)
        << "the ramp jumped on just where blocks began more often than the device's path lost anything inside "
           "them and the card reported: blocks the engine skipped; first:"
        << firstEdgeLosses.str() << "\n"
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
