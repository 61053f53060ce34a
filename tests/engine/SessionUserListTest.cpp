// The user list over the client protocol: chunks that reassemble to the
// engine's list, only for logged-in sessions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SessionTestSupport.h"

namespace talvo::testing {
namespace {

bool isNotActive(const std::optional<Bytes>& packet) {
  return packet && (*packet)[13] == static_cast<std::uint8_t>(PacketType::NotActive);
}

TEST(SessionUserListTest, ChunksReassembleToTheEnginesList) {
  for (const bool encryption : {false, true}) {
    SCOPED_TRACE(encryption ? "sealed" : "plain");
    // Enough users for a list of several chunks.
    TestConfiguration config = TestConfiguration::standard();
    for (int i = 0; i < 12; ++i) {
      ZRKConfiguredUser extra = account("crew" + std::to_string(i), "password", 10 + i, {membership(0, 1, 1)});
      extra.setDisplayName("Crew member \"" + std::to_string(i) + "\" / night shift");
      config.users.push_back(extra);
    }
    SessionHarness harness({.encryption = encryption}, config);
    auto client = harness.client();
    ASSERT_EQ(client->login(credentials("bob", "hunter22"), kReplyWait)->status, 0);

    const std::uint8_t change = harness.engine->userChange();
    ASSERT_TRUE(client->sendPacket(buildUserListRequest({})));
    std::vector<Bytes> chunks;
    const std::string json = *harness.sessions().userJSON();
    const std::size_t expectedCount = (json.size() + 499) / 500;
    ASSERT_GE(expectedCount, 3u);
    for (std::size_t i = 0; i < expectedCount; ++i) {
      const auto received = client->receive(kReplyWait);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->kind, encryption ? ClientReceived::Kind::Sealed : ClientReceived::Kind::Plain);
      chunks.push_back(received->bytes);
    }
    std::string reassembled;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto chunk = parseUserListChunk(chunks[i]);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->index, i + 1);
      EXPECT_EQ(chunk->count, expectedCount);
      EXPECT_EQ(chunks[i][8], change);
      EXPECT_EQ(chunk->data.size(), i + 1 < expectedCount ? 500u : json.size() - 500 * (expectedCount - 1));
      reassembled.append(chunk->data.begin(), chunk->data.end());
    }
    EXPECT_EQ(reassembled, json);
    const auto parsed = nlohmann::json::parse(reassembled);
    EXPECT_EQ(parsed["users"].size(), 16u);  // carol is disabled
    // The client library does the same.
    EXPECT_EQ(client->fetchUserList(kReplyWait), json);
  }
}

// Lists whose length falls on and beside whole chunks: a list that fills its
// last chunk exactly sends no empty chunk after it, and the count in every
// chunk is the number of datagrams that really come.
TEST(SessionUserListTest, ListsOfWholeChunksSendNoEmptyChunk) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunks;  // each chunk's length, in order
  };
  const std::vector<Case> cases = {
      {500, {500}}, {501, {500, 1}}, {999, {500, 499}}, {1000, {500, 500}}, {1500, {500, 500, 500}},
  };
  // A configuration small enough for a list under 500 bytes; one account's
  // display name then pads it to each length.
  TestConfiguration config;
  config.channels = {channelRecord(0, "Talk A")};
  config.groups = {groupRecord(0, "Crew", {0, -1, -1, -1, -1, -1})};
  config.users = {account("pad", "padding1", 1, {membership(0, 0x01, 0x01)})};
  SessionHarness harness({}, config);
  auto client = harness.client();
  ASSERT_EQ(client->login(credentials("pad", "padding1"), kReplyWait)->status, 0);
  const std::size_t bare = harness.sessions().userJSON()->size();
  ASSERT_LT(bare, cases.front().length);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes");
    harness.configuration.user("pad").setDisplayName(std::string(c.length - bare, 'x'));
    harness.engine->setNewPossibleUsers(harness.configuration.users, false);
    harness.engine->generateUserJSON();
    const std::string json = *harness.sessions().userJSON();
    ASSERT_EQ(json.size(), c.length);

    ASSERT_TRUE(client->sendPacket(buildUserListRequest({})));
    // Everything the request brought: the loss probe comes back behind it.
    const std::vector<Bytes> packets = harness.barrier(*client);
    std::vector<UserListChunk> chunks;
    for (const Bytes& packet : packets) {
      if (auto chunk = parseUserListChunk(packet)) chunks.push_back(*chunk);
    }
    ASSERT_EQ(chunks.size(), c.chunks.size());
    std::string reassembled;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, i + 1);
      EXPECT_EQ(chunks[i].count, c.chunks.size());
      EXPECT_EQ(chunks[i].data.size(), c.chunks[i]);
      reassembled.append(chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(reassembled, json);
  }
}

