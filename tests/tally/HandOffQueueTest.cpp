// The lock-free hand-off of the GPIO clients: nothing lost, each producer's
// items in the order it pushed them, also when a backlog spills past the
// ring; items pushed in an order fixed by a lock come out in that order;
// and the clients' output calls cost their caller no allocation.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "GPIOTestSupport.h"
#include "support/CountingAllocator.h"
#include "tally/HandOffQueue.h"
#include "tally/ZRKAdamRelayGPIO.h"
#include "tally/ZRKTSL31GPIO.h"

namespace talvo::testing {
namespace {

struct Item {
  int producer = -1;
  int sequence = -1;
};

class HandOffQueueTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HandOffQueueTest, EveryItemArrivesOnceInEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  OrderedHandOff<Item> queue(GetParam());
  std::atomic<int> finished{0};
  std::vector<int> next(kProducers, 0);
  bool inOrder = true;
  int received = 0;
  const auto take = [&](const Item& item) {
    if (item.producer < 0 || item.producer >= kProducers || item.sequence != next[item.producer]) inOrder = false;
    if (item.producer >= 0 && item.producer < kProducers) next[item.producer] = item.sequence + 1;
    ++received;
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) queue.push(Item{p, i});
      ++finished;
    });
  }
  while (finished.load() < kProducers) queue.drain(take);
  for (auto& producer : producers) producer.join();
  queue.drain(take);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, kProducers * kItems);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
}

// A ring of 2 spills at once; 4096 (the clients' size) mostly does not.
INSTANTIATE_TEST_SUITE_P(Capacities, HandOffQueueTest,
                         ::testing::Values(std::size_t{2}, std::size_t{64}, std::size_t{4096}));

TEST(HandOffQueueOrderTest, PushesOrderedByALockArriveInThatOrder) {
  // As logins and the tick push under criticalLock: whatever the threads,
  // the numbers handed out under the lock arrive in increasing order.
  OrderedHandOff<Item> queue(8);
  std::mutex lock;
  int counter = 0;
  std::atomic<int> finished{0};
  int last = -1;
  bool increasing = true;
  int received = 0;
  const auto take = [&](const Item& item) {
    if (item.sequence <= last) increasing = false;
    last = item.sequence;
    ++received;
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 5000; ++i) {
        std::lock_guard held(lock);
        queue.push(Item{p, counter++});
      }
      ++finished;
    });
  }
  while (finished.load() < 3) queue.drain(take);
  for (auto& producer : producers) producer.join();
  queue.drain(take);
  EXPECT_TRUE(increasing);
  EXPECT_EQ(received, 15000);
}

TEST(HandOffQueueOrderTest, RingReportsFullAndEmpty) {
  BoundedHandOff<int> ring(3);  // rounded up to 4
  EXPECT_EQ(ring.capacity(), 4u);
  int value = 0;
  EXPECT_FALSE(ring.tryPop(value));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.tryPush(i));
  EXPECT_FALSE(ring.tryPush(99));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ring.tryPop(value));
    EXPECT_EQ(value, i);
  }
  EXPECT_FALSE(ring.tryPop(value));
  EXPECT_TRUE(ring.tryPush(7));
  ASSERT_TRUE(ring.tryPop(value));
  EXPECT_EQ(value, 7);
}

// What the mixing tick and the logins call on a running client costs the
// caller no allocation, wake-up included; the counts still arrive.
TEST(GPIOHandOffTest, OutputCallsAllocateNothingOnTheCallersThread) {
  IoContextPool pool(2);
  ManualClock clock;
  RecordingGPIO reporter;
  GPIOEnvironment environment(pool, clock);
  environment.relayLocalAddress = "127.0.0.1";
  auto relay = std::make_shared<ZRKAdamRelayGPIO>(reporter, environment);
  auto display = std::make_shared<ZRKTSL31GPIO>(reporter, environment);
  relay->start({"127.0.0.1", 9800, 0, false});
  display->start({"127.0.0.1", 9800, 0, false});
  relay->flush();
  display->flush();
  const GPIOUsage used{};
  const std::string label = "A display name longer than sixteen";

  const std::size_t before = allocationCountOnThisThread();
  for (int round = 0; round < 100; ++round) {
    for (GPIOClientBase* client :
         {static_cast<GPIOClientBase*>(relay.get()), static_cast<GPIOClientBase*>(display.get())}) {
      client->setGPIO(7, true);
      client->setGPIO(7, false);
      client->addRemoveGPIO(3, true);
      client->addRemoveGPIO(4, true, label);
      client->addRemoveGPIO(4, false);
      client->setGPIOFeed(4, round % 64);
      client->setGPIOLabel(5, label);
      client->setUsedGPIO(used);
    }
  }
  const std::size_t allocations = allocationCountOnThisThread() - before;
  EXPECT_EQ(allocations, 0u);
  // The count is live in this program: one allocation shows.
  const auto probe = std::make_unique<int>(1);
  EXPECT_EQ(allocationCountOnThisThread() - before, 1u);
  EXPECT_EQ(relay->outputsSnapshot().count(2), 100);
  EXPECT_EQ(display->outputsSnapshot().count(2), 100);
  EXPECT_EQ(display->outputsSnapshot().count(3), 0);
  EXPECT_EQ(display->labelSnapshot(5), displayLabelFrom(label));
  relay->stop();
  display->stop();
}

}  // namespace
}  // namespace talvo::testing
