/*
 * Tests the keyed archive and the text and base64 helpers around it. Records write themselves
 * under string keys through a KeyedArchiver, and archiveRootObject or archiveRootArray wraps them
 * in a JSON envelope. toJsonText and parseJsonText move that envelope to and from text.
 * unarchiveRootObject and unarchiveRootArray check the envelope and rebuild each record through
 * its static initWithCoder. A missing or wrong-typed key gives that type's absent answer, which
 * the record swaps for its own fallback. The JSON text layer is also tested against bad UTF-8,
 * deep nesting and size limits.
 */
#include <gtest/gtest.h>

#include "model/KeyedArchive.h"

namespace talvo {
namespace {

using json = nlohmann::json;

// A small record that uses every value type, with its own fallbacks.
struct Sample {
  // The "$class" fields checked in the tests below must match this name: objects with any other
  // class are refused at the root and skipped inside arrays.
  static constexpr const char* kArchiveClass = "Sample";
  std::int32_t count = 7;
  std::int64_t stamp = 0;
  std::uint64_t mask = 0;
  bool flag = false;
  double level = 0.5;
  std::string name = "default";
  Date when{};
  Bytes blob;
  std::vector<std::string> tags;
  std::vector<Sample> children;

  void encodeWithCoder(KeyedArchiver& c) const {
    c.encodeInt32("count", count);
    c.encodeInt64("stamp", stamp);
    c.encodeUInt64("mask", mask);
    c.encodeBool("flag", flag);
    c.encodeDouble("level", level);
    c.encodeString("name", name);
    c.encodeDate("when", when);
    c.encodeData("blob", blob);
    c.encodeStringArray("tags", tags);
    c.encodeObjectArray("children", children);
  }
  // count and level are overwritten only when their key is present, so a missing key keeps 7 or
  // 0.5. A key that is present but of the wrong type still overwrites, which is how count ends up
  // 0. Optional results use value_or to fall back to the member defaults.
  static Sample initWithCoder(const KeyedUnarchiver& c) {
    Sample s;
    if (c.containsValueForKey("count")) s.count = c.decodeInt32("count");
    s.stamp = c.decodeInt64("stamp");
    s.mask = c.decodeUInt64("mask");
    s.flag = c.decodeBool("flag");
    if (c.containsValueForKey("level")) s.level = c.decodeDouble("level");
    s.name = c.decodeString("name").value_or("default");
    s.when = c.decodeDate("when").value_or(Date{});
    s.blob = c.decodeData("blob").value_or(Bytes{});
    s.tags = c.decodeStringArray("tags").value_or(std::vector<std::string>{});
    s.children = c.decodeObjectArray<Sample>("children").value_or(std::vector<Sample>{});
    return s;
  }
  // The defaulted comparison is memberwise, so children are compared recursively through this same
  // operator.
  bool operator==(const Sample&) const = default;
};

// Covers the edge cases of each type: a negative 32-bit value, a 64-bit value beyond 32 bits, an
// all-ones mask above the signed 64-bit range, a non-ASCII name with quotes, a millisecond date,
// bytes including 0 and 0xFF, an empty tag and nested children.
Sample richSample() {
  Sample s;
  s.count = -42;
  s.stamp = -(std::int64_t{1} << 40);
  s.mask = 0xFFFF'FFFF'FFFF'FFFFull;
  s.flag = true;
  s.level = -0.25;
  s.name = "R\xC3\xA9gie \"1\"";
  s.when = Date(std::chrono::milliseconds(1609459200123));
  s.blob = {0, 1, 2, 0xFE, 0xFF};
  s.tags = {"a", "", "c"};
  Sample child;
  child.name = "child";
  s.children = {child, Sample{}};
  return s;
}

// The record goes to JSON text, is parsed back and is decoded, and the result must equal the
// original in every field.
TEST(KeyedArchive, RoundTripKeepsEveryTypeThroughText) {
  const Sample original = richSample();
  const std::string text = toJsonText(archiveRootObject(original));
  auto parsed = parseJsonText(text);
  ASSERT_TRUE(parsed);
  auto decoded = unarchiveRootObject<Sample>(*parsed);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, original);
}

// After deepCopy, renaming the copy's first child leaves the original's child as "child", so
// nested records are not shared.
TEST(KeyedArchive, ArraysOfRecordsRoundTripAndDeepCopyIsIndependent) {
  std::vector<Sample> list = {richSample(), Sample{}};
  auto decoded = unarchiveRootArray<Sample>(archiveRootArray(list));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, list);

  Sample copy = deepCopy(list[0]);
  EXPECT_EQ(copy, list[0]);
  copy.children[0].name = "changed";
  EXPECT_EQ(list[0].children[0].name, "child");
}

TEST(KeyedArchive, AbsentKeysAndWrongTypesFallBackPerKey) {
  // Each value is wrapped as {type: value}. The comments mark which fallback each mismatch is
  // expected to take.
  json fields = {{"$class", "Sample"},
                 {"count", {{"str", "12"}}},   // wrong type: absent answer (0), key present
                 {"name", {{"i32", 5}}},      // wrong type: fallback text
                 {"flag", {{"i32", 3}}},      // integers read as flags
                 {"stamp", {{"bool", true}}},  // and flags as integers
                 {"tags", {{"array", {{{"str", "x"}}, {{"i32", 1}}, 7}}}},
                 {"children", {{"array", {{{"obj", {{"$class", "Other"}}}}, {{"obj", {{"$class", "Sample"}}}}}}}}};
  Sample s = Sample::initWithCoder(KeyedUnarchiver(fields));
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.name, "default");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.stamp, 1);
  EXPECT_EQ(s.level, 0.5);
  // Only string elements survive in a string array: the i32 element and the bare 7 are dropped.
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});
  ASSERT_EQ(s.children.size(), 1u) << "records of another class are skipped";
}

