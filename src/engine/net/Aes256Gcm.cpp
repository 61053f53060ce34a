#include "engine/net/Aes256Gcm.h"

#include <sodium.h>

#include "engine/net/CryptoWrapper.h"
#include "engine/net/SodiumAes256Gcm.h"

namespace talvo {

bool sodiumAes256GcmAvailable() { return sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() == 1; }

const Aes256Gcm* aes256Gcm(Aes256GcmBackend backend) {
  static const SodiumAes256Gcm sodium;
  static const CryptoWrapper wrapper;
  switch (backend) {
    case Aes256GcmBackend::Sodium:
      return sodiumAes256GcmAvailable() ? &sodium : nullptr;
    case Aes256GcmBackend::CryptoWrapper:
      return &wrapper;
    case Aes256GcmBackend::Automatic:
      break;
  }
  // The OpenSSL path stands in only where libsodium reports no hardware
  // support, as the wire bytes are the same either way.
  return sodiumAes256GcmAvailable() ? static_cast<const Aes256Gcm*>(&sodium) : &wrapper;
}

}  // namespace talvo
