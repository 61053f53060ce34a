// The engine's setters: what each changes, what restarts, and what a client
// sees, through the protocol client.

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "SessionTestSupport.h"

namespace talvo::testing {
namespace {

TEST(EngineSettersTest, ServerNameReachesTheNextLoginReply) {
  SessionHarness harness;
  ZRKUserPreference preference;
  preference.serverName = "Studio <B> & \"C\"";
  harness.engine->newFeatureSettings(preference);
  EXPECT_EQ(harness.engine->serverName(), preference.serverName);
  auto client = harness.client();
  const auto reply = client->login(credentials("alice", "secret1"), kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->attribute("servername"), preference.serverName);

  harness.engine->newServerName("Plain Name");
  auto other = harness.client();
  EXPECT_EQ(other->login(credentials("bob", "hunter22"), kReplyWait)->attribute("servername"), "Plain Name");
}

TEST(EngineSettersTest, EncryptionSwitchedOnRefusesThePlainLoginAtOnce) {
  SessionHarness harness;
  auto before = harness.client();
  ASSERT_EQ(before->login(credentials("alice", "secret1"), kReplyWait)->status, 0);

  ZRKUserPreference preference;
  preference.enableEncryption = true;
  harness.engine->newFeatureSettings(preference);
  EXPECT_TRUE(harness.engine->enableEncryption());
  TalvoClient::Options options;
  options.port = harness.port;
  TalvoClient plain(options);  // no key exchange
  ASSERT_TRUE(plain.sendLogin(credentials("bob", "hunter22")));
  EXPECT_TRUE(harness.barrier(plain).empty()) << "a plain login gets no reply";
  EXPECT_FALSE(harness.sessionOf(plain));
  // A client that exchanges keys logs in.
  auto sealed = harness.client();
  ASSERT_TRUE(sealed->hasSessionKeys());
  EXPECT_EQ(sealed->login(credentials("bob", "hunter22"), kReplyWait)->status, 0);

  // And off again: plain logins work.
  preference.enableEncryption = false;
  harness.engine->newFeatureSettings(preference);
  auto plainAgain = harness.client();
  EXPECT_EQ(plainAgain->login(credentials("dave", "lock4444"), kReplyWait)->status, 0);
}

TEST(EngineSettersTest, AnonymousListAccessRestrictsTheListOverBothPaths) {
  SessionHarness harness;
  const std::uint16_t http = httpPort(*harness.engine);
  const std::string request = getRequest("/userconfig");
  EXPECT_NE(httpExchange(http, request, "127.0.0.2").bytes, "");

  ZRKUserPreference preference;
  preference.anonymousListAccess = true;
  harness.engine->newAnonymousListAccess(preference);
  EXPECT_TRUE(harness.engine->anonymousListAccess());
  EXPECT_EQ(httpExchange(http, request, "127.0.0.2").bytes, "");
  auto keyOnly = harness.client();
  ASSERT_EQ(keyOnly->login(credentials("alice", "wrong"), kReplyWait)->status, 3);
  ASSERT_TRUE(keyOnly->sendPacket(buildUserListRequest({})));
  // Unanswered over UDP too: nothing comes back before the loss probe.
  EXPECT_EQ(harness.barrier(*keyOnly), std::vector<Bytes>{});

  preference.anonymousListAccess = false;
  harness.engine->newAnonymousListAccess(preference);
  EXPECT_EQ(keyOnly->fetchUserList(kReplyWait), *harness.sessions().userJSON());
}

TEST(EngineSettersTest, TallyAndGPIOSettersReportStatusZeroAndKeepTheSettings) {
  SessionHarness harness;
  ZRKUserPreference preference;
  preference.tallyIPAddress = "127.0.0.9";
  preference.tallyPort = 20999;
  preference.tallyType = -1;  // off: the lamp still goes neutral
  harness.engine->newTallyIPAddress(preference);
  preference.gpioIPAddress = "127.0.0.8";
  preference.gpioPort = 9801;
  preference.gpioType = 1;
  preference.includeFeed = true;
  harness.engine->newGPIOIPAddress(preference);
  harness.main.drain();
  EXPECT_EQ(harness.delegate.tallyStatuses, (std::vector<int>{0}));
  EXPECT_EQ(harness.delegate.gpioStatuses, (std::vector<int>{0}));
  EXPECT_EQ(harness.engine->tallySettings(), (TallySettings{"127.0.0.9", 20999, -1}));
  EXPECT_EQ(harness.engine->gpioSettings(), (GPIOSettings{"127.0.0.8", 9801, 1, true}));

  // The feature settings re-apply both without a status report.
  preference.tallyType = 2;
  preference.gpioIPAddress = "127.0.0.7";
  harness.engine->newFeatureSettings(preference);
  harness.main.drain();
  EXPECT_EQ(harness.delegate.tallyStatuses.size(), 1u);
  EXPECT_EQ(harness.delegate.gpioStatuses.size(), 1u);
  EXPECT_EQ(harness.engine->tallySettings().type, 2);
  EXPECT_EQ(harness.engine->gpioSettings().address, "127.0.0.7");
}

TEST(EngineSettersTest, SampleRateRestartsTheDevicesOnlyWhenItChanges) {
  SessionHarness harness;
  harness.engine->clearNewAudioDevices();
  harness.engine->newSampleRate(harness.engine->systemSampleRate());
  EXPECT_FALSE(harness.engine->newAudioDevices());
  harness.engine->newSampleRate(44100);
  EXPECT_TRUE(harness.engine->newAudioDevices());
  EXPECT_EQ(harness.engine->systemSampleRate(), 44100);
  // Clients see the rate in the packet headers.
  auto client = harness.client();
  const auto reply = client->login(credentials("alice", "secret1"), kReplyWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.sampleRateFlag, 0) << "44.1 kHz";
}

TEST(EngineSettersTest, NetworkInterfaceAndPortRebindTheSocket) {
  SessionHarness harness;
  // The same interface (any case) changes nothing.
  ZRKUserPreference preference;
  preference.interface = "ANY";
  harness.engine->newNetworkInterface(preference);
  harness.engine->engineQueue().sync([] {});
  EXPECT_EQ(harness.engine->boundPort(), harness.port);

  // The same port neither closes the socket nor touches the HTTP service.
  const std::uint16_t http = httpPort(*harness.engine);
  harness.engine->newPort(harness.engine->udpPort());
  harness.settle();
  EXPECT_EQ(harness.engine->boundPort(), harness.port);
  EXPECT_EQ(httpPort(*harness.engine), http);

  // Another interface name: the socket closes and opens again a second later.
  preference.interface = "lo";
  harness.engine->newNetworkInterface(preference);
  harness.settle();
  EXPECT_EQ(harness.engine->networkInterface(), "lo");
  ASSERT_TRUE(harness.waitForReopen());
  TalvoClient::Options options;
  options.port = harness.engine->boundPort();
  TalvoClient client(options);
  EXPECT_TRUE(client.discover(kReplyWait));
}

// With encryption on and TCP not left open the HTTP service stays shut: a
// port change moves the UDP socket only, and nothing listens on TCP at the
// new port or the old one. Leaving TCP open then starts it on the new port.
TEST(EngineSettersTest, WithEncryptionAndTCPNotLeftOpenAPortChangeMovesOnlyTheUDPSocket) {
  SessionHarness harness({.encryption = true});
  ASSERT_EQ(httpPort(*harness.engine), 0);
  const std::uint16_t old = harness.port;
  const std::uint16_t moved = freeTcpAndUdpPort();
  harness.engine->newPort(moved);
  EXPECT_EQ(httpPort(*harness.engine), 0);
  EXPECT_EQ(harness.engine->httpServer().portNumber(), -1);
  EXPECT_FALSE(HttpTestClient(moved).connected()) << "nothing listens on the new TCP port";
  EXPECT_FALSE(HttpTestClient(old).connected()) << "nor on the old one";
  ASSERT_TRUE(harness.waitForReopen(moved));
  TalvoClient::Options options;
  options.port = moved;
  TalvoClient client(options);
  EXPECT_TRUE(client.discover(kReplyWait)) << "the UDP socket moved";

  ZRKUserPreference preference;
  preference.enableEncryption = true;
  preference.leaveTCPOpen = true;
  harness.engine->newFeatureSettings(preference);
  EXPECT_EQ(httpPort(*harness.engine), moved);
  EXPECT_TRUE(HttpTestClient(moved).connected());
}

}  // namespace
}  // namespace talvo::testing