// A 2^40 value saturates at INT32_MAX rather than wrapping. The unsigned decode of -5 keeps the
// two's-complement bit pattern.
TEST(KeyedArchive, IntegersClampToTheirTargetType) {
  json fields = {{"$class", "Sample"}, {"big", {{"i64", std::int64_t{1} << 40}}}, {"neg", {{"i64", -5}}}};
  KeyedUnarchiver c(fields);
  EXPECT_EQ(c.decodeInt32("big"), INT32_MAX);
  EXPECT_EQ(c.decodeInt32("neg"), -5);
  EXPECT_EQ(c.decodeUInt64("neg"), static_cast<std::uint64_t>(-5)) << "mask bits survive the signed path";
}

// Dates are stored as seconds since 1970 in a double, so 1609459200.5 becomes 1609459200500 ms.
// Seconds beyond what Date's duration can hold decode as absent instead of overflowing.
TEST(KeyedArchive, DatesATimePointCannotHoldReadAsAbsent) {
  // The largest whole second a time point holds, either side of 1970.
  const double limit =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count()) - 1.0;
  struct Case {
    double seconds;
    std::optional<Date> expected;
  };
  const Case cases[] = {
      {1609459200.5, Date(std::chrono::milliseconds(1609459200500))},
      {limit, Date(std::chrono::seconds(static_cast<std::int64_t>(limit)))},
      {-limit, Date(std::chrono::seconds(-static_cast<std::int64_t>(limit)))},
      {16094592000.0, std::nullopt},  // the year 2480
      {-16094592000.0, std::nullopt},
      {1e11, std::nullopt},
      {1e300, std::nullopt},
  };
  for (const Case& c : cases) {
    const json fields = {{"$class", "Sample"}, {"when", {{"date", c.seconds}}}};
    EXPECT_EQ(KeyedUnarchiver(fields).decodeDate("when"), c.expected) << c.seconds;
  }
}

// Refused roots: a non-object, one with no archive marker, one with version 99, one whose root
// object has class "Other", and one whose root is bare text. Version 1 with a "Sample" object is
// the accepted shape.
TEST(KeyedArchive, DamagedRootsAreRefused) {
  const json damaged[] = {
      json::array(),
      json{{"$root", Sample{}.count}},
      json{{"$archive", "talvo-keyed"}, {"$version", 99}, {"$root", {{"obj", {{"$class", "Sample"}}}}}},
      json{{"$archive", "talvo-keyed"}, {"$version", 1}, {"$root", {{"obj", {{"$class", "Other"}}}}}},
      json{{"$archive", "talvo-keyed"}, {"$version", 1}, {"$root", "text"}},
  };
  for (const auto& d : damaged) EXPECT_FALSE(unarchiveRootObject<Sample>(d)) << d.dump();
  // The array entry point refuses damaged[3] as well, where the root is an object of another
  // class.
  EXPECT_FALSE(unarchiveRootArray<Sample>(damaged[3]));
}

// Writing never throws on invalid UTF-8: each of the two bad bytes becomes its own three-byte
// replacement sequence, so the name grows by four bytes. Parsing replaces invalid input the same
// way: the two bytes of the overlong form give two replacements.
TEST(JsonText, InvalidUtf8IsReplacedNeverThrown) {
  Sample s;
  s.name = "bad\xFF\xFEname";
  const std::string text = toJsonText(archiveRootObject(s));
  auto parsed = parseJsonText(text);
  ASSERT_TRUE(parsed);
  auto decoded = unarchiveRootObject<Sample>(*parsed);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");

  auto raw = parseJsonText("{\"k\": \"x\xC0\xAFy\"}");  // overlong slash
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["k"], "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

// Refusals return no value and fill the error text. Here 100000 opening brackets are refused as
// too deeply nested, and a truncated object is refused. With JsonLimits{10, 64}, 100 spaces exceed
// the 10-byte size limit.
TEST(JsonText, HostileInputIsRefusedWithAnError) {
  std::string error;
  EXPECT_FALSE(parseJsonText(std::string(100000, '[') + std::string(100000, ']'), &error));
  EXPECT_NE(error.find("nested"), std::string::npos);
  EXPECT_FALSE(parseJsonText("{\"a\": ", &error));
  EXPECT_FALSE(parseJsonText(std::string(100, ' '), &error, JsonLimits{10, 64}));
  EXPECT_NE(error.find("too large"), std::string::npos);
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(parseJsonText("{\"a\": \"" + std::string(1000, '[') + "\"}", &error, JsonLimits{1u << 20, 4}));
}

// Lengths 0 through 7 cover every remainder of the length modulo 3, so every padding form
// round-trips. A three-character input and one with a character outside the alphabet both decode
// to nothing.
TEST(Base64, RoundTripsAndRefusesGarbage) {
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(0xF0 + i);
    auto back = base64Decode(base64Encode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
  EXPECT_FALSE(base64Decode("abc"));
  EXPECT_FALSE(base64Decode("ab!="));
}

}  // namespace
}  // namespace talvo
