#pragma once

// The encrypted link of one client session: the keys agreed by the X25519
// key exchange, the nonce of the server's next sealed packet, and the buffer
// sealed packets are assembled in. The session object of the session layer
// owns one; roaming moves its state to the session at the new address.
//
// A key packet only offers its client key: the agreement runs when a sealed
// packet to or from the client next needs the keys (deriveOfferedKey, or
// inside sealAndSend and open), so a stream of key packets costs one
// agreement, not one per packet. Until then the link counts as encrypted: the
// next packet is sealed under the offered key, never under the one it
// replaces.
//
// Thread rules: key offers and the opening of received packets run on the
// socket delegate queue; sealing runs there and on the engine queue.
// `mutex_` serialises sealing, the nonce step, key offers and agreements, so
// that no two packets to one client share a nonce and no packet is sealed
// under half a key. It is a leaf lock: nothing else is taken while it is held.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "engine/net/Aes256Gcm.h"
#include "engine/net/ClientPackets.h"

namespace talvo {

using PublicKey = std::array<std::uint8_t, kPublicKeyLength>;

// The server's X25519 key pair, new at every start.
struct ServerKeyPair {
  PublicKey publicKey{};
  std::array<std::uint8_t, 32> secretKey{};

  static ServerKeyPair generate();
  ServerKeyPair() = default;
  ServerKeyPair(const ServerKeyPair&) = default;
  ServerKeyPair& operator=(const ServerKeyPair&) = default;
  ~ServerKeyPair();
};

// What a deferred key agreement needs: the server's key pair and the count of
// agreements run (may be null). Both outlive every session (the engine owns
// them).
struct KeyAgreement {
  const ServerKeyPair* serverKeys = nullptr;
  std::atomic<std::uint64_t>* count = nullptr;
};

class SessionCrypto {
 public:
  // The largest plain packet sealed: a session's whole output buffer.
  static constexpr std::size_t kMaxPlainLength = 2048;

  // No keys. The nonce is drawn (at random) with the first keys: a session
  // that never gets any never needs one, and a flood of sessions then costs
  // no random numbers.
  SessionCrypto();
  ~SessionCrypto();
  SessionCrypto(const SessionCrypto&) = delete;
  SessionCrypto& operator=(const SessionCrypto&) = delete;

  // Records the client's public key of a key packet; the keys are derived
  // from it when next needed. The key the link already holds, offered again,
  // changes nothing. A later offer replaces an earlier one (derived or not)
  // and keeps the nonce running.
  void offerClientKey(const PublicKey& clientKey, KeyAgreement agreement);
  // Runs the agreement for an offered key; true when one ran. Success makes
  // the session encrypted; a key the derivation refuses leaves it without
  // keys.
  bool deriveOfferedKey();
  // Offers the key and derives at once; true when the derivation took it.
  bool acceptClientKey(const ServerKeyPair& server, const PublicKey& clientKey);

  // Both true from a key offer on, unless its derivation refused the key.
  bool hasPublicKey() const {
    return keyOffered_.load(std::memory_order_acquire) || hasPublicKey_.load(std::memory_order_acquire);
  }
  bool isEncrypted() const {
    return keyOffered_.load(std::memory_order_acquire) || isEncrypted_.load(std::memory_order_acquire);
  }

  // Opens a received sealed packet given without its 0x83 byte (nonce,
  // ciphertext, tag) into `plain`; returns the plain length, or nullopt when
  // the session has no key or the packet does not open.
  std::optional<std::size_t> open(std::span<const std::uint8_t> sealedWithoutMarker, std::span<std::uint8_t> plain,
                                  std::span<const std::uint8_t> additionalData, const Aes256Gcm& aes);

  // Seals `plain` as 0x83, nonce, ciphertext, tag, steps the nonce, and hands
  // the sealed bytes to `send` while the buffer is still reserved for them.
  // Returns false (and sends nothing) when the session has no key, the packet
  // is longer than kMaxPlainLength or sealing fails.
  template <class Send>
  bool sealAndSend(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> additionalData,
                   const Aes256Gcm& aes, Send&& send) {
    std::lock_guard lock(mutex_);
    const std::size_t length = sealLocked(plain, additionalData, aes);
    if (length == 0) return false;
    send(std::span<const std::uint8_t>(sealBuffer_.data(), length));
    return true;
  }

  // Takes over keys, nonce and flags of another session (roaming).
  void copyStateFrom(const SessionCrypto& other);

  AesNonce nonce() const;

 private:
  bool deriveLocked();
  std::size_t sealLocked(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> additionalData,
                         const Aes256Gcm& aes);

  mutable std::mutex mutex_;
  PublicKey clientPublicKey_{};          // guarded by mutex_: the offered key once offered
  KeyAgreement agreement_{};             // guarded by mutex_: for the offered key
  AesKey serverRx_{};                    // guarded by mutex_: key of packets from the client
  AesKey serverTx_{};                    // guarded by mutex_: key of packets to the client
  AesNonce nonce_{};                     // guarded by mutex_
  bool nonceDrawn_ = false;              // guarded by mutex_
  std::atomic<bool> keyOffered_{false};  // written under mutex_: a key awaits its agreement
  std::atomic<bool> hasPublicKey_{false};
  std::atomic<bool> isEncrypted_{false};
  std::array<std::uint8_t, kMaxPlainLength + kSealOverhead> sealBuffer_{};  // guarded by mutex_
};

}  // namespace talvo
