#pragma once

// The XML of a login: the request a client sends (its credential hashes and
// device facts in the attributes of a `userinfo` element) and the reply the
// server sends back (the label, server name, six channel labels of the
// active group, and the program feeds the user may choose). Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/EngineTables.h"

namespace talvo {

// The fields of a login request. An XML that does not parse, or has no
// `userinfo` element, leaves these values; a later `userinfo` element
// replaces every field of an earlier one.
struct LoginRequest {
  std::string name;         // "name": hash of the user name
  std::string password;     // "password": hash of the password
  std::string deviceToken;  // "devicetoken"
  int deviceType = 0;       // "devicetype", the integer at the start of the text
  std::string locale;       // "locale"
};
LoginRequest parseLoginRequest(std::string_view xml);

struct LoginReplyContent {
  std::string label;  // display name, or user name when that is empty
  std::string serverName;
  std::array<std::string, kGroupSlots> channelLabels;
  std::string feedList;  // "1,2,3"
  std::string version;   // written as it is
  std::string build;     // written as it is
};

// The reply XML in UTF-8, at most kMaxLoginReplyXml bytes. When the texts
// make it longer, the label, server name and channel labels are cut (at
// character boundaries, before escaping) to the longest common length that
// fits.
inline constexpr std::size_t kMaxLoginReplyXml = 1003;
std::string buildLoginReplyXml(const LoginReplyContent& content);

// The feed numbers (index + 1), ascending and comma-separated, that the
// allowed-feed bits allow or that are the default feed (-1: none).
std::string feedListText(std::uint64_t allowedProgramFeeds, int defaultFeedIndex);

}  // namespace talvo
