/*
 * Writes or removes a freedesktop autostart entry that starts the server's command at login, and
 * opens https addresses by spawning a desktop opener program. entryText quotes each command word
 * for the Exec line, setStartAtLogin writes that text atomically or deletes the file, and
 * startsAtLogin only checks that the entry file exists. openUrl checks the address with
 * isOpenableWebAddress before anything is spawned.
 */
#include "platform/DesktopIntegration.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvo {

XdgAutostart::XdgAutostart(std::filesystem::path autostartFolder, std::vector<std::string> command)
    : folder_(std::move(autostartFolder)), command_(std::move(command)) {}

std::filesystem::path XdgAutostart::defaultFolder(const char* xdgConfigHome, const char* home) {
  // An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls back to HOME.
  if (xdgConfigHome && *xdgConfigHome) return std::filesystem::path(xdgConfigHome) / "autostart";
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

std::string XdgAutostart::entryText() const {
  std::string exec;
  for (const std::string& word : command_) {
    // Inside quotes the desktop-entry rules reserve these four; a percent
    // sign would start a field code, so it is doubled.
    std::string quoted = "\"";
    for (char c : word) {
      // A line break would end the Exec value early, so it is dropped; for example the word a"b%
      // becomes "a\"b%%".
      if (c == '\n' || c == '\r') continue;
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    quoted += '"';
    exec += (exec.empty() ? "" : " ") + quoted;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Talvo Server\n"
         "Comment=Intercom server\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

FileResult XdgAutostart::setStartAtLogin(bool start) {
  if (folder_.empty()) return FileResult::failure("No autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  const std::filesystem::path entry = entryPath();
  if (start) return writeFileAtomically(entry, entryText(), 0644);
  std::error_code ec;
  // Removing an entry that does not exist reports no error, so turning off an entry that is
  // already absent succeeds.
  std::filesystem::remove(entry, ec);
  if (ec) return FileResult::failure("Cannot remove " + entry.string() + ": " + ec.message());
  return {};
}

bool XdgAutostart::startsAtLogin() const {
  std::error_code ec;
  return !folder_.empty() && std::filesystem::is_regular_file(entryPath(), ec);
}

bool isOpenableWebAddress(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool XdgUrlOpener::openUrl(const std::string& url, std::string& error) {
  if (!isOpenableWebAddress(url)) {
    error = "Not a web address that can be opened: " + url;
    return false;
  }
  // posix_spawnp takes non-const char pointers, so the argument vector points into local copies
  // that live until the call returns.
  std::string program = program_;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    error = "Cannot start " + program_ + ": " + std::strerror(rc);
    return false;
  }
  // The opener hands the address to the browser and ends; reap it so no
  // zombie is left behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace talvo
