/*
 * Checks host names, formats hosts for URLs, escapes query values, reads lenient integers and
 * strips control characters for logs. Each function works on its argument alone and keeps no state
 * between calls.
 */
#include "tally/TallyText.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace talvo {

bool isValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  boost::system::error_code error;
  // An address that boost parses, IPv4 or IPv6, is accepted as it stands; only other text goes
  // through the label rules below.
  boost::asio::ip::make_address(std::string(host), error);
  if (!error) return true;
  std::size_t labelLength = 0;
  // Starting from '.' makes a leading dot fail as an empty label. For example, "a..b" fails at the
  // second dot, and "a-.b" fails at the dot after the hyphen.
  char previous = '.';
  for (const char c : host) {
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (labelLength == 0 && c == '-') return false;
      if (++labelLength > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  // Rejects a trailing dot, which leaves an empty last label, and a trailing hyphen.
  return labelLength > 0 && previous != '-';
}

std::string urlHost(std::string_view host) {
  // A colon marks an IPv6 literal, so "::1" becomes "[::1]" and its colons are not read as a port
  // separator.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string percentEscape(std::string_view value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      // The high nibble comes first, then the low one: a space (0x20) becomes %20.
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0x0F]);
    }
  }
  return escaped;
}

long long leadingInteger(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    // Anything this long is out of every range the callers accept.
    if (value > 1'000'000'000) return negative ? -value : value;
    value = value * 10 + (text[at] - '0');
  }
  return negative ? -value : value;
}

std::string printableForLog(std::string_view text, std::size_t limit) {
  std::string out(text.substr(0, limit));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Tabs, newlines and DEL become spaces, so outside text stays on one log line.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace talvo
