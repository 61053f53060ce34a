/*
 * Derives the machine serial, signs request bodies and percent-encodes URL parts. thisMacID
 * prefers the configured serial; otherwise it walks the machine-id files in order, parses the
 * first one holding 32 hex digits that are not all zero, and turns that id into a serial with
 * hmacSha256 keyed by the id. hmacForKeyAndData signs requests with the same HMAC, and both public
 * encoders share percentEncode, differing only in the bytes they let through.
 */
#include "backup/ZRKHelpers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>

#include "model/KeyedArchive.h"
#include "model/StringHelpers.h"
#include "platform/AtomicFile.h"

namespace talvo {

namespace {

// The machine id is meant to stay on the machine (machine-id(5)); what leaves
// it is a keyed hash, specific to this application, from which the id cannot
// be recovered and which no other application shares.
constexpr std::string_view kIdentityPurpose = "talvo-server machine identity";

std::optional<std::array<std::uint8_t, 16>> readMachineId(const std::filesystem::path& path) {
  // A missing or unreadable file gives none, so thisMacID moves on to the next path.
  const FileContents file = readWholeFile(path, 4096);
  if (!file.ok || !file.exists) return std::nullopt;
  std::string text;
  // Every whitespace byte is dropped, not just a trailing newline, so the id must be exactly 32
  // characters once spaces and line breaks are gone.
  for (char c : file.data) {
    if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(c);
  }
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  bool allZero = true;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else
      return std::nullopt;
    // Two digits fill one byte, high nibble first: for "a7" the byte is 0x0a after "a", then 0xa7
    // after "7".
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | nibble);
    allZero = allZero && nibble == 0;
  }
  // An image that was never booted holds an empty or all-zero id: no identity.
  if (allZero) return std::nullopt;
  return id;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       digest.data(), &length);
  return digest;
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percentEncode(std::string_view text, bool (*allowed)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Any other byte, including each byte of a multi-byte UTF-8 character, becomes "%" and two
    // upper-case hex digits: a space becomes "%20", and "é" (bytes C3 A9) becomes "%C3%A9".
    if (allowed(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> defaultMachineIdFiles() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::optional<std::string> ZRKHelpers::thisMacID(std::string_view configuredSerial) {
  return thisMacID(configuredSerial, defaultMachineIdFiles());
}

std::optional<std::string> ZRKHelpers::thisMacID(std::string_view configuredSerial,
                                                 const std::vector<std::filesystem::path>& machineIdFiles) {
  // A configured serial wins and the machine-id files are not read at all; it is only upper-cased,
  // not hashed.
  if (!configuredSerial.empty()) return unicodeUpper(configuredSerial);
  for (const auto& path : machineIdFiles) {
    const auto id = readMachineId(path);
    if (!id) continue;
    // The machine id is the HMAC key and the fixed purpose text is the data, so the same id always
    // gives the same serial.
    const auto digest = hmacSha256(
        *id, std::span(reinterpret_cast<const std::uint8_t*>(kIdentityPurpose.data()), kIdentityPurpose.size()));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string serial;
    // Only the first 16 of the 32 digest bytes are kept, giving a serial of 32 upper-case hex
    // characters.
    for (std::size_t i = 0; i < 16; ++i) {
      serial.push_back(kHex[digest[i] >> 4]);
      serial.push_back(kHex[digest[i] & 15]);
    }
    return serial;
  }
  return std::nullopt;
}

std::string ZRKHelpers::hmacForKeyAndData(std::string_view key, std::span<const std::uint8_t> data) {
  const auto digest = hmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), data);
  return base64Encode(Bytes(digest.begin(), digest.end()));
}

std::string ZRKHelpers::hmacForKeyAndData(std::string_view key, std::string_view data) {
  return hmacForKeyAndData(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool signaturesMatch(std::string_view expected, std::string_view received) {
  // An empty expected signature never matches, not even an empty one received; a length mismatch
  // returns at once, so only the length, never the content, affects timing.
  if (expected.size() != received.size() || expected.empty()) return false;
  return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

std::string percentEncodeHostCharacters(std::string_view text) {
  // The lambda captures nothing, so it converts to the plain function pointer that percentEncode
  // takes.
  return percentEncode(text, [](unsigned char c) {
    return isUnreserved(c) || std::string_view("!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string percentEncodeQueryValue(std::string_view text) { return percentEncode(text, isUnreserved); }

}  // namespace talvo
