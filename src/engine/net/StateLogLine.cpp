/*
 * Rate-limits log lines about a changing state with a token bucket. `report` records each new
 * state as a held change, and `writeHeldLocked` spends a token to write the latest state with the
 * count of changes skipped on the way.
 */
#include "engine/net/StateLogLine.h"

#include <algorithm>

namespace talvo {

StateLogLine::StateLogLine(std::string what, std::size_t burst, double interval)
    : what_(std::move(what)),
      burst_(static_cast<double>(std::max<std::size_t>(burst, 1))),
      interval_(interval),
      tokens_(burst_) {}

void StateLogLine::refillLocked(double now) {
  // A clock that went back gives nothing.
  if (refilled_ && now > *refilled_ && interval_ > 0) {
    // Tokens grow by the time passed divided by the interval, up to `burst`: with an interval of
    // 60, the bucket holds 0.5 tokens 30 s after it emptied.
    tokens_ = std::min(burst_, tokens_ + (now - *refilled_) / interval_);
  } else if (interval_ <= 0) {
    tokens_ = burst_;
  }
  if (!refilled_ || now > *refilled_) refilled_ = now;
}

std::optional<std::string> StateLogLine::writeHeldLocked(double now) {
  if (held_ == 0) return std::nullopt;
  refillLocked(now);
  const bool back = latest_ == written_;
  // When the held changes end on the state the log already shows, all of them were left out;
  // otherwise the last one is written now. If A is written and B and C are then held, the line is
  // "C (1 change left out)"; after B and then A again, it is "A (2 changes left out)".
  const std::uint64_t skipped = back ? held_ : held_ - 1;
  // A quiet state that nothing was left out on the way to costs no line.
  if (latest_->empty() && skipped == 0) {
    written_ = latest_;
    held_ = 0;
    return std::nullopt;
  }
  if (tokens_ < 1) return std::nullopt;
  tokens_ -= 1;
  written_ = latest_;
  held_ = 0;
  leftOut_ += skipped;
  const std::string count = std::to_string(skipped) + (skipped == 1 ? " change" : " changes") + " left out";
  if (latest_->empty()) return what_ + ": " + count;
  if (skipped == 0) return *latest_;
  return *latest_ + " (" + count + ")";
}

std::optional<std::string> StateLogLine::report(std::string_view line, double now) {
  std::lock_guard lock(mutex_);
  if (!latest_ || *latest_ != line) {
    latest_ = std::string(line);
    ++held_;
  }
  return writeHeldLocked(now);
}

std::optional<std::string> StateLogLine::flush(double now) {
  std::lock_guard lock(mutex_);
  return writeHeldLocked(now);
}

std::optional<double> StateLogLine::flushDue() const {
  std::lock_guard lock(mutex_);
  if (held_ == 0 || !refilled_) return std::nullopt;
  if (tokens_ >= 1) return *refilled_;
  // Returns when the bucket reaches one token: 0.5 tokens at time 130 with an interval of 60 gives
  // 160.
  return *refilled_ + (1 - tokens_) * interval_;
}

std::uint64_t StateLogLine::leftOut() const {
  std::lock_guard lock(mutex_);
  return leftOut_;
}

}  // namespace talvo
