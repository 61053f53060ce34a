/*
 * Tests the AES-256-GCM sealing of client packets and the per-session key handling built on it.
 * Two backends, libsodium and CryptoWrapper, must produce identical bytes from the same key, nonce
 * and additional data, and each must open what the other sealed. SessionCrypto is driven through a
 * libsodium key exchange: a client key is either accepted, which derives at once, or offered,
 * which stores it and derives it at the first seal, open or explicit deriveOfferedKey. A shared
 * atomic counter in KeyAgreement counts those derivations. Further tests check refused client
 * keys, nonce stepping and key replacement while another thread seals.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/net/Aes256Gcm.h"
#include "engine/net/ClientPackets.h"
#include "engine/net/CryptoWrapper.h"
#include "engine/net/SessionCrypto.h"
#include "model/ServiceSettings.h"
#include "support/RefusedClientKeys.h"

namespace talvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Throws rather than returning the null pointer, so a test that asks for a backend this build
// lacks fails loudly instead of dereferencing null.
const Aes256Gcm& backend(Aes256GcmBackend which) {
  const Aes256Gcm* aes = aes256Gcm(which);
  if (!aes) throw std::runtime_error("backend not available");
  return *aes;
}

class CryptoTest : public ::testing::Test {
 protected:
  // sodium_init must succeed before any other libsodium call. Key, nonce and plaintext are fixed
  // counting sequences (key bytes from 1, nonce bytes from 0xA0, 49 plaintext bytes 0x10 to 0x40),
  // so every run seals the same input.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // Both backends must be exercised on this machine.
    ASSERT_TRUE(sodiumAes256GcmAvailable()) << "libsodium AES-256-GCM needs AES instructions";
    std::iota(key.begin(), key.end(), std::uint8_t{1});
    std::iota(nonce.begin(), nonce.end(), std::uint8_t{0xA0});
    plain.resize(49);
    std::iota(plain.begin(), plain.end(), std::uint8_t{0x10});
  }

  // The buffer is sized exactly plaintext plus overhead. A failed seal is only recorded by
  // EXPECT_TRUE and the buffer is still returned, so the comparisons that follow fail too.
  Bytes sealWith(const Aes256Gcm& aes, const Bytes& text) {
    Bytes combined(text.size() + kAesCombinedOverhead);
    EXPECT_TRUE(aes.seal(combined, text, aad, nonce, key));
    return combined;
  }

  AesKey key{};
  AesNonce nonce{};
  // The service's default client additional data. A seal and its open must use the same 16 bytes,
  // as the tamper test checks.
  std::array<std::uint8_t, 16> aad = ServiceSettings::defaultClientAad();
  Bytes plain;
};

// The sealing here is deterministic for a given key, nonce and additional data, which is why two
// backends can be compared byte for byte. Lengths cover the empty plaintext (nonce and tag only),
// one byte, the fixture's 49 and a long 2048.
TEST_F(CryptoTest, BothBackendsProduceTheSameBytesAndOpenEachOther) {
  const Aes256Gcm& sodium = backend(Aes256GcmBackend::Sodium);
  const Aes256Gcm& wrapper = backend(Aes256GcmBackend::CryptoWrapper);
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{21}, std::size_t{49}, std::size_t{2048}}) {
    SCOPED_TRACE(length);
    Bytes text(length);
    if (length > 0) randombytes_buf(text.data(), text.size());
    const Bytes bySodium = sealWith(sodium, text);
    const Bytes byWrapper = sealWith(wrapper, text);
    EXPECT_EQ(bySodium, byWrapper);
    // The combined form begins with the 12 nonce bytes, so open needs no separate nonce argument.
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), bySodium.begin()));  // nonce first
    // All four pairings, each backend opening each backend's output, must give back the plaintext.
    for (const Aes256Gcm* opener : {&sodium, &wrapper}) {
      for (const Bytes* sealed : {&bySodium, &byWrapper}) {
        Bytes opened(length);
        ASSERT_TRUE(opener->open(opened, *sealed, aad, key));
        EXPECT_EQ(opened, text);
      }
    }
  }
}

// With the 49-byte plaintext the sealed form is 77 bytes: nonce at 0 to 11, ciphertext at 12 to
// 60, tag at 61 to 76. The cases flip one bit at each end of each part, and every one must fail
// authentication.
TEST_F(CryptoTest, ChangedBytesOrWrongAdditionalDataDoNotOpen) {
  for (Aes256GcmBackend which : {Aes256GcmBackend::Sodium, Aes256GcmBackend::CryptoWrapper}) {
    const Aes256Gcm& aes = backend(which);
    SCOPED_TRACE(aes.name());
    const Bytes sealed = sealWith(aes, plain);
    struct Case {
      const char* name;
      std::size_t index;
    };
    for (const Case& c :
         {Case{"nonce", 0}, Case{"nonce end", 11}, Case{"ciphertext", 12}, Case{"ciphertext end", 12 + 48},
          Case{"tag", sealed.size() - 16}, Case{"tag end", sealed.size() - 1}}) {
      SCOPED_TRACE(c.name);
      Bytes tampered = sealed;
      tampered[c.index] ^= 0x01;
      Bytes opened(plain.size());
      EXPECT_FALSE(aes.open(opened, tampered, aad, key));
    }
    // Beyond bit flips: changed additional data, a changed key, and a form cut to 27 bytes, one
    // short of the 28-byte overhead, so it cannot hold even an empty ciphertext with its nonce and
    // tag.
    auto otherAad = aad;
    otherAad[5] ^= 0x80;
    Bytes opened(plain.size());
    EXPECT_FALSE(aes.open(opened, sealed, otherAad, key));
    AesKey otherKey = key;
    otherKey[31] ^= 1;
    EXPECT_FALSE(aes.open(opened, sealed, aad, otherKey));
    EXPECT_FALSE(aes.open(opened, ByteSpan(sealed).first(27), aad, key));
  }
}

// The returning form rejects an 11-byte nonce and a 16-byte key outright. Its output is plaintext
// plus 28 (12 nonce, 16 tag). An empty plaintext still yields a 28-byte form that opens.
TEST_F(CryptoTest, CryptoWrapperDataFormChecksSizes) {
  EXPECT_FALSE(CryptoWrapper::aes256GCMEncrypt(plain, aad, ByteSpan(nonce).first(11), key));
  EXPECT_FALSE(CryptoWrapper::aes256GCMEncrypt(plain, aad, nonce, ByteSpan(key).first(16)));
  const auto combined = CryptoWrapper::aes256GCMEncrypt(plain, aad, nonce, key);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->size(), plain.size() + 28);
  const auto opened = CryptoWrapper::aes256GCMDecrypt(*combined, aad, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  EXPECT_FALSE(CryptoWrapper::aes256GCMDecrypt(ByteSpan(*combined).first(27), aad, key));
  const Bytes emptyPlain = *CryptoWrapper::aes256GCMEncrypt({}, aad, nonce, key);
  ASSERT_EQ(emptyPlain.size(), 28u);
  EXPECT_TRUE(CryptoWrapper::aes256GCMDecrypt(emptyPlain, aad, key));
}

// The buffer holds two hex digits per key byte plus the terminating NUL that sodium_bin2hex
// writes. The text only names a failing key in messages.
std::string hex(const PublicKey& key) {
  std::array<char, 2 * kPublicKeyLength + 1> text{};
  sodium_bin2hex(text.data(), text.size(), key.data(), key.size());
  return text.data();
}

// Works on a copy and applies libsodium's little-endian increment, the step the session's nonce
// must take for each packet it seals.
AesNonce stepped(AesNonce nonce) {
  sodium_increment(nonce.data(), nonce.size());
  return nonce;
}

// The client side of a key exchange, as a client application does it.
struct ClientKeys {
  // A fresh X25519 pair per object, so every ClientKeys is a different client.
  PublicKey publicKey{};
  std::array<std::uint8_t, 32> secretKey{};
  // From the client's side, rx opens what the server seals and tx seals what the server opens, so
  // the tests open server output with rx and seal client packets with tx.
  AesKey rx{};
  AesKey tx{};

  explicit ClientKeys(const PublicKey& serverKey) {
    crypto_kx_keypair(publicKey.data(), secretKey.data());
    EXPECT_EQ(crypto_kx_client_session_keys(rx.data(), tx.data(), publicKey.data(), secretKey.data(), serverKey.data()),
              0);
  }
};

// aes() is the backend under test, handed to the session. otherSide() plays the client with the
// other backend, so every exchange also checks that the two interoperate.
class SessionCryptoTest : public ::testing::TestWithParam<Aes256GcmBackend> {
 protected:
  const Aes256Gcm& aes() const { return backend(GetParam()); }
  const Aes256Gcm& otherSide() const {
    return backend(GetParam() == Aes256GcmBackend::Sodium ? Aes256GcmBackend::CryptoWrapper : Aes256GcmBackend::Sodium);
  }
  // Generated per test, so no test depends on another's server keys.
  ServerKeyPair server = ServerKeyPair::generate();
  std::array<std::uint8_t, 16> aad = ServiceSettings::defaultClientAad();
};

// acceptClientKey derives at once, so the session reports itself encrypted straight after the
// call.
TEST_P(SessionCryptoTest, KeyExchangeAgreesWithTheClientInBothDirections) {
  ClientKeys client(server.publicKey);
  SessionCrypto session;
  EXPECT_FALSE(session.isEncrypted());
  ASSERT_TRUE(session.acceptClientKey(server, client.publicKey));
  EXPECT_TRUE(session.isEncrypted());
  EXPECT_TRUE(session.hasPublicKey());

  // Client to server, sealed by the other backend.
  const Bytes login = buildClientLoginRequest({}, "<userinfo/>");
  AesNonce clientNonce{};
  randombytes_buf(clientNonce.data(), clientNonce.size());
  // The client's combined form, sealed under a random nonce. session.open writes into the larger
  // buffer and returns the plaintext length.
  Bytes combined(login.size() + kAesCombinedOverhead);
  ASSERT_TRUE(otherSide().seal(combined, login, aad, clientNonce, client.tx));
  std::array<std::uint8_t, 4096> opened{};
  const auto length = session.open(combined, opened, aad, aes());
  ASSERT_TRUE(length);
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + *length), login);

  // Server to client: the sealed keepalive is 29 bytes longer.
  const Bytes keepalive(kServerKeepaliveLength, 0x33);
  Bytes sent;
  ASSERT_EQ(
      session.sealAndSend(keepalive, aad, aes(), [&](ByteSpan sealed) { sent.assign(sealed.begin(), sealed.end()); }),
      SealOutcome::Sealed);
  // The output is a marker byte followed by the combined form: 1 + 12 + kServerKeepaliveLength +
  // 16. The assertion of 78 therefore holds only when the keepalive length is 49.
  ASSERT_EQ(sent.size(), 78u);
  EXPECT_EQ(sent[0], kSealedMarker);
  Bytes back(kServerKeepaliveLength);
  // Skipping the marker leaves exactly the combined form the other backend opens.
  ASSERT_TRUE(otherSide().open(back, ByteSpan(sent).subspan(1), aad, client.rx));
  EXPECT_EQ(back, keepalive);
}

// The nonce is read back from bytes 1 to 12 of each sealed packet, just after the marker.
TEST_P(SessionCryptoTest, NonceStepsByOneLittleEndianWithCarry) {
  ClientKeys client(server.publicKey);
  SessionCrypto session;
  ASSERT_TRUE(session.acceptClientKey(server, client.publicKey));
  const Bytes packet(21, 0);
  auto sealOnce = [&] {
    Bytes sent;
    EXPECT_EQ(session.sealAndSend(packet, aad, aes(), [&](ByteSpan s) { sent.assign(s.begin(), s.end()); }),
              SealOutcome::Sealed);
    return AesNonce{sent[1], sent[2], sent[3], sent[4],  sent[5],  sent[6],
                    sent[7], sent[8], sent[9], sent[10], sent[11], sent[12]};
  };
  AesNonce previous = sealOnce();
  bool sawCarry = false;
  // Within 256 packets the first byte passes 0xFF once.
  for (int i = 0; i < 256; ++i) {
    const AesNonce next = sealOnce();
    if (previous[0] == 0xFF) {
      EXPECT_EQ(next[0], 0x00);
      EXPECT_EQ(next[1], static_cast<std::uint8_t>(previous[1] + 1));
      sawCarry = true;
    } else {
      EXPECT_EQ(next[0], previous[0] + 1);
      EXPECT_EQ(next[1], previous[1]);
    }
    // Bytes 2 and up stay fixed unless byte 1 itself wrapped, which happens when the previous byte
    // 1 was 0xFF.
    EXPECT_TRUE(std::equal(next.begin() + 2, next.end(), previous.begin() + 2) || previous[1] == 0xFF);
    previous = next;
  }
  EXPECT_TRUE(sawCarry);
  // nonce() is the one the next seal will use, one past the last packet sent.
  EXPECT_EQ(session.nonce()[0], static_cast<std::uint8_t>(previous[0] + 1));
}

TEST_P(SessionCryptoTest, NoKeyMeansNothingSealedOrOpened) {
  SessionCrypto session;
  bool called = false;
  // Without keys the outcome is NoKeys and the send callback is never run, so no unsealed packet
  // can leave through it.
  EXPECT_EQ(session.sealAndSend(Bytes(21, 0), aad, aes(), [&](ByteSpan) { called = true; }), SealOutcome::NoKeys);
  EXPECT_FALSE(called);
  std::array<std::uint8_t, 4096> opened{};
  EXPECT_FALSE(session.open(Bytes(40, 0), opened, aad, aes()));
}

// Each refused key, in each encoding: the library's agreement refuses it,
// both at the level of the scalar product and of the session keys, and the
// check on arrival knows it without running one.
TEST(RefusedClientKeysTest, TheKeyDerivationRefusesEachOfThemAndTheArrivalCheckKnowsThem) {
  // Each of the 14 keys must make both crypto_kx_server_session_keys and crypto_scalarmult fail.
  // keyAgreementRefuses must name each of them without running either.
  ASSERT_GE(sodium_init(), 0);
  const ServerKeyPair server = ServerKeyPair::generate();
  const auto refused = testing::refusedClientKeys();
  ASSERT_EQ(refused.size(), 14u) << "five points, two more encodings below 2^255, each with bit 255 clear and set";
  for (const testing::RefusedClientKey& key : refused) {
    AesKey rx{};
    AesKey tx{};
    EXPECT_NE(crypto_kx_server_session_keys(rx.data(), tx.data(), server.publicKey.data(), server.secretKey.data(),
                                            key.key.data()),
              0)
        << key.name;
    std::array<std::uint8_t, 32> product{};
    EXPECT_NE(crypto_scalarmult(product.data(), server.secretKey.data(), key.key.data()), 0) << key.name;
    EXPECT_TRUE(keyAgreementRefuses(key.key)) << key.name;
  }
}

// The library refuses a key when its product with the (clamped) secret is
// the all-zero value. Around every refused key (each bit flipped in turn),
// at the values below 2^255 that are not reduced (p to 2^255 - 1) and near
// 0, with bit 255 clear and set, and at random keys: the arrival check
// refuses exactly what the library refuses, no more and no less.
TEST(RefusedClientKeysTest, TheArrivalCheckRefusesExactlyWhatTheLibraryRefuses) {
  // The candidates are: every single-bit flip of each refused key (14 × 256); the values 0 to 63
  // and the helper's values with low byte 0xC0 to 0xFF, each with bit 255 clear and set; and 200
  // random keys. All are tried against one random secret.
  ASSERT_GE(sodium_init(), 0);
  std::vector<PublicKey> candidates;
  for (const testing::RefusedClientKey& key : testing::refusedClientKeys()) {
    for (std::size_t bit = 0; bit < 256; ++bit) {
      PublicKey flipped = key.key;
      // bit / 8 picks the byte and bit % 8 the bit within it. Bit 255, for example, is byte 31
      // with mask 0x80.
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      candidates.push_back(flipped);
    }
  }
  for (const bool topBit : {false, true}) {
    for (unsigned low = 0; low < 64; ++low) {
      PublicKey small{};
      small[0] = static_cast<std::uint8_t>(low);
      // Byte 31's 0x80 is bit 255, so each value is also tried in its bit-255 encoding.
      if (topBit) small[31] |= 0x80;
      candidates.push_back(small);
    }
    // p - 45 to 2^255 - 1: 0xFFFF...FF7F with the lowest byte 0xC0 to 0xFF.
    for (unsigned low = 0xC0; low <= 0xFF; ++low) {
      PublicKey high = testing::nearFieldPrime(static_cast<std::uint8_t>(low));
      if (topBit) high[31] |= 0x80;
      candidates.push_back(high);
    }
  }
  for (int k = 0; k < 200; ++k) {
    PublicKey random{};
    randombytes_buf(random.data(), random.size());
    candidates.push_back(random);
  }
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  std::size_t refusedByLibrary = 0;
  for (const PublicKey& candidate : candidates) {
    std::array<std::uint8_t, 32> product{};
    // A nonzero return is the library's refusal, which the test's comment ties to an all-zero
    // product.
    const bool libraryRefuses = crypto_scalarmult(product.data(), secret.data(), candidate.data()) != 0;
    refusedByLibrary += libraryRefuses ? 1 : 0;
    EXPECT_EQ(keyAgreementRefuses(candidate), libraryRefuses) << "key " << hex(candidate);
  }
  // The neighbours include refused keys (0 and 1 differ in one bit, so do p
  // and p + 1, and each key and its bit-255 twin): the comparison saw both
  // answers.
  EXPECT_GT(refusedByLibrary, 14u);
  // More than the 14 known keys refused, yet under half of all candidates, shows the comparison
  // met both answers often.
  EXPECT_LT(refusedByLibrary, candidates.size() / 2);
}

// A key the derivation would refuse (a forged key packet from the client's
// address) is dropped when offered and changes nothing: a link with keys
// keeps them and its nonce, by either way the key reaches it, and goes on
// sealing and opening under them; a link that never had keys stays without,
// and seals nothing; no agreement runs for it.
TEST_P(SessionCryptoTest, RefusedClientKeyKeepsTheEarlierKeysAndNonce) {
  // Counts derivations only. It is reset per refused key so each pass checks that the key cost no
  // agreement.
  std::atomic<std::uint64_t> agreements{0};
  const KeyAgreement agreement{&server, &agreements};
  for (const testing::RefusedClientKey& refused : testing::refusedClientKeys()) {
    SCOPED_TRACE(refused.name);
    agreements = 0;
    SessionCrypto fresh;
    // Offering a refused key returns false and stores nothing, so the fresh session stays
    // unencrypted and has nothing waiting.
    EXPECT_FALSE(fresh.offerClientKey(refused.key, agreement));
    EXPECT_FALSE(fresh.isEncrypted()) << "the offer was dropped";
    EXPECT_FALSE(fresh.hasPublicKey());
    EXPECT_FALSE(fresh.deriveOfferedKey()) << "nothing to derive";
    bool called = false;
    EXPECT_EQ(fresh.sealAndSend(Bytes(21, 0), aad, aes(), [&](ByteSpan) { called = true; }), SealOutcome::NoKeys);
    EXPECT_FALSE(called);
    EXPECT_EQ(agreements.load(), 0u);

    ClientKeys client(server.publicKey);
    SessionCrypto session;
    ASSERT_TRUE(session.acceptClientKey(server, client.publicKey));
    const AesNonce running = session.nonce();
    // Checks the keys survived: a seal uses the nonce held before it and opens under the client's
    // rx, and a client-sealed packet opens under the session's keys.
    auto expectKeptKeys = [&](const char* how) {
      SCOPED_TRACE(how);
      EXPECT_TRUE(session.isEncrypted());
      EXPECT_TRUE(session.hasPublicKey());
      const AesNonce before = session.nonce();
      Bytes sent;
      ASSERT_EQ(session.sealAndSend(Bytes(49, 3), aad, aes(), [&](ByteSpan s) { sent.assign(s.begin(), s.end()); }),
                SealOutcome::Sealed);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), sent.begin() + 1)) << "the nonce runs on";
      Bytes back(49);
      EXPECT_TRUE(otherSide().open(back, ByteSpan(sent).subspan(1), aad, client.rx)) << "sealed under the agreed keys";
      const Bytes plain(30, 9);
      AesNonce clientNonce{};
      randombytes_buf(clientNonce.data(), clientNonce.size());
      Bytes combined(plain.size() + kAesCombinedOverhead);
      ASSERT_TRUE(otherSide().seal(combined, plain, aad, clientNonce, client.tx));
      std::array<std::uint8_t, 4096> opened{};
      EXPECT_TRUE(session.open(combined, opened, aad, aes())) << "opened under the agreed keys";
    };
    // The refused key is tried by each route a key takes: accepted at once, offered then derived
    // explicitly, and offered then derived by the next seal. The nonce must stay where it was.
    EXPECT_FALSE(session.acceptClientKey(server, refused.key));
    EXPECT_EQ(session.nonce(), running);
    expectKeptKeys("derived at once");
    EXPECT_FALSE(session.offerClientKey(refused.key, agreement));
    EXPECT_FALSE(session.deriveOfferedKey()) << "dropped, not waiting";
    expectKeptKeys("offered, then derived");
    EXPECT_FALSE(session.offerClientKey(refused.key, agreement));
    expectKeptKeys("offered, derived by the seal");
    EXPECT_EQ(agreements.load(), 0u) << "no agreement for a refused key";
    // The agreed key, offered again, is still the one held: nothing to derive.
    EXPECT_TRUE(session.offerClientKey(client.publicKey, agreement));
    EXPECT_FALSE(session.deriveOfferedKey());
  }
}

// A client re-keys, and before its next sealed packet a refused key comes
// from its address: the key that waits is the one derived, by the client's
// next sealed packet or by the next packet sealed to it, and the refused key
// costs no agreement.
TEST_P(SessionCryptoTest, ARefusedKeyNeverTakesThePlaceOfAKeyThatWaits) {
  std::atomic<std::uint64_t> agreements{0};
  const KeyAgreement agreement{&server, &agreements};
  // Both orders are run, so both the first open and the first seal must derive the waiting key.
  for (const bool openFirst : {true, false}) {
    for (const testing::RefusedClientKey& refused : testing::refusedClientKeys()) {
      SCOPED_TRACE(refused.name + (openFirst ? ", the client's packet first" : ", a packet to the client first"));
      ClientKeys first(server.publicKey);
      SessionCrypto session;
      ASSERT_TRUE(session.offerClientKey(first.publicKey, agreement));
      ASSERT_TRUE(session.deriveOfferedKey());
      const AesNonce running = session.nonce();
      // Reset after the first key's agreement, so the count below covers only the second key.
      agreements = 0;

      ClientKeys second(server.publicKey);
      ASSERT_TRUE(session.offerClientKey(second.publicKey, agreement));
      // The refused offer comes after a valid one is waiting and must not displace it.
      EXPECT_FALSE(session.offerClientKey(refused.key, agreement));

      auto openOnce = [&] {
        const Bytes plain(49, 4);
        AesNonce clientNonce{};
        randombytes_buf(clientNonce.data(), clientNonce.size());
        Bytes combined(plain.size() + kAesCombinedOverhead);
        ASSERT_TRUE(otherSide().seal(combined, plain, aad, clientNonce, second.tx));
        std::array<std::uint8_t, 4096> opened{};
        const auto length = session.open(combined, opened, aad, aes());
        ASSERT_TRUE(length) << "the client's packet opens under its new keys";
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + *length), plain);
      };
      auto sealOnce = [&] {
        Bytes sent;
        ASSERT_EQ(session.sealAndSend(Bytes(49, 5), aad, aes(), [&](ByteSpan s) { sent.assign(s.begin(), s.end()); }),
                  SealOutcome::Sealed);
        Bytes back(49);
        EXPECT_TRUE(otherSide().open(back, ByteSpan(sent).subspan(1), aad, second.rx))
            << "sealed under the client's new keys";
      };
      if (openFirst) {
        openOnce();
        sealOnce();
      } else {
        sealOnce();
        openOnce();
      }
      // One derivation for the waiting key, and one nonce step for the single sealed packet.
      EXPECT_EQ(agreements.load(), 1u) << "the waiting key's agreement, and no other";
      EXPECT_EQ(session.nonce(), stepped(running)) << "the nonce ran on by the one packet sealed";
    }
  }
}

// The socket delegate queue takes forged keys from a client's address while
// the engine queue seals to it: every packet is sealed, under the client's
// keys, and the nonces step by one.
TEST_P(SessionCryptoTest, RefusedKeysOfferedWhileAnotherThreadSealsNeverStopTheSealing) {
  std::atomic<std::uint64_t> agreements{0};
  const KeyAgreement agreement{&server, &agreements};
  ClientKeys client(server.publicKey);
  SessionCrypto session;
  // The offer is derived before the other thread starts, so every seal below has keys from its
  // first packet.
  session.offerClientKey(client.publicKey, agreement);
  ASSERT_TRUE(session.deriveOfferedKey());
  const AesNonce start = session.nonce();

  constexpr int kPackets = 2000;
  std::vector<Bytes> sent;
  sent.reserve(kPackets);
  std::vector<SealOutcome> outcomes;
  outcomes.reserve(kPackets);
  // Only this thread pushes to sent and outcomes, since the send callback runs inside sealAndSend.
  // They are read only after join.
  std::thread sealer([&] {
    for (int i = 0; i < kPackets; ++i) {
      outcomes.push_back(session.sealAndSend(Bytes(49, static_cast<std::uint8_t>(i)), aad, aes(),
                                             [&](ByteSpan s) { sent.emplace_back(s.begin(), s.end()); }));
    }
  });
  const auto refused = testing::refusedClientKeys();
  for (int k = 0; k < 200; ++k) {
    // Cycles through the refused keys while the sealer runs, deriving on every other offer, to
    // race both offer and derivation against sealing.
    session.offerClientKey(refused[static_cast<std::size_t>(k) % refused.size()].key, agreement);
    if (k % 2 == 0) session.deriveOfferedKey();
    std::this_thread::yield();
  }
  sealer.join();

  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), SealOutcome::Sealed), kPackets);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPackets));
  AesNonce expected = start;
  Bytes back(49);
  // Each packet must carry the nonce one past the previous and open under the client's rx.
  for (const Bytes& packet : sent) {
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), packet.begin() + 1)) << "nonces step by one";
    sodium_increment(expected.data(), expected.size());
    ASSERT_TRUE(otherSide().open(back, ByteSpan(packet).subspan(1), aad, client.rx));
  }
}

TEST_P(SessionCryptoTest, NewKeyKeepsTheNonceRunningAndRoamingCopiesIt) {
  SessionCrypto session;
  ClientKeys first(server.publicKey);
  ASSERT_TRUE(session.acceptClientKey(server, first.publicKey));
  const AesNonce before = session.nonce();
  ClientKeys second(server.publicKey);
  // A second accepted key replaces the first without resetting the nonce, so a nonce is not reused
  // across keys.
  ASSERT_TRUE(session.acceptClientKey(server, second.publicKey));
  EXPECT_EQ(session.nonce(), before);

  SessionCrypto moved;
  // The copy takes the keys and the running nonce. Its packet opens under the second client's rx,
  // not the first's.
  moved.copyStateFrom(session);
  EXPECT_TRUE(moved.isEncrypted());
  EXPECT_EQ(moved.nonce(), before);
  Bytes sent;
  ASSERT_EQ(moved.sealAndSend(Bytes(21, 7), aad, aes(), [&](ByteSpan s) { sent.assign(s.begin(), s.end()); }),
            SealOutcome::Sealed);
  Bytes back(21);
  EXPECT_TRUE(aes().open(back, ByteSpan(sent).subspan(1), aad, second.rx));
  EXPECT_FALSE(aes().open(back, ByteSpan(sent).subspan(1), aad, first.rx));
}

// An offered key is derived by whichever use comes first, sealing or
// opening, once, and the packet is sealed under it, never under the key it
// replaces; the nonce runs on.
TEST_P(SessionCryptoTest, AnOfferedKeyIsDerivedAtItsFirstUseOnce) {
  std::atomic<std::uint64_t> agreements{0};
  const KeyAgreement agreement{&server, &agreements};
  // Both orders are run: a seal first, then an open, and the reverse.
  for (const bool sealFirst : {true, false}) {
    SCOPED_TRACE(sealFirst ? "sealed first" : "opened first");
    SessionCrypto session;
    ClientKeys first(server.publicKey);
    session.offerClientKey(first.publicKey, agreement);
    // The session counts as encrypted from the offer on, before any derivation.
    EXPECT_TRUE(session.isEncrypted()) << "sealed from the offer on";
    EXPECT_TRUE(session.deriveOfferedKey());
    // A second call finds nothing waiting and returns false.
    EXPECT_FALSE(session.deriveOfferedKey()) << "nothing left to derive";
    const AesNonce running = session.nonce();
    agreements = 0;

    // A burst of offers, the last repeated: nothing derived until used.
    ClientKeys second(server.publicKey);
    // Seven offers in a row. Only the last, second.publicKey, may be derived, and none is derived
    // until a key is used.
    for (int k = 0; k < 5; ++k) session.offerClientKey(ClientKeys(server.publicKey).publicKey, agreement);
    session.offerClientKey(second.publicKey, agreement);
    session.offerClientKey(second.publicKey, agreement);
    EXPECT_EQ(agreements.load(), 0u);

    auto sealOnce = [&] {
      Bytes sent;
      EXPECT_EQ(session.sealAndSend(Bytes(21, 5), aad, aes(), [&](ByteSpan s) { sent.assign(s.begin(), s.end()); }),
                SealOutcome::Sealed);
      Bytes back(21);
      EXPECT_TRUE(otherSide().open(back, ByteSpan(sent).subspan(1), aad, second.rx)) << "sealed under the newest key";
      // No packet was sealed since running was read, so the first seal must carry exactly that
      // nonce.
      EXPECT_TRUE(std::equal(running.begin(), running.end(), sent.begin() + 1)) << "the nonce runs on";
    };
    auto openOnce = [&] {
      const Bytes plain(30, 9);
      AesNonce clientNonce{};
      Bytes combined(plain.size() + kAesCombinedOverhead);
      ASSERT_TRUE(otherSide().seal(combined, plain, aad, clientNonce, second.tx));
      std::array<std::uint8_t, 4096> opened{};
      EXPECT_TRUE(session.open(combined, opened, aad, aes())) << "opened under the newest key";
    };
    if (sealFirst) {
      sealOnce();
      openOnce();
    } else {
      openOnce();
      sealOnce();
    }
    // Seven offers, one derivation.
    EXPECT_EQ(agreements.load(), 1u);
    // The same key offered again after its agreement costs nothing more.
    session.offerClientKey(second.publicKey, agreement);
    EXPECT_FALSE(session.deriveOfferedKey());
    EXPECT_EQ(agreements.load(), 1u);
  }
}

// The engine queue seals to a session while the socket delegate queue
// replaces its key: every packet is sealed whole under one key, never an
// older one after a newer, and the nonces step by one with none repeated.
TEST_P(SessionCryptoTest, KeysReplacedWhileAnotherThreadSeals) {
  std::atomic<std::uint64_t> agreements{0};
  const KeyAgreement agreement{&server, &agreements};
  std::vector<ClientKeys> keys;
  // Twelve client key pairs. The session starts on the first, and the rest are offered while the
  // other thread seals.
  for (int k = 0; k < 12; ++k) keys.emplace_back(server.publicKey);
  SessionCrypto session;
  session.offerClientKey(keys[0].publicKey, agreement);
  ASSERT_TRUE(session.deriveOfferedKey());
  const AesNonce start = session.nonce();

  constexpr int kPackets = 3000;
  std::vector<Bytes> sent;
  sent.reserve(kPackets);
  std::thread sealer([&] {
    for (int i = 0; i < kPackets; ++i) {
      session.sealAndSend(Bytes(49, static_cast<std::uint8_t>(i)), aad, aes(),
                          [&](ByteSpan s) { sent.emplace_back(s.begin(), s.end()); });
    }
  });
  for (std::size_t k = 1; k < keys.size(); ++k) {
    session.offerClientKey(keys[k].publicKey, agreement);
    // Every other offer is derived explicitly, the rest at the sealer's next packet. Offers in
    // between are replaced before use.
    if (k % 2 == 0) session.deriveOfferedKey();
    std::this_thread::yield();
  }
  sealer.join();

  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPackets));
  std::size_t current = 0;
  AesNonce expected = start;
  Bytes back(49);
  for (const Bytes& packet : sent) {
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), packet.begin() + 1)) << "nonces step by one";
    sodium_increment(expected.data(), expected.size());
    // current only moves forward. Each packet must open under the key that opened the last one or
    // a later key. A packet under an earlier key runs current past the end and fails the assertion
    // below.
    while (current < keys.size() && !otherSide().open(back, ByteSpan(packet).subspan(1), aad, keys[current].rx)) {
      ++current;
    }
    ASSERT_LT(current, keys.size()) << "sealed under no offered key, or under an older one after a newer";
  }
  // At most one derivation per offered key, fewer when offers are replaced before use.
  EXPECT_LE(agreements.load(), keys.size());
}

TEST_P(SessionCryptoTest, PacketsLongerThanTheOutputBufferAreNotSealed) {
  ClientKeys client(server.publicKey);
  SessionCrypto session;
  ASSERT_TRUE(session.acceptClientKey(server, client.publicKey));
  // kMaxPlainLength is the largest plaintext that seals. One byte more gives Failed, and the send
  // callback is never run.
  EXPECT_EQ(session.sealAndSend(Bytes(SessionCrypto::kMaxPlainLength, 0), aad, aes(), [](ByteSpan) {}),
            SealOutcome::Sealed);
  bool called = false;
  EXPECT_EQ(
      session.sealAndSend(Bytes(SessionCrypto::kMaxPlainLength + 1, 0), aad, aes(), [&](ByteSpan) { called = true; }),
      SealOutcome::Failed);
  EXPECT_FALSE(called);
}

TEST(ServerKeyPairTest, EveryStartHasANewKey) {
  const ServerKeyPair a = ServerKeyPair::generate();
  const ServerKeyPair b = ServerKeyPair::generate();
  // Both halves differ between two generations, so a key pair is not reused across starts.
  EXPECT_NE(a.publicKey, b.publicKey);
  EXPECT_NE(a.secretKey, b.secretKey);
}

// Names each instantiation after its backend, so failures read as Sodium or CryptoWrapper.
INSTANTIATE_TEST_SUITE_P(Backends, SessionCryptoTest,
                         ::testing::Values(Aes256GcmBackend::Sodium, Aes256GcmBackend::CryptoWrapper),
                         [](const auto& info) {
                           return info.param == Aes256GcmBackend::Sodium ? std::string("Sodium")
                                                                         : std::string("CryptoWrapper");
                         });

}  // namespace
}  // namespace talvo
