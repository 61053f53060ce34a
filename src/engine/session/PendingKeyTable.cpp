/*
 * Keeps one entry per address (the offered key and the time of its last packet) in a slot vector
 * whose entries are linked from oldest to newest, finds them through a keyed-hash index, and
 * counts entries per host in a second hash table. `record` looks the address up: a hit refreshes
 * time, key and recency; a miss checks the overall and per-host caps, evicts the oldest entry when
 * full, then fills a reused or new slot and updates the list, the index and the host count. `take`
 * and `sweep` go through `remove`, which undoes all three. Both hash tables double to stay at most
 * half full and delete by backward shift, so no tombstones are needed.
 */
#include "engine/session/PendingKeyTable.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace talvo {

namespace {

// A power of two, so `& mask` replaces a modulo, and every doubling keeps the size a power of two.
constexpr std::size_t kFirstTableSize = 64;

// Whether `home` lies cyclically in (hole, position]: then the slot at
// `position` may not move back into the hole.
bool staysAfterHole(std::size_t home, std::size_t hole, std::size_t position) {
  // Example with 8 slots, hole 6 and position 1 (wrapped): a home of 7, 0 or 1 stays put, because
  // moving that entry into slot 6 would place it before its home, where probing from its home
  // never reaches it; a home of 3 may move back.
  return hole <= position ? (hole < home && home <= position) : (hole < home || home <= position);
}

}  // namespace

PendingKeyTable::PendingKeyTable(std::size_t perHost, std::size_t overall) : perHost_(perHost), overall_(overall) {
  if (sodium_init() < 0) std::abort();  // a broken installation, not outside input
  // libsodium must be initialised before `randombytes_buf` is used.
  randombytes_buf(hashKey_.data(), hashKey_.size());
}

PendingKeyTable::Address PendingKeyTable::compact(const PeerAddress& address) {
  Address result;
  const auto& ip = address.address();
  if (ip.is_v4()) {
    // An IPv4 host becomes its IPv4-mapped IPv6 form, so one 16-byte layout serves both families
    // and the scope stays 0.
    result.host = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4()).to_bytes();
  } else {
    result.host = ip.to_v6().to_bytes();
    result.scope = static_cast<std::uint32_t>(ip.to_v6().scope_id());
  }
  result.port = address.port();
  return result;
}

std::uint64_t PendingKeyTable::hashOf(const Address& address) const {
  // Padding bytes would have unspecified values, so two equal addresses could hash differently.
  static_assert(sizeof(Address) == 24, "hashed whole: no padding");
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(&address), sizeof address, hashKey_.data());
  std::uint64_t value = 0;
  // Only the low bits are used, through `& mask`; the byte order of this copy only needs to be the
  // same for every call.
  std::memcpy(&value, out.data(), sizeof value);
  return value;
}

std::uint32_t PendingKeyTable::findIndex(const Address& address) const {
  // Returns before computing `mask`, which would wrap around on an empty table. The loop below
  // always ends because the table is at most half full, so an empty slot exists.
  if (index_.empty()) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hashOf(address) & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = index_[i];
    if (slot == kNone) return kNone;
    if (entries_[slot].address == address) return static_cast<std::uint32_t>(i);
  }
}

