#pragma once

// What both GPIO clients share: one serial queue on which all of their work
// runs (settings, timers, socket callbacks and every output change), the
// per-output counts, status reporting, and a clean stop.
//
// The engine calls the output operations from logins (socket delegate
// queue, under criticalLock), the configuration intake (main thread) and
// the mixing tick (engine queue). Each call becomes one fixed-size command
// in a preallocated lock-free hand-off and, when the queue is not already
// woken, one write to an eventfd that the queue waits on: the caller never
// allocates, locks or waits, and the commands run on the queue in the order
// they were made, so a login's count and a later switch can never overtake
// each other.

#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/GPIOClient.h"
#include "engine/ZRKTallyProtocol.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "tally/GPIOEnvironment.h"
#include "tally/GPIOOutputs.h"
#include "tally/HandOffQueue.h"

namespace talvo {

struct GPIOCommand {
  enum class Kind : std::uint8_t { AddRemove, Switch, Label, Feed, Used };
  Kind kind = Kind::AddRemove;
  std::uint8_t output = 0;  // 1..127; calls for other numbers never become commands
  bool flag = false;        // increment, or on
  bool hasLabel = false;
  std::int8_t feed = -1;
  DisplayLabel label{};
  std::array<std::uint8_t, (kGPIOOutputCount + 7) / 8> usedBits{};
};

class GPIOClientBase : public std::enable_shared_from_this<GPIOClientBase> {
 public:
  GPIOClientBase(ZRKGPIOProtocol& delegate, const GPIOEnvironment& environment, std::string queueLabel, int ownType);
  virtual ~GPIOClientBase();
  GPIOClientBase(const GPIOClientBase&) = delete;
  GPIOClientBase& operator=(const GPIOClientBase&) = delete;

  int ownType() const { return ownType_; }

  // ---- Output operations: any thread, never block ----
  void addRemoveGPIO(int output, bool increment);
  void addRemoveGPIO(int output, bool increment, const std::string& label);
  void setUsedGPIO(const GPIOUsage& inUse);
  void setGPIO(int output, bool on);
  void setGPIOLabel(int output, const std::string& label);
  void setGPIOFeed(int output, int feed);

  // ---- Life: queued on the client's queue ----
  // The start values, the first run state and the first timer run.
  void start(const GPIOSettings& initial);
  void newGPIOSettings(const GPIOSettings& settings);
  // Waits until the queue has closed everything; nothing is reported and
  // no command runs afterwards. Safe to call more than once.
  void stop();

  SerialQueue& queue() { return queue_; }
  // For tests: runs every command handed over so far, then reads on the
  // queue.
  void flush();
  GPIOOutputs outputsSnapshot();
  bool activeSnapshot();
  int stateSnapshot();

 protected:
  // All of these run on the client's queue.
  virtual void initialise(const GPIOSettings& initial) = 0;
  virtual void applySettings(const GPIOSettings& settings) = 0;
  virtual void shutdown() = 0;
  virtual void apply(const GPIOCommand& command) = 0;

  void reportStatus(int status);
  std::unique_ptr<Timer> makeTimer();
  // Runs `task` on the queue after `delay`, unless the client has stopped.
  void arm(Timer& timer, Clock::Duration delay, std::function<void()> task);
  Clock::Duration now() const { return environment_.clock.now(); }
  double nowSeconds() const { return environment_.clock.nowSeconds(); }
  template <class F>
  auto guarded(F&& f) {
    return [self = shared_from_this(), f = std::forward<F>(f)](auto&&... args) mutable {
      if (self->stopped_) return;
      f(std::forward<decltype(args)>(args)...);
    };
  }

  ZRKGPIOProtocol& delegate_;
  GPIOEnvironment environment_;  // a copy: the clients outlive the factory call
  SerialQueue queue_;
  const int ownType_;

  // Owned by queue_.
  GPIOOutputs outputs_;
  int machineState_ = 0;
  bool currentlyActive_ = false;
  int currentGPIOType_ = -1;
  bool stopped_ = false;

 private:
  void handOff(const GPIOCommand& command);
  void armWake();
  void drain();

  OrderedHandOff<GPIOCommand> commands_;
  std::atomic<bool> closed_{false};       // stop() began: calls are dropped
  std::atomic<bool> wakePending_{false};  // the eventfd holds an unread wake
  int wakeDescriptor_ = -1;
  boost::asio::posix::stream_descriptor wake_;  // owns wakeDescriptor_
  std::uint64_t wakeCount_ = 0;
};

// The engine's handle of a client: stops it when dropped.
std::unique_ptr<GPIOClient> makeGPIOClientHandle(std::shared_ptr<GPIOClientBase> client);

// Makes the relay client, then the display client, each started with the
// engine's initial settings.
GPIOClientFactory makeGPIOClientFactory(const GPIOEnvironment& environment);

}  // namespace talvo
