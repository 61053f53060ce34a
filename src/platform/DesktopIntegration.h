#pragma once

// What a desktop offers an always-running server besides its window: the
// permission to capture audio, keeping the process from being slowed down,
// starting with the user's session, and opening a web address in the user's
// browser. Each is a small interface so that the shell's rules can be tested
// with stand-ins; the Linux forms are below.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"

namespace talvo {

// ---- Audio capture permission ----

enum class CaptureAuthorization { notDetermined, restricted, denied, authorized, notOffered };

class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  virtual CaptureAuthorization status() = 0;
  // Asks the user; `answer` may be called on any thread.
  virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
};

// Linux has no per-application capture permission: whoever may open the
// sound device (the audio group, the sound server's policy) may record, and
// the device layer reports a refusal when it opens the device. So the
// permission is always granted here.
class GrantedMicrophonePermission final : public MicrophonePermission {
 public:
  CaptureAuthorization status() override { return CaptureAuthorization::authorized; }
  void requestAccess(std::function<void(bool)> answer) override { answer(true); }
};

// ---- Keeping the process from being slowed down ----

class ProcessActivity {
 public:
  virtual ~ProcessActivity() = default;
  // Held for the life of the process.
  virtual void beginLatencyCritical(const std::string& reason) = 0;
};

// Nothing to do on Linux: the kernel neither naps nor ends an idle
// background process, so there is no assertion to take. (Real-time
// scheduling of the audio threads is the audio layer's business.)
class LinuxProcessActivity final : public ProcessActivity {
 public:
  void beginLatencyCritical(const std::string&) override {}
};

// ---- Starting with the user's session ----

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual FileResult setStartAtLogin(bool start) = 0;
  virtual bool startsAtLogin() const = 0;
};

// An XDG autostart entry: <folder>/talvo-server.desktop, which every
// freedesktop session starts at login. The folder is
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
class XdgAutostart final : public LoginItems {
 public:
  static constexpr const char* kEntryName = "talvo-server.desktop";

  // `command`: the executable, then its arguments.
  XdgAutostart(std::filesystem::path autostartFolder, std::vector<std::string> command);
  // The folder from XDG_CONFIG_HOME and HOME; empty when neither is set.
  static std::filesystem::path defaultFolder(const char* xdgConfigHome, const char* home);

  FileResult setStartAtLogin(bool start) override;
  bool startsAtLogin() const override;
  std::filesystem::path entryPath() const { return folder_ / kEntryName; }
  // The entry's text, every word of the command quoted as desktop entries
  // ask, so a path with spaces stays one argument.
  std::string entryText() const;

 private:
  std::filesystem::path folder_;
  std::vector<std::string> command_;
};

// ---- Opening a web address ----

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the desktop; false with `error` when it could not.
  virtual bool openUrl(const std::string& url, std::string& error) = 0;
};

// Only https addresses made of printable characters are opened, so that
// nothing but a web page can be asked for.
bool isOpenableWebAddress(const std::string& url);

// Starts the desktop's opener (xdg-open) with the address as its one
// argument: posix_spawnp with an argument vector, no shell in between, and
// the child reaped on a thread of its own. Nothing is downloaded or run by
// the server itself.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  bool openUrl(const std::string& url, std::string& error) override;

 private:
  std::string program_;
};

}  // namespace talvo
