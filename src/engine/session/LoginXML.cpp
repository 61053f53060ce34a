/*
 * Reads login requests and writes login replies as XML. parseLoginRequest parses the request with
 * pugixml and takes its fields from userinfo elements. buildLoginReplyXml builds the reply by
 * concatenation, escaping and cutting each label, and shortens the cut until the reply fits in
 * kMaxLoginReplyXml. feedListText renders the allowed-feed mask as the 1-based comma list carried
 * in pfList.
 */
#include "engine/session/LoginXML.h"

#include <pugixml.hpp>

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character
// boundary.
std::string utf8Prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

std::string replyXml(const LoginReplyContent& content, std::size_t textLimit) {
  // Labels are cut before escaping, so an escaped label can be longer than the limit.
  auto text = [&](const std::string& value) { return xmlSimpleEscape(utf8Prefix(value, textLimit)); };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logininfo><userinfo";
  appendAttribute(out, "label", text(content.label));
  appendAttribute(out, "servername", text(content.serverName));
  for (std::size_t k = 0; k < kGroupSlots; ++k) {
    appendAttribute(out, "channel" + std::to_string(k + 1), text(content.channelLabels[k]));
  }
  appendAttribute(out, "features", "1");
  appendAttribute(out, "pfOption", "1");
  // feedList, version and build are inserted as given and never shortened; only the labels shrink.
  appendAttribute(out, "pfList", content.feedList);
  out += "/><version type=\"server\" ver=\"" + content.version + "\" build=\"" + content.build + "\"/></logininfo>";
  return out;
}

}  // namespace

LoginRequest parseLoginRequest(std::string_view xml) {
  LoginRequest request;
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  // On a parse failure the default-constructed request is returned.
  if (!parsed) return request;

  struct Walker : pugi::xml_tree_walker {
    LoginRequest& request;
    explicit Walker(LoginRequest& r) : request(r) {}
    bool for_each(pugi::xml_node& node) override {
      // Every userinfo element is read, so a later one overwrites an earlier one's fields; missing
      // attributes give empty strings, and devicetype falls back to "0".
      if (node.type() != pugi::node_element || std::string_view(node.name()) != "userinfo") return true;
      request.name = node.attribute("name").as_string();
      request.password = node.attribute("password").as_string();
      request.deviceToken = node.attribute("devicetoken").as_string();
      request.deviceType = leadingInt(node.attribute("devicetype").as_string("0"));
      request.locale = node.attribute("locale").as_string();
      return true;
    }
  } walker(request);
  document.traverse(walker);
  return request;
}

std::string buildLoginReplyXml(const LoginReplyContent& content) {
  std::string xml = replyXml(content, std::string::npos);
  // Tries label limits of 256, 128, and so on down to 1, stopping as soon as the reply fits.
  for (std::size_t limit = 256; xml.size() > kMaxLoginReplyXml && limit > 0; limit /= 2) {
    xml = replyXml(content, limit);
  }
  // As a last resort every label is emptied.
  if (xml.size() > kMaxLoginReplyXml) xml = replyXml(content, 0);
  return xml;
}

std::string feedListText(std::uint64_t allowedProgramFeeds, int defaultFeedIndex) {
  std::string list;
  for (int index = 0; index < kFeedCount; ++index) {
    // The default feed is always listed: mask 0b101 with default index 3 gives "1,3,4".
    const bool allowed = ((allowedProgramFeeds >> index) & 1u) != 0 || index == defaultFeedIndex;
    if (!allowed) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(index + 1);
  }
  return list;
}

}  // namespace talvo
