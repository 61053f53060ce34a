/*
 * Decides from four environment variables whether the process can open a display. displayReachable
 * accepts an off-screen Qt platform at once, then tries the Wayland socket, then an X connection
 * through libxcb loaded at run time, and joins the reasons of the attempts that failed.
 */
#include "platform/DisplayProbe.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace talvo {

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool offscreen(const DisplayEnvironment& environment) {
  return environment.qpaPlatform == "offscreen" || environment.qpaPlatform == "minimal";
}

// A Wayland compositor listens on a socket in the runtime folder (or at the
// absolute path the variable names).
bool waylandReachable(const DisplayEnvironment& environment, std::string& why) {
  // Only called with a non-empty WAYLAND_DISPLAY. A relative name is joined to the runtime folder:
  // wayland-0 with /run/u gives /run/u/wayland-0.
  std::string path = environment.waylandDisplay;
  if (path.front() != '/') {
    if (environment.runtimeDir.empty()) {
      why = "WAYLAND_DISPLAY is set but XDG_RUNTIME_DIR is not";
      return false;
    }
    path = environment.runtimeDir + "/" + path;
  }
  sockaddr_un address{};
  // The path and its terminating zero byte must both fit in sun_path, hence >= rather than >.
  if (path.size() >= sizeof address.sun_path) {
    why = "the Wayland socket path is too long";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "no socket for the Wayland display";
    return false;
  }
  // The socket is closed at once; only whether the compositor accepts the connection matters.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!connected) why = "the Wayland display " + environment.waylandDisplay + " does not answer";
  return connected;
}

// An X server is asked through the library the toolkit itself connects
// with, loaded only for the question so that the server does not link it.
bool x11Reachable(const DisplayEnvironment& environment, std::string& why) {
  // RTLD_LOCAL keeps the library's symbols out of the process's global lookup; the library is
  // closed again before returning.
  void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    why = "the X display " + environment.display + " cannot be asked (libxcb.so.1 is missing)";
    return false;
  }
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
  bool reachable = false;
  // If any of the three symbols is missing, the display counts as unreachable.
  if (connect && hasError && disconnect) {
    void* connection = connect(environment.display.c_str(), nullptr);
    // xcb_connect always returns a connection object, an errored one when
    // the server cannot be reached.
    reachable = connection != nullptr && hasError(connection) == 0;
    if (connection != nullptr) disconnect(connection);
  }
  ::dlclose(library);
  if (!reachable) why = "the X display " + environment.display + " does not answer";
  return reachable;
}

}  // namespace

DisplayEnvironment displayEnvironmentOfProcess() {
  return {environmentValue("DISPLAY"), environmentValue("WAYLAND_DISPLAY"), environmentValue("XDG_RUNTIME_DIR"),
          environmentValue("QT_QPA_PLATFORM")};
}

bool displayNamed(const DisplayEnvironment& environment) {
  return !environment.display.empty() || !environment.waylandDisplay.empty();
}

bool displayReachable(const DisplayEnvironment& environment, std::string& why) {
  if (offscreen(environment)) return true;
  std::string waylandWhy;
  if (!environment.waylandDisplay.empty() && waylandReachable(environment, waylandWhy)) return true;
  std::string x11Why;
  if (!environment.display.empty() && x11Reachable(environment, x11Why)) return true;
  // With both displays named and both failing, the reasons are joined as "Wayland reason; X
  // reason"; with only one tried, its reason is used alone.
  why = waylandWhy.empty() ? x11Why : x11Why.empty() ? waylandWhy : waylandWhy + "; " + x11Why;
  // Reached when neither variable is set, since then no attempt left a reason.
  if (why.empty()) why = "no display is named";
  return false;
}

}  // namespace talvo
