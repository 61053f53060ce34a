// Sessions that have not logged in are capped; a flood of key packets and
// logins from many ports stays within the caps and leaves logged-in users
// working. The address sweep runs on the manual clock.

#include <gtest/gtest.h>

#include "SessionTestSupport.h"

namespace talvo::testing {
namespace {

// Key packets and failed logins from `clients` fresh ports.
std::vector<std::unique_ptr<TalvoClient>> flood(SessionHarness& harness, int clients) {
  std::vector<std::unique_ptr<TalvoClient>> flooders;
  TalvoClient::Options options;
  options.port = harness.port;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<TalvoClient>(options);
    PublicKey key{};
    key[0] = static_cast<std::uint8_t>(i + 1);
    EXPECT_TRUE(c->sendRaw(buildClientPublicKeyPacket(key)));
    if (!harness.engine->enableEncryption()) {
      EXPECT_TRUE(c->sendLogin(credentials("alice", "guess" + std::to_string(i))));
    }
    flooders.push_back(std::move(c));
  }
  for (auto& c : flooders) harness.barrier(*c);
  return flooders;
}

TEST(SessionCapsTest, FloodStaysWithinTheCapsAndLoggedInUsersKeepWorking) {
  struct Case {
    const char* name;
    bool encryption;
    SessionLimits limits;
    std::size_t pending;     // sessions that have not logged in, after the flood
    std::size_t keyEntries;  // key packets recorded without a session
    bool makesRoom;          // a full table drops its oldest session for a newcomer
  };
  // Plain: each flooder's key is recorded and its failed login makes the
  // session (taking the key); once the host holds its share of sessions, the
  // rest keep only their key entries, of which the host holds its share too.
  // Sealed: key packets alone make no session and run no key agreement.
  for (const Case& c :
       std::vector<Case>{{"per host, plain", false, {.pendingPerHost = 6, .pendingOverall = 100}, 6, 6, false},
                         {"per host, sealed", true, {.pendingPerHost = 6, .pendingOverall = 100}, 0, 6, false},
                         {"overall", false, {.pendingPerHost = 100, .pendingOverall = 9}, 9, 0, true}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness({.encryption = c.encryption, .limits = c.limits});
    auto bob = harness.client();
    ASSERT_EQ(bob->login(credentials("bob", "hunter22"), kReplyWait)->status, 0);
    const auto bobSession = harness.sessionOf(*bob);
    const std::uint64_t agreementsBefore = harness.sessions().keyAgreements();

    auto flooders = flood(harness, 40);
    auto counts = harness.sessions().tableCounts();
    EXPECT_EQ(counts.pending, c.pending);
    EXPECT_EQ(counts.keyEntries, c.keyEntries);
    EXPECT_EQ(counts.byAddress, c.pending + 1);
    EXPECT_EQ(counts.userArray, 1u);
    std::size_t withSession = 0;
    for (const auto& f : flooders) {
      if (const auto session = harness.sessionOf(*f)) {
        ++withSession;
        EXPECT_EQ(session->audio(), nullptr);
      }
    }
    EXPECT_EQ(withSession, c.pending);
    if (c.encryption) {
      EXPECT_EQ(harness.sessions().keyAgreements(), agreementsBefore) << "no key agreement for a key packet alone";
    }

    // Bob still works: his keepalives count, his list comes.
    ClientHeaderFields fields;
    fields.transmitMask = 0x01;
    ASSERT_TRUE(bob->sendKeepalive(fields, {.activeGroup = 1}));
    harness.barrier(*bob);
    EXPECT_EQ(bobSession->transmitMask(), 0x01);
    EXPECT_EQ(bob->fetchUserList(kReplyWait), *harness.sessions().userJSON());

    auto newcomer = harness.client();
    if (c.makesRoom) {
      // The overall cap makes room: the oldest session that has not logged
      // in goes, and the newcomer logs in at once.
      const auto reply = newcomer->login(credentials("dave", "lock4444"), kReplyWait);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 0);
      counts = harness.sessions().tableCounts();
      EXPECT_EQ(counts.pending, c.pending - 1);
      EXPECT_EQ(counts.userArray, 2u);
      EXPECT_EQ(harness.sessions().sessionsRefusedOrDropped(), 40u - c.pending + 1);
      continue;
    }
    // One host's sessions stay capped: a newcomer from the flooding host
    // finds no room until the sweep clears the silent sessions, 20 s after
    // their last datagram.
    if (!c.encryption) {
      ASSERT_TRUE(newcomer->sendLogin(credentials("dave", "lock4444")));
    }
    EXPECT_TRUE(harness.barrier(*newcomer).empty()) << "no session, no reply";
    EXPECT_FALSE(harness.sessionOf(*newcomer));
    harness.clock.advance(19s);
    EXPECT_EQ(harness.sessions().sweepAddressTable(harness.clock.nowSeconds()), 0u);
    harness.clock.advance(1s);
    EXPECT_EQ(harness.sessions().sweepAddressTable(harness.clock.nowSeconds()), c.pending + c.keyEntries);
    counts = harness.sessions().tableCounts();
    EXPECT_EQ(counts.pending, 0u);
    EXPECT_EQ(counts.keyEntries, 0u);
    EXPECT_EQ(counts.byAddress, 1u);
    EXPECT_EQ(harness.sessionOf(*bob), bobSession) << "the sweep leaves logged-in sessions to the tick";

    if (c.encryption) {
      ASSERT_TRUE(newcomer->exchangeKeys(kReplyWait));
    }
    const auto reply = newcomer->login(credentials("dave", "lock4444"), kReplyWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
  }
}

TEST(SessionCapsTest, LogoutsAndRoamingKeepTheCountsRight) {
  SessionHarness harness({.limits = {.pendingPerHost = 2, .pendingOverall = 2}});
  auto first = harness.client();
  auto second = harness.client();
  ASSERT_EQ(first->login(credentials("alice", "secret1", "tok"), kReplyWait)->status, 0);
  ASSERT_EQ(second->login(credentials("bob", "wrong1"), kReplyWait)->status, 3);
  EXPECT_EQ(harness.sessions().tableCounts().pending, 1u);
  // Bob's failed session becomes alice's roaming target: one pending less.
  ASSERT_EQ(second->login(credentials("alice", "secret1", "tok"), kReplyWait)->status, 0);
  EXPECT_EQ(harness.sessions().tableCounts().pending, 0u);
  // Another account at the same address: alice is logged out and the
  // address's fresh session counts until bob's login succeeds.
  ASSERT_EQ(second->login(credentials("bob", "hunter22"), kReplyWait)->status, 0);
  const auto counts = harness.sessions().tableCounts();
  EXPECT_EQ(counts.pending, 0u);
  EXPECT_EQ(counts.byAddress, 1u);
  EXPECT_EQ(counts.userArray, 1u);
  // The tick's time-out of a logged-in session.
  const auto bob = harness.sessionOf(*second);
  EXPECT_TRUE(harness.sessions().removeSession(bob));
  EXPECT_EQ(harness.sessions().tableCounts().byAddress, 0u);
  EXPECT_EQ(harness.statuses().back(), (std::pair<std::string, int>{"bob", 0}));
}

}  // namespace
}  // namespace talvo::testing
