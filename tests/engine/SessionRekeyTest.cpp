// Key packets from clients the server already knows, through the engine on
// 127.0.0.1 with real protocol clients: a key packet without the key's
// length bytes changes nothing, a new key from a logged-in client replaces
// the keys and keeps the login and the server's nonce, and the agreement
// waits for the keys' first use. Also the key-only address that keeps its
// session with plain keepalives while encryption is off.

#include <gtest/gtest.h>
#include <sodium.h>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/OpusCodec.h"

namespace talvo::testing {
namespace {

// The standard configuration plus two accounts that talk and listen on
// channel 0 (group 0, slot 1).
TestConfiguration rekeyConfiguration() {
  TestConfiguration config = TestConfiguration::standard();
  config.users.push_back(account("ann", "talk1111", 11, {membership(0, 0x01, 0x01)}));
  config.users.push_back(account("ben", "talk2222", 12, {membership(0, 0x01, 0x01)}));
  return config;
}

PublicKey freshPublicKey() {
  PublicKey key{};
  std::array<std::uint8_t, 32> secret{};
  crypto_kx_keypair(key.data(), secret.data());
  return key;
}

AesNonce stepped(AesNonce nonce) {
  sodium_increment(nonce.data(), nonce.size());
  return nonce;
}

// A datagram the server sealed to a client: its nonce, and its plain packet
// when it opened under the client's current keys.
struct SealedDatagram {
  AesNonce nonce{};
  std::optional<Bytes> plain;
};

// Every datagram that reached the client so far, each of which must be sealed.
std::vector<SealedDatagram> drainSealed(TalvoClient& client) {
  std::vector<SealedDatagram> received;
  while (auto raw = client.receiveRaw(50ms)) {
    if (raw->size() < kSealOverhead || (*raw)[0] != kSealedMarker) {
      ADD_FAILURE() << "a plain datagram of " << raw->size() << " bytes";
      continue;
    }
    SealedDatagram datagram;
    std::copy_n(raw->begin() + 1, kNonceLength, datagram.nonce.begin());
    datagram.plain = client.open(*raw);
    received.push_back(std::move(datagram));
  }
  return received;
}

int countOfType(const std::vector<SealedDatagram>& datagrams, PacketType type) {
  return static_cast<int>(std::count_if(datagrams.begin(), datagrams.end(), [&](const SealedDatagram& d) {
    return d.plain && d.plain->size() > 13 && (*d.plain)[13] == static_cast<std::uint8_t>(type);
  }));
}

// Sealed to one client in order: each nonce one step after the one before.
void expectNoncesStepByOne(const std::vector<SealedDatagram>& datagrams, AesNonce previous) {
  for (const SealedDatagram& datagram : datagrams) {
    EXPECT_EQ(datagram.nonce, stepped(previous));
    previous = datagram.nonce;
  }
}

// Frames of a 1 kHz tone from one client on channel 0.
class Talker {
 public:
  explicit Talker(TalvoClient& client) : client_(client), tone_(sineWave(1000.0, kFrameLength * 64, 0.5f)) {}
  bool send(std::uint16_t index) {
    std::array<std::uint8_t, 600> payload{};
    const auto frame = std::span<const float>(tone_).subspan(std::size_t{index % 64u} * kFrameLength, kFrameLength);
    const int length = coder_.encode(frame, payload);
    if (length <= 0) return false;
    ClientHeaderFields fields;
    fields.sequence = index;
    fields.timeStamp = static_cast<std::uint32_t>(index) * kFrameLength;
    fields.transmitMask = 0x01;
    fields.receiveMask = 0x01;
    ClientAudio audio;
    audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    return client_.sendAudio(fields, audio);
  }

