/*
 * Tests an executor for main-thread work without a window system. Tasks posted from any thread
 * wait in a queue and run only on the thread marked as main, when it calls drain(), drainUntil(),
 * waitAndDrain() or run(). The constructing thread counts as main until setMainThread() names
 * another one. run() serves posted work until stop(), and a stop() made before run() ends the next
 * run().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/MainExecutor.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessMainExecutorTest, RunsWorkPostedFromOtherThreadsOnTheDrainingThreadInOrder) {
  HeadlessMainExecutor main;
  EXPECT_TRUE(main.isMainThread());

  constexpr int kThreads = 3;
  constexpr int kTasksEach = 100;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      EXPECT_FALSE(main.isMainThread());
      for (int i = 0; i < kTasksEach; ++i) {
        // Each task records its poster and index, so only first-in-first-out order per poster is
        // checked; how the three posters interleave is left open.
        main.post([&, t, i] {
          if (!main.isMainThread()) ++offMain;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();

  // All 300 tasks were posted before the posters were joined, so one drain runs them all and
  // returns that count.
  EXPECT_EQ(main.drain(), static_cast<std::size_t>(kThreads * kTasksEach));
  EXPECT_EQ(offMain.load(), 0);
  for (const auto& fromOneThread : seen) {
    ASSERT_EQ(fromOneThread.size(), static_cast<std::size_t>(kTasksEach));
    for (int i = 0; i < kTasksEach; ++i) EXPECT_EQ(fromOneThread[i], i);
  }
  // With the queue empty, drain runs nothing and returns 0.
  EXPECT_EQ(main.drain(), 0u);
}

TEST(HeadlessMainExecutorTest, DrainAlsoRunsTasksQueuedByTasks) {
  HeadlessMainExecutor main;
  std::vector<int> order;
  main.post([&] {
    order.push_back(1);
    main.post([&] { order.push_back(3); });
  });
  main.post([&] { order.push_back(2); });
  // A task queued by a running task still runs in the same drain, behind task 2 which was already
  // queued: 3 runs, order 1, 2, 3.
  EXPECT_EQ(main.drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(HeadlessMainExecutorTest, RunOnMainThreadIsInlineOnlyOnTheMainThread) {
  HeadlessMainExecutor main;
  bool ran = false;
  main.runOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);  // no drain needed

  std::atomic<bool> ranFromWorker{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    main.runOnMainThread([&] {
      ranOn = std::this_thread::get_id();
      ranFromWorker = true;
    });
  });
  worker.join();
  // From a worker thread the task is only queued; it runs at the next drain, on the main thread.
  EXPECT_FALSE(ranFromWorker.load());
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_TRUE(ranFromWorker.load());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(HeadlessMainExecutorTest, DrainUntilWaitsForWorkFromAnotherThread) {
  HeadlessMainExecutor main;
  int value = 0;
  std::thread worker([&] { main.post([&] { value = 42; }); });
  // drainUntil runs tasks as they arrive and stops once the predicate holds; at the time-out it
  // returns false instead.
  EXPECT_TRUE(main.drainUntil([&] { return value == 42; }, 10s));
  worker.join();

  // A condition nobody fulfils gives up after the time-out and says so.
  EXPECT_FALSE(main.drainUntil([] { return false; }, 1ms));
}

TEST(HeadlessMainExecutorTest, WaitAndDrainReturnsWhatItRan) {
  HeadlessMainExecutor main;
  // With nothing posted, waitAndDrain waits out its time-out and reports 0 tasks run.
  EXPECT_EQ(main.waitAndDrain(1ms), 0u);
  std::thread worker([&] {
    main.post([] {});
    main.post([] {});
  });
  worker.join();
  EXPECT_EQ(main.waitAndDrain(10s), 2u);
}

TEST(HeadlessMainExecutorTest, RunServesTheMainThreadUntilStopped) {
  HeadlessMainExecutor main;
  std::atomic<bool> wasMain{false};
  std::vector<int> order;
  std::thread loop([&] {
    // The loop thread claims the main role before run(), so the posted tasks run there and see
    // isMainThread() as true.
    main.setMainThread(std::this_thread::get_id());
    main.run();
  });
  main.post([&] {
    wasMain = main.isMainThread();
    order.push_back(1);
  });
  main.post([&] {
    order.push_back(2);
    main.stop();  // a task may end the loop
  });
  loop.join();
  EXPECT_TRUE(wasMain.load());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // After the claim by the loop thread, the test thread is no longer main.
  EXPECT_FALSE(main.isMainThread());

  // A stop() before run() still ends the next run(); the one after that
  // serves again.
  main.setMainThread(std::this_thread::get_id());
  // This stop() is kept, so the first run() returns at once; the second run() serves the tasks
  // posted by the stopper thread and ends at its posted stop().
  main.stop();
  main.run();
  bool ranAfterRestart = false;
  std::thread stopper([&] {
    main.post([&] { ranAfterRestart = true; });
    main.post([&] { main.stop(); });
  });
  main.run();
  stopper.join();
  EXPECT_TRUE(ranAfterRestart);
}

}  // namespace
}  // namespace talvo
