#pragma once

// What the tests that run the programs themselves give them and read back:
// a free port on 127.0.0.1, an environment without a display (or with one
// that cannot be reached), a folder of their own (TempFolder), and a count
// of lines in what they wrote.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/ZRKUserPreference.h"
#include "support/TempFolder.h"

extern char** environ;

namespace talvo::testing {

// A UDP port on 127.0.0.1 that was free a moment ago (held without address
// reuse while it was asked for, then let go).
inline std::uint16_t freeLoopbackPort() {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket probe(context,
                                     boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A server's preference record for a run on 127.0.0.1: a free port of "lo",
// its HTTP service shut (encryption on).
inline ZRKUserPreference loopbackPreference() {
  ZRKUserPreference preference;
  preference.udpPort = freeLoopbackPort();
  preference.interface = "lo";
  preference.enableEncryption = true;
  return preference;
}

// A file's whole text ("" when it cannot be read).
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's environment without any display, plus `extra`: a program
// started with it runs as on a machine without a screen, whatever the
// machine running the tests has.
inline std::vector<std::string> environmentWithoutDisplay(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("QT_QPA_PLATFORM="))
      continue;
    result.push_back(text);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// A display number no X server on this machine serves: its socket does not
// exist.
inline int unreachableDisplayNumber() {
  int number = 7391;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  return number;
}

// The environment of a windowed server drawn off screen, with its desktop
// folders under `folder`: a display that no X server serves, the desktop's
// settings, and Qt's runtime folder (without one, Qt makes its own in the
// temporary folder and leaves it there).
inline std::vector<std::string> offscreenEnvironment(const std::filesystem::path& folder) {
  const std::filesystem::path runtime = folder / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return environmentWithoutDisplay({"DISPLAY=:" + std::to_string(unreachableDisplayNumber()),
                                    "QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + (folder / "xdg").string(),
                                    "XDG_RUNTIME_DIR=" + runtime.string()});
}

// How often `part` stands in `text`, not overlapping.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace talvo::testing
