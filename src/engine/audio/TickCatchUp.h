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
// come at their pace again still whole periods behind its clock, and stay
// so, instead of handing over in a burst the blocks it held. A run of late
// callbacks is no loss: real devices on a busy machine hold blocks for a
// few callbacks, or for more than a hundred milliseconds, and then hand
// them over at once.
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

// How long a run of late blocks at the device's pace must last, and how
// many blocks it must hold, before its periods count as lost. Devices on a
// busy machine hold blocks for a few callbacks and more than a hundred
// milliseconds at times, then hand them over at once; a loss shows as a
// deficit that no burst ever pays back.
inline constexpr std::chrono::nanoseconds kDeficitLasting = std::chrono::milliseconds(400);
inline constexpr std::uint32_t kDeficitBlocks = 8;
// How long periods caught up for a lasting deficit can still be paid back
// by the blocks they stood for, should those come after all.
inline constexpr std::chrono::nanoseconds kRefundSpan = std::chrono::seconds(10);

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
  // A device block whose period a catch-up already ran: it has no tick.
  bool refunded = false;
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
  // Each block stands for the period after the last one ticked and gets its
  // tick. Its lateness is measured against the device's clock as its recent
  // blocks show it: the earliest moment each could have been ready (a block
  // is never handed over before it is ready, often after). A late block, or
  // a run of them, is no loss: a device that holds blocks hands them over
  // later, and the burst pays for their periods. Periods are caught up only
  // for a deficit that lasts: the blocks come at their pace again, yet for
  // kDeficitLasting and kDeficitBlocks every one of them stays whole periods
  // behind the device's clock. A reported overflow settles at once, when the
  // blocks that came with the report are all in (a device that hands over
  // blocks in bursts reports at the first of one). Either way no more
  // periods run than the device's clock says passed without a block.
  //
  // A deficit that lasted is still no proof: a device can hold its blocks
  // longer (a starved sound-server client) and hand them over later, all
  // at once or a little faster than its pace. Once its blocks have brought
  // the device's clock back more than half a period since the catch-up
  // (within kRefundSpan of it, beyond what a fast crystal explains), the
  // block that does so stands for a period the catch-up already ran: it
  // gets no tick of its own (as many as the catch-up ran), so that the
  // ticks never stay ahead of the device.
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
  // The device: its learnt period, and where its blocks place its clock.
  // `ready_` is the earliest moment the blocks so far allow for the period
  // the next block (host clock, relative to the device's first block): a
  // block is handed over when it is ready or later, never before.
  double lateness(std::chrono::nanoseconds arrival) const;
  void remember(std::chrono::nanoseconds arrival);
  // Whole periods of lateness that count as periods passed without a block.
  static std::int64_t wholePeriods(double lateness);
  // The owed periods run before the block's own tick (or are skipped
  // beyond the bound); the device's clock moves on by as many.
  void catchUp(TickCatchUpPlan& plan, std::int64_t owed, std::chrono::nanoseconds arrival, bool reported);
  // The device's clock moves on by that many of its periods.
  void advanceClock(double periods);
  // Nothing caught up is left to pay back.
  void endPayBack();

  DevicePace pace_;
  std::int64_t origin_ = 0;
  double ready_ = 0;
  double nominal_ = 0;
  double clockPeriod_ = 0;  // learnt
  double clockMark_ = 0;    // where `ready_` stood `clockPeriods_` ago
  double clockPeriods_ = 0;
  std::chrono::nanoseconds lastArrival_{};
  // A run of late blocks: since when, how many, and the least lateness.
  std::optional<std::chrono::nanoseconds> deficitSince_;
  std::uint32_t deficitBlocks_ = 0;
  double deficitLeast_ = 0;
  // An overflow reported and not yet settled: the least lateness since.
  std::optional<double> overflowLeast_;
  // The earliest moment the blocks allow for the next block, as `ready_`
  // but without following late callbacks forward.
  double earliest_ = 0;
  // Periods caught up for deficits that blocks coming after all may still
  // pay back, and until when; how far (in periods) the blocks have brought
  // the earliest moment back since, less the periods paid back; and how
  // many blocks came since.
  std::int64_t refundable_ = 0;
  std::chrono::nanoseconds refundableUntil_{};
  double pulledBack_ = 0;
  std::uint64_t blocksSinceCatchUp_ = 0;
};

}  // namespace talvo
