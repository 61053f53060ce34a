#include "engine/net/SessionCrypto.h"

#include <sodium.h>

#include <cstdlib>

namespace talvo {

namespace {

// The points of small order as X25519 reads a key: bit 255 (the top bit of
// the last byte) masked off, so each entry also stands for its encoding with
// that bit set. The only values below 2^255 that are not reduced are p to
// 2^255 - 1, so 0 and 1 have a second encoding (p and p + 1); the other
// points have none.
constexpr std::uint8_t kF = 0xFF;
constexpr std::array<PublicKey, 7> kSmallOrderPoints{{
    {},                                                                 // 0 (order 2)
    {1},                                                                // 1 (order 4)
    {0xE0, 0xEB, 0x7A, 0x7C, 0x3B, 0x41, 0xB8, 0xAE, 0x16, 0x56, 0xE3,  // order 8
     0xFA, 0xF1, 0x9F, 0xC4, 0x6A, 0xDA, 0x09, 0x8D, 0xEB, 0x9C, 0x32,
     0xB1, 0xFD, 0x86, 0x62, 0x05, 0x16, 0x5F, 0x49, 0xB8, 0x00},
    {0x5F, 0x9C, 0x95, 0xBC, 0xA3, 0x50, 0x8C, 0x24, 0xB1, 0xD0, 0xB1,  // order 8
     0x55, 0x9C, 0x83, 0xEF, 0x5B, 0x04, 0x44, 0x5C, 0xC4, 0x58, 0x1C,
     0x8E, 0x86, 0xD8, 0x22, 0x4E, 0xDD, 0xD0, 0x9F, 0x11, 0x57},
    {0xEC, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF,  // p - 1 (order 4)
     kF,   kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, 0x7F},
    {0xED, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF,  // p, that is 0
     kF,   kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, 0x7F},
    {0xEE, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF,  // p + 1, that is 1
     kF,   kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, kF, 0x7F},
}};

}  // namespace

bool keyAgreementRefuses(const PublicKey& clientKey) {
  // Every entry and every byte is looked at whatever matches, so the time
  // taken tells nothing of the key.
  unsigned matches = 0;
  for (const PublicKey& point : kSmallOrderPoints) {
    unsigned differs = 0;
    for (std::size_t i = 0; i + 1 < point.size(); ++i) differs |= static_cast<unsigned>(clientKey[i] ^ point[i]);
    differs |= static_cast<unsigned>((clientKey.back() & 0x7F) ^ point.back());
    // differs is below 256: differs - 1 borrows into bit 8 only when it is 0.
    matches |= ((differs - 1) >> 8) & 1;
  }
  return matches != 0;
}

ServerKeyPair ServerKeyPair::generate() {
  ServerKeyPair pair;
  if (sodium_init() < 0 || crypto_kx_keypair(pair.publicKey.data(), pair.secretKey.data()) != 0) {
    // libsodium cannot fail here once initialised; a missing library is a
    // broken installation, not outside input.
    std::abort();
  }
  return pair;
}

ServerKeyPair::~ServerKeyPair() { sodium_memzero(secretKey.data(), secretKey.size()); }

SessionCrypto::SessionCrypto() = default;

SessionCrypto::~SessionCrypto() {
  sodium_memzero(serverRx_.data(), serverRx_.size());
  sodium_memzero(serverTx_.data(), serverTx_.size());
}

bool SessionCrypto::offerClientKey(const PublicKey& clientKey, KeyAgreement agreement) {
  // Dropped before it can stand in for a key that waits: the client that
  // sent the waiting key uses it with its next packet.
  if (keyAgreementRefuses(clientKey)) return false;
  std::lock_guard lock(mutex_);
  // A repeated key packet (a client's retries) costs nothing.
  const bool offered = keyOffered_.load(std::memory_order_relaxed);
  if (offered ? offeredKey_ == clientKey : hasKeys_.load(std::memory_order_relaxed) && clientPublicKey_ == clientKey) {
    return true;
  }
  offeredKey_ = clientKey;
  agreement_ = agreement;
  keyOffered_.store(true, std::memory_order_release);
  return true;
}

bool SessionCrypto::deriveOfferedKey() {
  if (!keyOffered_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  return deriveLocked();
}

bool SessionCrypto::deriveLocked() {
  if (!keyOffered_.load(std::memory_order_relaxed)) return false;
  keyOffered_.store(false, std::memory_order_release);
  if (!agreement_.serverKeys) return false;
  const ServerKeyPair& server = *agreement_.serverKeys;
  AesKey rx;
  AesKey tx;
  const bool ok = crypto_kx_server_session_keys(rx.data(), tx.data(), server.publicKey.data(), server.secretKey.data(),
                                                offeredKey_.data()) == 0;
  if (agreement_.count) agreement_.count->fetch_add(1, std::memory_order_relaxed);
  if (ok) {
    if (!nonceDrawn_) {
      randombytes_buf(nonce_.data(), nonce_.size());
      nonceDrawn_ = true;
    }
    serverRx_ = rx;
    serverTx_ = tx;
    clientPublicKey_ = offeredKey_;
    hasKeys_.store(true, std::memory_order_release);
  }
  // Refused keys are dropped when offered; should the agreement still fail,
  // the keys the client really agreed, and the nonce, stay as they were.
  sodium_memzero(rx.data(), rx.size());
  sodium_memzero(tx.data(), tx.size());
  return true;
}

bool SessionCrypto::acceptClientKey(const ServerKeyPair& server, const PublicKey& clientKey) {
  if (keyAgreementRefuses(clientKey)) return false;
  std::lock_guard lock(mutex_);
  offeredKey_ = clientKey;
  agreement_ = KeyAgreement{&server, nullptr};
  keyOffered_.store(true, std::memory_order_release);
  deriveLocked();
  return hasKeys_.load(std::memory_order_relaxed) && clientPublicKey_ == clientKey;
}

std::optional<std::size_t> SessionCrypto::open(std::span<const std::uint8_t> sealedWithoutMarker,
                                               std::span<std::uint8_t> plain,
                                               std::span<const std::uint8_t> additionalData, const Aes256Gcm& aes) {
  // A packet too short for nonce and tag still goes to the cipher, which
  // refuses it as it refuses a tag that does not verify (the OpenSSL one
  // with the same line).
  const std::size_t plainLength =
      sealedWithoutMarker.size() > kAesCombinedOverhead ? sealedWithoutMarker.size() - kAesCombinedOverhead : 0;
  if (plain.size() < plainLength) return std::nullopt;
  AesKey key;
  {
    std::lock_guard lock(mutex_);
    deriveLocked();
    if (!hasKeys_.load(std::memory_order_relaxed)) return std::nullopt;
    key = serverRx_;
  }
  const bool ok = aes.open(plain.first(plainLength), sealedWithoutMarker, additionalData, key);
  sodium_memzero(key.data(), key.size());
  if (!ok) return std::nullopt;
  return plainLength;
}

std::size_t SessionCrypto::sealLocked(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> additionalData,
                                      const Aes256Gcm& aes) {
  if (plain.size() > kMaxPlainLength) return 0;
  const std::size_t length = plain.size() + kSealOverhead;
  sealBuffer_[0] = kSealedMarker;
  if (!aes.seal(std::span<std::uint8_t>(sealBuffer_).subspan(1, length - 1), plain, additionalData, nonce_,
                serverTx_)) {
    return 0;
  }
  sodium_increment(nonce_.data(), nonce_.size());
  return length;
}

void SessionCrypto::copyStateFrom(const SessionCrypto& other) {
  if (&other == this) return;
  std::scoped_lock lock(mutex_, other.mutex_);
  clientPublicKey_ = other.clientPublicKey_;
  offeredKey_ = other.offeredKey_;
  agreement_ = other.agreement_;
  serverRx_ = other.serverRx_;
  serverTx_ = other.serverTx_;
  nonce_ = other.nonce_;
  nonceDrawn_ = other.nonceDrawn_;
  keyOffered_.store(other.keyOffered_.load(std::memory_order_relaxed), std::memory_order_release);
  hasKeys_.store(other.hasKeys_.load(std::memory_order_relaxed), std::memory_order_release);
}

AesNonce SessionCrypto::nonce() const {
  std::lock_guard lock(mutex_);
  return nonce_;
}

}  // namespace talvo
