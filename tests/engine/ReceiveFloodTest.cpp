// Nothing a datagram starts may loop or pile up: no reply to the server's
// own address, loss probes that bounce between servers die out, a flood of
// one client's audio leaves memory bounded and the others' audio intact,
// and forged key exchanges never lock real clients out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "HttpTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/session/AudioBacklog.h"
#include "engine/session/FloodReport.h"
#include "model/StringHelpers.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (its malloc replaces the
// C library's, whose statistics then stay empty).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace talvo::testing {
namespace {

std::size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A UDP socket on a chosen loopback address and port.
class BoundSocket {
 public:
  BoundSocket(const std::string& host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &local.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~BoundSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  bool sendTo(std::uint16_t port, ByteSpan bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Datagrams already waiting.
  std::size_t waiting() {
    std::size_t count = 0;
    std::uint8_t buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) ++count;
    return count;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ReceiveFilterTest, NoReplyGoesToTheServersOwnAddressAtItsOwnPort) {
  SessionHarness harness;
  // Another loopback address at the server's port stands for the server
  // itself: the whole 127/8 network is this computer.
  BoundSocket self("127.0.0.2", harness.port);
  ASSERT_TRUE(self.bound());
  auto witness = harness.client();
  for (const Bytes& probe : {bytesOf("loss\x01\x02"), bytesOf("hello"), buildUserListRequest({})}) {
    ASSERT_TRUE(self.sendTo(harness.port, probe));
  }
  harness.barrier(*witness);  // its probe is echoed: the others were handled first
  EXPECT_EQ(self.waiting(), 0u);
  EXPECT_EQ(harness.engine->repliesRefused(), 3u);

  // From any other port the same probe is echoed.
  BoundSocket other("127.0.0.2", 0);
  ASSERT_TRUE(other.sendTo(harness.port, bytesOf("loss\x01\x02")));
  harness.barrier(*witness);
  EXPECT_EQ(other.waiting(), 1u);
}

// Sends one UDP datagram whose source is 127.0.0.1:`fromPort` (a raw
// socket, so the source port can be another program's). False without the
// right to open raw sockets.
bool sendForged(std::uint16_t fromPort, std::uint16_t toPort, ByteSpan payload) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (fd < 0) return false;
  std::vector<std::uint8_t> datagram(sizeof(udphdr) + payload.size());
  udphdr header{};
  header.source = htons(fromPort);
  header.dest = htons(toPort);
  header.len = htons(static_cast<std::uint16_t>(datagram.size()));
  header.check = 0;  // optional over IPv4
  std::memcpy(datagram.data(), &header, sizeof header);
  std::memcpy(datagram.data() + sizeof header, payload.data(), payload.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(datagram.size());
  ::close(fd);
  return sent;
}

TEST(ReceiveFilterTest, ALossProbeBouncingBetweenTwoServersDiesOut) {
  SessionHarness a;
  SessionHarness b;
  // The probe claims to come from server A: B echoes it there, A echoes
  // it back, and so on, until a source's echo budget is spent.
  if (!sendForged(a.port, b.port, bytesOf("loss\x07\x07\x07"))) GTEST_SKIP() << "no raw sockets here";
  std::uint64_t last = 0;
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = a.engine->lossProbesEchoed() + b.engine->lossProbesEchoed();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  EXPECT_GT(last, 0u) << "the probe did bounce";
  EXPECT_LT(last, 10000u) << "and stopped";
  EXPECT_EQ(a.engine->repliesRefused() + b.engine->repliesRefused(), 1u);
}

// Blocks the decoding of one user's audio until released; records every
// packet decoded.
class GateSink final : public AudioPacketSink {
 public:
  void processAudioPacket(ZRKUser& user, ByteSpan, int) override {
    std::unique_lock lock(mutex_);
    ++processed_[user.userName()];
    changed_.notify_all();
    if (user.userName() == blocked_) changed_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitFor(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReplyWait, [&] { return processed_[name] >= count; });
  }
  int processed(const std::string& name) {
    std::lock_guard lock(mutex_);
    return processed_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> processed_;
  const std::string blocked_ = "alice";
  bool released_ = false;
};

Bytes audioPacket(std::uint16_t sequence) {
  ClientHeaderFields fields;
  fields.sequence = sequence;
  const Bytes payload(40, 0x11);
  ClientAudio audio;
  audio.payload = payload;
  return buildClientAudio(fields, audio);
}

TEST(ReceiveFilterTest, AFloodOfOneClientsAudioLeavesMemoryBoundedAndOthersIntact) {
  SessionHarness harness;
  GateSink sink;
  harness.sessions().setAudioPacketSink(&sink);
  auto alice = logIn(harness, "alice", "secret1");
  auto bob = logIn(harness, "bob", "hunter22");
  UserAudio& aliceAudio = *alice.session->audio();

  ASSERT_TRUE(alice.client->sendPacket(audioPacket(1)));
  ASSERT_TRUE(sink.waitFor("alice", 1));  // decoding of alice is now stuck
  const std::size_t before = bytesInUse();
  constexpr int kFlood = 6000;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(alice.client->sendPacket(audioPacket(static_cast<std::uint16_t>(i + 2))));
    if (i % 100 == 99) harness.barrier(*alice.client);  // none lost in the kernel
  }
  harness.barrier(*alice.client);
  const std::size_t after = bytesInUse();
  EXPECT_EQ(aliceAudio.backlog.waiting(), aliceAudio.backlog.capacity());
  EXPECT_EQ(aliceAudio.backlog.dropped(), static_cast<std::uint64_t>(kFlood) - aliceAudio.backlog.capacity());
  // A copy per waiting packet would have grown by more than a megabyte.
  EXPECT_LT(after, before + 300 * 1024) << "grew by " << (after - before) << " bytes";

  // Bob's audio goes through while alice's is stuck, every packet of it.
  // (Sent as a client sends, one after the other is taken: fifty at once
  // would be a flood of his own, and his backlog would keep the newest.)
  for (std::uint16_t sequence = 1; sequence <= 50; ++sequence) {
    ASSERT_TRUE(bob.client->sendPacket(audioPacket(sequence)));
    ASSERT_TRUE(sink.waitFor("bob", sequence));
  }
  EXPECT_EQ(bob.session->audio()->backlog.dropped(), 0u);

  sink.release();
  EXPECT_TRUE(sink.waitFor("alice", 1 + static_cast<int>(aliceAudio.backlog.capacity())));
  harness.settle();
  alice.session->audio()->dispatchQueue.sync([] {});
  EXPECT_EQ(sink.processed("alice"), 1 + static_cast<int>(aliceAudio.backlog.capacity()));
  EXPECT_EQ(aliceAudio.backlog.waiting(), 0u);
  // Alice's newest audio is what was kept: her next packet is decoded too.
  ASSERT_TRUE(alice.client->sendPacket(audioPacket(9000)));
  EXPECT_TRUE(sink.waitFor("alice", 2 + static_cast<int>(aliceAudio.backlog.capacity())));
  harness.sessions().setAudioPacketSink(nullptr);
}

TEST(AudioBacklogTest, DropsTheOldestAndKeepsOrder) {
  AudioBacklog backlog(3);
  EXPECT_TRUE(backlog.push(bytesOf("a"))) << "the first packet starts a drain";
  EXPECT_FALSE(backlog.push(bytesOf("b")));
  EXPECT_FALSE(backlog.push(bytesOf("c")));
  EXPECT_FALSE(backlog.push(bytesOf("d")));
  EXPECT_EQ(backlog.dropped(), 1u);
  std::string order;
  for (ByteSpan next = backlog.take(); !next.empty(); next = backlog.take()) order.append(next.begin(), next.end());
  EXPECT_EQ(order, "bcd");
  EXPECT_TRUE(backlog.push(bytesOf("e"))) << "an ended drain is started again";
  EXPECT_FALSE(backlog.push(Bytes(AudioBacklog::kSlotBytes + 1, 1))) << "too long: dropped";
  EXPECT_EQ(backlog.dropped(), 2u);
  EXPECT_EQ(backlog.waiting(), 1u);
}

TEST(FloodReportTest, FirstEventAtOnceThenOneSummaryPerInterval) {
  FloodReport report("Failed logins", 10.0, 2);
  auto first = report.record("127.0.0.5", 100.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Failed logins: 1 from 1 host (127.0.0.5)");
  EXPECT_FALSE(report.record("127.0.0.6", 101.0));
  EXPECT_FALSE(report.record("127.0.0.7", 102.0));
  EXPECT_FALSE(report.record("127.0.0.6", 103.0));
  EXPECT_FALSE(report.record("127.0.0.8", 104.0));
  EXPECT_FALSE(report.flush(109.9));
  auto summary = report.flush(110.0);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "Failed logins: 4 from 3 hosts (127.0.0.6, 127.0.0.7, ...) in the last 9 s");
  EXPECT_FALSE(report.flush(130.0)) << "nothing new, no line";
  auto next = report.record("127.0.0.9", 131.0);
  ASSERT_TRUE(next) << "after a quiet interval, at once again";
  EXPECT_EQ(*next, "Failed logins: 1 from 1 host (127.0.0.9)");
  EXPECT_EQ(report.total(), 6u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFloodBurst = 15;
#else
constexpr int kFloodBurst = 50;
#endif

TEST(SessionFloodTest, ForgedKeyExchangesFromThousandsOfAddressesNeverLockARealClientOut) {
  constexpr int kAccounts = 12;
  constexpr std::size_t kKeyTable = 500;
  TestConfiguration config = TestConfiguration::standard();
  for (int i = 0; i < kAccounts; ++i) {
    config.users.push_back(
        account("crew" + std::to_string(i), "pass" + std::to_string(i), 100 + i, {membership(0, 0x01, 0x01)}));
  }
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    SessionHarness harness({.encryption = sealed, .limits = {.keyEntriesOverall = kKeyTable}}, config);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<std::size_t> largestTable{0};
    std::thread flooder([&] {
      // About 5,000 a second (a third of that under the sanitizers), each
      // from an address of its own, each with a random key.
      for (int i = 0; !stop.load(); ++i) {
        PublicKey key{};
        randombytes_buf(key.data(), key.size());
        const auto packet = buildClientPublicKeyPacket(key);
        const std::string host = "127." + std::to_string(10 + (i >> 16) % 200) + "." + std::to_string((i >> 8) & 255) +
                                 "." + std::to_string(1 + (i & 255) % 254);
        BoundSocket socket(host, 0);
        if (socket.bound() && socket.sendTo(harness.port, packet)) sent.fetch_add(1);
        if (i % kFloodBurst == kFloodBurst - 1) {
          const std::size_t now = harness.sessions().tableCounts().keyEntries;
          if (now > largestTable.load()) largestTable = now;
          std::this_thread::sleep_for(10ms);
        }
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Join() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } join{stop, flooder};

    // The flood fills the key table and keeps cycling it.
    ASSERT_TRUE(pollUntil(
        harness.main, [&] { return harness.sessions().tableCounts().keyEntries >= kKeyTable; }, 10s));
    std::vector<std::unique_ptr<TalvoClient>> clients;
    int realKeyPackets = 0;
    for (int i = 0; i < kAccounts; ++i) {
      const int before = sent.load();
      const std::string name = "crew" + std::to_string(i);
      TalvoClient::Options options;
      options.port = harness.port;
      auto client = std::make_unique<TalvoClient>(options);
      // As a real client does: each try sent again when its answer is
      // 250 ms late (a flood may cost a datagram in the kernel's queue).
      std::optional<LoginReply> reply;
      for (int attempt = 0; !reply && attempt < 20; ++attempt) {
        if (sealed) {
          if (!client->exchangeKeys(250ms)) continue;
          ++realKeyPackets;
        }
        reply = client->login(credentials(name, "pass" + std::to_string(i)), 250ms);
      }
      ASSERT_TRUE(reply) << name << " was never answered";
      EXPECT_EQ(reply->status, 0) << name;
      // The flood went on while this one logged in.
      while (sent.load() < before + 100) std::this_thread::sleep_for(1ms);
      clients.push_back(std::move(client));
    }
    stop = true;
    flooder.join();

    // Forged entries cycled through the table without evicting anyone or
    // costing a key agreement: only the real clients' keys were derived.
    const auto counts = harness.sessions().tableCounts();
    EXPECT_LE(counts.keyEntries, kKeyTable);
    EXPECT_LE(largestTable.load(), kKeyTable);
    EXPECT_EQ(counts.userArray, clients.size());
    EXPECT_GT(harness.sessions().sessionsRefusedOrDropped(), 0u);
    EXPECT_GE(harness.sessions().keyPacketsRecorded(), static_cast<std::uint64_t>(kKeyTable));
    if (sealed) {
      EXPECT_GE(harness.sessions().keyAgreements(), static_cast<std::uint64_t>(kAccounts));
      EXPECT_LE(harness.sessions().keyAgreements(), static_cast<std::uint64_t>(realKeyPackets));
    } else {
      EXPECT_EQ(harness.sessions().keyAgreements(), 0u);
    }
    for (auto& client : clients) {
      EXPECT_EQ(client->fetchUserList(kReplyWait), *harness.sessions().userJSON()) << "still served";
    }

    // One summary line so far (the clock stands still), naming hosts only;
    // the rest in one line once the interval passed.
    harness.settle();
    auto summaries = [&](std::string_view hosts) {
      std::size_t count = 0;
      for (const auto& line : harness.delegate.logSnapshot()) {
        if (line.starts_with("Sessions refused or dropped before login") && line.find(hosts) != std::string::npos) {
          ++count;
        }
      }
      return count;
    };
    EXPECT_EQ(summaries("from 1 host (127."), 1u);
    harness.clock.advance(10s);
    harness.sessions().sweepAddressTable(harness.clock.nowSeconds());
    harness.main.drain();
    EXPECT_EQ(summaries(" hosts (127."), 1u);
    // And silent entries go with the sweep, 20 s after their last packet.
    harness.clock.advance(10s);
    harness.sessions().sweepAddressTable(harness.clock.nowSeconds());
    EXPECT_EQ(harness.sessions().tableCounts().keyEntries, 0u);
  }
}

TEST(SessionFloodTest, FailedLoginsAreSummarisedWithoutCredentials) {
  SessionHarness harness;
  auto client = harness.client();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client->login(credentials("alice", "guess" + std::to_string(i)), kReplyWait)->status, 3);
  }
  harness.settle();
  harness.clock.advance(10s);
  harness.sessions().sweepAddressTable(harness.clock.nowSeconds());
  harness.main.drain();
  std::vector<std::string> lines;
  for (const auto& line : harness.delegate.logSnapshot()) {
    if (line.starts_with("Failed logins")) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed logins: 1 from 1 host (127.0.0.1)",
                                             "Failed logins: 4 from 1 host (127.0.0.1) in the last 10 s"}));
  for (const auto& line : harness.delegate.logSnapshot()) {
    EXPECT_EQ(line.find(credentialHash("alice")), std::string::npos);
    EXPECT_EQ(line.find("guess"), std::string::npos);
  }
  EXPECT_EQ(harness.sessions().failedLogins(), 5u);
}

}  // namespace
}  // namespace talvo::testing
