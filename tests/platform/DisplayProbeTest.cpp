// Whether a named display answers, asked before the window toolkit starts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/DisplayProbe.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A Wayland-style listening socket in a runtime folder of the test's own.
class RuntimeFolder {
 public:
  // The folder is named from the process id so that concurrent test processes do not collide; it
  // is cleared first in case a run left it behind.
  RuntimeFolder() : path_(fs::temp_directory_path() / ("talvo-display-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~RuntimeFolder() {
    if (fd_ >= 0) ::close(fd_);
    // Removing the folder also removes the socket file that bind created.
    fs::remove_all(path_);
  }
  void listen(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (path_ / name).string();
    // The path is copied together with its terminating null.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd_, 1), 0);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST(DisplayProbe, NamedDisplaysAnswerOrSayWhyNot) {
  RuntimeFolder runtime;
  runtime.listen("wayland-7");
  // A display number no X server on this machine serves.
  int number = 7391;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string deadX = ":" + std::to_string(number);

  struct Case {
    const char* name;
    DisplayEnvironment environment;
    bool named;
    bool reachable;
    const char* why;  // part of the reason, when not reachable
  };
  // Going by the cases, the fields are the X display, the Wayland name, the runtime folder and a
  // platform name, where "offscreen" makes any display count as reachable.
  const Case cases[] = {
      {"nothing named", {}, false, false, "no display is named"},
      {"a Wayland socket that listens", {"", "wayland-7", runtime.path(), ""}, true, true, ""},
      {"a Wayland socket that does not exist", {"", "wayland-9", runtime.path(), ""}, true, false, "wayland-9"},
      {"a Wayland name without a runtime folder", {"", "wayland-7", "", ""}, true, false, "XDG_RUNTIME_DIR"},
      {"an X display nobody serves", {deadX, "", "", ""}, true, false, deadX.c_str()},
      {"drawing off screen needs no display", {deadX, "", "", "offscreen"}, true, true, ""},
      {"a dead Wayland name falls back to X, which is dead too",
       {deadX, "wayland-9", runtime.path(), ""},
       true,
       false,
       "wayland-9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayNamed(c.environment), c.named) << c.name;
    std::string why;
    EXPECT_EQ(displayReachable(c.environment, why), c.reachable) << c.name << ": " << why;
    // The reason is checked only on failure; it must contain the case's fragment, such as the
    // missing socket name or the variable XDG_RUNTIME_DIR.
    if (!c.reachable) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

}  // namespace
}  // namespace talvo
