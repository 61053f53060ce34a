#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace talvo {

// The system log writer: syslog(3) under the identity "Brenwick", daemon
// facility, with the process id, and a copy on standard error. Messages are
// always passed as data ("%s"), never as a format.
class SystemLog {
 public:
  enum class Level { Error, Warning, Notice, Info, Debug };
  // The shape of syslog(3); tests put a recorder in its place.
  using SyslogWriter = void (*)(int priority, const char* format, ...);

  static SystemLog& shared();

  // Lines from several threads are written whole and reach the observer in
  // the order they reach syslog.
  void write(Level level, std::string_view message);
  void error(std::string_view m) { write(Level::Error, m); }
  void warning(std::string_view m) { write(Level::Warning, m); }
  void notice(std::string_view m) { write(Level::Notice, m); }
  void info(std::string_view m) { write(Level::Info, m); }
  void debug(std::string_view m) { write(Level::Debug, m); }

  // Tests and the shell can watch log lines; pass nullptr to stop. Once this
  // returns, the previous observer is no longer called. Lines that an
  // observer writes itself reach syslog but not the observer.
  void setObserver(std::function<void(Level, const std::string&)> observer);
  // Quiets standard error (syslog still receives every line).
  void setEchoToStderr(bool echo);
  // Replaces the call to syslog(3); nullptr restores it.
  void setSyslogWriter(SyslogWriter writer);

  static int priorityOf(Level level);

  static constexpr const char* kIdentity = "Brenwick";

 private:
  SystemLog();
  std::mutex mutex_;  // guards the fields below and orders whole lines
  std::function<void(Level, const std::string&)> observer_;
  bool echo_ = true;
  SyslogWriter writer_;
};

}  // namespace talvo
