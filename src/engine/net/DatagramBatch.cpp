/*
 * Copies each datagram into the next fixed slot and records a view of that copy with its
 * destination.
 */
#include "engine/net/DatagramBatch.h"

#include <algorithm>

namespace talvo {

bool DatagramBatch::add(ByteSpan datagram, const PeerAddress& to) {
  if (full() || datagram.size() > kMaxOutgoingDatagram) return false;
  auto& storage = bytes_[count_];
  std::copy(datagram.begin(), datagram.end(), storage.begin());
  views_[count_] = OutgoingDatagram{ByteSpan(storage.data(), datagram.size()), to};
  ++count_;
  return true;
}

}  // namespace talvo
