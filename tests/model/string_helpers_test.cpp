/*
 * Pins the string helpers with table-driven cases: md5 as lower-case hex, credentialHash as
 * upper-case hex of the Unicode upper-cased text, the JSON and XML escapers, removal of control
 * and format characters, code-point counting, and validation of IP addresses and colon-separated
 * URLs. Each row prints its input on failure, so the failing case is named.
 */
#include <gtest/gtest.h>

#include "model/StringHelpers.h"

namespace talvo {
namespace {

TEST(Md5, KnownVectorsInLowerCaseHex) {
  struct Case {
    const char* text;
    const char* digest;
  };
  // Input is hashed as its raw bytes, so the last row hashes the two UTF-8 bytes with nothing
  // added.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // UTF-8 bytes of "é" (C3 A9), no byte-order mark.
      {"\xC3\xA9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5(c.text), c.digest) << c.text;
}

TEST(CredentialHash, IsUpperCaseHexOfUpperCasedText) {
  // Because the text is upper-cased before hashing, "abc" and "ABC" share one digest, and the loop
  // below checks that no digest letter is lower case.
  EXPECT_EQ(credentialHash("abc"), "90DBFE164D55E29B9E512C99135EDC16") << "md5 of ABC, upper-cased";
  EXPECT_EQ(credentialHash("abc"), credentialHash("ABC"));
  for (char c : credentialHash("anything")) EXPECT_FALSE(c >= 'a' && c <= 'z');
}

TEST(CredentialHash, FoldsCaseBeyondAscii) {
  struct Pair {
    const char* a;
    const char* b;
  };
  // Full case mapping is required: accented and Greek letters change their multi-byte encodings, ß
  // grows from one character to two, and the mapping ignores locale so i pairs with plain I.
  const Pair equal[] = {
      {"Studio", "STUDIO"},
      {"studio", "StUdIo"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},                        // café / CAFÉ
      {"\xC3\xA9quipe r\xC3\xA9gie", "\xC3\x89QUIPE R\xC3\x89GIE"},  // équipe régie
      {"stra\xC3\x9F" "e", "STRASSE"},                      // ß upper-cases to SS
      {"\xCE\xB1\xCE\xB2\xCE\xB3", "\xCE\x91\xCE\x92\xCE\x93"},  // αβγ / ΑΒΓ
      {"istanbul", "ISTANBUL"},  // no locale: i maps to I, never to a dotted capital
  };
  for (const auto& p : equal) EXPECT_EQ(credentialHash(p.a), credentialHash(p.b)) << p.a << " / " << p.b;
  // A trailing space and a dropped accent are real differences; folding stops at case.
  EXPECT_NE(credentialHash("Studio"), credentialHash("Studio "));
  EXPECT_NE(credentialHash("caf\xC3\xA9"), credentialHash("CAFE"));
}

TEST(UnicodeUpper, UsesDefaultFullMapping) {
  EXPECT_EQ(unicodeUpper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(unicodeUpper("caf\xC3\xA9"), "CAF\xC3\x89");
  EXPECT_EQ(unicodeUpper("i"), "I");
}

TEST(JsonSimpleEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Backslash, quote, slash and the named controls get backslash escapes; other control and format
  // characters are removed, and remaining non-ASCII bytes pass through unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\nb", "a\\\\nb"},      // a backslash and n stay two characters, the backslash doubled
      {"a\nb", "a\\nb"},         // a real line feed becomes backslash n
      {"a/b", "a\\/b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\b\f\r\t", "\\b\\f\\r\\t"},
      {std::string("x\x01y\x7Fz"), "xyz"},      // other controls vanish
      {"zero\xE2\x80\x8Bwidth", "zerowidth"},  // U+200B is a format character
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonSimpleEscape(c.in), c.out) << c.in;
}

TEST(XmlSimpleEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The five markup characters become entities, while tabs, line breaks and format characters are
  // removed outright.
  const Case cases[] = {
      {"A&B", "A&amp;B"},
      {"<tag attr=\"v\" x='y'>", "&lt;tag attr=&quot;v&quot; x=&apos;y&apos;&gt;"},
      {"&amp;", "&amp;amp;"},  // not idempotent: an entity is escaped again
      {"Cam\t1\n", "Cam1"},    // tabs and line breaks are dropped
      {"\xE2\x80\x8E" "rtl", "rtl"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlSimpleEscape(c.in), c.out) << c.in;
}

TEST(StripControlAndFormat, JoinsAroundRemovedCharactersAndRepairsUtf8) {
  EXPECT_EQ(stripControlAndFormat("Main\tStudio\r\n"), "MainStudio");
  EXPECT_EQ(stripControlAndFormat("a\xEF\xBB\xBF" "b"), "ab");  // BOM is a format character
  // An invalid byte is replaced by the three-byte UTF-8 replacement character instead of being
  // dropped.
  EXPECT_EQ(stripControlAndFormat("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(CodePointCount, CountsCharactersNotBytes) {
  EXPECT_EQ(codePointCount(""), 0u);
  // "café" is five bytes but four code points, since the accented letter takes two bytes.
  EXPECT_EQ(codePointCount("caf\xC3\xA9"), 4u);
  EXPECT_EQ(codePointCount("\xF0\x9F\x8E\xA4"), 1u);
}

TEST(IsValidIPAddress, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only exact IPv4 or IPv6 text passes; surrounding spaces, host names, an embedded null (kept by
  // giving the length 13), overlong text and non-UTF-8 bytes all fail.
  const Case cases[] = {
      {"192.168.1.10", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"fe80::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"::ffff:192.0.2.1", true},
      {"", false},
      {"192.168.1", false},
      {"192.168.1.256", false},
      {"192.168.1.10.5", false},
      {" 192.168.1.10", false},
      {"192.168.1.10 ", false},
      {"localhost", false},
      {"switcher.local", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {":::", false},
      {std::string("10.0.0.1\0junk", 13), false},
      {std::string(300, '1'), false},
      {"\xFF\xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidIPAddress(c.text), c.valid) << c.text;
}

TEST(IsValidSonyURL, Table) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Valid means exactly one colon with non-empty text on both sides.
  const Case cases[] = {
      {"host.example:event42", true}, {"a:b", true},  {"nocolon", false}, {":event", false},
      {"host:", false},               {"a:b:c", false}, {"", false},      {":", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSonyURL(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace talvo
