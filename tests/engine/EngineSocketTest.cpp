// The engine on a real UDP socket on 127.0.0.1, driven through the protocol
// client library.
//
// "No answer" is shown without waiting for a time-out: datagrams from one
// client are handled one at a time in arrival order, so when the answer to a
// later loss probe is the next datagram the client receives, the earlier
// datagram got nothing.

#include <gtest/gtest.h>

#include <random>

#include "EngineTestSupport.h"
#include "client/TalvoClient.h"

namespace talvo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ClientReceived::Kind;

constexpr auto kWait = 5s;

ZRKUserPreference encryption(bool on) {
  ZRKUserPreference preference;
  preference.enableEncryption = on;
  return preference;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Sends a loss probe with a payload of its own and expects its echo to be the
// very next datagram.
void expectNothingBeforeEcho(TalvoClient& client, std::uint8_t marker) {
  const Bytes probe = {'l', 'o', 's', 's', marker, 0x5A};
  ASSERT_TRUE(client.sendRaw(probe));
  const auto next = client.receiveRaw(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, probe) << "an answer arrived before the probe's echo";
}

PeerAddress addressOf(const TalvoClient& client) {
  return PeerAddress(boost::asio::ip::make_address("127.0.0.1"), client.localPort());
}

TalvoClient::Options clientOptions(std::uint16_t port, Aes256GcmBackend backend = Aes256GcmBackend::Automatic) {
  TalvoClient::Options options;
  options.port = port;
  options.aesBackend = backend;
  return options;
}

// ---- Discovery, loss probe, not active ----------------------------------------

TEST(EngineSocketTest, DiscoveryProbeGetsTheJsonReply) {
  EngineHarness harness(encryption(false));
  TalvoClient client(clientOptions(harness.waitUntilListening()));
  const auto info = client.discover(kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Talvo Server");
  EXPECT_EQ(info->version, harness.engine->programVersionNum());
  EXPECT_EQ(info->build, harness.engine->bundleVersionNum());
  EXPECT_FALSE(info->publicKey);  // "pk" is empty while encryption is off

  // Six bytes beginning with the probe get nothing.
  client.sendRaw(bytesOf("hello!"));
  expectNothingBeforeEcho(client, 1);
}

TEST(EngineSocketTest, DiscoveryPublishesTheServerKeyWhileEncryptionIsOn) {
  EngineHarness harness(encryption(true));
  TalvoClient client(clientOptions(harness.waitUntilListening()));
  const auto info = client.discover(kWait);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->publicKey);
  EXPECT_EQ(*info->publicKey, harness.engine->serverPublicKey());
}

TEST(EngineSocketTest, LossProbesAreEchoedWithinTheirSizeLimits) {
  EngineHarness harness;
  TalvoClient client(clientOptions(harness.waitUntilListening()));
  for (std::size_t extra : {std::size_t{0}, std::size_t{156}}) {
    SCOPED_TRACE(extra);
    const auto echo = client.lossProbe(extra, kWait);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->size(), 4 + extra);
    EXPECT_EQ(Bytes(echo->begin(), echo->begin() + 4), bytesOf("loss"));
  }
  Bytes tooLong = bytesOf("loss");
  tooLong.resize(161, 7);
  client.sendRaw(tooLong);
  client.sendRaw(bytesOf("los"));
  expectNothingBeforeEcho(client, 2);
}

TEST(EngineSocketTest, UnknownSenderIsToldItIsNotActive) {
  EngineHarness harness(encryption(true));
  TalvoClient client(clientOptions(harness.waitUntilListening()));
  Bytes sealed(kSealOverhead + kHeaderLength, 0x11);
  sealed[0] = kSealedMarker;

  // Without a session layer, and with one that has no session for the client.
  FakeSessionLayer sessions;
  for (bool withSessionLayer : {false, true}) {
    SCOPED_TRACE(withSessionLayer);
    harness.engine->setSessionHandler(withSessionLayer ? &sessions : nullptr);
    ASSERT_TRUE(client.sendRaw(sealed));
    const auto reply = client.receive(kWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->kind, Kind::Plain);
    const auto expected = buildNotActivePacket(harness.engine->userChange(), harness.engine->systemSampleRate());
    EXPECT_EQ(reply->bytes, Bytes(expected.begin(), expected.end()));
  }
  harness.engine->setSessionHandler(nullptr);
}

