/*
 * Routes HTTP request heads by exact prefix, takes the user and sender from a notify query, builds
 * the fixed JSON reply, and percent-codes query values. `routeHttpRequest` calls
 * `parseNotifyQuery` only for the notify prefix.
 */
#include "engine/services/HttpRequest.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/audio/JitterBuffer.h"

namespace talvo {

namespace {

constexpr std::string_view kUserConfigPrefix = "GET /userconfig ";
constexpr std::string_view kVerifyPrefix = "GET /verify ";
constexpr std::string_view kNotifyPrefix = "GET /notify?user=";

// Always returns at least one part: an empty text gives one empty part, and separators next to
// each other give empty parts between them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char keeps `std::tolower` defined for bytes above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// For example, "alice&from=bob HTTP/1.1" gives the query "alice&from=bob", the parts "alice" and
// "from=bob", and the pair {alice, bob}. Parts after the second are ignored, and only the text
// between the first and second "=" becomes the sender.
std::optional<std::pair<std::string, std::string>> parseNotifyQuery(std::string_view afterPrefix) {
  const std::size_t end = afterPrefix.find_first_of(" \t");
  const std::string_view query = afterPrefix.substr(0, end);
  const auto parts = split(query, '&');
  if (parts.size() < 2) return std::nullopt;
  const auto pieces = split(parts[1], '=');
  if (pieces.size() < 2 || !equalsIgnoringCase(pieces[0], "from")) return std::nullopt;
  return std::make_pair(std::string(parts[0]), std::string(pieces[1]));
}

HttpRequestRoute routeHttpRequest(std::string_view head) {
  HttpRequestRoute result;
  if (!isValidUtf8(head)) return result;
  if (head.starts_with(kUserConfigPrefix)) {
    result.route = HttpRoute::UserConfig;
  } else if (head.starts_with(kVerifyPrefix)) {
    result.route = HttpRoute::Verify;
  } else if (head.starts_with(kNotifyPrefix)) {
    result.route = HttpRoute::Notify;
    // A notify head whose parameters do not parse is still routed as Notify, with both parameters
    // absent.
    if (auto parameters = parseNotifyQuery(head.substr(kNotifyPrefix.size()))) {
      result.notifyUser = std::move(parameters->first);
      result.notifySender = std::move(parameters->second);
    }
  }
  return result;
}

std::string httpJsonReply(std::string_view body) {
  std::string reply;
  reply.reserve(kHttpJsonHeader.size() + body.size());
  reply.append(kHttpJsonHeader);
  reply.append(body);
  return reply;
}

std::string percentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes for each input byte is the most the encoding can grow to; a space, for example,
  // becomes "%20".
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both hex digits must lie inside the value: a "%" in the last two bytes, or one followed by a
    // non-hex character, is copied as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hexValue(value[i + 1]);
      const int low = hexValue(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace talvo
