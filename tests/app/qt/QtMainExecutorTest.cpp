/*
 * Checks QtMainExecutor against a live application object. Tasks posted from a worker thread wait
 * for the event loop, then run on the GUI thread in the order they were posted. runOnMainThread,
 * called on the GUI thread, runs its task before it returns. A task posted to a context object
 * that is deleted before the loop turns never runs.
 */
#include "app/qt/QtMainExecutor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <thread>
#include <vector>

#include "QtTestSupport.h"

namespace talvo {
namespace {

TEST(QtMainExecutor, TasksFromOtherThreadsRunOnTheGuiThreadInOrder) {
  QtMainExecutor executor(qApp);
  std::vector<int> order;
  std::atomic<bool> onGuiThread{true};
  std::thread worker([&] {
    EXPECT_FALSE(executor.isMainThread());
    for (int i = 0; i < 3; ++i) {
      executor.post([&, i] {
        if (!executor.isMainThread()) onGuiThread = false;
        order.push_back(i);
      });
    }
  });
  // The worker is joined before any event is handled, so all three tasks are queued before the
  // first one runs and the order checked is the queue's order.
  worker.join();
  ASSERT_TRUE(test::processEventsUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onGuiThread);
}

TEST(QtMainExecutor, RunOnMainThreadRunsAtOnceOnTheGuiThread) {
  QtMainExecutor executor(qApp);
  bool ran = false;
  executor.runOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);  // no event loop turn needed
}

// The executor is tied to its own QObject here, not to qApp, so that deleting the object can be
// tested.
TEST(QtMainExecutor, TaskPostedToAGoneContextIsDropped) {
  auto* context = new QObject;
  QtMainExecutor executor(context);
  bool ran = false;
  executor.post([&] { ran = true; });
  delete context;
  QApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace talvo