// ---- Key exchange and sealed packets ---------------------------------------

struct BackendPair {
  Aes256GcmBackend server;
  Aes256GcmBackend client;
};

class EngineCryptoTest : public ::testing::TestWithParam<BackendPair> {
 protected:
  void SetUp() override {
    harness = std::make_unique<EngineHarness>(encryption(true), GetParam().server);
    port = harness->waitUntilListening();
    harness->engine->setSessionHandler(&sessions);
    client = std::make_unique<TalvoClient>(clientOptions(port, GetParam().client));
  }
  void TearDown() override {
    harness->engine->setSessionHandler(nullptr);
    client.reset();
    harness.reset();
  }

  void keyExchange(TalvoClient& who) {
    const auto info = who.discover(kWait);
    ASSERT_TRUE(info && info->publicKey);
    ASSERT_TRUE(who.sendKeyExchange(*info->publicKey));
  }

  FakeSessionLayer sessions;
  std::unique_ptr<EngineHarness> harness;
  std::unique_ptr<TalvoClient> client;
  std::uint16_t port = 0;
};

TEST_P(EngineCryptoTest, SealedPacketsAreOpenedAndDispatchedByType) {
  keyExchange(*client);
  const Bytes login = buildClientLoginRequest({}, "<userinfo name=\"N\" password=\"P\"/>");
  const Bytes keepalive = buildClientKeepalive({}, {}, nullptr);
  const Bytes audio = buildClientAudio({}, {.type = PacketType::Audio, .payload = Bytes{1, 2}});
  const Bytes userList = buildUserListRequest({});
  Bytes notActiveFromClient = buildUserListRequest({});
  notActiveFromClient[13] = 4;  // a server-only type
  Bytes chunkFromClient = buildUserListRequest({});
  chunkFromClient[13] = 7;
  for (const Bytes* packet : std::initializer_list<const Bytes*>{&login, &notActiveFromClient, &keepalive,
                                                                 &chunkFromClient, &audio, &userList}) {
    ASSERT_TRUE(client->sendSealed(*packet));
  }
  ASSERT_TRUE(sessions.waitForCalls(4));
  const auto calls = sessions.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].route, "login");
  EXPECT_EQ(calls[0].packet, login);
  EXPECT_EQ(calls[1].route, "keepalive");
  EXPECT_EQ(calls[1].packet, keepalive);
  EXPECT_EQ(calls[2].route, "audio");
  EXPECT_EQ(calls[2].packet, audio);
  EXPECT_EQ(calls[3].route, "userlist");
  EXPECT_EQ(calls[3].address, addressOf(*client));
  EXPECT_EQ(sessions.keyExchanges(), 1);

  // The server's answer goes out sealed, 29 bytes longer, and opens.
  auto session = sessions.sessionFor(client->localPort());
  ASSERT_TRUE(session && session->isEncrypted());
  std::array<std::uint8_t, 49> reply{};
  buildRTPHeader(3, 960, harness->engine->userChange(), static_cast<int>(PacketType::Keepalive), 0, 48000, reply);
  writeServerKeepaliveBody(reply, 5, ChannelMask{});
  ASSERT_TRUE(harness->engine->sendUDPDataToUser(*session, addressOf(*client), reply));
  const auto raw = client->receiveRaw(kWait);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 78u);
  const auto opened = client->open(*raw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(reply.begin(), reply.end()));
}

TEST_P(EngineCryptoTest, DamagedSealedPacketsAreDroppedWithoutReply) {
  keyExchange(*client);
  const Bytes login = buildClientLoginRequest({}, "<userinfo/>");
  struct Case {
    const char* name;
    std::size_t index;  // in the sealed datagram, after the 0x83 byte
  };
  const Bytes sealedLength = client->seal(login);
  for (const Case& c : {Case{"nonce", 1}, Case{"ciphertext", 13}, Case{"tag", sealedLength.size() - 1}}) {
    SCOPED_TRACE(c.name);
    Bytes sealed = client->seal(login);
    sealed[c.index] ^= 0x40;
    ASSERT_TRUE(client->sendRaw(sealed));
  }
  for (std::size_t tail : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{27}}) {
    Bytes stub(1 + tail, 0x22);
    stub[0] = kSealedMarker;
    ASSERT_TRUE(client->sendRaw(stub));
  }
  expectNothingBeforeEcho(*client, 3);
  EXPECT_TRUE(sessions.calls().empty());

  // The session still works: nothing of it changed.
  ASSERT_TRUE(client->sendSealed(login));
  ASSERT_TRUE(sessions.waitForCalls(1));
  EXPECT_EQ(sessions.calls().size(), 1u);
  EXPECT_EQ(sessions.calls()[0].packet, login);
}

