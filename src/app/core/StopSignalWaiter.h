#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace talvo {

// Waits on its own thread for the stop signals (blocked in every thread
// before any started, so only this one takes them). Each signal is logged
// as "Talvo Server stopping (SIGxxx)" and hands over to `onStop`, which
// quits the way Quit in the menu does; a second signal quits at once
// through the same path. finish() ends the waiting once the main loop is
// over.
class StopSignalWaiter {
 public:
  StopSignalWaiter(const sigset_t& stopSignals, std::function<void()> onStop);
  ~StopSignalWaiter() { finish(); }
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

  void finish();

 private:
  sigset_t signals_;
  std::function<void()> onStop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace talvo
