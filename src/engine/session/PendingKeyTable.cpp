#include "engine/session/PendingKeyTable.h"

namespace talvo {

PendingKeyTable::PendingKeyTable(std::size_t perHost, std::size_t overall) : perHost_(perHost), overall_(overall) {}

void PendingKeyTable::unlink(std::uint32_t slot) {
  Entry& entry = entries_[slot];
  if (entry.older != kNone) {
    entries_[entry.older].newer = entry.newer;
  } else {
    oldest_ = entry.newer;
  }
  if (entry.newer != kNone) {
    entries_[entry.newer].older = entry.older;
  } else {
    newest_ = entry.older;
  }
  entry.older = entry.newer = kNone;
}

void PendingKeyTable::linkNewest(std::uint32_t slot) {
  Entry& entry = entries_[slot];
  entry.older = newest_;
  entry.newer = kNone;
  if (newest_ != kNone) entries_[newest_].newer = slot;
  newest_ = slot;
  if (oldest_ == kNone) oldest_ = slot;
}

void PendingKeyTable::remove(std::uint32_t slot) {
  unlink(slot);
  const PeerAddress address = entries_[slot].address;
  index_.erase(address);
  if (auto it = perHostCount_.find(hostOf(address)); it != perHostCount_.end() && --it->second == 0) {
    perHostCount_.erase(it);
  }
  free_.push_back(slot);
}

PendingKeyTable::Outcome PendingKeyTable::record(const PeerAddress& address, const PublicKey* key, double now) {
  if (const auto it = index_.find(address); it != index_.end()) {
    Entry& entry = entries_[it->second];
    entry.hasKey = key != nullptr;
    if (key) entry.key = *key;
    entry.lastReceive = now;
    unlink(it->second);
    linkNewest(it->second);
    return Outcome::Refreshed;
  }
  if (overall_ == 0) return Outcome::RefusedHostFull;
  const PeerAddress host = hostOf(address);
  if (const auto it = perHostCount_.find(host); it != perHostCount_.end() && it->second >= perHost_) {
    return Outcome::RefusedHostFull;
  }
  Outcome outcome = Outcome::Added;
  if (index_.size() >= overall_) {
    remove(oldest_);
    outcome = Outcome::AddedDroppingOldest;
  }
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& entry = entries_[slot];
  entry.address = address;
  entry.hasKey = key != nullptr;
  entry.key = key ? *key : PublicKey{};
  entry.lastReceive = now;
  linkNewest(slot);
  index_.emplace(address, slot);
  ++perHostCount_[host];
  return outcome;
}

std::optional<std::optional<PublicKey>> PendingKeyTable::take(const PeerAddress& address) {
  const auto it = index_.find(address);
  if (it == index_.end()) return std::nullopt;
  const Entry& entry = entries_[it->second];
  std::optional<PublicKey> key;
  if (entry.hasKey) key = entry.key;
  remove(it->second);
  return std::optional<std::optional<PublicKey>>(std::in_place, key);
}

std::size_t PendingKeyTable::sweep(double now, double idleLimit) {
  std::size_t removed = 0;
  while (oldest_ != kNone && now - entries_[oldest_].lastReceive >= idleLimit) {
    remove(oldest_);
    ++removed;
  }
  if (index_.empty()) {
    // A flood is over: its memory goes back.
    std::vector<Entry>().swap(entries_);
    std::vector<std::uint32_t>().swap(free_);
    decltype(index_)().swap(index_);
    decltype(perHostCount_)().swap(perHostCount_);
  }
  return removed;
}

}  // namespace talvo
