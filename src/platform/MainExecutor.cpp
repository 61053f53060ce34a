/*
 * Runs posted tasks on the thread that drains them: a mutex guards the task deque, the main-thread
 * id and the stop flag, and a condition variable wakes whichever of waitAndDrain, drainUntil or
 * run is waiting when a task is posted or stop() is called.
 */
#include "platform/MainExecutor.h"

namespace talvo {

HeadlessMainExecutor::HeadlessMainExecutor() : mainThread_(std::this_thread::get_id()) {}

void HeadlessMainExecutor::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

bool HeadlessMainExecutor::isMainThread() const {
  // Locked because setMainThread may change the id from another thread.
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == mainThread_;
}

void HeadlessMainExecutor::setMainThread(std::thread::id id) {
  std::lock_guard lock(mutex_);
  mainThread_ = id;
}

std::size_t HeadlessMainExecutor::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs with the lock released, so it may post; what it posts is run by this same
    // drain before it returns.
    task();
    ++ran;
  }
}

std::size_t HeadlessMainExecutor::waitAndDrain(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
  }
  return drain();
}

bool HeadlessMainExecutor::drainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (pred()) return true;
    // pred() is checked after every drain, so a condition that already holds returns true even
    // with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return !tasks_.empty(); });
  }
}

void HeadlessMainExecutor::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      if (stopped_) {
        // A stop() that came before run() still ends it; the next run() starts afresh.
        stopped_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void HeadlessMainExecutor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace talvo
