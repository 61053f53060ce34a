#pragma once

// Datagrams gathered on one thread and handed to the socket in one system
// call. On the machines this server runs on, the call itself costs more
// than the kernel's work for a small UDP packet (measured on a virtual
// machine: about 4 us a packet sent one by one, under 2 us in batches of
// eight), so the listener pass gathers each thread's packets instead of
// sending them one at a time.
//
// The batch owns copies of its datagrams: a packet may be gathered from a
// buffer that is rewritten before the batch goes out (a session's output
// buffer holds its audio packet and then its keepalive). Eight datagrams
// keep a packet waiting for at most seven other listeners' coding, a
// fraction of a millisecond. Nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/net/ClientPackets.h"
#include "engine/net/PeerAddress.h"
#include "engine/net/SessionCrypto.h"

namespace talvo {

// A datagram to send, by view.
struct OutgoingDatagram {
  ByteSpan bytes;
  PeerAddress to;
};

inline constexpr std::size_t kDatagramBatchCapacity = 8;
// The longest datagram a session is sent: a whole output buffer, sealed.
inline constexpr std::size_t kMaxOutgoingDatagram = SessionCrypto::kMaxPlainLength + kSealOverhead;

class DatagramBatch {
 public:
  DatagramBatch() = default;
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kDatagramBatchCapacity; }
  std::size_t size() const { return count_; }

  // Copies the datagram in; false, keeping nothing, when the batch is full
  // or the datagram longer than any session is sent.
  bool add(ByteSpan datagram, const PeerAddress& to);

  // The gathered datagrams, in the order they were added; the views stay
  // valid until clear().
  std::span<const OutgoingDatagram> datagrams() const { return std::span(views_).first(count_); }
  void clear() { count_ = 0; }

 private:
  std::array<std::array<std::uint8_t, kMaxOutgoingDatagram>, kDatagramBatchCapacity> bytes_{};
  std::array<OutgoingDatagram, kDatagramBatchCapacity> views_{};
  std::size_t count_ = 0;
};

}  // namespace talvo
