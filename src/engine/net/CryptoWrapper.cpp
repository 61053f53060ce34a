/*
 * Seals and opens AES-256-GCM messages with OpenSSL, in the layout nonce, ciphertext, tag. Each
 * thread reuses one encrypting and one decrypting context, bound to the cipher once, so each
 * message only loads its key and nonce. Open failures caused by the input (too short, or a tag
 * that does not verify) go through one process-wide rate limiter to standard output, and the two
 * flush functions print the count of lines it left out. The static helpers check sizes, copy the
 * key and nonce into fixed arrays, size a vector and call seal or open on a temporary instance.
 */
#include "engine/net/CryptoWrapper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

namespace talvo {

namespace {

// One encrypting and one decrypting context per thread, set up once with the
// cipher; each message then only loads its key and nonce, so sealing on the
// mixing path allocates nothing.
class ThreadCipherContexts {
 public:
  // When any allocation or init step fails, ready_ stays false and both accessors return null.
  // Because the object is built once per thread, seal and open then fail on that thread for its
  // whole life.
  ThreadCipherContexts() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    ready_ = encrypt_ && decrypt_ && EVP_EncryptInit_ex(encrypt_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_DecryptInit_ex(decrypt_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1;
  }
  ~ThreadCipherContexts() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
  }
  ThreadCipherContexts(const ThreadCipherContexts&) = delete;
  ThreadCipherContexts& operator=(const ThreadCipherContexts&) = delete;

  EVP_CIPHER_CTX* encrypt() const { return ready_ ? encrypt_ : nullptr; }
  EVP_CIPHER_CTX* decrypt() const { return ready_ ? decrypt_ : nullptr; }

 private:
  EVP_CIPHER_CTX* encrypt_;
  EVP_CIPHER_CTX* decrypt_;
  bool ready_ = false;
};

// Built on the first call in each thread and freed at that thread's exit; no lock is needed
// because no context is shared.
ThreadCipherContexts& contexts() {
  thread_local ThreadCipherContexts perThread;
  return perThread;
}

// The steady clock keeps wall-clock changes out of the rate limit.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The lines go out at once, whatever the process did with the buffering
// of standard output: a file or a pipe would otherwise hold them until exit.
void printLines(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void reportOpenFailure(const char* cause) {
  if (auto text = CryptoWrapper::openFailureLines().offer(std::string("Weird catch error ") + cause, steadySeconds())) {
    printLines(*text);
  }
}

// OpenSSL takes lengths as int, so a longer span is refused here rather than truncated by the
// casts below.
bool fitsInt(std::size_t length) { return length <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool CryptoWrapper::seal(std::span<std::uint8_t> combined, std::span<const std::uint8_t> plain,
                         std::span<const std::uint8_t> additionalData, const AesNonce& nonce, const AesKey& key) const {
  EVP_CIPHER_CTX* ctx = contexts().encrypt();
  // Any room in combined beyond plain plus nonce and tag is left untouched.
  if (!ctx || combined.size() < plain.size() + kAesCombinedOverhead || !fitsInt(plain.size()) ||
      !fitsInt(additionalData.size())) {
    return false;
  }
  // With a 12-byte nonce and 16-byte tag, 100 plain bytes give ciphertext at 12..111 and the tag
  // at 112..127.
  std::uint8_t* out = combined.data() + kAesNonceLength;
  int written = 0;
  int finalWritten = 0;
  // A null cipher keeps the one set at construction; loading key and nonce starts a fresh message
  // on the reused context.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) return false;
  // Additional data goes in with a null output, so it is authenticated but not encrypted.
  if (!additionalData.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &written, additionalData.data(), static_cast<int>(additionalData.size())) != 1) {
    return false;
  }
  // The additional-data update set written; it must count only ciphertext bytes, because the final
  // step and the tag offset use it.
  written = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx, out, &written, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  // The sum check refuses any run whose output length differs from the plain text.
  if (EVP_EncryptFinal_ex(ctx, out + written, &finalWritten) != 1 ||
      static_cast<std::size_t>(written + finalWritten) != plain.size()) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesTagLength), out + plain.size()) != 1) {
    return false;
  }
  // The nonce goes in front only once everything else has succeeded.
  std::copy(nonce.begin(), nonce.end(), combined.begin());
  return true;
}

