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
// An entry takes about 130 bytes with its share of the two hash tables
// (address and per-host count), so 131,072 of them (five seconds of 25,000
// forged packets a second) stay under 20 MB.
//
// Not thread-safe: the owner's lock (the engine's criticalLock) guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/net/PeerAddress.h"
#include "engine/net/SessionCrypto.h"

namespace talvo {

class PendingKeyTable {
 public:
  enum class Outcome {
    Added,
    Refreshed,        // the address had an entry: its time (and key, when given) replaced
    RefusedHostFull,  // the host holds its share already: nothing kept
    AddedDroppingOldest,
  };

  PendingKeyTable(std::size_t perHost, std::size_t overall);

  // Records the key packet of `address`; `key` null when the packet's
  // length bytes were wrong: the address is recorded (or refreshed) and a
  // key it already has stays.
  Outcome record(const PeerAddress& address, const PublicKey* key, double now);
  bool contains(const PeerAddress& address) const { return findIndex(compact(address)) != kNone; }
  // Removes the entry of `address`. nullopt when there was none; otherwise
  // the key it held (nullopt inside when it held none).
  std::optional<std::optional<PublicKey>> take(const PeerAddress& address);
  // Drops entries silent for `idleLimit` seconds or more; returns how many.
  std::size_t sweep(double now, double idleLimit);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return overall_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // An address in 24 bytes: the host in IPv6 form (IPv4 mapped), its scope,
  // the port (0 for a host's key). No padding bytes: it is hashed whole.
  struct Address {
    std::array<std::uint8_t, 16> host{};
    std::uint32_t scope = 0;
    std::uint16_t port = 0;
    std::uint16_t zero = 0;
    bool operator==(const Address&) const = default;
  };
  struct Entry {
    Address address;
    PublicKey key{};
    double lastReceive = 0;
    std::uint32_t older = kNone;  // towards the least recently refreshed
    std::uint32_t newer = kNone;
    bool hasKey = false;
  };
  struct HostCount {
    Address host;
    std::uint32_t count = 0;  // 0: a free slot
  };

  static Address compact(const PeerAddress& address);
  std::uint64_t hashOf(const Address& address) const;
  // Position in index_ of the entry for `address`, or kNone.
  std::uint32_t findIndex(const Address& address) const;
  void insertIndex(std::uint32_t entry);
  void eraseIndexAt(std::uint32_t position);
  HostCount* findHost(const Address& host);
  void addHost(const Address& host);
  void dropHost(const Address& host);
  void unlink(std::uint32_t slot);
  void linkNewest(std::uint32_t slot);
  void remove(std::uint32_t slot);

  const std::size_t perHost_;
  const std::size_t overall_;
  // A key of this table's own for the address hash, so that no sender can
  // choose addresses that pile up on one probe chain.
  std::array<std::uint8_t, 16> hashKey_{};
  std::vector<Entry> entries_;       // grows up to overall_, slots reused
  std::vector<std::uint32_t> free_;  // slots of removed entries
  std::size_t size_ = 0;
  // Open addressing with linear probing, at most half full: entry slots by
  // address, and the per-host counts.
  std::vector<std::uint32_t> index_;
  std::vector<HostCount> hosts_;
  std::size_t hostsUsed_ = 0;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
};

}  // namespace talvo
