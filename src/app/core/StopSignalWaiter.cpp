#include "app/core/StopSignalWaiter.h"

#include <unistd.h>

#include <string>

#include "app/core/ServerOptions.h"
#include "platform/SystemLog.h"

namespace talvo {

StopSignalWaiter::StopSignalWaiter(const sigset_t& stopSignals, std::function<void()> onStop)
    : signals_(stopSignals), onStop_(std::move(onStop)) {
  thread_ = std::thread([this] {
    for (;;) {
      int signal = 0;
      sigwait(&signals_, &signal);
      if (finished_.load()) return;
      SystemLog::shared().notice(std::string("Talvo Server stopping (") + stopSignalName(signal) + ")");
      onStop_();
    }
  });
}

void StopSignalWaiter::finish() {
  if (!thread_.joinable()) return;
  finished_.store(true);
  // Wakes the waiter; the signal is blocked everywhere, so only it takes it.
  ::kill(::getpid(), SIGTERM);
  thread_.join();
}

}  // namespace talvo
