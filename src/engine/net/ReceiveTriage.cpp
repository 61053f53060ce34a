/*
 * Tracks a shedding state from how full the receive queue is, with separate enter and leave
 * thresholds, and counts dropped datagrams in atomics. A summary line is built under a mutex at
 * most once per interval. The atomic nextLine_ lets countDrop skip the lock while no line can be
 * due.
 */
#include "engine/net/ReceiveTriage.h"

#include <cmath>

namespace talvo {

ReceiveTriage::ReceiveTriage(ReceiveTriageThresholds thresholds, double summaryInterval)
    : thresholds_(thresholds), interval_(summaryInterval) {}

// With the default thresholds, a fill of 0.30 moves None to NewKeys. 0.15 stays in NewKeys, and
// 0.05 returns to None. 0.70 enters AllButSessions. 0.50 stays there, 0.35 steps back to NewKeys,
// and 0.05 goes straight to None.
ReceiveShedding ReceiveTriage::update(double queueFill) {
  switch (shedding_) {
    case ReceiveShedding::None:
      if (queueFill >= thresholds_.enterAllButSessions) {
        shedding_ = ReceiveShedding::AllButSessions;
      } else if (queueFill >= thresholds_.enterNewKeys) {
        shedding_ = ReceiveShedding::NewKeys;
      }
      break;
    case ReceiveShedding::NewKeys:
      if (queueFill >= thresholds_.enterAllButSessions) {
        shedding_ = ReceiveShedding::AllButSessions;
      } else if (queueFill < thresholds_.leaveNewKeys) {
        shedding_ = ReceiveShedding::None;
      }
      break;
    case ReceiveShedding::AllButSessions:
      if (queueFill < thresholds_.leaveNewKeys) {
        shedding_ = ReceiveShedding::None;
      } else if (queueFill < thresholds_.leaveAllButSessions) {
        shedding_ = ReceiveShedding::NewKeys;
      }
      break;
  }
  return shedding_;
}

std::optional<std::string> ReceiveTriage::countDrop(DatagramKind kind, double now) {
  (kind == DatagramKind::ClientPublicKey ? droppedKeys_ : droppedOthers_).fetch_add(1, std::memory_order_relaxed);
  // nextLine_ starts at 0, so the first drop takes the lock. A stale lower value only costs a
  // lock, since the check is repeated under it.
  if (now < nextLine_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return lineIfDueLocked(now);
}

std::optional<std::string> ReceiveTriage::flush(double now) {
  std::lock_guard lock(mutex_);
  return lineIfDueLocked(now);
}

std::optional<std::string> ReceiveTriage::lineIfDueLocked(double now) {
  const std::uint64_t keys = droppedKeys_.load(std::memory_order_relaxed);
  const std::uint64_t others = droppedOthers_.load(std::memory_order_relaxed);
  // Returns nothing when no new drops have been counted, and leaves the timer as it was.
  if (keys == reportedKeys_ && others == reportedOthers_) return std::nullopt;
  if (lastLine_ && now - *lastLine_ < interval_) return std::nullopt;
  std::string line = "Datagrams dropped under load: " + std::to_string(keys - reportedKeys_) +
                     " key packets from new addresses, " + std::to_string(others - reportedOthers_) +
                     " other datagrams from addresses without a login";
  // Only a span of a second or more is named. A first line has none, and 12.6 s reads "in the last
  // 13 s".
  const double span = lastLine_ ? now - *lastLine_ : 0.0;
  if (span >= 1.0) line += " in the last " + std::to_string(static_cast<long long>(std::lround(span))) + " s";
  reportedKeys_ = keys;
  reportedOthers_ = others;
  lastLine_ = now;
  // Published last, after the counts and the time of this line are stored.
  nextLine_.store(now + interval_, std::memory_order_relaxed);
  return line;
}

}  // namespace talvo
