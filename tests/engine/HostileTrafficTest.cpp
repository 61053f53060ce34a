// The pieces that keep hostile traffic cheap: the key table that stands in
// for sessions until an address uses its key, the receive path's choice of
// what to drop under overload, and the limit on lines a packet can make the
// server print.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "SessionTestSupport.h"
#include "engine/net/CryptoWrapper.h"
#include "engine/net/RateLimitedLine.h"
#include "engine/net/ReceiveTriage.h"
#include "engine/session/PendingKeyTable.h"

namespace talvo::testing {
namespace {

PeerAddress at(const std::string& host, std::uint16_t port) {
  return PeerAddress(boost::asio::ip::make_address(host), port);
}

PublicKey keyOf(std::uint8_t fill) {
  PublicKey key{};
  key.fill(fill);
  return key;
}

// The bytes waiting in the kernel's receive queue of the UDP socket bound to
// 127.0.0.1:`port` (the rx_queue column of /proc/net/udp: what the socket
// holds that its owner has not read yet); nullopt when no such socket is
// listed.
std::optional<std::uint64_t> receiveQueueBytes(std::uint16_t port) {
  // The table prints the address as the 32-bit word it is stored as, in hex.
  char wanted[24];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
                static_cast<unsigned>(port));
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues) || local != wanted) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoull(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

// ---- Key table ----------------------------------------------------------------

TEST(PendingKeyTableTest, RefreshedEntriesOutliveSingleShotsAndEachHostKeepsItsShare) {
  PendingKeyTable table(2, 4);
  const PublicKey real = keyOf(7);
  using Outcome = PendingKeyTable::Outcome;
  EXPECT_EQ(table.record(at("127.0.0.1", 5000), &real, 1.0), Outcome::Added);
  const PublicKey forged = keyOf(9);
  EXPECT_EQ(table.record(at("127.0.1.1", 1), &forged, 1.1), Outcome::Added);
  EXPECT_EQ(table.record(at("127.0.1.2", 1), &forged, 1.2), Outcome::Added);
  // Two from one host is its share: a third port of it is refused.
  EXPECT_EQ(table.record(at("127.0.1.2", 2), &forged, 1.25), Outcome::Added);
  EXPECT_EQ(table.record(at("127.0.1.2", 3), &forged, 1.26), Outcome::RefusedHostFull);
  // The real client sends its key again: it becomes the newest.
  const PublicKey renewed = keyOf(8);
  EXPECT_EQ(table.record(at("127.0.0.1", 5000), &renewed, 1.3), Outcome::Refreshed);
  // Full: each newcomer drops the least recently refreshed, never the
  // renewed entry while older ones are there.
  EXPECT_EQ(table.record(at("127.0.1.3", 1), &forged, 1.4), Outcome::AddedDroppingOldest);
  EXPECT_FALSE(table.contains(at("127.0.1.1", 1)));
  EXPECT_EQ(table.record(at("127.0.1.4", 1), &forged, 1.5), Outcome::AddedDroppingOldest);
  EXPECT_FALSE(table.contains(at("127.0.1.2", 1)));
  EXPECT_TRUE(table.contains(at("127.0.0.1", 5000)));
  EXPECT_EQ(table.size(), 4u);
  // A dropped entry gives its host's share back.
  EXPECT_EQ(table.record(at("127.0.1.2", 3), &forged, 1.6), Outcome::AddedDroppingOldest);

  const auto taken = table.take(at("127.0.0.1", 5000));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  EXPECT_EQ(**taken, renewed) << "the latest key counts";
  EXPECT_FALSE(table.take(at("127.0.0.1", 5000))) << "taken once";
  EXPECT_EQ(table.size(), 3u);
}

TEST(PendingKeyTableTest, KeylessEntriesAndTheSweep) {
  PendingKeyTable table(8, 8);
  table.record(at("127.0.0.1", 1), nullptr, 10.0);
  const PublicKey key = keyOf(1);
  table.record(at("127.0.0.1", 2), &key, 15.0);
  const auto keyless = table.take(at("127.0.0.1", 1));
  ASSERT_TRUE(keyless) << "the address is known";
  EXPECT_FALSE(*keyless) << "without a key";
  table.record(at("127.0.0.1", 1), nullptr, 16.0);
  EXPECT_EQ(table.sweep(34.9, 20.0), 0u);
  EXPECT_EQ(table.sweep(35.0, 20.0), 1u);
  EXPECT_TRUE(table.contains(at("127.0.0.1", 1)));
  EXPECT_FALSE(table.contains(at("127.0.0.1", 2)));
  EXPECT_EQ(table.sweep(36.0, 20.0), 1u);
  EXPECT_EQ(table.size(), 0u);
  // Room again for the full share after the sweep.
  for (std::uint16_t port = 1; port <= 8; ++port) {
    EXPECT_EQ(table.record(at("127.0.0.1", port), &key, 40.0), PendingKeyTable::Outcome::Added);
  }
}

// The table against a plain model of its rules (least recently refreshed
// first, a share per host, a cap overall, a keyless refresh keeps the key),
// through many thousands of random steps over a few hundred addresses of a
// few hosts: its hash tables grow, collide and close the gaps of removed
// entries on the way.
TEST(PendingKeyTableTest, FollowsItsRulesThroughRandomTraffic) {
  struct Held {
    PeerAddress address;
    std::optional<PublicKey> key;
    double time;
  };
  constexpr std::size_t kPerHost = 40;
  constexpr std::size_t kOverall = 150;
  PendingKeyTable table(kPerHost, kOverall);
  std::list<Held> model;  // oldest first
  std::mt19937 random(27);
  std::vector<PeerAddress> addresses;
  for (int host = 0; host < 6; ++host) {
    for (std::uint16_t port = 1; port <= 60; ++port) {
      addresses.push_back(at(host < 5 ? "127.0.9." + std::to_string(host + 1) : "::1", port));
    }
  }
  using Outcome = PendingKeyTable::Outcome;
  double now = 0;
  for (int step = 0; step < 40000; ++step) {
    SCOPED_TRACE(step);
    now += 0.001;
    const PeerAddress& address = addresses[random() % addresses.size()];
    const auto held = std::find_if(model.begin(), model.end(), [&](const Held& h) { return h.address == address; });
    const int action = static_cast<int>(random() % 10);
    if (action < 7) {
      const PublicKey key = keyOf(static_cast<std::uint8_t>(random()));
      const bool withKey = action != 0;
      // A packet without the key's length bytes keeps a recorded key.
      std::optional<PublicKey> kept = withKey ? std::optional<PublicKey>(key) : std::nullopt;
      Outcome expected;
      if (held != model.end()) {
        if (!withKey) kept = held->key;
        model.erase(held);
        expected = Outcome::Refreshed;
      } else if (static_cast<std::size_t>(std::count_if(model.begin(), model.end(), [&](const Held& h) {
                   return h.address.address() == address.address();
                 })) >= kPerHost) {
        expected = Outcome::RefusedHostFull;
      } else if (model.size() >= kOverall) {
        model.pop_front();
        expected = Outcome::AddedDroppingOldest;
      } else {
        expected = Outcome::Added;
      }
      if (expected != Outcome::RefusedHostFull) {
        model.push_back({address, kept, now});
      }
      ASSERT_EQ(table.record(address, withKey ? &key : nullptr, now), expected);
    } else if (action < 9) {
      const auto taken = table.take(address);
      ASSERT_EQ(taken.has_value(), held != model.end());
      if (held != model.end()) {
        ASSERT_EQ(*taken, held->key);
        model.erase(held);
      }
    } else {
      const double limit = 0.05 + static_cast<double>(random() % 200) * 0.001;
      std::size_t expected = 0;
      while (!model.empty() && now - model.front().time >= limit) {
        model.pop_front();
        ++expected;
      }
      ASSERT_EQ(table.sweep(now, limit), expected);
    }
    ASSERT_EQ(table.size(), model.size());
  }
  for (const PeerAddress& address : addresses) {
    const bool held = std::any_of(model.begin(), model.end(), [&](const Held& h) { return h.address == address; });
    EXPECT_EQ(table.contains(address), held);
  }
}

// ---- Deferred key agreement through the engine --------------------------------

TEST(DeferredKeyAgreementTest, AKeyPacketCostsNoSessionUntilTheAddressUsesIt) {
  for (const bool encryption : {true, false}) {
    SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
    SessionHarness harness({.encryption = encryption});
    TalvoClient::Options options;
    options.port = harness.port;
    TalvoClient client(options);
    const auto info = client.discover(kReplyWait);
    ASSERT_TRUE(info);
    const PublicKey serverKey = info->publicKey ? *info->publicKey : harness.engine->serverPublicKey();
    ASSERT_TRUE(client.sendKeyExchange(serverKey));
    harness.barrier(client);
    auto counts = harness.sessions().tableCounts();
    EXPECT_EQ(counts.keyEntries, 1u);
    EXPECT_EQ(counts.byAddress, 0u) << "no session object yet";
    EXPECT_EQ(harness.sessions().keyAgreements(), 0u) << "no key agreement yet";

    if (encryption) {
      // The first packet that needs the session makes it with the recorded
      // key; the reply comes sealed under the keys the client derived.
      const auto reply = client.login(credentials("alice", "secret1"), kReplyWait);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 0);
      EXPECT_EQ(harness.sessions().tableCounts().userArray, 1u);
    } else {
      // A plain request: its answer is the first packet sent to the
      // address, and it goes out sealed, as after any key exchange.
      ASSERT_TRUE(client.sendRaw(buildUserListRequest({})));
      const auto chunk = client.receive(kReplyWait);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->kind, ClientReceived::Kind::Sealed);
    }
    counts = harness.sessions().tableCounts();
    EXPECT_EQ(counts.keyEntries, 0u);
    EXPECT_EQ(counts.byAddress, 1u);
    EXPECT_EQ(harness.sessions().keyAgreements(), 1u);
    const auto session = harness.sessionOf(client);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->crypto()->isEncrypted());
  }
}

