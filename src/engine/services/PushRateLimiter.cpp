#include "engine/services/PushRateLimiter.h"

#include <iterator>

namespace talvo {

bool PushRateLimiter::allow(const std::string& target, double now) {
  // Targets whose pushes all lie outside the window are forgotten.
  for (auto it = recent_.begin(); it != recent_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    it = times.empty() ? recent_.erase(it) : std::next(it);
  }
  auto& times = recent_[target];
  if (times.size() >= burst_) return false;
  times.push_back(now);
  return true;
}

}  // namespace talvo
