#include <gtest/gtest.h>

#include "app/core/ServerOptions.h"

namespace talvo {
namespace {

TEST(ServerOptions, DefaultsAndFolders) {
  auto r = parseServerOptions({}, "/xdg", "/home/u");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.configDir, "/xdg/talvo-server");
  EXPECT_EQ(r.options.audioBackend, "auto");
  EXPECT_FALSE(r.options.headless);

  r = parseServerOptions({}, nullptr, "/home/u");
  EXPECT_EQ(r.options.configDir, "/home/u/.config/talvo-server");
  EXPECT_FALSE(parseServerOptions({}, nullptr, nullptr).ok);
}

TEST(ServerOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"--headless", "--config-dir", "/c"}, true},
      {{"--config-dir=/c", "--audio-backend=virtual"}, true},
      {{"--audio-backend", "alsa"}, false},
      {{"--config-dir"}, false},
      {{"--import", "x.talvo"}, true},
      {{"--bogus"}, false},
  };
  for (const auto& c : cases) {
    auto r = parseServerOptions(c.args, "/xdg", "/h");
    EXPECT_EQ(r.ok, c.ok) << c.args[0];
    if (c.ok) {
      EXPECT_FALSE(r.options.configDir.empty());
    }
  }
  auto r = parseServerOptions({"--config-dir=/c", "--audio-backend=virtual", "--import", "x.talvo"}, nullptr, nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.configDir, "/c");
  EXPECT_EQ(r.options.audioBackend, "virtual");
  EXPECT_EQ(r.options.importFile, std::filesystem::path("x.talvo"));
}

}  // namespace
}  // namespace talvo
