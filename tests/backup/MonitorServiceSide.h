/*
 * Runs the service end of a test link, working on a byte stream that ends each frame with ';' and
 * opens it with a kind letter and then base64. feed keeps partial input in buffer_ and hands back
 * one ClientFrame per frame. Kind 'A' carries plain JSON, and a "pk" message from the client
 * derives rx and tx through libsodium's server key exchange. Only after that are 'B' frames opened
 * with rx under AES-256-GCM. Replies go out through plainFrame, publicKeyFrame or sealedFrame, and
 * each sealed reply uses tx and moves a counter nonce on.
 */
#pragma once

// The monitoring service's side of the link, written for the tests with
// OpenSSL's AES-256-GCM and libsodium's key exchange: it reads the client's
// frames, opens sealed ones with its own session key and seals replies.

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/KeyedArchive.h"

namespace talvo::backup_test {

// Authenticated but not encrypted data for both seal and open, so a frame sealed with any other
// associated data fails its tag check.
inline const std::array<std::uint8_t, 16> kTestMonitorAad = {0x54, 0x65, 0x73, 0x74, 0x2d, 0x4d, 0x6f, 0x6e,
                                                             0x69, 0x74, 0x6f, 0x72, 0x2d, 0x41, 0x41, 0x44};
inline constexpr const char* kTestMonitorAadHex = "546573742d4d6f6e69746f722d414144";

// One entry per non-empty frame, returned even when the frame's kind is unknown or its base64 does
// not decode.
struct ClientFrame {
  char kind = 0;                          // 'A' or 'B'
  std::optional<nlohmann::json> message;  // none when it did not open or parse
  std::vector<std::uint8_t> nonce;        // of a sealed frame
};

class MonitorServiceSide {
 public:
  MonitorServiceSide() {
    if (sodium_init() < 0) std::abort();
    crypto_kx_keypair(publicKey.data(), secretKey.data());
  }

  // A frame may be split across calls, because bytes after the last ';' wait in buffer_. For
  // example, feed("Aabc;Ade") returns one frame and keeps "Ade".
  std::vector<ClientFrame> feed(std::string_view bytes) {
    std::vector<ClientFrame> frames;
    buffer_.append(bytes);
    for (std::size_t end = buffer_.find(';'); end != std::string::npos; end = buffer_.find(';')) {
      const std::string frame = buffer_.substr(0, end);
      // Erasing through the ';' lets the next find start at the following frame.
      buffer_.erase(0, end + 1);
      if (frame.empty()) continue;
      ClientFrame parsed;
      parsed.kind = frame[0];
      const auto decoded = base64Decode(std::string_view(frame).substr(1));
      if (decoded && parsed.kind == 'A') {
        parsed.message = parse(std::string(decoded->begin(), decoded->end()));
        // The keys are derived here, mid-loop, so 'B' frames later in the same call can already be
        // opened.
        if (parsed.message && parsed.message->value("type", "") == "pk") takeClientKey(*parsed.message);
      } else if (decoded && parsed.kind == 'B' && decoded->size() >= 28 && keyed) {
        // The nonce is recorded even when authentication then fails.
        parsed.nonce.assign(decoded->begin(), decoded->begin() + 12);
        if (auto plain = open(*decoded)) parsed.message = parse(*plain);
      }
      frames.push_back(std::move(parsed));
    }
    return frames;
  }

  std::string plainFrame(const nlohmann::json& message) const {
    const std::string text = message.dump();
    return "A" + base64Encode(Bytes(text.begin(), text.end())) + ";";
  }
  std::string publicKeyFrame() const {
    return plainFrame({{"type", "pk"}, {"key", base64Encode(Bytes(publicKey.begin(), publicKey.end()))}});
  }
  // Each call uses up one nonce, so sealing the same message twice gives different frames.
  std::string sealedFrame(const nlohmann::json& message) { return "B" + base64Encode(sealBytes(message.dump())) + ";"; }

  // The combined form (nonce, ciphertext, tag) under the service's sending key.
  std::vector<std::uint8_t> sealBytes(const std::string& plain) {
    std::vector<std::uint8_t> out(nonce_.begin(), nonce_.end());
    // GCM ciphertext is as long as the plaintext, so the tag goes at offset 12 + plain.size().
    out.resize(12 + plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, tx.data(), nonce_.data());
    // A null output buffer makes this update feed associated data only.
    EVP_EncryptUpdate(ctx, nullptr, &length, kTestMonitorAad.data(), static_cast<int>(kTestMonitorAad.size()));
    EVP_EncryptUpdate(ctx, out.data() + 12, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    // Moves the little-endian counter on after use so that no nonce repeats under tx.
    sodium_increment(nonce_.data(), nonce_.size());
    return out;
  }

  std::array<std::uint8_t, 32> publicKey{}, secretKey{};
  std::array<std::uint8_t, 32> rx{}, tx{};
  std::array<std::uint8_t, 32> clientKey{};
  // True only after a key derivation succeeds; a later failed derivation sets it back to false.
  bool keyed = false;

 private:
  static std::optional<nlohmann::json> parse(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which becomes nullopt.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  void takeClientKey(const nlohmann::json& message) {
    const auto key = base64Decode(message.value("key", ""));
    // A key that does not decode, or is not exactly 32 bytes, is ignored and leaves the earlier
    // keys and keyed unchanged.
    if (!key || key->size() != 32) return;
    std::copy(key->begin(), key->end(), clientKey.begin());
    keyed =
        crypto_kx_server_session_keys(rx.data(), tx.data(), publicKey.data(), secretKey.data(), clientKey.data()) == 0;
  }

  std::optional<std::string> open(const std::vector<std::uint8_t>& combined) {
    // feed checks for at least 28 bytes first, so this subtraction cannot wrap.
    const std::size_t textLength = combined.size() - 28;
    std::string plain(textLength, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The nonce is read straight from the first 12 bytes of combined.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, rx.data(), combined.data());
    EVP_DecryptUpdate(ctx, nullptr, &length, kTestMonitorAad.data(), static_cast<int>(kTestMonitorAad.size()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, combined.data() + 12,
                      static_cast<int>(textLength));
    // The expected tag has to be set before the final call, which is where GCM compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<std::uint8_t*>(combined.data() + combined.size() - 16));
    unsigned char tail[16];
    const bool ok = EVP_DecryptFinal_ex(ctx, tail, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
  }

  // Holds the bytes after the last ';' seen.
  std::string buffer_;
  std::array<std::uint8_t, 12> nonce_{};
};

}  // namespace talvo::backup_test
