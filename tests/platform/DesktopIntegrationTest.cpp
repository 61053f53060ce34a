// The Linux stand-ins for the desktop: the autostart entry and the opener of
// web addresses (started with an argument vector, never through a shell).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/DesktopIntegration.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder in the temp directory, named from the process id and the test
// name, so separate tests and concurrent runs never share files.
class DesktopIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-desktop-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes whatever an earlier run left when it ended before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    // Reads the whole file into one string.
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
};

TEST_F(DesktopIntegrationTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  // The command words hold a space, a '%' and a '$', so the quoting and escaping of the Exec line
  // are checked.
  XdgAutostart autostart(dir_ / "autostart", {"/opt/talvo server/bin/talvo-server", "--config-dir", "/srv/100%$x"});
  EXPECT_FALSE(autostart.startsAtLogin());
  ASSERT_TRUE(autostart.setStartAtLogin(true));
  EXPECT_TRUE(autostart.startsAtLogin());
  const std::string entry = read(dir_ / "autostart" / "talvo-server.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // Each word quoted; a space stays inside its word, '$' is escaped and '%'
  // doubled so that nothing is read as a field code.
  EXPECT_NE(entry.find("Exec=\"/opt/talvo server/bin/talvo-server\" \"--config-dir\" \"/srv/100%%\\$x\"\n"),
            std::string::npos)
      << entry;
  // Turning it off deletes the .desktop file, and startsAtLogin() then reports false.
  ASSERT_TRUE(autostart.setStartAtLogin(false));
  EXPECT_FALSE(autostart.startsAtLogin());
  EXPECT_FALSE(fs::exists(dir_ / "autostart" / "talvo-server.desktop"));
  // Removing what is not there is fine.
  EXPECT_TRUE(autostart.setStartAtLogin(false));
}

TEST_F(DesktopIntegrationTest, TheAutostartFolderFollowsTheXdgConfigHome) {
  // XDG_CONFIG_HOME wins when set; an empty value falls back to the home folder's .config; with
  // neither, the folder is an empty path.
  EXPECT_EQ(XdgAutostart::defaultFolder("/x/config", "/home/u"), fs::path("/x/config/autostart"));
  EXPECT_EQ(XdgAutostart::defaultFolder("", "/home/u"), fs::path("/home/u/.config/autostart"));
  EXPECT_EQ(XdgAutostart::defaultFolder(nullptr, nullptr), fs::path());
  // With no folder at all, enabling reports failure instead of writing anywhere.
  XdgAutostart nowhere({}, {"talvo-server"});
  EXPECT_FALSE(nowhere.setStartAtLogin(true));
}

TEST_F(DesktopIntegrationTest, OnlyPrintableHttpsAddressesAreOpenable) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Only the first address passes: plain http, the file scheme, an empty host, a space, a newline
  // and an option-like word are each refused.
  for (const Case c : {Case{"https://maker.invalid/Manuals/Talvo_Manual3-en.pdf", true},
                       Case{"http://maker.invalid/", false}, Case{"file:///etc/passwd", false}, Case{"https://", false},
                       Case{"https://a b", false}, Case{"https://a\nb", false}, Case{"--help", false}}) {
    EXPECT_EQ(isOpenableWebAddress(c.url), c.ok) << c.url;
  }
}

TEST_F(DesktopIntegrationTest, TheOpenerGetsTheAddressAsItsOneArgument) {
  // A stand-in opener that writes its arguments, one a line.
  const fs::path program = dir_ / "opener";
  const fs::path out = dir_ / "args";
  // The script writes to a .tmp file and then renames it, so once `out` exists its content is
  // complete, which the polling below relies on.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out.string()
                         << ".tmp && mv " << out.string() << ".tmp " << out.string() << "\n";
  fs::permissions(program, fs::perms::owner_all);
  XdgUrlOpener opener(program.string());
  std::string error;
  // Shell characters stay part of the one argument.
  const std::string url = "https://maker.invalid/a?x=1;touch$IFS/tmp/no&y=`id`";
  ASSERT_TRUE(opener.openUrl(url, error)) << error;
  // The script may still be running when openUrl returns, so wait up to 500 × 10 ms = 5 s for the
  // renamed file.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read(out), url + "\n");

  // A refused address and an opener that cannot be started both return false, each with its own
  // text in `error`.
  EXPECT_FALSE(opener.openUrl("file:///etc/passwd", error));
  EXPECT_NE(error.find("Not a web address"), std::string::npos);
  XdgUrlOpener missing((dir_ / "no-such-opener").string());
  EXPECT_FALSE(missing.openUrl("https://maker.invalid/", error));
  EXPECT_NE(error.find("Cannot start"), std::string::npos);
}

TEST(MicrophonePermission, LinuxGrantsCaptureAndAnswersARequestWithYes) {
  GrantedMicrophonePermission permission;
  EXPECT_EQ(permission.status(), CaptureAuthorization::authorized);
  bool answered = false;
  permission.requestAccess([&](bool granted) { answered = granted; });
  // The callback has already run with true by the time requestAccess returns.
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace talvo