TEST(DeferredKeyAgreementTest, ASealedPacketFromAKeyOnlyAddressWithoutRoomGetsTheNotActivePacket) {
  // One session before login per host: a second client of the host keeps
  // only its key entry, and its sealed packet is told to log in again.
  SessionHarness harness({.encryption = true, .limits = {.pendingPerHost = 1, .pendingOverall = 10}});
  auto first = harness.client();
  ASSERT_TRUE(first->sendPacket(buildUserListRequest({})));
  harness.barrier(*first);
  ASSERT_EQ(harness.sessions().tableCounts().pending, 1u);
  auto second = harness.client();
  ASSERT_TRUE(second->sendPacket(buildUserListRequest({})));
  const auto before = harness.barrier(*second);
  ASSERT_EQ(before.size(), 1u);
  const auto header = parseServerHeader(before[0]);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, static_cast<std::uint8_t>(PacketType::NotActive));
  EXPECT_EQ(harness.sessions().tableCounts().keyEntries, 1u);
  EXPECT_EQ(harness.sessions().keyAgreements(), 1u) << "only the session made ran one";
}

// ---- Receive triage ---------------------------------------------------------------

TEST(ReceiveTriageTest, WhatIsDroppedAtEachStep) {
  struct Case {
    ReceiveShedding shedding;
    DatagramKind kind;
    bool loggedIn;
    bool kept;
  };
  using S = ReceiveShedding;
  using K = DatagramKind;
  for (const Case& c : std::vector<Case>{
           {S::None, K::ClientPublicKey, false, true},
           {S::None, K::Sealed, false, true},
           {S::NewKeys, K::ClientPublicKey, false, false},
           {S::NewKeys, K::ClientPublicKey, true, true},
           {S::NewKeys, K::Sealed, false, true},
           {S::NewKeys, K::Plain, false, true},
           {S::NewKeys, K::LossProbe, false, true},
           {S::NewKeys, K::DiscoveryProbe, false, true},
           {S::AllButSessions, K::ClientPublicKey, false, false},
           {S::AllButSessions, K::Sealed, false, false},
           {S::AllButSessions, K::Plain, false, false},
           {S::AllButSessions, K::LossProbe, false, false},
           {S::AllButSessions, K::Sealed, true, true},
           {S::AllButSessions, K::Plain, true, true},
           {S::AllButSessions, K::DiscoveryProbe, false, true},
       }) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.shedding) << "/" << static_cast<int>(c.kind) << "/"
                                      << c.loggedIn);
    EXPECT_EQ(ReceiveTriage::keeps(c.shedding, c.kind, [&] { return c.loggedIn; }), c.kept);
  }
}

