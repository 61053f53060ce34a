#pragma once

// Summary log lines for events that come in floods (sessions refused or
// dropped before login, failed logins): the first event after a quiet
// interval is reported at once, later ones are counted and reported together
// at most once per interval, with the number of source hosts and the first
// few of them. Never a credential: only counts and host texts.
//
// Threads: any; one lock of its own (a leaf lock).

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace talvo {

class FloodReport {
 public:
  // `what` starts the line ("Failed logins"); `interval` in seconds.
  explicit FloodReport(std::string what, double interval = 10.0, std::size_t hostsShown = 5,
                       std::size_t hostsTracked = 4096);

  // Counts one event; returns the line to log when one is due.
  std::optional<std::string> record(const std::string& host, double now);
  // The line for what was counted since the last one, when one is due.
  std::optional<std::string> flush(double now);

  std::size_t total() const;

 private:
  std::optional<std::string> lineIfDueLocked(double now);

  const std::string what_;
  const double interval_;
  const std::size_t hostsShown_;
  const std::size_t hostsTracked_;

  mutable std::mutex mutex_;
  std::size_t count_ = 0;                  // guarded by mutex_
  std::size_t total_ = 0;                  // guarded by mutex_
  std::unordered_set<std::string> hosts_;  // guarded by mutex_
  std::vector<std::string> shown_;         // guarded by mutex_
  bool hostsOverflowed_ = false;           // guarded by mutex_
  double since_ = 0;                       // guarded by mutex_
  std::optional<double> lastLine_;         // guarded by mutex_
};

}  // namespace talvo
