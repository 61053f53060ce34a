#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/audio/AudioCallThread.h"

namespace talvo {
namespace {

using std::chrono::seconds;

TEST(AudioCallThread, RunsCallsInOrderOnItsOwnThreadAndAnswersTheirStatus) {
  AudioCallThread thread;
  std::vector<int> order;
  std::thread::id ranOn;
  thread.post([&] { order.push_back(1); });
  EXPECT_EQ(thread.run(
                [&] {
                  order.push_back(2);
                  ranOn = std::this_thread::get_id();
                  return kAudioDeviceBusy;
                },
                seconds(30)),
            kAudioDeviceBusy);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(thread.hung());
}

TEST(AudioCallThread, ACallFromTheThreadItselfRunsInline) {
  AudioCallThread thread;
  AudioStatus inner = kAudioUnspecified;
  EXPECT_EQ(thread.run(
                [&] {
                  // Queueing behind itself would wait for ever.
                  inner = thread.run([] { return kAudioBadDevice; }, seconds(0));
                  return kAudioNoError;
                },
                seconds(30)),
            kAudioNoError);
  EXPECT_EQ(inner, kAudioBadDevice);
}

// A call that never answers by itself: the time-out (zero here, so the test
// waits for nothing) gives the caller kAudioTimedOut; until the call
// returns, later calls are refused without running, while clean-up queues
// behind it; once it returns, the thread serves calls again.
TEST(AudioCallThread, AHungCallTimesOutAndLaterCallsAreRefusedUntilItReturns) {
  AudioCallThread thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto enteredFuture = entered.get_future();
  EXPECT_EQ(thread.run(
                [released, &entered] {
                  entered.set_value();
                  released.wait();
                  return kAudioNoError;
                },
                seconds(0)),
            kAudioTimedOut);
  enteredFuture.wait();
  EXPECT_TRUE(thread.hung());

  std::atomic<bool> refusedRan{false};
  EXPECT_EQ(thread.run(
                [&] {
                  refusedRan = true;
                  return kAudioNoError;
                },
                seconds(30)),
            kAudioTimedOut);

  std::promise<void> cleanedUp;
  auto cleanedUpFuture = cleanedUp.get_future();
  thread.post([&] { cleanedUp.set_value(); });
  release.set_value();
  cleanedUpFuture.wait();

  EXPECT_EQ(thread.run([] { return kAudioBadParameter; }, seconds(30)), kAudioBadParameter);
  EXPECT_FALSE(thread.hung());
  EXPECT_FALSE(refusedRan);
}

TEST(AudioCallThread, ACallerThatGaveUpLeavesNothingTheCallUses) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto result = std::make_shared<std::atomic<int>>(0);
  {
    AudioCallThread thread;
    {
      // Everything the call touches is its own; the caller's frame is gone
      // by the time it finishes.
      auto owned = std::make_shared<int>(42);
      EXPECT_EQ(thread.run(
                    [owned, released, result] {
                      released.wait();
                      result->store(*owned);
                      return kAudioNoError;
                    },
                    seconds(0)),
                kAudioTimedOut);
    }
    release.set_value();
  }  // the destructor does not wait for ever on a hung call
  // The call finishes on its own thread; wait for its result without a
  // time rule by polling the shared value the call owns.
  while (result->load() == 0) std::this_thread::yield();
  EXPECT_EQ(result->load(), 42);
}

}  // namespace
}  // namespace talvo
