// flood_bench: forged key exchanges from many loopback sources against a
// server in this process, while real clients log in.
//
//   flood_bench [--rate N] [--sources N] [--logins N] [--mode plain|sealed|both] [--no-max]
//
// For each mode (plain: encryption off, the clients log in with plain
// packets; sealed: encryption on, each try is a discovery, a key exchange and
// a sealed login) a server starts on 127.0.0.1 at a free port, and one thread
// sends 35-byte key packets with random keys at --rate a second (25,000 by
// default), each from the next of --sources loopback addresses (62,500 by
// default: 127.16.1.1 to 127.16.250.250; one socket, the source of each
// datagram set with IP_PKTINFO, a batch of 64 per sendmmsg). After three
// seconds of flood (the key table is full by then), --logins real clients
// (12) log in one after another, half a second apart; each tries again when
// its answer is 250 ms late, as a real client does, for at most a second.
// Then the flood stops, and five discovery probes are sent at once (each
// answered within 250 ms or counted as missed). Then the same again at the
// highest rate the one sending thread reaches (unpaced), unless --no-max.
//
// Printed per run: the forged rate reached and the packets sent; the share
// the server handled (recorded in its key table), the share it chose to
// drop (shed under overload) and the rest (lost in the kernel's queue); the
// logins answered at the first try (250 ms) and within one second; the
// discovery probes answered after the flood; the process's resident size
// before the flood and after it; the machine's load average. Every run is
// bounded: at most about 15 s and (rate x seconds) datagrams, all to
// 127.0.0.1.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/TalvoClient.h"
#include "engine/ZRKAudioHandler.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

using namespace talvo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 64;
constexpr auto kWarmUp = 3s;
constexpr auto kLoginSpacing = 500ms;
constexpr auto kRetry = 250ms;
constexpr auto kLoginLimit = 1s;
constexpr int kDiscoveryProbes = 5;

struct Options {
  double rate = 25000;
  int sources = 62500;
  int logins = 12;
  bool plain = true;
  bool sealed = true;
  bool max = true;
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one;
}

// 127.16.b.a for source i: a and b in 1..250, then the third byte steps.
in_addr sourceAddress(int i) {
  const std::uint32_t a = static_cast<std::uint32_t>(i % 250) + 1;
  const std::uint32_t b = static_cast<std::uint32_t>((i / 250) % 250) + 1;
  const std::uint32_t c = 16 + static_cast<std::uint32_t>(i / 62500) % 200;
  in_addr address{};
  address.s_addr = htonl((127u << 24) | (c << 16) | (b << 8) | a);
  return address;
}

// One socket sending key packets, each from its own source address.
class Flooder {
 public:
  Flooder(std::uint16_t port, int sources) : sources_(sources) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kBatch; ++i) {
      auto& packet = packets_[static_cast<std::size_t>(i)];
      packet[0] = kClientKeyMarker;
      packet[1] = 0;
      packet[2] = kPublicKeyLength;
      pieces_[static_cast<std::size_t>(i)] = iovec{packet.data(), packet.size()};
    }
  }
  ~Flooder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // One batch, each datagram from the next source with a fresh random key;
  // returns how many went out.
  int sendBatch() {
    for (int i = 0; i < kBatch; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      auto& packet = packets_[slot];
      for (std::size_t k = 3; k < packet.size(); k += 8) {
        const std::uint64_t bits = random_();
        std::memcpy(packet.data() + k, &bits, std::min<std::size_t>(8, packet.size() - k));
      }
      auto* header = reinterpret_cast<cmsghdr*>(control_[slot].data());
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = sourceAddress(next_);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      next_ = (next_ + 1) % sources_;
      messages_[slot] = mmsghdr{};
      messages_[slot].msg_hdr.msg_name = &to_;
      messages_[slot].msg_hdr.msg_namelen = sizeof to_;
      messages_[slot].msg_hdr.msg_iov = &pieces_[slot];
      messages_[slot].msg_hdr.msg_iovlen = 1;
      messages_[slot].msg_hdr.msg_control = control_[slot].data();
      messages_[slot].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    }
    const int sent = ::sendmmsg(fd_, messages_.data(), kBatch, 0);
    return std::max(sent, 0);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  const int sources_;
  int next_ = 0;
  sockaddr_in to_{};
  std::mt19937_64 random_{std::random_device{}()};
  std::array<std::array<std::uint8_t, kClientKeyPacketLength>, kBatch> packets_{};
  std::array<iovec, kBatch> pieces_{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo))>, kBatch> control_{};
  std::array<mmsghdr, kBatch> messages_{};
};

