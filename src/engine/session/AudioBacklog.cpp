/*
 * Keeps a ring of preallocated byte slots: push copies a packet in at head_ plus count_, evicting
 * the oldest when full, and take swaps out the slot at head_. draining_ makes push return true
 * only once per drain; take clears it when the ring is empty.
 */
#include "engine/session/AudioBacklog.h"

#include <algorithm>

namespace talvo {

// A capacity of zero is raised to one so the modulo below never divides by zero.
AudioBacklog::AudioBacklog(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {
  for (auto& slot : slots_) slot.reserve(kSlotBytes);
  current_.reserve(kSlotBytes);
}

bool AudioBacklog::push(ByteSpan packet) {
  std::lock_guard lock(mutex_);
  if (packet.size() > kSlotBytes) {
    ++dropped_;
    return false;
  }
  if (count_ == slots_.size()) {
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++dropped_;
  }
  auto& slot = slots_[(head_ + count_) % slots_.size()];
  slot.assign(packet.begin(), packet.end());
  ++count_;
  if (draining_) return false;
  draining_ = true;
  return true;
}

ByteSpan AudioBacklog::take() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) {
    draining_ = false;
    return {};
  }
  // Swapping keeps both buffers' reserved room: nothing is allocated.
  current_.swap(slots_[head_]);
  slots_[head_].clear();
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return ByteSpan(current_.data(), current_.size());
}

std::size_t AudioBacklog::waiting() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::uint64_t AudioBacklog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace talvo
