/*
 * Every client's state is touched only on its SerialQueue. start and newTallySettings post
 * initialise and applySettings there, and both are skipped once stopped. stop runs shutdown
 * exactly once and waits for it. After stop the reporting helpers no longer reach the delegate.
 * Timers reach the queue through a weak pointer, and the engine's handle stops the client when it
 * is dropped.
 */
#include "tally/TallyClientFrame.h"

#include <algorithm>

namespace talvo {

TallyClientFrame::TallyClientFrame(ZRKTallyProtocol& delegate, const TallyEnvironment& environment,
                                   std::string queueLabel, std::vector<int> ownTypes)
    : delegate_(delegate),
      environment_(environment),
      queue_(environment.ioPool, std::move(queueLabel)),
      ownTypes_(std::move(ownTypes)) {}

bool TallyClientFrame::runsForType(int type) const {
  return std::find(ownTypes_.begin(), ownTypes_.end(), type) != ownTypes_.end();
}

void TallyClientFrame::start(const TallySettings& initial) {
  // The shared self keeps the client alive until the task runs. The stopped_ check covers a stop
  // that ran first.
  queue_.post([self = shared_from_this(), initial] {
    if (!self->stopped_) self->initialise(initial);
  });
}

void TallyClientFrame::newTallySettings(const TallySettings& settings) {
  queue_.post([self = shared_from_this(), settings] {
    if (!self->stopped_) self->applySettings(settings);
  });
}

void TallyClientFrame::stop() {
  // sync makes the caller return only after shutdown has run. currentlyActive_ is cleared first,
  // so no work started later treats the client as active.
  queue_.sync([this] {
    if (stopped_) return;
    stopped_ = true;
    currentlyActive_ = false;
    shutdown();
  });
}

TallyEntries TallyClientFrame::tallySnapshot() {
  TallyEntries copy{};
  queue_.sync([&] { copy = tallyArray_; });
  return copy;
}

int TallyClientFrame::statusSnapshot() {
  int status = 0;
  queue_.sync([&] { status = tallyStatus_; });
  return status;
}

bool TallyClientFrame::activeSnapshot() {
  bool active = false;
  queue_.sync([&] { active = currentlyActive_; });
  return active;
}

void TallyClientFrame::setErrorStatus(int status) {
  if (stopped_ || status == tallyStatus_) return;
  tallyStatus_ = status;
  delegate_.tallyStatus(status);
}

bool TallyClientFrame::writeEntry(int index, std::uint8_t value) {
  // Entries 0..127 are accepted. A false result for out-of-range or unchanged values lets callers
  // combine the results into one changed flag.
  if (index < 0 || index >= kTallyEntries) return false;
  auto& entry = tallyArray_[static_cast<std::size_t>(index)];
  if (entry == value) return false;
  entry = value;
  return true;
}

void TallyClientFrame::beginRun() {
  tallyArray_.fill(0);
  wholeArrayOwed_ = true;
}

void TallyClientFrame::reportTally(bool changed) {
  // After beginRun, a message that changes nothing still reports the array once, and that clears
  // the debt.
  if (stopped_ || !(changed || wholeArrayOwed_)) return;
  wholeArrayOwed_ = false;
  delegate_.setTally(tallyArray_, kTallyEntries);
}

void TallyClientFrame::clearAndReport() {
  tallyArray_.fill(0);
  // The report happens here, so no whole-array report stays owed.
  wholeArrayOwed_ = false;
  if (!stopped_) delegate_.setTally(tallyArray_, kTallyEntries);
}

void TallyClientFrame::reportMessage(const std::string& text) {
  if (!stopped_) delegate_.reportMessage(text);
}

std::unique_ptr<Timer> TallyClientFrame::makeTimer() { return environment_.clock.createTimer(queue_); }

void TallyClientFrame::arm(Timer& timer, Clock::Duration delay, std::function<void()> task) {
  // A weak pointer keeps a pending timer from holding the client alive. After destruction the lock
  // fails and the task is dropped.
  std::weak_ptr<TallyClientFrame> weak = weak_from_this();
  timer.start(delay, Clock::Duration::zero(), [weak, task = std::move(task)] {
    auto self = weak.lock();
    if (!self) return;
    // With the system clock this already runs on the queue; a manual
    // clock's callback waits here until the queue has run the task.
    self->queue_.sync([&] {
      if (!self->stopped_) task();
    });
  });
}

namespace {

class TallyClientHandle final : public TallyClient {
 public:
  explicit TallyClientHandle(std::shared_ptr<TallyClientFrame> client) : client_(std::move(client)) {}
  // stop returns early on later calls, so an explicit stop followed by dropping the handle is
  // harmless.
  ~TallyClientHandle() override { client_->stop(); }
  bool runsForType(int type) const override { return client_->runsForType(type); }
  void newTallySettings(const TallySettings& settings) override { client_->newTallySettings(settings); }
  void stop() override { client_->stop(); }

 private:
  std::shared_ptr<TallyClientFrame> client_;
};

}  // namespace

std::unique_ptr<TallyClient> makeTallyClientHandle(std::shared_ptr<TallyClientFrame> client) {
  return std::make_unique<TallyClientHandle>(std::move(client));
}

}  // namespace talvo
