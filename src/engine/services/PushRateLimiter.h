#pragma once

// At most `burst` pushes to one target user within any `window`: a client
// (or a script on a logged-in computer) cannot turn the relay into a pager
// that rings a device without end. Targets are named by their user name in
// upper case; the table holds only targets with a push inside the window.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace talvo {

class PushRateLimiter {
 public:
  PushRateLimiter(std::size_t burst = 3, double windowSeconds = 30.0) : burst_(burst), window_(windowSeconds) {}

  // True when a push to `target` at `now` (seconds) is allowed; counts it.
  bool allow(const std::string& target, double now);
  std::size_t trackedTargets() const { return recent_.size(); }

 private:
  const std::size_t burst_;
  const double window_;
  std::unordered_map<std::string, std::deque<double>> recent_;
};

}  // namespace talvo
