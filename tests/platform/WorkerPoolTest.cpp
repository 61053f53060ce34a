#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/WorkerPool.h"

// Counts every allocation made through the global operator new while the
// counter is switched on, on any thread: the pool's workers count as much as
// the caller. Replaces the plain and nothrow forms in this test program.
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<long> allocationCount{0};

void* countedAllocate(std::size_t size) {
  if (countAllocations.load(std::memory_order_relaxed)) allocationCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line so that the compiler does not pair an inlined new expression
// with free() and warn about a mismatch that the replacement makes correct.
[[gnu::noinline]] void countedRelease(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = countedAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = countedAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocate(size); }
void operator delete(void* p) noexcept { countedRelease(p); }
void operator delete[](void* p) noexcept { countedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedRelease(p); }

namespace talvo {
namespace {

// Each index's hit count; exactly one per index is the contract.
struct HitCounter {
  explicit HitCounter(std::size_t count) : hits(count) {}
  void operator()(std::size_t index) { hits[index].fetch_add(1, std::memory_order_relaxed); }
  std::vector<std::atomic<int>> hits;
};

TEST(WorkerPoolTest, EveryIndexRunsExactlyOnce) {
  struct Case {
    unsigned threads;
    std::size_t count;
  };
  const Case cases[] = {{0, 0}, {0, 5}, {1, 0}, {1, 1}, {1, 7},    {4, 0},
                        {4, 1}, {4, 3}, {4, 4}, {4, 5}, {4, 1000}, {8, 17}};
  for (const auto& c : cases) {
    WorkerPool pool(c.threads);
    EXPECT_EQ(pool.threadCount(), c.threads);
    for (int round = 0; round < 3; ++round) {
      HitCounter counter(c.count);
      pool.parallelFor(c.count, counter);
      for (std::size_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(counter.hits[i].load(), 1) << c.threads << " threads, count " << c.count << ", index " << i;
      }
    }
  }
}

TEST(WorkerPoolTest, ManyRepeatedCallsEachCompleteBeforeReturning) {
  WorkerPool pool(3);
  std::vector<std::atomic<int>> hits(64);
  for (int round = 1; round <= 2000; ++round) {
    const std::size_t count = static_cast<std::size_t>(round % 64) + 1;
    auto body = [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); };
    pool.parallelFor(count, body);
    // Every index of this call is already counted when parallelFor returns.
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(hits[i].exchange(0), 1) << "round " << round << " index " << i;
    }
  }
}

// A pass with per-thread state (the tick's listener pass gathers each
// thread's packets and sends the rest at the end): every thread that ran an
// index runs its finish step once, after its last index, under the slot it
// ran under, and before the call returns; a thread that ran nothing runs
// none. Slots are below slotCount(), the caller's is 0, and a worker keeps
// its slot from call to call.
TEST(WorkerPoolTest, FinishStepRunsOncePerThreadThatTookPartBeforeTheCallReturns) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    WorkerPool pool(threads);
    ASSERT_EQ(pool.slotCount(), threads + 1);
    const std::size_t slots = pool.slotCount();
    std::vector<std::atomic<int>> ran(slots);
    std::vector<std::atomic<int>> finished(slots);
    std::vector<std::atomic<std::thread::id>> owner(slots);
    std::atomic<int> faults{0};
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 3000; ++round) {
      const std::size_t count = static_cast<std::size_t>(round % 40) + 1;
      HitCounter counter(count);
      auto each = [&](std::size_t i, unsigned slot) {
        if (slot >= slots || finished[slot].load() != 0) faults.fetch_add(1);
        if (slot >= slots) return;
        // One thread per slot: the caller on 0, each worker on its own.
        std::thread::id expected{};
        const auto me = std::this_thread::get_id();
        if ((slot == 0) != (me == caller)) faults.fetch_add(1);
        if (slot != 0 && !owner[slot].compare_exchange_strong(expected, me) && expected != me) faults.fetch_add(1);
        counter(i);
        ran[slot].fetch_add(1);
      };
      auto done = [&](unsigned slot) {
        if (slot >= slots || ran[slot].load() == 0) {
          faults.fetch_add(1);
          return;
        }
        finished[slot].fetch_add(1);
      };
      pool.parallelFor(count, each, done);
      int total = 0;
      for (std::size_t s = 0; s < slots; ++s) {
        const int r = ran[s].exchange(0);
        const int f = finished[s].exchange(0);
        ASSERT_EQ(f, r > 0 ? 1 : 0) << threads << " workers, round " << round << ", slot " << s;
        total += r;
      }
      ASSERT_EQ(static_cast<std::size_t>(total), count);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(counter.hits[i].load(), 1) << "round " << round;
    }
    EXPECT_EQ(faults.load(), 0) << threads << " workers";
  }
}

// Calls of changing sizes back to back, as the tick makes them (sessions,
// then channels, then sessions): a worker still busy with one call must
// never take an index of the next, whose count differs. Such a fault runs
// an index twice or leaves the caller waiting for ever; a watchdog turns
// the wait into a failure.
TEST(WorkerPoolTest, CallsOfChangingSizesRunEachIndexOnce) {
  // More workers than the tick uses, so that more of them race.
  WorkerPool pool(7);
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!finished.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!finished.load()) {
      std::fputs("WorkerPoolTest: a call never returned\n", stderr);
      std::abort();
    }
  });
  std::vector<std::atomic<int>> hits(160);
  std::uint32_t seed = 12345;
  for (int round = 0; round < 60000; ++round) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t count = 2 + (seed >> 8) % 150;
    auto body = [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); };
    pool.parallelFor(count, body);
    for (std::size_t i = 0; i < count; ++i) {
      const int seen = hits[i].exchange(0);
      if (seen != 1) {
        finished.store(true);
        watchdog.join();
        FAIL() << "round " << round << " index " << i << " ran " << seen << " times";
      }
    }
  }
  finished.store(true);
  watchdog.join();
}

