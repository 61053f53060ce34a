/*
 * Seals and opens AES-256-GCM packets with libsodium in one combined layout: the nonce first, then
 * the ciphertext, then the tag, so one buffer carries everything a receiver needs.
 */
#include "engine/net/SodiumAes256Gcm.h"

#include <sodium.h>

#include <algorithm>

namespace talvo {

bool SodiumAes256Gcm::seal(std::span<std::uint8_t> combined, std::span<const std::uint8_t> plain,
                           std::span<const std::uint8_t> additionalData, const AesNonce& nonce,
                           const AesKey& key) const {
  // The buffer must hold the nonce, the ciphertext and the tag; a buffer that is too short fails
  // before anything is written.
  if (combined.size() < plain.size() + kAesCombinedOverhead) return false;
  std::copy(nonce.begin(), nonce.end(), combined.begin());
  unsigned long long sealedLength = 0;
  // The ciphertext is written right after the copied nonce, and success also needs the sealed
  // length to be exactly the plain length plus the tag.
  return crypto_aead_aes256gcm_encrypt(combined.data() + kAesNonceLength, &sealedLength, plain.data(), plain.size(),
                                       additionalData.data(), additionalData.size(), nullptr, nonce.data(),
                                       key.data()) == 0 &&
         sealedLength == plain.size() + kAesTagLength;
}

bool SodiumAes256Gcm::open(std::span<std::uint8_t> plain, std::span<const std::uint8_t> combined,
                           std::span<const std::uint8_t> additionalData, const AesKey& key) const {
  // Refuses a packet too short for the nonce and tag, or a plain buffer smaller than what remains;
  // the nonce is read from the packet's first bytes.
  if (combined.size() < kAesCombinedOverhead || plain.size() < combined.size() - kAesCombinedOverhead) return false;
  unsigned long long plainLength = 0;
  return crypto_aead_aes256gcm_decrypt(plain.data(), &plainLength, nullptr, combined.data() + kAesNonceLength,
                                       combined.size() - kAesNonceLength, additionalData.data(), additionalData.size(),
                                       combined.data(), key.data()) == 0;
}

}  // namespace talvo
