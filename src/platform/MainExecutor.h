#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace talvo {

// The main thread, as the rest of the server sees it. Reports to the
// application go through runOnMainThread. The Qt shell adapts this to the GUI
// thread; headless runs and tests use HeadlessMainExecutor.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual bool isMainThread() const = 0;
  // Runs at once when already on the main thread, else queues it there.
  void runOnMainThread(std::function<void()> task) {
    if (isMainThread()) {
      task();
    } else {
      post(std::move(task));
    }
  }
};

// A queue drained by whichever thread owns it: the headless server's main
// loop (run) or a test (drain / drainUntil).
class HeadlessMainExecutor final : public MainExecutor {
 public:
  // The constructing thread is the main thread until setMainThread is called.
  HeadlessMainExecutor();

  void post(std::function<void()> task) override;
  bool isMainThread() const override;
  void setMainThread(std::thread::id id);

  // Runs every task queued so far (and those they queue); returns the count.
  std::size_t drain();
  // Waits up to `timeout` for a task, runs what is queued; returns the count.
  std::size_t waitAndDrain(std::chrono::milliseconds timeout);
  // Drains until pred() holds or the timeout passes; returns pred().
  bool drainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Runs tasks until stop() is called (from any thread, or from a task).
  // Tasks still queued then stay queued. A stop() before run() makes the next
  // run() return at once.
  void run();
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id mainThread_;
  bool stopped_ = false;
};

}  // namespace talvo
