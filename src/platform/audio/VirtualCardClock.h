#pragma once

// The timing of one clocked virtual unit, as a sound card has it: its blocks
// fall due one period apart on the card's own clock, whether or not anybody
// reads them; the card keeps the blocks nobody has read yet in a buffer of a
// fixed length, and a reader that comes late gets the blocks it missed,
// oldest first, instead of losing them. Only blocks older than the buffer
// are lost (an overflow). Without the buffer, every stop of the server's
// process longer than one block would cost IP talkers a period of audio,
// since each block the card delivers is one mixing tick and a block never
// delivered is a tick never run.
//
// A plain value with no clock of its own: the clock thread hands it the time
// it woke at, and the tests an emulated one.

#include <chrono>
#include <cstdint>

namespace talvo {

class VirtualCardClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  // Held blocks handed over back to back, at most; the rest of a backlog
  // follows at twice the card's pace. A reader's callback only queues its
  // block for the mixing engine, which keeps ten of them and may still be
  // running ticks of its own when the burst comes: four at once leave it
  // room even when it is behind, and at twice the pace a longer backlog
  // (a 40 ms stop holds four or five blocks of 480 frames, eight or nine
  // of 240; the whole buffer twenty of 240) drains while the engine keeps
  // up with one tick per half period.
  static constexpr int kBurstBlocks = 4;

  // The first block falls due at `firstDue`; the card keeps up to
  // `bufferBlocks` blocks for a late reader (at least one: the block being
  // read).
  void start(Time firstDue, int bufferBlocks);

  struct Step {
    bool deliver = false;      // one block, the oldest held, is handed over now
    std::int64_t dropped = 0;  // blocks lost before it: the buffer overflowed
  };
  // The reader woke at `now`; `period` is one block on the host's clock (it
  // follows the card's clock offset, which may change while it runs).
  Step wake(Time now, Duration period);
  // The card delivers nothing now (stalled or gone): its time passes and
  // nothing is held for later.
  void passTime(Time now, Duration period);
  // When the reader should wake next.
  Time nextWake() const { return nextDue_ > releaseAt_ ? nextDue_ : releaseAt_; }
  // When the oldest block not yet handed over falls (or fell) due.
  Time nextDue() const { return nextDue_; }

 private:
  Time nextDue_{};
  Time releaseAt_{};  // the next held block waits for this while a burst is paced
  int bufferBlocks_ = 1;
  int burst_ = 0;  // held blocks handed over back to back so far
};

}  // namespace talvo
