/*
 * Holds the machinery both GPIO clients share. Output calls from any thread become fixed-size
 * GPIOCommand values in a hand-off, and an eventfd wakes the client's serial queue. There
 * armWake's handler drains the commands in order into the subclass's apply. start,
 * newGPIOSettings, timers and the snapshots also run on that queue, and most drain pending
 * commands first, so earlier calls take effect before them. stop sets closed_ so new calls are
 * dropped, then on the queue sets stopped_, cancels the wait and calls shutdown. GPIOClientHandle
 * gives the engine an owner that stops the client when dropped.
 */
#include "tally/GPIOClientBase.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <stdexcept>

#include "tally/ZRKAdamRelayGPIO.h"
#include "tally/ZRKTSL31GPIO.h"

namespace talvo {

namespace {

int makeWakeDescriptor() {
  // Non-blocking, so a write against a full counter fails instead of stalling the caller. Writes
  // add up in the counter until the queue reads it.
  const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A client whose eventfd cannot be made is never constructed.
  if (descriptor < 0) throw std::runtime_error("The GPIO client's wake-up could not be made");
  return descriptor;
}

}  // namespace

GPIOClientBase::GPIOClientBase(ZRKGPIOProtocol& delegate, const GPIOEnvironment& environment, std::string queueLabel,
                               int ownType)
    : delegate_(delegate),
      environment_(environment),
      queue_(environment.ioPool, std::move(queueLabel)),
      ownType_(ownType),
      commands_(environment.handOffCapacity),
      wakeDescriptor_(makeWakeDescriptor()),
      wake_(environment.ioPool.context(), wakeDescriptor_) {}

GPIOClientBase::~GPIOClientBase() = default;

// ---- Output operations ----------------------------------------------------

void GPIOClientBase::handOff(const GPIOCommand& command) {
  // Calls made after stop() has begun are dropped before they reach the hand-off.
  if (closed_.load(std::memory_order_acquire)) return;
  commands_.push(command);
  // Either the queue's drain, which clears wakePending_ before it looks,
  // sees this command, or this exchange finds the flag clear and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Only the first caller since the last drain writes to the eventfd; later callers see true and
  // rely on the wake already pending.
  if (!wakePending_.exchange(true)) {
    const std::uint64_t one = 1;
    // Only a counter at its maximum refuses a write; a wake is then
    // pending anyway.
    [[maybe_unused]] const auto written = ::write(wakeDescriptor_, &one, sizeof(one));
  }
}

void GPIOClientBase::addRemoveGPIO(int output, bool increment) {
  if (!GPIOOutputs::isOutput(output)) return;
  GPIOCommand command;
  command.kind = GPIOCommand::Kind::AddRemove;
  command.output = static_cast<std::uint8_t>(output);
  command.flag = increment;
  handOff(command);
}

void GPIOClientBase::addRemoveGPIO(int output, bool increment, const std::string& label) {
  if (!GPIOOutputs::isOutput(output)) return;
  GPIOCommand command;
  command.kind = GPIOCommand::Kind::AddRemove;
  command.output = static_cast<std::uint8_t>(output);
  command.flag = increment;
  command.hasLabel = true;
  command.label = displayLabelFrom(label);
  handOff(command);
}

void GPIOClientBase::setUsedGPIO(const GPIOUsage& inUse) {
  GPIOCommand command;
  command.kind = GPIOCommand::Kind::Used;
  for (std::size_t i = 0; i < inUse.size(); ++i) {
    // One bit per output: index i sets bit i % 8 of byte i / 8, so index 9 sets bit 1 of byte 1.
    if (inUse[i] != 0) command.usedBits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  handOff(command);
}

void GPIOClientBase::setGPIO(int output, bool on) {
  if (!GPIOOutputs::isOutput(output)) return;
  GPIOCommand command;
  command.kind = GPIOCommand::Kind::Switch;
  command.output = static_cast<std::uint8_t>(output);
  command.flag = on;
  handOff(command);
}

void GPIOClientBase::setGPIOLabel(int output, const std::string& label) {
  if (!GPIOOutputs::isOutput(output)) return;
  GPIOCommand command;
  command.kind = GPIOCommand::Kind::Label;
  command.output = static_cast<std::uint8_t>(output);
  command.hasLabel = true;
  command.label = displayLabelFrom(label);
  handOff(command);
}

void GPIOClientBase::setGPIOFeed(int output, int feed) {
  if (!GPIOOutputs::isOutput(output)) return;
  GPIOCommand command;
  command.kind = GPIOCommand::Kind::Feed;
  command.output = static_cast<std::uint8_t>(output);
  // Feed indexes are 0..63; anything else shows no feed.
  command.feed = static_cast<std::int8_t>(feed >= 0 && feed <= 63 ? feed : -1);
  handOff(command);
}

// ---- The queue's side -----------------------------------------------------

void GPIOClientBase::armWake() {
  // Reading the 8-byte counter resets the eventfd. The handler runs on the queue's strand and
  // re-arms after draining, so one read stays outstanding until stop cancels it.
  wake_.async_read_some(
      boost::asio::buffer(&wakeCount_, sizeof(wakeCount_)),
      boost::asio::bind_executor(queue_.strand(),
                                 [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                   // The cancellation from stop() arrives here as an error and
                                   // ends the chain.
                                   if (error || self->stopped_) return;
                                   // Cleared before draining, paired with the fence in handOff. A
                                   // command pushed during the drain is either seen by this drain
                                   // or makes its pusher write a fresh wake.
                                   self->wakePending_.store(false);
                                   std::atomic_thread_fence(std::memory_order_seq_cst);
                                   self->drain();
                                   self->armWake();
                                 }));
}

void GPIOClientBase::drain() {
  if (stopped_) return;
  commands_.drain([this](const GPIOCommand& command) {
    if (!stopped_) apply(command);
  });
}

void GPIOClientBase::start(const GPIOSettings& initial) {
  // The shared_ptr keeps the client alive until the task runs, and the settings are copied into
  // the task.
  queue_.post([self = shared_from_this(), initial] {
    if (self->stopped_) return;
    self->armWake();
    self->initialise(initial);
  });
}

void GPIOClientBase::newGPIOSettings(const GPIOSettings& settings) {
  queue_.post([self = shared_from_this(), settings] {
    if (self->stopped_) return;
    // Commands made before the settings run before them.
    self->drain();
    self->applySettings(settings);
  });
}

void GPIOClientBase::stop() {
  // Set before waiting on the queue, so other threads stop pushing while the queue finishes
  // closing.
  closed_.store(true, std::memory_order_release);
  // Runs on the queue and waits for it. Because stopped_ is checked first, a second stop does
  // nothing.
  queue_.sync([this] {
    if (stopped_) return;
    stopped_ = true;
    currentlyActive_ = false;
    boost::system::error_code ignored;
    // The pending read then completes with an error, which releases the shared_ptr its handler
    // holds.
    wake_.cancel(ignored);
    shutdown();
  });
}

void GPIOClientBase::flush() {
  queue_.sync([this] { drain(); });
}

GPIOOutputs GPIOClientBase::outputsSnapshot() {
  GPIOOutputs copy;
  queue_.sync([&] {
    // Draining first makes the copy reflect every call made before the snapshot.
    drain();
    copy = outputs_;
  });
  return copy;
}

bool GPIOClientBase::activeSnapshot() {
  bool active = false;
  queue_.sync([&] { active = currentlyActive_; });
  return active;
}

int GPIOClientBase::stateSnapshot() {
  int state = 0;
  queue_.sync([&] { state = machineState_; });
  return state;
}

void GPIOClientBase::reportStatus(int status) {
  // Status reports stop once stop() has run on the queue.
  if (!stopped_) delegate_.gpioStatus(status);
}

std::unique_ptr<Timer> GPIOClientBase::makeTimer() { return environment_.clock.createTimer(queue_); }

void GPIOClientBase::arm(Timer& timer, Clock::Duration delay, std::function<void()> task) {
  // Only a weak pointer is captured, so a pending timer does not keep a dropped client alive.
  std::weak_ptr<GPIOClientBase> weak = weak_from_this();
  timer.start(delay, Clock::Duration::zero(), [weak, task = std::move(task)] {
    auto self = weak.lock();
    if (!self) return;
    // With the system clock this already runs on the queue; a manual
    // clock's callback waits here until the queue has run the task.
    self->queue_.sync([&] {
      if (self->stopped_) return;
      // The run sees every count changed before it, whether or not the
      // wake-up for those changes has reached the queue yet.
      self->drain();
      task();
    });
  });
}

// ---- The engine's handle --------------------------------------------------

namespace {

class GPIOClientHandle final : public GPIOClient {
 public:
  explicit GPIOClientHandle(std::shared_ptr<GPIOClientBase> client) : client_(std::move(client)) {}
  // Dropping the handle stops the client. Queued tasks that hold a shared_ptr may keep the object
  // itself alive a little longer.
  ~GPIOClientHandle() override { client_->stop(); }
  void addRemoveGPIO(int output, bool increment) override { client_->addRemoveGPIO(output, increment); }
  void addRemoveGPIO(int output, bool increment, const std::string& label) override {
    client_->addRemoveGPIO(output, increment, label);
  }
  void setUsedGPIO(const GPIOUsage& inUse) override { client_->setUsedGPIO(inUse); }
  void setGPIO(int output, bool on) override { client_->setGPIO(output, on); }
  void setGPIOLabel(int output, const std::string& label) override { client_->setGPIOLabel(output, label); }
  void setGPIOFeed(int output, int feed) override { client_->setGPIOFeed(output, feed); }
  void newGPIOSettings(const GPIOSettings& settings) override { client_->newGPIOSettings(settings); }
  void stop() override { client_->stop(); }

 private:
  std::shared_ptr<GPIOClientBase> client_;
};

}  // namespace

std::unique_ptr<GPIOClient> makeGPIOClientHandle(std::shared_ptr<GPIOClientBase> client) {
  return std::make_unique<GPIOClientHandle>(std::move(client));
}

GPIOClientFactory makeGPIOClientFactory(const GPIOEnvironment& environment) {
  return [environment](ZRKGPIOProtocol& relayReporter, ZRKGPIOProtocol& displayReporter, const GPIOSettings& initial) {
    auto relay = std::make_shared<ZRKAdamRelayGPIO>(relayReporter, environment);
    auto display = std::make_shared<ZRKTSL31GPIO>(displayReporter, environment);
    // The relay client is started before the display client, and both receive the same initial
    // settings.
    relay->start(initial);
    display->start(initial);
    return GPIOClientPair{makeGPIOClientHandle(relay), makeGPIOClientHandle(display)};
  };
}

}  // namespace talvo
