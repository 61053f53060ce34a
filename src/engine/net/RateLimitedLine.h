#pragma once

// A line that outside input can make the server print (a packet or a
// monitoring message that fails to open), printed at most once per interval
// so that a sender of garbage cannot flood the output or the journal. Lines
// that come within the interval are left out and counted; the count is
// printed before the next line that is let through, or on its own by
// `flush` once the interval has passed.
//
// Threads: any; one leaf lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

class RateLimitedLine {
 public:
  // `what` names the lines in the count ("Weird catch error").
  explicit RateLimitedLine(std::string what, double interval = 1.0);

  // The text to print now for `line` (each line ending in a newline), or
  // nothing when it is left out.
  std::optional<std::string> offer(std::string_view line, double now);
  // The count of lines left out since the last printed text, when the
  // interval has passed and there are any.
  std::optional<std::string> flush(double now);
  // The count of lines left out since the last printed text, whether or
  // not the interval has passed: for an owner that is going away.
  std::optional<std::string> flushAll();

  std::uint64_t leftOut() const;

 private:
  std::string countLineLocked();

  const std::string what_;
  const double interval_;
  mutable std::mutex mutex_;
  std::optional<double> lastPrinted_;  // guarded by mutex_
  std::uint64_t pendingLeftOut_ = 0;   // guarded by mutex_
  std::uint64_t leftOut_ = 0;          // guarded by mutex_: since start
};

}  // namespace talvo
