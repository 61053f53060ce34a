#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace talvo {

// The system log writer: syslog(3) under the identity "Brenwick", daemon
// facility, with the process id, and a copy on standard error that starts
// with the local time and its offset ("2026-12-15T11:40:02.123+0100"), since
// a terminal or a plain file has no time of its own. Messages are always
// passed as data ("%s"), never as a format.
class SystemLog {
 public:
  enum class Level { Error, Warning, Notice, Info, Debug };
  // The shape of syslog(3); tests put a recorder in its place.
  using SyslogWriter = void (*)(int priority, const char* format, ...);
  // Where the standard-error copy takes its time; tests give a fixed one.
  using TimeSource = std::chrono::system_clock::time_point (*)();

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
  // Replaces the clock of the standard-error copy; nullptr restores it.
  void setTimeSource(TimeSource source);

  // "YYYY-MM-DDTHH:MM:SS.mmm+HHMM" in the local time zone.
  static std::string timeStamp(std::chrono::system_clock::time_point time);

  static int priorityOf(Level level);

  static constexpr const char* kIdentity = "Brenwick";

 private:
  SystemLog();
  std::mutex mutex_;  // guards the fields below and orders whole lines
  std::function<void(Level, const std::string&)> observer_;
  bool echo_ = true;
  SyslogWriter writer_;
  TimeSource timeSource_;
};

}  // namespace talvo
