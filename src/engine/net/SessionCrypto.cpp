#include "engine/net/SessionCrypto.h"

#include <sodium.h>

#include <cstdlib>

namespace talvo {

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

void SessionCrypto::offerClientKey(const PublicKey& clientKey, KeyAgreement agreement) {
  std::lock_guard lock(mutex_);
  // A repeated key packet (a client's retries) costs nothing.
  const bool offered = keyOffered_.load(std::memory_order_relaxed);
  if (offered ? offeredKey_ == clientKey : hasKeys_.load(std::memory_order_relaxed) && clientPublicKey_ == clientKey) {
    return;
  }
  offeredKey_ = clientKey;
  agreement_ = agreement;
  keyOffered_.store(true, std::memory_order_release);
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
  // A refused key (anyone may send one from the client's address) leaves the
  // keys the client really agreed, and the nonce, as they were.
  sodium_memzero(rx.data(), rx.size());
  sodium_memzero(tx.data(), tx.size());
  return true;
}

bool SessionCrypto::acceptClientKey(const ServerKeyPair& server, const PublicKey& clientKey) {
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
  if (sealedWithoutMarker.size() < kAesCombinedOverhead) return std::nullopt;
  const std::size_t plainLength = sealedWithoutMarker.size() - kAesCombinedOverhead;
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
