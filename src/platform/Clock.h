#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace talvo {

class SerialQueue;

// A one-shot or repeating timer created by a Clock. Callbacks run on the
// queue given at creation (system clock) or inline from ManualClock::advance
// (manual clock), never on two threads at once.
class Timer {
 public:
  virtual ~Timer() = default;
  // Arms the timer: first call after `delay`, then every `interval` when
  // `interval` is positive. Re-arming replaces the previous schedule.
  virtual void start(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                     std::function<void()> callback) = 0;
  // After cancel() returns, no further callback starts. Called from another
  // thread than the timer's queue, a callback that had already started may
  // still be finishing (as with a cancelled dispatch source).
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

// Every time rule of the server (timeouts, ageing, jitter buffer, housekeeping,
// tally timers) reads an injected Clock, so that tests can drive time by hand.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual Duration now() const = 0;
  double nowSeconds() const { return std::chrono::duration<double>(now()).count(); }
  // Wall-clock time, for dates shown to people and stamps in files.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::unique_ptr<Timer> createTimer(SerialQueue& queue) = 0;
};

// When a repeating timer that was due at `scheduled` fires at `now`, its next
// due time. Repeats stay on their first schedule (no drift from late firing);
// after a stall of more than one whole period the missed calls collapse into
// one immediate call rather than a burst.
Clock::Duration nextRepeatDue(Clock::Duration scheduled, Clock::Duration interval, Clock::Duration now);

// The real clock: steady time, Asio timers on the given queue. Timers may
// outlive their SerialQueue but not the IoContextPool behind it.
class SystemClock final : public Clock {
 public:
  Duration now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  std::unique_ptr<Timer> createTimer(SerialQueue& queue) override;
  static SystemClock& shared();
};

// A clock that moves only when told to. Due timers fire inside advance(), on
// the calling thread, in order of their due time (ties in the order they were
// armed); each callback sees now() equal to its due time. A repeating timer
// fires as often as it falls due within the span; timers armed by a callback
// fire in the same advance when they fall due within it. Concurrent advance()
// calls take turns, so callbacks never overlap; now() may be read from any
// thread at any time. stall() moves time on with every timer held back, as a
// queue blocked by other work would: the timers due meanwhile fire late, at
// the next advance(), at the time it has then; a repeating one fires as a
// late system timer does: once for its first missed period, once more for
// the last one (the calls between collapse), then on its first schedule.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Duration start = std::chrono::seconds(1000),
                       std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::time_point{});
  ~ManualClock() override;
  Duration now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  std::unique_ptr<Timer> createTimer(SerialQueue& queue) override;
  // A timer that does not need a queue (manual timers ignore it anyway).
  std::unique_ptr<Timer> createTimer();
  void advance(Duration by);
  void stall(Duration by);
  void setWallTime(std::chrono::system_clock::time_point wall);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvo
