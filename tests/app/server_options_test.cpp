/*
 * Checks how parseServerOptions turns the command line, together with an XDG config folder and a
 * home folder, into server options or a refusal. It covers the default folder, a table of accepted
 * and refused arguments, refusing an empty folder, and the help text. It also checks that
 * startCommandsOf makes the online backup and test options into start commands.
 */
#include <gtest/gtest.h>

#include "app/core/HeadlessServer.h"
#include "app/core/ServerOptions.h"

namespace talvo {
namespace {

TEST(ServerOptions, DefaultsAndFolders) {
  // With "/xdg" the folder is "/xdg/talvo-server". Without it, "/home/u" gives
  // "/home/u/.config/talvo-server". With neither there is no folder to use, so the parse fails.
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
      // An empty folder would quietly become the default one.
      {{"--config-dir="}, false},
      {{"--config-dir", ""}, false},
      {{"--headless", "--config-dir", "", "--audio-backend", "virtual"}, false},
  };
  for (const auto& c : cases) {
    auto r = parseServerOptions(c.args, "/xdg", "/h");
    // Only the first argument is printed, which is enough to tell the cases apart.
    EXPECT_EQ(r.ok, c.ok) << c.args[0];
    if (c.ok) {
      // Every accepted command line ends up with a folder, whether from --config-dir or from the
      // defaults.
      EXPECT_FALSE(r.options.configDir.empty());
    }
  }
  // An explicit --config-dir lets the parse succeed even with no XDG or home folder; both the "="
  // and the separate-word forms are read.
  auto r = parseServerOptions({"--config-dir=/c", "--audio-backend=virtual", "--import", "x.talvo"}, nullptr, nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.options.configDir, "/c");
  EXPECT_EQ(r.options.audioBackend, "virtual");
  EXPECT_EQ(r.options.importFile, std::filesystem::path("x.talvo"));
}

TEST(ServerOptions, EmptyConfigDirIsRefusedByName) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config-dir="}, std::vector<std::string>{"--config-dir", ""}}) {
    auto r = parseServerOptions(args, "/xdg", "/h");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("--config-dir"), std::string::npos) << r.error;
  }
}

TEST(ServerOptions, HelpNeedsNoFolderAndDescribesEveryOption) {
  // --help parses with no folder at all, so help works on a machine where no default can be found.
  auto r = parseServerOptions({"--help"}, nullptr, nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.showHelp);
  EXPECT_TRUE(parseServerOptions({"-h"}, nullptr, nullptr).options.showHelp);
  const std::string help = serverUsage();
  for (const char* option : {"--headless", "--config-dir", "--audio-backend", "--import", "--help", "SIGHUP",
                             "Exit codes", "portaudio", "virtual", "0700"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// The menu's online actions on the command line, and which of them the
// computer-settings switch goes with.
TEST(ServerOptions, OnlineActionsBecomeStartCommands) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"--list-backups"}, true},
      {{"--restore-backup", "20240131_2359"}, true},
      {{"--restore-backup=20240131_2359", "--with-computer-settings"}, true},
      {{"--restore-backup"}, false},
      {{"--restore-backup="}, false},
      {{"--test-monitoring", "--no-serve"}, true},
      {{"--with-computer-settings"}, false},
      {{"--with-computer-settings", "--list-backups"}, false},
  };
  // --with-computer-settings is accepted only together with --restore-backup; on its own, or with
  // --list-backups alone, it is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(parseServerOptions(c.args, "/xdg", "/h").ok, c.ok) << c.args[0] << " " << c.args.size();
  }

  // With every option given, each command is set. The computer settings are both restored and
  // imported because --import is present, and --no-serve makes the server stop after the commands.
  auto r = parseServerOptions({"--import", "x.talvo", "--restore-backup", "20240131_2359", "--with-computer-settings",
                               "--list-backups", "--test-monitoring", "--no-serve"},
                              "/xdg", "/h");
  ASSERT_TRUE(r.ok) << r.error;
  ShellStartCommands commands = startCommandsOf(r.options);
  EXPECT_TRUE(commands.listOnlineBackups);
  EXPECT_EQ(commands.restoreOnlineBackup, "20240131_2359");
  EXPECT_TRUE(commands.restoreComputerSettings);
  EXPECT_TRUE(commands.importComputerSettings);
  EXPECT_TRUE(commands.monitoringTest);
  EXPECT_TRUE(commands.stopAfterCommands);

  // Without --import the computer settings are not imported, and without --no-serve the server
  // keeps running after the commands.
  r = parseServerOptions({"--restore-backup", "20240131_2359", "--with-computer-settings"}, "/xdg", "/h");
  ASSERT_TRUE(r.ok) << r.error;
  commands = startCommandsOf(r.options);
  EXPECT_TRUE(commands.restoreComputerSettings);
  EXPECT_FALSE(commands.importComputerSettings) << "no import to take them along";
  EXPECT_FALSE(commands.stopAfterCommands);
}

}  // namespace
}  // namespace talvo
