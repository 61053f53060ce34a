#pragma once

// Whether the display that the environment names can be reached, asked
// before the window toolkit starts: the toolkit ends the process when it
// cannot connect, where the server should run without a window instead.

#include <string>

namespace talvo {

struct DisplayEnvironment {
  std::string display;         // DISPLAY
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string runtimeDir;      // XDG_RUNTIME_DIR
  std::string qpaPlatform;     // QT_QPA_PLATFORM
};

DisplayEnvironment displayEnvironmentOfProcess();

// A display is named when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool displayNamed(const DisplayEnvironment& environment);

// True when one of the named displays accepts a connection (or the toolkit
// is told to draw off screen, which needs none); otherwise false with `why`
// saying what was tried.
bool displayReachable(const DisplayEnvironment& environment, std::string& why);

}  // namespace talvo
