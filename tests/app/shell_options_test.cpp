// The menu's file commands on the command line.

#include <gtest/gtest.h>

#include "app/core/HeadlessServer.h"
#include "app/core/ServerOptions.h"

namespace talvo {
namespace {

// Puts every file command, each companion and --no-serve into one argument list, mixing the
// separate-value form with the "=value" form. The last two strings are extra path arguments that
// parseServerOptions takes; this test does not check them.
TEST(ShellFileCommandOptions, EachFileCommandAndItsCompanionsAreRead) {
  const auto r = parseServerOptions(
      {"--import", "a.talvo", "--with-computer-settings", "--export=b.talvo", "--import-users", "u.csv",
       "--reference-user", "Anna Lind", "--enable-imported-users", "--export-users=v.csv", "--no-serve"},
      "/xdg", "/h");
  ASSERT_TRUE(r.ok) << r.error;
  // startCommandsOf collects the parsed file commands into one struct, so every command and
  // companion can be checked against the argument that set it.
  const ShellStartCommands commands = startCommandsOf(r.options);
  EXPECT_EQ(commands.importFile, std::filesystem::path("a.talvo"));
  EXPECT_TRUE(commands.importComputerSettings);
  EXPECT_EQ(commands.exportFile, std::filesystem::path("b.talvo"));
  EXPECT_EQ(commands.importUsersFile, std::filesystem::path("u.csv"));
  EXPECT_EQ(commands.referenceUser, std::optional<std::string>("Anna Lind"));
  EXPECT_TRUE(commands.enableImportedUsers);
  EXPECT_EQ(commands.exportUsersFile, std::filesystem::path("v.csv"));
  EXPECT_TRUE(r.options.noServe);
}

TEST(ShellFileCommandOptions, CompanionsWithoutTheirCommandAndMissingValuesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Each case is either a companion given without its command, or a value-taking option left last
  // with nothing after it. Only a fragment of the error is matched, so the rest of the wording can
  // change.
  const Case cases[] = {
      {{"--with-computer-settings"}, "goes with --import"},    {{"--reference-user", "x"}, "go with --import-users"},
      {{"--enable-imported-users"}, "go with --import-users"}, {{"--export"}, "--export needs a value"},
      {{"--export-users"}, "--export-users needs a value"},    {{"--import-users"}, "--import-users needs a value"},
  };
  for (const Case& c : cases) {
    const auto r = parseServerOptions(c.args, "/xdg", "/h");
    // The first argument labels the failing case in the test output.
    EXPECT_FALSE(r.ok) << c.args[0];
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace talvo