TEST(ReceiveTriageTest, StepsFollowTheKernelQueueWithoutFlapping) {
  ReceiveTriage triage;
  const std::vector<std::pair<double, ReceiveShedding>> steps = {
      {0.05, ReceiveShedding::None},           {0.20, ReceiveShedding::None},
      {0.30, ReceiveShedding::NewKeys},        {0.15, ReceiveShedding::NewKeys},
      {0.09, ReceiveShedding::None},           {0.70, ReceiveShedding::AllButSessions},
      {0.50, ReceiveShedding::AllButSessions}, {0.35, ReceiveShedding::NewKeys},
      {0.61, ReceiveShedding::AllButSessions}, {0.05, ReceiveShedding::None},
  };
  for (const auto& [fill, expected] : steps) {
    SCOPED_TRACE(fill);
    EXPECT_EQ(triage.update(fill), expected);
  }
}

TEST(ReceiveTriageTest, DropsAreCountedAndSummarisedOncePerInterval) {
  ReceiveTriage triage({}, 10.0);
  const auto first = triage.countDrop(DatagramKind::ClientPublicKey, 100.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "Datagrams dropped under load: 1 key packets from new addresses, 0 other datagrams from addresses "
            "without a login");
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(triage.countDrop(DatagramKind::ClientPublicKey, 101.0 + i * 0.01));
  EXPECT_FALSE(triage.countDrop(DatagramKind::Sealed, 106.0));
  EXPECT_FALSE(triage.flush(109.0));
  const auto summary = triage.flush(110.0);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary,
            "Datagrams dropped under load: 500 key packets from new addresses, 1 other datagrams from addresses "
            "without a login in the last 10 s");
  EXPECT_FALSE(triage.flush(130.0)) << "nothing new, no line";
  EXPECT_EQ(triage.droppedKeyPackets(), 501u);
  EXPECT_EQ(triage.droppedOthers(), 1u);
}

