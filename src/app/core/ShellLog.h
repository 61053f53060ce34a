#pragma once

// The log view's lines: the last 200, oldest first, each "<date> <time> -
// <message>\n". The view's text is always these lines joined, so a line
// that falls out is removed from the start of the view by its length.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace talvo {

class ShellLog {
 public:
  static constexpr std::size_t kMaxLines = 200;

  struct Added {
    std::string line;
    std::size_t removedChars = 0;  // length of the line that fell out, 0 when none
  };

  Added add(const std::string& message, std::chrono::system_clock::time_point when);
  const std::deque<std::string>& lines() const { return lines_; }
  std::string text() const;

  // The local date in the short form and the time with seconds, as the
  // user's locale writes them.
  static std::string timeText(std::chrono::system_clock::time_point when);

 private:
  std::deque<std::string> lines_;
};

}  // namespace talvo