TEST(WorkerPoolTest, WorkersAndCallerRunAtTheSameTime) {
  // Each index waits until all four have started: only a caller taking part
  // alongside all three workers gets past it.
  WorkerPool pool(3);
  std::atomic<int> started{0};
  std::atomic<bool> allMet{true};
  std::mutex idsMutex;
  std::set<std::thread::id> ids;
  auto body = [&](std::size_t) {
    {
      std::lock_guard lock(idsMutex);
      ids.insert(std::this_thread::get_id());
    }
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 4) {
      if (std::chrono::steady_clock::now() > deadline) {
        allMet = false;
        return;
      }
      std::this_thread::yield();
    }
  };
  pool.parallelFor(4, body);
  EXPECT_TRUE(allMet.load());
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(ids.count(std::this_thread::get_id()));
}

TEST(WorkerPoolTest, ParallelForAllocatesNothing) {
  WorkerPool pool(4);
  std::vector<std::atomic<long>> sums(256);
  auto body = [&](std::size_t i) { sums[i].fetch_add(static_cast<long>(i), std::memory_order_relaxed); };
  pool.parallelFor(sums.size(), body);  // warm-up

  allocationCount = 0;
  countAllocations = true;
  for (int round = 0; round < 500; ++round) {
    pool.parallelFor(static_cast<std::size_t>(round % 256) + 1, body);
  }
  countAllocations = false;
  EXPECT_EQ(allocationCount.load(), 0);

  // The counter itself works: a real allocation is seen.
  countAllocations = true;
  auto probe = std::make_unique<int>(1);
  countAllocations = false;
  EXPECT_GE(allocationCount.load(), 1);
  EXPECT_EQ(sums[255].load(), 255 * 2);  // warm-up plus round 255
}

TEST(WorkerPoolTest, DestroysCleanlyWhileIdle) {
  for (int i = 0; i < 20; ++i) {
    WorkerPool unused(4);
  }
  WorkerPool used(4);
  HitCounter counter(10);
  used.parallelFor(10, counter);
  EXPECT_EQ(counter.hits[9].load(), 1);
}

TEST(WorkerPoolTest, CallsFromSeveralThreadsTakeTurns) {
  // Two callers each with their own counters: if one call's job replaced the
  // other's while it ran, indices would land in the wrong counter.
  WorkerPool pool(2);
  std::atomic<int> wrongCounts{0};
  auto caller = [&] {
    for (int round = 0; round < 300; ++round) {
      HitCounter counter(16);
      pool.parallelFor(16, counter);
      for (auto& hit : counter.hits) {
        if (hit.load() != 1) ++wrongCounts;
      }
    }
  };
  std::thread a(caller);
  std::thread b(caller);
  a.join();
  b.join();
  EXPECT_EQ(wrongCounts.load(), 0);
}

}  // namespace
}  // namespace talvo

// ---- A worker that is not running ---------------------------------------------

namespace talvo {
namespace {

// Holds a thread inside a signal handler until released: the thread then
// does nothing at all, like a thread whose processor the machine has given
// to someone else.
std::atomic<bool> frozenThreadParked{false};
std::atomic<bool> releaseFrozenThread{false};

void parkInHandler(int) {
  frozenThreadParked.store(true);
  while (!releaseFrozenThread.load()) {
  }
}

// The thread ids of this process's pool workers, found by their name.
std::vector<pid_t> poolWorkerIds() {
  std::vector<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "talvo-pass") ids.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return ids;
}

TEST(WorkerPoolTest, CallerNeverWaitsForAWorkerThatIsNotRunning) {
  struct sigaction action {};
  action.sa_handler = parkInHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  WorkerPool pool(1);
  // Let the worker reach its sleep (it holds no lock there), then freeze it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<pid_t> workers = poolWorkerIds();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(syscall(SYS_tgkill, getpid(), workers.front(), SIGUSR1), 0);
  while (!frozenThreadParked.load()) std::this_thread::yield();

  // With the worker frozen, calls still complete: the caller runs every
  // index itself and does not wait for the worker to check in. The calls
  // run on a thread of their own so that a pool that does wait fails here
  // instead of hanging (releasing the worker then lets it finish).
  std::atomic<bool> callsDone{false};
  std::atomic<int> indicesMissed{0};
  std::atomic<int> onOtherThreads{0};
  std::thread calls([&] {
    const auto caller = std::this_thread::get_id();
    for (int call = 0; call < 20; ++call) {
      HitCounter counter(64);
      auto body = [&](std::size_t i) {
        counter(i);
        if (std::this_thread::get_id() != caller) onOtherThreads.fetch_add(1);
      };
      pool.parallelFor(64, body);
      for (std::size_t i = 0; i < 64; ++i) {
        if (counter.hits[i].load() != 1) indicesMissed.fetch_add(1);
      }
    }
    callsDone.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!callsDone.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(callsDone.load()) << "the caller waited for a worker that was not running";
  releaseFrozenThread.store(true);
  calls.join();
  EXPECT_EQ(indicesMissed.load(), 0);
  EXPECT_EQ(onOtherThreads.load(), 0);

  // Released, the worker has missed twenty calls; it must take no index of
  // a call that is not its own and still serve the calls that follow.
  releaseFrozenThread.store(true);
  for (int call = 0; call < 200; ++call) {
    HitCounter counter(256);
    pool.parallelFor(256, counter);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(counter.hits[i].load(), 1) << "call " << call << " index " << i;
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace talvo