ZRKConfiguredUser account(int index) {
  ZRKConfiguredUser user;
  user.setUserName("real" + std::to_string(index));
  user.setPassword("realpass" + std::to_string(index));
  user.setUserID(100 + index);
  ZRKConfiguredUserGroup membership(0);
  membership.setChannelListen(0, true);
  membership.setChannelTalk(0, true);
  user.setGroups({membership});
  user.setEnabled(true);
  return user;
}

struct RunResult {
  double forgedRate = 0;
  std::uint64_t sent = 0;
  std::uint64_t recorded = 0;
  std::uint64_t shed = 0;
  int logins = 0;
  int firstTry = 0;
  int withinSecond = 0;
  double slowestMs = 0;
  int discovery = 0;
  long rssBefore = 0;
  long rssAfter = 0;
  std::string loadBefore;
  std::string loadAfter;
};

// One real client's login under the flood: tries every 250 ms for at most a
// second. Returns the attempt that got the answer (0 first) and the time it
// took, or nullopt.
std::optional<std::pair<int, double>> realLogin(std::uint16_t port, int index, bool sealed) {
  TalvoClient::Options options;
  options.port = port;
  TalvoClient client(options);
  LoginCredentials credentials;
  credentials.name = "real" + std::to_string(index);
  credentials.password = "realpass" + std::to_string(index);
  const auto start = Steady::now();
  for (int attempt = 0; Steady::now() - start < kLoginLimit; ++attempt) {
    const auto tryStart = Steady::now();
    auto left = [&] {
      const auto until = std::min(tryStart + kRetry, start + kLoginLimit);
      return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()));
    };
    if (sealed && !client.exchangeKeys(left())) continue;
    const auto reply = client.login(credentials, left());
    if (reply && reply->status == 0) {
      return std::pair{attempt, std::chrono::duration<double, std::milli>(Steady::now() - start).count()};
    }
    // The rest of a late try's 250 ms passes before the next.
    std::this_thread::sleep_until(std::min(tryStart + kRetry, start + kLoginLimit));
  }
  return std::nullopt;
}

RunResult runFlood(const Options& options, bool sealed, double rate) {
  RunResult result;
  IoContextPool pool(2);
  HeadlessMainExecutor main;
  ZRKUserPreference preference;
  preference.sampleRateInt = 48000;
  preference.enableEncryption = sealed;
  ZRKAudioHandler engine(nullptr, preference,
                         EngineEnvironment{.mainExecutor = main,
                                           .ioPool = pool,
                                           .clock = SystemClock::shared(),
                                           .hostName = std::string("flood-bench"),
                                           .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                           .udpPort = std::uint16_t{0}});
  if (!main.drainUntil([&] { return engine.boundPort() != 0; }, 5s)) {
    std::fputs("flood_bench: the server did not open its port\n", stderr);
    std::exit(1);
  }
  const std::uint16_t port = engine.boundPort();
  ZRKConfiguredChannel channel;
  channel.setChannelNumber(0);
  channel.setFullLabel("Bench");
  channel.setAbbreviation("B");
  ZRKConfiguredGroup group;
  group.setGroupNumber(0);
  group.setGroupName("Bench");
  group.setGroupChannelInt(0, 0);
  for (std::size_t k = 1; k < 6; ++k) group.setGroupChannelInt(k, -1);
  std::vector<ZRKConfiguredUser> users;
  for (int i = 0; i < options.logins; ++i) users.push_back(account(i));
  engine.newServerName("flood-bench");
  engine.setNewGroups({group});
  engine.setNewPossibleUsers(users, false);
  engine.setNewChannels({channel});
  engine.setUsedGPIO(users, {channel});
  engine.setNewPFs({});
  engine.generateUserJSON();
  main.drain();

  result.rssBefore = residentKiB();
  result.loadBefore = loadAverage();
  Flooder flooder(port, options.sources);
  if (!flooder.ok()) {
    std::fputs("flood_bench: cannot open the sending socket\n", stderr);
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  const auto floodStart = Steady::now();
  std::thread sender([&] {
    const auto interval = std::chrono::duration<double>(kBatch / std::max(rate, 1.0));
    auto next = Steady::now();
    while (!stop.load(std::memory_order_relaxed)) {
      sent.fetch_add(static_cast<std::uint64_t>(flooder.sendBatch()), std::memory_order_relaxed);
      if (rate > 0) {
        next += std::chrono::duration_cast<Steady::duration>(interval);
        std::this_thread::sleep_until(next);
      }
    }
  });

  for (int i = 0; i < options.logins; ++i) {
    std::this_thread::sleep_until(floodStart + kWarmUp + i * kLoginSpacing);
    main.drain();
    const auto outcome = realLogin(port, i, sealed);
    ++result.logins;
    if (!outcome) continue;
    ++result.withinSecond;
    if (outcome->first == 0) ++result.firstTry;
    result.slowestMs = std::max(result.slowestMs, outcome->second);
  }
  stop = true;
  sender.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - floodStart).count();

  // Discovery right after the flood, each probe with 250 ms to answer.
  {
    TalvoClient::Options probeOptions;
    probeOptions.port = port;
    TalvoClient prober(probeOptions);
    for (int i = 0; i < kDiscoveryProbes; ++i) {
      if (prober.discover(kRetry)) ++result.discovery;
    }
  }
  engine.socketDelegateQueue().sync([] {});
  main.drain();
  result.sent = sent.load();
  result.forgedRate = static_cast<double>(result.sent) / seconds;
  result.recorded = engine.sessions().keyPacketsRecorded();
  result.shed = engine.receiveTriage().droppedKeyPackets();
  result.rssAfter = residentKiB();
  result.loadAfter = loadAverage();
  return result;
}