TEST_P(EngineCryptoTest, WrongAdditionalDataIsDroppedWithoutReply) {
  TalvoClient::Options options = clientOptions(port, GetParam().client);
  options.additionalData[0] ^= 0xFF;
  TalvoClient stranger(options);
  keyExchange(stranger);
  ASSERT_TRUE(stranger.sendSealed(buildUserListRequest({})));
  expectNothingBeforeEcho(stranger, 4);
  EXPECT_TRUE(sessions.calls().empty());
  EXPECT_EQ(sessions.keyExchanges(), 1);  // the key exchange itself was taken
}

TEST_P(EngineCryptoTest, PlainPacketsAreDroppedWhileEncryptionIsOn) {
  client->sendRaw(buildUserListRequest({}));
  client->sendRaw(buildClientLoginRequest({}, "<userinfo/>"));
  expectNothingBeforeEcho(*client, 5);
  EXPECT_TRUE(sessions.calls().empty());
}

TEST_P(EngineCryptoTest, SessionWithoutKeysGetsTheNoKeyNotice) {
  // A key packet whose length byte is not 32 makes a session but no keys.
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  auto badKeyPacket = buildClientPublicKeyPacket(key);
  badKeyPacket[2] = 16;
  ASSERT_TRUE(client->sendRaw(badKeyPacket));
  Bytes sealed(kSealOverhead + kHeaderLength, 0);
  sealed[0] = kSealedMarker;
  ASSERT_TRUE(client->sendRaw(sealed));
  const auto reply = client->receive(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Kind::NoKeyNotice);
  EXPECT_EQ(reply->bytes, Bytes{kNoKeyNotice});
  EXPECT_EQ(sessions.keyExchanges(), 1);
}

TEST_P(EngineCryptoTest, ShortKeyPacketIsIgnored) {
  Bytes shortKey(34, 0);
  shortKey[0] = kClientKeyMarker;
  shortKey[2] = 32;
  ASSERT_TRUE(client->sendRaw(shortKey));
  expectNothingBeforeEcho(*client, 6);
  EXPECT_EQ(sessions.keyExchanges(), 0);
  EXPECT_FALSE(sessions.sessionFor(client->localPort()));
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineCryptoTest,
                         ::testing::Values(BackendPair{Aes256GcmBackend::Sodium, Aes256GcmBackend::CryptoWrapper},
                                           BackendPair{Aes256GcmBackend::CryptoWrapper, Aes256GcmBackend::Sodium}),
                         [](const auto& info) {
                           return info.param.server == Aes256GcmBackend::Sodium
                                      ? std::string("SodiumServerCryptoWrapperClient")
                                      : std::string("CryptoWrapperServerSodiumClient");
                         });

TEST(EngineSocketTest, KeyExchangeIsTakenWhileEncryptionIsOffAndRepliesGoSealed) {
  EngineHarness harness(encryption(false));
  const std::uint16_t port = harness.waitUntilListening();
  FakeSessionLayer sessions;
  harness.engine->setSessionHandler(&sessions);
  TalvoClient client(clientOptions(port));
  ASSERT_TRUE(client.sendKeyExchange(harness.engine->serverPublicKey()));
  // Plain packets still pass while encryption is off.
  ASSERT_TRUE(client.sendRaw(buildUserListRequest({})));
  ASSERT_TRUE(sessions.waitForCalls(1));
  auto session = sessions.sessionFor(client.localPort());
  ASSERT_TRUE(session && session->isEncrypted());
  const auto notActive = buildNotActivePacket(0, 48000);
  ASSERT_TRUE(harness.engine->sendUDPDataToUser(*session, addressOf(client), notActive));
  const auto reply = client.receive(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Kind::Sealed);
  EXPECT_EQ(reply->bytes, Bytes(notActive.begin(), notActive.end()));
  harness.engine->setSessionHandler(nullptr);
}

// ---- Re-binding ----------------------------------------------------------------

