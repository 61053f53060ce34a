// Configuration pushes while users are online: sessions are refreshed, owe
// their clients fresh login information, or end.

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "model/StringHelpers.h"

namespace talvo::testing {
namespace {

// What the mixing tick does for every session whose frame completes: fresh
// login information where it is owed.
std::vector<std::string> tickSendsLoginInfo(SessionHarness& harness) {
  std::vector<std::string> sent;
  // The flag is read once before the loop, so every user in this pass sees the same value, and it
  // is cleared afterwards so new labels are owed only once.
  const bool labels = harness.sessions().newChannelLabels();
  for (const auto& user : *harness.sessions().loggedInUsers()) {
    // Only users for whom sendLoginInfoIfNeeded reports a send are collected, in the order of
    // loggedInUsers.
    if (harness.sessions().sendLoginInfoIfNeeded(*user, labels)) sent.push_back(user->userName());
  }
  harness.sessions().setNewChannelLabels(false);
  return sent;
}

bool isNotActive(const std::optional<Bytes>& packet) {
  // Byte 13 of a plain packet holds its type; an empty optional does not count as NotActive.
  return packet && (*packet)[13] == static_cast<std::uint8_t>(PacketType::NotActive);
}

TEST(SessionIntakeTest, AccountChangesEndOrRefreshSessions) {
  struct Case {
    const char* name;
    std::function<void(TestConfiguration&)> change;
    bool stays;
    bool owesLoginInfo;
  };
  // Only the display-name change keeps alice and owes her login info; a rename in letter case
  // alone keeps her without owing anything, and each other change ends her session.
  const std::vector<Case> cases = {
      {"display name changed", [](TestConfiguration& c) { c.user("alice").setDisplayName("Alice B."); }, true, true},
      {"name changed in letter case only", [](TestConfiguration& c) { c.user("alice").setUserName("ALICE"); }, true,
       false},
      {"renamed", [](TestConfiguration& c) { c.user("alice").setUserName("alicia"); }, false, false},
      {"password changed", [](TestConfiguration& c) { c.user("alice").setPassword("secret9"); }, false, false},
      {"disabled", [](TestConfiguration& c) { c.user("alice").setEnabled(false); }, false, false},
      {"removed",
       [](TestConfiguration& c) {
         std::erase_if(c.users, [](const ZRKConfiguredUser& u) { return u.userName() == "alice"; });
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    Online alice = logIn(harness, "alice", "secret1");
    Online bob = logIn(harness, "bob", "hunter22");
    // Alice holds GPIO output 5 once logged in; an ending change must release it on both the relay
    // and the display.
    ASSERT_EQ(harness.relay.count(5), 1);

    TestConfiguration changed = harness.configuration;
    c.change(changed);
    changed.pushTo(*harness.engine);
    // Draining the main queue lets the push's session work finish before anything is inspected.
    harness.main.drain();

    const auto counts = harness.sessions().tableCounts();
    const auto json = nlohmann::json::parse(*harness.sessions().userJSON());
    EXPECT_EQ(bob.session->onlineStatus(), 1);
    const std::vector<std::string> owed =
        c.owesLoginInfo ? std::vector<std::string>{"alice"} : std::vector<std::string>{};
    // The tick runs in every case, so a case that owes nothing must send nothing, and bob is never
    // owed.
    EXPECT_EQ(tickSendsLoginInfo(harness), owed);
    if (c.stays) {
      EXPECT_EQ(counts.userArray, 2u);
      EXPECT_EQ(harness.sessionOf(*alice.client), alice.session);
      EXPECT_EQ(alice.session->onlineStatus(), 1);
      // The session's user name must agree with the first entry of the published user list.
      EXPECT_EQ(alice.session->userName(), json["users"][0]["username"]);
      EXPECT_EQ(json["users"][0]["online"], "1");
      EXPECT_EQ(harness.relay.count(5), 1);
      if (c.owesLoginInfo) {
        const auto fresh = alice.client->receivePacketOfType(PacketType::Login, kReplyWait);
        ASSERT_TRUE(fresh);
        const auto reply = TalvoClient::parseLoginReply(*fresh);
        EXPECT_EQ(reply->status, 0);
        EXPECT_EQ(reply->attribute("label"), "Alice B.");
      }
      continue;
    }
    // Only bob's entry remains in each of the three tables.
    EXPECT_EQ(counts.userArray, 1u);
    EXPECT_EQ(counts.byHashes, 1u);
    EXPECT_EQ(counts.byAddress, 1u);
    EXPECT_FALSE(harness.sessionOf(*alice.client));
    EXPECT_EQ(alice.session->onlineStatus(), 0);
    // The last status reported must be alice going offline.
    EXPECT_EQ(harness.statuses().back(), (std::pair<std::string, int>{"alice", 0}));
    EXPECT_EQ(harness.relay.count(5), 0);
    EXPECT_EQ(harness.display.count(5), 0);
    for (const auto& user : json["users"]) EXPECT_EQ(user["online"], user["username"] == "bob" ? "1" : "0");
    // Its client learns at its next packet that it must log in again.
    ASSERT_TRUE(alice.client->sendKeepalive({}, {}));
    EXPECT_TRUE(isNotActive(alice.client->receivePacket(kReplyWait)));
  }
}

TEST(SessionIntakeTest, TwoDeletedAccountsInARowAreBothRemoved) {
  SessionHarness harness;
  Online alice = logIn(harness, "alice", "secret1");
  Online bob = logIn(harness, "bob", "hunter22");
  Online dave = logIn(harness, "dave", "lock4444");
  TestConfiguration changed = harness.configuration;
  // Alice and bob are both dropped in a single push, leaving dave.
  std::erase_if(changed.users, [](const ZRKConfiguredUser& u) { return u.userName() != "dave"; });
  changed.pushTo(*harness.engine);
  EXPECT_EQ(harness.sessions().tableCounts().userArray, 1u);
  // Dave's existing session object is the one left, not a new one.
  EXPECT_EQ(harness.sessions().loggedInUsers()->front(), dave.session);
  EXPECT_EQ(alice.session->onlineStatus(), 0);
  EXPECT_EQ(bob.session->onlineStatus(), 0);
}

TEST(SessionIntakeTest, ChangedGroupsReachClientsAsFreshLoginInfo) {
  SessionHarness harness;
  Online alice = logIn(harness, "alice", "secret1");
  Online bob = logIn(harness, "bob", "hunter22");
  Online dave = logIn(harness, "dave", "lock4444");

  // Group 0 (alice's and dave's) gets another channel in slot 2; group 1
  // (bob's) keeps its channels.
  TestConfiguration changed = harness.configuration;
  // Index 1 is slot 2, and channel 5 is labelled "Talk F"; only group 0's members, alice and dave,
  // are owed login info.
  changed.groups[0].setGroupChannelInt(1, 5);
  changed.pushTo(*harness.engine);
  auto sent = tickSendsLoginInfo(harness);
  // Sorting makes the check independent of session order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"alice", "dave"}));
  for (TalvoClient* client : {alice.client.get(), dave.client.get()}) {
    const auto fresh = client->receivePacketOfType(PacketType::Login, kReplyWait);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(TalvoClient::parseLoginReply(*fresh)->attribute("channel2"), "Talk F");
  }
  // Bob, in group 1, gets no packet at all from this change.
  EXPECT_TRUE(harness.barrier(*bob.client).empty());
  EXPECT_TRUE(tickSendsLoginInfo(harness).empty()) << "owed once";

  // A new channel label reaches everybody.
  changed.channels[3].setFullLabel("Cue");
  changed.pushTo(*harness.engine);
  EXPECT_EQ(tickSendsLoginInfo(harness).size(), 3u);
  const auto fresh = bob.client->receivePacketOfType(PacketType::Login, kReplyWait);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(TalvoClient::parseLoginReply(*fresh)->attribute("channel1"), "Cue");

  // A push that asks for fresh login information.
  harness.configuration.pushTo(*harness.engine, true);
  EXPECT_EQ(tickSendsLoginInfo(harness).size(), 3u);
}

TEST(SessionIntakeTest, ReducedRightsLimitWhatTheSessionHolds) {
  SessionHarness harness;
  Online bob = logIn(harness, "bob", "hunter22");
  ClientHeaderFields fields;
  // Before the push bob uses all three slots of group 1 for talk, listen and priority.
  fields.transmitMask = 0x07;
  fields.receiveMask = 0x07;
  fields.feedChoice = 0;  // the default feed
  KeepaliveBody body;
  body.activeGroup = 1;
  body.priorityMask = 0x07;
  ASSERT_TRUE(bob.client->sendKeepalive(fields, body));
  harness.barrier(*bob.client);
  ASSERT_EQ(bob.session->transmitMask(), 0x07);
  ASSERT_EQ(bob.session->pfNumber(), 0);

  // Bob keeps only listening on slot 1 of group 1, moves to group 0 with
  // talk on slot 2, and feed 1 is no longer the default.
  TestConfiguration changed = harness.configuration;
  // membership takes group, talk mask and listen mask: group 1 now allows only listening on slot
  // 1.
  changed.user("bob").setGroups({membership(0, 0x02, 0x02), membership(1, 0x00, 0x01)});
  changed.feeds[0].setIsDefault(false);
  changed.pushTo(*harness.engine);
  // The active group is kept while each mask is cut to group 1's new rights: 0x07 becomes 0x00 for
  // talk and 0x01 for listening and priority.
  EXPECT_EQ(bob.session->activeGroup(), 1);
  EXPECT_EQ(bob.session->transmitMask(), 0x00);
  EXPECT_EQ(bob.session->receiveMask(), 0x01);
  EXPECT_EQ(bob.session->priorityMask(), 0x01);
  EXPECT_TRUE(bob.session->needsNewLoginInfo());

  // A group the account has lost entirely is left for its first allowed one.
  changed.user("bob").setGroups({membership(2, 0x01, 0x01)});
  changed.pushTo(*harness.engine);
  EXPECT_EQ(bob.session->activeGroup(), 2);
  // The receive mask comes out 0x00 although group 2 allows slot 1, so the earlier mask is not
  // carried into the new group.
  EXPECT_EQ(bob.session->receiveMask(), 0x00);
}

TEST(SessionIntakeTest, GPIOAndFeedRightsFollowTheAccount) {
  SessionHarness harness;
  Online alice = logIn(harness, "alice", "secret1");
  TestConfiguration changed = harness.configuration;
  changed.user("alice").setGpioIDNumber(9);
  // Bits 1 and 2 allow feeds 2 and 3; the list the client receives also includes feed 1.
  changed.user("alice").setAllowedProgramFeeds(0b110);
  changed.pushTo(*harness.engine);
  EXPECT_EQ(harness.relay.count(5), 0);
  EXPECT_EQ(harness.relay.count(9), 1);
  EXPECT_EQ(harness.display.count(9), 1);
  EXPECT_EQ(harness.display.label(9), "Alice A.");
  // The relay's used table is zero-based: output 9 sits at index 8, and the freed output 5 at
  // index 4.
  EXPECT_EQ(harness.relay.used()[8], 1);
  EXPECT_EQ(harness.relay.used()[4], 0);
  EXPECT_EQ(alice.session->gpioIDNumber(), 9);
  EXPECT_EQ(tickSendsLoginInfo(harness), std::vector<std::string>{"alice"});
  const auto fresh = alice.client->receivePacketOfType(PacketType::Login, kReplyWait);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(TalvoClient::parseLoginReply(*fresh)->attribute("pfList"), "1,2,3");
}

TEST(SessionIntakeTest, TablesAreBuiltFromThePushAndPublishedWhole) {
  SessionHarness harness;
  // Taken before the push, this snapshot must stay valid and unchanged afterwards.
  const auto before = harness.engine->tables();
  TestConfiguration changed = harness.configuration;
  ZRKConfiguredChannel withDevices = channelRecord(9, "Desk");
  withDevices.setInputNumberString("3");
  withDevices.setOutputNumberString("4");
  withDevices.setInputLevelString("-6 db");
  // Fills the input and output numbers from the strings "3" and "4"; the maps hold them one lower,
  // as 2 and 3.
  withDevices.setNumbersFromLabels();
  changed.channels.push_back(withDevices);
  ZRKConfiguredPF deskFeed = feedRecord(5, "Desk feed", false);
  // "DESK" matches the label "Desk" ignoring case, so feed 5 (index 4) takes 256 plus channel 9.
  deskFeed.setFeedSource("DESK");
  changed.feeds.push_back(deskFeed);
  changed.pushTo(*harness.engine);
  const auto after = harness.engine->tables();
  EXPECT_NE(before, after);
  // The push publishes a new table object instead of altering the old one; the new count of ten
  // follows from channel 9.
  EXPECT_EQ(before->channelCount, 6);  // the old snapshot stays as it was for its readers
  EXPECT_EQ(after->channelCount, 10);
  EXPECT_EQ(after->inputMap[9], 2);
  EXPECT_EQ(after->outputMap[9], 3);
  EXPECT_NEAR(after->inputGain[9], 0.501187f, 1e-6);
  EXPECT_EQ(after->groupChannels[1], (std::array<std::int32_t, 6>{3, 4, 5, -1, -1, -1}));
  EXPECT_EQ(after->feedSource[4], 256 + 9);
  EXPECT_EQ(after->defaultFeedIndex, 0);
  EXPECT_EQ(harness.engine->serverName(), "Studio & \"Stage\"");
  // The six configured channels plus the one added.
  EXPECT_EQ(harness.sessions().configuredChannels().size(), 7u);
  // Lookup by name ignores letter case; an unknown name gives nothing.
  EXPECT_EQ(harness.sessions().getConfiguredUserLockedByNameOnly("BOB")->userID(), 2);
  EXPECT_FALSE(harness.sessions().getConfiguredUserLockedByNameOnly("nobody"));
  // The engine's copies are its own.
  changed.channels[0].setFullLabel("Changed in the application");
  EXPECT_EQ(harness.sessions().configuredChannels()[0].fullLabel(), "Talk A");
}

}  // namespace
}  // namespace talvo::testing
