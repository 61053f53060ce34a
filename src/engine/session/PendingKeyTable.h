#pragma once

// Key packets from addresses that have no session yet. Such a packet costs
// one compact entry here (address, offered key, time) and nothing more: the
// key agreement and the session object wait until the address first sends
// a packet that needs a session (a sealed packet, a login) and the entry is
// taken. A key packet has no reply, so the client sees no difference; a
// flood of forged key packets from ever new sources only cycles this table.
//
// Entries are capped per host (a fair share) and overall; a full table
// makes room by dropping its least recently refreshed entry, so a real
// client's key, refreshed by its retries, outlives a flood's single shots.
// The sweep drops entries silent for the idle limit, as it drops sessions.
//
// Not thread-safe: the owner's lock (the engine's criticalLock) guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/net/PeerAddress.h"
#include "engine/net/SessionCrypto.h"

namespace talvo {

class PendingKeyTable {
 public:
  enum class Outcome {
    Added,
    Refreshed,        // the address had an entry: key and time replaced
    RefusedHostFull,  // the host holds its share already: nothing kept
    AddedDroppingOldest,
  };

  PendingKeyTable(std::size_t perHost, std::size_t overall);

  // Records the key packet of `address`; `key` null when the packet's
  // length bytes were wrong (the address is recorded without a key).
  Outcome record(const PeerAddress& address, const PublicKey* key, double now);
  bool contains(const PeerAddress& address) const { return index_.contains(address); }
  // Removes the entry of `address`. nullopt when there was none; otherwise
  // the key it held (nullopt inside when it held none).
  std::optional<std::optional<PublicKey>> take(const PeerAddress& address);
  // Drops entries silent for `idleLimit` seconds or more; returns how many.
  std::size_t sweep(double now, double idleLimit);

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return overall_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Entry {
    PeerAddress address;
    PublicKey key{};
    double lastReceive = 0;
    std::uint32_t older = kNone;  // towards the least recently refreshed
    std::uint32_t newer = kNone;
    bool hasKey = false;
  };

  static PeerAddress hostOf(const PeerAddress& address) { return PeerAddress(address.address(), 0); }
  void unlink(std::uint32_t slot);
  void linkNewest(std::uint32_t slot);
  void remove(std::uint32_t slot);

  const std::size_t perHost_;
  const std::size_t overall_;
  std::vector<Entry> entries_;       // grows up to overall_, slots reused
  std::vector<std::uint32_t> free_;  // slots of removed entries
  std::unordered_map<PeerAddress, std::uint32_t, PeerAddressHash> index_;
  std::unordered_map<PeerAddress, std::uint32_t, PeerAddressHash> perHostCount_;  // keyed by host, port 0
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
};

}  // namespace talvo