 private:
  TalvoClient& client_;
  OpusMonoEncoder coder_;
  std::vector<float> tone_;
};

// ---- A short key packet -----------------------------------------------------------

TEST(ShortKeyPacketTest, LeavesTheKeyOfTheAddressAlone) {
  struct Case {
    const char* name;
    bool loggedInFirst;  // else the address is known only by its key packet
    std::uint8_t byte1;
    std::uint8_t byte2;
  };
  for (const Case& c : std::vector<Case>{{"key table, byte 1 not 0", false, 1, 32},
                                         {"key table, byte 2 not 32", false, 0, 31},
                                         {"logged in, byte 1 not 0", true, 1, 32},
                                         {"logged in, byte 2 not 32", true, 0, 33}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness({.encryption = true});
    auto client = harness.client();
    if (c.loggedInFirst) {
      ASSERT_EQ(client->login(credentials("alice", "secret1"), kReplyWait)->status, 0);
    }
    const std::uint64_t agreements = harness.sessions().keyAgreements();

    // Another usable key, in a packet whose length bytes are wrong.
    auto packet = buildClientPublicKeyPacket(freshPublicKey());
    packet[1] = c.byte1;
    packet[2] = c.byte2;
    ASSERT_TRUE(client->sendRaw(packet));
    EXPECT_TRUE(harness.barrier(*client).empty()) << "no reply to a key packet";
    EXPECT_EQ(harness.sessions().tableCounts().keyEntries, c.loggedInFirst ? 0u : 1u);

    // The sealed login opens under the key of the first packet and its reply
    // opens under the client's keys.
    const auto reply = client->login(credentials("alice", "secret1"), kReplyWait);
    ASSERT_TRUE(reply) << "no reply that opened (0x82 means the key was lost)";
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(harness.sessions().tableCounts().userArray, 1u);
    EXPECT_EQ(harness.sessions().keyAgreements(), c.loggedInFirst ? agreements : agreements + 1);
  }
}

// ---- Re-keying a logged-in client -------------------------------------------------

class RekeyTest : public ::testing::Test {
 protected:
  RekeyTest() : harness({.encryption = true}, rekeyConfiguration()) { harness.engine->startMixingTick(); }

  // Lets `ticks` ticks run while `talker` (if any) sends one frame per tick.
  void run(int ticks, Talker* talker = nullptr) {
    for (int k = 0; k < ticks; ++k) {
      if (talker) {
        ASSERT_TRUE(talker->send(frame_++));
        ASSERT_TRUE(harness.waitForDecoded(++decoded_));
      }
      harness.clock.advance(20ms);
    }
    // The ticks have run and sent what they sent.
    harness.settle();
  }

  SessionHarness harness;
  std::uint16_t frame_ = 0;
  std::uint64_t decoded_ = 0;
};

TEST_F(RekeyTest, ALoggedInClientKeepsItsLoginUnderNewKeysAndTheNonceRunsOn) {
  auto ann = harness.listener("ann", "talk1111", 0, 0x01);
  auto ben = harness.listener("ben", "talk2222", 0, 0x01);
  const auto session = harness.sessionOf(*ann);
  ASSERT_TRUE(session);

  // Silent: the server's keepalives reach ann under the keys of her login.
  run(25);
  const auto before = drainSealed(*ann);
  ASSERT_GE(countOfType(before, PacketType::Keepalive), 1);
  for (const auto& datagram : before) EXPECT_TRUE(datagram.plain) << "sealed under the first keys";
  const AesNonce lastBefore = before.back().nonce;
  drainSealed(*ben);

  // A burst of key packets, each with a new key pair (the client keeps the
  // last), then the last key repeated: no agreement before the keys are used.
  const std::uint64_t agreements = harness.sessions().keyAgreements();
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(ann->sendKeyExchange(harness.engine->serverPublicKey()));
  ASSERT_TRUE(ann->sendRaw(buildClientPublicKeyPacket(ann->publicKey())));
  EXPECT_TRUE(harness.barrier(*ann).empty());
  EXPECT_EQ(harness.sessions().keyAgreements(), agreements);

  // The login stands: the same session, still in the tick's list, and no
  // status change reported.
  EXPECT_EQ(harness.sessionOf(*ann), session);
  EXPECT_EQ(session->onlineStatus(), 1);
  EXPECT_EQ(harness.sessions().tableCounts().userArray, 2u);
  EXPECT_EQ(harness.statuses(), (std::vector<std::pair<std::string, int>>{{"ann", 1}, {"ben", 1}}));

  // The next keepalives are sealed under the newest keys, with the nonce
  // going on from the last one, and cost one agreement in all.
  run(25);
  const auto keepalives = drainSealed(*ann);
  ASSERT_GE(countOfType(keepalives, PacketType::Keepalive), 1);
  for (const auto& datagram : keepalives) EXPECT_TRUE(datagram.plain) << "sealed under the newest keys";
  expectNoncesStepByOne(keepalives, lastBefore);
  EXPECT_EQ(harness.sessions().keyAgreements(), agreements + 1);

  // Ann's sealed audio opens under the new keys: ben hears her.
  Talker annTalks(*ann);
  run(20, &annTalks);
  const auto heardByBen = drainSealed(*ben);
  EXPECT_GE(countOfType(heardByBen, PacketType::Audio), 12);
  drainSealed(*ann);

  // Ben's audio reaches ann sealed under her new keys, the nonce still
  // stepping by one through keepalives and audio alike.
  const AesNonce beforeAudio = session->crypto()->nonce();
  Talker benTalks(*ben);
  run(20, &benTalks);
  const auto heardByAnn = drainSealed(*ann);
  EXPECT_GE(countOfType(heardByAnn, PacketType::Audio), 12);
  for (const auto& datagram : heardByAnn) EXPECT_TRUE(datagram.plain);
  ASSERT_FALSE(heardByAnn.empty());
  EXPECT_EQ(heardByAnn.front().nonce, beforeAudio);
  expectNoncesStepByOne(std::vector<SealedDatagram>(heardByAnn.begin() + 1, heardByAnn.end()),
                        heardByAnn.front().nonce);
  EXPECT_EQ(harness.sessions().keyAgreements(), agreements + 1) << "one agreement per new key";
  EXPECT_EQ(session->onlineStatus(), 1);
}

TEST_F(RekeyTest, EachNewKeyCostsOneAgreementWhenItIsUsed) {
  auto ann = harness.listener("ann", "talk1111", 0, 0x01);
  const std::uint64_t agreements = harness.sessions().keyAgreements();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // A burst per round, then a sealed packet each way.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(ann->sendKeyExchange(harness.engine->serverPublicKey()));
    harness.barrier(*ann);
    EXPECT_EQ(harness.sessions().keyAgreements(), agreements + static_cast<std::uint64_t>(round - 1));
    const auto reply = ann->login(credentials("ann", "talk1111"), kReplyWait);
    ASSERT_TRUE(reply) << "the reply opens under the newest keys";
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(harness.sessions().keyAgreements(), agreements + static_cast<std::uint64_t>(round));
  }
  // Each repeated login reports ann online again; nothing reports her offline.
  EXPECT_EQ(harness.statuses(), (std::vector<std::pair<std::string, int>>(4, {"ann", 1})));
}

// ---- Encryption off: a key-only address and its plain keepalives ------------------

TEST(KeyOnlyAddressTest, WithEncryptionOffPlainKeepalivesKeepTheSessionAndRepliesGoSealed) {
  SessionHarness harness({.encryption = false});
  harness.engine->startMixingTick();
  TalvoClient::Options options;
  options.port = harness.port;
  TalvoClient client(options);
  // The server offers no key while encryption is off; the client has it
  // from elsewhere (an earlier run).
  ASSERT_TRUE(client.sendKeyExchange(harness.engine->serverPublicKey()));

  // Plain keepalives (not sealed, though the client has keys): each is
  // taken without a reply, and keeps the address's session past the idle
  // limit that would drop a silent one.
  ClientHeaderFields fields;
  fields.latency = 0;
  fields.programVolume = 7;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(client.sendRaw(buildClientKeepalive(fields, {}, nullptr)));
    EXPECT_TRUE(harness.barrier(client).empty()) << "no not-active packet for an address with a key";
    const auto session = harness.sessionOf(client);
    ASSERT_TRUE(session);
    EXPECT_DOUBLE_EQ(session->lastReceive(), harness.clock.nowSeconds());
    EXPECT_EQ(session->currentLatency(), 0);
    EXPECT_EQ(session->programVolume(), 7);
    harness.clock.advance(15s);
  }
  EXPECT_EQ(harness.sessions().tableCounts().byAddress, 1u);
  EXPECT_EQ(harness.sessions().tableCounts().keyEntries, 0u);

  // A plain login: its reply is sealed under the keys of the key packet.
  ASSERT_TRUE(client.sendRaw(buildClientLoginRequest({}, TalvoClient::loginXml(credentials("alice", "secret1")))));
  const auto reply = client.receive(kReplyWait);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, ClientReceived::Kind::Sealed);
  const auto login = TalvoClient::parseLoginReply(reply->bytes);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 0);
}

}  // namespace
}  // namespace talvo::testing
