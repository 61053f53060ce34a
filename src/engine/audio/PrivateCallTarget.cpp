#include "engine/audio/PrivateCallTarget.h"

#include <cstring>

#include "model/StringHelpers.h"

namespace talvo {

bool CallName::assign(std::string_view upper) {
  if (upper.size() > kCapacity) {
    length_ = 0;
    return false;
  }
  if (!upper.empty()) std::memcpy(bytes_.data(), upper.data(), upper.size());
  length_ = upper.size();
  return true;
}

PrivateCallTarget::PrivateCallTarget() { raw_.reserve(255); }

void PrivateCallTarget::set(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!active_.load(std::memory_order_relaxed) || name != raw_) {
    raw_.assign(name);
    usable_ = !name.empty() && upper_.assign(unicodeUpper(name));
  }
  active_.store(true, std::memory_order_release);
}

void PrivateCallTarget::clear() {
  std::lock_guard lock(mutex_);
  active_.store(false, std::memory_order_release);
}

bool PrivateCallTarget::snapshot(CallName& upper) const {
  // Most sessions call nobody: they need not take the lock every tick. A
  // call set meanwhile is seen by the next tick, as it would be had it come
  // just after the lock.
  if (!active_.load(std::memory_order_acquire)) {
    upper.assign({});
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!active_.load(std::memory_order_relaxed)) {
    upper.assign({});
    return false;
  }
  upper.assign(usable_ ? upper_.view() : std::string_view{});
  return true;
}

bool PrivateCallTarget::matches(std::string_view upperName) const {
  std::lock_guard lock(mutex_);
  return active_.load(std::memory_order_relaxed) && usable_ && !upperName.empty() && upper_.view() == upperName;
}

std::string PrivateCallTarget::name() const {
  std::lock_guard lock(mutex_);
  return active_.load(std::memory_order_relaxed) ? raw_ : std::string{};
}

}  // namespace talvo
