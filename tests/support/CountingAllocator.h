#pragma once

// A program that links the counting allocator has every global allocation
// function (aligned forms included) replaced by one that counts its calls,
// on every thread. Tests and benchmarks read the count before and after the work they
// check, so a pass that must not allocate is proven not to. The count of
// the calling thread alone serves where other threads (sockets, clients)
// allocate by design while the checked work runs on one thread.

#include <cstddef>

namespace talvo::testing {

std::size_t allocationCount();
std::size_t allocationCountOnThisThread();

}  // namespace talvo::testing