std::uint16_t freeLoopbackPort() {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket probe(context,
                                     boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(EngineSocketTest, PortChangeRebindsOneSecondAfterTheClose) {
  EngineHarness harness;
  const std::uint16_t first = harness.waitUntilListening();
  const std::uint16_t second = freeLoopbackPort();
  harness.engine->newPort(second);
  harness.settle();
  EXPECT_EQ(harness.delegate.countLogLines("UDP socket closed"), 1u);
  EXPECT_EQ(harness.engine->boundPort(), 0);  // closed until the second has passed

  harness.clock.advance(999ms);
  harness.settle();
  EXPECT_EQ(harness.engine->boundPort(), 0);
  harness.clock.advance(1ms);
  harness.settle();
  EXPECT_EQ(harness.engine->boundPort(), second);
  EXPECT_EQ(harness.delegate.countLogLines("Socket is open and listening on UDP port " + std::to_string(second)), 1u);

  TalvoClient client(clientOptions(second));
  EXPECT_TRUE(client.discover(kWait));

  // The same port again changes nothing.
  harness.engine->newPort(second);
  harness.settle();
  EXPECT_EQ(harness.delegate.countLogLines("UDP socket closed"), 1u);
  EXPECT_NE(first, second);
}

TEST(EngineSocketTest, BindFailureIsLoggedOnceAndRetriedEverySecond) {
  EngineHarness harness;
  harness.waitUntilListening();
  // Another program holds the port without address reuse.
  boost::asio::io_context context;
  auto holder = std::make_unique<boost::asio::ip::udp::socket>(
      context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = holder->local_endpoint().port();
  const std::string failed = "Socket cannot bind to specified port " + std::to_string(held) + ", '" +
                             boost::system::error_code(EADDRINUSE, boost::system::system_category()).message() + "'";
  const std::string listening = "Socket is open and listening on UDP port " + std::to_string(held);

  harness.engine->newPort(held);
  harness.settle();
  for (int second = 0; second < 4; ++second) {
    harness.clock.advance(1s);
    harness.settle();
  }
  EXPECT_EQ(harness.delegate.countLogLines(failed), 1u);
  EXPECT_EQ(harness.engine->boundPort(), 0);

  // Choosing the same interface again tries at once (and reports again).
  harness.engine->newNetworkInterface(ZRKUserPreference{});
  harness.settle();
  EXPECT_EQ(harness.delegate.countLogLines(failed), 2u);

  holder.reset();
  harness.clock.advance(1s);
  harness.settle();
  EXPECT_EQ(harness.engine->boundPort(), held);
  EXPECT_EQ(harness.delegate.countLogLines(listening), 1u);
  EXPECT_EQ(harness.delegate.countLogLines(failed), 2u);
}

// The server's "started" waits for this: a port held by another program is
// an error that names the port, and nobody is told "listening" until the
// socket really listens.
TEST(EngineSocketTest, AHeldPortIsAnErrorAndListeningIsReportedOnlyOnceBound) {
  boost::asio::io_context context;
  auto holder = std::make_unique<boost::asio::ip::udp::socket>(
      context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = holder->local_endpoint().port();

  EngineHarness harness;
  harness.waitUntilListening();
  std::vector<std::uint16_t> reported;
  std::vector<std::size_t> logLinesAtReport;
  auto watch = [&] {
    harness.engine->whenListening([&](std::uint16_t port) {
      reported.push_back(port);
      logLinesAtReport.push_back(harness.delegate.logSnapshot().size());
    });
  };
  // Already listening: told at once (through the main thread's queue).
  watch();
  harness.settle();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], harness.engine->boundPort());
  EXPECT_TRUE(harness.engine->isListening());

  harness.engine->newPort(held);
  harness.settle();
  EXPECT_FALSE(harness.engine->isListening());
  watch();
  for (int second = 0; second < 3; ++second) {
    harness.clock.advance(1s);
    harness.settle();
  }
  EXPECT_FALSE(harness.engine->isListening());
  EXPECT_EQ(reported.size(), 1u);
  ASSERT_EQ(harness.delegate.errorLines.size(), 1u);
  EXPECT_EQ(harness.delegate.errorLines[0],
            "Socket cannot bind to specified port " + std::to_string(held) + ", '" +
                boost::system::error_code(EADDRINUSE, boost::system::system_category()).message() + "'");

  holder.reset();
  harness.clock.advance(1s);
  harness.settle();
  EXPECT_TRUE(harness.engine->isListening());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1], held);
  // The engine's own "listening" line is already in the log when the waiter runs.
  const std::vector<std::string> log = harness.delegate.logSnapshot();
  ASSERT_LE(logLinesAtReport[1], log.size());
  ASSERT_GE(logLinesAtReport[1], 1u);
  EXPECT_EQ(log[logLinesAtReport[1] - 1], "Socket is open and listening on UDP port " + std::to_string(held));
  // Reported once: neither a repeat of the old waiters nor another error.
  harness.clock.advance(3s);
  harness.settle();
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_EQ(harness.delegate.errorLines.size(), 1u);
}

