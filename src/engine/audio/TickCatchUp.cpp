#include "engine/audio/TickCatchUp.h"

#include <algorithm>

namespace talvo {

namespace {

using std::chrono::nanoseconds;

// A block keeps the device's pace when it comes between half a period and
// two and a half periods after the one before: callbacks jitter, and a
// device whose hardware period is two blocks hands over two at once every
// other period. A block sooner than that belongs to a burst.
bool keepsPace(nanoseconds gap, double period) {
  const auto gapNanos = static_cast<double>(gap.count());
  return 2 * gapNanos >= period && 2 * gapNanos <= 5 * period;
}

}  // namespace

nanoseconds TickSchedule::nextStamp(nanoseconds now) {
  if (!next_) next_ = now;
  return *next_;
}

void TickSchedule::settle(TickCatchUpPlan& plan, std::int64_t owed, nanoseconds interval) {
  if (owed <= 0) return;
  if (plan.behind > kTickCatchUpBound) {
    plan.skipped = static_cast<std::uint64_t>(owed);
  } else {
    plan.periods = static_cast<std::uint32_t>(owed);
  }
  plan.interval = interval;
}

nanoseconds TickSchedule::followTimer(nanoseconds now, nanoseconds interval) {
  const nanoseconds length = std::max(interval, nanoseconds(1));
  if (driver_ == Driver::Timer && timerDue_ && *timerDue_ >= now && *timerDue_ - now <= length) {
    timerInterval_ = length;
    return *timerDue_;
  }
  // The periods that went by since the ticks stopped, measured where they
  // stopped: by the device's own pace (the block it would have sent next),
  // or by the timer's schedule; never by the stamps. A short gap (the
  // devices restarted) is caught up with the timer's first tick; a longer
  // one had nothing ticking at all (a device that failed, a stopped
  // engine), and the stamps move past it, as a stream's do over a gap.
  std::int64_t gap = 0;
  if (driver_ == Driver::Device && pace_.learning()) {
    gap = pace_.periodsLate(now);
  } else if (driver_ == Driver::Timer && timerDue_ && now > *timerDue_) {
    gap = (now - *timerDue_) / timerInterval_;
  }
  std::int64_t owed = 0;
  if (gap > 0 && gap * length <= kTickCatchUpBound) {
    owed = gap;
  } else if (gap > 0 && next_) {
    *next_ += gap * length;
  }
  driver_ = Driver::Timer;
  timerInterval_ = length;
  timerDue_ = now - owed * length;
  return now;
}

TickCatchUpPlan TickSchedule::timerFired(nanoseconds now) {
  TickCatchUpPlan plan;
  plan.interval = timerInterval_;
  // A late timer fires once more at once for the periods it collapsed,
  // which ran already: nothing is owed then. Nor is anything once a device
  // drives the ticks (a timer run that raced its cancelling).
  if (driver_ != Driver::Timer || !timerDue_ || now < *timerDue_) return plan;
  const std::int64_t owed = (now - *timerDue_) / timerInterval_ + 1;
  plan.behind = now - *timerDue_;
  plan.firstDue = nextStamp(*timerDue_);
  settle(plan, owed - 1, timerInterval_);
  plan.own = plan.firstDue + (owed - 1) * timerInterval_;
  plan.ownDue = *timerDue_ + (owed - 1) * timerInterval_;
  next_ = *plan.own + timerInterval_;
  timerDue_ = plan.ownDue + timerInterval_;
  return plan;
}

void TickSchedule::followDevice() {
  driver_ = Driver::Device;
  pace_.reset();
  lastLate_ = 0;
  blocksFollowed_ = 0;
}

TickCatchUpPlan TickSchedule::blockArrived(nanoseconds arrival, nanoseconds interval, bool overflowed) {
  TickCatchUpPlan plan;
  plan.interval = std::max(interval, nanoseconds(1));
  plan.ownDue = arrival;
  if (driver_ != Driver::Device) followDevice();
  nextStamp(arrival);
  if (!pace_.learning() || (blocksFollowed_ == 1 && !overflowed && pace_.periodsLate(arrival) > 0)) {
    // The pace is learnt from the first block, or from the second when the
    // first came early in the device's period (a unit's first callback
    // often comes at once when it starts, before its steady schedule).
    pace_.start(arrival, plan.interval);
    lastLate_ = 0;
  } else {
    std::int64_t late = pace_.periodsLate(arrival);
    std::int64_t owed = 0;
    if (late > 0 && overflowed) {
      owed = late;
    } else if (late > 0 && lastLate_ > 0 && keepsPace(arrival - lastArrival_, pace_.periodNanos())) {
      // Behind at this block and at the one before, though this one kept
      // the pace: that many periods' blocks are lost, not held.
      owed = std::min(late, lastLate_);
    }
    if (owed > 0) {
      plan.behind = owed * plan.interval;
      plan.firstDue = *next_;
      settle(plan, owed, plan.interval);
      *next_ += owed * plan.interval;
      pace_.passPeriods(owed);
      late -= owed;
    }
    // A late block may be the first of a burst: its arrival says nothing
    // of the pace, it only takes its place in it.
    if (late > 0) {
      pace_.passPeriods(1);
    } else {
      pace_.onPace(arrival);
    }
    lastLate_ = late;
  }
  plan.own = *next_;
  *next_ += plan.interval;
  lastArrival_ = arrival;
  ++blocksFollowed_;
  return plan;
}

nanoseconds TickSchedule::devicePeriod() const { return pace_.learning() ? pace_.period() : nanoseconds::zero(); }

}  // namespace talvo
