#include "platform/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

namespace talvo {

namespace {
// Set while an observer runs on this thread, so that a line it logs cannot
// re-enter it (or the lock held around it).
thread_local bool insideObserver = false;

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }
}  // namespace

SystemLog& SystemLog::shared() {
  // Never destroyed: threads may still log while the process exits.
  static SystemLog* const log = new SystemLog();
  return *log;
}

SystemLog::SystemLog() : writer_(&::syslog), timeSource_(&systemNow) {
  // Standard error gets its own copy below (LOG_PERROR would duplicate it and
  // could not be switched off); LOG_CONS keeps lines when syslogd is away.
  openlog(kIdentity, LOG_PID | LOG_CONS, LOG_DAEMON);
}

int SystemLog::priorityOf(Level level) {
  switch (level) {
    case Level::Error:
      return LOG_ERR;
    case Level::Warning:
      return LOG_WARNING;
    case Level::Notice:
      return LOG_NOTICE;
    case Level::Info:
      return LOG_INFO;
    case Level::Debug:
      return LOG_DEBUG;
  }
  return LOG_NOTICE;
}

void SystemLog::write(Level level, std::string_view message) {
  const std::string line(message);
  if (insideObserver) {
    // Nested from an observer: mutex_ is already held by this thread.
    writer_(LOG_DAEMON | priorityOf(level), "%s", line.c_str());
    return;
  }
  std::lock_guard lock(mutex_);
  writer_(LOG_DAEMON | priorityOf(level), "%s", line.c_str());
  if (echo_) {
    const std::string stamp = timeStamp(timeSource_());
    std::fprintf(stderr, "%s %s[%ld]: %s\n", stamp.c_str(), kIdentity, static_cast<long>(getpid()), line.c_str());
  }
  if (observer_) {
    struct ObserverScope {
      ObserverScope() { insideObserver = true; }
      ~ObserverScope() { insideObserver = false; }
    } scope;
    observer_(level, line);
  }
}

void SystemLog::setObserver(std::function<void(Level, const std::string&)> observer) {
  std::function<void(Level, const std::string&)> previous;
  std::lock_guard lock(mutex_);
  previous = std::exchange(observer_, std::move(observer));
}

void SystemLog::setEchoToStderr(bool echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

std::string SystemLog::timeStamp(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%s", date, static_cast<int>(millis), zone);
  return stamp;
}

void SystemLog::setTimeSource(TimeSource source) {
  std::lock_guard lock(mutex_);
  timeSource_ = source ? source : &systemNow;
}

void SystemLog::setSyslogWriter(SyslogWriter writer) {
  std::lock_guard lock(mutex_);
  writer_ = writer ? writer : &::syslog;
}

}  // namespace talvo
