// The allocation tests of the tick are only as strong as the counter under
// them: a form of operator new that it does not replace would let a pass
// allocate unseen. Every form a new-expression can reach must count once,
// on the whole process and on the calling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "support/CountingAllocator.h"

namespace {

// Keeps the compiler from leaving out an allocation whose block is never
// read.
void escape(void* pointer) { asm volatile("" : : "g"(pointer) : "memory"); }

struct alignas(64) CacheLine {
  std::uint8_t bytes[64];
};
struct alignas(256) Wide {
  std::uint8_t bytes[40];  // smaller than its alignment
};

struct AllocationCase {
  std::string name;
  std::function<void()> allocateAndRelease;
};

void PrintTo(const AllocationCase& allocationCase, std::ostream* out) { *out << allocationCase.name; }

class CountingAllocatorTest : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(CountingAllocatorTest, CountsOneAllocationOnTheProcessAndOnThisThread) {
  const std::size_t before = talvo::testing::allocationCount();
  const std::size_t beforeHere = talvo::testing::allocationCountOnThisThread();
  GetParam().allocateAndRelease();
  EXPECT_EQ(talvo::testing::allocationCountOnThisThread() - beforeHere, 1u);
  // Other threads of the test program may allocate meanwhile, never fewer.
  EXPECT_GE(talvo::testing::allocationCount() - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, CountingAllocatorTest,
    ::testing::Values(AllocationCase{"Plain",
                                     [] {
                                       auto* p = new int(7);
                                       escape(p);
                                       delete p;
                                     }},
                      AllocationCase{"Array",
                                     [] {
                                       auto* p = new int[16];
                                       escape(p);
                                       delete[] p;
                                     }},
                      AllocationCase{"NoThrow",
                                     [] {
                                       auto* p = new (std::nothrow) int(7);
                                       escape(p);
                                       delete p;
                                     }},
                      AllocationCase{"Aligned",
                                     [] {
                                       auto* p = new CacheLine{};
                                       escape(p);
                                       EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(CacheLine), 0u);
                                       delete p;
                                     }},
                      AllocationCase{"AlignedArray",
                                     [] {
                                       auto* p = new Wide[3];
                                       escape(p);
                                       EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(Wide), 0u);
                                       delete[] p;
                                     }},
                      AllocationCase{"AlignedNoThrow",
                                     [] {
                                       auto* p = new (std::nothrow) Wide{};
                                       ASSERT_NE(p, nullptr);
                                       escape(p);
                                       EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(Wide), 0u);
                                       delete p;
                                     }}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

TEST(CountingAllocator, AnotherThreadsAllocationIsNotCountedAsThisThreads) {
  // Starting a thread allocates on this one, so the counts are read once
  // the thread is running and waiting.
  std::atomic<bool> go{false};
  std::thread other([&go] {
    while (!go.load()) std::this_thread::yield();
    auto* p = new CacheLine{};
    escape(p);
    delete p;
  });
  const std::size_t before = talvo::testing::allocationCount();
  const std::size_t beforeHere = talvo::testing::allocationCountOnThisThread();
  go.store(true);
  other.join();
  EXPECT_EQ(talvo::testing::allocationCountOnThisThread() - beforeHere, 0u);
  EXPECT_GE(talvo::testing::allocationCount() - before, 1u);
}

}  // namespace
