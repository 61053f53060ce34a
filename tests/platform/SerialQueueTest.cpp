#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"

namespace talvo {
namespace {

TEST(SerialQueueTest, RunsTasksInPostedOrderAndNeverTwoAtOnce) {
  IoContextPool pool(4);
  SerialQueue queue(pool, "test.serial");
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 2000;

  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  // Written only by queue tasks: serial execution makes plain ints safe; a
  // broken queue shows up as lost counts or reordering.
  std::vector<int> lastSeen(kPosters, -1);
  int outOfOrder = 0;
  int ran = 0;

  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      for (int i = 0; i < kTasksEach; ++i) {
        queue.post([&, poster, i] {
          const int now = ++inFlight;
          int seenMax = maxInFlight.load();
          while (now > seenMax && !maxInFlight.compare_exchange_weak(seenMax, now)) {
          }
          if (lastSeen[poster] != i - 1) ++outOfOrder;
          lastSeen[poster] = i;
          ++ran;
          --inFlight;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  queue.sync([] {});  // everything posted before this has run

  int total = 0;
  queue.sync([&] { total = ran; });
  EXPECT_EQ(total, kPosters * kTasksEach);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(maxInFlight.load(), 1);
  for (int poster = 0; poster < kPosters; ++poster) EXPECT_EQ(lastSeen[poster], kTasksEach - 1);
}

TEST(SerialQueueTest, TwoQueuesOnOnePoolRunIndependently) {
  // `first` waits for work that only `second` can do: this finishes only if a
  // busy queue does not hold up another one. (Declared before the pool, which
  // must stop first.)
  std::promise<void> secondRan;
  std::future<void> secondDone = secondRan.get_future();
  std::promise<std::future_status> firstRan;
  IoContextPool pool(2);
  SerialQueue first(pool, "test.first");
  SerialQueue second(pool, "test.second");
  first.post([&] {
    second.post([&] { secondRan.set_value(); });
    firstRan.set_value(secondDone.wait_for(std::chrono::seconds(10)));
  });
  EXPECT_EQ(firstRan.get_future().get(), std::future_status::ready);
}

TEST(SerialQueueTest, SyncWaitsForTheTaskAndRunsInlineFromTheQueueItself) {
  IoContextPool pool(2);
  SerialQueue queue(pool, "test.sync");
  EXPECT_FALSE(queue.isCurrent());

  bool ranOnQueue = false;
  queue.sync([&] { ranOnQueue = queue.isCurrent(); });
  EXPECT_TRUE(ranOnQueue);

  // Nested sync and dispatch from the queue would deadlock or reorder if they
  // went through the strand again.
  std::vector<int> order;
  queue.sync([&] {
    order.push_back(1);
    queue.sync([&] { order.push_back(2); });
    queue.dispatch([&] { order.push_back(3); });
    queue.post([&] { order.push_back(5); });
    order.push_back(4);
  });
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SerialQueueTest, SyncRethrowsWhatTheTaskThrew) {
  IoContextPool pool(1);
  SerialQueue queue(pool, "test.throw");
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("task failed"); }), std::runtime_error);
  // The queue keeps working afterwards.
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(SerialQueueTest, DispatchFromOutsideTheQueuePostsInOrder) {
  IoContextPool pool(2);
  SerialQueue queue(pool, "test.dispatch");
  std::vector<int> order;
  std::thread::id caller = std::this_thread::get_id();
  bool ranOnCaller = false;
  queue.post([&] { order.push_back(1); });
  queue.dispatch([&] {
    order.push_back(2);
    ranOnCaller = std::this_thread::get_id() == caller;
  });
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ranOnCaller);
  EXPECT_EQ(queue.label(), "test.dispatch");
}

}  // namespace
}  // namespace talvo
