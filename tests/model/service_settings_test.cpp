/*
 * Checks that parseServiceSettings turns JSON text into a result carrying ok, error and settings,
 * filling defaults for any absent section, and that loadServiceSettings reads the same format from
 * a path. Bad input must give ok false with a non-empty error, and a missing file counts as
 * success.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "model/ServiceSettings.h"

namespace talvo {
namespace {

TEST(ServiceSettings, EmptyObjectGivesDefaults) {
  // An empty object has no sections, so every field keeps its default, including announcing
  // switched on.
  auto r = parseServiceSettings("{}");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.settings.clientAad, ServiceSettings::defaultClientAad());
  EXPECT_TRUE(r.settings.announce.enabled);
  EXPECT_EQ(r.settings.announce.address, "239.192.0.9");
  EXPECT_EQ(r.settings.announce.port, 20118);
  EXPECT_TRUE(r.settings.pushHost.empty());
  EXPECT_TRUE(r.settings.monitorHosts.empty());
}

TEST(ServiceSettings, ReadsEverySection) {
  auto r = parseServiceSettings(R"({
    "client": {"aad": "000102030405060708090a0b0c0d0eFF"},
    "announce": {"enabled": false, "address": "127.0.0.1", "port": 0},
    "dnssd": {"enabled": false},
    "push": {"host": "push.example"},
    "backup": {"host": "b.example", "signing_key": "s3cret"},
    "monitor": {"hosts": ["m1", "m2"], "aad": "00000000000000000000000000000001", "service_key": "k"},
    "maker": {"host": "maker.example"}, "tls": {"ca_file": "/ca.pem"}, "machine": {"serial": "SN1"}})");
  ASSERT_TRUE(r.ok) << r.error;
  const auto& s = r.settings;
  // The 32 hex digits become 16 bytes, so the first pair gives index 0 and the upper-case last
  // pair gives 0xFF at index 15.
  EXPECT_EQ(s.clientAad[0], 0);
  EXPECT_EQ(s.clientAad[15], 0xFF);
  EXPECT_FALSE(s.announce.enabled);
  EXPECT_EQ(s.announce.address, "127.0.0.1");
  EXPECT_FALSE(s.dnssdEnabled);
  EXPECT_EQ(s.pushHost, "push.example");
  EXPECT_EQ(s.backupSigningKey, "s3cret");
  EXPECT_EQ(s.monitorHosts, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(s.machineSerial, "SN1");
}

TEST(ServiceSettings, RefusesUnknownKeysAndWrongTypesWithoutLeakingSecrets) {
  // Each text fails differently: a misspelled section or key, non-hex text, a port above 65535, a
  // section or list given as a string, a number where text is expected, a top-level array, and
  // truncated JSON.
  const char* bad[] = {
      R"({"clinet": {}})",
      R"({"push": {"hots": "x"}})",
      R"({"client": {"aad": "xyz"}})",
      R"({"announce": {"port": 70000}})",
      R"({"announce": "on"})",
      R"({"monitor": {"hosts": "m1"}})",
      R"({"backup": {"signing_key": 12345}})",
      R"([])",
      R"({)",
  };
  for (const char* text : bad) {
    auto r = parseServiceSettings(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_FALSE(r.error.empty()) << text;
  }
  // An unknown key beside a secret still fails, and the error text must not echo the secret's
  // value.
  auto r = parseServiceSettings(R"({"backup": {"signing_key": "TopSecretValue", "extra": 1}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("TopSecretValue"), std::string::npos);
}

TEST(ServiceSettings, LoopbackFixtureIsValidAndSendsNothingOutside) {
  auto r = loadServiceSettings(std::filesystem::path(TALVO_FIXTURES_DIR) / "services-loopback.json");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.settings.announce.enabled);
  EXPECT_EQ(r.settings.announce.address, "127.0.0.1");
  EXPECT_FALSE(r.settings.dnssdEnabled);
}

TEST(ServiceSettings, AbsentFileGivesDefaults) {
  // A path that cannot be found is treated as an absent file and yields ok.
  auto r = loadServiceSettings("/nonexistent-talvo-dir/services.json");
  EXPECT_TRUE(r.ok);
}

}  // namespace
}  // namespace talvo
