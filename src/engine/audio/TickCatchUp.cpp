#include "engine/audio/TickCatchUp.h"

#include <algorithm>

namespace talvo {

namespace {
constexpr std::int64_t kDeviceBurstBlocks = 2;
}  // namespace

void TimerCatchUp::reset(std::chrono::nanoseconds firstDue, std::chrono::nanoseconds interval) {
  next_ = firstDue;
  interval_ = std::max(interval, std::chrono::nanoseconds(1));
}

TickCatchUpPlan TimerCatchUp::due(std::chrono::nanoseconds now) {
  TickCatchUpPlan plan;
  plan.interval = interval_;
  // A late timer fires once more at once for the periods it collapsed,
  // which ran already: nothing is owed then.
  if (now < next_) return plan;
  const std::int64_t owed = (now - next_) / interval_ + 1;
  plan.behind = now - next_;
  if (plan.behind > kTickCatchUpBound) {
    plan.skipped = static_cast<std::uint64_t>(owed - 1);
    plan.periods = 1;
    plan.firstDue = next_ + (owed - 1) * interval_;
  } else {
    plan.periods = static_cast<std::uint32_t>(owed);
    plan.firstDue = next_;
  }
  next_ = plan.firstDue + static_cast<std::int64_t>(plan.periods) * interval_;
  return plan;
}

TickCatchUpPlan DeviceCatchUp::arrived(std::chrono::nanoseconds arrival, std::chrono::nanoseconds interval) {
  TickCatchUpPlan plan;
  plan.interval = std::max(interval, std::chrono::nanoseconds(1));
  const std::optional<std::chrono::nanoseconds> last = last_;
  last_ = arrival;
  if (!last || arrival <= *last) return plan;
  // Callbacks jitter by a fraction of a block, and many devices deliver two
  // blocks back to back every other period (a hardware period of two
  // blocks): a gap counts as missed blocks only from two whole blocks on
  // (rounded to the nearest), else a device that is merely bursty would
  // get ticks it never asked for.
  const std::int64_t blocks = (arrival - *last + plan.interval / 2) / plan.interval;
  if (blocks <= kDeviceBurstBlocks) return plan;
  const std::int64_t missed = blocks - 1;
  plan.behind = arrival - *last - plan.interval;
  plan.firstDue = *last + plan.interval;
  if (plan.behind > kTickCatchUpBound) {
    plan.skipped = static_cast<std::uint64_t>(missed);
  } else {
    plan.periods = static_cast<std::uint32_t>(missed);
  }
  return plan;
}

}  // namespace talvo
