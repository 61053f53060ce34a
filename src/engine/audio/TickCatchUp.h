#pragma once

// The stamps of the ticks, whatever drives them (the fallback timer or a
// device's blocks), and the periods a late tick still owes.
//
// A tick's stamp is the sampling clock's, as a media stream's time stamp
// is: every tick stands for the period after the one before, so each
// listener's time stamps step by one period and never run backwards or
// repeat, across stalls, late blocks, bursts and a change of what drives
// the ticks. The stamps are never held against the host clock: a card
// whose crystal runs fast leads the host clock without bound, and that
// lead must delay nothing (the fallback timer's first tick runs at once).
//
// While a device drives the ticks, its blocks are the clock: one tick per
// block, whatever the drift between its clock and the host's. Only blocks
// it really lost are caught up: the card reports an overflow, or its blocks
// stop for longer than its learnt pace (DevicePace) and then come at that
// pace again instead of as a burst of the blocks it held.
//
// A late period is run, not folded into the next one: a period that never
// runs is a frame that every listener is owed and never gets. The missed
// periods run back to back as soon as the tick's thread gets the processor,
// without device input; only a stall longer than the bound skips them,
// since a client's jitter buffer has long given up on frames that late.
//
// Pure bookkeeping, no clock of its own: the caller passes the times.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/audio/DevicePace.h"

namespace talvo {

// The longest stall the tick catches up on: ten 10 ms periods.
inline constexpr std::chrono::nanoseconds kTickCatchUpBound = std::chrono::milliseconds(100);

struct TickCatchUpPlan {
  // Run `periods` ticks back to back without device input, the first
  // stamped `firstDue`, each `interval` after the one before.
  std::chrono::nanoseconds firstDue{};
  std::chrono::nanoseconds interval{};
  std::uint32_t periods = 0;
  // Periods owed beyond the bound: not run at all (the stamps move past
  // them, as a stream's do over a gap).
  std::uint64_t skipped = 0;
  // How far behind the ticks had fallen (the stall's length).
  std::chrono::nanoseconds behind{};
  // Then the event's own tick, stamped `own`: the device block's, or the
  // timer's latest period. None when the event owes nothing (a late timer
  // firing again for the periods that already ran).
  std::optional<std::chrono::nanoseconds> own;
  // When the own tick was due on the host clock (a block's arrival, the
  // timer's period), for measuring how late its packets leave; caught-up
  // period k was due `periods - k` intervals before it.
  std::chrono::nanoseconds ownDue{};
};

class TickSchedule {
 public:
  // The timer drives the ticks from `now` on, one every `interval`; the
  // answer is its first due moment on the host clock. That is at once,
  // whatever the stamps' lead, unless the timer already runs and its next
  // period is still ahead (a new period length keeps its schedule). The
  // periods since the ticks stopped (by the device's own pace, or the
  // timer's schedule) run with the timer's first tick when they are within
  // the bound; beyond it the stamps move past them.
  std::chrono::nanoseconds followTimer(std::chrono::nanoseconds now, std::chrono::nanoseconds interval);
  // The timer fired at `now`: every period due by then that has not run,
  // the last of them being the timer's own tick.
  TickCatchUpPlan timerFired(std::chrono::nanoseconds now);

  // A device's blocks drive the ticks from its next block on; its pace is
  // learnt afresh (a new set-up), the stamps go on where they are.
  void followDevice();
  // A block of length `interval` arrived at `arrival`; `overflowed`: the
  // device reports that input was lost before it.
  //
  // Each block stands for the period after the last one ticked. A block
  // that comes whole periods after its place in the device's learnt pace is
  // either the first of a burst of blocks the device held (they pay for
  // their own periods) or the first after blocks it lost; which of the two
  // shows only at the next block that keeps the pace: still as far behind,
  // the periods between were lost, and they run before its own tick. A
  // reported overflow settles it at once.
  TickCatchUpPlan blockArrived(std::chrono::nanoseconds arrival, std::chrono::nanoseconds interval,
                               bool overflowed = false);

  // The device's learnt block length (zero before its first block): for
  // measurements and tests.
  std::chrono::nanoseconds devicePeriod() const;

 private:
  enum class Driver : std::uint8_t { None, Timer, Device };
  // The stamp of the next tick: the first tick ever takes the host clock's
  // moment, every later one the period after the one before.
  std::chrono::nanoseconds nextStamp(std::chrono::nanoseconds now);
  // Owed periods beyond the bound are skipped, within it run.
  static void settle(TickCatchUpPlan& plan, std::int64_t owed, std::chrono::nanoseconds interval);

  Driver driver_ = Driver::None;
  std::optional<std::chrono::nanoseconds> next_;
  // The timer: its period and when its next period is due (host clock).
  std::chrono::nanoseconds timerInterval_{};
  std::optional<std::chrono::nanoseconds> timerDue_;
  // The device: its learnt pace, its last block's arrival, and how many
  // periods late that block came.
  DevicePace pace_;
  std::chrono::nanoseconds lastArrival_{};
  std::int64_t lastLate_ = 0;
  std::uint64_t blocksFollowed_ = 0;  // since the device took over
};

}  // namespace talvo
