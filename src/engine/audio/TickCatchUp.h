#pragma once

// When the tick runs late, which periods it still owes. A late period is
// run, not folded into the next one: a period that never runs is a frame
// that every listener is owed and never gets. The missed periods run back
// to back as soon as the tick's thread gets the processor, each stamped
// with its own due moment, as if it had been on time; only a stall longer
// than the bound skips them, since a client's jitter buffer has long given
// up on frames that late.
//
// Pure bookkeeping, no clock of its own: the caller passes the times.

#include <chrono>
#include <cstdint>
#include <optional>

namespace talvo {

// The longest stall the tick catches up on: ten 10 ms periods.
inline constexpr std::chrono::nanoseconds kTickCatchUpBound = std::chrono::milliseconds(100);

struct TickCatchUpPlan {
  // Run `periods` ticks back to back, the first due at `firstDue`, each one
  // `interval` after the one before.
  std::chrono::nanoseconds firstDue{};
  std::chrono::nanoseconds interval{};
  std::uint32_t periods = 0;
  // Periods owed beyond the bound: not run at all.
  std::uint64_t skipped = 0;
  // How late the earliest owed period was (the stall's length).
  std::chrono::nanoseconds behind{};
};

// A repeating timer's schedule: every period from the first due moment on.
class TimerCatchUp {
 public:
  void reset(std::chrono::nanoseconds firstDue, std::chrono::nanoseconds interval);
  // The timer fired at `now`: every period due by then that has not run
  // (none when it fires again before the next period is due).
  TickCatchUpPlan due(std::chrono::nanoseconds now);

 private:
  std::chrono::nanoseconds next_{};
  std::chrono::nanoseconds interval_{};
};

// A device's blocks: each arrival should come one block's length after the
// one before. When one comes three or more blocks' lengths later, the
// blocks in between never arrived; their periods run (without device input)
// before the late block's own. (A gap of two blocks is how bursty devices
// deliver and is not counted.)
class DeviceCatchUp {
 public:
  void reset() { last_.reset(); }
  // A block of `interval` arrived at `arrival`. The plan's periods are the
  // missed ones only (due one interval apart after the last arrival); the
  // block's own tick follows them.
  TickCatchUpPlan arrived(std::chrono::nanoseconds arrival, std::chrono::nanoseconds interval);

 private:
  std::optional<std::chrono::nanoseconds> last_;
};

}  // namespace talvo
