#pragma once

// Text operations used across the server: the MD5 digest behind credential
// hashes, escaping for JSON and XML that the server writes, address
// validators, and the removal of control and format characters from names.

#include <string>
#include <string_view>

namespace talvo {

// MD5 of the UTF-8 bytes, 32 lower-case hexadecimal digits.
std::string md5(std::string_view text);

// Upper-case of md5 of the upper-cased text (Unicode default case mapping,
// independent of locale), so names and passwords compare without regard to
// case. Logins are matched against these hashes.
std::string credentialHash(std::string_view text);

// Unicode default upper-casing of UTF-8 text (full mapping: "ß" -> "SS").
std::string unicodeUpper(std::string_view text);

// Removes every character of the Unicode categories Cc and Cf; invalid UTF-8
// is replaced by U+FFFD first.
std::string stripControlAndFormat(std::string_view text);

// Number of Unicode code points (invalid bytes count one each).
std::size_t codePointCount(std::string_view text);

std::string jsonSimpleEscape(std::string_view text);
std::string xmlSimpleEscape(std::string_view text);

// Dotted-decimal IPv4 or textual IPv6 by inet_pton rules; no host names.
bool isValidIPAddress(std::string_view text);
// "host:event": exactly two non-empty pieces around one colon.
bool isValidSonyURL(std::string_view text);

}  // namespace talvo
