#include "platform/audio/VirtualCardClock.h"

#include <algorithm>

namespace talvo {

void VirtualCardClock::start(Time firstDue, int bufferBlocks) {
  nextDue_ = firstDue;
  releaseAt_ = Time{};
  bufferBlocks_ = std::max(bufferBlocks, 1);
  burst_ = 0;
}

VirtualCardClock::Step VirtualCardClock::wake(Time now, Duration period) {
  Step step;
  if (period <= Duration::zero() || now < nextDue_ || now < releaseAt_) return step;
  // The block due at nextDue_ and every one that fell due since are
  // recorded and unread.
  std::int64_t held = (now - nextDue_) / period + 1;
  if (held > bufferBlocks_) {
    step.dropped = held - bufferBlocks_;
    nextDue_ += step.dropped * period;
    held = bufferBlocks_;
  }
  step.deliver = true;
  nextDue_ += period;
  if (held <= 1) {
    burst_ = 0;
  } else if (++burst_ == kBurstBlocks) {
    releaseAt_ = now + period / 2;
  } else if (burst_ > kBurstBlocks) {
    // The pace runs on its own schedule, not from each wake: a reader that
    // wakes late for a paced block takes every block the pace has released
    // by then, so a busy machine still drains the backlog at twice the
    // card's pace.
    releaseAt_ += period / 2;
    // Held up again while paced: what it missed since is a new burst, not
    // a debt of the pace taken all at once.
    if (now - releaseAt_ >= period) burst_ = 1;
  }
  return step;
}

void VirtualCardClock::passTime(Time now, Duration period) {
  burst_ = 0;
  if (period <= Duration::zero() || now < nextDue_) return;
  nextDue_ += ((now - nextDue_) / period + 1) * period;
}

}  // namespace talvo
