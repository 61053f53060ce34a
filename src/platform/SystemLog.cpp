#include "platform/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace talvo {

namespace {
// Set while an observer runs on this thread, so that a line it logs cannot
// re-enter it (or the lock held around it).
thread_local bool insideObserver = false;
}  // namespace

SystemLog& SystemLog::shared() {
  // Never destroyed: threads may still log while the process exits.
  static SystemLog* const log = new SystemLog();
  return *log;
}

SystemLog::SystemLog() : writer_(&::syslog) {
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
    std::fprintf(stderr, "%s[%ld]: %s\n", kIdentity, static_cast<long>(getpid()), line.c_str());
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

void SystemLog::setSyslogWriter(SyslogWriter writer) {
  std::lock_guard lock(mutex_);
  writer_ = writer ? writer : &::syslog;
}

}  // namespace talvo
