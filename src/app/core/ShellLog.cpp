/*
 * Keeps a bounded, in-memory log of timestamped lines, dropping the oldest once kMaxLines is
 * reached. add() tells the caller how many characters left the front, so a view can trim its copy
 * instead of redrawing it.
 */
#include "app/core/ShellLog.h"

#include <ctime>

namespace talvo {

// Formats the time as local date and time in the locale's format. If the text would not fit in the
// buffer, strftime returns 0 and the result is empty.
std::string ShellLog::timeText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%x %X", &local);
  return std::string(buffer, n);
}

// On a full log with an oldest line of 30 characters, that line is dropped first and removedChars
// is 30.
ShellLog::Added ShellLog::add(const std::string& message, std::chrono::system_clock::time_point when) {
  Added added;
  added.line = timeText(when) + " - " + message + "\n";
  if (lines_.size() >= kMaxLines) {
    added.removedChars = lines_.front().size();
    lines_.pop_front();
  }
  lines_.push_back(added.line);
  return added;
}

std::string ShellLog::text() const {
  std::string all;
  for (const std::string& line : lines_) all += line;
  return all;
}

}  // namespace talvo
