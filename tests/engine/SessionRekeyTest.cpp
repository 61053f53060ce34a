// Key packets from clients the server already knows, through the engine on
// 127.0.0.1 with real protocol clients: a key packet without the key's
// length bytes changes nothing, a new key from a logged-in client replaces
// the keys and keeps the login and the server's nonce, and the agreement
// waits for the keys' first use. A key that the derivation would refuse (a
// forged key packet from a client's address) is dropped on arrival and
// changes nothing either: a sealed client stays sealed under its own keys,
// a key that waits for its first use is still the one used, and a client
// without keys gets only the no-key notice while encryption is on. Also the
// key-only address that keeps its session with plain keepalives while
// encryption is off.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "AudioTestSupport.h"
#include "SessionTestSupport.h"
#include "engine/audio/AudioReceivePath.h"
#include "engine/audio/OpusCodec.h"
#include "engine/net/CryptoWrapper.h"
#include "support/RefusedClientKeys.h"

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

// An engine whose mixing tick runs on the test's clock.
class TickedSessionsTest : public ::testing::Test {
 protected:
  explicit TickedSessionsTest(bool encryption) : harness({.encryption = encryption}, rekeyConfiguration()) {
    harness.engine->startMixingTick();
  }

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

class RekeyTest : public TickedSessionsTest {
 protected:
  RekeyTest() : TickedSessionsTest(true) {}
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

// ---- A key the derivation refuses -----------------------------------------------

// A client with keys of its own (sent whether or not the server offers its
// key), logged in sealed and listening on channel 0.
std::unique_ptr<TalvoClient> sealedListener(SessionHarness& harness, const std::string& name,
                                            const std::string& password) {
  TalvoClient::Options options;
  options.port = harness.port;
  auto client = std::make_unique<TalvoClient>(options);
  EXPECT_TRUE(client->sendKeyExchange(harness.engine->serverPublicKey()));
  const auto reply = client->login(credentials(name, password), kReplyWait);
  EXPECT_TRUE(reply && reply->status == 0) << name;
  ClientHeaderFields fields;
  fields.receiveMask = 0x01;
  EXPECT_TRUE(client->sendKeepalive(fields, {.activeGroup = 0}));
  harness.barrier(*client);
  return client;
}

// Every datagram that reached the client so far, as it came.
std::vector<Bytes> drainRaw(TalvoClient& client) {
  std::vector<Bytes> received;
  while (auto raw = client.receiveRaw(50ms)) received.push_back(std::move(*raw));
  return received;
}

// Encryption on and off: a client that did the key exchange is sealed either way.
class RefusedKeyTest : public TickedSessionsTest, public ::testing::WithParamInterface<bool> {
 protected:
  RefusedKeyTest() : TickedSessionsTest(GetParam()) {}
};

// A forged key packet from a logged-in client's own address, carrying a key
// the derivation refuses: the client's keepalives and the audio it hears stay
// sealed under its own keys with the nonce running on, and its own sealed
// audio still opens.
TEST_P(RefusedKeyTest, ASealedClientStaysSealedUnderItsOwnKeys) {
  auto ann = sealedListener(harness, "ann", "talk1111");
  auto ben = sealedListener(harness, "ben", "talk2222");
  const auto session = harness.sessionOf(*ann);
  ASSERT_TRUE(session);
  run(25);
  const auto first = drainSealed(*ann);
  ASSERT_FALSE(first.empty());
  AesNonce last = first.back().nonce;
  drainSealed(*ben);
  Talker annTalks(*ann);
  Talker benTalks(*ben);

  for (const RefusedClientKey& refused : refusedClientKeys()) {
    SCOPED_TRACE(refused.name);
    const std::uint64_t agreements = harness.sessions().keyAgreements();
    const std::size_t dropped = harness.engine->refusedClientKeys();
    ASSERT_TRUE(ann->sendRaw(buildClientPublicKeyPacket(refused.key)));
    EXPECT_TRUE(harness.barrier(*ann).empty()) << "no reply to a key packet";
    EXPECT_EQ(harness.engine->refusedClientKeys(), dropped + 1) << "dropped on arrival";

    // Silence, then ben talks: keepalives and audio reach ann sealed.
    run(25);
    run(15, &benTalks);
    const auto heard = drainSealed(*ann);
    EXPECT_EQ(harness.sessions().keyAgreements(), agreements) << "no agreement for the forged key";
    EXPECT_GE(countOfType(heard, PacketType::Keepalive), 1);
    EXPECT_GE(countOfType(heard, PacketType::Audio), 10);
    for (const auto& datagram : heard) EXPECT_TRUE(datagram.plain) << "sealed under ann's own keys";
    expectNoncesStepByOne(heard, last);
    if (!heard.empty()) last = heard.back().nonce;

    // Ann's sealed audio opens under the keys of her login: ben hears her.
    drainSealed(*ben);
    run(15, &annTalks);
    EXPECT_GE(countOfType(drainSealed(*ben), PacketType::Audio), 10);
    const auto meanwhile = drainSealed(*ann);
    for (const auto& datagram : meanwhile) EXPECT_TRUE(datagram.plain);
    expectNoncesStepByOne(meanwhile, last);
    if (!meanwhile.empty()) last = meanwhile.back().nonce;
  }
  EXPECT_EQ(harness.sessionOf(*ann), session);
  EXPECT_EQ(session->onlineStatus(), 1);
}

INSTANTIATE_TEST_SUITE_P(Encryption, RefusedKeyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

// While encryption is on, a refused key alone leaves the address without
// keys: a sealed packet from it gets the no-key notice and nothing else;
// sending its key, the client is answered sealed. Right after the client's
// own key (still waiting in the key table, no session yet), the refused key
// is dropped and the client's key is the one its login opens under. Each
// case needs an address the engine has never seen: every case leaves its
// address a session with keys, under which the all-zero sealed packet is
// rightly dropped without a notice, and the kernel may hand a new client the
// port of a closed one. So every client stays open to the end.
TEST(NoUsableKeyTest, AKeyRefusedBeforeAnyUsableKeyBringsTheNoKeyNoticeAndLeavesAWaitingKey) {
  SessionHarness harness({.encryption = true});
  FreshClients clients(harness);
  for (const RefusedClientKey& refused : refusedClientKeys()) {
    for (const bool ownKeyFirst : {false, true}) {
      SCOPED_TRACE(std::string(refused.name) + (ownKeyFirst ? ", after the client's own key" : ", alone"));
      TalvoClient& client = clients.next();
      if (ownKeyFirst) {
        ASSERT_TRUE(client.sendKeyExchange(harness.engine->serverPublicKey()));
      }
      ASSERT_TRUE(client.sendRaw(buildClientPublicKeyPacket(refused.key)));
      if (ownKeyFirst) {
        const auto reply = client.login(credentials("alice", "wrong"), kReplyWait);
        ASSERT_TRUE(reply) << "the reply opens under the client's keys (0x82 means its key was lost)";
        EXPECT_EQ(reply->status, 3);
        continue;
      }
      Bytes sealed(kSealOverhead + kHeaderLength, 0);
      sealed[0] = kSealedMarker;
      ASSERT_TRUE(client.sendRaw(sealed));
      EXPECT_EQ(harness.barrier(client), std::vector<Bytes>{Bytes{kNoKeyNotice}});
      ASSERT_TRUE(client.sendKeyExchange(harness.engine->serverPublicKey()));
      const auto reply = client.login(credentials("alice", "wrong"), kReplyWait);
      ASSERT_TRUE(reply) << "the reply opens under the client's keys";
      EXPECT_EQ(reply->status, 3);
    }
  }
}

// ---- A refused key after a re-key ------------------------------------------------

// A logged-in client re-keys and, before its next sealed packet, a refused
// key comes from its address (anyone who can forge the address can send it
// there). The key that waits is still the one derived: the client's next
// packet, a keepalive or an audio frame, opens under its new keys, every
// packet to it is sealed under them, and the others hear it. Over every
// encoding of every refused key, one after another.
class RekeyThenRefusedKeyTest : public TickedSessionsTest, public ::testing::WithParamInterface<bool> {
 protected:
  RekeyThenRefusedKeyTest() : TickedSessionsTest(true) {}
  bool audioFirst() const { return GetParam(); }
};

TEST_P(RekeyThenRefusedKeyTest, TheNextPacketOpensUnderTheNewKeysAndTheRepliesAreSealedUnderThem) {
  auto ann = harness.listener("ann", "talk1111", 0, 0x01);
  auto ben = harness.listener("ben", "talk2222", 0, 0x01);
  const auto session = harness.sessionOf(*ann);
  ASSERT_TRUE(session);
  Talker annTalks(*ann);
  run(5);
  drainSealed(*ann);
  drainSealed(*ben);

  std::uint8_t volume = 0;
  for (const RefusedClientKey& refused : refusedClientKeys()) {
    SCOPED_TRACE(refused.name);
    const std::uint64_t agreements = harness.sessions().keyAgreements();
    const std::size_t dropped = harness.engine->refusedClientKeys();
    ASSERT_TRUE(ann->sendKeyExchange(harness.engine->serverPublicKey()));
    ASSERT_TRUE(ann->sendRaw(buildClientPublicKeyPacket(refused.key)));
    EXPECT_TRUE(harness.barrier(*ann).empty()) << "no reply to a key packet";
    EXPECT_EQ(harness.engine->refusedClientKeys(), dropped + 1);

    if (audioFirst()) {
      run(15, &annTalks);
    } else {
      // A sealed keepalive that changes what the session holds: taken, it
      // opened.
      ClientHeaderFields fields;
      fields.receiveMask = 0x01;
      fields.programVolume = ++volume;
      ASSERT_TRUE(ann->sendKeepalive(fields, {.activeGroup = 0}));
      harness.barrier(*ann);
      EXPECT_EQ(session->programVolume(), volume) << "the keepalive opened under the new keys";
      run(25);
      const auto keepalives = drainSealed(*ann);
      EXPECT_GE(countOfType(keepalives, PacketType::Keepalive), 1);
      for (const auto& datagram : keepalives) EXPECT_TRUE(datagram.plain) << "sealed under the new keys";
      run(15, &annTalks);
    }
    EXPECT_GE(countOfType(drainSealed(*ben), PacketType::Audio), 10) << "ben hears ann";
    // The server's keepalives come while she is silent.
    run(25);
    const auto toAnn = drainSealed(*ann);
    EXPECT_GE(countOfType(toAnn, PacketType::Keepalive), 1);
    for (const auto& datagram : toAnn) EXPECT_TRUE(datagram.plain) << "sealed under the new keys";
    EXPECT_EQ(harness.sessions().keyAgreements(), agreements + 1) << "the new key's agreement, and no other";
    EXPECT_EQ(harness.sessionOf(*ann), session);
    EXPECT_EQ(session->onlineStatus(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(FirstPacket, RekeyThenRefusedKeyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Audio") : std::string("Keepalive"); });

// Sends refused key packets from a client's own address and port (a second
// descriptor of its socket), from a thread of its own, until stopped: a
// forger on the client's path. It keeps a few packets in flight, so the
// flood goes as fast as the server takes it without filling the socket's
// queue (a full queue would drop the client's own packets, which no
// forger of refused keys can be allowed to cause here).
class RefusedKeyFlood {
 public:
  RefusedKeyFlood(TalvoClient& client, std::uint16_t serverPort, const ZRKAudioHandler& engine)
      : socket_(client.duplicateSocket()), engine_(engine) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const RefusedClientKey& refused : refusedClientKeys()) {
      const auto packet = buildClientPublicKeyPacket(refused.key);
      packets_.emplace_back(packet.begin(), packet.end());
    }
    thread_ = std::thread([this, to] {
      constexpr std::size_t kInFlight = 8;
      std::size_t sent = 0;
      const std::size_t start = engine_.refusedClientKeys();
      while (!stop_.load()) {
        if (sent >= kInFlight && engine_.refusedClientKeys() - start + kInFlight <= sent) {
          std::this_thread::yield();
          continue;
        }
        const Bytes& packet = packets_[sent % packets_.size()];
        if (::sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
          ++sent;
        }
      }
    });
  }
  ~RefusedKeyFlood() {
    stop_ = true;
    thread_.join();
    if (socket_ >= 0) ::close(socket_);
  }
  RefusedKeyFlood(const RefusedKeyFlood&) = delete;
  RefusedKeyFlood& operator=(const RefusedKeyFlood&) = delete;

  bool ready() const { return socket_ >= 0; }

 private:
  const int socket_;
  const ZRKAudioHandler& engine_;
  std::vector<Bytes> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until the server has dropped `count` refused keys in all; false when
// that did not happen within kReplyWait.
bool waitForRefusedKeys(const ZRKAudioHandler& engine, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  while (engine.refusedClientKeys() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A flood of refused keys from a client's own address and port while the
// client re-keys every second: every packet to it opens under the keys it
// holds, its own packets open under its newest keys (the others hear it),
// each new key costs one agreement and no refused one any, and the flood
// is summarised in one log line (the clock moves 5 s, the interval is 10 s).
TEST_F(RekeyTest, AFloodOfRefusedKeysFromTheClientsAddressNeverUndoesItsRekeying) {
  auto ann = harness.listener("ann", "talk1111", 0, 0x01);
  auto ben = harness.listener("ben", "talk2222", 0, 0x01);
  const auto session = harness.sessionOf(*ann);
  ASSERT_TRUE(session);
  Talker annTalks(*ann);
  Talker benTalks(*ben);
  run(5);
  drainSealed(*ann);
  drainSealed(*ben);
  const std::uint64_t agreements = harness.sessions().keyAgreements();

  RefusedKeyFlood flood(*ann, harness.port, *harness.engine);
  ASSERT_TRUE(flood.ready());
  constexpr int kSeconds = 5;
  for (int second = 0; second < kSeconds; ++second) {
    SCOPED_TRACE(second);
    ASSERT_TRUE(ann->sendKeyExchange(harness.engine->serverPublicKey()));
    // The key packet was handled, then forged keys after it: the client's
    // new key has had every chance to be displaced before it is used.
    harness.barrier(*ann);
    ASSERT_TRUE(waitForRefusedKeys(*harness.engine, harness.engine->refusedClientKeys() + 20));
    if (second % 2 == 1) {
      ClientHeaderFields fields;
      fields.receiveMask = 0x01;
      ASSERT_TRUE(ann->sendKeepalive(fields, {.activeGroup = 0}));
    }
    // One second of the tick: ann talks, then ben.
    run(25, &annTalks);
    run(25, &benTalks);
    const auto toAnn = drainSealed(*ann);
    EXPECT_GE(countOfType(toAnn, PacketType::Keepalive), 1);
    EXPECT_GE(countOfType(toAnn, PacketType::Audio), 15) << "ann hears ben";
    for (const auto& datagram : toAnn) EXPECT_TRUE(datagram.plain) << "sealed under ann's current keys";
    EXPECT_GE(countOfType(drainSealed(*ben), PacketType::Audio), 15) << "ben hears ann";
    EXPECT_EQ(harness.sessions().keyAgreements(), agreements + static_cast<std::uint64_t>(second) + 1);
  }
  EXPECT_EQ(session->onlineStatus(), 1);
  EXPECT_GT(harness.engine->refusedClientKeys(), static_cast<std::size_t>(20 * kSeconds));
  harness.settle();
  std::size_t summaries = 0;
  for (const auto& line : harness.delegate.logSnapshot()) {
    if (line.starts_with("Key packets with a refused key dropped: ")) ++summaries;
  }
  EXPECT_EQ(summaries, 1u) << "the first at once, the rest once the interval has passed";
}

// ---- A short sealed packet ---------------------------------------------------------

// A sealed packet of 12 to 27 bytes after its 0x83 byte holds no nonce and
// tag: it is dropped, and on the CryptoWrapper path it writes the line a tag
// that does not verify writes (at most one a second for the process: the
// rest are counted as left out). The libsodium path writes nothing. Shorter
// ones are ignored before any opening. The session goes on as before.
TEST(ShortSealedPacketTest, WritesTheWeirdCatchErrorLineOnTheCryptoWrapperPathOnly) {
  struct Case {
    const char* name;
    Aes256GcmBackend backend;
    bool wrapper;
  };
  for (const Case& c : {Case{"CryptoWrapper", Aes256GcmBackend::CryptoWrapper, true},
                        Case{"libsodium", Aes256GcmBackend::Sodium, false}}) {
    SCOPED_TRACE(c.name);
    SessionHarness harness({.encryption = true, .aesBackend = c.backend});
    ASSERT_EQ(harness.engine->useCryptoWrapper(), c.wrapper);
    auto client = harness.client();
    const auto login = client->login(credentials("alice", "secret1"), kReplyWait);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 0);

    const std::uint64_t leftOut = CryptoWrapper::openFailureLines().leftOut();
    ::testing::internal::CaptureStdout();
    for (std::size_t length = 0; length < kAesCombinedOverhead; ++length) {
      Bytes packet(1 + length, 0xA5);
      packet[0] = kSealedMarker;
      EXPECT_TRUE(client->sendRaw(packet));
    }
    const auto replies = harness.barrier(*client);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(replies.empty()) << "dropped without a reply";
    std::size_t lines = 0;
    for (std::size_t at = printed.find("Weird catch error message too short\n"); at != std::string::npos;
         at = printed.find("Weird catch error message too short\n", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(printed.find("authentication failure"), std::string::npos) << printed;
    const std::uint64_t offered = lines + (CryptoWrapper::openFailureLines().leftOut() - leftOut);
    EXPECT_EQ(offered, c.wrapper ? kAesCombinedOverhead - kNonceLength : 0u)
        << "one line (printed or left out) for each of 12 to 27 bytes:\n"
        << printed;

    const auto again = client->login(credentials("alice", "secret1"), kReplyWait);
    ASSERT_TRUE(again) << "the session's keys are untouched";
    EXPECT_EQ(again->status, 0);
  }
}

class PlainSessionTest : public TickedSessionsTest {
 protected:
  PlainSessionTest() : TickedSessionsTest(false) {}
};

// A client logged in plain while encryption is off (a refused key leaves it
// plain: it never had keys), then encryption comes on: from then on it gets
// only the no-key notice, never a plain packet, until it sends its key.
TEST_F(PlainSessionTest, EncryptionSwitchedOnLeavesAKeylessClientOnlyTheNoKeyNotice) {
  auto ann = harness.listener("ann", "talk1111", 0, 0x01);
  ASSERT_FALSE(ann->hasSessionKeys());
  for (const RefusedClientKey& refused : refusedClientKeys()) {
    ASSERT_TRUE(ann->sendRaw(buildClientPublicKeyPacket(refused.key)));
  }
  EXPECT_TRUE(harness.barrier(*ann).empty());
  run(25);
  const auto plain = drainRaw(*ann);
  ASSERT_FALSE(plain.empty());
  for (const Bytes& datagram : plain) {
    EXPECT_EQ(datagram.at(0), kPlainMarker) << "plain while encryption is off and no key was usable";
  }

  ZRKUserPreference preference;
  preference.enableEncryption = true;
  harness.engine->newFeatureSettings(preference);
  run(50);
  const auto notices = drainRaw(*ann);
  ASSERT_FALSE(notices.empty());
  for (const Bytes& datagram : notices) EXPECT_EQ(datagram, Bytes{kNoKeyNotice});
  EXPECT_EQ(harness.sessionOf(*ann)->onlineStatus(), 1) << "the login stands";

  ASSERT_TRUE(ann->sendKeyExchange(harness.engine->serverPublicKey()));
  harness.barrier(*ann);
  run(25);
  const auto sealed = drainSealed(*ann);
  EXPECT_GE(countOfType(sealed, PacketType::Keepalive), 1);
  for (const auto& datagram : sealed) EXPECT_TRUE(datagram.plain);
}

// A packet that cannot be sealed (longer than a session's output buffer) to
// a session with keys is dropped, sent directly or gathered in a batch, never
// sent in the clear, whether or not encryption is on.
TEST(SealFailureTest, APacketThatCannotBeSealedIsDroppedNotSentPlain) {
  for (const bool encryption : {true, false}) {
    SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
    SessionHarness harness({.encryption = encryption});
    TalvoClient::Options options;
    options.port = harness.port;
    TalvoClient client(options);
    ASSERT_TRUE(client.sendKeyExchange(harness.engine->serverPublicKey()));
    const auto reply = client.login(credentials("alice", "secret1"), kReplyWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 0);
    const auto session = harness.sessionOf(client);
    ASSERT_TRUE(session);
    const auto crypto = session->crypto();
    const PeerAddress to = harness.addressOf(client);

    const Bytes fits(SessionCrypto::kMaxPlainLength, 0x5A);
    EXPECT_TRUE(harness.engine->sendUDPDataToUser(*crypto, to, fits));
    const auto received = client.receive(kReplyWait);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->kind, ClientReceived::Kind::Sealed);
    EXPECT_EQ(received->bytes, fits);

    const Bytes tooLong(SessionCrypto::kMaxPlainLength + 1, 0x5A);
    EXPECT_FALSE(harness.engine->sendUDPDataToUser(*crypto, to, tooLong));
    DatagramBatch batch;
    EXPECT_FALSE(harness.engine->queueUDPDataToUser(*crypto, to, tooLong, batch));
    harness.engine->sendBatch(batch);
    EXPECT_TRUE(harness.barrier(client).empty()) << "nothing at all, plain or sealed";
  }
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
