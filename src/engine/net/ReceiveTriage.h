#pragma once

// What the receive path drops when it cannot keep up, chosen by the server
// rather than left to the kernel, which drops whatever arrives once its
// queue is full: real clients' datagrams as readily as a flood's.
//
// The signal is how full the kernel's receive queue is when a batch is taken
// (ReceiveLoad). As it fills, the server sheds in two steps, cheapest to
// lose first:
//   NewKeys          key packets from addresses without a login (a flood of
//                    forged key exchanges is exactly this; a real client
//                    sends its key again within 250 ms);
//   AllButSessions   also everything else from addresses without a login
//                    (logins, sealed packets of key-only addresses, loss
//                    probes).
// Datagrams from logged-in addresses and discovery probes are always
// handled. Each step is left only once the queue has drained well below
// where it was entered, so the state does not flap from batch to batch.
//
// What was dropped is counted by kind and summarised in a log line at most
// once per interval (the first at once).
//
// Threads: `update`, `keeps` and `countDrop` on the socket delegate queue;
// the counters and the summary from any thread (the summary under a leaf
// lock of its own).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/net/ClientPackets.h"

namespace talvo {

enum class ReceiveShedding { None, NewKeys, AllButSessions };

struct ReceiveTriageThresholds {
  double enterNewKeys = 0.25;
  double leaveNewKeys = 0.10;
  double enterAllButSessions = 0.60;
  double leaveAllButSessions = 0.40;
};

class ReceiveTriage {
 public:
  explicit ReceiveTriage(ReceiveTriageThresholds thresholds = {}, double summaryInterval = 10.0);

  // The shedding state after a batch taken with the kernel queue this full.
  ReceiveShedding update(double queueFill);
  ReceiveShedding shedding() const { return shedding_; }

  // Whether a datagram of `kind` is handled under `shedding`; `fromLoggedIn`
  // is asked only when the answer depends on it.
  template <class IsLoggedIn>
  static bool keeps(ReceiveShedding shedding, DatagramKind kind, IsLoggedIn&& fromLoggedIn) {
    if (shedding == ReceiveShedding::None || kind == DatagramKind::DiscoveryProbe || kind == DatagramKind::Dropped) {
      return true;
    }
    if (shedding == ReceiveShedding::NewKeys && kind != DatagramKind::ClientPublicKey) return true;
    return fromLoggedIn();
  }

  // Counts a datagram dropped here; returns the summary line when one is due.
  std::optional<std::string> countDrop(DatagramKind kind, double now);
  // The summary of what was counted since the last line, when one is due.
  std::optional<std::string> flush(double now);

  std::uint64_t droppedKeyPackets() const { return droppedKeys_.load(std::memory_order_relaxed); }
  std::uint64_t droppedOthers() const { return droppedOthers_.load(std::memory_order_relaxed); }

 private:
  std::optional<std::string> lineIfDueLocked(double now);

  const ReceiveTriageThresholds thresholds_;
  const double interval_;
  ReceiveShedding shedding_ = ReceiveShedding::None;  // the socket delegate queue only

  std::atomic<std::uint64_t> droppedKeys_{0};
  std::atomic<std::uint64_t> droppedOthers_{0};
  // Whether a line may be due: spares the lock on every drop in a flood.
  std::atomic<double> nextLine_{0};

  std::mutex mutex_;
  std::uint64_t reportedKeys_ = 0;    // guarded by mutex_: counts at the last line
  std::uint64_t reportedOthers_ = 0;  // guarded by mutex_
  std::optional<double> lastLine_;    // guarded by mutex_
};

}  // namespace talvo
