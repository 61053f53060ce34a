/*
 * Provides two clocks behind the Clock and Timer interfaces: SystemClock, whose timers are Asio
 * steady timers completing on a SerialQueue strand, and ManualClock, whose time moves only when
 * advance or stall is called. Both use nextRepeatDue, so a repeating timer that falls behind skips
 * the missed intervals instead of firing a burst. Each timer keeps its callback in a shared
 * pointer and runs it outside its mutex, so a callback may start or cancel timers, its own
 * included. The system timer drops stale waits by a generation counter; the manual clock keeps a
 * list of entries and fires them in due time and arming order.
 */
#include "platform/Clock.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/SerialQueue.h"

namespace talvo {

using Duration = Clock::Duration;
using Callback = std::shared_ptr<std::function<void()>>;

// Only called with a positive interval. Example: scheduled 10, interval 5, now 27 gives next 15,
// behind 12, which adds 2 × 5 for 25. That is still before now, so one late firing follows and the
// one after is due at 30. With now 17, behind is 2, less than an interval, and next stays 15.
Duration nextRepeatDue(Duration scheduled, Duration interval, Duration now) {
  Duration next = scheduled + interval;
  const Duration behind = now - next;
  if (behind >= interval) {
    next += (behind / interval) * interval;
  }
  return next;
}

// ---------------------------------------------------------------------------
// System clock

namespace {

Duration steadyNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

// Shared between the Timer handle and the pending Asio waits, so that a wait
// completing after the handle is gone finds valid memory and a stale
// generation. Every field, the Asio timer included, is guarded by `mutex`.
struct SystemTimerState : std::enable_shared_from_this<SystemTimerState> {
  explicit SystemTimerState(const SerialQueue::Strand& queueStrand) : strand(queueStrand), timer(queueStrand) {}

  std::mutex mutex;
  SerialQueue::Strand strand;
  boost::asio::steady_timer timer;
  // Every start and cancel bumps it; each wait carries the value it was armed with.
  std::uint64_t generation = 0;
  bool active = false;
  Duration due{};
  Duration interval{};
  // Held by shared pointer so that a callback running on the queue stays alive
  // while another thread cancels or re-arms.
  Callback callback;

  // Needs `mutex` held. The handler captures shared_from_this, so the state outlives the
  // SystemTimer until every pending wait has completed.
  void armLocked() {
    timer.expires_at(
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(due)));
    timer.async_wait(boost::asio::bind_executor(
        strand, [self = shared_from_this(), armedGeneration = generation](const boost::system::error_code& error) {
          self->onExpiry(armedGeneration, error);
        }));
  }

  // Runs on the strand.
  void onExpiry(std::uint64_t armedGeneration, const boost::system::error_code& error) {
    Callback toRun;
    {
      std::lock_guard lock(mutex);
      // `error` catches waits aborted by cancel or by a re-arm through expires_at; the generation
      // check catches waits that had already completed before they could be aborted.
      if (error || armedGeneration != generation || !active) return;
      // A repeating timer re-arms before its callback runs and keeps a copy of it. A one-shot
      // timer moves the callback out, so isActive is already false while it runs.
      if (interval > Duration::zero()) {
        due = nextRepeatDue(due, interval, steadyNow());
        armLocked();
        toRun = callback;
      } else {
        active = false;
        toRun = std::move(callback);
      }
    }
    (*toRun)();
  }
};

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(SerialQueue& queue) : state_(std::make_shared<SystemTimerState>(queue.strand())) {}
  ~SystemTimer() override { cancel(); }

  // A null callback means cancel. Negative delay and interval become zero, and a zero interval
  // makes a one-shot timer.
  void start(Duration delay, Duration interval, std::function<void()> callback) override {
    if (!callback) {
      cancel();
      return;
    }
    Callback replaced = std::make_shared<std::function<void()>>(std::move(callback));
    {
      std::lock_guard lock(state_->mutex);
      ++state_->generation;
      state_->active = true;
      state_->interval = std::max(interval, Duration::zero());
      state_->due = steadyNow() + std::max(delay, Duration::zero());
      // The old callback ends up in `replaced`, which is destroyed after the lock has been
      // released.
      std::swap(state_->callback, replaced);
      state_->armLocked();
    }
    // The old callback's captures are released outside the lock.
  }

  void cancel() override {
    // Declared before the lock so that it is destroyed after the lock is released, outside
    // `mutex`.
    Callback released;
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->active = false;
    state_->timer.cancel();
    released = std::move(state_->callback);
  }

  bool isActive() const override {
    std::lock_guard lock(state_->mutex);
    return state_->active;
  }

 private:
  std::shared_ptr<SystemTimerState> state_;
};

}  // namespace

Duration SystemClock::now() const { return steadyNow(); }

std::chrono::system_clock::time_point SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

std::unique_ptr<Timer> SystemClock::createTimer(SerialQueue& queue) { return std::make_unique<SystemTimer>(queue); }

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

// ---------------------------------------------------------------------------
// Manual clock

namespace {

struct ManualTimerEntry {
  bool active = false;
  Duration due{};
  Duration interval{};
  std::uint64_t sequence = 0;  // arming order, breaks ties between equal due times
  Callback callback;
};

}  // namespace

struct ManualClock::State {
  std::mutex mutex;  // guards every field below and every entry's fields
  // Serialises advance() so that callbacks never overlap; recursive so that a
  // callback may itself advance the clock.
  std::recursive_mutex advanceMutex;
  Duration now{};
  std::chrono::system_clock::duration wallOffset{};  // wall time = wallOffset + now
  std::uint64_t nextSequence = 0;
  std::vector<std::shared_ptr<ManualTimerEntry>> timers;
};

