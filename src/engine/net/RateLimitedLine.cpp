/*
 * offer and flush share the time of the last print and the pending count under one mutex, so a
 * count line is never printed twice. flushAll leaves the time of the last print unchanged.
 */
#include "engine/net/RateLimitedLine.h"

namespace talvo {

RateLimitedLine::RateLimitedLine(std::string what, double interval) : what_(std::move(what)), interval_(interval) {}

// The caller holds mutex_. Only the pending count is reset; leftOut_ keeps the total since start.
// For example, 3 gives "Weird catch error: 3 lines left out".
std::string RateLimitedLine::countLineLocked() {
  std::string text =
      what_ + ": " + std::to_string(pendingLeftOut_) + (pendingLeftOut_ == 1 ? " line" : " lines") + " left out\n";
  pendingLeftOut_ = 0;
  return text;
}

std::optional<std::string> RateLimitedLine::offer(std::string_view line, double now) {
  std::lock_guard lock(mutex_);
  // A clock that went back counts as the interval having passed.
  if (lastPrinted_ && now >= *lastPrinted_ && now - *lastPrinted_ < interval_) {
    ++pendingLeftOut_;
    ++leftOut_;
    return std::nullopt;
  }
  // The count comes first, so it refers to lines that came before this one.
  std::string text = pendingLeftOut_ > 0 ? countLineLocked() : std::string();
  text.append(line);
  text.push_back('\n');
  lastPrinted_ = now;
  return text;
}

std::optional<std::string> RateLimitedLine::flush(double now) {
  std::lock_guard lock(mutex_);
  // The same interval test as in offer, including the rule for a clock that went back.
  if (pendingLeftOut_ == 0 || (lastPrinted_ && now >= *lastPrinted_ && now - *lastPrinted_ < interval_)) {
    return std::nullopt;
  }
  lastPrinted_ = now;
  return countLineLocked();
}

std::optional<std::string> RateLimitedLine::flushAll() {
  std::lock_guard lock(mutex_);
  if (pendingLeftOut_ == 0) return std::nullopt;
  return countLineLocked();
}

std::uint64_t RateLimitedLine::leftOut() const {
  std::lock_guard lock(mutex_);
  return leftOut_;
}

}  // namespace talvo
