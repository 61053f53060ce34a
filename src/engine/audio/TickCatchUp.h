#pragma once

// The moments the ticks stand for, whatever drives them (the fallback timer
// or a device's blocks), and the periods a late tick still owes.
//
// A tick's stamp is the moment it stands for, never the moment it happens
// to start: every tick stands for the period after the one before, so each
// listener's time stamps step by one period and never run backwards or
// repeat, across stalls, late blocks, bursts and a change of what drives
// the ticks.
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

namespace talvo {

// The longest stall the tick catches up on: ten 10 ms periods.
inline constexpr std::chrono::nanoseconds kTickCatchUpBound = std::chrono::milliseconds(100);

struct TickCatchUpPlan {
  // Run `periods` ticks back to back without device input, the first
  // standing for `firstDue`, each `interval` after the one before.
  std::chrono::nanoseconds firstDue{};
  std::chrono::nanoseconds interval{};
  std::uint32_t periods = 0;
  // Periods owed beyond the bound: not run at all.
  std::uint64_t skipped = 0;
  // How far behind the ticks had fallen (the stall's length).
  std::chrono::nanoseconds behind{};
  // Then the event's own tick, standing for this moment: the device block's,
  // or the timer's latest period. None when the event owes nothing (a late
  // timer firing again for the periods that already ran).
  std::optional<std::chrono::nanoseconds> own;
};

class TickSchedule {
 public:
  // The timer drives the ticks from `now` on, one every `interval`. Its
  // first period is due at once, or where the last tick's period ends when
  // that is later; the answer is that first due moment.
  std::chrono::nanoseconds followTimer(std::chrono::nanoseconds now, std::chrono::nanoseconds interval);
  // The timer fired at `now`: every period due by then that has not run,
  // the last of them being the timer's own tick.
  TickCatchUpPlan timerFired(std::chrono::nanoseconds now);

  // A device's blocks drive the ticks from its next block on; its pace is
  // learnt afresh (a new set-up), the stamps go on where they are.
  void followDevice();
  // A block of length `interval` arrived at `arrival`.
  //
  // Each block stands for the period after the last one ticked. A device
  // that falls behind real time either hands over the blocks it held (a
  // burst: they pay for the periods owed themselves) or has lost them; which
  // of the two shows only once its blocks come at their pace again. So what
  // is owed is settled only at a block that comes at the device's pace, and
  // only as far as the block before it was behind as well: a late block and
  // the burst behind it owe nothing, the first block at the device's pace
  // after lost blocks owes them.
  TickCatchUpPlan blockArrived(std::chrono::nanoseconds arrival, std::chrono::nanoseconds interval);

 private:
  enum class Driver : std::uint8_t { None, Timer, Device };
  Driver driver_ = Driver::None;
  // The moment the next tick stands for (none before the first tick).
  std::optional<std::chrono::nanoseconds> next_;
  std::chrono::nanoseconds timerInterval_{};
  // The last device block: its arrival, and how far behind real time the
  // ticks were when it came.
  std::optional<std::chrono::nanoseconds> lastArrival_;
  std::chrono::nanoseconds lastBehind_{};
};

}  // namespace talvo
