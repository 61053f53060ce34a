#pragma once

// AES-256-GCM on the combined form that client packets carry: the 12-byte
// nonce, the ciphertext (as long as the plain text) and the 16-byte tag.
// Two implementations give the same bytes: libsodium's, which needs the
// processor's AES instructions, and CryptoWrapper's (OpenSSL), which runs
// everywhere. The engine picks one at start; tests run both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvo {

inline constexpr std::size_t kAesKeyLength = 32;
inline constexpr std::size_t kAesNonceLength = 12;
inline constexpr std::size_t kAesTagLength = 16;
inline constexpr std::size_t kAesCombinedOverhead = kAesNonceLength + kAesTagLength;

using AesKey = std::array<std::uint8_t, kAesKeyLength>;
using AesNonce = std::array<std::uint8_t, kAesNonceLength>;

class Aes256Gcm {
 public:
  virtual ~Aes256Gcm() = default;
  virtual const char* name() const = 0;

  // Writes nonce, ciphertext and tag into `combined`, which must hold
  // plain.size() + 28 bytes. Returns false when nothing usable was written.
  virtual bool seal(std::span<std::uint8_t> combined, std::span<const std::uint8_t> plain,
                    std::span<const std::uint8_t> additionalData, const AesNonce& nonce, const AesKey& key) const = 0;

  // Opens the combined form into `plain`, which must hold combined.size() - 28
  // bytes. Returns false when the input is shorter than nonce and tag or the
  // tag does not verify; `plain` then holds nothing to use.
  virtual bool open(std::span<std::uint8_t> plain, std::span<const std::uint8_t> combined,
                    std::span<const std::uint8_t> additionalData, const AesKey& key) const = 0;
};

enum class Aes256GcmBackend {
  Automatic,      // libsodium where the processor supports it, else CryptoWrapper
  Sodium,         // libsodium only (absent without processor support)
  CryptoWrapper,  // OpenSSL
};

// libsodium's AES-256-GCM can run on this processor (libsodium initialised).
bool sodiumAes256GcmAvailable();

// The shared, stateless implementation of a backend; nullptr when the Sodium
// backend is asked for on a processor without AES instructions.
const Aes256Gcm* aes256Gcm(Aes256GcmBackend backend);

}  // namespace talvo
