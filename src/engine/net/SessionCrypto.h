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
// A key that the derivation would refuse (a point of small order, in any of
// its encodings) changes nothing: it is recognised when it is offered and
// dropped there, so it never takes the place of a key that waits for its
// agreement, and the link keeps its earlier keys and nonce. Anyone who can
// send one datagram with a client's source address can send such a key
// between the client's real key packet and its next sealed packet; taken,
// it would leave the link on the old keys while the client had moved on. A
// link that has had usable keys keeps them for its life and never goes
// plain.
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

// Whether the X25519 agreement would refuse `clientKey`: a point of small
// order, whose product with any server secret is the all-zero value. These
// are 0, 1, p - 1 and the two points of order 8, also written as p and
// p + 1 (the values below 2^255 that stand for 0 and 1), each with bit 255
// clear or set (X25519 ignores that bit). A fixed table compare: no
// agreement runs, and every key takes the same time.
bool keyAgreementRefuses(const PublicKey& clientKey);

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

// What became of a packet handed to SessionCrypto::sealAndSend.
enum class SealOutcome {
  Sealed,  // sealed and handed to the sender
  NoKeys,  // the link has never had usable keys: nothing sealed
  Failed,  // the link has keys but this packet could not be sealed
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
  // changes nothing. A later offer replaces an earlier one not yet derived;
  // a derived one replaces the keys and keeps the nonce running. A key the
  // agreement would refuse is dropped here (false) and changes nothing: an
  // offered key still waits, and the link keeps its keys and flags.
  bool offerClientKey(const PublicKey& clientKey, KeyAgreement agreement);
  // Runs the agreement for an offered key; true when one ran. Success gives
  // the link its keys (the first time, encrypted from then on); should the
  // derivation still refuse a key, the earlier keys, nonce and flags stay as
  // they were.
  bool deriveOfferedKey();
  // Offers the key and derives at once; true when the derivation took it (a
  // refused key is dropped as by offerClientKey, and a key waiting stays).
  bool acceptClientKey(const ServerKeyPair& server, const PublicKey& clientKey);

  // True from a key offer on; once usable keys were derived, for the link's
  // life. False again only when the link never had usable keys and the
  // offered key was refused.
  bool hasPublicKey() const {
    return keyOffered_.load(std::memory_order_acquire) || hasKeys_.load(std::memory_order_acquire);
  }
  bool isEncrypted() const { return hasPublicKey(); }

  // Opens a received sealed packet given without its 0x83 byte (nonce,
  // ciphertext, tag) into `plain`; returns the plain length, or nullopt when
  // the session has no key or the packet does not open. A packet shorter
  // than nonce and tag is handed to `aes` all the same, which refuses it
  // (and reports it where it reports failures).
  std::optional<std::size_t> open(std::span<const std::uint8_t> sealedWithoutMarker, std::span<std::uint8_t> plain,
                                  std::span<const std::uint8_t> additionalData, const Aes256Gcm& aes);

  // Derives an offered key, seals `plain` as 0x83, nonce, ciphertext, tag,
  // steps the nonce, and hands the sealed bytes to `send` while the buffer is
  // still reserved for them. Nothing is sent when the link has never had
  // usable keys (NoKeys) or when the packet is longer than kMaxPlainLength or
  // sealing fails (Failed). The choice is made under the link's lock, so a
  // key packet that arrives meanwhile cannot turn a sealed link into one
  // without keys between the check and the seal.
  template <class Send>
  SealOutcome sealAndSend(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> additionalData,
                          const Aes256Gcm& aes, Send&& send) {
    std::lock_guard lock(mutex_);
    deriveLocked();
    if (!hasKeys_.load(std::memory_order_relaxed)) return SealOutcome::NoKeys;
    const std::size_t length = sealLocked(plain, additionalData, aes);
    if (length == 0) return SealOutcome::Failed;
    send(std::span<const std::uint8_t>(sealBuffer_.data(), length));
    return SealOutcome::Sealed;
  }

  // Takes over keys, nonce and flags of another session (roaming).
  void copyStateFrom(const SessionCrypto& other);

  AesNonce nonce() const;

 private:
  bool deriveLocked();
  // For a link with keys: the sealed length in sealBuffer_, or 0.
  std::size_t sealLocked(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> additionalData,
                         const Aes256Gcm& aes);

  mutable std::mutex mutex_;
  PublicKey clientPublicKey_{};          // guarded by mutex_: the key serverRx_/serverTx_ come from
  PublicKey offeredKey_{};               // guarded by mutex_: the key awaiting its agreement
  KeyAgreement agreement_{};             // guarded by mutex_: for the offered key
  AesKey serverRx_{};                    // guarded by mutex_: key of packets from the client
  AesKey serverTx_{};                    // guarded by mutex_: key of packets to the client
  AesNonce nonce_{};                     // guarded by mutex_
  bool nonceDrawn_ = false;              // guarded by mutex_
  std::atomic<bool> keyOffered_{false};  // written under mutex_: a key awaits its agreement
  std::atomic<bool> hasKeys_{false};     // written under mutex_: usable keys derived; never cleared
  std::array<std::uint8_t, kMaxPlainLength + kSealOverhead> sealBuffer_{};  // guarded by mutex_
};

}  // namespace talvo
