#include "engine/audio/TickCatchUp.h"

#include <algorithm>
#include <cmath>

namespace talvo {

namespace {

using std::chrono::nanoseconds;

// How far the learnt period may stray from the nominal one, and over how
// many periods it is learnt.
constexpr double kClockSpan = 0.002;
constexpr double kClockLearnPeriods = 2048;
// How much of a block's lateness moves the device's clock forward.
constexpr double kClockFollow = 1.0 / 512;
// How far short of a whole period a lateness still counts as one.
constexpr double kWholePeriodMargin = 0.1;
// The most a card's clock may run ahead of the period the schedule holds
// for it (a fast crystal before its period is learnt), per period: blocks
// that come earlier and earlier by that much pay nothing back.
constexpr double kPayBackDrift = 0.0005;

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
  deficitSince_.reset();
  overflowLeast_.reset();
  endPayBack();
}

void TickSchedule::endPayBack() {
  refundable_ = 0;
  pulledBack_ = 0;
  blocksSinceCatchUp_ = 0;
}

void TickSchedule::advanceClock(double periods) {
  ready_ += periods * clockPeriod_;
  earliest_ += periods * clockPeriod_;
  clockPeriods_ += periods;
  // The period is learnt from how the device's clock itself moved over a
  // long stretch: the blocks' earliest moments, not their mean, so that
  // neither the lateness of callbacks nor bursts of held blocks weigh in.
  // It stays within two thousandths of the nominal one: a card's crystal
  // is off by a few hundred parts per million at most, while a device
  // whose callbacks come later and later (a sound server raising its
  // latency under load) would otherwise teach it a slower clock.
  if (clockPeriods_ >= kClockLearnPeriods && !deficitSince_ && !overflowLeast_) {
    const double learnt = (ready_ - clockMark_) / clockPeriods_;
    clockPeriod_ = std::clamp(learnt, nominal_ * (1 - kClockSpan), nominal_ * (1 + kClockSpan));
    clockMark_ = ready_;
    clockPeriods_ = 0;
  }
}

double TickSchedule::lateness(nanoseconds arrival) const {
  return (static_cast<double>(arrival.count() - origin_) - ready_) / clockPeriod_;
}

void TickSchedule::remember(nanoseconds arrival) {
  // An earlier block moves the clock back at once (the device's clock is
  // earlier than its blocks so far showed, as when a unit hands over the
  // blocks it primed at once); a later one moves it forward only a little,
  // so that the clock follows a period learnt a few parts per million off
  // without taking in the lateness of callbacks.
  const double at = static_cast<double>(arrival.count() - origin_);
  ready_ = at < ready_ ? at : ready_ + (at - ready_) * kClockFollow;
  // The earliest moment without that following: a clock that followed
  // callbacks late for a while comes back to it when they are on time
  // again, which says nothing of periods caught up. It stays within a
  // whole period of the clock, so that a card slower than its learnt period
  // does not leave it behind for good.
  const double earliest = std::max(std::min(earliest_, at), ready_ - (1 - kWholePeriodMargin) * clockPeriod_);
  if (refundable_ > 0) pulledBack_ += (earliest_ - earliest) / clockPeriod_;
  earliest_ = earliest;
}

std::int64_t TickSchedule::wholePeriods(double lateness) {
  // Nine tenths of a period and more is a period passed: a callback's usual
  // lateness after its block was ready stays well below that, and a deficit
  // that lasts is measured by its least lateness, which sits at the whole
  // periods lost or a little above.
  return static_cast<std::int64_t>(std::floor(lateness + kWholePeriodMargin));
}

void TickSchedule::catchUp(TickCatchUpPlan& plan, std::int64_t owed, nanoseconds arrival, bool reported) {
  if (!reported && owed > 0) {
    refundable_ += owed;
    refundableUntil_ = arrival + kRefundSpan;
  }
  plan.behind = owed * plan.interval;
  plan.firstDue = *next_;
  settle(plan, owed, plan.interval);
  *next_ += owed * plan.interval;
  advanceClock(static_cast<double>(owed));
  // The blocks of the deficit were remembered nowhere; the device's clock
  // stands where the blocks before it placed it, now that many periods on.
  deficitSince_.reset();
  overflowLeast_.reset();
}

TickCatchUpPlan TickSchedule::blockArrived(nanoseconds arrival, nanoseconds interval, bool overflowed) {
  TickCatchUpPlan plan;
  plan.interval = std::max(interval, nanoseconds(1));
  plan.ownDue = arrival;
  bool remembered = false;
  if (driver_ != Driver::Device) followDevice();
  nextStamp(arrival);
  if (!pace_.learning()) {
    pace_.start(arrival, plan.interval);
    origin_ = arrival.count();
    ready_ = 0;
    earliest_ = 0;
    nominal_ = static_cast<double>(plan.interval.count());
    clockPeriod_ = nominal_;
    clockMark_ = 0;
    clockPeriods_ = 0;
  } else {
    pace_.onPace(arrival);
    const double late = lateness(arrival);
    if (refundable_ > 0 && arrival > refundableUntil_) endPayBack();
    if (refundable_ > 0) ++blocksSinceCatchUp_;
    if (refundable_ > 0 && !overflowed && !overflowLeast_ && wholePeriods(late) < 1) {
      // At the device's clock or ahead of it: the block tells where its
      // clock is, and how far back it has come since the catch-up.
      remember(arrival);
      remembered = true;
      if (pulledBack_ - kPayBackDrift * static_cast<double>(blocksSinceCatchUp_) > 0.5) {
        // The device's clock has come back more than half a period since a
        // deficit was caught up (at once, or a little with each block): this
        // block stands for a period that ran already. It has no tick; the
        // device's clock moves past its period (counted with the catch-up).
        --refundable_;
        pulledBack_ -= 1;
        ready_ += clockPeriod_;
        earliest_ += clockPeriod_;
        if (refundable_ == 0) endPayBack();
        deficitSince_.reset();
        lastArrival_ = arrival;
        plan.refunded = true;
        return plan;
      }
    }
    // A block handed over within half a period of the one before belongs to
    // a burst: it says nothing yet of where the blocks settle.
    const bool atPace = 2 * static_cast<double>((arrival - lastArrival_).count()) >= clockPeriod_;
    if (overflowed || overflowLeast_) {
      overflowLeast_ = std::min(overflowLeast_.value_or(late), late);
      if (!overflowed && atPace) {
        catchUp(plan, std::max<std::int64_t>(wholePeriods(*overflowLeast_), 0), arrival, true);
      }
    } else if (wholePeriods(late) < 1) {
      deficitSince_.reset();
    } else if (!deficitSince_) {
      deficitSince_ = arrival;
      deficitBlocks_ = 1;
      deficitLeast_ = late;
    } else {
      ++deficitBlocks_;
      deficitLeast_ = std::min(deficitLeast_, late);
      if (atPace && deficitBlocks_ >= kDeficitBlocks && arrival - *deficitSince_ >= kDeficitLasting) {
        catchUp(plan, wholePeriods(deficitLeast_), arrival, false);
      }
    }
  }
  // A block of a deficit not settled yet tells nothing of the device's
  // clock; every other block does, an early one too (the device's clock is
  // earlier than its blocks so far showed, as when a unit hands over the
  // blocks it primed at once).
  if (!deficitSince_ && !overflowLeast_ && !remembered) remember(arrival);
  advanceClock(1);
  plan.own = *next_;
  *next_ += plan.interval;
  lastArrival_ = arrival;
  return plan;
}

nanoseconds TickSchedule::devicePeriod() const { return pace_.learning() ? pace_.period() : nanoseconds::zero(); }

}  // namespace talvo
