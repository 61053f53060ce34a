#include "engine/audio/TickCatchUp.h"

#include <algorithm>

namespace talvo {

namespace {

using std::chrono::nanoseconds;

// A block comes at the device's pace when it comes between half a block and
// two and a half blocks after the one before: callbacks jitter, and a device
// whose hardware period is two blocks hands over two at once every other
// period. A block sooner than that belongs to a burst; one later is late.
bool atDevicePace(nanoseconds gap, nanoseconds interval) { return 2 * gap >= interval && 2 * gap <= 5 * interval; }

}  // namespace

nanoseconds TickSchedule::followTimer(nanoseconds now, nanoseconds interval) {
  driver_ = Driver::Timer;
  timerInterval_ = std::max(interval, nanoseconds(1));
  // A period a little behind (what a device's blocks still owed) runs with
  // the timer's first tick; a longer gap had nothing ticking at all (no
  // device, or one that failed), and the timer starts from now.
  if (!next_ || now - *next_ > kTickCatchUpBound) next_ = now;
  return *next_;
}

TickCatchUpPlan TickSchedule::timerFired(nanoseconds now) {
  TickCatchUpPlan plan;
  plan.interval = timerInterval_;
  // A late timer fires once more at once for the periods it collapsed,
  // which ran already: nothing is owed then. Nor is anything once a device
  // drives the ticks (a timer run that raced its cancelling).
  if (driver_ != Driver::Timer || !next_ || now < *next_) return plan;
  const std::int64_t owed = (now - *next_) / timerInterval_ + 1;
  plan.behind = now - *next_;
  plan.firstDue = *next_;
  if (plan.behind > kTickCatchUpBound) {
    plan.skipped = static_cast<std::uint64_t>(owed - 1);
  } else {
    plan.periods = static_cast<std::uint32_t>(owed - 1);
  }
  plan.own = *next_ + (owed - 1) * timerInterval_;
  next_ = *plan.own + timerInterval_;
  return plan;
}

void TickSchedule::followDevice() {
  driver_ = Driver::Device;
  lastArrival_.reset();
  lastBehind_ = nanoseconds::zero();
}

TickCatchUpPlan TickSchedule::blockArrived(nanoseconds arrival, nanoseconds interval) {
  TickCatchUpPlan plan;
  plan.interval = std::max(interval, nanoseconds(1));
  if (driver_ != Driver::Device) followDevice();
  if (!next_) next_ = arrival;
  nanoseconds behind = arrival - *next_;
  if (lastArrival_ && atDevicePace(arrival - *lastArrival_, plan.interval)) {
    // Behind at this block and at the one before, though this one kept the
    // pace: that many periods' blocks are lost, not held.
    const nanoseconds owed = std::min(behind, lastBehind_);
    const std::int64_t periods = owed / plan.interval;
    if (periods > 0) {
      plan.behind = owed;
      plan.firstDue = *next_;
      if (owed > kTickCatchUpBound) {
        plan.skipped = static_cast<std::uint64_t>(periods);
      } else {
        plan.periods = static_cast<std::uint32_t>(periods);
      }
      *next_ += periods * plan.interval;
      behind -= periods * plan.interval;
    }
  }
  plan.own = *next_;
  *next_ += plan.interval;
  lastArrival_ = arrival;
  lastBehind_ = behind;
  return plan;
}

}  // namespace talvo
