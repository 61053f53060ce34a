#pragma once

// What every tally client shares: its own serial queue, on which all of its
// work runs (settings, timers, socket callbacks), the 128-entry tally array,
// status reporting, activation by the configured tally type, and a clean
// stop. A client's protocol lives in a subclass; the engine sees only the
// TallyClient handle made by makeTallyClientHandle().
//
// Timers read the injected clock. A timer callback moves onto the client's
// queue (with a manual clock it arrives on the test's thread and waits there
// until the queue ran it, so a test that advances the clock sees the result).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/TallyClient.h"
#include "engine/ZRKTallyProtocol.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "tally/TallyEnvironment.h"

namespace talvo {

inline constexpr int kTallyEntries = 128;
using TallyEntries = std::array<std::uint8_t, kTallyEntries>;

class TallyClientFrame : public std::enable_shared_from_this<TallyClientFrame> {
 public:
  TallyClientFrame(ZRKTallyProtocol& delegate, const TallyEnvironment& environment, std::string queueLabel,
                   std::vector<int> ownTypes);
  virtual ~TallyClientFrame() = default;
  TallyClientFrame(const TallyClientFrame&) = delete;
  TallyClientFrame& operator=(const TallyClientFrame&) = delete;

  bool runsForType(int type) const;
  const std::vector<int>& ownTypes() const { return ownTypes_; }

  // Queued on the client's queue: the start values and the first run state.
  void start(const TallySettings& initial);
  // Queued: the new address or port, status 0, then the run state.
  void newTallySettings(const TallySettings& settings);
  // Waits until the client's queue has closed everything; nothing is
  // reported afterwards. Safe to call more than once.
  void stop();

  SerialQueue& queue() { return queue_; }
  // For tests: read on the client's queue.
  TallyEntries tallySnapshot();
  int statusSnapshot();
  bool activeSnapshot();

 protected:
  // All of these run on the client's queue.
  virtual void initialise(const TallySettings& initial) = 0;
  virtual void applySettings(const TallySettings& settings) = 0;
  virtual void shutdown() = 0;

  // Reports the status when it differs from the last one reported.
  void setErrorStatus(int status);
  // Writes one entry; true when it changed.
  bool writeEntry(int index, std::uint8_t value);
  // Clears the array and asks for the whole array with the next good
  // message (a newly active source must overwrite whatever the engine
  // showed before, even where its entries did not change).
  void beginRun();
  // Reports the array when `changed` or a whole-array report is owed.
  void reportTally(bool changed);
  void clearAndReport();
  void reportMessage(const std::string& text);

  // A timer of the injected clock whose callback runs `task` on this
  // client's queue, unless the client has stopped.
  std::unique_ptr<Timer> makeTimer();
  void arm(Timer& timer, Clock::Duration delay, std::function<void()> task);
  // Wraps a completion handler so that it runs only while the client lives
  // and has not stopped.
  template <class Self, class F>
  auto guarded(std::shared_ptr<Self> self, F&& f) {
    return [self = std::move(self), f = std::forward<F>(f)](auto&&... args) mutable {
      if (self->stopped_) return;
      f(std::forward<decltype(args)>(args)...);
    };
  }
  Clock::Duration now() const { return environment_.clock.now(); }

  ZRKTallyProtocol& delegate_;
  TallyEnvironment environment_;  // a copy: the clients outlive the factory call
  SerialQueue queue_;
  const std::vector<int> ownTypes_;

  // Owned by queue_.
  TallyEntries tallyArray_{};
  int tallyStatus_ = 0;
  bool currentlyActive_ = false;
  bool wholeArrayOwed_ = false;
  bool stopped_ = false;
};

// The engine's handle of a client: stops it when dropped.
std::unique_ptr<TallyClient> makeTallyClientHandle(std::shared_ptr<TallyClientFrame> client);

}  // namespace talvo
