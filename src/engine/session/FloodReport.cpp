/*
 * Counts events under one mutex and turns them into at most one summary line per interval. Both
 * record and flush end in lineIfDueLocked, which emits a line only when something was counted and
 * the interval has passed. Emitting resets the per-line count and host lists; total_ keeps
 * growing.
 */
#include "engine/session/FloodReport.h"

#include <cmath>

namespace talvo {

FloodReport::FloodReport(std::string what, double interval, std::size_t hostsShown, std::size_t hostsTracked)
    : what_(std::move(what)), interval_(interval), hostsShown_(hostsShown), hostsTracked_(hostsTracked) {}

std::optional<std::string> FloodReport::record(const std::string& host, double now) {
  std::lock_guard lock(mutex_);
  // since_ marks the first event of the current line, so the span reported later covers only the
  // events it counts.
  if (count_ == 0) since_ = now;
  ++count_;
  ++total_;
  if (hosts_.size() < hostsTracked_) {
    if (hosts_.insert(host).second && shown_.size() < hostsShown_) shown_.push_back(host);
  } else if (!hosts_.contains(host)) {
    hostsOverflowed_ = true;
  }
  return lineIfDueLocked(now);
}

std::optional<std::string> FloodReport::flush(double now) {
  std::lock_guard lock(mutex_);
  return lineIfDueLocked(now);
}

std::size_t FloodReport::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::optional<std::string> FloodReport::lineIfDueLocked(double now) {
  if (count_ == 0) return std::nullopt;
  // With no earlier line, the line is due at once.
  if (lastLine_ && now - *lastLine_ < interval_) return std::nullopt;
  std::string line = what_ + ": " + std::to_string(count_) + " from " + (hostsOverflowed_ ? "more than " : "") +
                     std::to_string(hosts_.size()) + (hosts_.size() == 1 ? " host (" : " hosts (");
  for (std::size_t i = 0; i < shown_.size(); ++i) line += (i ? ", " : "") + shown_[i];
  // For example, 7 hosts with 5 shown gives the five names followed by ", ...".
  if (hosts_.size() > shown_.size()) line += ", ...";
  line += ")";
  const double span = now - since_;
  if (span >= 1.0) line += " in the last " + std::to_string(static_cast<long long>(std::lround(span))) + " s";
  count_ = 0;
  hosts_.clear();
  shown_.clear();
  hostsOverflowed_ = false;
  lastLine_ = now;
  return line;
}

}  // namespace talvo
