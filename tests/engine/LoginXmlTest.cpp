// The login request's XML as the server reads it, and the reply's XML.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "engine/session/LoginXML.h"

namespace talvo {
namespace {

// Missing attributes stay empty or 0, and devicetype keeps its leading number (" 12abc" gives 12,
// "phone" gives 0). A later userinfo element anywhere in the tree replaces every field of an
// earlier one. Text with no userinfo element, or text that fails to parse, yields the default
// LoginRequest, written as {}.
TEST(LoginXmlTest, RequestFieldsAndTheirDefaults) {
  struct Case {
    const char* name;
    std::string xml;
    LoginRequest expected;
  };
  const std::vector<Case> cases = {
      {"all fields",
       R"(<?xml version="1.0"?><login><userinfo name="AB" password="CD" devicetoken="tok" devicetype="2" locale="de_CH"/></login>)",
       {"AB", "CD", "tok", 2, "de_CH"}},
      {"absent attributes", R"(<userinfo name="AB"/>)", {"AB", "", "", 0, ""}},
      {"device type with trailing text", R"(<userinfo devicetype=" 12abc"/>)", {"", "", "", 12, ""}},
      {"device type not a number", R"(<userinfo devicetype="phone"/>)", {"", "", "", 0, ""}},
      {"a later element replaces every field",
       R"(<a><userinfo name="AB" password="CD" locale="x"/><b><userinfo name="EF"/></b></a>)",
       {"EF", "", "", 0, ""}},
      {"no userinfo element", R"(<login><user name="AB" password="CD"/></login>)", {}},
      {"does not parse", R"(<userinfo name="AB" password="CD">)", {}},
      {"not XML", "name=AB", {}},
      {"entities are decoded", R"(<userinfo name="A&amp;B" password="&#67;D"/>)", {"A&B", "CD", "", 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginRequest parsed = parseLoginRequest(c.xml);
    EXPECT_EQ(parsed.name, c.expected.name);
    EXPECT_EQ(parsed.password, c.expected.password);
    EXPECT_EQ(parsed.deviceToken, c.expected.deviceToken);
    EXPECT_EQ(parsed.deviceType, c.expected.deviceType);
    EXPECT_EQ(parsed.locale, c.expected.locale);
  }
}

// The server name needs four different escapes and the last channel label needs &apos;, so the
// reply test below covers every escape. The six labels fill channel1 to channel6.
LoginReplyContent sampleContent() {
  LoginReplyContent content;
  content.label = "Ann";
  content.serverName = "Studio <A> & \"B\"";
  content.channelLabels = {"One", "Two", "Unused", "Unused", "Unused", "Six's"};
  content.feedList = "1,2,3";
  content.version = "1.2";
  content.build = "34";
  return content;
}

// The reply is compared as one exact string, so the attribute order, the fixed features and
// pfOption values of 1, and the lack of line breaks are all checked.
TEST(LoginXmlTest, ReplyIsOneLineInTheFixedOrder) {
  EXPECT_EQ(buildLoginReplyXml(sampleContent()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logininfo><userinfo label=\"Ann\" "
            "servername=\"Studio &lt;A&gt; &amp; &quot;B&quot;\" channel1=\"One\" channel2=\"Two\" "
            "channel3=\"Unused\" channel4=\"Unused\" channel5=\"Unused\" channel6=\"Six&apos;s\" features=\"1\" "
            "pfOption=\"1\" pfList=\"1,2,3\"/><version type=\"server\" ver=\"1.2\" build=\"34\"/></logininfo>");
}

// Each text is too long on its own, but the reply must still fit kMaxLoginReplyXml and parse. A
// cut therefore may not split the two-byte é or an escape such as &quot;. The full 64-feed pfList
// must come through whole.
TEST(LoginXmlTest, LongTextsAreCutToFitAtCharacterBoundaries) {
  LoginReplyContent content = sampleContent();
  content.serverName = std::string(600, 'S');
  for (auto& label : content.channelLabels) label = std::string(100, 'x') + "\u00e9\u00e9\u00e9" + "&&&&";
  content.label = "\u00e9" + std::string(400, '"');
  content.feedList = feedListText(~std::uint64_t{0}, -1);
  const std::string xml = buildLoginReplyXml(content);
  EXPECT_LE(xml.size(), kMaxLoginReplyXml);

  pugi::xml_document document;
  ASSERT_TRUE(document.load_buffer(xml.data(), xml.size()));
  const pugi::xml_node info = document.child("logininfo").child("userinfo");
  const std::string server = info.attribute("servername").value();
  EXPECT_FALSE(server.empty());
  EXPECT_EQ(server, std::string(server.size(), 'S'));
  EXPECT_EQ(std::string(info.attribute("pfList").value()), content.feedList);
  EXPECT_TRUE(std::string(info.attribute("label").value()).starts_with("\u00e9"));
  // Short texts are not touched.
  EXPECT_EQ(buildLoginReplyXml(sampleContent()).find("Unused") != std::string::npos, true);
}

// Bit i of the mask gives feed i+1, and the default index adds one more feed, listed in rising
// order. So 0b101 with default 1 gives feeds 1 and 3 plus 2, that is "1,2,3". Bit 63 with default
// 0 gives "1,64", and -1 adds nothing.
TEST(LoginXmlTest, FeedListHoldsAllowedFeedsAndTheDefault) {
  EXPECT_EQ(feedListText(0b101, 1), "1,2,3");
  EXPECT_EQ(feedListText(0, -1), "");
  EXPECT_EQ(feedListText(0, 63), "64");
  EXPECT_EQ(feedListText(std::uint64_t{1} << 63, 0), "1,64");
}

}  // namespace
}  // namespace talvo
