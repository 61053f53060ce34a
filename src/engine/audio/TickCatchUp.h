#pragma once

// The stamps of the ticks, whatever drives them (the fallback timer or a
// device's callbacks), and the periods a late fallback timer still owes.
//
// A tick's stamp is the sampling clock's, as a media stream's time stamp
// is: every tick stands for the period after the one before, so each
// listener's time stamps step by one period and never run backwards or
// repeat, across stalls, late blocks, bursts and a change of what drives
// the ticks. The stamps are never held against the host clock: a card
// whose crystal runs fast leads the host clock without bound, and that
// lead must delay nothing (the fallback timer's first tick runs at once).
//
// While a sound card drives the ticks, its callbacks are the clock: each
// callback gets exactly one tick, in the order they came, whatever their
// arrival times, bursts or drift look like. Arrival times cannot tell a
// block a device held back from one it lost, and a tick added or left out
// on a guess either plays silence into a stream that lost nothing or drops
// a block that was delivered. What a device loses is lost; its drift and
// its losses are absorbed by each talker's latency control, which drains
// a buffer that reached its ceiling and shrinks or stretches by pitch
// periods around its reference.
//
// The fallback timer's clock is the host's: a period it owes because the
// engine ran late is run, not folded into the next one (a period that
// never runs is a frame every listener is owed and never gets). The missed
// periods run back to back as soon as the tick's thread gets the
// processor; only a stall longer than the bound skips them, since a
// client's jitter buffer has long given up on frames that late.
//
// Pure bookkeeping, no clock of its own: the caller passes the times.

#include <chrono>
#include <cstdint>
#include <optional>

namespace talvo {

// The longest stall the fallback timer catches up on: ten 10 ms periods.
inline constexpr std::chrono::nanoseconds kTickCatchUpBound = std::chrono::milliseconds(100);

struct TickCatchUpPlan {
  // Run `periods` ticks back to back without device input, the first
  // stamped `firstDue`, each `interval` after the one before (the timer's
  // owed periods; a device's callback never has any).
  std::chrono::nanoseconds firstDue{};
  std::chrono::nanoseconds interval{};
  std::uint32_t periods = 0;
  // Periods the timer owed beyond the bound: not run at all (the stamps
  // move past them, as a stream's do over a gap).
  std::uint64_t skipped = 0;
  // How far behind the timer had fallen (the stall's length).
  std::chrono::nanoseconds behind{};
  // Then the event's own tick, stamped `own`: the callback's, or the
  // timer's latest period. None when the event owes nothing (a late timer
  // firing again for the periods that already ran).
  std::optional<std::chrono::nanoseconds> own;
  // When the own tick was due on the host clock (a callback's arrival, the
  // timer's period), for measuring how late its packets leave; caught-up
  // period k was due `periods - k` intervals before it.
  std::chrono::nanoseconds ownDue{};
};

class TickSchedule {
 public:
  // The timer drives the ticks from `now` on, one every `interval`; the
  // answer is its first due moment on the host clock. That is at once,
  // whatever the stamps' lead, unless the timer already runs and its next
  // period is still ahead (a new period length keeps its schedule). When
  // the timer takes over from itself (a restart), the periods its schedule
  // missed run with its first tick within the bound, and beyond it the
  // stamps move past them; when it takes over from a device, nothing is
  // owed: what the device did not deliver is lost, and the stamps go on
  // from the last tick.
  std::chrono::nanoseconds followTimer(std::chrono::nanoseconds now, std::chrono::nanoseconds interval);
  // The timer fired at `now`: every period due by then that has not run,
  // the last of them being the timer's own tick.
  TickCatchUpPlan timerFired(std::chrono::nanoseconds now);

  // A device's callbacks drive the ticks from the next one on; the stamps
  // go on where they are.
  void followDevice();
  // A callback of a block of length `interval` arrived at `arrival` (host
  // clock): its one tick, stamped the period after the last tick.
  TickCatchUpPlan callbackArrived(std::chrono::nanoseconds arrival, std::chrono::nanoseconds interval);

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
};

}  // namespace talvo
