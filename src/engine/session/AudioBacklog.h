#pragma once

// A logged-in user's audio packets waiting to be decoded on the user's own
// queue. Bounded: when a client (or, without encryption, anyone sending
// from its address) sends faster than decoding drains, the oldest waiting
// packet is dropped and counted, so memory stays fixed and the decoder
// always works on the newest audio. Slots are allocated once, up front.
//
// One writer (the socket delegate queue) and one drain at a time (the
// user's serial queue); push() tells the writer when to start a drain.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/net/ClientPackets.h"

namespace talvo {

// The jitter buffer holds up to a few hundred milliseconds of audio; a
// burst after a network stall delivers at most that much at once. Twice
// that leaves room; anything beyond is a flood.
inline constexpr std::size_t kAudioBacklogPackets = 32;

class AudioBacklog {
 public:
  // The largest packet kept: an opened datagram never exceeds it.
  static constexpr std::size_t kSlotBytes = 4096;

  explicit AudioBacklog(std::size_t capacity = kAudioBacklogPackets);

  // Copies the packet in (dropping the oldest when full). True when no
  // drain is running: the caller must queue one.
  bool push(ByteSpan packet);
  // The oldest waiting packet, valid until the next take(); an empty span
  // when none is left, which ends the drain (the next push starts another).
  ByteSpan take();

  std::size_t waiting() const;
  std::uint64_t dropped() const;
  std::size_t capacity() const { return slots_.size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> slots_;  // guarded by mutex_
  std::size_t head_ = 0;                          // guarded by mutex_
  std::size_t count_ = 0;                         // guarded by mutex_
  bool draining_ = false;                         // guarded by mutex_
  std::uint64_t dropped_ = 0;                     // guarded by mutex_
  std::vector<std::uint8_t> current_;             // the drain's packet
};

}  // namespace talvo
