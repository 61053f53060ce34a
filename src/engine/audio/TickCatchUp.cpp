#include "engine/audio/TickCatchUp.h"

#include <algorithm>

namespace talvo {

using std::chrono::nanoseconds;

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
  // A timer started again (the engine restarted its tick) owes the periods
  // its own schedule missed: a short gap runs with its first tick, over a
  // longer one nothing ticked at all and the stamps move past it, as a
  // stream's do over a gap. After a device nothing is owed.
  std::int64_t owed = 0;
  if (driver_ == Driver::Timer && timerDue_ && now > *timerDue_) {
    const std::int64_t gap = (now - *timerDue_) / timerInterval_;
    if (gap * length <= kTickCatchUpBound) {
      owed = gap;
    } else if (next_) {
      *next_ += gap * length;
    }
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

void TickSchedule::followDevice() { driver_ = Driver::Device; }

TickCatchUpPlan TickSchedule::callbackArrived(nanoseconds arrival, nanoseconds interval) {
  if (driver_ != Driver::Device) followDevice();
  TickCatchUpPlan plan;
  plan.interval = std::max(interval, nanoseconds(1));
  plan.own = nextStamp(arrival);
  plan.ownDue = arrival;
  *next_ += plan.interval;
  return plan;
}

}  // namespace talvo
