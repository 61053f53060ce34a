// JSON text errors: they reach the log and the user's alerts, and the files
// read through them hold passwords and keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/JsonText.h"

namespace talvo {
namespace {

TEST(JsonTextErrors, NeverQuoteTheTextAtFault) {
  const std::string secret = "hunter2-Secret";
  const std::vector<std::string> damaged = {
      "{\"password\": \"" + secret,                   // cut off inside the value
      "{\"password\": \"" + secret + "\\q\"}",        // a bad escape inside it
      "{\"password\": \"" + secret + "\x01\"}",       // a raw control character inside it
      "{\"password\": \"" + secret + "\" \"x\": 1}",  // a missing comma after it
      "{\"password\": " + secret + "}",               // not quoted at all
      "[\"" + secret + "\", 1e999]",                  // a number beyond a double
  };
  for (const std::string& text : damaged) {
    std::string error;
    EXPECT_FALSE(parseJsonText(text, &error)) << text;
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

TEST(JsonTextErrors, TellWhereTheFaultIs) {
  struct Case {
    std::string text;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"{ ?", "line 1, column 3"},
      {"{\"a\": 1,\n\"b\": x}", "line 2, column 6"},
      // Columns count characters, not bytes.
      {"{\"\xC3\xA9\xC3\xA9\": ?}", "line 1, column 8"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parseJsonText(c.text, &error));
    EXPECT_NE(error.find(c.place), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(JsonTextLimits, TooManyValuesAreRefusedBeforeParsing) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Counted as one more than the commas and opening brackets outside strings.
  const JsonLimits five{.maxBytes = 1024, .maxDepth = 8, .maxValues = 5};
  const std::vector<Case> cases = {
      {"[1,2,3,4]", true},
      {"[1,2,3,4,5]", false},
      {"{\"a\":[1],\"b\":2}", true},
      {"{\"a\":[1],\"b\":[2,3]}", false},
      {"[\"a,b,c,d,e,f,[,{\"]", true},  // commas and brackets inside a string
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(parseJsonText(c.text, &error, five).has_value(), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(error, "the content holds too many values") << c.text;
    }
  }
  // Empty lists within the size limit, which the parser would turn into
  // gigabytes, are refused by the default limits.
  std::string lists = "[";
  for (int i = 0; i < 2'100'000; ++i) lists += "[],";
  lists += "[]]";
  std::string error;
  EXPECT_FALSE(parseJsonText(lists, &error));
  EXPECT_EQ(error, "the content holds too many values");
}

}  // namespace
}  // namespace talvo
