/*
 * Tests ZRKHelpers' base64 HMAC-SHA256 and the signaturesMatch comparison. It also tests how
 * thisMacID derives an identity from a configured serial or from the first usable machine-id file.
 * The percent encoders for query values and host text are checked as well. The machine-id tests
 * write their files into a per-test temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backup/ZRKHelpers.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A key, the data to sign, and the expected base64 MAC.
struct HmacVector {
  std::string key;
  std::string data;
  std::string base64;
};

TEST(ZRKHelpersTest, HmacSha256InBase64MatchesKnownVectors) {
  const HmacVector vectors[] = {
      // RFC 4231, test case 2.
      {"Jefe", "what do ya want for nothing?", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
      // Empty data under a key.
      {"signing-key", "", "AWftkz1wYZ76IyM3WUsXwXgtEWsEfP6ia0VjJOcJXJc="},
      // Empty key and data.
      {"", "", "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0="},
      // The key's UTF-8 bytes are the key.
      {"\xc3\xa9t\xc3\xa9", "{\"payload\":[]}", "eB4rHFXxodzf3iaDJyhb5Ui2x7cyYxAZU9ijPYhB2Dc="},
  };
  for (const auto& v : vectors) {
    const std::string mac = ZRKHelpers::hmacForKeyAndData(v.key, v.data);
    EXPECT_EQ(mac, v.base64) << "key '" << v.key << "'";
    // A 32-byte digest makes 11 base64 groups of 4, so 44 characters with one '='. The no-newline
    // check rules out line wrapping.
    EXPECT_EQ(mac.size(), 44u);
    EXPECT_EQ(mac.find('\n'), std::string::npos);
  }
}

TEST(ZRKHelpersTest, SignaturesMatchOnlyWhenEqual) {
  const std::string good = ZRKHelpers::hmacForKeyAndData("k", "body");
  EXPECT_TRUE(signaturesMatch(good, good));
  std::string flipped = good;
  // Swaps one character for another base64 character, so only the content differs and the length
  // stays the same.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(signaturesMatch(good, flipped));
  EXPECT_FALSE(signaturesMatch(good, good.substr(0, 43)));
  // Even two equal empty strings must not count as a match.
  EXPECT_FALSE(signaturesMatch("", ""));
}

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests from sharing files.
    dir_ = fs::temp_directory_path() / ("talvo-machine-id-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(MachineIdTest, AConfiguredSerialWinsAndIsUpperCased) {
  const fs::path id = write("machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(ZRKHelpers::thisMacID("c02xk1abJG5h", {id}), "C02XK1ABJG5H");
  // The expected "SS" requires a full Unicode upper-casing of ß, not a byte-wise toupper.
  EXPECT_EQ(ZRKHelpers::thisMacID("straße-7", {id}), "STRASSE-7");
}

TEST_F(MachineIdTest, TheMachineIdGivesAStableIdentityThatDoesNotRevealIt) {
  const fs::path first = write("a", "0123456789abcdef0123456789abcdef\n");
  const fs::path same = write("b", "0123456789ABCDEF0123456789ABCDEF");
  const fs::path other = write("c", "fedcba9876543210fedcba9876543210\n");
  // An empty serial makes thisMacID fall back to the listed files.
  const auto serial = ZRKHelpers::thisMacID("", {first});
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->size(), 32u);
  EXPECT_EQ(serial->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The same machine gives the same identity, run after run.
  EXPECT_EQ(ZRKHelpers::thisMacID("", {first}), serial);
  // Neither letter case nor a trailing newline in the file changes the identity.
  EXPECT_EQ(ZRKHelpers::thisMacID("", {same}), serial);
  EXPECT_NE(ZRKHelpers::thisMacID("", {other}), serial);
  // The identity is not the file's hex upper-cased.
  EXPECT_NE(*serial, "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(MachineIdTest, NoUsableMachineIdGivesNone) {
  const fs::path empty = write("empty", "");
  const fs::path zero = write("zero", "00000000000000000000000000000000\n");
  const fs::path shortId = write("short", "0123456789abcdef\n");
  const fs::path notHex = write("nothex", "0123456789abcdef0123456789abcdeg\n");
  // Each file is rejected: empty, all zeros, 16 digits, a non-hex 'g', and a missing file.
  EXPECT_FALSE(ZRKHelpers::thisMacID("", {empty, zero, shortId, notHex, dir_ / "absent"}));
  // The first usable file of the list is taken.
  const fs::path good = write("good", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ZRKHelpers::thisMacID("", {zero, good}), ZRKHelpers::thisMacID("", {good}));
}

TEST(PercentEncodingTest, QueryValuesCannotAddParameters) {
  struct Case {
    std::string in, query, host;
  };
  // The query encoding escapes all but letters, digits and -._~. The host encoding keeps & = + [ ]
  // : but still escapes / ? # space % and non-ASCII bytes.
  const Case cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
      {"a&file_name=x", "a%26file_name%3Dx", "a&file_name=x"},
      {"k+y/z?#", "k%2By%2Fz%3F%23", "k+y%2Fz%3F%23"},
      {"sp ace%", "sp%20ace%25", "sp%20ace%25"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"[::1]:80", "%5B%3A%3A1%5D%3A80", "[::1]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncodeQueryValue(c.in), c.query) << c.in;
    EXPECT_EQ(percentEncodeHostCharacters(c.in), c.host) << c.in;
  }
}

}  // namespace
}  // namespace talvo