// Restricted, a session object on a host without a login gets nothing at
// all for its request, plain or sealed, with encryption on or off; open, any
// session object gets the list.
TEST(SessionUserListTest, AnOpenListGoesToEverySessionObjectARestrictedOneOnlyAfterLogin) {
  struct Case {
    const char* name;
    SessionOptions options;
    bool restricted;
  };
  for (const Case& c : std::vector<Case>{
           {"open, sealed", {.encryption = true}, false},
           {"open, plain", {}, false},
           {"restricted, sealed", {.encryption = true, .anonymousListAccess = true}, true},
           {"restricted, plain", {.anonymousListAccess = true}, true},
       }) {
    SCOPED_TRACE(c.name);
    SessionHarness harness(c.options);
    const std::string json = *harness.sessions().userJSON();

    // With encryption on, a client has a session object once its keys are
    // in; without, once a login was refused.
    std::unique_ptr<TalvoClient> keyOnly;
    if (c.options.encryption) {
      keyOnly = harness.client();
      ASSERT_TRUE(keyOnly->sendPacket(buildUserListRequest({})));
      if (c.restricted) {
        EXPECT_EQ(harness.barrier(*keyOnly), std::vector<Bytes>{}) << "key exchange done, no login";
      } else {
        EXPECT_EQ(keyOnly->fetchUserList(kReplyWait), json) << "key exchange done";
      }
    }

    auto refused = harness.client();
    ASSERT_EQ(refused->login(credentials("alice", "wrong"), kReplyWait)->status, 3);
    if (c.restricted) {
      ASSERT_TRUE(refused->sendPacket(buildUserListRequest({})));
      EXPECT_EQ(harness.barrier(*refused), std::vector<Bytes>{}) << "a failed login";
    } else {
      EXPECT_EQ(refused->fetchUserList(kReplyWait), json) << "a failed login keeps the session object";
    }

    ASSERT_EQ(refused->login(credentials("alice", "secret1"), kReplyWait)->status, 0);
    EXPECT_EQ(refused->fetchUserList(kReplyWait), *harness.sessions().userJSON());
    // On a restricted list the host counts: the key-only client shares it.
    if (keyOnly && c.restricted) {
      EXPECT_EQ(keyOnly->fetchUserList(kReplyWait), *harness.sessions().userJSON());
    }
  }
}

TEST(SessionUserListTest, ARequestWithoutASessionObjectIsToldToLogIn) {
  SessionHarness harness;
  auto client = harness.client();
  ASSERT_TRUE(client->sendPacket(buildUserListRequest({})));
  EXPECT_TRUE(isNotActive(client->receivePacket(kReplyWait)));
}

TEST(SessionUserListTest, RestrictedListFollowsTheSettings) {
  struct Case {
    const char* name;
    SessionOptions options;
    bool restricted;
  };
  for (const Case& c : std::vector<Case>{
           {"open", {}, false},
           {"anonymous access off", {.anonymousListAccess = true}, true},
           {"encryption and open TCP", {.encryption = true, .anonymousListAccess = true, .leaveTCPOpen = true}, false},
           {"encryption only", {.encryption = true, .anonymousListAccess = true}, true},
       }) {
    SCOPED_TRACE(c.name);
    SessionHarness harness(c.options);
    EXPECT_EQ(harness.sessions().getUserJSON("127.0.0.1") == nullptr, c.restricted);
    auto client = harness.client();
    ASSERT_EQ(client->login(credentials("dave", "lock4444"), kReplyWait)->status, 0);
    ASSERT_TRUE(harness.sessions().getUserJSON("127.0.0.1"));
    EXPECT_TRUE(harness.sessions().isUserLoggedInFromAddressIP("127.0.0.1"));
    EXPECT_FALSE(harness.sessions().isUserLoggedInFromAddressIP("127.0.0.2"));
    EXPECT_EQ(harness.sessions().getUserJSON("::1") == nullptr, c.restricted);
    EXPECT_EQ(client->fetchUserList(kReplyWait), *harness.sessions().userJSON());
  }
}

TEST(SessionUserListTest, EveryRebuildStepsTheChangeCounter) {
  SessionHarness harness;
  harness.engine->setUserChange(253);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    harness.engine->generateUserJSON();
    seen.push_back(harness.engine->userChange());
  }
  EXPECT_EQ(seen, (std::vector<int>{254, 255, 1, 2}));

  // A login's account search rebuilds the list; the online state shows in it.
  auto client = harness.client();
  ASSERT_EQ(client->login(credentials("dave", "lock4444"), kReplyWait)->status, 0);
  EXPECT_EQ(harness.engine->userChange(), 3);
  EXPECT_EQ(client->lastUserChange(), 3);
  const auto json = nlohmann::json::parse(*harness.sessions().userJSON());
  for (const auto& user : json["users"]) EXPECT_EQ(user["online"], user["username"] == "dave" ? "1" : "0");
}

}  // namespace
}  // namespace talvo::testing
