#pragma once

// The pure part of the HTTP service: which of its three answers a request
// head asks for, the notify request's two parameters, the exact reply bytes,
// and the percent coding of query values. No sockets here.
//
// A head is judged by how it starts, not parsed: clients in the field send
// "GET /userconfig " with or without a version and header lines, and each
// must be answered. Whatever follows the prefix is not looked at.

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

enum class HttpRoute {
  UserConfig,  // "GET /userconfig ": the user list
  Verify,      // "GET /verify ": liveness
  Notify,      // "GET /notify?user=...&from=...": a push request
  Unknown,     // anything else: closed without a reply
};

struct HttpRequestRoute {
  HttpRoute route = HttpRoute::Unknown;
  // Notify only, as they stand in the request (the user still percent-coded).
  // Absent when the request names no sender as its second parameter.
  std::optional<std::string> notifyUser;
  std::optional<std::string> notifySender;
};

// Routes a request head (the bytes up to and including the first blank
// line) by its prefix, compared exactly: "GET /userconfig " (the space
// included), "GET /verify ", "GET /notify?user=". A head that is not valid
// UTF-8 is unknown.
HttpRequestRoute routeHttpRequest(std::string_view head);

// The notify parameters from the text after "/notify?user=", taken up to
// the first space or tab: split at every "&"; the second part, split at
// every "=", must start with "from" (any case) and have a value. Returns
// {user, sender} or nothing.
std::optional<std::pair<std::string, std::string>> parseNotifyQuery(std::string_view afterPrefix);

// The header every answer starts with (no length header: the connection
// closes after the body), followed by the body.
inline constexpr std::string_view kHttpJsonHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHttpVerifyBody = "{\"status\":0}";
std::string httpJsonReply(std::string_view body);

// Every byte but the unreserved letters, digits, "-", ".", "_" and "~"
// becomes %XX (upper-case hex), so that a value can never add or change a
// query parameter.
std::string percentEncodeQueryValue(std::string_view value);
// %XX sequences become their bytes ("+" stays "+"); a "%" without two hex
// digits stays as it is.
std::string percentDecode(std::string_view value);

}  // namespace talvo