// One limiter for every thread and every instance, created on first use.
RateLimitedLine& CryptoWrapper::openFailureLines() {
  static RateLimitedLine lines("Weird catch error");
  return lines;
}

void CryptoWrapper::flushOpenFailureLines() {
  if (auto text = openFailureLines().flush(steadySeconds())) printLines(*text);
}

void CryptoWrapper::flushPendingOpenFailureLines() {
  if (auto text = openFailureLines().flushAll()) printLines(*text);
}

bool CryptoWrapper::open(std::span<std::uint8_t> plain, std::span<const std::uint8_t> combined,
                         std::span<const std::uint8_t> additionalData, const AesKey& key) const {
  // A 20-byte input, for example, cannot hold a nonce and a tag.
  if (combined.size() < kAesCombinedOverhead) {
    reportOpenFailure("message too short");
    return false;
  }
  const std::size_t cipherLength = combined.size() - kAesCombinedOverhead;
  EVP_CIPHER_CTX* ctx = contexts().decrypt();
  // These refusals print nothing.
  if (!ctx || plain.size() < cipherLength || !fitsInt(cipherLength) || !fitsInt(additionalData.size())) return false;
  const std::uint8_t* nonce = combined.data();
  const std::uint8_t* cipher = nonce + kAesNonceLength;
  // The tag is copied out because the control call takes a writable pointer.
  std::array<std::uint8_t, kAesTagLength> tag{};
  std::copy_n(cipher + cipherLength, kAesTagLength, tag.begin());
  int written = 0;
  int finalWritten = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1;
  if (ok && !additionalData.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &written, additionalData.data(), static_cast<int>(additionalData.size())) == 1;
  }
  // Reset so the final step writes after the plaintext only.
  written = 0;
  if (ok && cipherLength > 0) {
    ok = EVP_DecryptUpdate(ctx, plain.data(), &written, cipher, static_cast<int>(cipherLength)) == 1;
  }
  // The expected tag must be set before the final step, which checks it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesTagLength), tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + written, &finalWritten) > 0;
  if (!ok) {
    // Plaintext that failed to verify is wiped from the caller's buffer.
    std::fill_n(plain.begin(), cipherLength, std::uint8_t{0});
    reportOpenFailure("authentication failure");
  }
  return ok;
}

std::optional<std::vector<std::uint8_t>> CryptoWrapper::aes256GCMEncrypt(std::span<const std::uint8_t> plaintext,
                                                                         std::span<const std::uint8_t> additionalData,
                                                                         std::span<const std::uint8_t> nonce,
                                                                         std::span<const std::uint8_t> key) {
  if (nonce.size() != kAesNonceLength || key.size() != kAesKeyLength) return std::nullopt;
  AesNonce nonceBytes{};
  AesKey keyBytes{};
  std::copy(nonce.begin(), nonce.end(), nonceBytes.begin());
  std::copy(key.begin(), key.end(), keyBytes.begin());
  std::vector<std::uint8_t> combined(plaintext.size() + kAesCombinedOverhead);
  // The temporary costs nothing: the cipher contexts are held per thread, not per instance.
  if (!CryptoWrapper().seal(combined, plaintext, additionalData, nonceBytes, keyBytes)) return std::nullopt;
  return combined;
}

std::optional<std::vector<std::uint8_t>> CryptoWrapper::aes256GCMDecrypt(std::span<const std::uint8_t> combined,
                                                                         std::span<const std::uint8_t> additionalData,
                                                                         std::span<const std::uint8_t> key) {
  if (key.size() != kAesKeyLength) return std::nullopt;
  AesKey keyBytes{};
  std::copy(key.begin(), key.end(), keyBytes.begin());
  // A too-short input gets an empty buffer, so open still runs and reports "message too short".
  std::vector<std::uint8_t> plain(combined.size() >= kAesCombinedOverhead ? combined.size() - kAesCombinedOverhead : 0);
  if (!CryptoWrapper().open(plain, combined, additionalData, keyBytes)) return std::nullopt;
  return plain;
}

}  // namespace talvo