void PendingKeyTable::insertIndex(std::uint32_t entry) {
  // Example: with 32 entries in 64 slots, adding the 33rd gives 66 > 64, so the table doubles to
  // 128 and every live slot is probed in again. On the first insert, 2 > 0 allocates 64 slots.
  // `size_` still counts entries before the new one.
  if ((size_ + 1) * 2 > index_.size()) {
    std::vector<std::uint32_t> old = std::move(index_);
    index_.assign(std::max(kFirstTableSize, old.size() * 2), kNone);
    const std::size_t mask = index_.size() - 1;
    for (const std::uint32_t slot : old) {
      if (slot == kNone) continue;
      std::size_t i = hashOf(entries_[slot].address) & mask;
      while (index_[i] != kNone) i = (i + 1) & mask;
      index_[i] = slot;
    }
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hashOf(entries_[entry].address) & mask;
  while (index_[i] != kNone) i = (i + 1) & mask;
  index_[i] = entry;
}

void PendingKeyTable::eraseIndexAt(std::uint32_t position) {
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = position;
  // Walks the cluster after the removed slot; each entry that may move back fills the hole, and
  // the hole moves to where that entry was. `position` must be a found position.
  for (std::size_t i = (hole + 1) & mask; index_[i] != kNone; i = (i + 1) & mask) {
    const std::size_t home = hashOf(entries_[index_[i]].address) & mask;
    if (staysAfterHole(home, hole, i)) continue;
    index_[hole] = index_[i];
    hole = i;
  }
  index_[hole] = kNone;
}

PendingKeyTable::HostCount* PendingKeyTable::findHost(const Address& host) {
  if (hosts_.empty()) return nullptr;
  const std::size_t mask = hosts_.size() - 1;
  // A count of 0 marks an empty slot, so probing stops there. The pointer returned points into
  // `hosts_` and is invalid after `addHost` grows it.
  for (std::size_t i = hashOf(host) & mask; hosts_[i].count != 0; i = (i + 1) & mask) {
    if (hosts_[i].host == host) return &hosts_[i];
  }
  return nullptr;
}

void PendingKeyTable::addHost(const Address& host) {
  if (HostCount* found = findHost(host)) {
    ++found->count;
    return;
  }
  // Growth depends on the number of distinct hosts, not on the number of entries.
  if ((hostsUsed_ + 1) * 2 > hosts_.size()) {
    std::vector<HostCount> old = std::move(hosts_);
    hosts_.assign(std::max(kFirstTableSize, old.size() * 2), HostCount{});
    const std::size_t mask = hosts_.size() - 1;
    for (const HostCount& counted : old) {
      if (counted.count == 0) continue;
      std::size_t i = hashOf(counted.host) & mask;
      while (hosts_[i].count != 0) i = (i + 1) & mask;
      hosts_[i] = counted;
    }
  }
  const std::size_t mask = hosts_.size() - 1;
  std::size_t i = hashOf(host) & mask;
  while (hosts_[i].count != 0) i = (i + 1) & mask;
  hosts_[i] = HostCount{host, 1};
  ++hostsUsed_;
}

void PendingKeyTable::dropHost(const Address& host) {
  HostCount* found = findHost(host);
  // An unknown host is ignored; a host whose count is still above zero keeps its slot.
  if (!found || --found->count > 0) return;
  const std::size_t mask = hosts_.size() - 1;
  // Same backward-shift deletion as `eraseIndexAt`, with the hole found from the pointer's offset
  // in `hosts_`.
  std::size_t hole = static_cast<std::size_t>(found - hosts_.data());
  for (std::size_t i = (hole + 1) & mask; hosts_[i].count != 0; i = (i + 1) & mask) {
    const std::size_t home = hashOf(hosts_[i].host) & mask;
    if (staysAfterHole(home, hole, i)) continue;
    hosts_[hole] = hosts_[i];
    hole = i;
  }
  hosts_[hole] = HostCount{};
  --hostsUsed_;
}

void PendingKeyTable::unlink(std::uint32_t slot) {
  Entry& entry = entries_[slot];
  if (entry.older != kNone) {
    entries_[entry.older].newer = entry.newer;
  } else {
    // A removed oldest entry makes its newer neighbour the oldest; the same holds at the newest
    // end below.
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
  // An empty list gains its first entry at both ends.
  if (oldest_ == kNone) oldest_ = slot;
}

void PendingKeyTable::remove(std::uint32_t slot) {
  unlink(slot);
  // The address is copied and the index entry erased before the slot goes to `free_`, where
  // `record` may reuse it and overwrite the address.
  const Address address = entries_[slot].address;
  eraseIndexAt(findIndex(address));
  Address host = address;
  // The host count is keyed by the address with port 0, as in `record`.
  host.port = 0;
  dropHost(host);
  free_.push_back(slot);
  --size_;
}

PendingKeyTable::Outcome PendingKeyTable::record(const PeerAddress& peer, const PublicKey* key, double now) {
  const Address address = compact(peer);
  if (const std::uint32_t position = findIndex(address); position != kNone) {
    const std::uint32_t slot = index_[position];
    Entry& entry = entries_[slot];
    // A packet without the key's length bytes takes no key and leaves the
    // recorded one as it is.
    if (key) {
      entry.key = *key;
      entry.hasKey = true;
    }
    entry.lastReceive = now;
    unlink(slot);
    linkNewest(slot);
    return Outcome::Refreshed;
  }
  // With no room at all, evicting would pass `kNone` to `remove`; this is reported as
  // `RefusedHostFull`.
  if (overall_ == 0) return Outcome::RefusedHostFull;
  Address host = address;
  host.port = 0;
  // The host share is checked before eviction, so a refused packet evicts nothing. Example with
  // `perHost_` 4: a fifth port of one host is refused even when the table has room.
  if (const HostCount* counted = findHost(host); counted && counted->count >= perHost_) {
    return Outcome::RefusedHostFull;
  }
  Outcome outcome = Outcome::Added;
  if (size_ >= overall_) {
    // Freeing the oldest slot first means the free list refills it at once, so `entries_` never
    // grows past `overall_`.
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
  // `insertIndex` hashes `entries_[slot].address`, so the address must be written first, and its
  // growth test expects `size_` not yet incremented.
  insertIndex(slot);
  addHost(host);
  ++size_;
  return outcome;
}

std::optional<std::optional<PublicKey>> PendingKeyTable::take(const PeerAddress& peer) {
  // The outer optional tells whether an entry existed; the inner one tells whether that entry held
  // a key.
  const std::uint32_t position = findIndex(compact(peer));
  if (position == kNone) return std::nullopt;
  const std::uint32_t slot = index_[position];
  std::optional<PublicKey> key;
  // The key is copied before `remove` hands the slot back for reuse.
  if (entries_[slot].hasKey) key = entries_[slot].key;
  remove(slot);
  return std::optional<std::optional<PublicKey>>(std::in_place, key);
}

std::size_t PendingKeyTable::sweep(double now, double idleLimit) {
  std::size_t removed = 0;
  // Every refresh moves its entry to the newest end with `lastReceive` set to `now`, so the walk
  // can stop at the first entry younger than the limit. Example: now 100, limit 30: entries last
  // seen at 70 or earlier are dropped.
  while (oldest_ != kNone && now - entries_[oldest_].lastReceive >= idleLimit) {
    remove(oldest_);
    ++removed;
  }
  if (size_ == 0) {
    // A flood is over: its memory goes back.
    std::vector<Entry>().swap(entries_);
    std::vector<std::uint32_t>().swap(free_);
    std::vector<std::uint32_t>().swap(index_);
    std::vector<HostCount>().swap(hosts_);
    hostsUsed_ = 0;
    oldest_ = newest_ = kNone;
  }
  return removed;
}

}  // namespace talvo
