// Logins through real packets from the protocol client: status byte, reply
// XML and header bytes, the session tables, and the reports to the
// application.

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "model/StringHelpers.h"

namespace talvo::testing {
namespace {

using Kind = ClientReceived::Kind;

// The outcome one login row must produce: the reply's status, XML attributes and header masks, the
// sizes of the session tables afterwards, the status reports to the application in order, and the
// users for whom the delegate got device facts.
struct Expected {
  int status = -1;  // -1: no reply at all
  std::string label;
  // The labels for slots channel1 to channel6 that most accounts get; only the bob row swaps in
  // another set.
  std::array<std::string, 6> channels{"Talk A", "Talk B", "Talk C", "Unused", "Unused", "Unused"};
  std::uint8_t receiveMask = 0;
  std::uint8_t transmitMask = 0;
  bool admin = false;
  std::string pfList = "1";
  // Compared field by field with the harness's counts at the end of every row, whether or not a
  // reply came.
  ClientSessions::TableCounts tables;
  // User name and status pairs in the order the harness recorded them; empty when nothing may be
  // reported.
  std::vector<std::pair<std::string, int>> reports;
  std::vector<std::string> deviceInfo;
};

struct LoginCase {
  const char* name;
  bool encryption;
  bool keyExchange;  // a key exchange before the login (encryption on)
  LoginCredentials credentials;
  Expected expected;
};

// Sets rawName and rawPassword directly, so exact bytes can be sent, including an empty name or no
// password at all (std::nullopt leaves the field unset).
LoginCredentials raw(std::optional<std::string> name, std::optional<std::string> password) {
  LoginCredentials c;
  c.rawName = std::move(name);
  c.rawPassword = std::move(password);
  return c;
}

// A successful alice login: status 0, label "Alice A.", receive mask 0x03, transmit mask 0x01, the
// admin flag, feed list "1,3", one entry in each of the first three tables, nothing pending, and
// one online report.
Expected loggedInAlice() {
  Expected e;
  e.status = 0;
  e.label = "Alice A.";
  e.receiveMask = 0x03;
  e.transmitMask = 0x01;
  e.admin = true;
  e.pfList = "1,3";
  e.tables = {1, 1, 1, 0};
  e.reports = {{"alice", 1}};
  return e;
}

// A refused login gets a reply with the given status but no label or reports; the table counts are
// {1, 0, 0, 1} rather than the {1, 1, 1, 0} of an accepted login.
Expected refused(int status) {
  Expected e;
  e.status = status;
  e.tables = {1, 0, 0, 1};
  return e;
}

// dave, erin and bob start as copies of one accepted non-admin result (feed list "1", transmit
// mask 0), so each changes only what differs from it.
std::vector<LoginCase> loginCases() {
  Expected dave;
  dave.status = 0;
  dave.label = "dave";  // no display name: the user name
  dave.receiveMask = 0x01;
  dave.tables = {1, 1, 1, 0};
  dave.reports = {{"dave", 1}};
  Expected erin = dave;
  erin.label = "erin";
  erin.receiveMask = 0;
  erin.reports = {{"erin", 1}};
  Expected bob = dave;
  bob.label = "bob";
  bob.channels = {"Talk D", "Talk E", "Talk F", "Unused", "Unused", "Unused"};  // its only group, 1
  bob.receiveMask = 0x07;
  bob.transmitMask = 0x07;
  bob.reports = {{"bob", 1}};
  Expected aliceWithDevice = loggedInAlice();
  aliceWithDevice.deviceInfo = {"alice"};
  // Status stays -1, so the test demands no reply, and every table count is zero.
  Expected nothing;
  nothing.tables = {0, 0, 0, 0};

  // Besides the token, this login carries a device type and a locale; only this row expects the
  // delegate to list "alice" in deviceInfoUsers.
  LoginCredentials withDevice = credentials("alice", "secret1", "token-1");
  withDevice.deviceType = 2;
  withDevice.locale = "de_CH";

  // Status 3 covers both a wrong password and an unknown user. The locked dave still gets status
  // 0, and only the disabled carol gets 5. The lower-case hash row sends md5 values of the
  // upper-cased strings as raw fields, and the login is refused.
  return {
      {"right credentials", false, false, credentials("alice", "secret1"), loggedInAlice()},
      {"upper-case credentials", false, false, credentials("ALICE", "SECRET1"), loggedInAlice()},
      {"mixed-case credentials", false, false, credentials("Alice", "SeCrEt1"), loggedInAlice()},
      {"wrong password", false, false, credentials("alice", "secret2"), refused(3)},
      {"unknown user", false, false, credentials("mallory", "secret1"), refused(3)},
      {"hashes in lower case", false, false, raw(md5(unicodeUpper("alice")), md5(unicodeUpper("secret1"))), refused(3)},
      {"disabled user", false, false, credentials("carol", "pass3333"), refused(5)},
      {"locked user", false, false, credentials("dave", "lock4444"), dave},
      {"user without a group", false, false, credentials("erin", "nogroup5"), erin},
      {"group chosen by the account", false, false, credentials("bob", "hunter22"), bob},
      {"new device facts", false, false, withDevice, aliceWithDevice},
      {"sealed login", true, true, credentials("alice", "secret1"), loggedInAlice()},
      {"sealed wrong password", true, true, credentials("alice", "wrong!"), refused(3)},
      {"no name", false, false, raw(std::string(), credentialHash("secret1")), nothing},
      {"no password attribute", false, false, raw(credentialHash("alice"), std::nullopt), nothing},
      {"plain login while encryption is on", true, false, credentials("alice", "secret1"), nothing},
  };
}

class LoginScenarioTest : public ::testing::TestWithParam<LoginCase> {};

// Each row sends a fresh login over a real socket, through buildClientLoginRequest rather than
// client.login, so that the XML can be edited before it goes out. barrier then collects what came
// back.
TEST_P(LoginScenarioTest, StatusReplyTablesAndReports) {
  const LoginCase& c = GetParam();
  SessionHarness harness({.encryption = c.encryption});
  TalvoClient::Options options;
  options.port = harness.port;
  TalvoClient client(options);
  if (c.keyExchange) {
    // Only sealed rows do the exchange; without it, the encrypted-engine row expects no answer at
    // all.
    ASSERT_TRUE(client.exchangeKeys(kReplyWait));
  }
  // A missing password attribute is a login without one.
  LoginCredentials sent = c.credentials;
  std::string xml = TalvoClient::loginXml(sent);
  // The "no password attribute" row meets this test: it has a raw name hash, no raw password and
  // an empty password.
  if (!sent.rawPassword && sent.rawName && sent.password.empty()) {
    const auto at = xml.find(" password=\"");
    // Removes the whole attribute including its leading space: ` password="` is 11 characters, so
    // the search from at + 11 finds the closing quote. For ` password="ab"` at 0, the closing
    // quote is at 13 and 14 characters go. The attribute must be present, or find returns npos.
    xml.erase(at, xml.find('"', at + 11) + 1 - at);
  }
  // Kept to prove that the user-change counter moved for every answered login.
  const std::uint8_t changeBefore = harness.engine->userChange();
  ASSERT_TRUE(client.sendPacket(buildClientLoginRequest({}, xml)));
  const auto received = harness.barrier(client);

  const Expected& e = c.expected;
  if (e.status < 0) {
    EXPECT_TRUE(received.empty()) << "a login that must go unanswered got a reply";
  } else {
    // Exactly one packet is expected back, and it must parse as a login reply.
    ASSERT_EQ(received.size(), 1u);
    const auto reply = TalvoClient::parseLoginReply(received[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, e.status);
    EXPECT_EQ(reply->attribute("label"), e.label);
    // A fixed server name holding &, a space and double quotes, so the check covers those
    // characters surviving into the parsed attribute.
    EXPECT_EQ(reply->attribute("servername"), "Studio & \"Stage\"");
    // Slots are compared as 1 to 6 in the attribute names and the failure message, against indices
    // 0 to 5 in the expected array.
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(reply->attribute("channel" + std::to_string(k + 1)), e.channels[k]) << "slot " << k + 1;
    }
    EXPECT_EQ(reply->attribute("features"), "1");
    EXPECT_EQ(reply->attribute("pfOption"), "1");
    EXPECT_EQ(reply->attribute("pfList"), e.pfList);
    EXPECT_EQ(reply->attribute("version.ver"), harness.engine->programVersionNum());
    EXPECT_EQ(reply->attribute("version.build"), harness.engine->bundleVersionNum());
    EXPECT_EQ(reply->header.receiveMask, e.receiveMask);
    EXPECT_EQ(reply->header.transmitMask, e.transmitMask);
    // The header flags carry Admin for admin accounts and are 0 for everyone else.
    EXPECT_EQ(reply->header.flags, e.admin ? ServerFlag::Admin : 0);
    // A login reply carries sequence 0 and time stamp 0, and it carries the engine's current
    // user-change value.
    EXPECT_EQ(reply->header.sequence, 0);
    EXPECT_EQ(reply->header.timeStamp, 0u);
    EXPECT_EQ(reply->header.userChange, harness.engine->userChange());
    // Every answer to a login that reached the account search rebuilt the list.
    EXPECT_NE(harness.engine->userChange(), changeBefore);
  }
  // Checked for every row, so an unanswered login must still leave exactly the expected table
  // sizes.
  const auto counts = harness.sessions().tableCounts();
  EXPECT_EQ(counts.byAddress, e.tables.byAddress);
  EXPECT_EQ(counts.byHashes, e.tables.byHashes);
  EXPECT_EQ(counts.userArray, e.tables.userArray);
  EXPECT_EQ(counts.pending, e.tables.pending);
  EXPECT_EQ(harness.statuses(), e.reports);
  EXPECT_EQ(harness.delegate.deviceInfoUsers, e.deviceInfo);
  // An accepted login leaves a session at the client's address that is online (status 1), has
  // audio set up, and is the only logged-in user.
  if (e.status == 0) {
    const auto session = harness.sessionOf(client);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->onlineStatus(), 1);
    EXPECT_NE(session->audio(), nullptr);
    EXPECT_EQ(harness.sessions().loggedInUsers()->size(), 1u);
  } else if (const auto session = harness.sessionOf(client)) {
    EXPECT_EQ(session->audio(), nullptr) << "a session that is not logged in holds no codec or buffers";
  }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// For example, "right credentials" becomes "right_credentials". Row names must stay unique after
// this mapping.
INSTANTIATE_TEST_SUITE_P(Cases, LoginScenarioTest, ::testing::ValuesIn(loginCases()),
                         [](const ::testing::TestParamInfo<LoginCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---- Several logins -----------------------------------------------------------

std::optional<LoginReply> logIn(TalvoClient& client, const LoginCredentials& who,
                                const ClientHeaderFields& fields = {}) {
  // Sends the login through the client itself and waits up to kReplyWait; an empty result means no
  // parsed reply came.
  return client.login(who, kReplyWait, fields);
}

// Alice is already logged in from the first client with token "tok-A". A second address with no
// token or another token gets status 4 and leaves the session where it was. Only the same token
// moves the session to the new address.
TEST(LoginSessionTest, SecondAddressNeedsTheSameDeviceTokenToTakeTheSessionOver) {
  struct Case {
    const char* name;
    std::string token;
    int status;
  };
  for (const Case& c :
       std::vector<Case>{{"no token", "", 4}, {"another token", "other", 4}, {"same token", "tok-A", 0}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    auto first = harness.client();
    auto second = harness.client();
    ASSERT_EQ(logIn(*first, credentials("alice", "secret1", "tok-A"))->status, 0);
    // Held so that later checks can compare session identity, not just contents.
    const auto alice = harness.sessionOf(*first);
    const auto reply = logIn(*second, credentials("alice", "secret1", c.token));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    const auto counts = harness.sessions().tableCounts();
    // In every case there is still one account entry and one user, whether the session moved or
    // not.
    EXPECT_EQ(counts.byHashes, 1u);
    EXPECT_EQ(counts.userArray, 1u);
    if (c.status == 4) {
      EXPECT_EQ(reply->attribute("label"), "");  // built from the second address's own session
      EXPECT_EQ(reply->header.transmitMask, 0);
      EXPECT_EQ(counts.byAddress, 2u);
      // The refused second address got its own session, so two addresses are known, but the first
      // address still maps to alice's session.
      EXPECT_EQ(harness.sessionOf(*first), alice);
      continue;
    }
    // Roaming: the session itself moved, and the first address is unknown.
    EXPECT_EQ(reply->attribute("label"), "Alice A.");
    EXPECT_EQ(counts.byAddress, 1u);
    EXPECT_EQ(harness.sessionOf(*second), alice);
    EXPECT_EQ(alice->userAddress(), harness.addressOf(*second));
    EXPECT_FALSE(harness.sessionOf(*first));
    // The abandoned first address gets a NotActive packet back for its keepalive; byte 13 of the
    // raw packet holds its type.
    ASSERT_TRUE(first->sendKeepalive({}, {}));
    const auto notActive = first->receivePacket(kReplyWait);
    ASSERT_TRUE(notActive);
    EXPECT_EQ((*notActive)[13], static_cast<std::uint8_t>(PacketType::NotActive));
    // What the session sends now reaches the new address only.
    EXPECT_TRUE(harness.sessions().sendLogin(*alice, 0));
    EXPECT_TRUE(second->receivePacketOfType(PacketType::Login, kReplyWait));
    EXPECT_TRUE(harness.barrier(*first).empty());
    EXPECT_EQ(harness.relay.count(5), 1) << "roaming does not change the GPIO counts";
  }
}

// Under encryption the moved session must seal its packets with the keys the second client
// exchanged, not those of the first.
TEST(LoginSessionTest, RoamingCarriesTheNewAddressKeys) {
  SessionHarness harness({.encryption = true});
  auto first = harness.client();
  auto second = harness.client();
  ASSERT_EQ(logIn(*first, credentials("alice", "secret1", "tok-A"))->status, 0);
  const auto reply = logIn(*second, credentials("alice", "secret1", "tok-A"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  // Sealed with the second client's keys, and so are later packets.
  ASSERT_TRUE(harness.sessions().sendLogin(*harness.sessionOf(*second), 0));
  const auto again = second->receive(kReplyWait);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::Sealed);
}

// The same account logs in again from the same address, in upper case. It gets status 0 without a
// new session, keeps the group chosen by keepalive, leaves the user-change counter alone, and is
// reported online a second time.
TEST(LoginSessionTest, SameUserTwiceFromOneAddressKeepsTheSession) {
  SessionHarness harness;
  auto client = harness.client();
  ASSERT_EQ(logIn(*client, credentials("alice", "secret1"))->status, 0);
  const auto session = harness.sessionOf(*client);
  KeepaliveBody body;
  body.activeGroup = 1;
  ASSERT_TRUE(client->sendKeepalive({}, body));
  harness.barrier(*client);
  ASSERT_EQ(session->activeGroup(), 1);
  const std::uint8_t change = harness.engine->userChange();

  const auto again = logIn(*client, credentials("ALICE", "secret1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 0);
  // Group 1 is the group whose slots show "Talk D" and so on, the set the bob row also expects.
  EXPECT_EQ(again->attribute("channel1"), "Talk D");  // the group chosen since
  EXPECT_EQ(harness.sessionOf(*client), session);
  EXPECT_EQ(session->activeGroup(), 1);
  EXPECT_EQ(harness.engine->userChange(), change) << "no user-list rebuild";
  EXPECT_EQ(harness.relay.count(5), 1);
  EXPECT_EQ(harness.statuses(), (std::vector<std::pair<std::string, int>>{{"alice", 1}, {"alice", 1}}));
}

// A different login from an address where alice is logged in ends alice's login before the new one
// is checked. It does so whether the new login succeeds as bob or fails with a wrong password.
TEST(LoginSessionTest, OtherCredentialsFromALoggedInAddressLogItOutFirst) {
  struct Case {
    const char* name;
    LoginCredentials next;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"another account", credentials("bob", "hunter22"), 0},
                                         {"wrong password", credentials("alice", "nope1"), 3}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    auto client = harness.client();
    ClientHeaderFields fields;
    fields.feedChoice = 2;   // feed 3, allowed for alice
    fields.feedDuck = 0x13;  // duck level 3
    ASSERT_EQ(logIn(*client, credentials("alice", "secret1"), fields)->status, 0);
    const auto alice = harness.sessionOf(*client);
    KeepaliveBody body;
    body.activeGroup = 1;
    // channelVolume(3) below reads back the first value sent, 40.
    body.channelVolumes = {40, 41, 42, 0, 0, 0, 0, 0};
    ASSERT_TRUE(client->sendKeepalive(fields, body));
    harness.barrier(*client);
    ASSERT_EQ(alice->pfNumber(), 2);
    ASSERT_EQ(alice->channelVolume(3), 40);
    EXPECT_EQ(harness.relay.count(5), 1);
    EXPECT_EQ(harness.display.count(5), 1);
    EXPECT_EQ(harness.display.label(5), "Alice A.");

    const auto reply = logIn(*client, c.next);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // Drained before the reports are read, so that the offline report for alice is among them.
    harness.main.drain();
    // Alice goes online and then offline; bob's online report follows only when his login
    // succeeds.
    std::vector<std::pair<std::string, int>> expected = {{"alice", 1}, {"alice", 0}};
    if (c.status == 0) expected.emplace_back("bob", 1);
    EXPECT_EQ(harness.statuses(), expected);
    EXPECT_EQ(harness.relay.count(5), 0);
    EXPECT_EQ(harness.display.count(5), 0);
    EXPECT_EQ(alice->onlineStatus(), 0);
    // Alice's account can no longer be found by its name and password hashes once she is logged
    // out.
    EXPECT_FALSE(
        harness.sessions().getUserLockedByNamePasswordHashes(credentialHash("alice"), credentialHash("secret1")));

    // Nothing of alice's session reaches what answers at the address now.
    const auto now = harness.sessionOf(*client);
    ASSERT_TRUE(now);
    EXPECT_NE(now, alice);
    // The session now at the address holds defaults, not alice's values: no feed (-1), volume 32
    // and duck 10.
    EXPECT_EQ(now->pfNumber(), -1);
    EXPECT_EQ(now->channelVolume(3), 32);
    EXPECT_EQ(now->pfDuck(), 10);
    if (c.status == 0) {
      EXPECT_EQ(now->userName(), "bob");
      EXPECT_EQ(now->activeGroup(), 1);  // bob's own first group
      EXPECT_EQ(reply->attribute("channel1"), "Talk D");
      EXPECT_EQ(harness.sessions().tableCounts().userArray, 1u);
    } else {
      EXPECT_EQ(now->userName(), "");
      EXPECT_EQ(now->activeGroup(), 0);
      EXPECT_EQ(reply->attribute("label"), "");
      EXPECT_EQ(harness.sessions().tableCounts().userArray, 0u);
    }
  }
}

// A key packet from an address that is already logged in must neither log it out nor report
// anything, whether it repeats the old key or starts a new exchange.
TEST(LoginSessionTest, ANewKeyFromALoggedInAddressKeepsTheLogin) {
  SessionHarness harness({.encryption = true});
  auto client = harness.client();
  ASSERT_EQ(logIn(*client, credentials("alice", "secret1"))->status, 0);
  const auto alice = harness.sessionOf(*client);

  // The same key again (a repeated key packet) and a new key pair: the login
  // stands either way, nothing is reported, the GPIO output stays taken.
  const auto samePacket = buildClientPublicKeyPacket(client->publicKey());
  ASSERT_TRUE(client->sendRaw(samePacket));
  ASSERT_TRUE(client->exchangeKeys(kReplyWait));
  harness.barrier(*client);
  EXPECT_EQ(alice->onlineStatus(), 1);
  EXPECT_EQ(harness.sessionOf(*client), alice);
  EXPECT_EQ(harness.sessions().tableCounts().userArray, 1u);
  EXPECT_EQ(harness.statuses(), (std::vector<std::pair<std::string, int>>{{"alice", 1}}));
  EXPECT_EQ(harness.relay.count(5), 1);

  // The session talks under the new keys: the list comes sealed under them,
  // a keepalive is taken, and the same login again is answered as a repeat.
  EXPECT_EQ(client->fetchUserList(kReplyWait), *harness.sessions().userJSON());
  ClientHeaderFields fields;
  fields.programVolume = 9;
  ASSERT_TRUE(client->sendKeepalive(fields, {}));
  harness.barrier(*client);
  EXPECT_EQ(alice->programVolume(), 9);
  const auto again = logIn(*client, credentials("alice", "secret1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 0);
  EXPECT_EQ(harness.sessionOf(*client), alice);
  // A repeated login reports the account online again, never offline.
  EXPECT_EQ(harness.statuses(), (std::vector<std::pair<std::string, int>>{{"alice", 1}, {"alice", 1}}));
}

// The feed choice in the login header is zero-based. Alice's feed list "1,3" allows the values 0
// and 2 only. Any other value, and 0x40 labelled "no feed", leaves pfNumber at -1. The display for
// output 5 shows the same number.
TEST(LoginSessionTest, LoginPacketFeedChoiceIsLimitedToTheAccount) {
  struct Case {
    const char* name;
    std::uint8_t feedChoice;
    int pfNumber;
  };
  for (const Case& c : std::vector<Case>{{"allowed feed 3", 2, 2},
                                         {"default feed 1", 0, 0},
                                         {"feed 2 not allowed", 1, -1},
                                         {"no feed", 0x40, -1},
                                         {"feed 64 not allowed", 63, -1}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness;
    auto client = harness.client();
    ClientHeaderFields fields;
    fields.feedChoice = c.feedChoice;
    // Whatever the feed choice, the private duck counts as given, and it holds 10.
    fields.privateDuck = 0x1F;  // level 15 is no level: 10
    ASSERT_EQ(logIn(*client, credentials("alice", "secret1"), fields)->status, 0);
    const auto session = harness.sessionOf(*client);
    EXPECT_EQ(session->pfNumber(), c.pfNumber);
    EXPECT_TRUE(session->privateDuckSpecified());
    EXPECT_EQ(session->privateDuck(), 10);
    EXPECT_EQ(harness.display.feed(5), c.pfNumber);
  }
}

}  // namespace
}  // namespace talvo::testing
