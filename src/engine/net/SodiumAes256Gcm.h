#pragma once

#include "engine/net/Aes256Gcm.h"

namespace talvo {

// libsodium's AES-256-GCM (crypto_aead_aes256gcm_*), which places the
// ciphertext and its tag after the nonce that the caller writes first.
class SodiumAes256Gcm final : public Aes256Gcm {
 public:
  const char* name() const override { return "libsodium"; }
  bool seal(std::span<std::uint8_t> combined, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> additionalData, const AesNonce& nonce, const AesKey& key) const override;
  bool open(std::span<std::uint8_t> plain, std::span<const std::uint8_t> combined,
            std::span<const std::uint8_t> additionalData, const AesKey& key) const override;
};

}  // namespace talvo
