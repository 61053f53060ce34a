#pragma once

// AES-256-GCM through OpenSSL, for processors where libsodium's version cannot
// run; the monitoring link uses the same class. Its bytes equal libsodium's:
// nonce, ciphertext, 16-byte tag.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/net/Aes256Gcm.h"
#include "engine/net/RateLimitedLine.h"

namespace talvo {

class CryptoWrapper final : public Aes256Gcm {
 public:
  // The combined form (nonce, ciphertext, tag), or nullopt when the nonce is
  // not 12 bytes, the key not 32 bytes, or the cipher fails.
  static std::optional<std::vector<std::uint8_t>> aes256GCMEncrypt(std::span<const std::uint8_t> plaintext,
                                                                   std::span<const std::uint8_t> additionalData,
                                                                   std::span<const std::uint8_t> nonce,
                                                                   std::span<const std::uint8_t> key);
  // The plain text, or nullopt when the combined form is shorter than 28
  // bytes, the key is not 32 bytes or the tag does not verify. A short input
  // or a failed tag writes "Weird catch error " and the cause to standard
  // output, at most one such line a second for the whole process (anyone
  // can send a packet that fails): the lines left out are counted and the
  // count printed before the next one, by flushOpenFailureLines, or at the
  // engine's stop.
  static std::optional<std::vector<std::uint8_t>> aes256GCMDecrypt(std::span<const std::uint8_t> combined,
                                                                   std::span<const std::uint8_t> additionalData,
                                                                   std::span<const std::uint8_t> key);

  // The limit on those lines, and the count of lines left out printed once
  // a second has passed (the engine's sweep calls it, so the count comes out
  // after a flood).
  static RateLimitedLine& openFailureLines();
  static void flushOpenFailureLines();
  // The count of lines left out, printed at once whether or not the second
  // has passed: the engine's stop calls it, since no sweep comes after it.
  static void flushPendingOpenFailureLines();

  const char* name() const override { return "CryptoWrapper"; }
  bool seal(std::span<std::uint8_t> combined, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> additionalData, const AesNonce& nonce, const AesKey& key) const override;
  bool open(std::span<std::uint8_t> plain, std::span<const std::uint8_t> combined,
            std::span<const std::uint8_t> additionalData, const AesKey& key) const override;
};

}  // namespace talvo