void print(const char* mode, const char* rateLabel, const RunResult& r) {
  const double sent = std::max<double>(1, static_cast<double>(r.sent));
  const double handled = std::min(1.0, static_cast<double>(r.recorded) / sent);
  const double shed = static_cast<double>(r.shed) / sent;
  const double lost = std::max(0.0, 1.0 - handled - shed);
  std::printf(
      "%-6s %-6s forged %7.0f/s (%llu sent)  handled %5.1f %%  dropped by server %5.1f %%  lost in kernel %5.1f %%  "
      "logins first try %d/%d, within 1 s %d/%d (slowest %.0f ms)  discovery after %d/%d  RSS %ld -> %ld KiB  "
      "load %s -> %s\n",
      mode, rateLabel, r.forgedRate, static_cast<unsigned long long>(r.sent), handled * 100, shed * 100, lost * 100,
      r.firstTry, r.logins, r.withinSecond, r.logins, r.slowestMs, r.discovery, kDiscoveryProbes, r.rssBefore,
      r.rssAfter, r.loadBefore.c_str(), r.loadAfter.c_str());
  std::fflush(stdout);
}

void usage() {
  std::fputs(
      "usage: flood_bench [--rate N] [--sources N] [--logins N] [--mode plain|sealed|both] [--no-max]\n"
      "  Forged key packets at N a second (default 25000; 0: as fast as one thread sends) from N loopback\n"
      "  sources (default 62500) while N real clients (default 12) log in; then the same unpaced.\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--rate") {
      options.rate = std::atof(value());
    } else if (arg == "--sources") {
      options.sources = std::clamp(std::atoi(value()), 1, 200 * 62500);
    } else if (arg == "--logins") {
      options.logins = std::clamp(std::atoi(value()), 1, 100);
    } else if (arg == "--mode") {
      const std::string mode = value();
      options.plain = mode == "plain" || mode == "both";
      options.sealed = mode == "sealed" || mode == "both";
    } else if (arg == "--no-max") {
      options.max = false;
    } else {
      usage();
      return arg == "--help" ? 0 : 2;
    }
  }
  const std::string rateLabel = options.rate > 0 ? std::to_string(static_cast<long>(options.rate)) : "max";
  for (const bool sealed : {false, true}) {
    if (sealed ? !options.sealed : !options.plain) continue;
    print(sealed ? "sealed" : "plain", rateLabel.c_str(), runFlood(options, sealed, options.rate));
    if (options.max && options.rate > 0) print(sealed ? "sealed" : "plain", "max", runFlood(options, sealed, 0));
  }
  return 0;
}