TEST(EngineSocketTest, SameInterfaceAfterFailureRebindsWithoutWaiting) {
  EngineHarness harness;
  harness.waitUntilListening();
  boost::asio::io_context context;
  auto holder = std::make_unique<boost::asio::ip::udp::socket>(
      context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = holder->local_endpoint().port();
  harness.engine->newPort(held);
  harness.settle();
  harness.clock.advance(1s);
  harness.settle();
  ASSERT_EQ(harness.engine->boundPort(), 0);
  holder.reset();
  harness.engine->newNetworkInterface(ZRKUserPreference{});
  harness.settle();
  EXPECT_EQ(harness.engine->boundPort(), held);
}

// ---- Random input -----------------------------------------------------------------

// Sends a loss probe and reads until its echo comes back, sending it again
// when it was lost in a full receive buffer. Afterwards every datagram sent
// before the probe has been handled.
bool catchUpWithServer(TalvoClient& client, std::uint32_t marker) {
  const Bytes probe = {'l',
                       'o',
                       's',
                       's',
                       static_cast<std::uint8_t>(marker),
                       static_cast<std::uint8_t>(marker >> 8),
                       static_cast<std::uint8_t>(marker >> 16),
                       0xEC};
  for (int attempt = 0; attempt < 10; ++attempt) {
    client.sendRaw(probe);
    while (const auto next = client.receiveRaw(1s)) {
      if (*next == probe) return true;
    }
  }
  return false;
}

// A few thousand random datagrams, many of them shaped like real packets,
// leave the server answering and the session layer given only whole packets.
TEST(EngineSocketTest, RandomBurstLeavesTheServerAnswering) {
  EngineHarness harness(encryption(true));
  const std::uint16_t port = harness.waitUntilListening();
  FakeSessionLayer sessions;
  harness.engine->setSessionHandler(&sessions);
  TalvoClient client(clientOptions(port));
  const auto info = client.discover(kWait);
  ASSERT_TRUE(info && info->publicKey);
  ASSERT_TRUE(client.sendKeyExchange(*info->publicKey));

  std::mt19937 random(4000);
  const std::array<std::uint8_t, 6> firstBytes = {0x80, 0x81, 0x83, 'l', 'h', 0x00};
  for (int i = 0; i < 3000; ++i) {
    Bytes datagram(random() % 4100);
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    if (!datagram.empty() && i % 3 != 0) datagram[0] = firstBytes[random() % firstBytes.size()];
    if (datagram.size() > 1 && datagram[0] == 0x80) datagram[1] = 0x69;
    if (datagram.size() >= 4 && datagram[0] == 'l') std::copy_n("loss", 4, datagram.begin());
    client.sendRaw(datagram);
    // Small blocks, so that the datagrams are handled rather than lost in a
    // full receive buffer.
    if (i % 40 == 39) {
      ASSERT_TRUE(catchUpWithServer(client, static_cast<std::uint32_t>(i)));
    }
  }

  // Random key packets replaced the session's keys: a fresh exchange, then a
  // sealed login goes through and "hello" is answered.
  ASSERT_TRUE(client.sendKeyExchange(*info->publicKey));
  const Bytes login = buildClientLoginRequest({}, "<userinfo/>");
  ASSERT_TRUE(client.sendSealed(login));
  ASSERT_TRUE(catchUpWithServer(client, 0xFFFFFF));
  const auto answer = client.discover(kWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->name, "Talvo Server");
  const auto calls = sessions.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().route, "login");
  EXPECT_EQ(calls.back().packet, login);
  for (const auto& call : calls) {
    if (call.route != "userlist") {
      EXPECT_GE(call.packet.size(), kHeaderLength);
    }
  }
  harness.engine->setSessionHandler(nullptr);
}

}  // namespace
}  // namespace talvo::testing