TEST(ReceiveTriageTest, UnderOverloadTheServerDropsKeyPacketsAndServesLoggedInClientsAndDiscovery) {
  SessionHarness harness;
  auto bob = logIn(harness, "bob", "hunter22");
  TalvoClient::Options options;
  options.port = harness.port;
  TalvoClient prober(options);
  TalvoClient forger(options);

  // The delegate queue stands still while the kernel's queue fills: first a
  // logged-in client's request and a discovery probe, then far more key
  // packets than the receive buffer holds.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  harness.engine->socketDelegateQueue().post([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  });
  ASSERT_TRUE(bob.client->sendPacket(buildUserListRequest({})));
  const std::string hello = "hello";
  ASSERT_TRUE(prober.sendRaw(ByteSpan(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  constexpr int kForged = 30000;
  for (int i = 0; i < kForged; ++i) {
    const auto packet = buildClientPublicKeyPacket(keyOf(static_cast<std::uint8_t>(i)));
    forger.sendRaw(packet);
  }
  // (Not a fatal check: the delegate queue must be let go in any case.)
  EXPECT_GT(receiveQueueBytes(harness.port).value_or(0), 0u) << "the kernel's queue holds what was sent";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();

  EXPECT_TRUE(bob.client->receivePacketOfType(PacketType::UserListChunk, kReplyWait))
      << "the logged-in client is served";
  const auto reply = prober.receiveRaw(kReplyWait);
  ASSERT_TRUE(reply) << "discovery is answered";
  EXPECT_EQ(reply->front(), '{');
  // The rest of the flood is taken from the kernel's queue; once that is
  // empty (nothing else sends to the server now) the loss probe finds room,
  // and its answer says that everything before it was handled.
  const ReceiveTriage& triage = harness.engine->receiveTriage();
  const auto drainDeadline = std::chrono::steady_clock::now() + kReplyWait;
  for (;;) {
    const auto waiting = receiveQueueBytes(harness.port);
    ASSERT_TRUE(waiting) << "the server's socket is listed";
    if (*waiting == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), drainDeadline) << *waiting << " bytes still queued";
    std::this_thread::sleep_for(5ms);
  }
  harness.barrier(*bob.client);
  EXPECT_GT(triage.droppedKeyPackets(), 0u);
  EXPECT_LT(harness.sessions().keyPacketsRecorded(), static_cast<std::uint64_t>(kForged));
  std::size_t summaries = 0;
  for (const auto& line : harness.delegate.logSnapshot()) {
    if (line.starts_with("Datagrams dropped under load: ")) ++summaries;
  }
  EXPECT_EQ(summaries, 1u) << "the first at once, the rest once the interval has passed (the clock stands still)";
  // Once the queue has drained, a new client gets in as ever.
  auto dave = harness.client();
  const auto login = dave->login(credentials("dave", "lock4444"), kReplyWait);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 0);
}

// ---- Lines a packet can make the server print ------------------------------------------

TEST(RateLimitedLineTest, OneLineASecondThenTheCountOfThoseLeftOut) {
  RateLimitedLine lines("Weird catch error");
  EXPECT_EQ(lines.offer("Weird catch error a", 10.0), "Weird catch error a\n");
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(lines.offer("Weird catch error b", 10.0 + i * 0.0009));
  EXPECT_FALSE(lines.flush(10.95)) << "not before the second has passed";
  EXPECT_EQ(lines.offer("Weird catch error c", 11.0), "Weird catch error: 1000 lines left out\nWeird catch error c\n");
  EXPECT_FALSE(lines.offer("Weird catch error d", 11.5));
  EXPECT_EQ(lines.flush(12.0), "Weird catch error: 1 line left out\n");
  EXPECT_FALSE(lines.flush(20.0)) << "nothing left out since";
  EXPECT_EQ(lines.offer("Weird catch error e", 20.1), "Weird catch error e\n");
  EXPECT_EQ(lines.leftOut(), 1001u);
}

// An owner going away writes the count at once, whatever the interval; with
// nothing left out there is nothing to write.
TEST(RateLimitedLineTest, TheLastCountComesOutAtShutDownWithoutWaiting) {
  RateLimitedLine lines("Push Notify Error", 60.0);
  EXPECT_FALSE(lines.flushAll());
  EXPECT_EQ(lines.offer("Push Notify Error (a)", 10.0), "Push Notify Error (a)\n");
  EXPECT_FALSE(lines.flushAll()) << "nothing left out yet";
  EXPECT_FALSE(lines.offer("Push Notify Error (a)", 11.0));
  EXPECT_FALSE(lines.offer("Push Notify Error (b)", 12.0));
  EXPECT_FALSE(lines.flush(13.0));
  EXPECT_EQ(lines.flushAll(), "Push Notify Error: 2 lines left out\n");
  EXPECT_FALSE(lines.flushAll()) << "each count is written once";
  EXPECT_EQ(lines.leftOut(), 2u);
}

TEST(RateLimitedLineTest, AFloodOfPacketsThatFailToOpenPrintsAtMostOneLine) {
  CryptoWrapper aes;
  const AesKey key{};
  std::array<std::uint8_t, 64> plain{};
  const std::array<std::uint8_t, 40> garbage{};
  const std::uint64_t before = CryptoWrapper::openFailureLines().leftOut();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(aes.open(plain, garbage, {}, key));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t at = printed.find("Weird catch error authentication failure"); at != std::string::npos;
       at = printed.find("Weird catch error authentication failure", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 1u) << printed;
  EXPECT_GE(CryptoWrapper::openFailureLines().leftOut() - before, 199u);
}

}  // namespace
}  // namespace talvo::testing
