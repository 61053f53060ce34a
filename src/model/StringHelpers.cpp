#include "model/StringHelpers.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "model/KeyedArchive.h"

namespace talvo {

namespace {

// Replaces every occurrence of `from` with `to`, left to right, without
// rescanning what was inserted.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool isControlOrFormat(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace

std::string md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string unicodeUpper(std::string_view text) {
  const std::string clean = sanitizeUtf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  // The root locale gives the default mapping, the same on every machine
  // whatever its language (no Turkish dotted I).
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string credentialHash(std::string_view text) {
  std::string digest = md5(unicodeUpper(text));
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return digest;
}

std::string stripControlAndFormat(std::string_view text) {
  const std::string clean = sanitizeUtf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (!isControlOrFormat(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : sanitizeUtf8(text)) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string jsonSimpleEscape(std::string_view text) {
  std::string s(text);
  // The backslash pass runs first so the backslashes added later are not
  // doubled.
  replaceAll(s, "\\", "\\\\");
  replaceAll(s, "\"", "\\\"");
  replaceAll(s, "/", "\\/");
  replaceAll(s, "\n", "\\n");
  replaceAll(s, "\b", "\\b");
  replaceAll(s, "\f", "\\f");
  replaceAll(s, "\r", "\\r");
  replaceAll(s, "\t", "\\t");
  return stripControlAndFormat(s);
}

std::string xmlSimpleEscape(std::string_view text) {
  std::string s(text);
  replaceAll(s, "&", "&amp;");
  replaceAll(s, "\"", "&quot;");
  replaceAll(s, "'", "&apos;");
  replaceAll(s, ">", "&gt;");
  replaceAll(s, "<", "&lt;");
  return stripControlAndFormat(s);
}

bool isValidIPAddress(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the
  // text short and pass a prefix.
  if (text.find('\0') != std::string_view::npos || text.size() > 64) return false;
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isValidSonyURL(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (text.find(':', colon + 1) != std::string_view::npos) return false;
  return colon > 0 && colon + 1 < text.size();
}

}  // namespace talvo