namespace {

class ManualTimer final : public Timer {
 public:
  // Registers the entry with the clock; only ManualClock::advance ever fires it.
  explicit ManualTimer(std::shared_ptr<ManualClock::State> clock)
      : clock_(std::move(clock)), entry_(std::make_shared<ManualTimerEntry>()) {
    std::lock_guard lock(clock_->mutex);
    clock_->timers.push_back(entry_);
  }

  // `released` outlives the lock, so the callback's captures are destroyed unlocked.
  ~ManualTimer() override {
    Callback released;
    std::lock_guard lock(clock_->mutex);
    released = std::move(entry_->callback);
    entry_->active = false;
    std::erase(clock_->timers, entry_);
  }

  void start(Duration delay, Duration interval, std::function<void()> callback) override {
    if (!callback) {
      cancel();
      return;
    }
    Callback replaced = std::make_shared<std::function<void()>>(std::move(callback));
    std::lock_guard lock(clock_->mutex);
    entry_->active = true;
    entry_->due = clock_->now + std::max(delay, Duration::zero());
    entry_->interval = std::max(interval, Duration::zero());
    // A fresh sequence puts a restarted timer after timers with the same due time that were armed
    // earlier.
    entry_->sequence = clock_->nextSequence++;
    std::swap(entry_->callback, replaced);
  }

  void cancel() override {
    Callback released;
    std::lock_guard lock(clock_->mutex);
    entry_->active = false;
    released = std::move(entry_->callback);
  }

  bool isActive() const override {
    std::lock_guard lock(clock_->mutex);
    return entry_->active;
  }

 private:
  std::shared_ptr<ManualClock::State> clock_;
  std::shared_ptr<ManualTimerEntry> entry_;
};

// Does a linear scan and returns null when nothing active is due by `limit`. The pointer is used
// only until the mutex is next released; the caller scans again on each pass.
ManualTimerEntry* earliestDueLocked(const ManualClock::State& state, Duration limit) {
  ManualTimerEntry* earliest = nullptr;
  for (const auto& entry : state.timers) {
    if (!entry->active || entry->due > limit) continue;
    if (!earliest || std::tie(entry->due, entry->sequence) < std::tie(earliest->due, earliest->sequence)) {
      earliest = entry.get();
    }
  }
  return earliest;
}

}  // namespace

ManualClock::ManualClock(Duration start, std::chrono::system_clock::time_point wallStart)
    : state_(std::make_shared<State>()) {
  state_->now = start;
  // Chosen so that wallNow() returns wallStart while now is still `start`.
  state_->wallOffset =
      wallStart.time_since_epoch() - std::chrono::duration_cast<std::chrono::system_clock::duration>(start);
}

ManualClock::~ManualClock() {
  // Timers may outlive the clock; they stay valid but never fire again, and
  // their callbacks' captures are released now.
  std::vector<Callback> released;
  std::lock_guard lock(state_->mutex);
  for (const auto& entry : state_->timers) {
    entry->active = false;
    released.push_back(std::move(entry->callback));
  }
}

Duration ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return std::chrono::system_clock::time_point(
      state_->wallOffset + std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now));
}

std::unique_ptr<Timer> ManualClock::createTimer(SerialQueue&) { return createTimer(); }

std::unique_ptr<Timer> ManualClock::createTimer() { return std::make_unique<ManualTimer>(state_); }

// Fires the due timers one by one, earliest first, and sets now to each due time before its
// callback runs. Timers that callbacks start within the target also fire in the same call.
// Example: now 0, a timer repeating every 3 s, advance(10 s): it fires at 3, 6 and 9, then now is
// 10.
void ManualClock::advance(Duration by) {
  // A callback may destroy this clock; the state lives on through this copy.
  std::shared_ptr<State> state = state_;
  std::lock_guard advanceLock(state->advanceMutex);
  std::unique_lock lock(state->mutex);
  const Duration target = state->now + std::max(by, Duration::zero());
  while (ManualTimerEntry* entry = earliestDueLocked(*state, target)) {
    // After a stall, due can lie behind now; the max keeps time from going backwards.
    state->now = std::max(state->now, entry->due);
    Callback toRun;
    if (entry->interval > Duration::zero()) {
      // With now equal to due this gives due plus interval; after a stall it skips the missed
      // intervals.
      entry->due = nextRepeatDue(entry->due, entry->interval, state->now);
      entry->sequence = state->nextSequence++;
      toRun = entry->callback;
    } else {
      entry->active = false;
      toRun = std::move(entry->callback);
    }
    // Unlocked so that the callback can start, cancel or destroy timers, or advance again, which
    // the recursive advanceMutex allows.
    lock.unlock();
    (*toRun)();
    // Drops the reference before relocking, so a one-shot callback's captures are destroyed
    // outside the mutex.
    toRun.reset();
    lock.lock();
  }
  // A nested advance from a callback may already have moved now past target.
  state->now = std::max(state->now, target);
}

// Moves time without firing anything; timers that became due fire at the next advance.
void ManualClock::stall(Duration by) {
  std::lock_guard lock(state_->mutex);
  state_->now += std::max(by, Duration::zero());
}

// Changes only the wall offset; now and the timers' due times are unaffected.
void ManualClock::setWallTime(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(state_->mutex);
  state_->wallOffset =
      wall.time_since_epoch() - std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now);
}

}  // namespace talvo
